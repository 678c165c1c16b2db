"""The `keldra` console command; `keldra scan` scores FASTA files.

Every failure ends in one line on standard error, `keldra scan: error: ...`,
and an exit status: 1 for input or output that cannot be used, 2 for
invalid options, 3 for an internal error (a bug: --debug or KELDRA_DEBUG=1
shows its traceback), 128 + N when signal N (SIGINT, SIGTERM, SIGHUP,
SIGPIPE) stopped the scan. The options are read in options.py and the scan
is run in command.py.
"""

from __future__ import annotations

import os
import signal
import sys

from . import available_cores  # noqa: F401 - imported from here by benchmarks
from .options import EXIT_USAGE, PROG, build_parser

EXIT_INPUT = 1
EXIT_INTERNAL = 3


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
        parser.commands[args.command].unrecognized(unknown)
    if args.command == "completion":
        from .completion import script

        sys.stdout.write(script(parser, args.shell))
        return 0
    debug = args.debug or os.environ.get("KELDRA_DEBUG", "") not in ("", "0")
    from .command import UsageError, run_scan
    from .fasta import InputError
    from .output import OutputError, reason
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
        return fail(f"{where}{reason(error)}", EXIT_INPUT)
    except MemoryError as error:
        if debug:
            raise
        detail = f": {str(error).splitlines()[0]}" if str(error) else ""
        hint = " (try fewer --threads)" if isinstance(error, ThreadStartError) else ""
        return fail(f"out of memory{detail}{hint}", EXIT_INPUT)
    except ImportError as error:
        # A library that cannot be mapped into the address space left.
        if "failed to map segment" in str(error) or "cannot allocate memory" in str(error).lower():
            return fail("out of memory: cannot load a library", EXIT_INPUT)
        return internal_error(error, debug)
    except KeyboardInterrupt:  # raised by code rather than by a Ctrl-C
        return fail("interrupted", 128 + signal.SIGINT)
    except BaseException as error:  # keldra_cli.InternalFault is a BaseException
        return internal_error(error, debug)


def internal_error(error: BaseException, debug: bool) -> int:
    if debug or isinstance(error, (SystemExit, GeneratorExit)):
        raise error
    detail = str(error).splitlines()[0] if str(error) else ""
    return fail(f"internal error: {type(error).__name__}"
                f"{': ' + detail if detail else ''} (run with --debug for the "
                "traceback and report it)", EXIT_INTERNAL)


def fail(message: str, status: int) -> int:
    print(f"{PROG} scan: error: {message}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
