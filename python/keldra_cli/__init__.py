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


def __getattr__(name: str):
    # InternalFault: the one class every native fault of the process raises,
    # keldra.Engine's and a scan's alike (a BaseException, like SystemExit).
    # Looked up on first use: importing the package stays free of the module.
    if name == "InternalFault":
        from ._tracks import internal_fault

        return internal_fault()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
