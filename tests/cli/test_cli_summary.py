"""--summary against what an independent reader makes of the same scan:
the TSV track's rows (windows, bases covered, best window, marked base by
base on a line or a ring, NumPy's percentiles of the scores), the merged
calls of -f gff3-regions (one feature a call) and Biopython's reading of
the FASTA (N and ambiguity codes), for any batching, with regions and
--mask-n."""

import csv
import json

import numpy as np
import pytest
from Bio import SeqIO
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

from keldra_cli.summary import COLUMNS, PERCENTILES, scan_summary

MINDN, MAXDN = 3, 8
LAMBDA = example_sequence("lambda_virus.fa")[:5000]
# A ring whose ends are alternating CG, so that windows run across its origin.
PLASMID = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:2990] + "GCGCGCGCGC"
RECORDS = [
    # A gap of N, lower-case n and ambiguity codes (scored as N, counted apart).
    ("lam", LAMBDA[:900] + "N" * 40 + LAMBDA[940:1500] + "nRYr" + LAMBDA[1504:3000]
     + "CGCGCGCGCGCGCGCG" + LAMBDA[3016:]),
    ("ring", PLASMID),
    ("tiny", "CGCGCGCGCA"),  # circular, shorter than the longest window
    ("short", "ACGTACGT"),   # linear, shorter than one window: no start position
]
CIRCULAR = ["--circular-records", "ring,tiny"]
CODES = "RYKMSWBDHVU"


def percentiles(scores, positions):
    """NumPy's percentiles of `positions` scores of which `scores` are those
    reported; the others are below them, unknown: a percentile that moves
    with what they are is NA."""
    out = {}
    for name, percent in PERCENTILES:
        got = {float(np.percentile(np.r_[np.full(positions - len(scores), pad), scores], percent))
               for pad in (-1.0, -2.0)} if positions else ()
        out[name] = repr(got.pop()) if len(got) == 1 else "NA"
    return out


def read_calls(gff3):
    """{record: (calls, bases)} of -f gff3-regions, one feature a call."""
    calls = {}
    for line in open(gff3):
        fields = line.split("\t")
        if len(fields) > 2 and fields[2] == "biological_region":
            count, bases = calls.get(fields[0], (0, 0))
            calls[fields[0]] = (count + 1, bases + int(fields[4]) - int(fields[3]) + 1)
    return calls


def expected(fasta, track_tsv, scanned=None):
    """The summary rows an independent reading gives: {record: row}."""
    rows = {}
    for record in SeqIO.parse(str(fasta), "fasta"):
        text = str(record.seq).upper()
        circular = record.id in ("ring", "tiny")
        positions = len(text) if circular else max(0, len(text) - 2 * MAXDN + 1)
        rows[record.id] = {
            "length": len(text), "circular": circular,
            "positions": scanned.get(record.id, 0) if scanned else positions,
            "windows": 0, "covered": set(), "best": None, "n": text.count("N"), "scores": [],
            "ambiguity": {c: text.count(c) for c in CODES if text.count(c)}}
    with open(track_tsv) as handle:
        for line in csv.DictReader(handle, delimiter="\t"):
            row = rows[line["record"]]
            start, end, score = int(line["start"]), int(line["end"]), float(line["kdscore"])
            row["windows"] += 1
            row["scores"].append(score)
            row["covered"].update(p % row["length"] for p in range(start, end))
            if row["best"] is None or score > row["best"][0]:
                row["best"] = (score, start, end)
    if scanned:
        rows = {name: row for name, row in rows.items() if name in scanned}
    return rows


def read_tsv(path):
    with open(path, newline="") as handle:
        lines = list(csv.reader(handle, delimiter="\t"))
    assert tuple(lines[0]) == COLUMNS
    return [dict(zip(COLUMNS, line)) for line in lines[1:]]


def check_rows(table, want, fasta, calls):
    *rows, totals = table
    assert [row["record"] for row in rows] == list(want)
    for row in rows:
        w = want[row["record"]]
        called = calls.get(row["record"], (0, 0))
        # Every covered base lies in one call.
        assert called[1] == len(w["covered"])
        best = w["best"] or ("NA", "NA", "NA")
        assert row == {
            "record": row["record"], "length": str(w["length"]),
            "circular": str(w["circular"]).lower(), "positions": str(w["positions"]),
            "windows": str(w["windows"]), "covered": str(len(w["covered"])),
            "best_score": best[0] if best[0] == "NA" else repr(best[0]),
            "best_start": str(best[1]), "best_end": str(best[2]),
            "n": str(w["n"]), "ambiguous": str(sum(w["ambiguity"].values())),
            "ambiguity": ",".join(f"{c}={k}" for c, k in w["ambiguity"].items()) or "NA",
            "seconds": row["seconds"], "input": str(fasta), "calls": str(called[0]),
            **percentiles(w["scores"], w["positions"])}
        assert float(row["seconds"]) >= 0
    assert totals["record"] == "*" and totals["input"] == "*"
    for column in ("length", "positions", "windows", "covered", "n", "ambiguous", "calls"):
        assert int(totals[column]) == sum(int(row[column]) for row in rows)
    every = [score for w in want.values() for score in w["scores"]]
    assert {name: totals[name] for name, _ in PERCENTILES} == \
        percentiles(every, sum(w["positions"] for w in want.values()))
    scores = [float(row["best_score"]) for row in rows if row["best_score"] != "NA"]
    assert totals["best_score"] == (repr(max(scores)) if scores else "NA")


@pytest.mark.parametrize("options, scanned", [
    ([], None),
    (["--mask-n"], None),
    # Regions: the positions scored are theirs, the other records left out.
    (["--region", "lam:101-2000", "--region", "lam:1901-2500", "--region", "ring"],
     {"lam": 2400, "ring": len(PLASMID)}),
])
@pytest.mark.parametrize("batching", [["--slice-size", "1"],
                                      ["--slice-size", "7", "--threads", "3"], []])
def test_summary_matches_the_track(scan, write_fasta, tmp_path, options, scanned, batching):
    fasta = write_fasta(RECORDS)
    track, table = tmp_path / "track.tsv", tmp_path / "summary.tsv"
    calls = tmp_path / "calls.gff3"
    scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", 20, *CIRCULAR, *options,
         *batching, "-o", track, "-o", f"gff3-regions:{calls}", "--summary", table, "-q")
    check_rows(read_tsv(table), expected(fasta, track, scanned), fasta, read_calls(calls))


@pytest.mark.parametrize("threshold", [0, 4, 500])
def test_percentiles_and_calls_of_whole_scans(scan, write_fasta, tmp_path, threshold):
    # Threshold 0 reports every position: every percentile is known. The
    # ring's ends make a call across its origin.
    fasta = write_fasta(RECORDS[:2])
    track, table, calls = tmp_path / "t.tsv", tmp_path / "s.tsv", tmp_path / "c.gff3"
    scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", threshold, *CIRCULAR,
         "--slice-size", "300", "--threads", "2", "-o", track, "-o", f"gff3-regions:{calls}",
         "--summary", table, "-q")
    rows = read_tsv(table)
    check_rows(rows, expected(fasta, track), fasta, read_calls(calls))
    known = [row[name] != "NA" for row in rows for name, _ in PERCENTILES]
    assert all(known) == (threshold == 0) and any(known)


# Rings whose calls meet at the origin: windows of 12 bases, only the
# alternating 12-mers reaching 500000.
TOUCHING = "CGCGCGCGCGCG" + "AT" * 30 + "GCGCGCGCGCGC"  # [72, 84) ends where [0, 12) starts
APART = "CGCGCGCGCGCG" + "AT" * 30 + "GCGCGCGCGCGCTA"  # [72, 84) and [0, 12): two calls


@pytest.mark.parametrize("batching", [["--slice-size", "1"], ["--slice-size", "40"], []])
def test_calls_at_a_rings_origin(scan, write_fasta, tmp_path, batching):
    fasta = write_fasta([("touching", TOUCHING), ("apart", APART)])
    table, calls = tmp_path / "s.tsv", tmp_path / "c.gff3"
    scan(fasta, "--mindn", 6, "--maxdn", 6, "--threshold", 500000, "--circular", *batching,
         "-o", f"gff3-regions:{calls}", "--summary", table, "-q")
    got = {row["record"]: (int(row["calls"]), int(row["covered"])) for row in read_tsv(table)}
    assert got == {**read_calls(calls), "*": (3, 48)}
    assert read_calls(calls) == {"touching": (1, 24), "apart": (2, 24)}


def test_json_holds_the_tsv_values(scan, write_fasta, tmp_path):
    fasta = write_fasta(RECORDS)
    common = [fasta, "--mindn", MINDN, "--maxdn", MAXDN, *CIRCULAR, "-q", "-o", tmp_path / "t.bed"]
    scan(*common, "--summary", tmp_path / "s.tsv")
    scan(*common, "--summary", tmp_path / "s.JSON")
    document = json.loads((tmp_path / "s.JSON").read_text())
    tsv = read_tsv(tmp_path / "s.tsv")
    assert len(document["records"]) == len(tsv) - 1
    for row, line in zip(document["records"], tsv):
        assert list(row) == list(COLUMNS)
        for key in COLUMNS:
            if key in ("seconds",):
                continue
            value = row[key]
            if key == "ambiguity":
                value = ",".join(f"{c}={k}" for c, k in value.items()) or "NA"
            elif isinstance(value, bool):
                value = str(value).lower()
            else:
                value = "NA" if value is None else repr(value) if isinstance(value, float) \
                    else str(value)
            assert value == line[key], key
    totals = document["totals"]
    assert totals["records"] == 4 and totals["circular"] == 2
    assert totals["best_record"] == "lam" and totals["ambiguity"] == {"R": 2, "Y": 1}
    assert totals["covered"] == int(tsv[-1]["covered"])


def test_several_inputs(scan, write_fasta, tmp_path):
    # Each input's records end with its totals row; the last row is of all;
    # the JSON holds the same values.
    first = write_fasta(RECORDS[:2], name="a.fa")
    second = write_fasta(RECORDS[2:] + [("lam2", LAMBDA[:2000])], name="b.fa")
    common = [first, second, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", 20, *CIRCULAR,
              "-q", "-o", tmp_path / "t.bed"]
    scan(*common, "--summary", tmp_path / "s.tsv")
    scan(*common, "--summary", tmp_path / "s.json")
    tsv = read_tsv(tmp_path / "s.tsv")
    assert [(r["record"], r["input"]) for r in tsv] == [
        ("lam", str(first)), ("ring", str(first)), ("*", str(first)), ("tiny", str(second)),
        ("short", str(second)), ("lam2", str(second)), ("*", str(second)), ("*", "*")]
    inputs = [tsv[:2], tsv[3:6]]
    for rows, totals in zip(inputs, (tsv[2], tsv[6])):
        for column in ("length", "positions", "windows", "covered", "calls", "n"):
            assert int(totals[column]) == sum(int(row[column]) for row in rows)
        assert float(totals["seconds"]) == pytest.approx(sum(float(r["seconds"]) for r in rows),
                                                         abs=1e-5)
    # An input's totals are those of a scan of it alone.
    scan(*common[1:], "--summary", tmp_path / "b.tsv")
    alone = read_tsv(tmp_path / "b.tsv")
    assert alone[-1] == {**tsv[6], "input": "*", "seconds": alone[-1]["seconds"]}
    document = json.loads((tmp_path / "s.json").read_text())
    for totals, line in zip(document["inputs"] + [document["totals"]], (tsv[2], tsv[6], tsv[7])):
        for key in ("input", "length", "positions", "windows", "covered", "calls", "n",
                    "best_score", *(name for name, _ in PERCENTILES)):
            value = totals[key]
            assert ("NA" if value is None else repr(value) if isinstance(value, float)
                    else str(value)) == line[key], key
    # One input: no row of its own in the TSV; the JSON has it.
    scan(first, *common[2:], "--summary", tmp_path / "one.json")
    one = json.loads((tmp_path / "one.json").read_text())
    assert one["inputs"] == [{**one["totals"], "input": str(first),
                              "seconds": one["inputs"][0]["seconds"]}]


def test_nothing_reported_and_the_python_function(scan, write_fasta, tmp_path):
    fasta = write_fasta(RECORDS[:2])
    scan(fasta, "--threshold", 1e30, "-q", "-o", tmp_path / "t.bed",
         "--summary", tmp_path / "s.tsv")
    *rows, totals = read_tsv(tmp_path / "s.tsv")
    assert [(r["windows"], r["covered"], r["best_score"], r["best_start"]) for r in rows] == \
        [("0", "0", "NA", "NA")] * 2
    assert totals["best_score"] == "NA"
    # The same table from Python, seconds aside.
    table = scan_summary(str(fasta), mindn=MINDN, maxdn=MAXDN, threshold=20,
                         circular={"ring"}, threads=2)
    scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", 20, "--circular-records",
         "ring", "-q", "-o", tmp_path / "t.bed", "--summary", tmp_path / "s2.tsv")
    seconds = COLUMNS.index("seconds")
    drop = lambda text: [line.split("\t")[:seconds] + line.split("\t")[seconds + 1:]  # noqa: E731
                         for line in text.splitlines()]
    assert drop(table.tsv_bytes().decode()) == drop((tmp_path / "s2.tsv").read_text())


def test_score_counts_merged_by_value(write_fasta, monkeypatch):
    # Merging the counts (as large scans do) changes no percentile.
    from keldra_cli import summary

    fasta = write_fasta(RECORDS)
    seconds = COLUMNS.index("seconds")
    tables = []
    for merge_at in (summary.MERGE_AT, 3):
        monkeypatch.setattr(summary, "MERGE_AT", merge_at)
        table = scan_summary(str(fasta), mindn=MINDN, maxdn=MAXDN, threshold=0,
                             circular={"ring"}, threads=2)
        tables.append([line.split("\t")[:seconds] + line.split("\t")[seconds + 1:]
                       for line in table.tsv_bytes().decode().splitlines()])
    assert tables[0] == tables[1]


@pytest.mark.parametrize("name, message", [
    ("s.txt", "--summary {dir}/s.txt: the name must end in .tsv or .json, the table's format"),
    ("t.bed", "--output and --summary name the same file"),
])
def test_summary_errors(scan, write_fasta, tmp_path, name, message):
    fasta = write_fasta(RECORDS[:1])
    done = scan(fasta, "-o", tmp_path / "t.bed", "--summary", tmp_path / name, check=False)
    assert done.returncode == 2
    assert done.stderr == (f"keldra scan: error: {message.format(dir=tmp_path)} "
                           "(see 'keldra scan --help')\n")
    assert not (tmp_path / "t.bed").exists()
