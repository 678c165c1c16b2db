"""The report page's template (PAGE, for str.format) and its script (CODE):
the tables come as HTML, everything the script draws as the JSON of the
report-data element, igv.js as the text of the package that ships it."""

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body {{ font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }}
h1 {{ font-size: 1.4em; }} h2 {{ font-size: 1.15em; margin-top: 1.6em; }}
dl {{ display: grid; grid-template-columns: max-content auto; gap: 0 1em; }}
dt {{ font-weight: 600; }} dd {{ margin: 0; }}
table {{ border-collapse: collapse; font-size: 13px; }}
th, td {{ padding: 2px 8px; border-bottom: 1px solid #ddd; text-align: left; white-space: nowrap; }}
th {{ cursor: pointer; background: #f3f3f3; position: sticky; top: 0; }}
th.up::after {{ content: " \\25B2"; }} th.down::after {{ content: " \\25BC"; }}
#top td:nth-child(7), #top td:nth-child(8) {{ font-family: monospace; }}
#top tbody tr {{ cursor: pointer; }} #top tbody tr:hover, #top tr.open {{ background: #fff3c4; }}
.record {{ margin: 0.8em 0; }} .record canvas {{ width: 100%; height: 120px; display: block; }}
.badge {{ font-size: 11px; background: #2d6a4f; color: #fff; border-radius: 3px; padding: 0 5px; }}
.legend span {{ display: inline-block; width: 12px; height: 3px; vertical-align: middle;
  margin: 0 4px 0 12px; }}
#viewer {{ border: 1px solid #bbb; margin: 1em 0; padding: 4px; display: none; }}
#viewer.shown {{ display: block; }}
.scroll {{ overflow-x: auto; max-width: 100%; }}
</style>
</head>
<body>
<h1>{title}</h1>
{made}
<h2>Records</h2>
<div class="scroll">{summary}</div>
<h2>Genome-wide view</h2>
<p class="legend">log10 kdscore of the reported windows per bin:
<span style="background:#c0392b"></span>highest <span style="background:#2471a3"></span>mean
{threshold}</p>
<div id="overviews"></div>
{left_out}
<h2>Top windows</h2>
<p>{count}</p>
<div id="viewer"><div id="igv"></div></div>
<div class="scroll">{top}</div>
<script>{igv}</script>
<script id="report-data" type="application/json">{data}</script>
<script>{code}</script>
</body>
</html>
"""

CODE = r"""
"use strict";
const DATA = JSON.parse(document.getElementById("report-data").textContent);
const COLORS = {max: "#c0392b", mean: "#2471a3", threshold: "#7d3c98"};

// Sortable tables: a click on a heading sorts by that column, again reverses.
for (const table of document.querySelectorAll("table.sortable")) {
  const body = table.tBodies[0];
  // The summary's totals row stays last.
  const fixed = table.id === "summary" ? body.rows[body.rows.length - 1] : null;
  table.querySelectorAll("th").forEach((th, column) => th.addEventListener("click", () => {
    const up = !th.classList.contains("up");
    table.querySelectorAll("th").forEach(h => h.classList.remove("up", "down"));
    th.classList.add(up ? "up" : "down");
    const rows = Array.from(body.rows).filter(r => r !== fixed);
    const key = r => r.cells[column].textContent;
    const numeric = rows.every(r => key(r) === "NA" || !isNaN(Number(key(r))));
    rows.sort((a, b) => {
      const x = key(a), y = key(b);
      const order = numeric ? (x === "NA") - (y === "NA") || Number(x) - Number(y)
                            : x.localeCompare(y);
      return up ? order : -order;
    });
    for (const r of rows) body.appendChild(r);
    if (fixed) body.appendChild(fixed);
  }));
}

// One canvas per record: the bins merged to the canvas's pixels.
function drawOverview(canvas, view) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(100, Math.round(canvas.clientWidth * ratio));
  const height = Math.round(120 * ratio);
  canvas.width = width; canvas.height = height;
  const g = canvas.getContext("2d");
  const values = view.max.concat(view.mean).filter(v => v !== null);
  const logThreshold = DATA.threshold > 0 ? Math.log10(DATA.threshold) : null;
  let low = Math.min(...values, logThreshold ?? Infinity);
  let high = Math.max(...values, logThreshold ?? -Infinity);
  if (!isFinite(low)) { low = 0; high = 1; }
  if (high - low < 1e-9) { low -= 1; high += 1; }
  low -= 0.05 * (high - low);  // the lowest bins still show
  const pad = 14 * ratio;
  const y = v => height - pad - (v - low) / (high - low) * (height - 2 * pad);
  const bins = view.max.length;
  for (const [name, color] of [["max", COLORS.max], ["mean", COLORS.mean]]) {
    g.fillStyle = color;
    for (let x = 0; x < width; x++) {
      const from = Math.floor(x * bins / width);
      const to = Math.max(from + 1, Math.floor((x + 1) * bins / width));
      let best = null, sum = 0, n = 0;
      for (let b = from; b < to && b < bins; b++) {
        const v = view[name][b];
        if (v === null) continue;
        best = best === null ? v : Math.max(best, v); sum += v; n++;
      }
      if (best === null) continue;
      const v = name === "max" ? best : sum / n;
      g.fillRect(x, y(v), 1, Math.max(ratio, height - pad - y(v)));
    }
  }
  if (logThreshold !== null) {
    g.fillStyle = COLORS.threshold;
    g.fillRect(0, Math.round(y(logThreshold)), width, Math.max(1, Math.round(ratio)));
  }
  g.fillStyle = "#555";
  g.font = `${11 * ratio}px sans-serif`;
  g.fillText(high.toFixed(1), 2, pad - 2 * ratio);
  g.fillText(low.toFixed(1), 2, height - 2 * ratio);
  if (view.circular) {  // the origin: the record's ends meet
    g.fillStyle = "#2d6a4f";
    g.fillRect(0, 0, 2 * ratio, height); g.fillRect(width - 2 * ratio, 0, 2 * ratio, height);
  }
}

const overviews = document.getElementById("overviews");
for (const view of DATA.overviews) {
  const box = document.createElement("div");
  box.className = "record";
  const title = document.createElement("div");
  title.textContent = `${view.name} (${view.length.toLocaleString("en")} bp) `;
  if (view.circular) {
    const badge = document.createElement("span");
    badge.className = "badge"; badge.textContent = "circular";
    title.appendChild(badge);
  }
  const canvas = document.createElement("canvas");
  box.append(title, canvas);
  overviews.appendChild(box);
  if (view.max.every(v => v === null)) {
    canvas.remove();
    title.append(" no window reported");
  } else {
    drawOverview(canvas, view);
    window.addEventListener("resize", () => drawOverview(canvas, view));
  }
}

// A top window's neighbourhood in igv.js, from the data embedded here.
let browser = null;
async function openWindow(number) {
  const view = DATA.views[number];
  if (!view) return;
  document.querySelectorAll("#top tr.open").forEach(r => r.classList.remove("open"));
  const row = document.querySelector(`#top tr[data-window="${number}"]`);
  if (row) row.classList.add("open");
  const panel = document.getElementById("viewer");
  panel.classList.add("shown");
  if (browser) { igv.removeBrowser(browser); browser = null; }
  browser = await igv.createBrowser(document.getElementById("igv"), {
    loadDefaultGenomes: false, genomeList: [], showCytobandIdeogram: false,
    reference: {id: "keldra", name: view.chrom, fastaURL: view.fasta, indexed: false},
    locus: view.locus,
    roi: [{name: "top window", color: "rgba(255,200,0,0.25)",
           features: [{chr: view.chrom, start: view.start, end: view.end}]}],
    tracks: [
      {name: "log10 kdscore", type: "wig", format: "bedgraph", url: view.bedgraph,
       color: "rgb(0,110,180)", height: 90, autoscale: true},
      {name: "windows", type: "annotation", format: "bed", url: view.bed,
       displayMode: "SQUISHED", color: "rgb(150,60,100)", height: 120}
    ]
  });
  panel.scrollIntoView({block: "start"});
}
document.querySelectorAll("#top tbody tr").forEach(row => {
  const open = () => openWindow(Number(row.dataset.window));
  row.addEventListener("click", open);
  row.addEventListener("keydown", e => { if (e.key === "Enter") open(); });
});
// #window=N opens the N-th window (counted from 1) when the page loads.
const asked = /^#window=(\d+)$/.exec(location.hash);
if (asked) openWindow(Number(asked[1]) - 1);
"""
