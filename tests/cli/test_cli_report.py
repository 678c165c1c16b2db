"""--report: the page parses as HTML without error and loads nothing from outside,
its top calls are the merged calls (-f regions) of the highest windows of the
track, its records' table is --summary's file with the calls of -f regions,
scores shown to 4 significant digits and downloadable in full, and headless
Chromium, without network, opens it without a console message and draws
the genome-wide view and a call's browser view (pixels of their colours)."""

import base64
import csv
import io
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
DESCRIPTIONS = {"lam": "Enterobacteria phage lambda, its first 4 kb", "ring": "pKPHS4 & <b>"}
OPTIONS = ["--mindn", MINDN, "--maxdn", MAXDN, "--circular-records", "ring", "-q"]
TOP = 24
# The calls are those of the POOL * top highest windows (report.POOL).
POOL = 10
# A threshold that reports fewer windows than the pool holds.
CALLED = 100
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


def headed(records):
    return [(f"{name} {DESCRIPTIONS[name]}" if name in DESCRIPTIONS else name, sequence)
            for name, sequence in records]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Scans with a track, --summary and --report: every window (page.html)
    and those of kdscore CALLED or more (called.html, with -f regions)."""
    folder = tmp_path_factory.mktemp("report")
    fasta = folder / "input.fa"
    fasta.write_text(fasta_text(headed(RECORDS)))
    for name, extra in (("page", ["-f", "tsv", "-o", folder / "track.tsv"]),
                        ("called", ["--threshold", CALLED, "-f", "regions",
                                    "-o", folder / "called.bed"])):
        subprocess.run(keldra_command() + [
            "scan", str(fasta), *map(str, OPTIONS), "--slice-size", "37", *map(str, extra),
            "--summary", str(folder / f"{name}.tsv"), "--report", str(folder / f"{name}.html"),
            "--report-top", str(TOP)], check=True, timeout=120)
    return folder


def page_data(text):
    return json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)'
                                r'</script>', text, re.S).group(1))


def download(text, name):
    """The rows of the page's TSV download `name`."""
    encoded = re.search(rf'download="{name}" href="data:text/tab-separated-values;'
                        r'charset=utf-8;base64,([^"]*)"', text)[1]
    return list(csv.reader(io.StringIO(base64.b64decode(encoded).decode("utf-8")),
                           delimiter="\t"))


def bed_calls(path, lengths, circular):
    """The calls of a -f regions file as (record, start, end, best_start,
    best_end), a ring's two lines across the origin joined."""
    lines = {}
    with open(path) as handle:
        for row in csv.reader(handle, delimiter="\t"):
            lines.setdefault(row[0], []).append([row[0], *map(int, row[1:3]),
                                                 *map(int, row[6:8])])
    calls = []
    for name, rows in lines.items():
        length = lengths[name]
        if name in circular and len(rows) > 1 and rows[0][1] == 0 and rows[-1][2] == length:
            (_, _, head_end, head_best, head_best_end), last = rows.pop(0), rows[-1]
            best = (last[3], last[4]) if last[3] < last[4] else (head_best, head_best_end)
            if last[3] < last[4] and head_best < head_best_end:  # the best window crosses too
                best = (last[3], head_best_end + length)
            rows[-1] = [name, last[1], head_end + length, *best]
        calls += [tuple(row) for row in rows]
    return calls


def shown_score(text):
    """A score as the page shows it: 4 significant digits, no exponent."""
    return float(f"{float(text):.4g}")


def test_page_is_html_that_loads_nothing_from_outside(made):
    page, text = parsed(made / "page.html")
    assert all(url.startswith(("#", "data:")) for url in page.urls)
    # The views' data are embedded too, one view per call.
    data = re.search(r'<script id="report-data" type="application/json">(.*?)</script>', text,
                     re.S).group(1)
    urls = re.findall(r'"(?:fasta|bedgraph|bed)":"([^"]*)"', data)
    assert len(urls) == 3 * (len(page.tables["top"]) - 1)
    assert all(url.startswith("data:application/gzip;base64,") for url in urls)
    assert os.path.getsize(made / "page.html") < 3_000_000
    # The genome-wide views come first, the records' table last.
    assert text.index('id="overviews"') < text.index('id="top"') < text.index('id="summary"')


def ranked(calls, scores, order):
    return sorted(calls, key=lambda c: (-scores[(c[0], c[3])], order[c[0]], c[3]))


def made_of(text):
    """How many of the highest windows the page's calls are made of."""
    return int(re.search(r"the merged calls that the ([\d,]+) highest windows make",
                         text)[1].replace(",", ""))


def test_top_calls_are_the_merged_calls_of_the_highest_windows(made, scan, tmp_path):
    """The calls that -f regions gives at the score of the last window the
    page took: the fewest of the highest that give TOP calls (out of at most
    POOL * TOP), every window reported or those of kdscore CALLED or more."""
    with open(made / "track.tsv") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    order = {name: i for i, (name, _) in enumerate(RECORDS)}
    rows.sort(key=lambda r: (-float(r["kdscore"]), order[r["record"]], int(r["start"])))
    lengths = {name: len(sequence) for name, sequence in RECORDS}
    scores = {(r["record"], int(r["start"])): r for r in rows}
    for page_name in ("page", "called"):
        page, text = parsed(made / f"{page_name}.html")
        taken = made_of(text)
        assert 0 < taken < POOL * TOP
        level = rows[taken - 1]["kdscore"]
        assert float(level) >= (CALLED if page_name == "called" else 0)
        assert float(rows[taken]["kdscore"]) < float(level)
        bed = tmp_path / f"{page_name}.bed"
        scan(made / "input.fa", *OPTIONS, "--threshold", level, "-f", "regions", "-o", bed)
        expected = ranked(bed_calls(bed, lengths, {"ring"}),
                          {key: float(r["kdscore"]) for key, r in scores.items()}, order)
        assert len(expected) >= TOP
        expected = expected[:TOP]
        head, *calls = download(text, "calls.tsv")
        assert head == ["record", "start", "end", "windows", "best_start", "best_end", "kdscore",
                        "dinucleotides", "sequence", "conformation"]
        assert [(c[0], int(c[1]), int(c[2]), int(c[4]), int(c[5])) for c in calls] == expected
        for call in calls:  # the best window's columns are its TSV row's
            window = scores[(call[0], int(call[4]))]
            assert call[6:] == [window["kdscore"], str(len(window["sequence"]) // 2),
                                window["sequence"], window["conformation"]]
        table = page.tables["top"]
        assert table[0] == ["#"] + head
        assert [row[1:7] + row[8:] for row in table[1:]] == [c[:6] + c[7:] for c in calls]
        assert [shown_score(c[6]) for c in calls] == [float(row[7]) for row in table[1:]]
        assert all(len(row[7].replace(".", "").strip("0")) <= 4 for row in table[1:])
    # The ring's calls across its origin are among them.
    assert any(c[0] == "ring" and c[2] > lengths["ring"] for c in expected)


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
    assert [(v["name"], v["description"]) for v in data["overviews"]] == [
        (name, DESCRIPTIONS.get(name, "")) for name, _ in RECORDS]


def test_records_table_is_the_summary_with_calls(made):
    """The --summary file without seconds, with each record's description
    and its calls as -f regions writes them, scores to 4 digits (whole in
    the download)."""
    lengths = {name: len(sequence) for name, sequence in RECORDS}
    for name in ("page", "called"):
        page, text = parsed(made / f"{name}.html")
        with open(made / f"{name}.tsv", newline="") as handle:
            summary = list(csv.DictReader(handle, delimiter="\t"))
        if name == "called":
            calls = [c[0] for c in bed_calls(made / "called.bed", lengths, {"ring"})]
            counts = {record: calls.count(record) for record, _ in RECORDS}
            assert counts["lam"] > 5 and counts["ring"] > 5
        else:
            counts = {"lam": 1, "ring": 1, "short": 0}  # every window: one stretch each
        counts["*"] = sum(counts.values())
        downloaded = download(text, "records.tsv")
        head = downloaded[0]
        assert head == ["record", "description", "length", "circular", "positions", "windows",
                        "calls", "covered", "best_score", "best_start", "best_end", "n",
                        "ambiguous", "ambiguity"]
        expected = [{**row, "description": DESCRIPTIONS.get(row["record"], ""),
                     "calls": str(counts[row["record"]])} for row in summary]
        assert [dict(zip(head, row)) for row in downloaded[1:]] == [
            {key: row[key] for key in head} for row in expected]
        table = page.tables["summary"]
        assert table[0] == head
        shown = [dict(zip(head, row)) for row in table[1:]]
        for row, whole in zip(shown, expected):
            score, exact = row.pop("best_score"), whole["best_score"]
            assert score == exact == "NA" or float(score) == shown_score(exact)
        assert shown == [{key: row[key] for key in head if key != "best_score"}
                         for row in expected]
        assert "<details open>" in text  # three records: the table is shown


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


@pytest.mark.parametrize("name", ["lam", "ring"])
def test_chromium_draws_a_strip_with_positions_or_a_ring(write_fasta, tmp_path, name):
    """A linear record is a strip over a position axis (a line of the axis'
    grey across it); a circular one a ring, as tall as wide, empty inside."""
    from PIL import Image

    from keldra_cli.report import write_report

    command = chromium()
    fasta = write_fasta([(name, dict(RECORDS)[name])])
    write_report(str(fasta), str(tmp_path / "page.html"), mindn=MINDN, maxdn=MAXDN,
                 circular=name == "ring", top=3)
    picture = tmp_path / "page.png"
    assert browse(command, (tmp_path / "page.html").as_uri(), picture, tmp_path) == []
    image = Image.open(picture).convert("RGB")
    width, height = image.size
    data = image.load()
    drawn = [(x, y) for y in range(height) for x in range(width)
             if data[x, y] in OVERVIEW_COLOURS]
    legend = drawn[0][1]  # the legend's swatches come first, 3 pixels high
    drawn = [(x, y) for x, y in drawn if y > legend + 5]
    xs, ys = [x for x, _ in drawn], [y for _, y in drawn]
    wide, tall = max(xs) - min(xs), max(ys) - min(ys)
    if name == "lam":
        assert wide > 6 * tall
        grey = (85, 85, 85)
        assert any(sum(data[x, y] == grey for x in range(width)) > 0.8 * wide
                   for y in range(max(ys), max(ys) + 30))
    else:
        assert 0.8 < wide / tall < 1.25 and wide > 200
        # Bins all around, none near the middle.
        cx, cy = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2
        polar = [(math.hypot(x - cx, y - cy), math.atan2(y - cy, x - cx)) for x, y in drawn]
        assert min(r for r, _ in polar) > 0.45 * wide / 2
        assert len({int((a + math.pi) / (2 * math.pi) * 16) % 16 for _, a in polar}) == 16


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
    calls = page.tables["top"][1:]
    assert 5 < len(calls) <= 60
    assert all(float(row[7]) >= 100 for row in calls)
    assert [row[0] for row in page.tables["summary"][1:]] == ["lam", "chr:1", "caf\\xe9", "*"]
    assert {row[1] for row in calls} >= {"chr:1", "caf\\xe9"}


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


def test_many_records_fold_the_table_and_list_those_shown_first(write_fasta, tmp_path,
                                                                monkeypatch):
    """Past RECORD_ROWS the table lists the records drawn and those with a
    top call, then the first ones, in input order; the totals are of all."""
    import keldra_cli.report as report
    from keldra_cli.summary import scan_summary

    monkeypatch.setattr(report, "RECORD_ROWS", 10)
    monkeypatch.setattr(report, "OVERVIEWS", 3)
    monkeypatch.setattr(report, "OPEN_ROWS", 9)  # more rows are folded away
    lam = RECORDS[0][1]
    records = [(f"r{i:02d}", lam[i * 90:i * 90 + 300]) for i in range(37)]
    records += [(f"long{i}", PLASMID[:1000 + 100 * i]) for i in range(3)]  # drawn
    fasta = write_fasta(records)
    report.write_report(str(fasta), str(tmp_path / "page.html"), mindn=MINDN, maxdn=MAXDN,
                        threshold=50, top=4)
    page, text = parsed(tmp_path / "page.html")
    assert "<details>" in text and "10 of 40 records" in text
    names = [name for name, _ in records]
    assert [v["name"] for v in page_data(text)["overviews"]] == names[-3:]
    shown = set(names[-3:]) | {row[1] for row in page.tables["top"][1:]}
    assert any(name.startswith("r") for name in shown)  # a short record holds a top call
    shown |= set([name for name in names if name not in shown][:10 - len(shown)])
    assert [row[0] for row in page.tables["summary"][1:]] == \
        [name for name in names if name in shown] + ["*"]
    totals = dict(zip(page.tables["summary"][0], page.tables["summary"][-1]))
    whole = scan_summary(str(fasta), mindn=MINDN, maxdn=MAXDN, threshold=50).totals
    assert (int(totals["windows"]), int(totals["length"])) == (whole.windows, whole.length)


def test_regions_leave_records_out_of_the_table(write_fasta, tmp_path):
    from keldra_cli.report import write_report
    from keldra_cli.summary import scan_summary

    fasta = write_fasta(RECORDS)
    keywords = dict(mindn=MINDN, maxdn=MAXDN, circular=["ring"], regions=["ring:100-400"])
    write_report(str(fasta), str(tmp_path / "page.html"), top=3, **keywords)
    page, _ = parsed(tmp_path / "page.html")
    table = scan_summary(str(fasta), **keywords)
    assert [row[:6] for row in page.tables["summary"][1:-1]] == [
        [r.name(), "", str(r.length), "true", str(r.positions), str(r.windows)]
        for r in table.rows]
    assert {row[1] for row in page.tables["top"][1:]} == {"ring"}
    assert all(100 <= int(row[5]) < 400 for row in page.tables["top"][1:])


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
    fasta = write_fasta([("lam", example_sequence("lambda_virus.fa"))])
    process = scan(fasta, "--mindn", MINDN, "--maxdn", MAXDN, "-q", "-o", tmp_path / "t.bed",
                   "--report", tmp_path / "page.html", "--report-top", 1500)
    assert process.stderr == ("keldra scan: note: --report-top 1500: a page shows at most "
                              "1000 calls\n")
    page, text = parsed(tmp_path / "page.html")
    # The calls of at most 10 * 1000 windows, not of 10 * 1500.
    assert made_of(text) <= 10_000
    assert len(page.tables["top"]) - 1 == 1000
