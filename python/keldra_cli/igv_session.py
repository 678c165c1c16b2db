"""`keldra scan --igv-session FILE.xml`: a session of the desktop genome
browser that opens the scan's tracks over the genome they were scored on.

The genome is the input file itself (FASTA, or GenBank); paths are written
relative to the session's folder, as the browser reads them, so the folder
can be moved whole. The score tracks get a fixed data range (the browser's
autoscale to a kdscore of 10^6 flattens everything else): log scale from 1
to the scan's highest score, or with --log10 a linear range from -1 to its
log10; merged calls are an expanded feature track, windows a collapsed one.
"""

from __future__ import annotations

import math
import os
from xml.sax.saxutils import quoteattr

from .formats import FORMATS

# The score tracks' colour, the report page's.
COLOUR = "0,110,180"
# Bases shown either side of the best window when the session opens.
MARGIN = 200


def check_genome(inputs: list[str]) -> str:
    """The genome the session opens: the one input, a file (ValueError
    otherwise, said by the caller as a usage error)."""
    if len(inputs) != 1 or inputs[0] == "-":
        raise ValueError("the session's genome is the input file: give one input file, "
                         "not standard input")
    return inputs[0]


def _relative(path: str, folder: str) -> str:
    return os.path.relpath(os.path.abspath(path), folder)


def _track(path: str, folder: str, choice, best: float | None) -> str:
    form = FORMATS[choice.format]
    name = quoteattr(os.path.basename(path))
    where = quoteattr(_relative(path, folder))
    if form.log10:  # bedGraph and bigWig: the scores
        if choice.log10:
            top = max(1.0, math.ceil(math.log10(best))) if best and best > 0 else 7.0
            scale = f'minimum="-1.0" maximum="{top:g}" type="LINEAR"'
        else:
            top = max(10.0, best or 0.0)
            scale = f'minimum="1.0" maximum="{top:.6g}" type="LOG"'
        return (f'    <Track attributeKey={where} autoScale="false" '
                f'clazz="org.broad.igv.track.DataSourceTrack" color="{COLOUR}" id={where} '
                f'name={name} renderer="BAR_CHART" visible="true" windowFunction="max">\n'
                f'      <DataRange baseline="0.0" drawBaseline="true" flipAxis="false" '
                f'{scale}/>\n    </Track>\n')
    mode = "EXPANDED" if form.calls else "COLLAPSED"
    return (f'    <Track attributeKey={where} clazz="org.broad.igv.track.FeatureTrack" '
            f'color="{COLOUR}" displayMode="{mode}" id={where} name={name} visible="true"/>\n')


def session_xml(session: str, genome: str, tracks: list[tuple[str, object]], table) -> str:
    """The session file's text: `tracks` (path, request.Output) of the
    scan, those a browser draws; `table` the scan's summary.SummaryTable,
    for the range and the locus it opens at (the best window)."""
    folder = os.path.dirname(os.path.abspath(session))
    drawn = [(path, choice) for path, choice in tracks
             if path != "-" and choice.format != "tsv"]
    best = table.totals.best_score
    locus = "All"
    rows = [row for row in table.rows if row.best_start is not None]
    if rows:
        top = max(rows, key=lambda row: row.best_score)
        start = max(1, top.best_start + 1 - MARGIN)
        end = min(top.length, top.best_end + MARGIN)
        locus = f"{top.name()}:{start}-{end}"
    resources = "".join(f"    <Resource path={quoteattr(_relative(path, folder))}/>\n"
                        for path, _ in drawn)
    data = "".join(_track(path, folder, choice, best) for path, choice in drawn
                   if FORMATS[choice.format].log10)
    features = "".join(_track(path, folder, choice, best) for path, choice in drawn
                       if not FORMATS[choice.format].log10)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n'
            f'<Session genome={quoteattr(_relative(genome, folder))} hasGeneTrack="false" '
            f'hasSequenceTrack="true" locus={quoteattr(locus)} version="8">\n'
            f'  <Resources>\n{resources}  </Resources>\n'
            f'  <Panel name="DataPanel">\n{data}  </Panel>\n'
            f'  <Panel name="FeaturePanel">\n{features}  </Panel>\n'
            '</Session>\n')
