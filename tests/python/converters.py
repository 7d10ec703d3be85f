"""Small converters and rectifiers that several test files run against their own references."""
import math

import _tarvex as tv


def floating_bridge(C, R, g_off=1e-9):
    """10 V, 50 Hz into a four-diode bridge (100 S on, threshold 0) charging C with R across it between "p" and
    "n". With all four diodes off at the start the link's common mode hangs on the off conductances alone."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 10.0, 50.0)
    for name, a, k in [("D1", "in", "p"), ("D2", "0", "p"), ("D3", "n", "in"), ("D4", "n", "0")]:
        b.add_diode(name, a, k, 100.0, g_off, 0.0)
    b.add_capacitor("C1", "p", "n", C)
    b.add_resistor("RL", "p", "n", R)
    return b


def grounded_bridge():
    """230 V rms, 50 Hz through 100 uH into a four-diode bridge charging 1 mF with 100 ohm at "p"."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "l", "r", 0.0, 230.0 * math.sqrt(2.0), 50.0)
    b.add_inductor("L1", "l", "a", 100e-6)
    for name, a, k in [("D1", "a", "p"), ("D2", "r", "p"), ("D3", "0", "a"), ("D4", "0", "r")]:
        b.add_diode(name, a, k, 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "p", "0", 1000e-6)
    b.add_resistor("R1", "p", "0", 100.0)
    return b


def dcm_boost(vin, L, C, R):
    """Boost: L1 from "in" to "sw", switch S1 (bit 0) from "sw" to ground, diode D1 from "sw" to "out", C1 and the
    load RL across "out"; every switch and diode 1e3 S on, 1e-9 S off."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", vin)
    b.add_inductor("L1", "in", "sw", L)
    b.add_switch("S1", "sw", "0", 1e3, 1e-9)
    b.add_diode("D1", "sw", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("RL", "out", "0", R)
    return b
