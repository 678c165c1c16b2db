"""Regions of records: a scan scores only the start positions inside them.

A region given as text is NAME (the whole record), NAME:START-END or
NAME:START (to the record's end; also NAME:START-), 1-based and inclusive
as samtools writes regions (digits may be grouped with commas). A name that
itself holds a colon is taken whole when what follows its last colon is no
position; when it is, the text has two readings, and a record named by the
whole text wins; both records in the input is an error naming both
readings, and {NAME} or {NAME}:START-END says which is meant. A BED file of
regions (plain or gzip-compressed; '-': standard input) is 0-based and
half-open, one region per line (name, start, end, anything after is
ignored; blank, '#', 'track' and 'browser' lines are skipped). As a tuple,
(name, start, end) is 0-based and half-open, as in BED.

Windows read the sequence beyond a region's end as far as they reach, so a
region's rows are the whole record's rows at those start positions. The
regions of a record are checked against its length when it is read, and
overlapping ones scored once; records with no region are not scanned.
"""

from __future__ import annotations

import collections.abc
import operator
import os
import re
import zlib
from dataclasses import dataclass, field
from typing import Iterable

from .fasta import display_name

_SPAN = re.compile(rb"([0-9][0-9,]*)(?:-([0-9][0-9,]*)?)?")
_BRACED = re.compile(rb"\{([^{}]+)\}(?::(.*))?", re.S)
_DIGITS = re.compile(rb"[0-9]+")


class RegionError(ValueError):
    """A region that cannot be used, worded for the user (one line)."""


@dataclass(frozen=True, slots=True)
class Region:
    """Bases [start, end) of record `name`; end None: to the record's end.
    `origin` says where the region was given, for messages."""

    name: bytes
    start: int
    end: int | None
    origin: str
    # The whole text as a record name, when it reads as one too.
    whole: bytes | None = None


@dataclass(slots=True)
class Regions:
    """The regions of a scan, by record name, in the order given; what a
    scan has seen of them is its own (regions_from copies)."""

    by_name: dict[bytes, list[Region]] = field(default_factory=dict)
    by_whole: dict[bytes, list[Region]] = field(default_factory=dict)
    seen: set[bytes] = field(default_factory=set)
    # For a text of two readings, the record name each reading met.
    readings: dict[Region, dict[str, bytes]] = field(default_factory=dict)

    def add(self, region: Region) -> None:
        self.by_name.setdefault(region.name, []).append(region)
        if region.whole is not None:
            self.by_whole.setdefault(region.whole, []).append(region)

    def __bool__(self) -> bool:
        return bool(self.by_name)

    def _met(self, region: Region, reading: str, name: bytes) -> None:
        met = self.readings.setdefault(region, {})
        met[reading] = name
        if len(met) == 2:
            end = "the end" if region.end is None else str(region.end)
            raise RegionError(
                f"{region.origin}: names record '{display_name(met['whole'])}' and bases "
                f"{region.start + 1}-{end} of record '{display_name(met['span'])}', both in "
                f"the input; write {{{display_name(met['whole'])}}} for the one, "
                f"{{{display_name(met['span'])}}}:{region.start + 1}-{end} for the other")

    def spans(self, name: bytes, length: int) -> list[tuple[int, int]] | None:
        """The bases [start, end) of record `name` (of `length` bases) to scan,
        sorted and joined where they overlap or touch; None when the record
        has no region. Raises RegionError for a region past its end, or for a
        text that names this record and, read otherwise, another one seen."""
        regions = list(self.by_name.get(name, ()))
        for region in regions:
            if region.whole is not None:
                self._met(region, "span", name)
        for region in self.by_whole.get(name, ()):
            self._met(region, "whole", name)
            regions.append(Region(name, 0, None, region.origin))
        if not regions:
            return None
        self.seen.add(name)
        spans = []
        for region in regions:
            end = length if region.end is None else region.end
            if end > length:
                raise RegionError(f"{region.origin}: record '{display_name(name)}' has "
                                  f"{length} bases, fewer than the region's end {end}")
            if region.start < end:
                spans.append((region.start, end))
        return join_intervals(spans)

    def check_all_seen(self) -> None:
        """RegionError for the first region whose record was never read."""
        for name, regions in self.by_name.items():
            if name in self.seen:
                continue
            for region in regions:
                if region.whole is not None and region.whole in self.seen:
                    continue
                also = "" if region.whole is None else \
                    f" (nor one named '{display_name(region.whole)}')"
                raise RegionError(f"{region.origin}: no record named "
                                  f"'{display_name(name)}'{also}")


def join_intervals(intervals: Iterable[tuple[int, int]]) -> list[tuple[int, int]]:
    """The intervals [start, end) sorted, those that overlap or touch joined."""
    joined: list[tuple[int, int]] = []
    for start, end in sorted(intervals):
        if joined and start <= joined[-1][1]:
            joined[-1] = (joined[-1][0], max(joined[-1][1], end))
        else:
            joined.append((start, end))
    return joined


def start_ranges(spans: list[tuple[int, int]], positions: int) -> list[tuple[int, int]]:
    """The start positions [first, last) of `spans`, for a record with
    `positions` start positions (a linear record's last windows start
    before its end)."""
    ranges = []
    for start, end in spans:
        last = min(end, positions)
        if start < last:
            ranges.append((start, last))
    return ranges


def _number(text: bytes) -> int:
    return int(text.replace(b",", b""))


def parse_region(text: str | bytes, label: str = "--region") -> Region:
    """NAME, NAME:START-END or NAME:START (1-based, inclusive) as a Region;
    messages name it as `label` TEXT."""
    raw = text if isinstance(text, bytes) else os.fsencode(text)
    shown = raw.decode("utf-8", "backslashreplace")
    origin = f"{label} {shown}"
    whole = None
    braced = _BRACED.fullmatch(raw)
    if braced is not None:  # {NAME} or {NAME}:SPAN: the name is what the braces hold
        name, rest = braced[1], braced[2]
        match = None if rest is None else _SPAN.fullmatch(rest)
        if rest is not None and match is None:
            raise RegionError(f"{origin}: expected {{NAME}}:START-END")
    else:
        name, colon, rest = raw.rpartition(b":")
        match = _SPAN.fullmatch(rest) if colon else None
        if match is None:
            name = raw
        else:
            whole = raw
    if match is None:
        start, end = 0, None
    else:
        first = _number(match[1])
        last = None if match[2] is None else _number(match[2])
        if first < 1:
            raise RegionError(f"{origin}: positions start at 1")
        if last is not None and first > last:
            raise RegionError(f"{origin}: the start {first} is after the end {last}")
        start, end = first - 1, last
    if not name:
        raise RegionError(f"{origin}: no record name")
    return Region(name, start, end, origin, whole)


def _bed_bytes(path: str) -> bytes:
    """The text of a BED file, standard input for '-', gunzipped when it
    is gzip (or BGZF)."""
    import gzip
    import sys

    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as stream:
                data = stream.read()
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
    except (OSError, EOFError, zlib.error) as error:
        from .output import reason

        why = reason(error) if isinstance(error, OSError) else "truncated gzip data"
        raise RegionError(f"--regions {path}: cannot read: {why}") from None
    return data


def read_bed(path: str) -> list[Region]:
    """The regions of a BED file (0-based, half-open)."""
    regions = []
    data = _bed_bytes(path)
    for number, line in enumerate(data.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith(b"#") or fields[0] in (b"track", b"browser"):
            continue
        origin = f"--regions {path} line {number}"
        if len(fields) < 3:
            raise RegionError(f"{origin}: expected a name, a start and an end")
        if not (_DIGITS.fullmatch(fields[1]) and _DIGITS.fullmatch(fields[2])):
            raise RegionError(f"{origin}: the start and the end must be whole numbers")
        start, end = int(fields[1]), int(fields[2])
        if end < start:
            raise RegionError(f"{origin}: the interval {start}-{end} is not 0 <= start <= end")
        regions.append(Region(fields[0], start, end, origin))
    return regions


def regions_from(values: Iterable = (), bed_files: Iterable[str] = (),
                 label: str = "--region") -> Regions:
    """Regions from texts (NAME[:START-END]), (name, start, end) tuples
    (0-based, half-open) and BED files; Regions as given are copied
    anew (what a scan has seen is its own). Raises RegionError for one that
    cannot be read."""
    if isinstance(values, Regions):
        copy = Regions()
        for regions in values.by_name.values():
            for region in regions:
                copy.add(region)
        return copy
    if values is None:
        values = ()
    elif isinstance(values, (str, bytes)):
        values = [values]
    elif not isinstance(values, collections.abc.Iterable):
        raise RegionError("regions must be texts NAME[:START-END], (name, start, end) tuples "
                          f"or a list of them, not {type(values).__name__}")
    regions = Regions()
    for value in values:
        if isinstance(value, (str, bytes)):
            regions.add(parse_region(value, label))
        elif isinstance(value, tuple) and len(value) == 3:
            name, start, end = value
            name = name if isinstance(name, bytes) else os.fsencode(name)
            origin = f"region ({display_name(name)}, {start}, {end})"
            try:
                start, end = operator.index(start), operator.index(end)
            except TypeError:
                raise RegionError(f"{origin}: the start and the end must be whole numbers") from None
            if not 0 <= start <= end:
                raise RegionError(f"{origin}: the interval is not 0 <= start <= end")
            regions.add(Region(name, start, end, origin))
        else:
            raise RegionError("a region is a text NAME[:START-END] or a (name, start, end) "
                              f"tuple, not {type(value).__name__}")
    for path in bed_files:
        for region in read_bed(path):
            regions.add(region)
    return regions
