"""The --plot picture: log10 score along each record, with the threshold.

Long records are drawn as the highest score per bin, so the collected data
stay bounded (BINS values per record) whatever the genome size.
"""

from __future__ import annotations

import math

from .fasta import display_name

BINS = 2000
MAX_PANELS = 12


class PlotUnavailable(Exception):
    pass


def require_matplotlib():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
        import numpy
    except ImportError:
        raise PlotUnavailable(
            "--plot needs matplotlib: pip install matplotlib "
            "(or '.[plot]' from keldra's source tree)"
        ) from None
    return pyplot, numpy


def length_unit(length: int) -> tuple[str, int]:
    """The unit of a genome axis: bp, kb or Mb, by the record's length."""
    if length >= 2_000_000:
        return "Mb", 1_000_000
    if length >= 10_000:
        return "kb", 1_000
    return "bp", 1


def short_length(bases: int) -> str:
    for unit, scale in (("Mb", 1_000_000), ("kb", 1_000)):
        if bases >= scale:
            return f"{bases / scale:.3g} {unit}"
    return f"{bases} bp"


class TrackPlot:
    """Collects binned maxima of log10(kdscore) per record, then draws them.
    `log10`: the scores it is given are log10(kdscore) already."""

    def __init__(self, threshold: float, log10: bool = False):
        self.pyplot, self.numpy = require_matplotlib()
        self.threshold = threshold
        self.log10 = log10
        self.tracks = []  # (title, record length, positions, bin width, maxima)
        self.left_out = 0

    def add(self, record, opens: bool, values) -> None:
        """values: the batch.SliceValues of a slice of `record`; `opens`: its
        first slice."""
        np = self.numpy
        if opens:
            if len(self.tracks) >= MAX_PANELS:
                self.left_out += 1
            else:
                width = max(1, math.ceil(record.positions / BINS))
                bins = math.ceil(record.positions / width)
                shape = ", circular" if record.circular else ""
                title = f"{display_name(record.name)}: {short_length(record.length)}{shape}"
                self.tracks.append((title, record.length, record.positions, width,
                                    np.full(bins, np.nan)))
        if values is None or not len(values.start) or self.left_out:
            return
        maxima, width = self.tracks[-1][4], self.tracks[-1][3]
        index = values.start // width
        # fmax ignores the NaN of bins not yet filled.
        np.fmax.at(maxima, index, values.score if self.log10 else np.log10(values.score))

    def save(self, stream) -> None:
        plt, np = self.pyplot, self.numpy
        from matplotlib.lines import Line2D
        from matplotlib.ticker import FuncFormatter

        panels = max(1, len(self.tracks))
        figure, axes = plt.subplots(panels, 1, figsize=(10, 2.1 * panels + 0.9),
                                    squeeze=False, layout="constrained")
        line = float(math.log10(self.threshold)) if self.threshold > 0 else None
        for axis, (title, length, positions, width, maxima) in zip(axes[:, 0], self.tracks):
            unit, scale = length_unit(max(length, positions))
            binning = "" if width == 1 else f", highest score per {short_length(width)}"
            axis.set_title(title + binning, fontsize="medium", loc="left")
            axis.set_ylabel("log10 kdscore")
            axis.set_xlabel(f"start position ({unit})")
            axis.xaxis.set_major_formatter(FuncFormatter(lambda x, _, s=scale: f"{x / s:g}"))
            axis.set_xlim(0, max(positions or length, 1))
            if line is not None:
                axis.axhline(line, color="tab:red", ls="--", lw=0.8)
            if positions == 0 or np.isnan(maxima).all():
                why = ("too short for one window: no start positions" if positions == 0
                       else "no window reaches the threshold")
                axis.text(0.5, 0.75, why, transform=axis.transAxes, ha="center",
                          va="center", color="0.3")
                axis.set_yticks([] if line is None else [line])
                continue
            centres = np.arange(len(maxima)) * width + (width - 1) / 2.0
            # Markers keep isolated bins visible when a threshold leaves gaps.
            axis.plot(centres, maxima, lw=0.8, marker=".", ms=3, color="tab:blue")
        if not self.tracks:
            axes[0, 0].set_axis_off()
            axes[0, 0].text(0.5, 0.5, "no records", ha="center", va="center")
        # One legend above the panels, where it hides no data.
        handles = [Line2D([], [], color="tab:blue", lw=0.8, marker=".", ms=3,
                          label="log10 kdscore")]
        if line is not None:
            handles.append(Line2D([], [], color="tab:red", ls="--", lw=0.8,
                                  label=f"threshold {self.threshold:g}"))
        figure.legend(handles=handles, loc="outside upper right", ncols=len(handles),
                      fontsize="small", frameon=False)
        figure.savefig(stream, format="png", dpi=120)
        plt.close(figure)
