"""Circuits and helpers shared by several test files."""
import math
import signal
import threading
import time

import numpy as np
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


def buck_circuit(vin=48.0, r_load=5.0, g_switch=1e3, g_diode=10.0, L=100e-6, C=100e-6, v_th=0.0):
    """Buck converter: switch S1 (bit 0) from "in" to "sw", freewheeling diode D1 (bit 1, threshold v_th) from
    ground, L1 from "sw" to "out", C1 and the load Rload across "out"."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", vin)
    b.add_switch("S1", "in", "sw", g_switch, 1e-9)
    b.add_diode("D1", "0", "sw", g_diode, 1e-9, v_th)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", r_load)
    return b


def sync_buck():
    """buck_circuit's defaults with a switch S2 of the diode's conductances in its place (bit 1): the circuit that
    a run taking the diode's bit from the schedule simulates."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 48.0)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "0", "sw", 10.0, 1e-9)
    b.add_inductor("L1", "sw", "out", 100e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 5.0)
    return b


def half_bridge(vdc=48.0, L=1e-3, R=2.0):
    """Half-bridge into an R-L load: switches S1 (bit 0) "in"->"sw" and S2 (bit 1) "sw"->ground, L1 "sw"->"out",
    R1 "out"->ground."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "in", "0", vdc)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "sw", "0", 1e3, 1e-9)
    b.add_inductor("L1", "sw", "out", L)
    b.add_resistor("R1", "out", "0", R)
    return b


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


def six_pulse_rectifier(bleeder=None):
    """400 V line to line, 50 Hz, through 100 uH per phase into a bridge of 100 S / 1 nS diodes (threshold 0); 5 mH
    into 1 mF with 50 ohm between "x" and the DC - rail "m", and a bleeder from "m" to ground when given. Without
    it the bridge and its link reach the sources only through the three inductors, and the link hangs on the off
    diodes whenever a phase pair hands over."""
    b = tv.CircuitBuilder()
    for p, ph in zip("abc", (0.0, -2.0 * math.pi / 3.0, 2.0 * math.pi / 3.0)):
        b.add_sine_voltage_source(f"V{p}", p, "0", 0.0, 326.6, 50.0, ph)
        b.add_inductor(f"Ls{p}", p, f"{p}1", 100e-6)
    for p in "abc":
        b.add_diode(f"D{p}h", f"{p}1", "p", 100.0, 1e-9, 0.0)
        b.add_diode(f"D{p}l", "m", f"{p}1", 100.0, 1e-9, 0.0)
    b.add_inductor("Ldc", "p", "x", 5e-3)
    b.add_capacitor("Cdc", "x", "m", 1e-3)
    b.add_resistor("RL", "x", "m", 50.0)
    if bleeder is not None:
        b.add_resistor("Rbleed", "m", "0", bleeder)
    return b


def pfc_front_end(bleeder=None):
    """230 V rms into a diode bridge with the AC neutral grounded, 1 mH into a boost switch S1 (bit 0) and diode
    D5, 470 µF ∥ 160 Ω between "o" and the DC − rail "m", and a bleeder from "m" to ground when given. Without it
    "m" hangs on the off diodes."""
    b = tv.CircuitBuilder()
    b.add_switch("S1", "sw", "m", 1e3, 1e-9)
    b.add_sine_voltage_source("V1", "l", "0", 0.0, 230.0 * math.sqrt(2.0), 50.0)
    for name, a, k in [("D1", "l", "r"), ("D2", "0", "r"), ("D3", "m", "l"), ("D4", "m", "0")]:
        b.add_diode(name, a, k, 1e3, 1e-9, 0.0)
    b.add_inductor("L1", "r", "sw", 1e-3)
    b.add_diode("D5", "sw", "o", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "o", "m", 470e-6)
    b.add_resistor("RL", "o", "m", 160.0)
    if bleeder is not None:
        b.add_resistor("Rbl", "m", "0", bleeder)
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
    """Boost: Vin into L1 from "in" to "sw", switch S1 (bit 0) from "sw" to ground, diode D1 (bit 1) from "sw" to
    "out", C1 and the load RL across "out"; switch and diode 1e3 S on, 1e-9 S off."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", vin)
    b.add_inductor("L1", "in", "sw", L)
    b.add_switch("S1", "sw", "0", 1e3, 1e-9)
    b.add_diode("D1", "sw", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("RL", "out", "0", R)
    return b


def damped_start_rc(V, tau, dt, steps, u0=0.0):
    """The voltage of a capacitor charged towards V through its resistor (time constant tau), as a fixed-step run
    from u0 with no capacitor current takes it: the first step, whose start the source contradicts, as two
    backward-Euler halves; the current then from one more half step past its end; trapezoidal steps after.
    Returns the steps + 1 samples."""
    a = 0.5 * dt / tau
    half = lambda u: (u + a * V) / (1.0 + a)
    u = half(half(u0))
    j = (half(u) - u) / a  # tau du/dt
    out = [u0, u]
    for _ in range(steps - 1):
        u_new = (u + a * (j + V)) / (1.0 + a)
        j = (u_new - u) / a - j
        u = u_new
        out.append(u)
    return np.array(out)


@pytest.fixture
def rc_circuit():
    """Factory of fresh switched-RC builders (call it once per circuit the test needs)."""
    return _switched_rc


def assert_runs_without_the_lock(run):
    """Calls run() while another thread ticks every 0.5 ms; a call that kept the interpreter lock would leave
    one gap in the ticks as long as the call itself."""
    stamps = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    worker = threading.Thread(target=ticker)
    worker.start()
    try:
        time.sleep(0.01)
        t_a = time.perf_counter()
        run()
        t_b = time.perf_counter()
    finally:
        done.set()
        worker.join()
    inside = [s for s in stamps if t_a <= s <= t_b]
    gaps = np.diff([t_a] + inside + [t_b])
    assert t_b - t_a > 0.02
    assert len(inside) >= 5
    assert gaps.max() < 0.5 * (t_b - t_a)


@pytest.fixture
def sigint_raises():
    """Python's own Ctrl-C handler for the test's duration, for tests that send SIGINT: a shell starts a background
    job (`nohup bash scripts/test.sh &`) with SIGINT ignored, and the interpreter then installs no handler."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
