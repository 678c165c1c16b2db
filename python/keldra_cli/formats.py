"""Text forms of scored slices: BED, bedGraph and TSV.

All coordinates are zero-based and half-open. TSV scores are written with
repr(), the shortest text that reads back as the same float; the BED label
and bedGraph values, meant for display, have six significant digits.
"""

from __future__ import annotations

import math

from .scan import SliceResult

FORMATS = ("bed", "bedgraph", "tsv")
TSV_HEADER = "record\tstart\tend\tkdscore\tsequence\tconformation\n"


def bed_score(kdscore: float) -> int:
    """Browser shading score: 100 * log10(kdscore), clipped to 0..1000."""
    return max(0, min(1000, round(100.0 * math.log10(kdscore))))


def bed_pieces(start: int, end: int, length: int) -> list[tuple[int, int]]:
    """Intervals a window covers; a window of a circular record that runs past
    the end is split into [start, length) and [0, end - length), the second cut
    at the window's own start if the window is longer than the record."""
    if end <= length:
        return [(start, end)]
    return [(start, length), (0, min(end - length, start))] if start else [(0, length)]


def _name(record) -> str:
    # Written back with surrogateescape, so a name keeps its exact bytes.
    name = record.name
    return name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else name


def bed_lines(result: SliceResult) -> str:
    record, offset, prediction = result.record, result.first, result.prediction
    name, length = _name(record), record.length
    log10 = math.log10
    lines = []
    for start, end, score in zip(prediction.start, prediction.end, prediction.kdscore):
        if end == start:
            continue  # no window length qualified: nothing to draw
        shade = round(100.0 * log10(score))
        shade = 0 if shade < 0 else 1000 if shade > 1000 else shade
        start += offset
        end += offset
        if end <= length:
            lines.append(f"{name}\t{start}\t{end}\t{score:.6g}\t{shade}\t.\n")
        else:
            label = f"\t{score:.6g}\t{shade}\t.\n"
            for piece_start, piece_end in bed_pieces(start, end, length):
                lines.append(f"{name}\t{piece_start}\t{piece_end}{label}")
    return "".join(lines)


def bedgraph_lines(result: SliceResult, log10: bool = False) -> str:
    name, offset, prediction = _name(result.record), result.first, result.prediction
    scores = prediction.kdscore
    if log10:
        scores = map(math.log10, scores)
    # Six significant digits: a display track, and far cheaper than repr().
    return "".join(
        f"{name}\t{start + offset}\t{start + offset + 1}\t{score:.6g}\n"
        for start, score in zip(prediction.start, scores)
    )


def tsv_lines(result: SliceResult) -> str:
    name, offset, p = _name(result.record), result.first, result.prediction
    return "".join(
        f"{name}\t{start + offset}\t{end + offset}\t{score!r}\t{bases}\t{conformation}\n"
        for start, end, score, bases, conformation
        in zip(p.start, p.end, p.kdscore, p.sequence, p.conformation)
    )


def formatter(kind: str, log10: bool = False):
    """Return (header, function turning a SliceResult into text)."""
    if kind == "bed":
        return "", bed_lines
    if kind == "bedgraph":
        return "", lambda result: bedgraph_lines(result, log10)
    if kind == "tsv":
        return TSV_HEADER, tsv_lines
    raise ValueError(f"unknown format {kind!r}")
