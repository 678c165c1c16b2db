"""The scanner's native batch calls (src/py_tracks/module.cpp).

They are compiled into keldra's extension file, which holds a second module
initialiser for them: loading that one file under this name shares its core
and its state with `keldra` (one internal-fault class, one Engine type that
run_batch reads directly). This stand-in is replaced in sys.modules by the
native module, so `from keldra_cli._tracks import ...` gets the native names.
"""

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location

import keldra


def _load():
    loader = ExtensionFileLoader(__name__, keldra.__file__)
    spec = spec_from_file_location(__name__, keldra.__file__, loader=loader)
    module = module_from_spec(spec)
    # Bound before it runs, as the import system does for any module.
    sys.modules[__name__] = module
    loader.exec_module(module)
    return module


_load()
