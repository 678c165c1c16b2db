"""`keldra scan` run: its options (options.py) turned into one scan request
(request.py), the outputs checked and opened, the scan run into them.

Usage errors are found before any output is opened; the outputs are
committed only after the scan has written every row.
"""

from __future__ import annotations

import contextlib
import os
import sys
import time

from . import keldra_version, terminal
from .fasta import display_name
from .formats import DEFAULT_FORMAT, FORMATS, format_of, kind_from_path
from .request import COMMAND, Output, RequestError, choose_output, make_request
from .terminal import note, progress_bar, warn


class UsageError(Exception):
    pass


def circular_names(values: list[str]) -> set[bytes]:
    # Record names are bytes; a name given here as text means its bytes.
    return {os.fsencode(name.strip()) for value in values for name in value.split(",")
            if name.strip()}


class PlotCollector:
    """Hands each slice's values to the --plot picture."""

    def __init__(self, plot):
        self.plot = plot

    def write(self, step) -> None:
        for item in step.slices():
            piece, record, values = item.piece, item.record, item.values
            self.plot.add(record, piece.opens, values)

    def close(self) -> None:
        pass


def cluster_executor(args):
    """The Dask cluster of --cluster, connected, as a context manager
    (entered, None for a local scan)."""
    if args.cluster is None:
        return contextlib.nullcontext()
    from .cluster import ClusterUsageError, executor_for_command

    try:
        return executor_for_command(args.cluster, args.cluster_timeout)
    except ClusterUsageError as error:
        raise UsageError(str(error)) from None


def split_format(text: str) -> tuple[str | None, str]:
    """FORMAT:PATH as (FORMAT, PATH) when FORMAT names a format (the way to
    give several outputs formats of no ending of their own), else (None, text)."""
    named, colon, rest = text.partition(":")
    if colon and rest and named in FORMATS:
        return named, rest
    return None, text


def output_choices(args) -> list[tuple[Output, str]]:
    """Every track of the scan with its path (-o, repeatable) or, with
    --output-dir, the ending of its names (--output-suffix, repeatable):
    the format is -f (one output), FORMAT: before the name, else the name's
    ending, else bed; BGZF for a name ending in .gz. --bin-size, --bin-stat
    and --log10 apply to every track whose format takes them."""
    given = args.output or ["-"]
    if args.output_dir is None:
        if args.output_suffix is not None:
            raise UsageError("--output-suffix applies with --output-dir only")
        option, names = "--output", given
    else:
        if args.output is not None:
            raise UsageError("--output and --output-dir: give one of them")
        option, names = "--output-suffix", args.output_suffix or [None]
    if len(names) > 1 and args.format is not None:
        raise UsageError(f"-f chooses the format of one output; for several, give each "
                         f"{option} as FORMAT:NAME (e.g. regions:calls.bed)")
    if len(names) > 1 and names.count("-") > 1:
        raise UsageError("standard output can take one output only")
    several = len(names) > 1
    choices = []
    for text in names:
        forced, name = split_format(text) if text is not None else (None, None)
        if option == "--output-suffix":
            if name is not None and (not name or os.sep in name):
                raise UsageError(f"--output-suffix {name!r}: give the ending of a file name "
                                 "(e.g. .bed.gz)")
            path, shown = "x" + (name or ""), name
        else:
            path, shown = name, name
        chosen = forced or args.format
        form = FORMATS[format_of(path, chosen)[0]]
        # With several tracks an option of values applies where it can.
        try:
            choice = choose_output(
                path, chosen,
                bin_size=args.bin_size if form.bins or not several else 1,
                bin_stat=args.bin_stat if form.bins or not several else None,
                log10=args.log10 and (form.log10 or not several),
                track_line=args.track_line and (form.name == "bedgraph" or not several),
                value_at=args.value_at if form.placed or not several else None,
                spelling=COMMAND, option=option, shown=shown)
        except RequestError as error:
            raise UsageError(str(error)) from None
        if form.binary and path == "-" and sys.stdout.isatty():
            raise UsageError("a bigWig is binary: give -o FILE.bw or redirect standard output")
        choices.append((choice, name if option == "--output" else (name or form.ending)))
    if several:
        if args.track_line and not any(c.format == "bedgraph" for c, _ in choices):
            raise UsageError("--track-line applies to --format bedgraph only")
        for flag, name, applies in (("--log10", args.log10, "log10"),
                                    ("--bin-size", args.bin_size > 1, "bins"),
                                    ("--bin-stat", args.bin_stat is not None, "bins"),
                                    ("--value-at", args.value_at is not None, "placed")):
            takers = [f.name for f in FORMATS.values() if getattr(f, applies)]
            if name and not any(getattr(FORMATS[c.format], applies) for c, _ in choices):
                raise UsageError(f"{flag} applies to --format {' and '.join(takers)} only")
    return choices


def unnamed_formats(args) -> list[str]:
    """The warnings for output names whose ending names no format (the
    default is written)."""
    if args.format is not None:
        return []
    option, names = (("--output", args.output or []) if args.output_dir is None
                     else ("--output-suffix", args.output_suffix or []))
    said = []
    for text in names:
        forced, shown = split_format(text)
        if forced is not None or shown == "-":
            continue
        stem = os.path.basename(shown)
        if stem.lower().endswith(".gz"):
            stem = stem[:-3]
        if not os.path.splitext("x" + stem)[1] or kind_from_path(shown)[0] is not None:
            continue
        said.append(f"{option} {shown}: its ending names no format; writing "
                    f"{DEFAULT_FORMAT} (-f chooses one)")
    return said


def command_request(args, choices: list[Output], values: bool):
    """The one request of the scan. Every scan gets the slices' summaries:
    the records' table (summary.py) is what the scan says at the end, and
    what --summary and --report write."""
    if args.cluster is not None and args.threads is not None:
        raise UsageError("--threads does not apply with --cluster: "
                         "the workers have their own (dask worker --nthreads)")
    try:
        return make_request(mindn=args.mindn, maxdn=args.maxdn, threshold=args.threshold,
                            outputs=tuple(choices),
                            circular=args.circular or circular_names(args.circular_records),
                            regions=args.region, region_files=args.regions,
                            mask_n=args.mask_n, threads=args.threads,
                            slice_size=args.slice_size, strict=args.iupac == "error",
                            values=values, summary=True, spelling=COMMAND, note=note,
                            warn=warn, genes=args.genes, promoter=args.promoter,
                            downstream=args.downstream)
    except RequestError as error:
        raise UsageError(str(error)) from None


def per_input_paths(args, ending: str) -> list[str]:
    """The outputs of --output-dir, one per input; two inputs that would
    write one file are a usage error. The folder is made later (make_folder),
    once every option is known good."""
    from .per_input import output_paths

    folder = args.output_dir
    if not folder:
        raise UsageError("--output-dir: empty folder name")
    paths = output_paths(args.inputs, folder, ending)
    first: dict[str, str] = {}
    for source, path in zip(args.inputs, paths):
        key = os.path.realpath(path)
        if key in first:
            raise UsageError(f"--output-dir: {first[key]} and {source} would both be "
                             f"written to {path}")
        first[key] = source
    return paths


@contextlib.contextmanager
def made_folder(folder: str):
    """The --output-dir folder, made when missing; a folder made here and
    left empty by a failed scan is removed again."""
    from .output import OutputError, reason

    made = not os.path.isdir(folder)
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:
        raise OutputError(f"{folder}: cannot write: not a directory") from None
    except OSError as error:
        raise OutputError(f"{folder}: cannot make the folder: {reason(error)}") from None
    try:
        yield
    except BaseException:
        if made:
            try:
                os.rmdir(folder)
            except OSError:  # not empty, or gone: left as it is
                pass
        raise


def check_written(args, paths: list[str]) -> None:
    """No output replaces an input, and no two outputs name one file."""
    option = "--output" if args.output_dir is None else "--output-dir"
    written = [(option, path) for path in paths]
    written += [("--plot", args.plot), ("--summary", args.summary), ("--report", args.report),
                ("--igv-session", args.igv_session)]
    for option, path in written[len(paths):]:
        if path is not None and not path:
            from .output import OutputError

            raise OutputError(f"{option}: empty file name")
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


def extras(args, choices: list[Output]):
    """The --plot picture (a plot.TrackPlot, or None), after checking that
    --summary, --plot and --report can be made here."""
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
            plot = TrackPlot(args.threshold, log10=any(c.log10 for c in choices)
                             and any(c.rows == "values" for c in choices))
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
    return plot


def run_scan(args) -> int:
    if args.genes is not None:
        # First of all: read while the command imports what it needs, checks
        # its options and opens its outputs.
        from .gene_models import start_reading

        start_reading(args.genes, f"--genes {args.genes}")
    from .output import OutputFile, commit_together
    from .per_input import PerInputWriter
    from .scan import run, write_track
    from .summary import SummaryTable, models_of

    if args.inputs.count("-") + args.regions.count("-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    tracks = output_choices(args)
    choices = [choice for choice, _ in tracks]
    if args.output_dir is None:
        paths = [[path] for _, path in tracks]
    else:
        paths = [per_input_paths(args, ending) for _, ending in tracks]
    check_written(args, [path for group in paths for path in group])
    if any(c.rows == "values" for c in choices) or args.plot or args.report:  # arrays
        from .process import check_numpy_fits

        check_numpy_fits()
    plot = extras(args, choices)
    if args.igv_session is not None:
        from .igv_session import check_genome

        if args.output_dir is not None:
            raise UsageError("--igv-session applies without --output-dir: one genome, "
                             "its tracks")
        try:
            check_genome(args.inputs)
        except ValueError as error:
            raise UsageError(f"--igv-session: {error}") from None
    report = bool(args.report)
    request = command_request(args, choices, plot is not None or report)

    unique = next((c.unique_names for c in choices if c.unique_names), "")
    if unique and args.output_dir is None and len(args.inputs) > 1:
        unique += " (--output-dir DIR writes one output per input file)"
    source = request.source(args.inputs, warn, names_per_input=args.output_dir is not None,
                            unique_names=unique)
    if report:
        from .report import Report, SequenceTap, report_top

        tap = SequenceTap(source)
        top = report_top(args.report_top)
        if top < args.report_top:
            note(f"--report-top {args.report_top}: a page shows at most {top} calls")
        page = Report(request, tap, top)

    started = time.perf_counter()
    # The page keeps the table it shows.
    table = page.table if report else SummaryTable(
        genes=models_of(request) if args.summary else None)
    table.name_inputs(args.inputs)
    with contextlib.ExitStack() as outputs:
        # Opened first, so a path that cannot be written stops the scan at once;
        # what is not committed is discarded on the way out.
        if args.output_dir is None:
            files = [outputs.enter_context(OutputFile(group[0])) for group in paths]
        else:
            outputs.enter_context(made_folder(args.output_dir))
            files = [outputs.enter_context(PerInputWriter(group, request, warn, choice))
                     for group, choice in zip(paths, choices)]
        picture = outputs.enter_context(OutputFile(args.plot, "--plot")) if plot else None
        table_file = None
        if args.summary:
            table_file = outputs.enter_context(OutputFile(args.summary, "--summary"))
        page_file = outputs.enter_context(OutputFile(args.report, "--report")) if report else None
        session_file = None
        if args.igv_session is not None:
            session_file = outputs.enter_context(OutputFile(args.igv_session, "--igv-session"))
        for said in unnamed_formats(args):
            warn(said)
        executor = outputs.enter_context(cluster_executor(args))
        if executor is not None:
            request = request.on(executor)
        total = None
        if sys.stderr.isatty() and not request.regions:
            total = terminal.estimated_bases(args.inputs)
        bar = terminal.active_bar = progress_bar(total)
        observers = [page if report else table]
        if plot is not None:
            observers.append(PlotCollector(plot))
        if bar is not None:
            observers.append(terminal.ProgressBar(bar))
        records = tap if report else source
        try:
            if args.output_dir is None:
                write_track(records, request, files, tuple(observers))
            else:
                run(records, request, [*files, *observers], per_input=True)
        finally:
            terminal.active_bar = None
            if bar is not None:
                bar.close()
        finished = files if args.output_dir is None else \
            [output for writer in files for output in writer.outputs()]
        if table_file is not None:
            table_file.stream.write(table.data(args.summary))
            finished.append(table_file)
        if page_file is not None:
            from .report import made_by

            page_file.stream.write(page.page(made_by(
                args.inputs, request.params, keldra_version(), _options_text(args))).encode("utf-8"))
            finished.append(page_file)
        if plot is not None:
            plot.save(picture.stream)
            finished.append(picture)
        if session_file is not None:
            from .igv_session import session_xml

            tracks = [(group[0], choice) for group, choice in zip(paths, choices)]
            session_file.stream.write(session_xml(args.igv_session, args.inputs[0], tracks,
                                                  table).encode("utf-8"))
            finished.append(session_file)
        commit_together(finished)
        for name in source.missing():
            warn(f"--circular-records: no record named '{display_name(name)}'")
        if plot is not None and plot.left_out:
            warn(f"--plot: drew the first {len(plot.tracks)} records, left out {plot.left_out}")
    if not args.quiet:
        terminal.print_summary(table, started)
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
