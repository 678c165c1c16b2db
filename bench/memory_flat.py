"""Calls predict, stream and the error paths many thousand times and prints
the resident set size before and after each run, to show that memory stays
flat. Usage: python bench/memory_flat.py [iterations]"""

import gc
import sys

import keldra


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


SEQUENCE = bytes(b"ACGTCGCGTA"[(i * 7) % 10] for i in range(400))
ENGINE = keldra.Engine(2, 6, 1.0, True)


def predict():
    ENGINE.predict(SEQUENCE)


def stream_next():
    for _ in ENGINE.stream(SEQUENCE, 64):
        pass


def stream_consume():
    it = ENGINE.stream(SEQUENCE, 64)
    next(it)
    it.consume()


def abandoned_stream():
    it = ENGINE.stream(SEQUENCE, 16)
    next(it)


def errors():
    for call in (
        lambda: ENGINE.predict(SEQUENCE + b"x"),
        lambda: ENGINE.predict("ACGT"),
        lambda: ENGINE.stream(SEQUENCE, 0),
        lambda: ENGINE.stream(SEQUENCE).consume() and ENGINE.stream(b"").consume(),
        lambda: keldra.Engine(0, 2),
        lambda: keldra.Engine(1, 2, wrap=1),
        lambda: keldra.Engine(1, 2, 3, True, 5),
        lambda: keldra.Prediction([0, 1], [2], [1.0], ["AC"], ["AS"]),
        lambda: keldra.Prediction(["x"], [2], [1.0], ["AC"], ["AS"]),
    ):
        try:
            call()
        except (TypeError, ValueError, OverflowError, StopIteration):
            pass


def construct():
    p = keldra.Prediction([0, 4], [2, 10], [1.5, 3.0], ["AC", "CGCGCG"], ["AS", "ASSAAS"])
    p == p
    p.__reduce__()
    repr(keldra.Engine(1, 2, 1e-5))


CASES = [predict, stream_next, stream_consume, abandoned_stream, errors, construct]


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    print(f"{'case':<18}{'calls':>8}{'RSS before KiB':>16}{'RSS after KiB':>15}{'growth KiB':>12}")
    for case in CASES:
        for _ in range(200):  # warm up allocator pools and caches
            case()
        gc.collect()
        before = rss_kib()
        for _ in range(iterations):
            case()
        gc.collect()
        after = rss_kib()
        print(f"{case.__name__:<18}{iterations:>8}{before:>16}{after:>15}{after - before:>12}")


if __name__ == "__main__":
    main()
