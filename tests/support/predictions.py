"""Helpers on predictions shared by the module's tests and the hardening tests."""

import keldra


def joined(parts):
    """The columns of several predictions joined in order, as one Prediction."""
    columns = ([], [], [], [], [])
    for p in parts:
        for column, values in zip(columns, (p.start, p.end, p.kdscore, p.sequence, p.conformation)):
            column.extend(values)
    return keldra.Prediction(*columns)
