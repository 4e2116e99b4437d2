import os
import pathlib
import sys

# The build puts an importable package tree in <build>/pkg; QUORVEX_PKG overrides.
_pkg = os.environ.get("QUORVEX_PKG")
if _pkg:
    sys.path.insert(0, _pkg)

SHARED = pathlib.Path(os.environ.get("QUORVEX_SHARED", pathlib.Path(__file__).resolve().parents[3] / "shared"))
