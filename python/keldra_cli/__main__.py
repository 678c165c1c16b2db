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

import os
import sys

# NumPy's BLAS starts a thread with large buffers per core the moment NumPy
# is imported; under a memory limit their allocation fails and the library
# ends the process with its own message. The command does no linear algebra.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .main import main

if __name__ == "__main__":
    sys.exit(main())
