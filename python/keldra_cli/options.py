"""The options of `keldra scan`, as the command line gives them.

The defaults are those of the request (request.py, parameters.py) and the
format list is the format table's (formats.py); nothing here decides what a
scan does.
"""

from __future__ import annotations

import argparse
import re

from . import available_cores, keldra_version
from .formats import FORMATS, format_help
from .parameters import (BIN_STATS, DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_REPORT_TOP,
                         DEFAULT_THRESHOLD, DEFAULT_VALUE_AT, MAX_REPORT_TOP, VALUE_AT)

PROG = "keldra"
EXIT_USAGE = 2
EXAMPLES = """examples:
  keldra scan genome.fa --threshold 500 -o calls.bed
  keldra scan genome.fa -f regions --threshold 500 --genes genes.gff3 -o calls.regions.bed
  keldra scan plasmid.fa --circular -o plasmid.bw --report plasmid.html"""


class Parser(argparse.ArgumentParser):
    """Option errors in one line, without the usage text, with the closest
    option or choice when one was mistyped."""

    def error(self, message: str):
        choice = re.search(r"invalid choice: '([^']*)' \(choose from (.*)\)$", message)
        if choice is not None:
            offered = re.findall(r"'([^']*)'", choice[2])
            message += did_you_mean(choice[1], offered)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} "
                              f"(see '{self.prog} --help')\n")

    def unrecognized(self, unknown: list[str]):
        """The error for arguments the parser does not know."""
        options = [o for action in self._actions for o in action.option_strings]
        hint = next((did_you_mean(arg.split("=", 1)[0], options) for arg in unknown
                     if arg.startswith("-") and did_you_mean(arg.split("=", 1)[0], options)), "")
        self.error(f"unrecognized arguments: {' '.join(unknown)}{hint}")


def did_you_mean(given: str, offered: list[str]) -> str:
    """' (did you mean X?)' for the closest of `offered`, or ''."""
    import difflib

    close = difflib.get_close_matches(given, offered, n=1, cutoff=0.8)
    return f" (did you mean {close[0]}?)" if close else ""


class VersionAction(argparse.Action):
    """--version, looked up only when asked: reading the installed metadata
    costs every scan 50 ms of start-up."""

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{PROG} {keldra_version()}")  # on standard output, as --help is
        parser.exit(0)


def whole_number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < least:
        wanted = "at least 1" if least == 1 else f"{least} or more"
        raise argparse.ArgumentTypeError(f"must be {wanted} (got {value})")
    return value


def positive_int(text: str) -> int:
    return whole_number(text, 1)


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
    return whole_number(text, 0)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog=PROG, description="Z-DNA propensity of DNA sequences.")
    parser.add_argument("--version", action=VersionAction, nargs=0,
                          help="show program's version number and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=Parser)
    scan = commands.add_parser(
        "scan", help="score FASTA records and write a track",
        description="Score every start position of every FASTA record and write\n"
                    "the windows whose score reaches the threshold.",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = scan.add_argument_group("input")
    scoring = scan.add_argument_group("scoring")
    output = scan.add_argument_group("output")
    genes = scan.add_argument_group("gene models")
    performance = scan.add_argument_group("performance")
    cluster = scan.add_argument_group("cluster")
    scan.add_argument("--version", action=VersionAction, nargs=0,
                      help="show program's version number and exit")
    source.add_argument("inputs", nargs="+", metavar="FASTA",
                        help="FASTA file, plain or compressed (gzip, bgzip, xz, bzip2); "
                             "'-' reads standard input")
    output.add_argument("-o", "--output", metavar="FILE", action="append", default=None,
                        help="output file (default: standard output); a name ending in "
                             ".gz is written BGZF-compressed; repeatable: every output from "
                             "one scan, each of the format its ending names, or FORMAT:FILE "
                             "(e.g. -o calls.bed -o track.bw -o regions:merged.bed)")
    output.add_argument("--output-dir", metavar="DIR",
                        help="one output per input file, in DIR (made if missing), named "
                             "after the input: assemblies/one.fna.gz gives DIR/one.bed "
                             "(the format's ending; standard input gives DIR/stdin.bed)")
    output.add_argument("--output-suffix", metavar="SUFFIX", action="append", default=None,
                        help="with --output-dir: the ending of every output name instead of "
                             "the format's, which chooses the format and BGZF as an -o name "
                             "does (e.g. .bed.gz); repeatable, as -o is")
    output.add_argument("-f", "--format", choices=tuple(FORMATS), metavar="FORMAT",
                        default=None,
                        help=format_help())
    scoring.add_argument("--mindn", type=positive_int, default=DEFAULT_MINDN,
                         help=f"shortest window, in dinucleotides (default {DEFAULT_MINDN})")
    scoring.add_argument("--maxdn", type=positive_int, default=DEFAULT_MAXDN,
                         help=f"longest window, in dinucleotides (default {DEFAULT_MAXDN})")
    scoring.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD,
                         help=f"lowest score reported (default {DEFAULT_THRESHOLD}: every "
                              "start position)")
    source.add_argument("--circular", action="store_true",
                        help="treat every record as circular")
    source.add_argument("--circular-records", action="append", default=[], metavar="NAME[,NAME]",
                        help="treat these records as circular (repeatable)")
    source.add_argument("--region", action="append", default=[], metavar="NAME[:START-END]",
                        help="score only these start positions, 1-based and inclusive "
                             "(NAME alone: the whole record; repeatable)")
    source.add_argument("--regions", action="append", default=[], metavar="FILE.bed",
                        help="score only the start positions of these BED regions "
                             "(0-based, half-open; repeatable)")
    scoring.add_argument("--mask-n", action="store_true",
                         help="no row and no value for a start position whose window holds N")
    source.add_argument("--iupac", choices=("n", "error"), default="n",
                        help="ambiguity codes R Y K M S W B D H V and U: score as N and "
                             "count them (default), or stop with an error")
    # -p as deepTools has it, -@ as samtools has it.
    performance.add_argument("--threads", "-p", "-@", type=positive_int, default=None, metavar="N",
                             help=f"scoring threads (default: all cores, here {available_cores()})")
    performance.add_argument("--slice-size", type=positive_int, default=None, metavar="N",
                             help="start positions per parallel slice (default: chosen per record)")
    cluster.add_argument("--cluster", metavar="ADDRESS",
                         help="score on the Dask cluster whose scheduler is at ADDRESS "
                              "(tcp://host:8786, or the file of dask scheduler --scheduler-file); "
                              "needs Dask here and keldra with Dask on the workers")
    cluster.add_argument("--cluster-timeout", type=positive_seconds, default=30.0,
                         metavar="SECONDS",
                         help="with --cluster: stop when the scheduler cannot be reached, or has "
                              "no workers, for this long (default 30)")
    output.add_argument("--bin-size", type=positive_int, default=1, metavar="N",
                        help="bedGraph and bigWig: one value per N bases (default 1)")
    output.add_argument("--bin-stat", choices=BIN_STATS, default=None,
                        help="the value of a bin: the mean (default) or the maximum of the "
                             "values starting in it")
    output.add_argument("--value-at", choices=VALUE_AT, default=None,
                        help="bedGraph and bigWig: where a window's score sits: at its start "
                             f"({DEFAULT_VALUE_AT}, the default), its centre base (center), or "
                             "on every base it covers (cover); a base under several takes "
                             "the highest")
    output.add_argument("--track-line", action="store_true",
                        help="bedGraph: a track line first, for genome browsers: bars, a fixed "
                             "view range (0-1000, or -1 to 7 with --log10)")
    output.add_argument("--igv-session", metavar="FILE.xml",
                        help="also write a session of the desktop genome browser: the input "
                             "as its genome, the tracks with a data range that shows them")
    output.add_argument("--log10", action="store_true",
                        help="bedGraph and bigWig values as log10(kdscore)")
    output.add_argument("--plot", metavar="FILE.png",
                        help="also draw log10 score along each record (needs matplotlib)")
    output.add_argument("--summary", metavar="FILE.tsv|FILE.json",
                        help="also write a table of the records (length, windows, bases "
                             "covered, best window, N and ambiguity counts, seconds) and "
                             "their totals, as TSV or JSON by the name's ending")
    output.add_argument("--report", metavar="FILE.html",
                        help="also write a page to open in a browser, offline: the records' "
                             "table, a genome-wide view of each, and the top windows, each "
                             "in a genome-browser view (needs igv-notebook)")
    output.add_argument("--report-top", type=positive_int, default=DEFAULT_REPORT_TOP,
                        metavar="N",
                        help=f"top calls in the --report page (default {DEFAULT_REPORT_TOP}, "
                             f"at most {MAX_REPORT_TOP})")
    # Gene models: the merged calls in the terms of an annotation (docs/cli.md).
    genes.add_argument("--genes", metavar="FILE.gff3|FILE.gtf|FILE.gbk",
                       help="regions and gff3-regions: annotate every call with the nearest "
                            "gene of this GFF3, GTF, GenBank or EMBL file (plain or gzipped; "
                            "a GenBank input may name itself), its distance, the distances "
                            "from its TSS and TES, and a feature class")
    genes.add_argument("--promoter", type=reach_pair, default=None, metavar="UP,DOWN",
                       help="with --genes: the promoter, UP bases upstream to DOWN bases "
                            "downstream of a TSS (default 1000,100)")
    genes.add_argument("--downstream", type=bases, default=None, metavar="N",
                       help="with --genes: the downstream class reaches N bases past a "
                            "transcript's end (default 1000)")
    scan.add_argument("-q", "--quiet", action="store_true",
                      help="no summary on standard error (warnings and errors still shown)")
    scan.add_argument("--debug", action="store_true",
                      help="show the traceback of an internal error (also KELDRA_DEBUG=1)")
    completion = commands.add_parser(
        "completion", help="print a shell completion script",
        description="Print the completion script for SHELL: "
                    'eval "$(keldra completion bash)" in ~/.bashrc, or zsh in ~/.zshrc.')
    completion.add_argument("shell", choices=("bash", "zsh"), metavar="SHELL",
                                  help="bash or zsh")
    parser.commands = {"scan": scan, "completion": completion}
    return parser
