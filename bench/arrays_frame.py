"""A genome's windows as one pandas DataFrame: to_frame against the frames
users build by hand from the per-record arrays, side by side.

Scores the genome once (threshold 0 by default: every start position), then
builds the one frame three ways and prints, per way, the best of a few
runs in seconds and the frame's memory (pandas' deep memory_usage):

    python bench/arrays_frame.py [build/data/Klebs_HS11286.fna] [--repeat 3]

- per-record frames, string chrom: one DataFrame per record with the name
  repeated, joined by pandas.concat;
- the same, chrom made categorical afterwards;
- keldra_cli.arrays.to_frame.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import pandas

from keldra_cli.arrays import score_fasta, to_frame

DEFAULT = Path(__file__).resolve().parents[1] / "build" / "data" / "Klebs_HS11286.fna"
COLUMNS = ("start", "end", "score", "length")


def by_hand(tracks):
    return pandas.concat([pandas.DataFrame({"chrom": track.name,
                                            **{c: getattr(track, c) for c in COLUMNS}})
                          for track in tracks], ignore_index=True)


def by_hand_categorical(tracks):
    frame = by_hand(tracks)
    frame["chrom"] = frame["chrom"].astype("category")
    return frame


WAYS = {
    "per-record frames, string chrom": by_hand,
    "per-record frames, then categorical": by_hand_categorical,
    "to_frame": to_frame,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("genome", nargs="?", default=str(DEFAULT))
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    tracks = list(score_fasta(args.genome, threshold=args.threshold))
    rows = sum(len(track) for track in tracks)
    print(f"{args.genome}: {len(tracks)} records, {rows:,} windows; pandas {pandas.__version__}")
    print(f"{'way':<38} {'seconds':>8} {'MB':>8} {'bytes/row':>10}")
    reference = None
    for name, build in WAYS.items():
        best = float("inf")
        for _ in range(args.repeat):
            started = time.perf_counter()
            frame = build(tracks)
            best = min(best, time.perf_counter() - started)
        size = int(frame.memory_usage(deep=True).sum())
        values = frame.astype({"chrom": str})
        if reference is None:
            reference = values
        assert values.equals(reference), name  # the same windows every way
        print(f"{name:<38} {best:8.3f} {size / 1e6:8.1f} {size / max(rows, 1):10.1f}")


if __name__ == "__main__":
    main()
