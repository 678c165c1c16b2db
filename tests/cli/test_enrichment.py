"""The enrichment of calls in feature classes and their TSS profile,
against per-base arrays: each base's class from a one-base call's answer,
the called and scanned bases as boolean arrays, the TSSs listed by hand."""

import json

import numpy as np
import pytest

from cli_support import scan, write_fasta  # noqa: F401
from test_genes import GTF, RING_GFF3

from keldra_cli.annotate import CLASSES, GeneIndex
from keldra_cli.enrichment import BIN, PERMUTATIONS, REACH, CallLog, enrichment
from keldra_cli.genes import read_genes

# (record, position, strand) of every transcript start of the two files.
GTF_TSS = [("chr1", 1000, 1), ("chr1", 1400, 1), ("chr1", 5599, -1), ("chr2", 100, 1),
           ("chr2", 300, 1)]
RING_TSS = [("ring", 950, 1), ("ring", 499, -1)]


def base_classes(index, name, length, circular):
    positions = np.arange(length)
    return index.answer(name.encode(), length, circular, positions, positions + 1).klass


def oracle(index, records, calls, tss):
    """The table's bases and the profile, base by base."""
    scanned_by, called_by = np.zeros(len(CLASSES), int), np.zeros(len(CLASSES), int)
    bins = 2 * REACH // BIN
    profile_called, profile_scanned = np.zeros(bins, int), np.zeros(bins, int)
    for name, length, circular, spans in records:
        klass = base_classes(index, name, length, circular)
        scanned = np.zeros(length, bool)
        for first, last in spans:
            scanned[first:last] = True
        called = np.zeros(length, bool)
        for start, end in calls.get(name, []):
            called[np.arange(start, end) % length] = True
        scanned_by += np.bincount(klass[scanned], minlength=len(CLASSES))
        called_by += np.bincount(klass[called], minlength=len(CLASSES))
        for record, position, strand in tss:
            if record != name:
                continue
            for offset in range(-REACH, REACH):
                base = position + strand * offset
                if circular:
                    base %= length
                elif not 0 <= base < length:
                    continue
                profile_called[(offset + REACH) // BIN] += called[base]
                profile_scanned[(offset + REACH) // BIN] += scanned[base]
    return scanned_by, called_by, profile_called, profile_scanned


def run(index, records, calls):
    log = CallLog()
    for name, length, circular, _ in records:
        if name in calls:
            start, end = np.array(calls[name]).T
            log.add(index.codes[name.encode()], name.encode(), start, end,
                    index.answer(name.encode(), length, circular, start, end).klass)
    return enrichment(index, log, [(n.encode(), *rest) for n, *rest in records])


# chr3: a linear record after the ring chr2 (rings and linear records interleaved).
GTF3 = GTF + 'chr3\tt\texon\t201\t300\t.\t-\t.\tgene_id "C"; transcript_id "C.1";\n'


@pytest.mark.parametrize("text, suffix, records, calls, tss", [
    (GTF, "gtf",
     [("chr1", 10_000, False, [(0, 9_990)]), ("chr2", 1_000, False, [(50, 250), (300, 990)])],
     {"chr1": [(940, 980), (1090, 1130), (1450, 1470), (1790, 1800), (2150, 2200), (5020, 5040),
               (5550, 5610), (7000, 7100)],
      "chr2": [(240, 260), (350, 380), (980, 1_000)]}, GTF_TSS),
    (GTF3, "gtf",
     [("chr1", 10_000, False, [(0, 10_000)]), ("chr2", 1_000, True, [(0, 1_000)]),
      ("chr3", 600, False, [(0, 580)])],
     {"chr1": [(1450, 1470), (5550, 5610)], "chr2": [(240, 260), (990, 1_020)],
      "chr3": [(150, 190), (290, 330)]}, GTF_TSS + [("chr3", 299, -1)]),
    (RING_GFF3, "gff3", [("ring", 1_000, True, [(0, 1_000)])],
     {"ring": [(130, 170), (585, 620), (975, 1_010)]}, RING_TSS),
])
def test_bases_and_profile_match_per_base_arrays(tmp_path, text, suffix, records, calls, tss):
    path = tmp_path / f"genes.{suffix}"
    path.write_text(text)
    index = GeneIndex(read_genes(str(path), "genes"), (100, 10), 200)
    got = run(index, records, calls)
    scanned, called, near_called, near_scanned = oracle(index, records, calls, tss)
    rows = got["classes"]
    assert [r["feature_class"] for r in rows] == [*CLASSES, "no_annotation"]
    assert [r["scanned_bases"] for r in rows[:-1]] == scanned.tolist()
    assert [r["called_bases"] for r in rows[:-1]] == called.tolist()
    assert [r["share"] for r in rows[:-1]] == (scanned / scanned.sum()).tolist()
    for row, c, s in zip(rows, called, scanned):
        expected = None if not s else (c / called.sum()) / (s / scanned.sum())
        assert row["observed_expected"] == pytest.approx(expected)
        if s:
            assert 2 / (PERMUTATIONS + 1) <= row["p_value"] <= 1
        else:  # no base of the class: nothing to test
            assert row["p_value"] is None
    assert sum(r["calls"] for r in rows) == sum(len(c) for c in calls.values())
    profile = got["tss_profile"]
    assert profile["tss"] == len(tss)
    assert [b["called_bases"] for b in profile["bins"]] == near_called.tolist()
    assert [b["scanned_bases"] for b in profile["bins"]] == near_scanned.tolist()
    assert [b["from"] for b in profile["bins"]] == list(range(-REACH, REACH, BIN))
    assert run(index, records, calls) == got  # seeded: the same numbers again


def test_permutation_tells_enrichment_from_chance(tmp_path):
    """Calls on promoters, or kept away from genes, are enriched or
    depleted beyond every permutation; calls placed at random are not."""
    path = tmp_path / "genes.gtf"
    length = 400_000
    genes = range(2_000, length - 2_000, 4_000)
    path.write_text("".join(f"r\tt\texon\t{at + 1}\t{at + 300}\t.\t+\t.\tgene_id \"g{at}\";\n"
                            for at in genes))
    index = GeneIndex(read_genes(str(path), "genes"), (100, 10), 200)
    records = [("r", length, False, [(0, length)])]
    floor = 2 / (PERMUTATIONS + 1)
    at_tss = [(at - 50, at - 30) for at in genes]
    away = [(at + 2_000 + k * 30, at + 2_020 + k * 30) for at in genes for k in range(5)]
    starts = np.sort(np.random.default_rng(3).choice(np.arange(0, length - 40, 40), 500,
                                                     replace=False))
    random = [(s, s + 20) for s in starts.tolist()]
    promoter = run(index, records, {"r": at_tss})["classes"][0]
    assert promoter["observed_expected"] > 10 and promoter["p_value"] == floor
    promoter = run(index, records, {"r": away})["classes"][0]
    assert promoter["observed_expected"] == 0 and promoter["p_value"] == floor
    promoter = run(index, records, {"r": random})["classes"][0]
    assert 0.5 < promoter["observed_expected"] < 2 and promoter["p_value"] > 0.05


def test_summary_tables_with_genes(scan, write_fasta, tmp_path):  # noqa: F811
    """--summary's TSV and JSON carry the same enrichment, and a record
    the annotation does not name is no_annotation."""
    from test_genes import ring_fasta

    fasta = ring_fasta(write_fasta)
    genes = tmp_path / "ring.gff3"
    genes.write_text(RING_GFF3)
    common = ["--threshold", "500", "--genes", genes, "--promoter", "110,20", "-f", "regions",
              "--circular-records", "ring", fasta, "-o", tmp_path / "calls.bed", "-q"]
    scan(*common, "--summary", tmp_path / "s.tsv")
    scan(*common, "--summary", tmp_path / "s.json")
    document = json.loads((tmp_path / "s.json").read_text())["enrichment"]
    records, classes, profile = (tmp_path / "s.tsv").read_text().split("\n\n")
    assert records.splitlines()[0].startswith("record\t")
    lines = [line.split("\t") for line in classes.splitlines()]
    assert lines[0] == ["feature_class", "calls", "called_bases", "scanned_bases", "share",
                        "observed_expected", "p_value"]
    assert [line[0] for line in lines[1:]] == [*CLASSES, "no_annotation"]
    for line, row in zip(lines[1:], document["classes"]):
        assert line == [str(row[key]) if row[key] is not None else "NA" for key in row]
    # 'other': one call of 35 bases; 277 start positions (300 bases less 23).
    assert lines[-1][:4] == ["no_annotation", "1", "35", "277"]
    bins = [line.split("\t") for line in profile.splitlines()]
    assert bins[0][:2] == ["tss_from", "tss_to"] and len(bins) == 1 + 2 * REACH // BIN
    assert sum(int(b[2]) for b in bins[1:]) == sum(
        b["called_bases"] for b in document["tss_profile"]["bins"]) > 0
    # From Python, in this process: the same numbers.
    from keldra_cli.summary import scan_summary

    table = scan_summary(str(fasta), threshold=500, circular={"ring"}, genes=str(genes),
                         promoter=(110, 20))
    assert table.enrichment == document
