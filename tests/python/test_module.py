import sys

import _tarvex


KERNEL_DOC = ("Tarvex kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, "
              "and the high-level CircuitBuilder API.")


def test_module_attributes():
    assert _tarvex.__version__ == "2.0.0"
    assert _tarvex.__doc__ == KERNEL_DOC


def test_reimport_returns_identical_module():
    first = sys.modules.pop("_tarvex")
    import _tarvex as again
    assert again is first
