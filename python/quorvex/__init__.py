"""Visual evidence about rendered images; the work is done by quorvex._native."""
from . import _native
from ._native import *  # noqa: F401,F403

__version__ = _native.__version__
