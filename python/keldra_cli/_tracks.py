"""The scanner's native batch calls (src/py_tracks/module.cpp).

They are compiled into keldra's extension file, which holds a second module
initialiser for them: loading that one file under this name shares its core
and its state with `keldra` (one internal-fault class, one Engine type that
run_batch reads directly). This stand-in is replaced in sys.modules by the
native module, so `from keldra_cli._tracks import ...` gets the native names.
"""

import sys
from importlib.machinery import ExtensionFileLoader, ModuleSpec

import keldra


def _load():
    # importlib.machinery only: importlib.util costs every scan's start-up.
    loader = ExtensionFileLoader(__name__, keldra.__file__)
    spec = ModuleSpec(__name__, loader, origin=keldra.__file__)
    spec.has_location = True
    module = loader.create_module(spec)
    module.__spec__ = spec
    module.__loader__ = loader
    module.__file__ = keldra.__file__
    # Bound before it runs, as the import system does for any module.
    sys.modules[__name__] = module
    loader.exec_module(module)
    return module


_load()
