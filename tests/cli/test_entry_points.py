"""Every door of the scanner gives what `keldra scan` gives for the same
request: the array functions its TSV rows, scan_summary its --summary
table, write_report its --report page, bit for bit; and the same bad
argument the same one-line message, in the door's own names (the cluster's
doors are in tests/cluster)."""

import csv
import io
import re

import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401 - fixtures

RECORDS = [("lam", example_sequence("lambda_virus.fa")[:3000]),
           ("ring", "GCGCGCGCNNAC" + example_sequence("pKPHS4.fa")[:1500]),
           ("short", "ACGTAC")]

# (case, command options, the same as keywords of the Python functions).
REQUESTS = [
    ("defaults", [], {}),
    ("lengths and threshold", ["--mindn", "3", "--maxdn", "8", "--threshold", "40"],
     {"mindn": 3, "maxdn": 8, "threshold": 40.0}),
    ("circular, mask N", ["--circular-records", "ring", "--mask-n", "--threshold", "5"],
     {"circular": ["ring"], "mask_n": True, "threshold": 5.0}),
    ("regions", ["--region", "lam:101-900", "--region", "ring", "--mindn", "4"],
     {"regions": ["lam:101-900", "ring"], "mindn": 4}),
]
IDS = [case[0] for case in REQUESTS]


def tsv_rows(text):
    """(record, start, end, kdscore) of each TSV row; its scores are repr()
    texts, which read back as the same float."""
    rows = list(csv.reader(io.StringIO(text), delimiter="\t"))[1:]
    return [(name, int(start), int(end), float(score)) for name, start, end, score, *_ in rows]


def array_rows(tracks):
    return [(track.name, int(start), int(end), float(score)) for track in tracks
            for start, end, score in zip(track.start, track.end, track.score)]


@pytest.mark.parametrize("case, options, keywords", REQUESTS, ids=IDS)
def test_array_functions_give_the_command_rows(scan, write_fasta, tmp_path, case, options,
                                               keywords):
    from keldra_cli.arrays import score_fasta, score_records, score_sequence

    fasta = write_fasta(RECORDS)
    command = tsv_rows(scan(fasta, "-f", "tsv", "-q", *options).stdout)
    assert command, "a request that reports nothing compares nothing"
    assert array_rows(score_fasta(str(fasta), threads=2, **keywords)) == command
    pairs = [(name, sequence) for name, sequence in RECORDS]
    assert array_rows(score_records(pairs, threads=3, **keywords)) == command
    if "regions" not in keywords:
        circular = keywords.get("circular") == ["ring"]
        one = {k: v for k, v in keywords.items() if k != "circular"}
        rows = array_rows([score_sequence(RECORDS[1][1], name="ring", circular=circular,
                                          **one)])
        assert rows == [row for row in command if row[0] == "ring"]


def without_seconds(table: bytes) -> list[list[str]]:
    rows = [line.split("\t") for line in table.decode().splitlines()]
    column = rows[0].index("seconds")
    return [row[:column] + row[column + 1:] for row in rows]


@pytest.mark.parametrize("case, options, keywords", REQUESTS, ids=IDS)
def test_summary_and_report_functions_give_the_command_files(scan, write_fasta, tmp_path, case,
                                                             options, keywords):
    from importlib.util import find_spec

    from keldra_cli.report import write_report
    from keldra_cli.summary import scan_summary

    fasta = write_fasta(RECORDS)
    report = find_spec("igv_notebook") is not None
    extra = ["--report", tmp_path / "command.html"] if report else []
    scan(fasta, "-q", "-o", tmp_path / "t.bed", "--summary", tmp_path / "command.tsv", *extra,
         *options)
    table = scan_summary(str(fasta), **keywords)
    assert without_seconds(table.tsv_bytes()) == without_seconds(
        (tmp_path / "command.tsv").read_bytes())
    if report:
        write_report(str(fasta), str(tmp_path / "function.html"), **keywords)
        assert page_data(tmp_path / "function.html") == page_data(tmp_path / "command.html")


def page_data(path):
    """A page without what tells how and when it was made and how long
    each record took: the rest is what the scan found."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d UTC", "DATE", text)
    # The command's page also lists the options it was given.
    text = re.sub(r"<dt>parameters</dt><dd>[^<]*</dd>", "", text)
    return re.sub(r"<td>[0-9.e-]+</td></tr>", "<td>SECONDS</td></tr>", text)


# (case, command options, the function's keywords, the command's message, the
# function's message: the same rule, in each door's names).
BAD = [
    ("log10 of BED", ["-o", "t.bed", "--log10"], {"output": "t.bed", "log10": True},
     "--log10 applies to --format bedgraph and bigwig only",
     "log10 applies to kind bedgraph and bigwig only"),
    ("bins of BED", ["-o", "t.bed", "--bin-size", "5"], {"output": "t.bed", "bin_size": 5},
     "--bin-size applies to --format bedgraph and bigwig only",
     "bin_size applies to kind bedgraph and bigwig only"),
    ("bins too large", ["-o", "t.bw", "--bin-size", "100000000"],
     {"output": "t.bw", "bin_size": 100000000},
     "--bin-size 100000000: at most 67108864 bases", "bin_size 100000000: at most 67108864 bases"),
    ("a compressed bigWig", ["-o", "t.bw.gz"], {"output": "t.bw.gz"},
     "--output 't.bw.gz': a bigWig is compressed already; drop the '.gz'",
     "output 't.bw.gz': a bigWig is compressed already; drop the '.gz'"),
]


@pytest.mark.parametrize("case, options, keywords, said, raised", BAD,
                         ids=[case[0] for case in BAD])
def test_a_bad_output_is_one_line_before_anything_is_reached(scan, write_fasta, tmp_path,
                                                             monkeypatch, case, options,
                                                             keywords, said, raised):
    from keldra_cli import cluster

    fasta = write_fasta(RECORDS)
    monkeypatch.chdir(tmp_path)
    process = scan(fasta, *options, check=False)
    assert process.returncode == 2
    assert process.stderr == f"keldra scan: error: {said} (see 'keldra scan --help')\n"

    def unreachable(*args, **kwargs):
        raise AssertionError("the cluster was reached before the arguments were checked")

    monkeypatch.setattr(cluster, "ClusterExecutor", unreachable)
    output = keywords.pop("output")
    with pytest.raises(ValueError) as error:
        cluster.scan_file("tcp://127.0.0.1:1", str(fasta), output, **keywords)
    assert str(error.value) == raised
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.fa"]


@pytest.mark.parametrize("call, error, message", [
    (lambda c, f: c.scan_file("tcp://127.0.0.1:1", f, "t.bed", timeout=-1), ValueError,
     "timeout must be a positive number of seconds (got -1)"),
    (lambda c, f: list(c.scan_arrays("tcp://127.0.0.1:1", f, timeout="30")), TypeError,
     "timeout must be a number of seconds, not str"),
    (lambda c, f: c.scan_file("tcp://127.0.0.1:1", f, None), TypeError,
     "output must be a str or os.PathLike, not NoneType"),
    (lambda c, f: c.scan_file("tcp://127.0.0.1:1", f, "t.bed", mask_n=1), TypeError,
     "mask_n must be a bool, not int"),
])
def test_cluster_doors_check_their_own_arguments_before_connecting(write_fasta, monkeypatch,
                                                                    call, error, message):
    from keldra_cli import cluster

    def unreachable(*args, **kwargs):
        raise AssertionError("the cluster was reached before the arguments were checked")

    monkeypatch.setattr(cluster, "ClusterExecutor", unreachable)
    with pytest.raises(error) as raised:
        call(cluster, str(write_fasta(RECORDS)))
    assert str(raised.value) == message
