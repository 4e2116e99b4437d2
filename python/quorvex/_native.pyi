"""Types of the native module quorvex._native."""
import os
from typing import Any, NoReturn, final

import numpy
import numpy.typing

# An image or media input: its encoded bytes (at most 64 MiB) or a path.
_Input = bytes | str | os.PathLike[str]
# A path of the batch: text, or an object whose __fspath__ gives text.
_Path = str | os.PathLike[str]
# Any JSON value as json.loads gives it.
_Record = dict[str, Any]

__version__: str

def compare_maps(
    reference: _Input, candidate: _Input, tile_size: int = 32
) -> dict[str, numpy.typing.NDArray[numpy.float32]]:
    """Native module loaded by the ordinary Python package.
    Return the native FLIP map and numerical tile grids as NumPy float32 arrays."""

def batch(
    source: _Path, out: _Path, options_json: str | None = None, reference_dir: _Path | None = None
) -> list[_Record]:
    """Run the resumable batch intake inside this library, without an external command-line tool.
    Deadlines are cooperative; active bounded operations finish before returning."""

@final
class Analyzer:
    """Reusable thread-safe lazy analyzer."""

    def __init__(
        self,
        profile: str = "cpu-lite",
        model_dir: str | None = None,
        allow_download: bool = False,
        registry: str | None = None,
    ) -> None: ...
    def analyze_media(self, source: _Input, **kwargs: Any) -> _Record: ...
    def compare(self, a: _Input, b: _Input, *, ppd: float = 67.0) -> _Record: ...
    def hash(self, source: _Input) -> dict[str, int]: ...
    def embed_image(self, source: _Input) -> list[float]: ...
    def embed_text(self, text: str) -> list[float]: ...

@final
class Index:
    """Reusable exact search index with checked model identity."""

    def __init__(self, analyzer: Analyzer) -> None: ...
    @classmethod
    def build(cls, analyzer: Analyzer, paths: list[str] | tuple[str, ...]) -> Index: ...
    def add(self, source: _Input, *, label: str = "image") -> None: ...
    def query(self, *, image: _Input | None = None, text: str | None = None, top: int = 10) -> _Record: ...
    def save(self, path: str) -> None: ...
    @classmethod
    def load(cls, analyzer: Analyzer, path: str) -> Index: ...

class QuorvexError(Exception):
    """Stable Quorvex error carrying a machine-readable code."""

    code: str

class InputError(QuorvexError):
    """Invalid media input or options."""

class ModelError(QuorvexError):
    """Model, runtime or inference unavailable."""

class AnalysisError(QuorvexError):
    """Analysis or persistence failure."""

def pull_runtime(model_dir: str | None = None) -> NoReturn: ...
def pull_models(ids: list[str] | tuple[str, ...], model_dir: str | None = None, registry: str | None = None) -> _Record: ...
def model_config() -> _Record:
    """The resolved model configuration and where each value came from."""
