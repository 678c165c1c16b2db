"""Helpers shared by the hardening tests."""

import random

import keldra


def random_bases(rng: random.Random, n: int, alphabet: str = "ACGTN") -> bytes:
    return "".join(rng.choice(alphabet) for _ in range(n)).encode()


def joined(parts):
    """Columns of several predictions, joined in order."""
    columns = ([], [], [], [], [])
    for p in parts:
        for column, values in zip(columns, (p.start, p.end, p.kdscore, p.sequence, p.conformation)):
            column.extend(values)
    return keldra.Prediction(*columns)

