"""The `keldra` console command; `keldra scan` scores FASTA files.

Every failure ends in one line on standard error, `keldra scan: error: ...`,
and an exit status: 1 for input or output that cannot be used, 2 for
invalid options, 3 for an internal error (a bug: --debug or KELDRA_DEBUG=1
shows its traceback), 128 + N when signal N (SIGINT, SIGTERM, SIGHUP,
SIGPIPE) stopped the scan.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import time

from . import available_cores, keldra_version
from .fasta import display_name
from .formats import DEFAULT_FORMAT, FORMATS, batch_rows, kind_from_path, unique_names
from .parameters import (BIN_STATS, DEFAULT_MAXDN, DEFAULT_MINDN, DEFAULT_REPORT_TOP,
                         DEFAULT_THRESHOLD, MAX_BIN, plural, thread_count)

PROG = "keldra"
EXIT_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERNAL = 3


class UsageError(Exception):
    pass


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
                      help="bed: one interval per window (default); bedgraph: one value "
                           "per start position; tsv: every prediction column; gff3: one "
                           "feature per window; regions: merged calls as BED, one interval "
                           "per stretch of overlapping windows with its best window; "
                           "gff3-regions: the same as GFF3; bigwig: bedGraph's values as a "
                           "bigWig (default: from the ending of the -o name or of "
                           "--output-suffix: .bed .bedGraph .bg .tsv .gff3 .gff .bw .bigWig, "
                           "else bed)")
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
    scan.add_argument("--bin-stat", choices=BIN_STATS, default="mean",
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
                      help=f"top windows in the --report page (default {DEFAULT_REPORT_TOP})")
    scan.add_argument("-q", "--quiet", action="store_true",
                      help="no summary on standard error (warnings and errors still shown)")
    scan.add_argument("--debug", action="store_true",
                      help="show the traceback of an internal error (also KELDRA_DEBUG=1)")
    parser.commands = {"scan": scan}
    return parser


_active_bar = None


def warn(message: str) -> None:
    text = f"{PROG} scan: warning: {message}"
    if _active_bar is not None:
        _active_bar.write(text, file=sys.stderr)  # keeps the bar intact
    else:
        print(text, file=sys.stderr)


def circular_names(values: list[str]) -> set[bytes]:
    # Record names are bytes; a name given here as text means its bytes.
    return {os.fsencode(name.strip()) for value in values for name in value.split(",")
            if name.strip()}


def print_summary(table, started: float) -> None:
    """The records' table (summary.SummaryTable, closed) as prose on
    standard error, with the scan's seconds since `started`."""
    seconds = time.perf_counter() - started
    for row in table.rows:
        shape = "circular" if row.circular else "linear"
        line = (f"{display_name(row.record)}: {plural(row.length, 'base')}, {shape}, "
                f"{plural(row.windows, 'window')}")
        if row.ambiguity:
            detail = ", ".join(f"{code}={count}" for code, count in row.ambiguity.items())
            line += f"; {plural(row.ambiguous, 'ambiguity code')} scored as N ({detail})"
        print(f"{PROG} scan: {line}", file=sys.stderr)
    totals = table.totals
    rate = totals.length / seconds if seconds > 0 else 0.0
    print(f"{PROG} scan: {plural(totals.records, 'record')}, {plural(totals.length, 'base')}, "
          f"{plural(totals.windows, 'window')} reported in {seconds:.2f} s "
          f"({rate:,.0f} bases/s)", file=sys.stderr)


class ProgressBar:
    """A tqdm bar on a terminal (see progress_bar), per record."""

    def __init__(self, bar):
        self.bar = bar

    def write(self, step) -> None:
        for piece, record, _, _ in step.slices():
            if piece.opens:  # a new record: its own total and rate
                self.bar.reset(total=record.scanned)
                self.bar.set_description(display_name(record.name), refresh=False)
            self.bar.update(piece.last - piece.first)

    def close(self) -> None:
        pass


class PlotCollector:
    """Hands each slice's values to the --plot picture."""

    def __init__(self, plot):
        self.plot = plot

    def write(self, step) -> None:
        for piece, record, _, values in step.slices():
            self.plot.add(record, piece.opens, values)

    def close(self) -> None:
        pass


def progress_bar():
    """A tqdm bar on a terminal, None otherwise."""
    if not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(unit="bp", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                leave=False)


def cluster_executor(args):
    """The Dask cluster of --cluster, connected, as a context manager
    (entered, None for a local scan)."""
    if args.cluster is None:
        return contextlib.nullcontext()
    from .cluster import ClusterUsageError, executor_for_command

    if args.threads is not None:
        raise UsageError("--threads does not apply with --cluster: "
                         "the workers have their own (dask worker --nthreads)")
    try:
        return executor_for_command(args.cluster, args.cluster_timeout)
    except ClusterUsageError as error:
        raise UsageError(str(error)) from None


def output_kind(args) -> tuple[str, bool, str]:
    """The format (-f, else the output name's ending, else bed), whether
    the output is BGZF-compressed (a name ending in .gz) and, with
    --output-dir, the ending of the output names."""
    if args.output_dir is None:
        if args.output_suffix is not None:
            raise UsageError("--output-suffix applies with --output-dir only")
        option, name = "--output", args.output
    else:
        if args.output != "-":
            raise UsageError("--output and --output-dir: give one of them")
        option, name = "--output-suffix", "x" + (args.output_suffix or "")
        if args.output_suffix is not None and (
                not args.output_suffix or os.sep in args.output_suffix):
            raise UsageError(f"--output-suffix {args.output_suffix!r}: give the ending of a "
                             "file name (e.g. .bed.gz)")
    named, bgzf = kind_from_path(name)
    kind = args.format or named or DEFAULT_FORMAT
    if FORMATS[kind].binary and bgzf:
        shown = args.output if option == "--output" else args.output_suffix
        raise UsageError(f"{option} {shown!r}: a bigWig is compressed already; "
                         "drop the '.gz'")
    if FORMATS[kind].binary and name == "-" and sys.stdout.isatty():
        raise UsageError("a bigWig is binary: give -o FILE.bw or redirect standard output")
    ending = args.output_suffix or FORMATS[kind].ending
    return kind, bgzf, ending


def per_input_paths(args, ending: str) -> list[str]:
    """The outputs of --output-dir, one per input, after making the folder;
    two inputs that would write one file are a usage error."""
    from .output import OutputError
    from .per_input import output_paths

    folder = args.output_dir
    if not folder:
        raise UsageError("--output-dir: empty folder name")
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:
        raise OutputError(f"{folder}: cannot write: not a directory") from None
    except OSError as error:
        raise OutputError(f"{folder}: cannot make the folder: "
                          f"{(error.strerror or str(error)).lower()}") from None
    paths = output_paths(args.inputs, folder, ending)
    first: dict[str, str] = {}
    for source, path in zip(args.inputs, paths):
        key = os.path.realpath(path)
        if key in first:
            raise UsageError(f"--output-dir: {first[key]} and {source} would both be "
                             f"written to {path}")
        first[key] = source
    return paths


def scan_params(args, kind: str, plot: bool):
    """The one parameter set of the scan; the module's own errors for
    invalid parameters become usage errors. Every scan gets the slices'
    summaries: the records' table (summary.py) is what the scan says at the
    end, and what --summary and --report write."""
    from .parameters import Params

    form = FORMATS[kind]
    if args.log10 and not form.log10:
        takers = " and ".join(f.name for f in FORMATS.values() if f.log10)
        raise UsageError(f"--log10 applies to --format {takers} only")
    if args.bin_size > 1 and not form.bins:
        takers = " and ".join(f.name for f in FORMATS.values() if f.bins)
        raise UsageError(f"--bin-size applies to --format {takers} only")
    if args.bin_size > MAX_BIN:
        raise UsageError(f"--bin-size {args.bin_size}: at most {MAX_BIN} bases")
    try:
        return Params(args.mindn, args.maxdn, args.threshold, batch_rows(kind, args.bin_size),
                      log10=args.log10, values=plot, mask_n=args.mask_n, summary=True,
                      bin_size=args.bin_size, bin_stat=args.bin_stat)
    except OverflowError as error:
        raise UsageError(f"--mindn {args.mindn}, --maxdn {args.maxdn}: {error}") from None
    except (ValueError, TypeError) as error:
        raise UsageError(str(error)) from None


def run_scan(args) -> int:
    from .fasta import InputError
    from .output import OutputFile
    from .per_input import PerInputWriter
    from .regions import regions_from
    from .scan import RecordSource, run, write_track

    if args.inputs.count("-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    kind, bgzf, ending = output_kind(args)
    if args.log10 and not FORMATS[kind].log10:
        scan_params(args, kind, False)  # says why
    paths = per_input_paths(args, ending) if args.output_dir is not None else [args.output]
    option = "--output" if args.output_dir is None else "--output-dir"
    written = [(option, path) for path in paths]
    written += [("--plot", args.plot), ("--summary", args.summary), ("--report", args.report)]
    for option, path in written:
        if path and path != "-" and any(_same_file(path, source) for source in args.inputs):
            raise UsageError(f"{option} {path} is an input file; the scan would replace it")
    named: dict[str, str] = {}
    for option, path in written:
        if path and path != "-":
            real = os.path.realpath(path)
            if real in named:
                raise UsageError(f"{named[real]} and {option} name the same file")
            named[real] = option
    if args.summary:
        from .summary import table_format

        try:
            table_format(args.summary)
        except ValueError as error:
            raise UsageError(f"--summary {error}") from None
    plot = None
    if args.plot:
        from .plot import PlotUnavailable, TrackPlot

        try:
            # A values kind with --log10 hands the plot log10 scores.
            plot = TrackPlot(args.threshold,
                             log10=args.log10 and batch_rows(kind, args.bin_size) == "values")
        except PlotUnavailable as error:
            raise UsageError(str(error)) from None
    if args.report:
        from .report import ReportUnavailable, check_name, igv_script

        try:
            check_name(args.report)
            igv_script()
        except ValueError as error:
            raise UsageError(f"--report {error}") from None
        except ReportUnavailable as error:
            raise UsageError(str(error)) from None
    report = bool(args.report)
    params = scan_params(args, kind, plot is not None or report)
    regions = regions_from(args.region, args.regions)
    threads = thread_count(args.threads, lambda text: note("--" + text))

    unique = unique_names(kind, bgzf)
    if unique and args.output_dir is None and len(args.inputs) > 1:
        unique += " (--output-dir DIR writes one output per input file)"
    source = RecordSource(args.inputs, args.circular or circular_names(args.circular_records),
                          args.maxdn, strict=args.iupac == "error", warn=warn,
                          header_lines=not FORMATS[kind].binary, unique_names=unique,
                          names_per_input=args.output_dir is not None)
    if report:
        from .report import Report, SequenceTap

        tap = SequenceTap(source)
        page = Report(params, tap, args.report_top)
    from .summary import SummaryTable

    started = time.perf_counter()
    # The page keeps the table it shows.
    table = page.table if report else SummaryTable()
    global _active_bar
    with contextlib.ExitStack() as outputs:
        # Opened first, so a path that cannot be written stops the scan at once;
        # what is not committed is discarded on the way out.
        if args.output_dir is None:
            output = outputs.enter_context(OutputFile(args.output))
        else:
            output = outputs.enter_context(PerInputWriter(paths, kind, bgzf, threads, warn,
                                                          params.bin_size, params.bin_stat))
        picture = outputs.enter_context(OutputFile(args.plot, "--plot")) if plot else None
        table_file = None
        if args.summary:
            table_file = outputs.enter_context(OutputFile(args.summary, "--summary"))
        page_file = outputs.enter_context(OutputFile(args.report, "--report")) if report else None
        executor = outputs.enter_context(cluster_executor(args))
        if executor is not None:
            threads = executor.threads
        bar = _active_bar = progress_bar()
        observers = [page if report else table]
        if plot is not None:
            observers.append(PlotCollector(plot))
        if bar is not None:
            observers.append(ProgressBar(bar))
        records = tap if report else source
        try:
            if args.output_dir is None:
                write_track(records, params, kind, output, bgzf, threads, args.slice_size,
                            executor, tuple(observers), regions)
            else:
                try:
                    run(records, params, [output, *observers], threads, args.slice_size,
                        executor, regions)
                except InputError:
                    output.keep_before(source.reading)
                    raise
        finally:
            _active_bar = None
            if bar is not None:
                bar.close()
        output.commit()
        if table_file is not None:
            table_file.stream.write(table.data(args.summary))
            table_file.commit()
        if page_file is not None:
            from .report import made_by

            page_file.stream.write(page.page(made_by(
                args.inputs, params, keldra_version(), _options_text(args))).encode("utf-8"))
            page_file.commit()
        for name in source.missing():
            warn(f"--circular-records: no record named '{display_name(name)}'")
        if plot is not None:
            plot.save(picture.stream)
            picture.commit()
            if plot.left_out:
                warn(f"--plot: drew the first {len(plot.tracks)} records, "
                     f"left out {plot.left_out}")
    if not args.quiet:
        print_summary(table, started)
    return 0


def _options_text(args) -> str:
    """The options that change what a page shows, as given."""
    parts = []
    if args.circular:
        parts.append("--circular")
    parts += [f"--circular-records {value}" for value in args.circular_records]
    parts += [f"--region {value}" for value in args.region]
    parts += [f"--regions {value}" for value in args.regions]
    if args.iupac != "n":
        parts.append(f"--iupac {args.iupac}")
    return " ".join(parts)


def _same_file(one: str, other: str) -> bool:
    try:
        return other != "-" and os.path.samefile(one, other)
    except OSError:
        return False


def note(message: str) -> None:
    print(f"{PROG} scan: note: {message}", file=sys.stderr)


def _quiet_broken_pipe() -> int:
    # The reader of standard output went away (e.g. `| head`): no message,
    # and no second failure when the interpreter flushes standard output.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 128 + signal.SIGPIPE


def main(argv: list[str] | None = None) -> int:
    from .process import guard_standard_streams, install_stop_handlers, share_allocator_arenas

    install_stop_handlers()  # again, for callers of main() other than the command
    guard_standard_streams()
    share_allocator_arenas()  # before the first thread
    parser = build_parser()
    args, unknown = parser.parse_known_args(argv)
    if unknown:  # said by the command's parser, so the message names the command
        parser.commands[args.command].error(f"unrecognized arguments: {' '.join(unknown)}")
    debug = args.debug or os.environ.get("KELDRA_DEBUG", "") not in ("", "0")
    from .fasta import InputError
    from .output import OutputError
    from .regions import RegionError
    from .threads import ThreadStartError

    input_errors: tuple[type[Exception], ...] = (InputError, OutputError)
    if args.cluster is not None:  # only then: the cluster module costs a scan 15 ms
        from .cluster import ClusterError

        input_errors += (ClusterError,)

    try:
        return run_scan(args)
    except (UsageError, RegionError) as error:
        return fail(f"{error} (see '{PROG} scan --help')", EXIT_USAGE)
    except input_errors as error:
        return fail(str(error), EXIT_INPUT)
    except BrokenPipeError:
        return _quiet_broken_pipe()
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        return fail(f"{where}{(error.strerror or str(error)).lower()}", EXIT_INPUT)
    except MemoryError as error:
        if debug:
            raise
        detail = f": {str(error).splitlines()[0]}" if str(error) else ""
        hint = " (try fewer --threads)" if isinstance(error, ThreadStartError) else ""
        return fail(f"out of memory{detail}{hint}", EXIT_INPUT)
    except KeyboardInterrupt:  # raised by code rather than by a Ctrl-C
        return fail("interrupted", 128 + signal.SIGINT)
    except BaseException as error:  # the module's InternalFault is a BaseException
        if debug or isinstance(error, (SystemExit, GeneratorExit)):
            raise
        detail = str(error).splitlines()[0] if str(error) else ""
        return fail(f"internal error: {type(error).__name__}"
                    f"{': ' + detail if detail else ''} (run with --debug for the "
                    "traceback and report it)", EXIT_INTERNAL)


def fail(message: str, status: int) -> int:
    print(f"{PROG} scan: error: {message}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
