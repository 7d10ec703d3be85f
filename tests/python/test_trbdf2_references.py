"""TR-BDF2 on circuits that stress its start-up, its diode decisions and its Newton stages, at the default Newton
settings: each result is checked against an independent reference (a fixed-step run at a small step, a closed-form
value, or a hand-written ODE integration)."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import dcm_boost, floating_bridge, grounded_bridge


def open_mask(b):
    n = b.graph.num_switches
    return lambda t: tv.SwitchStateMask(n)


def trbdf2(b, t_end, switch_fn=None, rtol=1e-5, atol=1e-9, h_max=0.0, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, rtol, atol, 0.0, h_max,
                                   switch_fn or open_mask(b), **kw)


def fixed(b, t_end, dt, switch_fn=None, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt),
                            switch_fn or open_mask(b), **kw)


def col(b, r, name):
    return np.asarray(r.states)[:, b.state_var_names().index(name)]


def state_with(b, **values):
    x = np.zeros(len(b.state_var_names()))
    for name, v in values.items():
        x[b.state_var_names().index(name)] = v
    return x


# ---- a bridge rectifier whose DC link floats ------------------------------------------------------------------

def rk4(f, t_end, n):
    """Classic RK4 on dy/dt = f(t, y) from y(0) = 0 in n equal steps: the times and the values."""
    h, y, out = t_end / n, 0.0, [0.0]
    for k in range(n):
        t = k * h
        k1 = f(t, y)
        k2 = f(t + 0.5 * h, y + 0.5 * h * k1)
        k3 = f(t + 0.5 * h, y + 0.5 * h * k2)
        k4 = f(t + h, y + h * k3)
        y += h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4)
        out.append(y)
    return np.linspace(0.0, t_end, n + 1), np.array(out)


def bridge_link_reference(C, R, t_end, n):
    # Two conducting diodes in series (g_on/2) charge the link whenever |v_s| exceeds it; off currents (1e-9 S)
    # are below what matters here. RK4 on C du/dt = max(0, |v_s| - u)·g_on/2 - u/R.
    f = lambda t, u: (max(0.0, abs(10.0 * math.sin(2.0 * math.pi * 50.0 * t)) - u) * 50.0 - u / R) / C
    return rk4(f, t_end, n)[1][-1]


@pytest.mark.parametrize("C, R", [(1e-3, 50.0), (100e-6, 500.0)])
def test_floating_bridge_starts_and_charges_its_link(C, R):
    b = floating_bridge(C, R)
    r, _ = trbdf2(b, 0.06)
    link = col(b, r, "V(p)") - col(b, r, "V(n)")
    # Same RC in both variants, so the same link voltage at 60 ms.
    ref = bridge_link_reference(C, R, 0.06, 60000)
    assert ref == pytest.approx(9.0665, abs=1e-3)
    assert link[-1] == pytest.approx(ref, abs=2e-3)
    assert np.all(np.isfinite(np.asarray(r.states)))


# ---- rectifiers and a boost whose diode flags used to contradict the committed steps ---------------------------

def half_wave():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "ac", "0", 0.0, 325.0, 50.0)
    b.add_inductor("L1", "ac", "a", 100e-6)
    b.add_diode("D1", "a", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", 1000e-6)
    b.add_resistor("R1", "out", "0", 100.0)
    return b


@pytest.mark.parametrize("make, out, t_end, x0", [
    (half_wave, "V(out)", 0.03, {"V(out)": 300.0}),
    (grounded_bridge, "V(p)", 0.06, {}),
], ids=["half-wave", "grounded-bridge"])
def test_rectifiers_match_the_fixed_step_and_never_carry_reverse_current(make, out, t_end, x0):
    b = make()
    init = state_with(b, **x0)
    r, _ = trbdf2(b, t_end, initial_state=init)
    ref = fixed(make(), t_end, 1e-6, initial_state=init)
    assert col(b, r, out)[-1] == pytest.approx(col(b, ref, out)[-1], rel=2e-3)
    # The line inductor carries the diode current: a committed step with a conducting diode never reverses it by
    # more than the off conductances can pass.
    if make is half_wave:
        assert col(b, r, "I(L1)").min() > -1e-3
    # Ripple envelope: the peak and the valley of the last cycle agree too.
    t, t_ref = np.array(r.times), np.array(ref.times)
    last, last_ref = t > t_end - 0.02, t_ref > t_end - 0.02
    assert col(b, r, out)[last].max() == pytest.approx(col(b, ref, out)[last_ref].max(), rel=2e-3)
    assert col(b, r, out)[last].min() == pytest.approx(col(b, ref, out)[last_ref].min(), rel=2e-3)


def test_dcm_boost_from_rest_matches_the_fixed_step_and_the_dcm_formula():
    vin, L, C, R, T, D = 12.0, 10e-6, 100e-6, 50.0, 1e-5, 0.4
    b = dcm_boost(vin, L, C, R)
    assert b.switch_index_of("S1") == 0  # the native schedule drives bit 0; the diode's bit is its own
    pwm = tv.NativePwm2Switch(T, D, b.graph.num_switches, True)
    # Discontinuous conduction: V_out/V_in = (1 + sqrt(1 + 4 D^2 / K)) / 2 with K = 2 L / (R T).
    m = (1.0 + math.sqrt(1.0 + 4.0 * D * D / (2.0 * L / (R * T)))) / 2.0
    # Two output time constants from rest: the start-up overshoot and the approach from above, where every
    # period ends with the inductor current at zero and the switch node left to the off conductances.
    t_end = 10e-3
    r, stats = trbdf2(b, t_end, pwm)
    ref = fixed(b, t_end, 1e-8, pwm)
    t, t_ref = np.array(r.times), np.array(ref.times)
    v, v_ref = col(b, r, "V(out)"), col(b, ref, "V(out)")
    assert stats["n_gate_events"] == 2 * round(t_end / T)
    # The fixed step itself moves by 0.13 % between 20 ns and 10 ns here.
    np.testing.assert_allclose(np.interp(t_ref[::100], t, v), v_ref[::100], rtol=0, atol=5e-3 * m * vin)
    last = t_ref >= t_end - T
    assert np.interp(t_ref[last], t, v).mean() == pytest.approx(m * vin, rel=1e-2)
    assert np.mean(v_ref[last]) == pytest.approx(m * vin, rel=1e-2)


# ---- a nonlinear capacitor charged from rest ------------------------------------------------------------------

def rk4_nonlinear_rc(V, R, C0, V0, m, t_end, n):
    # dv/dt = (V - v) / (R C(v)), C(v) = C0 / (1 + v/V0)^m: the capacitance law, integrated directly.
    return rk4(lambda t, v: (V - v) * (1.0 + v / V0) ** m / (R * C0), t_end, n)


@pytest.mark.parametrize("V, m", [(10.0, 0.5), (10.0, 0.1), (10.0, 0.001), (1.0, 0.5)])
@pytest.mark.parametrize("rtol, atol", [(1e-5, 1e-9), (1e-6, 1e-12)])
def test_nonlinear_capacitor_rc_from_rest_follows_its_ode(V, m, rtol, atol):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", V)
    b.add_resistor("R1", "in", "n", 1e3)
    b.add_nonlinear_capacitor("Cn", "n", "0", 1e-6, 25.0, m)
    t_end = 3e-3
    r, _ = trbdf2(b, t_end, rtol=rtol, atol=atol)
    t_ref, v_ref = rk4_nonlinear_rc(V, 1e3, 1e-6, 25.0, m, t_end, 6000)
    v = np.interp(t_ref, np.array(r.times), col(b, r, "V(n)"))
    np.testing.assert_allclose(v, v_ref, rtol=0, atol=2e-4 * V)


# ---- smooth devices at the default Newton settings ------------------------------------------------------------

def mosfet_buck(shockley):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 12.0)
    b.add_pwm_voltage_source("VG", "g", "0", 10.0, 0.0, 100e3, 0.4)
    b.add_mosfet_level1("M1", "in", "sw", "g", 5.0, 3.0)
    if shockley:
        b.add_shockley_diode("D1", "0", "sw")
    else:
        b.add_diode("D1", "0", "sw", 1e3, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", 100e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("R1", "out", "0", 5.0)
    return b


def pmsm_on_the_grid():
    b = tv.CircuitBuilder()
    for i, ph in enumerate("abc"):
        b.add_sine_voltage_source("V" + ph, ph, "0", 0.0, 100.0, 50.0, -2.0 * math.pi * i / 3.0)
    b.add_pmsm_mna("M", "a", "b", "c", "nn", "w", "th", 0.5, 5e-3, 8e-3, 0.1, 2, 1e-3)
    return b


@pytest.mark.parametrize("make, out, t_end, dt_ref", [
    (lambda: mosfet_buck(False), "V(out)", 6e-4, 2e-8),
    (lambda: mosfet_buck(True), "V(out)", 6e-4, 2e-8),
    (pmsm_on_the_grid, "I(M_a)", 20e-3, 1e-6),
], ids=["buck-pwl-freewheel", "buck-shockley-freewheel", "pmsm"])
def test_smooth_devices_match_the_fixed_step(make, out, t_end, dt_ref):
    b = make()
    x0 = b.initial_state()
    r, _ = trbdf2(b, t_end, initial_state=x0, enable_nonlinear_refresh=True)
    ref = fixed(make(), t_end, dt_ref, initial_state=x0, enable_nonlinear_refresh=True)
    v, v_ref = col(b, r, out), col(b, ref, out)
    scale = abs(v_ref).max()
    t, t_ref = np.array(r.times), np.array(ref.times)
    # 1 % of the swing: the gate source's edges are stepped across under error control, not landed on.
    np.testing.assert_allclose(np.interp(t_ref, t, v), v_ref, rtol=0, atol=1e-2 * scale)
    if "V(out)" == out:
        # A body diode that stayed on with the gate off would push the output above the input.
        assert v.max() < 12.0
        assert v.max() == pytest.approx(v_ref.max(), rel=1e-2)


@pytest.fixture(scope="module")
def buck_reference():
    # One fixed-step run covers every end time below: a run to an earlier end is a prefix of it. At 5e-8 s it
    # agrees with a 1e-8 s run to 0.2 % of the swing.
    b = mosfet_buck(False)
    ref = fixed(b, 2e-3, 5e-8, initial_state=b.initial_state(), enable_nonlinear_refresh=True)
    return np.array(ref.times), col(b, ref, "V(out)")


@pytest.mark.parametrize("rtol, t_end", [
    (1e-6, 2e-4), (1e-5, 8e-4), (1e-5, 1e-3), (1e-6, 1e-3), (1e-4, 2e-3),
])
def test_buck_ending_on_a_gate_edge_runs_to_its_end(buck_reference, rtol, t_end):
    # t_end is a whole number of gate periods: the last step ends where the gate source steps up, so the
    # freewheel diode must stay on through its first stage and turn off at its end. The flags the end state
    # asks for leave no solution at the step's start, and the shorter retries must not keep them.
    b = mosfet_buck(False)
    r, _ = trbdf2(b, t_end, rtol=rtol, initial_state=b.initial_state(), enable_nonlinear_refresh=True)
    t, v = np.array(r.times), col(b, r, "V(out)")
    # The run stops within h_min (t_end·1e-11 by default) of t_end.
    assert t[-1] >= t_end * (1.0 - 1e-11)
    t_ref, v_ref = buck_reference
    keep = t_ref <= t_end
    t_ref, v_ref = t_ref[keep], v_ref[keep]
    np.testing.assert_allclose(np.interp(t_ref, t, v), v_ref, rtol=0, atol=1e-2 * abs(v_ref).max())


# ---- flags that no step can satisfy ---------------------------------------------------------------------------

def test_a_diode_no_flag_satisfies_ends_the_run_instead_of_being_committed():
    # e = -1 V + 10·V(x) drives the diode x -> 0 through 1 Ω: off, V(x) = 1/9 V asks for on; on, V(x) = -1/991 V
    # asks for off. Any committed step would carry a flag its own solution contradicts.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V0", "s0", "0", -1.0)
    b.add_vcvs("E1", "x", "0", "e", "s0", 10.0)
    b.add_resistor("R1", "e", "x", 1.0)
    b.add_diode("D1", "x", "0", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "e", "0", 1e-6)
    with pytest.raises(tv.SimulationAborted) as err:
        trbdf2(b, 1e-3)
    assert str(err.value).startswith("run_transient_trbdf2: the diode flags do not settle at t = 0 with h already "
                                     "at h_min — D1 keeps contradicting")
    assert err.value.t_failed == 0.0
    assert list(err.value.partial.times) == [0.0]


# ---- the commutation record of a half-wave rectifier into R-L --------------------------------------------------

def half_wave_rl_commutations(Vm, f, L, R, t_end):
    """(time, on) of every commutation before t_end from rest: on at each positive-going zero crossing kT, off
    where the R-L current i = Vm/Z (sin(wt' - phi) - sin(-phi) exp(-t'/tau)), t' from the turn-on, returns to 0."""
    from scipy.optimize import brentq
    w = 2.0 * math.pi * f
    Z, phi, tau = math.hypot(R, w * L), math.atan2(w * L, R), L / R
    i = lambda t: Vm / Z * (math.sin(w * t - phi) - math.sin(-phi) * math.exp(-t / tau))
    t_off = brentq(i, 0.5 / f, 1.0 / f, xtol=1e-15)
    events, k = [], 0
    while True:
        if k > 0:
            events.append((k / f, True))
        events.append((k / f + t_off, False))
        k += 1
        if k / f >= t_end:
            break
    return [e for e in events if e[0] < t_end]


@pytest.mark.parametrize("periods", [2.25, 3.25, 4.25])
def test_half_wave_rl_records_each_commutation_once(periods):
    # A diode that has been off since the current returned to zero turns on at the next zero crossing: one "on"
    # event, no "off" before it at the same instant (a landing short of the crossing leaves the flag unchanged).
    Vm, f, L, R, g_on = 50.0, 60.0, 20e-3, 10.0, 100.0
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, Vm, f)
    b.add_diode("D1", "in", "a", g_on, 1e-9, 0.0)
    b.add_inductor("L1", "a", "b", L)
    b.add_resistor("R1", "b", "0", R)
    T = 1.0 / f
    r, stats = trbdf2(b, periods * T, rtol=1e-8, atol=1e-10, h_max=T / 100)
    got = [(e.t_estimated, e.new_state) for e in r.commutation_events]
    # The on-state conductance is in series with R.
    want = half_wave_rl_commutations(Vm, f, L, R + 1.0 / g_on, periods * T)
    assert [on for _, on in got] == [on for _, on in want]
    # 1e-8 s is 6e-7 of a period; the located instants agree to about 1e-9 s.
    np.testing.assert_allclose([t for t, _ in got], [t for t, _ in want], rtol=0, atol=1e-8)
    assert stats["n_diode_events"] == len(want)
