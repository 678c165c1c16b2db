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
#summary td:nth-child(2) {{ white-space: normal; min-width: 14em; color: #555; }}
#summary tr.totals {{ font-weight: 600; }}
{mono} {{ font-family: monospace; }}
#profile {{ width: 100%; max-width: 900px; height: 220px; display: block; }}
#top tbody tr {{ cursor: pointer; }} #top tbody tr:hover, #top tr.open {{ background: #fff3c4; }}
.record {{ margin: 0.8em 0; }} .record canvas {{ width: 100%; height: 140px; display: block; }}
.record canvas.ring {{ width: 420px; height: 420px; max-width: 100%; }}
.record .description {{ color: #555; }}
.badge {{ font-size: 11px; background: #2d6a4f; color: #fff; border-radius: 3px; padding: 0 5px; }}
.legend span {{ display: inline-block; width: 12px; height: 3px; vertical-align: middle;
  margin: 0 4px 0 12px; }}
#viewer {{ border: 1px solid #bbb; margin: 1em 0; padding: 4px; display: none; }}
#viewer.shown {{ display: block; }}
.scroll {{ overflow-x: auto; max-width: 100%; }}
summary {{ cursor: pointer; }}
</style>
</head>
<body>
<h1>{title}</h1>
{made}
<h2>Genome-wide view</h2>
<p class="legend">log10 kdscore of the reported windows per bin:
<span style="background:#c0392b"></span>highest <span style="background:#2471a3"></span>mean
{threshold}</p>
<div id="overviews"></div>
{left_out}
<h2>Top calls</h2>
<p>{count} {top_download}</p>
<div id="viewer"><div id="igv"></div></div>
<div class="scroll">{top}</div>
{genes}<h2>Records</h2>
<details{records_open}><summary>{records_note}</summary>
<p>The table as TSV, every value in full: {records_download}</p>
<div class="scroll">{records}</div>
</details>
<script>{igv}</script>
<script id="report-data" type="application/json">{data}</script>
<script>{code}</script>
</body>
</html>
"""

CODE = r"""
"use strict";
const DATA = JSON.parse(document.getElementById("report-data").textContent);
const COLORS = {max: "#c0392b", mean: "#2471a3", threshold: "#7d3c98", origin: "#2d6a4f"};

// Sortable tables: a click on a heading sorts by that column, again reverses.
for (const table of document.querySelectorAll("table.sortable")) {
  const body = table.tBodies[0];
  const fixed = body.querySelector("tr.totals");  // stays last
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

// The score range of a record's view: [low, high] and the threshold's log10.
function scale(view) {
  const values = view.max.concat(view.mean).filter(v => v !== null);
  const threshold = DATA.threshold > 0 ? Math.log10(DATA.threshold) : null;
  let low = Math.min(...values, threshold ?? Infinity);
  let high = Math.max(...values, threshold ?? -Infinity);
  if (!isFinite(low)) { low = 0; high = 1; }
  if (high - low < 1e-9) { low -= 1; high += 1; }
  low -= 0.05 * (high - low);  // the lowest bins still show
  return {low, high, threshold};
}

// Bin values merged to `parts` parts: the highest of the max, the mean of the mean.
function merged(view, name, parts) {
  const bins = view[name].length, out = [];
  for (let k = 0; k < parts; k++) {
    const from = Math.floor(k * bins / parts);
    const to = Math.max(from + 1, Math.floor((k + 1) * bins / parts));
    let best = null, sum = 0, n = 0;
    for (let b = from; b < to && b < bins; b++) {
      const v = view[name][b];
      if (v === null) continue;
      best = best === null ? v : Math.max(best, v); sum += v; n++;
    }
    out.push(best === null ? null : name === "max" ? best : sum / n);
  }
  return out;
}

// Position ticks: a round step giving about `count` of them, labelled in the
// record's unit.
function ticks(positions, length, count) {
  const raw = Math.max(1, positions / Math.max(1, count));
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map(m => m * power).find(s => s >= raw);
  const [size, unit] = length >= 1e6 ? [1e6, "Mb"] : length >= 1e4 ? [1e3, "kb"] : [1, "bp"];
  const digits = Math.max(0, Math.ceil(-Math.log10(step / size) - 1e-9));
  const out = [];
  for (let p = 0; p < positions; p += step)
    out.push([p, `${(p / size).toFixed(digits)} ${unit}`]);
  return out;
}

function drawStrip(canvas, view) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(100, Math.round(canvas.clientWidth * ratio));
  const height = Math.round(140 * ratio), axis = Math.round(20 * ratio);
  canvas.width = width; canvas.height = height;
  const g = canvas.getContext("2d");
  const {low, high, threshold} = scale(view);
  const pad = 14 * ratio, base = height - axis;
  const y = v => base - (v - low) / (high - low) * (base - pad);
  for (const name of ["max", "mean"]) {
    g.fillStyle = COLORS[name];
    merged(view, name, width).forEach((v, x) => {
      if (v !== null) g.fillRect(x, y(v), 1, Math.max(ratio, base - y(v)));
    });
  }
  if (threshold !== null) {
    g.fillStyle = COLORS.threshold;
    g.fillRect(0, Math.round(y(threshold)), width, Math.max(1, Math.round(ratio)));
  }
  g.font = `${11 * ratio}px sans-serif`;
  for (const [text, at] of [[high.toFixed(1), pad - 2 * ratio], [low.toFixed(1), base - 2 * ratio]]) {
    g.fillStyle = "rgba(255,255,255,0.8)";  // the scale stays legible over the bins
    g.fillRect(0, at - 10 * ratio, g.measureText(text).width + 4 * ratio, 12 * ratio);
    g.fillStyle = "#555";
    g.fillText(text, 2, at);
  }
  // The position axis: start positions, left to right.
  g.fillRect(0, base, width, Math.max(1, Math.round(ratio)));
  g.textBaseline = "top";
  for (const [p, text] of ticks(view.positions, view.length, width / (110 * ratio))) {
    const x = Math.round(p / view.positions * (width - 1));
    g.fillRect(x, base, Math.max(1, Math.round(ratio)), 4 * ratio);
    g.textAlign = x === 0 ? "left" : "center";
    g.fillText(text, x, base + 5 * ratio);
  }
}

// A circular record: the bins around a ring, its origin at the top, clockwise.
function drawRing(canvas, view) {
  const ratio = window.devicePixelRatio || 1;
  const size = Math.round(Math.min(420, canvas.clientWidth || 420) * ratio);
  canvas.width = size; canvas.height = size;
  const g = canvas.getContext("2d");
  const {low, high, threshold} = scale(view);
  const c = size / 2, inner = 0.24 * size, outer = 0.39 * size;
  const r = v => inner + (v - low) / (high - low) * (outer - inner);
  const angle = f => -Math.PI / 2 + 2 * Math.PI * f;
  const parts = Math.min(view.max.length, 720);
  for (const name of ["max", "mean"]) {
    g.fillStyle = COLORS[name];
    merged(view, name, parts).forEach((v, k) => {
      if (v === null) return;
      // Each wedge reaches into the next, so that no seam shows between them.
      const from = angle(k / parts), to = angle((k + 1.6) / parts);
      g.beginPath();
      g.arc(c, c, r(v), from, to);
      g.arc(c, c, inner, to, from, true);
      g.closePath(); g.fill();
    });
  }
  g.lineWidth = Math.max(1, ratio);
  g.strokeStyle = "#999";
  g.beginPath(); g.arc(c, c, inner, 0, 2 * Math.PI); g.stroke();
  if (threshold !== null) {
    g.strokeStyle = COLORS.threshold;
    g.beginPath(); g.arc(c, c, r(threshold), 0, 2 * Math.PI); g.stroke();
  }
  g.fillStyle = "#555"; g.strokeStyle = "#555";
  g.font = `${11 * ratio}px sans-serif`;
  g.textAlign = "center"; g.textBaseline = "middle";
  for (const [p, text] of ticks(view.positions, view.length, 12)) {
    const a = angle(p / view.positions);
    const [dx, dy] = [Math.cos(a), Math.sin(a)];
    g.beginPath();
    g.moveTo(c + dx * (outer + 4 * ratio), c + dy * (outer + 4 * ratio));
    g.lineTo(c + dx * (outer + 10 * ratio), c + dy * (outer + 10 * ratio));
    g.stroke();
    g.textAlign = dx > 0.3 ? "left" : dx < -0.3 ? "right" : "center";
    g.fillText(text, c + dx * (outer + 14 * ratio), c + dy * (outer + 18 * ratio));
  }
  g.fillStyle = COLORS.origin;  // the origin, where the record's ends meet
  g.fillRect(c - ratio, c - outer - 12 * ratio, 2 * ratio, outer - inner + 12 * ratio);
  g.fillStyle = "#555"; g.textAlign = "center";
  g.fillText(`${view.length.toLocaleString("en")} bp`, c, c - 8 * ratio);
  g.fillText(`log10 kdscore ${low.toFixed(1)} to ${high.toFixed(1)}`, c, c + 8 * ratio);
}

const overviews = document.getElementById("overviews");
for (const view of DATA.overviews) {
  const box = document.createElement("div");
  box.className = "record";
  const title = document.createElement("div");
  const name = document.createElement("strong");
  name.textContent = view.name;
  title.append(name, " ");
  if (view.description) {
    const words = document.createElement("span");
    words.className = "description"; words.textContent = view.description + " ";
    title.appendChild(words);
  }
  const calls = `${view.calls.toLocaleString("en")} call${view.calls === 1 ? "" : "s"}`;
  title.append(`(${view.length.toLocaleString("en")} bp, ${calls}) `);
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
  } else if (view.circular) {
    canvas.className = "ring";
    drawRing(canvas, view);
  } else {
    drawStrip(canvas, view);
    window.addEventListener("resize", () => drawStrip(canvas, view));
  }
}

// A top call's neighbourhood in igv.js, from the data embedded here.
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
    roi: [{name: "call", color: "rgba(45,106,79,0.12)",
           features: [{chr: view.chrom, start: view.call[0], end: view.call[1]}]},
          {name: "best window", color: "rgba(255,200,0,0.3)",
           features: [{chr: view.chrom, start: view.start, end: view.end}]}],
    tracks: [
      {name: "log10 kdscore", type: "wig", format: "bedgraph", url: view.bedgraph,
       color: "rgb(0,110,180)", height: 90, autoscale: true},
      {name: "windows", type: "annotation", format: "bed", url: view.bed,
       displayMode: "SQUISHED", color: "rgb(150,60,100)", height: 120}
    ].concat(view.genes ? [{name: "genes", type: "annotation", format: "bed", url: view.genes,
                            displayMode: "EXPANDED", color: "rgb(40,40,40)", height: 70}] : [])
  });
  panel.scrollIntoView({block: "start"});
}
document.querySelectorAll("#top tbody tr").forEach(row => {
  const open = () => openWindow(Number(row.dataset.window));
  row.addEventListener("click", open);
  row.addEventListener("keydown", e => { if (e.key === "Enter") open(); });
});
// The called fraction of the bases around TSSs, per bin, with the genome's line.
function drawProfile(canvas, profile) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(200, Math.round(canvas.clientWidth * ratio));
  const height = Math.round(220 * ratio);
  canvas.width = width; canvas.height = height;
  const g = canvas.getContext("2d");
  const left = 56 * ratio, bottom = height - 22 * ratio, top = 10 * ratio;
  const right = width - 8 * ratio;
  const from = profile.bins[0][0], to = profile.bins[profile.bins.length - 1][1];
  const values = profile.bins.map(b => b[2]).filter(v => v !== null);
  const high = Math.max(...values, profile.baseline ?? 0, 1e-9) * 1.1;
  const x = p => left + (p - from) / (to - from) * (right - left);
  const y = v => bottom - v / high * (bottom - top);
  g.fillStyle = COLORS.mean;
  for (const [a, b, v] of profile.bins)
    if (v !== null) g.fillRect(x(a), y(v), Math.max(1, x(b) - x(a) - ratio), bottom - y(v));
  g.fillStyle = "#555";
  g.fillRect(left, bottom, right - left, Math.max(1, ratio));
  g.fillRect(left, top, Math.max(1, ratio), bottom - top);
  if (profile.baseline !== null) {
    g.fillStyle = COLORS.threshold;
    g.fillRect(left, Math.round(y(profile.baseline)), right - left, Math.max(1, ratio));
  }
  g.fillStyle = COLORS.origin;  // the TSS
  g.fillRect(x(0), top, Math.max(1, ratio), bottom - top);
  g.fillStyle = "#555";
  g.font = `${11 * ratio}px sans-serif`;
  g.textBaseline = "top";
  for (let k = 0; k <= 10; k++) {
    const p = from + k * (to - from) / 10;
    g.textAlign = k === 0 ? "left" : k === 10 ? "right" : "center";
    g.fillText(p === 0 ? "TSS" : `${p > 0 ? "+" : ""}${p / 1000} kb`, x(p), bottom + 5 * ratio);
  }
  g.textAlign = "right"; g.textBaseline = "middle";
  for (const v of [0, high / 2, high / 1.1])
    g.fillText(v.toPrecision(2), left - 4 * ratio, y(v));
}
const profileCanvas = document.getElementById("profile");
if (profileCanvas && DATA.profile) {
  drawProfile(profileCanvas, DATA.profile);
  window.addEventListener("resize", () => drawProfile(profileCanvas, DATA.profile));
}

// #window=N opens the N-th call (counted from 1) when the page loads.
const asked = /^#window=(\d+)$/.exec(location.hash);
if (asked) openWindow(Number(asked[1]) - 1);
"""
