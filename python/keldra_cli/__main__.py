"""The `keldra` command's entry point (also `python -m keldra_cli`)."""

try:
    # First: a Ctrl-C from here on stops the command with one line, and
    # closed standard streams are known before any file is opened.
    from .process import guard_standard_streams, install_stop_handlers

    install_stop_handlers()
    guard_standard_streams()
except KeyboardInterrupt:  # the Ctrl-C came while the handler was being put in place
    import os

    try:
        os.write(2, b"keldra scan: stopped by SIGINT\n")
    except OSError:
        pass
    os._exit(130)

import sys

from .main import main

if __name__ == "__main__":
    sys.exit(main())
