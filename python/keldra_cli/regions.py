"""Regions of records: a scan scores only the start positions inside them.

A region given as text is NAME (the whole record) or NAME:START-END,
1-based and inclusive as samtools writes regions (digits may be grouped
with commas); a name that itself holds a colon is taken whole when what
follows its last colon is not START-END. A BED file of regions is 0-based
and half-open, one region per line (name, start, end, anything after is
ignored; blank, '#', 'track' and 'browser' lines are skipped). As a tuple,
(name, start, end) is 0-based and half-open, as in BED.

Windows read the sequence beyond a region's end as far as they reach, so a
region's rows are the whole record's rows at those start positions. The
regions of a record are checked against its length when it is read, and
overlapping ones scored once; records with no region are not scanned.
"""

from __future__ import annotations

import operator
import os
import re
from dataclasses import dataclass, field
from typing import Iterable

from .fasta import display_name

_SPAN = re.compile(rb"([0-9][0-9,]*)-([0-9][0-9,]*)")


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


@dataclass(slots=True)
class Regions:
    """The regions of a scan, by record name, in the order given."""

    by_name: dict[bytes, list[Region]] = field(default_factory=dict)
    seen: set[bytes] = field(default_factory=set)

    def add(self, region: Region) -> None:
        self.by_name.setdefault(region.name, []).append(region)

    def __bool__(self) -> bool:
        return bool(self.by_name)

    def spans(self, name: bytes, length: int) -> list[tuple[int, int]] | None:
        """The bases [start, end) of record `name` (of `length` bases) to scan,
        sorted and joined where they overlap or touch; None when the record
        has no region. Raises RegionError for a region past its end."""
        regions = self.by_name.get(name)
        if regions is None:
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
            if name not in self.seen:
                raise RegionError(f"{regions[0].origin}: no record named '{display_name(name)}'")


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
    """NAME or NAME:START-END (1-based, inclusive) as a Region; messages
    name it as `label` TEXT."""
    raw = text if isinstance(text, bytes) else os.fsencode(text)
    shown = raw.decode("utf-8", "backslashreplace")
    origin = f"{label} {shown}"
    name, colon, rest = raw.rpartition(b":")
    match = _SPAN.fullmatch(rest) if colon else None
    if match is None:
        name, start, end = raw, 0, None
    else:
        first, last = _number(match[1]), _number(match[2])
        if first < 1:
            raise RegionError(f"{origin}: positions start at 1")
        if first > last:
            raise RegionError(f"{origin}: the start {first} is after the end {last}")
        start, end = first - 1, last
    if not name:
        raise RegionError(f"{origin}: no record name")
    return Region(name, start, end, origin)


def read_bed(path: str) -> list[Region]:
    """The regions of a BED file (0-based, half-open)."""
    regions = []
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        from .output import reason

        raise RegionError(f"--regions {path}: cannot read: {reason(error)}") from None
    for number, line in enumerate(data.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith(b"#") or fields[0] in (b"track", b"browser"):
            continue
        origin = f"--regions {path} line {number}"
        if len(fields) < 3:
            raise RegionError(f"{origin}: expected a name, a start and an end")
        try:
            start, end = int(fields[1]), int(fields[2])
        except ValueError:
            raise RegionError(f"{origin}: the start and the end must be whole numbers") from None
        if start < 0 or end < start:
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
        return Regions({name: list(regions) for name, regions in values.by_name.items()})
    if values is None:
        values = ()
    elif isinstance(values, (str, bytes)):
        values = [values]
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
