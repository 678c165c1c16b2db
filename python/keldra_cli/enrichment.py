"""Merged calls against gene models, base by base: per feature class its
share of the scanned bases and of the called bases, with a permutation
test, and the called bases around TSSs.

Every base of a record the annotation names has one class, the first of
annotate.CLASSES whose intervals hold it (the priority a call's class
follows). A class's bases are counted from the merged class intervals of
the GeneIndex, as interval arithmetic (prefix sums at the intervals'
edges), never base by base.

The p-value is a permutation test: every call is placed again at random
on the scanned start positions of the named records, keeping its length,
PERMUTATIONS times (fewer for many calls: permutations()), from a fixed
seed (the PCG64 bit stream, stable across NumPy versions), so the same
scan gives the same bytes; two-sided, 2 (1 + the placements as far out
on the observed side) / (1 + the permutations), at most 1. Bases of one call are not independent
trials (a call is some 20 bases of one stretch), so a binomial test on
bases would count each call twenty times over.

Runs where the index is held (the annotator's process: annotator.answer),
on the records' calls as the summary table collected them.
"""

from __future__ import annotations

import numpy as np

from .annotate import _SPAN, CLASSES, INTERGENIC, NO_ANNOTATION, GeneIndex

PERMUTATIONS = 999
# Calls placed in all, at most (about 10 s), down to FEWEST permutations.
PLACEMENTS = 20_000_000
FEWEST = 99
SEED = 27
# The TSS profile: offsets from -REACH to REACH bases (upstream negative), in
# bins of BIN bases.
REACH = 5000
BIN = 100
# Calls placed per round of the permutations (bounds the arrays' memory).
ROUND = 1 << 19
BETWEEN = len(CLASSES)


class CallLog:
    """The calls as they are annotated: their record codes, starts, ends
    (past a ring's length for a call across its origin) and classes; the
    calls and bases of records the annotation does not name."""

    def __init__(self):
        self.parts: list[tuple] = []
        self.unnamed: dict[bytes, list] = {}  # name -> [calls, bases]

    def add(self, code: int | None, name: bytes, start, end, klass=None) -> None:
        start, end = np.asarray(start, np.int64), np.asarray(end, np.int64)
        if code is None:
            seen = self.unnamed.setdefault(name, [0, 0])
            seen[0] += len(start)
            seen[1] += int((end - start).sum())
            return
        code = np.broadcast_to(np.asarray(code, np.int64), start.shape)
        self.parts.append((code, start, end, np.asarray(klass, np.int8)))

    def arrays(self):
        """(code, start, end, class) of every call of a named record."""
        if not self.parts:
            empty = np.empty(0, np.int64)
            return empty, empty, empty, np.empty(0, np.int8)
        return tuple(np.concatenate([p[i] for p in self.parts]) for i in range(4))


class Partition:
    """Bases by class over keys seq * _SPAN + position: sorted edges, the
    class of each piece between two edges (BETWEEN: between records), and
    per edge the bases of each class before it. A ring's record is laid
    out twice ([0, 2 length)), so that a call across its origin is one
    run of keys."""

    def __init__(self, edges: np.ndarray, labels: np.ndarray):
        self.edges, self.labels = edges, labels
        counts = np.zeros((len(edges), BETWEEN + 1), np.int64)
        counts[np.arange(1, len(edges)), labels] = np.diff(edges)
        self.before = np.cumsum(counts, axis=0)

    def bases(self, start: np.ndarray, end: np.ndarray) -> np.ndarray:
        """Per class the bases of keys [start, end) summed over the pairs;
        every key lies within the partition's records."""
        return (self.upto(end) - self.upto(start)).sum(axis=0)

    def upto(self, key: np.ndarray) -> np.ndarray:
        """Per key the bases of each class before it, (len(key), classes)."""
        at = np.searchsorted(self.edges, key, "right") - 1
        out = self.before[at]
        out[np.arange(len(key)), self.labels[np.minimum(at, len(self.labels) - 1)]] += \
            key - self.edges[at]
        return out[:, :BETWEEN]


def _pieces(classes, low: np.ndarray, high: np.ndarray):
    """The classes' merged intervals (keys) within the records [low, high)
    (sorted, apart) as elementary pieces labelled by priority (BETWEEN
    between two records): (edges, labels)."""
    edges = [low, high]
    clipped = []
    for start, end in classes:
        # Each interval within the record of its last base (none reaches two).
        at = np.searchsorted(low, end - 1, "right") - 1
        ok = at >= 0
        at = np.maximum(at, 0)
        s, e = np.maximum(start, low[at]), np.minimum(end, high[at])
        keep = ok & (s < e)
        clipped.append((s[keep], e[keep]))
        edges += [s[keep], e[keep]]
    edges = np.unique(np.concatenate(edges))
    first = edges[:-1]
    labels = np.full(len(first), INTERGENIC, np.int8)
    for c in range(INTERGENIC - 1, -1, -1):  # the first class in order wins
        s, e = clipped[c]
        if len(s):
            k = np.searchsorted(s, first, "right")
            labels[(k > 0) & (e[np.maximum(k - 1, 0)] > first)] = c
    at = np.searchsorted(low, first, "right") - 1
    labels[(at < 0) | (first >= high[np.maximum(at, 0)])] = BETWEEN
    return edges, labels


def partition(index: GeneIndex, records: list[tuple[int, int, bool]]) -> Partition:
    """The bases by class of records (code, length, circular): a linear
    record over [0, length), a ring's over [0, 2 length)."""
    records = sorted(records)
    code = np.array([r[0] for r in records], np.int64)
    length = np.array([r[1] for r in records], np.int64)
    ring = np.array([r[2] for r in records], bool)
    low = code * _SPAN
    high = low + np.where(ring, 2 * length, length)
    pieces = [_pieces(index.linear().classes, low[~ring], high[~ring])] if (~ring).any() else []
    for at in np.flatnonzero(ring).tolist():
        key = int(low[at])
        classes = [(s + key, e + key) for s, e in
                   index.ring(int(code[at]), int(length[at])).classes]
        pieces.append(_pieces(classes, low[at:at + 1], high[at:at + 1]))
    if not pieces:
        return Partition(np.zeros(1, np.int64), np.empty(0, np.int8))
    # In key order: a ring may lie between two linear records, in their gap.
    edges = np.concatenate([e for e, _ in pieces])
    labels = np.concatenate([np.r_[l, BETWEEN] for _, l in pieces]).astype(np.int8)
    order = np.argsort(edges, kind="stable")
    return Partition(edges[order], labels[order][:-1])


def _scanned_ranges(ranges: list[tuple[int, int]], length: int) -> list[tuple[int, int]]:
    """The slices' start ranges within the record, touching ones joined."""
    out = []
    for first, last in ranges:
        first, last = max(0, first), min(length, last)
        if first >= last:
            continue
        if out and first <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], last))
        else:
            out.append((first, last))
    return out


def enrichment_of(index: GeneIndex, records: list[tuple]) -> dict:
    """enrichment() of the records (name, length, circular, scanned start
    ranges, calls), the calls as -f gff3-regions rows (a ring's call
    across its origin in one row), their classes as the rows' own: the
    linear records' answered at once."""
    from .annotate import _coordinates

    log = CallLog()
    linear = []
    for name, length, circular, _, calls in records:
        lines = [line for line in calls.split(b"\n") if line and line[:1] != b"#"]
        if not lines:
            continue
        start, end = _coordinates(lines, "gff3")
        code = index.codes.get(name)
        if code is None or not circular:
            linear.append((code, name, start, end))
            continue
        answers = index.ring(code, length).answer(start, end, np.full(len(start), code), start,
                                                  end)
        log.add(code, name, start, end, answers.klass)
    for code, name, start, end in linear:
        if code is None:
            log.add(None, name, start, end)
    linear = [item for item in linear if item[0] is not None]
    if linear:
        code = np.concatenate([np.full(len(item[2]), item[0], np.int64) for item in linear])
        start = np.concatenate([np.array(item[2], np.int64) for item in linear])
        end = np.concatenate([np.array(item[3], np.int64) for item in linear])
        answers = index.linear().answer(code * _SPAN + start, code * _SPAN + end, code, start,
                                        end)
        log.add(code, b"", start, end, answers.klass)
    return enrichment(index, log, [record[:4] for record in records])


def enrichment(index: GeneIndex, log: CallLog, records: list[tuple]) -> dict:
    """The table and the TSS profile of the scan's records (name, length,
    circular, scanned start ranges), as plain values: "classes" (a dict per
    class, then no_annotation) and "tss_profile"."""
    named, unnamed_scanned = [], 0
    for name, length, circular, ranges in records:
        code = index.codes.get(name)
        spans = _scanned_ranges(ranges, length)
        if code is None:
            unnamed_scanned += sum(last - first for first, last in spans)
        elif spans:
            named.append((code, length, bool(circular), spans))
    parts = partition(index, [(c, n, r) for c, n, r, _ in named])
    span_first = np.array([c * _SPAN + s for c, _, _, spans in named for s, _ in spans], np.int64)
    span_last = np.array([c * _SPAN + e for c, _, _, spans in named for _, e in spans], np.int64)
    scanned = parts.bases(span_first, span_last) if len(span_first) else np.zeros(BETWEEN, int)
    # The calls of the records scanned; one round a whole ring as the ring.
    lengths = {code: length for code, length, _, _ in named}
    code, start, end, klass = log.arrays()
    keep = np.isin(code, np.array(list(lengths), np.int64))
    code, start, end, klass = code[keep], start[keep], end[keep], klass[keep]
    length = np.array([lengths[c] for c in code.tolist()], np.int64)
    whole = end - start >= length
    start, end = np.where(whole, 0, start), np.where(whole, length, end)
    called = parts.bases(code * _SPAN + start, code * _SPAN + end) if len(start) \
        else np.zeros(BETWEEN, np.int64)
    null = _permuted(parts, named, end - start) if len(start) else None
    calls = np.bincount(klass.astype(np.int64), minlength=BETWEEN)
    total_scanned, total_called = int(scanned.sum()), int(called.sum())
    rows = []
    for c, name in enumerate(CLASSES):
        share = scanned[c] / total_scanned if total_scanned else None
        ratio = None
        if share and total_called:
            ratio = float(called[c] / total_called / share)
        p = None
        if null is not None and scanned[c]:
            above = int((null[:, c] >= called[c]).sum())
            below = int((null[:, c] <= called[c]).sum())
            p = min(1.0, 2 * (1 + min(above, below)) / (1 + len(null)))
        rows.append({"feature_class": name, "calls": int(calls[c]),
                     "called_bases": int(called[c]), "scanned_bases": int(scanned[c]),
                     "share": None if share is None else float(share),
                     "observed_expected": ratio, "p_value": p})
    rows.append({"feature_class": NO_ANNOTATION,
                 "calls": sum(n for n, _ in log.unnamed.values()),
                 "called_bases": sum(b for _, b in log.unnamed.values()),
                 "scanned_bases": unnamed_scanned, "share": None, "observed_expected": None,
                 "p_value": None})
    baseline = total_called / total_scanned if total_scanned else None
    return {"classes": rows, "permutations": len(null) if null is not None else 0,
            "tss_profile": tss_profile(index, named, (code, start, end), baseline)}


def permutations(calls: int) -> int:
    """The permutations of `calls` calls: PERMUTATIONS up to 20,000 calls,
    then fewer, down to FEWEST from 200,000 on."""
    return max(FEWEST, min(PERMUTATIONS, PLACEMENTS // max(1, calls) - 1))


def _permuted(parts: Partition, named, widths: np.ndarray) -> np.ndarray:
    """Per permutation the called bases by class of the calls placed at
    random: (permutations, classes). A call starts at any scanned start
    position of any of the records (each position as likely); one that
    would run past a linear record's end is moved back to end there, a
    ring's runs on across its origin."""
    generator = np.random.PCG64(SEED)
    first, size, end, ring, length_of = [], [], [], [], []
    for code, length, circular, spans in named:
        for s, e in spans:
            first.append(code * _SPAN + s)
            size.append(e - s)
            end.append(code * _SPAN + length)
            ring.append(circular)
            length_of.append(length)
    first, size = np.array(first, np.int64), np.array(size, np.int64)
    end, ring = np.array(end, np.int64), np.array(ring, bool)
    length_of = np.array(length_of, np.int64)
    cum = np.cumsum(size) - size
    positions = np.uint64(cum[-1] + size[-1])
    pieces = len(parts.edges)
    labels = np.r_[parts.labels, BETWEEN].astype(np.int64)
    before = parts.before.astype(np.float64)  # exact below 2**53; a product BLAS makes
    count = permutations(len(widths))
    out = np.zeros((count, BETWEEN), np.int64)
    locate = _Locator(cum, int(positions))
    # Rounds at once: their placements and their counts per piece bounded.
    per_round = max(1, min(count, ROUND // max(1, len(widths)),
                           (ROUND << 3) // pieces))
    for begin in range(0, count, per_round):
        rounds = min(per_round, count - begin)
        width = np.tile(widths, rounds)
        u = (generator.random_raw(len(width)) % positions).astype(np.int64)
        span = locate(u)
        start = first[span] + (u - cum[span])
        # A call that would run past a linear record's end ends there.
        start = np.where(ring[span], start, np.maximum(np.minimum(start, end[span] - width),
                                                       end[span] - length_of[span]))
        # Sum of F(end) - F(start) per round: the pieces' counts weighted by
        # the bases before each piece, and the bases into each key's piece.
        round_of = np.repeat(np.arange(rounds), len(widths))
        total = np.zeros((rounds, BETWEEN + 1), np.float64)
        for key, sign in ((start + width, 1), (start, -1)):
            # Sorted within each round: each search runs on from the key before.
            key = np.sort(key.reshape(rounds, -1), axis=1).ravel()
            at = np.searchsorted(parts.edges, key, "right") - 1
            counts = np.bincount(round_of * pieces + at, minlength=rounds * pieces)
            total += sign * (counts.reshape(rounds, pieces).astype(np.float64) @ before)
            into = np.bincount(round_of * (BETWEEN + 1) + labels[at],
                               weights=(key - parts.edges[at]).astype(np.float64),
                               minlength=rounds * (BETWEEN + 1))
            total += sign * into.reshape(rounds, BETWEEN + 1)
        out[begin:begin + rounds] = np.rint(total[:, :BETWEEN]).astype(np.int64)
    return out


class _Locator:
    """The span of each of many positions: a table of the span at every
    2**shift-th position, then a step on for the few that lie past the
    next span's start (a search per position costs ten times as much)."""

    def __init__(self, cum: np.ndarray, positions: int):
        self.shift = max(0, int(np.ceil(np.log2(max(1, positions / (4 * len(cum)))))))
        self.table = np.searchsorted(cum, np.arange(0, positions, 1 << self.shift), "right") - 1
        self.next = np.r_[cum[1:], positions]  # each span's end

    def __call__(self, u: np.ndarray) -> np.ndarray:
        span = self.table[u >> self.shift]
        todo = np.flatnonzero(self.next[span] <= u)
        while len(todo):
            span[todo] += 1
            todo = todo[self.next[span[todo]] <= u[todo]]
        return span


def tss_profile(index: GeneIndex, named, calls, baseline: float | None) -> dict:
    """Called and scanned bases at each offset from the TSSs of the scanned
    records (upstream negative, by the transcript's strand; "." as "+"),
    in bins of BIN bases from -REACH to REACH: every distinct TSS (record,
    position, strand) once. Offsets past a linear record's ends count
    nothing; a ring's run across its origin (its calls and scanned bases
    repeated either side, as often as REACH needs)."""
    genes = index.genes
    gene_of, position = index.tss
    seq = genes.gene_seq[gene_of]
    minus = genes.gene_strand[gene_of] == -1
    info = {code: (length, circular, spans) for code, length, circular, spans in named}
    keep = np.isin(seq, np.array(sorted(info), np.int64))
    unique = np.unique(np.stack([seq[keep], position[keep], minus[keep].astype(np.int64)]),
                       axis=1)
    seq, position, minus = unique[0], unique[1], unique[2].astype(bool)
    code, start, end = calls
    # Keys: a linear record's positions at code * _SPAN; a ring laid out
    # `turns` times over, its TSSs in the middle turn.
    turns = {c: 2 * (REACH // n + 1) + 1 for c, (n, ring, _) in info.items() if ring}
    ring_tss = np.isin(seq, np.array(list(turns), np.int64))
    middle = np.array([(turns.get(c, 1) // 2) * info[c][0] for c in seq.tolist()], np.int64)
    tss = seq * _SPAN + np.where(ring_tss, position % np.array(
        [info[c][0] for c in seq.tolist()], np.int64), position) + middle
    covers = []
    for first, last, owner in ((start, end, code), _spans(named)):
        first, last = owner * _SPAN + first, owner * _SPAN + last
        ring = np.isin(owner, np.array(list(turns), np.int64))
        pieces_first, pieces_last = [first[~ring]], [last[~ring]]
        for c, count in turns.items():
            mine = owner == c
            n = info[c][0]
            for k in range(-1, count + 1):  # a turn's calls may run on into the next
                pieces_first.append(first[mine] + k * n)
                pieces_last.append(last[mine] + k * n)
            top = c * _SPAN + count * n  # the layout's end: nothing past it
            pieces_first[-count - 2:] = [np.clip(f, c * _SPAN, top)
                                         for f in pieces_first[-count - 2:]]
            pieces_last[-count - 2:] = [np.clip(l, c * _SPAN, top)
                                        for l in pieces_last[-count - 2:]]
        covers.append(_Cover(np.concatenate(pieces_first), np.concatenate(pieces_last)))
    edges = np.arange(-REACH, REACH + 1, BIN, dtype=np.int64)
    # Bases at offsets [lo, hi) of a TSS t: [t + lo, t + hi) on "+",
    # [t - hi + 1, t - lo + 1) on "-".
    keys = np.where(minus[:, None], tss[:, None] - edges[None, ::-1] + 1,
                    tss[:, None] + edges[None, :])
    counted = []
    for cover in covers:
        bins = np.diff(cover.upto(keys.ravel()).reshape(keys.shape), axis=1)
        bins[minus] = bins[minus][:, ::-1]
        counted.append(bins.sum(axis=0))
    called, scanned = counted
    rows = []
    for k in range(len(edges) - 1):
        fraction = float(called[k] / scanned[k]) if scanned[k] else None
        rows.append({"from": int(edges[k]), "to": int(edges[k + 1]),
                     "called_bases": int(called[k]), "scanned_bases": int(scanned[k]),
                     "called_fraction": fraction,
                     "observed_expected": fraction / baseline if fraction is not None
                     and baseline else None})
    return {"tss": int(len(seq)), "bin": BIN, "reach": REACH, "bins": rows}


def _spans(named):
    """The scanned start ranges of the records as (first, last, code) arrays."""
    first = np.array([s for _, _, _, spans in named for s, _ in spans], np.int64)
    last = np.array([e for _, _, _, spans in named for _, e in spans], np.int64)
    code = np.array([c for c, _, _, spans in named for _ in spans], np.int64)
    return first, last, code


class _Cover:
    """The bases under intervals of keys, counted before any key."""

    def __init__(self, start: np.ndarray, end: np.ndarray):
        keep = start < end
        start, end = start[keep], end[keep]
        order = np.argsort(start, kind="stable")
        start, end = start[order], end[order]
        if len(start):  # joined where they overlap (a ring's call run on)
            reach = np.maximum.accumulate(end)
            new = np.r_[True, start[1:] > reach[:-1]]
            first = np.flatnonzero(new)
            last = np.r_[first[1:], len(start)] - 1
            start, end = start[first], reach[last]
        self.start, self.end = start, end
        self.before = np.r_[0, np.cumsum(end - start)]

    def upto(self, x: np.ndarray) -> np.ndarray:
        j = np.searchsorted(self.start, x, "right") - 1
        if not len(self.start):
            return np.zeros_like(x)
        at = np.maximum(j, 0)
        inside = np.minimum(x - self.start[at], self.end[at] - self.start[at])
        return np.where(j >= 0, self.before[at] + inside, 0)
