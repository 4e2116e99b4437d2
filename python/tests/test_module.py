import quorvex
from quorvex import _native


def test_version():
    assert _native.__version__ == "0.3.0"
    assert quorvex.__version__ == "0.3.0"
