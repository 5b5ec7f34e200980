"""Protocol ids for the tests: system keys, commands, object keys, errors,
control codes and program ids of the bus (vo/bus/ids.h), the loader's
commands (LCMD_*, LKEY_*) and description attribute ids (ELEM_*, ATTR_*),
and the test program's commands (TP_*).

None of them is written here: CMake generates <build>/tests/votest_ids.py
from the C++ headers (genids.py), and this module loads it, so the tests
cannot drift from the programs.
"""

import importlib.util
import os

from votest.paths import build_dir

GENERATED = os.path.join(build_dir(), "tests", "votest_ids.py")
if not os.path.isfile(GENERATED):
    raise ImportError("%s is missing: build the tree first (it is written at build time, "
                      "target systest_ids)" % GENERATED)
_spec = importlib.util.spec_from_file_location("votest._generated_ids", GENERATED)
_mod = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_mod)

__all__ = sorted(k for k in vars(_mod) if k.isupper())
globals().update({k: getattr(_mod, k) for k in __all__})
del _spec, _mod
