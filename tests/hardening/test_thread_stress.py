"""Many threads mixing predict, stream, next and consume on shared engines and
shared iterators; every result is checked against a single-threaded run."""

import random
import threading

from hardening_support import random_bases
from predictions import joined

import keldra

ENGINES = [keldra.Engine(2, 5), keldra.Engine(1, 4, 40.0, True), keldra.Engine(3, 6, 2.0)]
THREADS = 12


def test_mixed_workload_matches_single_threaded_results():
    rng = random.Random(20261218)
    sequences = [random_bases(rng, rng.randrange(0, 700)) for _ in range(6)]
    expected = {
        (e, s): ENGINES[e].predict(sequences[s]) for e in range(len(ENGINES)) for s in range(len(sequences))
    }
    shared = {}  # one iterator per (engine, sequence) drained by everybody
    shared_parts = {}
    lock = threading.Lock()
    for key in expected:
        e, s = key
        shared[key] = ENGINES[e].stream(sequences[s], chunk=37)
        shared_parts[key] = []
    failures = []
    start = threading.Barrier(THREADS)

    def worker(seed):
        local = random.Random(seed)
        start.wait()
        try:
            for _ in range(60):
                key = local.choice(list(expected))
                e, s = key
                action = local.randrange(4)
                if action == 0:
                    assert ENGINES[e].predict(sequences[s]) == expected[key]
                elif action == 1:
                    it = ENGINES[e].stream(sequences[s], chunk=local.randrange(1, 50))
                    parts = list(it) if local.random() < 0.5 else [next(it, None), *(_drain(it))]
                    assert joined(p for p in parts if p is not None) == expected[key]
                else:
                    it = shared[key]
                    try:
                        part = next(it) if action == 2 else it.consume()
                    except StopIteration:
                        continue
                    with lock:
                        shared_parts[key].append(part)
        except BaseException as exc:  # report every failure, not just the first thread's
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for key, it in shared.items():
        rest = _drain(it)
        parts = sorted(shared_parts[key] + rest, key=lambda p: p.start[0] if len(p) else -1)
        got = joined(parts)
        assert sorted(got.start) == list(expected[key].start)
        order = sorted(range(len(got)), key=lambda i: got.start[i])
        assert [got.kdscore[i] for i in order] == list(expected[key].kdscore)
        assert [got.sequence[i] for i in order] == list(expected[key].sequence)


def _drain(it):
    parts = []
    try:
        parts.append(it.consume())
    except StopIteration:
        pass
    return parts
