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
            "--plot needs matplotlib; install it with: pip install 'keldra[plot]'"
        ) from None
    return pyplot, numpy


class TrackPlot:
    """Collects binned maxima of log10(kdscore) per record, then draws them."""

    def __init__(self, threshold: float):
        self.pyplot, self.numpy = require_matplotlib()
        self.threshold = threshold
        self.tracks = []  # (name, positions, bin width, maxima)
        self.left_out = 0

    def add(self, record, first: int, values) -> None:
        """values: the batch.SliceValues of start positions from `first` on."""
        np = self.numpy
        if first == 0 and record.positions:
            if len(self.tracks) >= MAX_PANELS:
                self.left_out += 1
            else:
                width = max(1, math.ceil(record.positions / BINS))
                bins = max(1, math.ceil(record.positions / width))
                name = display_name(record.name)
                self.tracks.append((name, record.positions, width, np.full(bins, np.nan)))
        if values is None or not len(values.start) or self.left_out:
            return
        name, _, width, maxima = self.tracks[-1]
        index = values.start // width
        # fmax ignores the NaN of bins not yet filled.
        np.fmax.at(maxima, index, np.log10(values.score))

    def save(self, stream) -> None:
        plt, np = self.pyplot, self.numpy
        panels = max(1, len(self.tracks))
        figure, axes = plt.subplots(panels, 1, figsize=(10, 2.2 * panels + 0.6),
                                    squeeze=False)
        for axis, (name, positions, width, maxima) in zip(axes[:, 0], self.tracks):
            centres = np.arange(len(maxima)) * width + (width - 1) / 2.0
            label = "score" if width == 1 else f"highest score per {width} bp"
            # Markers keep isolated bins visible when a threshold leaves gaps.
            axis.plot(centres, maxima, lw=0.8, marker=".", ms=3, color="tab:blue", label=label)
            if self.threshold > 0:
                axis.axhline(math.log10(self.threshold), color="tab:red", ls="--",
                             lw=0.8, label=f"threshold {self.threshold:g}")
            axis.legend(loc="upper right", fontsize="small")
            axis.set_title(f"{name} ({positions} start positions)", fontsize="medium")
            axis.set_ylabel("log10 kdscore")
            axis.set_xlim(0, max(positions, 1))
        axes[-1, 0].set_xlabel("start position (bp)")
        if not self.tracks:
            axes[0, 0].set_title("no records with start positions")
        figure.tight_layout()
        figure.savefig(stream, format="png", dpi=120)
        plt.close(figure)
