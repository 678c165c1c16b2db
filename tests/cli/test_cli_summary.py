"""--summary against what an independent reader makes of the same scan:
the TSV track's rows (windows, bases covered, best window, marked base by
base on a line or a ring) and Biopython's reading of the FASTA (N and
ambiguity codes), for any batching, with regions and --mask-n."""

import csv
import json

import pytest
from Bio import SeqIO
from cli_support import example_sequence, scan, write_fasta  # noqa: F401

from keldra_cli.summary import COLUMNS, scan_summary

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
            "windows": 0, "covered": set(), "best": None, "n": text.count("N"),
            "ambiguity": {c: text.count(c) for c in CODES if text.count(c)}}
    with open(track_tsv) as handle:
        for line in csv.DictReader(handle, delimiter="\t"):
            row = rows[line["record"]]
            start, end, score = int(line["start"]), int(line["end"]), float(line["kdscore"])
            row["windows"] += 1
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


def check_rows(table, want):
    *rows, totals = table
    assert [row["record"] for row in rows] == list(want)
    for row in rows:
        w = want[row["record"]]
        best = w["best"] or ("NA", "NA", "NA")
        assert row == {
            "record": row["record"], "length": str(w["length"]),
            "circular": str(w["circular"]).lower(), "positions": str(w["positions"]),
            "windows": str(w["windows"]), "covered": str(len(w["covered"])),
            "best_score": best[0] if best[0] == "NA" else repr(best[0]),
            "best_start": str(best[1]), "best_end": str(best[2]),
            "n": str(w["n"]), "ambiguous": str(sum(w["ambiguity"].values())),
            "ambiguity": ",".join(f"{c}={k}" for c, k in w["ambiguity"].items()) or "NA",
            "seconds": row["seconds"]}
        assert float(row["seconds"]) >= 0
    assert totals["record"] == "*"
    for column in ("length", "positions", "windows", "covered", "n", "ambiguous"):
        assert int(totals[column]) == sum(int(row[column]) for row in rows)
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
    scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "--threshold", 20, *CIRCULAR, *options,
         *batching, "-o", track, "--summary", table, "-q")
    check_rows(read_tsv(table), expected(fasta, track, scanned))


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
    drop = lambda text: [line.rsplit("\t", 1)[0] for line in text.splitlines()]  # noqa: E731
    assert drop(table.tsv_bytes().decode()) == drop((tmp_path / "s2.tsv").read_text())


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
