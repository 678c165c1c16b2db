"""Helpers shared by the hardening tests."""

import random


def random_bases(rng: random.Random, n: int, alphabet: str = "ACGTN") -> bytes:
    return "".join(rng.choice(alphabet) for _ in range(n)).encode()

