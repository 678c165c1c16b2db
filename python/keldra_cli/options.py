"""The options of `keldra scan`, as the command line gives them.

The defaults are those of the request (request.py, parameters.py) and the
format list is the format table's (formats.py); nothing here decides what a
scan does.
"""

from __future__ import annotations

import argparse

from . import available_cores, keldra_version
from .formats import FORMATS, format_help
from .parameters import (BIN_STATS, DEFAULT_MAXDN, DEFAULT_MINDN,
                         DEFAULT_REPORT_TOP, DEFAULT_THRESHOLD, MAX_REPORT_TOP)

PROG = "keldra"
EXIT_USAGE = 2


class Parser(argparse.ArgumentParser):
    """Option errors in one line, without the usage text."""

    def error(self, message: str):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} "
                              f"(see '{self.prog} --help')\n")


class VersionAction(argparse.Action):
    """--version, looked up only when asked: reading the installed metadata
    costs every scan 50 ms of start-up."""

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{PROG} {keldra_version()}")  # on standard output, as --help is
        parser.exit(0)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 (got {value})")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds (got {text})")
    return value


def reach_pair(text: str) -> tuple[int, int]:
    """--promoter UP,DOWN: bases upstream and downstream of a TSS."""
    parts = text.split(",")
    try:
        up, down = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"give UP,DOWN in bases (e.g. 1000,100), not "
                                         f"{text!r}") from None
    if up < 0 or down < 0 or up + down < 1:
        raise argparse.ArgumentTypeError(f"UP and DOWN must be 0 or more, not both 0 "
                                         f"(got {text})")
    return up, down


def bases(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more (got {value})")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog=PROG, description="Z-DNA propensity of DNA sequences.")
    parser.add_argument("--version", action=VersionAction, nargs=0,
                        help="show program's version number and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=Parser)
    scan = commands.add_parser(
        "scan", help="score FASTA records and write a track",
        description="Score every start position of every FASTA record and write "
                    "the windows whose score reaches the threshold.")
    scan.add_argument("--version", action=VersionAction, nargs=0,
                      help="show program's version number and exit")
    scan.add_argument("inputs", nargs="+", metavar="FASTA",
                      help="FASTA file, plain or compressed (gzip, bgzip, xz, bzip2); "
                           "'-' reads standard input")
    scan.add_argument("-o", "--output", metavar="FILE", default="-",
                      help="output file (default: standard output); a name ending in "
                           ".gz is written BGZF-compressed")
    scan.add_argument("--output-dir", metavar="DIR",
                      help="one output per input file, in DIR (made if missing), named "
                           "after the input: assemblies/one.fna.gz gives DIR/one.bed "
                           "(the format's ending; standard input gives DIR/stdin.bed)")
    scan.add_argument("--output-suffix", metavar="SUFFIX",
                      help="with --output-dir: the ending of every output name instead of "
                           "the format's, which chooses the format and BGZF as an -o name "
                           "does (e.g. .bed.gz)")
    scan.add_argument("-f", "--format", choices=tuple(FORMATS),
                      default=None,
                      help=format_help())
    scan.add_argument("--mindn", type=positive_int, default=DEFAULT_MINDN,
                      help=f"shortest window, in dinucleotides (default {DEFAULT_MINDN})")
    scan.add_argument("--maxdn", type=positive_int, default=DEFAULT_MAXDN,
                      help=f"longest window, in dinucleotides (default {DEFAULT_MAXDN})")
    scan.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD,
                      help=f"lowest score reported (default {DEFAULT_THRESHOLD}: every "
                           "start position)")
    scan.add_argument("--circular", action="store_true",
                      help="treat every record as circular")
    scan.add_argument("--circular-records", action="append", default=[], metavar="NAME[,NAME]",
                      help="treat these records as circular (repeatable)")
    scan.add_argument("--region", action="append", default=[], metavar="NAME[:START-END]",
                      help="score only these start positions, 1-based and inclusive "
                           "(NAME alone: the whole record; repeatable)")
    scan.add_argument("--regions", action="append", default=[], metavar="FILE.bed",
                      help="score only the start positions of these BED regions "
                           "(0-based, half-open; repeatable)")
    scan.add_argument("--mask-n", action="store_true",
                      help="no row and no value for a start position whose window holds N")
    scan.add_argument("--iupac", choices=("n", "error"), default="n",
                      help="ambiguity codes R Y K M S W B D H V and U: score as N and "
                           "count them (default), or stop with an error")
    # -p as deepTools has it, -@ as samtools has it.
    scan.add_argument("--threads", "-p", "-@", type=positive_int, default=None, metavar="N",
                      help=f"scoring threads (default: all cores, here {available_cores()})")
    scan.add_argument("--slice-size", type=positive_int, default=None, metavar="N",
                      help="start positions per parallel slice (default: chosen per record)")
    scan.add_argument("--cluster", metavar="ADDRESS",
                      help="score on the Dask cluster whose scheduler is at ADDRESS "
                           "(tcp://host:8786, or the file of dask scheduler --scheduler-file); "
                           "needs Dask here and keldra with Dask on the workers")
    scan.add_argument("--cluster-timeout", type=positive_seconds, default=30.0,
                      metavar="SECONDS",
                      help="with --cluster: stop when the scheduler cannot be reached, or has "
                           "no workers, for this long (default 30)")
    scan.add_argument("--bin-size", type=positive_int, default=1, metavar="N",
                      help="bedGraph and bigWig: one value per N bases (default 1)")
    scan.add_argument("--bin-stat", choices=BIN_STATS, default=None,
                      help="the value of a bin: the mean (default) or the maximum of the "
                           "values starting in it")
    scan.add_argument("--log10", action="store_true",
                      help="bedGraph and bigWig values as log10(kdscore)")
    scan.add_argument("--plot", metavar="FILE.png",
                      help="also draw log10 score along each record (needs matplotlib)")
    scan.add_argument("--summary", metavar="FILE.tsv|FILE.json",
                      help="also write a table of the records (length, windows, bases "
                           "covered, best window, N and ambiguity counts, seconds) and "
                           "their totals, as TSV or JSON by the name's ending")
    scan.add_argument("--report", metavar="FILE.html",
                      help="also write a page to open in a browser, offline: the records' "
                           "table, a genome-wide view of each, and the top windows, each "
                           "in a genome-browser view (needs igv-notebook)")
    scan.add_argument("--report-top", type=positive_int, default=DEFAULT_REPORT_TOP,
                      metavar="N",
                      help=f"top windows in the --report page (default {DEFAULT_REPORT_TOP}, "
                           f"at most {MAX_REPORT_TOP})")
    # Gene models: the merged calls in the terms of an annotation (docs/cli.md).
    scan.add_argument("--genes", metavar="FILE.gff3|FILE.gtf",
                      help="regions and gff3-regions: annotate every call with the nearest "
                           "gene of this GFF3 or GTF (plain or gzipped), its distance, the "
                           "distances from its TSS and TES, and a feature class")
    scan.add_argument("--promoter", type=reach_pair, default=None, metavar="UP,DOWN",
                      help="with --genes: the promoter, UP bases upstream to DOWN bases "
                           "downstream of a TSS (default 1000,100)")
    scan.add_argument("--downstream", type=bases, default=None, metavar="N",
                      help="with --genes: the downstream class reaches N bases past a "
                           "transcript's end (default 1000)")
    scan.add_argument("-q", "--quiet", action="store_true",
                      help="no summary on standard error (warnings and errors still shown)")
    scan.add_argument("--debug", action="store_true",
                      help="show the traceback of an internal error (also KELDRA_DEBUG=1)")
    parser.commands = {"scan": scan}
    return parser
