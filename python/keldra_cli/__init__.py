"""Command-line tools around the keldra module: `keldra scan` scores FASTA files."""

import os


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def keldra_version() -> str:
    """The installed keldra's version ("unknown" when it is not installed)."""
    from importlib import metadata  # here: costs every scan 50 ms of start-up

    try:
        return metadata.version("keldra")
    except metadata.PackageNotFoundError:
        return "unknown"
