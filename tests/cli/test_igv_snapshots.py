"""What the desktop genome browser draws of a scan: IGV in batch mode under
Xvfb, the genome loaded from the FASTA, snapshots read back pixel by pixel.
The bigWig (cover, log10) opened with the scan's --igv-session: its peak
lies inside the track's box with a profile, not bars clipped flat at the
top of the range. The GFF3 of the windows in collapsed mode: features
drawn where the windows are, not one bar end to end, with their labels.

IGV reads its preferences from ~/igv: the test gives it a home of its own
(the default genome there is the FASTA, so it asks no server for one)."""

import os
import shutil
import subprocess

import numpy as np
import pytest
from cli_support import EXAMPLES, keldra_command

pytestmark = pytest.mark.skipif(not (shutil.which("igv") and shutil.which("xvfb-run")),
                                reason="needs igv and xvfb-run (Debian's igv and xvfb)")
Image = pytest.importorskip("PIL.Image")

COLOUR = (0, 110, 180)  # the session's score and feature colour
FEATURE = (0, 0, 178)  # IGV's own colour of a feature track
BACKGROUND = (250, 250, 250)
LEFT = 175  # the name panel is left of this column


def run_igv(folder, commands):
    (folder / "home/igv").mkdir(parents=True, exist_ok=True)
    (folder / "home/igv/prefs.properties").write_text(
        f"DEFAULT_GENOME_KEY={folder / 'genome.fa'}\nPORT_ENABLED=false\n")
    batch = folder / "snapshots.batch"
    batch.write_text("\n".join([f"snapshotDirectory {folder}", *commands, "exit"]) + "\n")
    env = dict(os.environ, JAVA_TOOL_OPTIONS=f"-Duser.home={folder / 'home'}")
    subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1400x1000x24", "igv", "-b", str(batch)],
                   env=env, capture_output=True, timeout=300, check=True)


def pixels(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(int)


def matches(image, colour):
    return (image == colour).all(axis=2)


@pytest.fixture(scope="module")
def snapshots(tmp_path_factory):
    folder = tmp_path_factory.mktemp("igv")
    shutil.copy(EXAMPLES / "lambda_virus.fa", folder / "genome.fa")
    subprocess.run([*keldra_command(), "scan", "genome.fa", "--threshold", "500", "--log10",
                    "--value-at", "cover", "-o", "scores.bw", "-o", "windows.gff3",
                    "-o", "regions:calls.bed", "--igv-session", "session.xml", "-q"],
                   cwd=folder, check=True)
    # The GFF3 at the call of the most windows, a little either side.
    calls = [line.split("\t") for line in (folder / "calls.bed").read_text().splitlines()]
    name, start, end = max(calls, key=lambda c: int(c[2]) - int(c[1]))[:3]
    run_igv(folder, [f"genome {folder / 'genome.fa'}", f"load {folder / 'session.xml'}",
                     "snapshot session.png", "new", f"genome {folder / 'genome.fa'}",
                     f"load {folder / 'windows.gff3'}", "collapse windows.gff3",
                     f"goto {name}:{int(start) - 39}-{int(end) + 40}", "snapshot gff3.png"])
    return folder


def test_the_bigwig_peak_is_inside_its_track(snapshots):
    image = pixels(snapshots / "session.png")[:, LEFT:-20]
    signal = matches(image, COLOUR)
    # The baseline crosses the whole track; the first such row is the bigWig's.
    baseline = int(np.flatnonzero(signal.mean(axis=1) > 0.9)[0])
    # The track's box: background up from the baseline to its top border.
    free = int(np.flatnonzero(~signal[:baseline].any(axis=0))[-1])
    top = baseline
    while tuple(image[top - 1, free]) == BACKGROUND:
        top -= 1
    bars = signal[top:baseline]
    columns = np.flatnonzero(bars.any(axis=0))
    assert len(columns) > 20, "no peak drawn"
    heights = baseline - (top + bars[:, columns].argmax(axis=0))
    # A profile that rises to its peak, its highest bar short of the box's top.
    assert len(set(heights.tolist())) >= 5, sorted(set(heights.tolist()))
    assert heights.max() < baseline - top - 2


def test_the_collapsed_gff3_shows_labelled_windows(snapshots):
    image = pixels(snapshots / "gff3.png")[:, LEFT:-20]
    features = matches(image, FEATURE)
    rows = np.flatnonzero(features.mean(axis=1) > 0)
    assert len(rows), "no feature drawn"
    columns = np.flatnonzero(features.any(axis=0))
    # The windows of one call, not a bar across the whole view.
    assert 0.1 < len(columns) / image.shape[1] < 0.8
    # Their names (the scores) written just below them, in dark text.
    below = image[rows[-1] + 1:rows[-1] + 20, max(0, columns[0] - 60):columns[-1] + 60]
    assert (below.max(axis=2) < 100).sum() > 30, "no labels under the features"
