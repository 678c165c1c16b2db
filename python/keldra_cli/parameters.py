"""The parameter set of a scan, made and validated in one place.

`Params` holds a `keldra.Engine`, built (and so validated, with the module's
own messages) when the Params is made; everything downstream, the native
batch call included, takes that Engine as it is and checks nothing again.
The defaults of every entry point (the command, the array and cluster
functions) are the ones here, as are the rules for the arguments those
entry points share.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Callable

import keldra

from . import _tracks, available_cores
from .formats import ROW_KINDS

DEFAULT_MINDN = 6
DEFAULT_MAXDN = 12
DEFAULT_THRESHOLD = 0.0
# Top calls on a report page.
DEFAULT_REPORT_TOP = 50
# Each top call carries its neighbourhood's data: a page of
# at most this many stays a page a browser opens at once.
MAX_REPORT_TOP = 1000
BIN_STATS = ("mean", "max")
DEFAULT_BIN_STAT = "mean"
# Bins of at most 64 Mb: a bigWig's zoom bins, 16 to 4**9 * 16 bins wide, stay 32-bit.
MAX_BIN = 1 << 26
# Where a track's values sit: a window's start, its centre base, or every
# base it covers (src/tracks/placement.hpp names them).
VALUE_AT: tuple[str, ...] = _tracks.VALUE_AT
DEFAULT_VALUE_AT = "start"


@dataclass(frozen=True, slots=True)
class Params:
    """What is scored and what comes back.

    kind: "bed", "bedgraph", "tsv" or "gff3" give text rows; "calls" gives
    each slice's merged calls, packed, for writers.CallsWriter to join;
    "values" gives arrays.
    also: more row kinds of text or calls (never "values"), formatted from
    the same scored rows; each batch returns their texts beside `kind`'s
    (several outputs from one scan).
    log10: bedGraph values, and the values kind's score, as log10(kdscore).
    values: a text kind also returns the arrays, with plain kdscore (for the plot).
    sequences: the values kind also returns sequence and conformation text.
    mask_n: rows whose window holds N are left out.
    summary: each slice also returns what the summary table needs of it.
    bin_size, bin_stat: binned tracks (bedGraph and bigWig): one value per
    bin_size bases, the "mean" or "max" of the values starting in the bin.
    value_at: where bedGraph rows and the values kind's track values sit,
    one of VALUE_AT; other than "start" the batches place them on bases
    (each slice with its until and lead: scan.plan) and return the values
    kind's as BatchResult.placed, the windows' columns staying as they are.
    bigwig: the values kind's batches also return their bigWig blocks, cut
    and summed with these bins from the track's values (placed ones with
    value_at), a _tracks.BigWigPiece, and their arrays only with `values`
    (the bigWig alone needs none: a cluster's batches come back smaller).
    engine: the validated parameters, made here; raises the module's
    TypeError, ValueError or OverflowError for invalid ones.
    """

    mindn: int = DEFAULT_MINDN
    maxdn: int = DEFAULT_MAXDN
    threshold: float = DEFAULT_THRESHOLD
    kind: str = "values"
    log10: bool = False
    values: bool = False
    sequences: bool = False
    mask_n: bool = False
    summary: bool = False
    bin_size: int = 1
    bin_stat: str = DEFAULT_BIN_STAT
    also: tuple[str, ...] = ()
    value_at: str = DEFAULT_VALUE_AT
    bigwig: bool = False
    engine: keldra.Engine = field(init=False, repr=False, compare=False)

    def __post_init__(self):
        if self.kind not in ROW_KINDS:
            raise ValueError(f"unknown kind {self.kind!r}; expected one of {', '.join(ROW_KINDS)}")
        for kind in self.also:
            if kind not in ROW_KINDS or kind == "values" or kind == self.kind \
                    or self.also.count(kind) > 1:
                raise ValueError(f"also: {kind!r} is not another text or calls kind")
        check_bins(self.bin_size, self.bin_stat)
        check_value_at(self.value_at)
        object.__setattr__(self, "engine", keldra.Engine(self.mindn, self.maxdn, self.threshold))


def check_bins(bin_size, bin_stat, size_name: str = "bin_size",
               stat_name: str = "bin_stat") -> None:
    """The rule for bins, named as the caller spells its arguments: a size
    of 1 to MAX_BIN bases, a statistic of BIN_STATS."""
    if isinstance(bin_size, bool) or not isinstance(bin_size, int):
        raise TypeError(f"{size_name} must be an int, not {type(bin_size).__name__}")
    if bin_size < 1:
        raise ValueError(f"{size_name} must be at least 1 (got {bin_size})")
    if bin_size > MAX_BIN:
        raise ValueError(f"{size_name} {bin_size}: at most {MAX_BIN} bases")
    if bin_stat not in BIN_STATS:
        raise ValueError(f"{stat_name} must be {' or '.join(map(repr, BIN_STATS))}, "
                         f"not {bin_stat!r}")


def check_value_at(value_at, name: str = "value_at") -> None:
    """The rule for value_at, named as the caller spells it: one of VALUE_AT."""
    if value_at not in VALUE_AT:
        raise ValueError(f"{name} must be {', '.join(map(repr, VALUE_AT[:-1]))} or "
                         f"{VALUE_AT[-1]!r}, not {value_at!r}")


def thread_count(requested, note: Callable[[str], None] | None = None,
                 name: str = "threads") -> int:
    """The scoring threads for `requested` (None: every core): an int of at
    least 1, as --threads takes it; more than the cores are capped to them
    (said through `note` when given)."""
    cores = available_cores()
    if requested is None:
        return cores
    if isinstance(requested, bool) or not isinstance(requested, int):
        raise TypeError(f"{name} must be an int or None, not {type(requested).__name__}")
    if requested < 1:
        raise ValueError(f"{name} must be at least 1 (got {requested})")
    if requested > cores:
        # More threads than cores only share the cores, and cost memory.
        if note is not None:
            note(f"{name} {requested} is more than the {plural(cores, 'core')} "
                 f"available; using {cores}")
        return cores
    return requested


def plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def name_bytes(name, argument: str = "name") -> bytes:
    """A record name as bytes; text means its UTF-8 bytes."""
    if isinstance(name, bytes):
        return name
    if isinstance(name, str):
        return name.encode("utf-8", "surrogateescape")
    raise TypeError(f"{argument} must be a str or bytes, not {type(name).__name__}")


def circular_records(circular) -> bool | frozenset[bytes]:
    """True or False for every record, or the names of the circular ones
    from one name (str or bytes) or an iterable of names."""
    if isinstance(circular, bool):
        return circular
    if isinstance(circular, (str, bytes)):
        return frozenset((name_bytes(circular),))
    try:
        names = iter(circular)
    except TypeError:
        raise TypeError("circular must be a bool, a record name or an iterable of names, "
                        f"not {type(circular).__name__}") from None
    return frozenset(name_bytes(name, "circular") for name in names)


def sequence_bytes(sequence, argument: str = "sequence") -> bytes:
    """The bytes of a sequence given as bytes or str; any other type is a
    TypeError naming the expected types, as Engine.predict's."""
    if isinstance(sequence, bytes):
        return sequence
    if isinstance(sequence, str):
        return sequence.encode("ascii", "surrogateescape")
    error = TypeError(f"'{type(sequence).__name__}' object is not an instance of "
                      "'bytes' or 'str'")
    error.add_note(f"while processing '{argument}'")
    raise error


def path_text(path, argument: str = "path") -> str:
    """A file path given as str or os.PathLike of str."""
    if isinstance(path, (str, os.PathLike)):
        text = os.fspath(path)
        if isinstance(text, str):
            return text
    raise TypeError(f"{argument} must be a str or os.PathLike, not {type(path).__name__}")
