"""Several inputs: one output per input (--output-dir) and the rule for a
record name that two inputs share."""

import gzip

import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401
from keldra_cli.per_input import output_stem

LAMBDA = example_sequence("lambda_virus.fa")
PARAMS = ["--mindn", "2", "--maxdn", "6", "--threshold", "5"]
# Many small records per file, so that a batch could hold records of both.
FIRST = [(f"a{i}", LAMBDA[300 * i:300 * i + 300]) for i in range(40)]
SECOND = [(f"b{i}", LAMBDA[20000 + 250 * i:20250 + 250 * i]) for i in range(40)]


@pytest.mark.parametrize("path, stem", [
    ("assemblies/one.fna.gz", "one"),
    ("x.FASTA", "x"),
    ("genome.fa.bz2", "genome"),
    ("a.b.fa", "a.b"),
    ("contigs.txt", "contigs.txt"),
    ("reads.xz", "reads"),
    (".fa", ".fa"),
    ("-", "stdin"),
    ("annotated/genome.gbk.gz", "genome"),
    ("prokka.GFF", "prokka"),
])
def test_output_is_named_after_its_input(path, stem):
    assert output_stem(path) == stem


@pytest.mark.parametrize("options, names", [
    ([], ["one.bed", "stdin.bed", "two.bed"]),
    (["-f", "tsv"], ["one.tsv", "stdin.tsv", "two.tsv"]),
    (["-f", "regions"], ["one.regions.bed", "stdin.regions.bed", "two.regions.bed"]),
    (["-f", "gff3"], ["one.gff3", "stdin.gff3", "two.gff3"]),
    (["--output-suffix", ".bedGraph.gz"],
     ["one.bedGraph.gz", "stdin.bedGraph.gz", "two.bedGraph.gz"]),
    (["-f", "bigwig"], ["one.bw", "stdin.bw", "two.bw"]),
    (["-f", "bedgraph", "--bin-size", "5"], ["one.bedGraph", "stdin.bedGraph", "two.bedGraph"]),
])
def test_each_output_equals_the_scan_of_its_input_alone(scan, write_fasta, tmp_path, options,
                                                        names):
    one = write_fasta(FIRST, "one.fna.gz", compress="gzip")
    two = write_fasta(SECOND, "two.fa")
    piped = write_fasta(FIRST[:3] + SECOND[:3], "piped.fa")
    scan(one, "-", two, "--output-dir", tmp_path / "out", *options, *PARAMS, "--threads", 3,
         input=piped.read_text())
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == names
    for source, name in ((one, "one"), (piped, "stdin"), (two, "two")):
        written = next((tmp_path / "out").glob(name + ".*"))
        alone = tmp_path / ("alone" + written.name[len(name):])
        scan(source, "-o", alone, *(options if options[:1] == ["-f"] else []), *PARAMS,
             "--threads", 1)
        if written.suffix == ".gz":
            assert gzip.decompress(written.read_bytes()) == gzip.decompress(alone.read_bytes())
        else:
            assert written.read_bytes() == alone.read_bytes(), written.name


def test_an_input_without_scanned_records_still_gets_its_output(scan, write_fasta, tmp_path):
    one = write_fasta(FIRST[:2], "one.fa")
    two = write_fasta(SECOND[:2], "two.fa")
    scan(one, two, "--region", "a1:1-100", "--output-dir", tmp_path / "out", "-f", "gff3",
         *PARAMS)
    assert (tmp_path / "out" / "two.gff3").read_text() == "##gff-version 3\n#hide=chromosome\n"
    assert "\na0\t" not in (tmp_path / "out" / "one.gff3").read_text()
    assert (tmp_path / "out" / "one.gff3").read_text().count("\na1\tkeldra\t") > 10
    # Except a bigWig, which cannot hold no record: that input gets none.
    process = scan(two, one, "--region", "a1:1-100", "--output-dir", tmp_path / "bw",
                   "-f", "bigwig", *PARAMS, "-q")
    assert sorted(p.name for p in (tmp_path / "bw").iterdir()) == ["one.bw"]
    assert process.stderr == (f"keldra scan: warning: {tmp_path}/bw/two.bw: not written: no "
                              "record of its input was scanned, and a bigWig holds at least "
                              "one\n")


def test_a_failing_input_leaves_every_output_as_it_was(scan, write_fasta, tmp_path):
    """The outputs of a scan are committed together: a later input that
    cannot be read leaves the files of the earlier ones old, and a folder
    the scan made is gone again."""
    one = write_fasta(FIRST, "one.fa")
    two = write_fasta(SECOND, "two.fa")
    bad = write_fasta([("x", "ACGT" * 20 + "X")], "bad.fa")
    whole = [scan(path, "-f", "tsv", *PARAMS).stdout for path in (one, two)]
    old = tmp_path / "old"
    old.mkdir()
    (old / "one.tsv").write_text("old one\n")
    for folder, before in ((tmp_path / "out", None), (old, ["one.tsv"])):
        process = scan(one, two, bad, "--output-dir", folder, "-f", "tsv", *PARAMS,
                       "--threads", 3, "--summary", tmp_path / "table.tsv", check=False)
        assert process.returncode == 1
        assert process.stderr.splitlines()[-1].startswith("keldra scan: error: ")
        assert "bad.fa: record 'x', position 81" in process.stderr
        assert not (tmp_path / "table.tsv").exists()
        if before is None:
            assert not folder.exists()
        else:
            assert sorted(p.name for p in folder.iterdir()) == before
    assert (old / "one.tsv").read_text() == "old one\n"
    # On standard output every record before the failing one is written:
    # what was written cannot be taken back.
    piped = scan(one, two, bad, "-f", "tsv", *PARAMS, "--threads", 3, check=False)
    assert piped.returncode == 1
    assert piped.stdout == whole[0] + whole[1].split("\n", 1)[1]


# A name in both inputs: an error where the output needs one name per
# record, a warning (rows kept, in input order) where it does not; each
# input's output holds its own records.
@pytest.mark.parametrize("output, status, message", [
    ("x.bedGraph", 1, "two.fa: record name 'a0' is also in one.fa; a bedGraph's intervals"),
    ("x.gff3", 1, "a GFF3 feature's ID, its record name and place, is unique in the file"),
    ("x.bw", 1, "a bigWig holds one track per name (--output-dir DIR writes one output"),
    ("x.bed.gz", 1, "a BGZF track is for tabix"),
    ("x.bed", 0, "warning: two.fa: record name 'a0' is also in one.fa; its rows are written"),
    ("x.tsv", 0, "is also in one.fa"),
    ("DIR", 0, None),
])
def test_a_name_shared_by_two_inputs(scan, write_fasta, tmp_path, monkeypatch, output, status,
                                     message):
    write_fasta(FIRST[:2], "one.fa")
    write_fasta(FIRST[:1], "two.fa")
    monkeypatch.chdir(tmp_path)
    where = ["--output-dir", "out", "-f", "bigwig"] if output == "DIR" else ["-o", output]
    process = scan("one.fa", "two.fa", *where, *PARAMS, "-q", check=False)
    assert process.returncode == status, process.stderr
    if message is None:
        assert process.stderr == ""
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["one.bw", "two.bw"]
        return
    assert len(process.stderr.splitlines()) == 1 and message in process.stderr
    assert (tmp_path / output).exists() == (status == 0)


def test_a_name_twice_in_one_file_is_the_same_rule(scan, write_fasta, tmp_path, monkeypatch):
    write_fasta(FIRST[:2] + FIRST[:1], "one.fa")
    monkeypatch.chdir(tmp_path)
    process = scan("one.fa", "-f", "bedgraph", *PARAMS, "--output-dir", ".", check=False)
    assert process.returncode == 1
    assert "one.fa: record name 'a0' appears more than once; a bedGraph's" in process.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.fa"]


@pytest.mark.parametrize("args, status, message", [
    (["-o", "x.bed", "--output-dir", "out"], 2, "--output and --output-dir: give one of them"),
    (["--output-suffix", ".bed"], 2, "--output-suffix applies with --output-dir only"),
    (["--output-dir", "out", "--output-suffix", "a/b"], 2, "give the ending of a file name"),
    (["--output-dir", "out", "--output-suffix", ".bw.gz"], 2,
     "--output-suffix '.bw.gz': a bigWig is compressed already"),
    (["--output-dir", "one.fa"], 1, "one.fa: cannot write: not a directory"),
    (["--output-dir", "."], 2, "--output-dir ./one.bed"),  # would it replace an input?
])
def test_output_dir_usage_errors(scan, write_fasta, tmp_path, monkeypatch, args, status,
                                 message):
    one = write_fasta(FIRST[:2], "one.fa")
    write_fasta(FIRST[:2], "one.bed")
    monkeypatch.chdir(tmp_path)
    sources = [one, tmp_path / "one.bed"] if args == ["--output-dir", "."] else [one]
    process = scan(*sources, *args, *PARAMS, check=False)
    assert process.returncode == status, process.stderr
    assert len(process.stderr.splitlines()) == 1 and message in process.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.bed", "one.fa"]


def test_two_inputs_of_one_name_are_refused_before_scanning(scan, write_fasta, tmp_path):
    (tmp_path / "a").mkdir()
    one = write_fasta(FIRST[:2], "a/genome.fa")
    two = write_fasta(SECOND[:2], "genome.fa.gz", compress="gzip")
    process = scan(one, two, "--output-dir", tmp_path / "out", *PARAMS, check=False)
    assert process.returncode == 2
    assert f"{one} and {two} would both be written to {tmp_path}/out/genome.bed" in (
        process.stderr)
    assert not (tmp_path / "out").exists(), "nothing is made before the options are good"
