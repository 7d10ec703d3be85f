"""TR-BDF2 on circuits with capacitor groups that only off-state conductances tie to the rest: the potentials of
such a group, and the voltage of an inductor that only off conductances carry, are set by modes far faster than
any step. The error estimate must not read their rounding or their stiff ringing as an error of the solution.
Each case is checked against the fixed step at a small step."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import pfc_front_end, six_pulse_rectifier


def open_mask(b):
    n = b.graph.num_switches
    return lambda t: tv.SwitchStateMask(n)


def trbdf2(b, t_end, switch_fn, rtol=1e-3, atol=1e-6, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, rtol, atol, 0.0, 0.0, switch_fn, **kw)


def fixed(b, t_end, dt, switch_fn, t_start=0.0, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(t_start, t_end, dt), switch_fn, **kw)


def col(b, r, name):
    return np.asarray(r.states)[:, b.state_var_names().index(name)]


@pytest.mark.parametrize("bleeder", [None, 1e6], ids=["floating-rail", "bled-rail"])
@pytest.mark.parametrize("rtol", [1e-3, 1e-5])
def test_pfc_front_end_with_the_switch_open_matches_the_fixed_step(bleeder, rtol):
    # From 325 V on the link the bridge is off until the line passes the link voltage minus its droop: for most
    # of the 5 ms the inductor and the "m" rail hang on the off conductances alone.
    b = pfc_front_end(bleeder)
    x0 = np.zeros(len(b.state_var_names()))
    x0[b.state_var_names().index("V(o)")] = 325.0
    t_end = 5e-3
    r, stats = trbdf2(b, t_end, open_mask(b), rtol=rtol, initial_state=x0)
    ref = fixed(b, t_end, 1e-6, open_mask(b), initial_state=x0)
    t, t_ref = np.array(r.times), np.array(ref.times)
    link = col(b, r, "V(o)") - col(b, r, "V(m)")
    link_ref = col(b, ref, "V(o)") - col(b, ref, "V(m)")
    # 0.05 % of the link: the fixed step itself moves by less than that between 2 µs and 1 µs.
    np.testing.assert_allclose(np.interp(t_ref, t, link), link_ref, rtol=0, atol=0.16)
    i_ref = col(b, ref, "I(L1)")
    np.testing.assert_allclose(np.interp(t_ref, t, col(b, r, "I(L1)")), i_ref, rtol=0, atol=1e-2 * abs(i_ref).max())
    # The run with the bleeder takes about a thousand steps; the floating rail must not cost orders of magnitude
    # more (it took millions when the estimate read the rail's rounding as error).
    assert stats["n_accept"] + stats["n_reject"] < 20000


def last_period_means(b, r, t_end, period, names):
    t = np.array(r.times)
    grid = np.linspace(t_end - period, t_end, 2001)
    return {n: np.interp(grid, t, col(b, r, n)).mean() for n in names}


@pytest.mark.parametrize("bleeder", [None, 1e6], ids=["floating-rail", "bled-rail"])
def test_pfc_front_end_with_the_switch_running_matches_the_fixed_step(bleeder):
    # 65 kHz, duty 0.3, from 325 V on the link: the inductor current falls to zero in every period and the
    # switch node is then left to the off conductances.
    b = pfc_front_end(bleeder)
    x0 = np.zeros(len(b.state_var_names()))
    x0[b.state_var_names().index("V(o)")] = 325.0
    T, t_end = 1.0 / 65e3, 2e-3
    pwm = tv.NativePwm2Switch(T, 0.3, b.graph.num_switches, True)
    r, stats = trbdf2(b, t_end, pwm, initial_state=x0)
    ref = fixed(b, t_end, T / 400, pwm, initial_state=x0)
    names = ["V(o)", "V(m)", "I(L1)"]
    got, want = last_period_means(b, r, t_end, T, names), last_period_means(b, ref, t_end, T, names)
    # The link to 0.05 % of its 325 V; the rail and the inductor current to 1 % of their peaks.
    assert got["V(o)"] - got["V(m)"] == pytest.approx(want["V(o)"] - want["V(m)"], abs=0.16)
    for n in ["V(m)", "I(L1)"]:
        assert got[n] == pytest.approx(want[n], abs=1e-2 * max(abs(col(b, ref, n)).max(), 1e-3))
    assert stats["n_accept"] + stats["n_reject"] < 50000


def half_bridge_into_bridge(load=None, bleeder=None):
    """100 V half-bridge (S1 high, S2 low, complementary at 50 kHz) through 100 µH into a four-diode bridge
    (V_th 0.3 V) whose other input is grounded; the 10 µF link between "p" and "n" floats unless bled to ground."""
    b = tv.CircuitBuilder()
    b.add_switch("S1", "dc", "mid", 1e3, 1e-9)
    b.add_switch("S2", "mid", "0", 1e3, 1e-9)
    b.add_voltage_source("V1", "dc", "0", 100.0)
    b.add_inductor("L1", "mid", "a", 100e-6)
    for name, a, k in [("D1", "a", "p"), ("D2", "0", "p"), ("D3", "n", "a"), ("D4", "n", "0")]:
        b.add_diode(name, a, k, 1e3, 1e-9, 0.3)
    b.add_capacitor("C1", "p", "n", 10e-6)
    if load is not None:
        b.add_resistor("RL", "p", "n", load)
    if bleeder is not None:
        b.add_resistor("Rbl", "n", "0", bleeder)
    return b


@pytest.mark.parametrize("load, bleeder", [(None, None), (None, 1e6), (1e3, None), (20.0, None), (20.0, 1e6)],
                         ids=["open-floating", "open-bled", "1k-floating", "20R-floating", "20R-bled"])
def test_half_bridge_into_a_bridge_with_a_floating_link_matches_the_fixed_step(load, bleeder):
    # Without a load the link charges to the peak within a few periods and every diode then stays off: the
    # quiescent state in which the link's potential hangs on the off conductances alone. The inductor is then in
    # series with off diodes only (L·g_off of 0.2 ps): a landing by a trapezoidal step rang in that mode, and the
    # run ground through picosecond steps.
    b = half_bridge_into_bridge(load, bleeder)
    T, t_end = 1.0 / 50e3, 2e-4
    pwm = tv.NativePwm2Switch(T, 0.5, b.graph.num_switches, True)
    r, stats = trbdf2(b, t_end, pwm)
    ref = fixed(b, t_end, T / 4000, pwm)
    names = ["V(p)", "V(n)", "I(L1)"]
    got, want = last_period_means(b, r, t_end, T, names), last_period_means(b, ref, t_end, T, names)
    assert got["V(p)"] - got["V(n)"] == pytest.approx(want["V(p)"] - want["V(n)"], abs=0.1)
    for n in names:
        assert got[n] == pytest.approx(want[n], abs=1e-2 * max(abs(col(b, ref, n)).max(), 1e-3)), n
    assert stats["n_accept"] + stats["n_reject"] < 50000


def pwm_pair(b, f, parts):
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(
        n, [tv.make_pwm_switch_fn(f, d, b.switch_index_of(s), n, phase / f) for s, d, phase in parts])


def buck_with_charge_sharing_edge():
    """362 V buck (S1, D1, 270 µH, 23 µF ∥ 3.5 Ω) whose switch node also drives 9 µF into "n7" (39 Ω to ground),
    which S2 ties to the output: when S1 turns on with S2 on, the two capacitors share charge through the switches
    within nanoseconds. D3 and D4 tie the group 24 µF ∥ 9.7 Ω to the output and the switch node alone."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 362.0)
    b.add_switch("S1", "n1", "n2", 2.2e3, 1.7e-9)
    b.add_diode("D1", "0", "n2", 32.0, 1e-8, 0.0)
    b.add_inductor("L1", "n2", "n3", 270e-6)
    b.add_capacitor("C1", "n3", "0", 23e-6)
    b.add_resistor("R1", "n3", "0", 3.5)
    b.add_diode("D3", "n3", "n5", 30.0, 1.5e-9, 3.6)
    b.add_capacitor("C2", "n5", "n6", 24e-6)
    b.add_resistor("R2", "n5", "n6", 9.7)
    b.add_diode("D4", "n6", "n2", 730.0, 6.8e-9, 0.87)
    b.add_capacitor("C3", "n2", "n7", 9e-6)
    b.add_switch("S2", "n3", "n7", 800.0, 5e-9)
    b.add_resistor("R3", "n7", "0", 39.0)
    f = 5.36e3
    return b, f, pwm_pair(b, f, [("S1", 0.475, 0.3017), ("S2", 0.84, 0.0867)])


def test_charge_sharing_edge_beside_a_floating_group_matches_the_fixed_step():
    # When S1 turns on, C1 and C3 share charge through S1 and S2 in nanoseconds (200 kA): the derivatives jump at
    # the edge. A short trapezoidal step there is rounding in the floating group (its capacitor companions 2C/dt
    # swamp the off conductances), so the derivatives must come from the state at the instant itself. Stale ones
    # keep the error estimate at its size down to h_min, where the flags of D3 do not settle.
    b, f, sw = buck_with_charge_sharing_edge()
    T = 1.0 / f
    t_end = 3 * T
    r, stats = trbdf2(b, t_end, sw, rtol=1e-4, atol=1e-7)
    ref = fixed(b, t_end, T / 20000, sw)
    assert r.times[-1] == pytest.approx(t_end, rel=1e-9)
    names = b.state_var_names()
    got, want = last_period_means(b, r, t_end, T, names), last_period_means(b, ref, t_end, T, names)
    for n in names:
        assert got[n] == pytest.approx(want[n], abs=1e-2 * max(abs(col(b, ref, n)).max(), 1e-3)), n
    assert stats["n_accept"] + stats["n_reject"] < 20000


@pytest.mark.parametrize("bleeder", [None, 1e9], ids=["floating-link", "1G-bleeder"])
@pytest.mark.parametrize("rtol", [1e-6, 1e-4])
def test_six_pulse_rectifier_runs_its_window_and_matches_the_fixed_step(bleeder, rtol):
    # The link capacitor's companion 2C/h swamped the 1 nS ties of "x" and "m" at short steps: the step matrix
    # turned singular (at 2 ns without a bleeder, 7 ms with 1 GΩ) and the run aborted.
    t_end = 0.05
    b = six_pulse_rectifier(bleeder)
    sched = tv.NativeMultiMaskPwm(1.0, [1.0], [tv.SwitchStateMask(6)])
    r, stats = trbdf2(b, t_end, sched, rtol=rtol, atol=1e-6)
    ref = fixed(b, t_end, 1e-6, sched)
    assert r.times[-1] == pytest.approx(t_end, rel=1e-9)
    link = col(b, r, "V(x)") - col(b, r, "V(m)")
    link_ref = col(b, ref, "V(x)") - col(b, ref, "V(m)")
    # 0.1 % of the link (552.5 V at the end) over the whole window.
    np.testing.assert_allclose(np.interp(ref.times, r.times, link), link_ref, rtol=0, atol=1e-3 * abs(link_ref).max())
    assert stats["n_accept"] + stats["n_reject"] < 20000


def cuk_stage():
    """60 V Ćuk stage without its diode: 80 µH, S1 (2 kS / 9 nS) at 40 kHz duty 0.16, 50 µF from "a" to "b", 400 µH
    into 60 Ω. With S1 off the capacitor pair is held by the switch's off conductance and the inductors alone."""
    f = 40e3
    T = 1.0 / f
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 60.0)
    b.add_inductor("L1", "in", "a", 80e-6)
    b.add_switch("S1", "a", "0", 2000.0, 9e-9)
    b.add_capacitor("C1", "a", "b", 50e-6)
    b.add_inductor("L2", "b", "out", 400e-6)
    b.add_resistor("R1", "out", "0", 60.0)
    return b, T, pwm_pair(b, f, [("S1", 0.16, (8 + 1 / 3) / 200)])


@pytest.mark.parametrize("rtol", [1e-5, 1e-7])
def test_cuk_stage_without_diode_matches_the_fixed_step(rtol):
    # The first short step after the start met a numerically singular matrix at node "b" and aborted.
    b, T, sw = cuk_stage()
    r, _ = trbdf2(b, 2 * T, sw, rtol=rtol, atol=1e-8)
    ref = fixed(b, 2 * T, T / 20000, sw)
    i_ref = col(b, ref, "I(L2)")
    assert i_ref[-1] == pytest.approx(0.997403, rel=1e-5)
    assert col(b, r, "I(L2)")[-1] == pytest.approx(i_ref[-1], rel=1e-3)
    np.testing.assert_allclose(np.interp(ref.times, r.times, col(b, r, "I(L2)")), i_ref, rtol=0,
                               atol=1e-3 * abs(i_ref).max())


def charge_pump_inverter(g_off):
    """12 V inverting charge pump at 100 kHz: S1 and S2 charge the 2.2 µF flying capacitor, S3 and diode D4 (0.3 V)
    pass it to 10 µF ∥ 100 Ω at "out"; in the dead times the flying capacitor is held by off conductances alone."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 12.0)
    b.add_switch("S1", "in", "a", 50.0, g_off)
    b.add_switch("S2", "b", "0", 50.0, g_off)
    b.add_switch("S3", "a", "0", 50.0, g_off)
    b.add_diode("D4", "out", "b", 50.0, g_off, 0.3)
    b.add_capacitor("Cf", "a", "b", 2.2e-6)
    b.add_capacitor("Co", "out", "0", 10e-6)
    b.add_resistor("RL", "out", "0", 100.0)
    f = 100e3
    return b, 1.0 / f, pwm_pair(b, f, [("S1", 0.45, 0.013), ("S2", 0.45, 0.013), ("S3", 0.45, 0.513)])


def floating_tank(g_off):
    """24 V through S1 into an undamped 47 µH ∥ 220 nF tank from "a" to "b", diode D1 from "b" to ground; S1 at
    20 kHz, duty 0.3. While S1 is off the tank rings, held by off conductances alone."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 24.0)
    b.add_switch("S1", "in", "a", 100.0, g_off)
    b.add_inductor("L1", "a", "b", 47e-6)
    b.add_capacitor("C1", "a", "b", 220e-9)
    b.add_diode("D1", "b", "0", 100.0, g_off, 0.0)
    f = 20e3
    return b, 1.0 / f, pwm_pair(b, f, [("S1", 0.3, 0.0113)])


@pytest.mark.parametrize("shape", [charge_pump_inverter, floating_tank])
@pytest.mark.parametrize("g_off", [1e-9, 1e-12])
@pytest.mark.parametrize("rtol", [1e-4, 1e-6])
def test_floating_capacitor_shapes_match_the_fixed_step(shape, g_off, rtol):
    # With 1 pS ties the tank's group loses its potential to rounding already at steps of nanoseconds: the run
    # took 200 000 steps at rtol 1e-6 before each group's rows were summed.
    b, T, sw = shape(g_off)
    t_end = 4 * T
    r, stats = trbdf2(b, t_end, sw, rtol=rtol, atol=1e-9)
    ref = fixed(b, t_end, T / 20000, sw)
    names = [n for n in b.state_var_names() if n.startswith(("V(", "I(L"))]
    got, want = last_period_means(b, r, t_end, T, names), last_period_means(b, ref, t_end, T, names)
    # Averages over the last period to 0.5 % of each state's peak: the fixed step at T/20000 places the gate edges
    # to within its step, and the floating nodes follow the edges.
    for n in names:
        assert got[n] == pytest.approx(want[n], abs=5e-3 * max(abs(col(b, ref, n)).max(), 1e-3)), n
    assert stats["n_accept"] + stats["n_reject"] < 20000


def flyback_rcd(r_load, k):
    """48 V flyback at 100 kHz, duty 0.35: S1 (100 S / 1 nS) from "d" to ground, a transformer 200 µH : 50 µH from
    "in"-"d" to ground-"x", an RCD clamp (diode "d" -> "c", 100 nF ∥ 2 kΩ from "c" to "in") and an output diode
    "x" -> "out" into 47 µF (12 V at the start) ∥ the load. Between the edges the leakage inductance is carried by
    off conductances alone: at S1's turn-off the output diode's current needs some 1e-14 s to rise past its own
    leakage, longer than h_min (span·1e-11) on spans below about 2 ms."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 48.0)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, 50e-6, k)
    for name, anode, cathode in (("Dc", "d", "c"), ("Do", "x", "out")):
        b.add_diode(name, anode, cathode, 100.0, 1e-9, 0.0)
    b.add_capacitor("Cc", "c", "in", 100e-9)
    b.add_resistor("Rc", "c", "in", 2e3)
    b.add_capacitor("Co", "out", "0", 47e-6, 12.0)
    b.add_resistor("RL", "out", "0", r_load)
    return b


@pytest.mark.parametrize("r_load, k", [(5.0, 0.99), (100.0, 0.98)], ids=["ccm", "dcm-looser-coupling"])
@pytest.mark.parametrize("t_end", [0.3e-3, 0.5e-3])
@pytest.mark.parametrize("rtol", [1e-6, 1e-4])
def test_flyback_turn_off_on_short_spans_matches_the_fixed_step(r_load, k, t_end, rtol):
    # Each turn-off once ended the run ("the diode flags do not settle"): every step down to h_min ended inside
    # the leakage transient and contradicted either flag of the output diode.
    T = 1e-5
    b = flyback_rcd(r_load, k)
    pwm = lambda: tv.NativePwm2Switch(T, 0.35, b.graph.num_switches, True)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    r, stats = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, rtol, 1e-9, 0.0, T / 20, pwm(),
                                       initial_state=b.initial_state())
    assert r.times[-1] == pytest.approx(t_end, abs=1e-15)
    # The fixed step a quarter step in, so that rounding does not place the gate edges on its grid.
    dt = 10e-9
    ref = fixed(b, 0.25 * dt + t_end, dt, pwm(), t_start=0.25 * dt, initial_state=b.initial_state())
    # The output averaged over the last period to 0.05 %.
    got = last_period_means(b, r, t_end, T, ["V(out)"])["V(out)"]
    want = last_period_means(b, ref, 0.25 * dt + t_end, T, ["V(out)"])["V(out)"]
    assert got == pytest.approx(want, rel=5e-4)
    # The state at the fixed step's last sample before t_end (just before S1 turns on again) to 0.1 % of each
    # state's peak: the fixed step at 10 ns is itself that far from converged on the clamp's voltage.
    t_ref = np.array(ref.times)
    kk = np.searchsorted(t_ref, t_end) - 1
    for n in ["V(c)", "V(out)", "I(T1.p)", "I(T1.s)"]:
        peak = abs(col(b, ref, n)).max()
        assert np.interp(t_ref[kk], r.times, col(b, r, n)) == pytest.approx(col(b, ref, n)[kk], abs=1e-3 * peak), n
    assert stats["n_forced_accepts"] < 0.05 * stats["n_accept"]
