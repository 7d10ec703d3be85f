"""Circuits shared by several test files."""
import pytest

import _tarvex as tv


def _switched_rc():
    # 1 V through a closed-able switch (bit 0) and 1 kΩ into 1 µF: nodes a, b, c; tau = (R + 1/g_on)·C.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_switch("S1", "a", "b", 1e3, 1e-9)
    b.add_resistor("R1", "b", "c", 1e3)
    b.add_capacitor("C1", "c", "0", 1e-6)
    return b


@pytest.fixture
def rc_circuit():
    """Factory of fresh switched-RC builders (call it once per circuit the test needs)."""
    return _switched_rc
