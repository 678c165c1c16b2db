"""Long runs keep memory flat: no reference leaks on inputs, engines or
results, and resident size settles."""

import gc
import os
import sys

import pytest

import keldra

CALLS = 100_000


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's quarantine grows resident size")
def test_predict_and_stream_keep_memory_and_references_flat():
    engine = keldra.Engine(1, 3, 0.0, True)
    sequence = b"CGCGATNNAC"
    bad = b"ACGU"

    def one_round():
        engine.predict(sequence)
        it = engine.stream(sequence, chunk=4)
        for _ in it:
            pass
        try:
            it.consume()
        except StopIteration:
            pass
        try:
            engine.predict(bad)
        except ValueError:
            pass
        try:
            engine.stream("not bytes")
        except TypeError:
            pass

    for _ in range(2000):  # warm up allocator pools and caches
        one_round()
    gc.collect()
    refs = (sys.getrefcount(engine), sys.getrefcount(sequence), sys.getrefcount(bad))
    objects = len(gc.get_objects())
    before = resident_kib()
    for _ in range(CALLS // 5):
        one_round()
    gc.collect()
    after = resident_kib()
    assert (sys.getrefcount(engine), sys.getrefcount(sequence), sys.getrefcount(bad)) == refs
    assert len(gc.get_objects()) - objects < 100
    # A leak of one small object per call would add several MiB here.
    assert after - before < 2048, (before, after)
