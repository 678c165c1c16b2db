"""Merged calls against gene models, base by base: per feature class its
share of the scanned bases and of the called bases, with a permutation
test, and the called bases around TSSs.

Every base of a record the annotation names has one class, the first of
annotate.CLASSES whose intervals hold it (the priority a call's class
follows). A class's bases are counted from the merged class intervals of
the GeneIndex, as interval arithmetic (prefix sums at the intervals'
edges), never base by base.

The p-value is a permutation test: each call is placed again at random on
its own record's scanned start positions, keeping its length, PERMUTATIONS
times, from a fixed seed (the PCG64 bit stream, stable across NumPy
versions), so the same scan gives the same bytes; two-sided,
(1 + as extreme) / (1 + PERMUTATIONS). Bases of one call are not
independent trials (a call is some 20 bases of one stretch), so a binomial
test on bases would count each call twenty times over.

Runs in the annotator's process (annotator.serve), which holds the index
and sees every call as it annotates it.
"""

from __future__ import annotations

import numpy as np

from .annotate import _SPAN, CLASSES, INTERGENIC, NO_ANNOTATION, GeneIndex

PERMUTATIONS = 999
SEED = 27
# The TSS profile: offsets from -REACH to REACH bases (upstream negative), in
# bins of BIN bases.
REACH = 5000
BIN = 100
# Calls placed per round of the permutations (bounds the arrays' memory).
ROUND = 1 << 19
BETWEEN = len(CLASSES)


class CallLog:
    """The calls as they are annotated: per record code its calls' starts,
    ends (past a ring's length for a call across its origin) and classes;
    the calls and bases of records the annotation does not name."""

    def __init__(self):
        self.calls: dict[int, list] = {}
        self.unnamed: dict[bytes, list] = {}  # name -> [calls, bases]

    def add(self, code: int | None, name: bytes, start, end, klass=None) -> None:
        start, end = np.asarray(start, np.int64), np.asarray(end, np.int64)
        if code is None:
            seen = self.unnamed.setdefault(name, [0, 0])
            seen[0] += len(start)
            seen[1] += int((end - start).sum())
            return
        self.calls.setdefault(code, []).append((start, end, np.asarray(klass, np.int8)))

    def of(self, code: int):
        parts = self.calls.get(code)
        if not parts:
            empty = np.empty(0, np.int64)
            return empty, empty, np.empty(0, np.int8)
        return tuple(np.concatenate([p[i] for p in parts]) for i in range(3))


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


def _pieces(classes, low: int, high: int):
    """The classes' merged intervals within keys [low, high) as elementary
    pieces labelled by priority: (edges, labels)."""
    edges = [np.array([low, high], np.int64)]
    clipped = []
    for start, end in classes:
        a, b = np.searchsorted(end, low, "right"), np.searchsorted(start, high, "left")
        s, e = np.maximum(start[a:b], low), np.minimum(end[a:b], high)
        clipped.append((s, e))
        edges += [s, e]
    edges = np.unique(np.concatenate(edges))
    first = edges[:-1]
    labels = np.full(len(first), INTERGENIC, np.int8)
    for c in range(INTERGENIC - 1, -1, -1):  # the first class in order wins
        s, e = clipped[c]
        if len(s):
            k = np.searchsorted(s, first, "right")
            labels[(k > 0) & (e[np.maximum(k - 1, 0)] > first)] = c
    return edges, labels


def partition(index: GeneIndex, records: list[tuple[int, int, bool]]) -> Partition:
    """The bases by class of records (code, length, circular): a linear
    record over [0, length), a ring's over [0, 2 length)."""
    linear = index.linear().classes
    all_edges, all_labels = [], []
    for code, length, circular in sorted(records):
        if circular:
            classes = [(s + code * _SPAN, e + code * _SPAN)
                       for s, e in index.ring(code, length).classes]
            edges, labels = _pieces(classes, code * _SPAN, code * _SPAN + 2 * length)
        else:
            edges, labels = _pieces(linear, code * _SPAN, code * _SPAN + length)
        if all_edges:  # a piece of no class between two records
            all_labels.append(np.array([BETWEEN], np.int8))
        all_edges.append(edges)
        all_labels.append(labels)
    if not all_edges:
        return Partition(np.zeros(1, np.int64), np.empty(0, np.int8))
    # Records lie _SPAN apart, beyond any ring laid out twice: no shared edge.
    return Partition(np.concatenate(all_edges), np.concatenate(all_labels))


def _draw(generator, sizes: np.ndarray) -> np.ndarray:
    """Uniform integers in [0, size) per size, from the raw bit stream."""
    raw = generator.random_raw(len(sizes))
    return (raw % sizes.astype(np.uint64)).astype(np.int64)


def enrichment_of(index: GeneIndex, records: list[tuple]) -> dict:
    """enrichment() of the records (name, length, circular, scanned start
    ranges, calls), the calls as -f gff3-regions rows (a ring's call
    across its origin in one row), their classes as the rows' own."""
    from .annotate import _coordinates

    log = CallLog()
    for name, length, circular, _, calls in records:
        lines = calls.split(b"\n")
        lines.pop()
        lines = [line for line in lines if line[:1] != b"#"]
        if not lines:
            continue
        start, end = _coordinates(lines, "gff3")
        answers = index.answer(name, length, circular, start, end)
        log.add(index.codes.get(name), name, start, end,
                None if answers is None else answers.klass)
    return enrichment(index, log, [record[:4] for record in records])


def _scanned_ranges(ranges: list[tuple[int, int]], length: int) -> list[tuple[int, int]]:
    out = []
    for first, last in ranges:
        first, last = max(0, first), min(length, last)
        if first < last:
            out.append((first, last))
    return out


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
    scanned = np.zeros(BETWEEN, np.int64)
    starts, ends, codes, widths, klass = [], [], [], [], []
    for code, length, circular, spans in named:
        first = np.array([s for s, _ in spans], np.int64) + code * _SPAN
        last = np.array([e for _, e in spans], np.int64) + code * _SPAN
        scanned += parts.bases(first, last)
        s, e, k = log.of(code)
        whole = e - s >= length  # a call round a whole ring
        s, e = np.where(whole, 0, s), np.where(whole, length, e)
        starts.append(s + code * _SPAN)
        ends.append(e + code * _SPAN)
        codes.append(np.full(len(s), code, np.int64))
        widths.append(e - s)
        klass.append(k)
    cat = (lambda parts_, dtype: np.concatenate(parts_) if parts_ else np.empty(0, dtype))
    starts, ends = cat(starts, np.int64), cat(ends, np.int64)
    codes, widths, klass = cat(codes, np.int64), cat(widths, np.int64), cat(klass, np.int8)
    called = parts.bases(starts, ends) if len(starts) else np.zeros(BETWEEN, np.int64)
    null = _permuted(parts, named, widths) if len(starts) else None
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
    return {"classes": rows, "permutations": PERMUTATIONS,
            "tss_profile": tss_profile(index, log, named, baseline)}


def _permuted(parts: Partition, named, widths: np.ndarray) -> np.ndarray:
    """Per permutation the called bases by class of the calls placed at
    random: (PERMUTATIONS, classes). A call starts at any scanned start
    position of any of the records (each position as likely), again where
    it does not fit before a linear record's end; a ring's run on."""
    generator = np.random.PCG64(SEED)
    first, size, end, ring = [], [], [], []
    for code, length, circular, spans in named:
        for s, e in spans:
            first.append(code * _SPAN + s)
            size.append(e - s)
            end.append(code * _SPAN + length)
            ring.append(circular)
    first, size = np.array(first, np.int64), np.array(size, np.int64)
    end, ring = np.array(end, np.int64), np.array(ring, bool)
    cum = np.cumsum(size) - size
    positions = np.uint64(cum[-1] + size[-1])
    pieces = len(parts.edges)
    labels = np.r_[parts.labels, BETWEEN].astype(np.int64)
    before = parts.before.astype(np.float64)  # exact below 2**53, and BLAS's
    out = np.zeros((PERMUTATIONS, BETWEEN), np.int64)
    per_round = max(1, min(PERMUTATIONS, ROUND // max(1, len(widths))))
    for begin in range(0, PERMUTATIONS, per_round):
        rounds = min(per_round, PERMUTATIONS - begin)
        width = np.tile(widths, rounds)
        start = np.empty(len(width), np.int64)
        todo = np.arange(len(width))
        for _ in range(100):
            u = (generator.random_raw(len(todo)) % positions).astype(np.int64)
            span = np.searchsorted(cum, u, "right") - 1
            start[todo] = first[span] + (u - cum[span])
            bad = ~ring[span] & (start[todo] + width[todo] > end[span])
            todo = todo[bad]
            if not len(todo):
                break
        if len(todo):
            raise ValueError("calls too long for the records to place them")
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


def tss_profile(index: GeneIndex, log: CallLog, named, baseline: float | None) -> dict:
    """Called and scanned bases at each offset from the TSSs of the scanned
    records (upstream negative, by the transcript's strand; "." as "+"),
    in bins of BIN bases from -REACH to REACH: every distinct TSS (record,
    position, strand) once. A ring's calls are seen around its origin."""
    genes = index.genes
    gene_of, position = index.tss
    seq = genes.gene_seq[gene_of]
    minus = genes.gene_strand[gene_of] == -1
    info = {code: (length, circular, spans) for code, length, circular, spans in named}
    keep = np.isin(seq, np.array(sorted(info), np.int64))
    seq, position, minus = seq[keep], position[keep], minus[keep]
    unique = np.unique(np.stack([seq, position, minus.astype(np.int64)]), axis=1)
    seq, position, minus = unique[0], unique[1], unique[2].astype(bool)
    edges = np.arange(-REACH, REACH + 1, BIN, dtype=np.int64)
    called = np.zeros(len(edges) - 1, np.int64)
    scanned = np.zeros(len(edges) - 1, np.int64)
    for code in np.unique(seq).tolist():
        length, circular, spans = info[code]
        mine = seq == code
        tss, back = position[mine], minus[mine]
        if circular:
            tss = tss % length
        s, e, _ = log.of(code)
        calls = _Cover(s, e, length, circular)
        ranges = _Cover(np.array([a for a, _ in spans], np.int64),
                        np.array([b for _, b in spans], np.int64), length, circular)
        # Bases at offsets [lo, hi) of a TSS t: [t + lo, t + hi) on "+",
        # [t - hi + 1, t - lo + 1) on "-".
        lo = np.where(back[:, None], tss[:, None] - edges[None, ::-1] + 1,
                      tss[:, None] + edges[None, :])
        for cover, out in ((calls, called), (ranges, scanned)):
            at = cover.upto(lo.ravel()).reshape(lo.shape)
            bins = np.diff(at, axis=1)
            bins[back] = bins[back][:, ::-1]
            out += bins.sum(axis=0)
    rows = []
    for k in range(len(edges) - 1):
        fraction = float(called[k] / scanned[k]) if scanned[k] else None
        rows.append({"from": int(edges[k]), "to": int(edges[k + 1]),
                     "called_bases": int(called[k]), "scanned_bases": int(scanned[k]),
                     "called_fraction": fraction,
                     "observed_expected": fraction / baseline if fraction is not None
                     and baseline else None})
    return {"tss": int(len(seq)), "bin": BIN, "reach": REACH, "bins": rows}


class _Cover:
    """The bases of a record under intervals, counted before any position
    (positions beyond a linear record count nothing more; a ring's repeat
    every length)."""

    def __init__(self, start, end, length: int, circular: bool):
        self.length, self.circular = length, circular
        pieces = []
        for s, e in zip(start.tolist(), end.tolist()):
            if e - s >= length:
                pieces = [(0, length)]
                break
            if circular and e > length:
                pieces += [(s, length), (0, e - length)]
            elif s < e:
                pieces.append((max(s, 0), min(e, length)))
        pieces.sort()
        joined = []
        for s, e in pieces:
            if joined and s <= joined[-1][1]:
                joined[-1][1] = max(joined[-1][1], e)
            else:
                joined.append([s, e])
        self.start = np.array([s for s, _ in joined], np.int64)
        self.end = np.array([e for _, e in joined], np.int64)
        self.before = np.r_[0, np.cumsum(self.end - self.start)]
        self.total = int(self.before[-1])

    def upto(self, x: np.ndarray) -> np.ndarray:
        """Bases covered in [0, x) (a ring's: from the origin, any x)."""
        turns = np.zeros_like(x)
        if self.circular:
            turns, x = np.divmod(x, self.length)
        else:
            x = np.clip(x, 0, self.length)
        j = np.searchsorted(self.start, x, "right") - 1
        inside = np.where(j >= 0, np.minimum(x - self.start[np.maximum(j, 0)],
                                             (self.end - self.start)[np.maximum(j, 0)]), 0) \
            if len(self.start) else np.zeros_like(x)
        done = self.before[np.maximum(j, 0)] if len(self.start) else np.zeros_like(x)
        return turns * self.total + np.where(j >= 0, done + inside, 0)
