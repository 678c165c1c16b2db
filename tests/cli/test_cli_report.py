"""--report: the page parses as HTML without error and loads nothing from outside,
its tables equal the track's top rows and --summary's file, and headless
Chromium, without network, opens it without a console message and draws
the genome-wide view and a window's browser view (pixels of their colours)."""

import csv
import html.parser
import json
import math
import os
import re
import shutil
import subprocess
from importlib.util import find_spec

import pytest
from cli_support import (example_sequence, fasta_text, keldra_command, scan,  # noqa: F401
                         write_fasta)

MINDN, MAXDN = 3, 8
PLASMID = "GCGCGCGCGC" + example_sequence("pKPHS4.fa")[10:2990] + "GCGCGCGCGC"
RECORDS = [("lam", example_sequence("lambda_virus.fa")[:4000]), ("ring", PLASMID),
           ("short", "ACGTACGT")]
OPTIONS = ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", "ring", "-q"]
# Colours the page draws with: the overview's highest and mean bins, and
# the browser view's score track.
OVERVIEW_COLOURS = {(192, 57, 43), (36, 113, 163)}
TRACK_COLOUR = (0, 110, 180)
VOID = {"meta", "br", "hr", "img", "input", "link", "area", "base", "col", "embed", "source",
        "track", "wbr"}

if find_spec("igv_notebook") is None:
    pytest.skip("--report needs igv-notebook", allow_module_level=True)


class Page(html.parser.HTMLParser):
    """Checks that elements nest and close, collects every URL-like
    attribute and the text of each table's cells."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.urls, self.tables, self.problems = [], [], {}, []
        self.table = self.cell = None

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.urls += [value for key, value in attrs if key in ("src", "href", "action", "data")]
        if tag not in VOID:
            self.open.append(tag)
        if tag == "table":
            self.table = self.tables.setdefault(attributes.get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.table.append([])
        elif tag in ("td", "th") and self.table is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag:
            self.problems.append(f"</{tag}> closes {self.open[-1:] or 'nothing'}")
            return
        self.open.pop()
        if tag in ("td", "th") and self.cell is not None:
            self.table[-1].append("".join(self.cell))
            self.cell = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def parsed(path):
    """The page, checked: html5lib's strict parser stops at any parse error
    the HTML standard defines."""
    import html5lib

    text = path.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>")
    html5lib.HTMLParser(strict=True).parse(text)
    page = Page()
    page.feed(text)
    page.close()
    assert page.problems == [] and page.open == []
    return page, text


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """One scan with a track, --summary and --report."""
    folder = tmp_path_factory.mktemp("report")
    fasta = folder / "input.fa"
    fasta.write_text(fasta_text(RECORDS))
    subprocess.run(keldra_command() + ["scan", str(fasta), *map(str, OPTIONS), "--slice-size",
                                       "37", "-f", "tsv", "-o", str(folder / "track.tsv"),
                                       "--summary", str(folder / "summary.tsv"),
                                       "--report", str(folder / "page.html"),
                                       "--report-top", "25"], check=True, timeout=120)
    return folder


def test_page_is_html_that_loads_nothing_from_outside(made):
    page, text = parsed(made / "page.html")
    assert all(url.startswith(("#", "data:")) for url in page.urls)
    # The views' data are embedded too.
    data = re.search(r'<script id="report-data" type="application/json">(.*?)</script>', text,
                     re.S).group(1)
    urls = re.findall(r'"(?:fasta|bedgraph|bed)":"([^"]*)"', data)
    assert len(urls) == 3 * 25 and all(url.startswith("data:application/gzip;base64,")
                                       for url in urls)
    assert os.path.getsize(made / "page.html") < 3_000_000


def test_tables_equal_the_track_and_the_summary(made):
    page, _ = parsed(made / "page.html")
    with open(made / "track.tsv") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    order = {name: i for i, (name, _) in enumerate(RECORDS)}
    # Highest kdscore first (exact, from the TSV); of equal ones the first.
    rows.sort(key=lambda r: (-float(r["kdscore"]), order[r["record"]], int(r["start"])))
    head, *top = page.tables["top"]
    assert head == ["#", "record", "start", "end", "score", "length", "sequence", "conformation"]
    assert top == [[str(i + 1), r["record"], r["start"], r["end"], r["kdscore"],
                    str(len(r["sequence"]) // 2), r["sequence"], r["conformation"]]
                   for i, r in enumerate(rows[:25])]
    with open(made / "summary.tsv", newline="") as handle:
        assert page.tables["summary"] == list(csv.reader(handle, delimiter="\t"))


def test_overview_bins_are_the_tracks(made):
    _, text = parsed(made / "page.html")
    data = json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)'
                                r'</script>', text, re.S).group(1))
    views = {view["name"]: view for view in data["overviews"]}
    with open(made / "track.tsv") as handle:
        rows = [r for r in csv.DictReader(handle, delimiter="\t") if r["record"] == "ring"]
    ring = views["ring"]
    assert ring["circular"] and ring["positions"] == len(PLASMID)
    bins = len(ring["max"])
    assert bins == min(1500, len(PLASMID))
    grouped = {}
    for r in rows:
        grouped.setdefault(int(r["start"]) * bins // len(PLASMID), []).append(float(r["kdscore"]))
    assert ring["max"] == [round(math.log10(max(grouped[b])), 3) if b in grouped else None
                           for b in range(bins)]
    assert ring["mean"] == [round(math.log10(sum(grouped[b]) / len(grouped[b])), 3)
                            if b in grouped else None for b in range(bins)]
    assert views["short"]["max"] == [None]


def chromium():
    """A headless Chromium that runs here, or a skip saying why not."""
    command = shutil.which("chromium") or shutil.which("chromium-browser")
    if command is None:
        pytest.skip("no chromium on PATH")
    return command


def browse(command, url, picture, tmp_path):
    """Open `url` without network; returns the console lines Chromium logged."""
    done = subprocess.run(
        [command, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--user-data-dir={tmp_path / 'profile'}", "--host-resolver-rules=MAP * ~NOTFOUND",
         "--enable-logging=stderr", "--v=0", "--window-size=1200,1400",
         "--virtual-time-budget=10000", f"--screenshot={picture}", url],
        capture_output=True, text=True, timeout=90)
    if not picture.exists():
        pytest.skip(f"chromium cannot run here: {done.stderr.strip().splitlines()[-1:]}")
    return [line for line in done.stderr.splitlines() if ":CONSOLE" in line]


def pixels(picture, colours):
    from PIL import Image

    image = Image.open(picture).convert("RGB")
    return sum(count for count, colour in image.getcolors(1 << 24) if colour in colours)


def test_chromium_draws_the_overview_and_a_window(made, tmp_path):
    command = chromium()
    url = (made / "page.html").as_uri()
    overview = tmp_path / "overview.png"
    assert browse(command, url, overview, tmp_path) == []
    assert pixels(overview, OVERVIEW_COLOURS) > 20_000
    assert pixels(overview, {TRACK_COLOUR}) == 0  # no window opened yet
    opened = tmp_path / "window.png"
    assert browse(command, url + "#window=3", opened, tmp_path) == []
    assert pixels(opened, {TRACK_COLOUR}) > 2_000


def test_report_errors(scan, write_fasta, tmp_path, monkeypatch, capsys):
    fasta = write_fasta(RECORDS[:1])
    done = scan(fasta, "--report", tmp_path / "page.pdf", check=False)
    assert (done.returncode, done.stderr) == (2, (
        f"keldra scan: error: --report {tmp_path}/page.pdf: the name must end in .html "
        "(see 'keldra scan --help')\n"))
    # Without igv-notebook: one line, before anything is scanned or written.
    import keldra_cli.report
    from keldra_cli.main import main

    monkeypatch.setattr(keldra_cli.report, "find_spec", lambda name: None)
    status = main(["scan", str(fasta), "-o", str(tmp_path / "t.bed"),
                   "--report", str(tmp_path / "page.html")])
    assert status == 2
    assert capsys.readouterr().err == (
        "keldra scan: error: --report needs igv-notebook, whose igv.js the page embeds: "
        "pip install igv-notebook (or '.[report]' from keldra's source tree) "
        "(see 'keldra scan --help')\n")
    assert not (tmp_path / "t.bed").exists()


def test_write_report_from_python(write_fasta, tmp_path):
    from keldra_cli.report import write_report

    # Names the browser view cannot take as they are: a colon, and bytes
    # that are not UTF-8 (Latin-1 é).
    fasta = write_fasta([("lam", RECORDS[0][1]), ("chr:1", PLASMID), ("café", PLASMID)])
    write_report(str(fasta), str(tmp_path / "page.html"), mindn=MINDN, maxdn=MAXDN,
                 threshold=100, circular=["chr:1", b"caf\xe9"], top=60)
    page, _ = parsed(tmp_path / "page.html")
    assert len(page.tables["top"]) == 61
    assert float(page.tables["top"][60][4]) >= 100
    assert [row[0] for row in page.tables["summary"][1:]] == ["lam", "chr:1", "caf\\xe9", "*"]
    assert {row[1] for row in page.tables["top"][1:]} >= {"chr:1", "caf\\xe9"}


def test_record_names_that_look_like_markup_stay_data(write_fasta, tmp_path):
    """'<!--' then '<script' hides the end of a script element, and '</'
    ends it: the page's data holds no '<' and reads back whole."""
    from keldra_cli.report import write_report

    names = ["<!--<script>", "a</script><b>"]
    fasta = write_fasta([(name, RECORDS[0][1][:1500]) for name in names])
    write_report(str(fasta), str(tmp_path / "page.html"), mindn=MINDN, maxdn=MAXDN, top=5)
    page, text = parsed(tmp_path / "page.html")
    data = re.search(r'<script id="report-data" type="application/json">(.*?)</script>',
                     text, re.S)[1]
    assert "<" not in data
    assert [view["name"] for view in json.loads(data)["overviews"]] == names
    assert [row[0] for row in page.tables["summary"][1:3]] == names


@pytest.mark.parametrize("top, error, message", [
    (0, ValueError, "top must be at least 1 (got 0)"),
    (-5, ValueError, "top must be at least 1 (got -5)"),
    (2.5, TypeError, "top must be an int, not float"),
    ("50", TypeError, "top must be an int, not str"),
    (None, TypeError, "top must be an int, not NoneType"),
])
def test_write_report_checks_top_at_the_call(write_fasta, tmp_path, top, error, message):
    from keldra_cli.report import write_report

    fasta = write_fasta(RECORDS[:1])
    with pytest.raises(error) as raised:
        write_report(str(fasta), str(tmp_path / "page.html"), top=top)
    assert str(raised.value) == message
    assert not (tmp_path / "page.html").exists()


def test_report_top_is_capped_with_a_note(scan, write_fasta, tmp_path):
    fasta = write_fasta([("lam", RECORDS[0][1])])
    process = scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "-q", "-o", tmp_path / "t.bed",
                   "--report", tmp_path / "page.html", "--report-top", 1500)
    assert process.stderr == ("keldra scan: note: --report-top 1500: a page shows at most "
                              "1000 windows\n")
    page, _ = parsed(tmp_path / "page.html")
    assert len(page.tables["top"]) == 1 + 1000
