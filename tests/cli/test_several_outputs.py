"""Several outputs from one scan (-o repeated, --output-suffix repeated):
each file is byte for byte what a scan of that output alone writes, from
the same batches; the options of values apply to the tracks that take them."""

import pytest
from cli_support import example_sequence, scan, write_fasta  # noqa: F401 - fixtures

RECORDS = [("lam", example_sequence("lambda_virus.fa")[:6000]),
           ("ring", "GCGCGCGCNNAC" + example_sequence("pKPHS4.fa")[:2500])]
COMMON = ["--mindn", "4", "--maxdn", "10", "--circular-records", "ring", "-q"]

# (case, options shared by every scan, the options only the scan of all
# the outputs is given, and each output as -o gives it with the options of
# its own scan: those of values where they apply).
SETS = [
    ("windows, values and calls", ["--threshold", "20"], [],
     {"t.bed": [], "t.bw": [], "regions:c.bed": []}),
    ("text kinds with log10 and N masked", ["--mask-n", "--threshold", "5"], ["--log10"],
     {"t.bedGraph.gz": ["--log10"], "t.tsv": [], "gff3-regions:c.gff3": [], "t.gff3": []}),
    ("bins where they apply", [], ["--bin-size", "50"],
     {"t.bedGraph": ["--bin-size", "50"], "t.bw": ["--bin-size", "50"], "t.bed.gz": []}),
]


@pytest.mark.parametrize("case, shared, together, outputs", SETS, ids=[s[0] for s in SETS])
def test_every_output_is_its_own_scans_bytes(scan, write_fasta, tmp_path, case, shared,
                                             together, outputs):
    def where(folder, name):  # FORMAT:NAME stays FORMAT:PATH
        fmt, colon, file = name.rpartition(":")
        return f"{fmt}{colon}{tmp_path / folder / file}"

    fasta = write_fasta(RECORDS)
    (tmp_path / "together").mkdir()
    (tmp_path / "alone").mkdir()
    args = [arg for name in outputs for arg in ("-o", where("together", name))]
    scan(fasta, *COMMON, *shared, *together, *args)
    for name, own in outputs.items():
        scan(fasta, *COMMON, *shared, *own, "-o", where("alone", name))
        file = name.rpartition(":")[2]
        written = (tmp_path / "together" / file).read_bytes()
        assert len(written) > 100
        assert written == (tmp_path / "alone" / file).read_bytes(), name


def test_several_suffixes_under_output_dir(scan, write_fasta, tmp_path):
    one = write_fasta(RECORDS[:1], "one.fa")
    two = write_fasta(RECORDS[1:], "two.fa")
    scan(one, two, *COMMON, "--output-dir", tmp_path / "out", "--output-suffix", ".bed",
         "--output-suffix", "regions:.calls.bed", "--threshold", "20")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "one.bed", "one.calls.bed", "two.bed", "two.calls.bed"]
    for stem, path in (("one", one), ("two", two)):
        assert (tmp_path / "out" / f"{stem}.calls.bed").read_text() == scan(
            path, *COMMON, "-f", "regions", "--threshold", "20").stdout


@pytest.mark.parametrize("args, message", [
    (["-f", "bed", "-o", "a.bed", "-o", "b.bw"],
     "-f chooses the format of one output; for several, give each --output as FORMAT:NAME "
     "(e.g. regions:calls.bed)"),
    (["-o", "-", "-o", "-"], "standard output can take one output only"),
    (["-o", "a.bed", "-o", "b.tsv", "--log10"],
     "--log10 applies to --format bedgraph and bigwig only"),
    (["-o", "a.bed", "-o", "b.tsv", "--bin-size", "5"],
     "--bin-size applies to --format bedgraph and bigwig only"),
    (["-o", "a.bed", "-o", "a.bed"], "--output and --output name the same file"),
])
def test_several_outputs_usage_errors(scan, write_fasta, tmp_path, monkeypatch, args, message):
    fasta = write_fasta(RECORDS)
    monkeypatch.chdir(tmp_path)
    process = scan(fasta, *COMMON, *args, check=False)
    assert process.returncode == 2
    assert process.stderr == f"keldra scan: error: {message} (see 'keldra scan --help')\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.fa"]
