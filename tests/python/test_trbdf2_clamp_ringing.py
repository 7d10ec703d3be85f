"""TR-BDF2 on flybacks with a clamp diode across the secondary whose threshold lies above the voltage the primary
reflects during the on-time (k·n·V_in): the clamp never conducts, so the run must match the fixed step and record no
clamp commutation. When the output diode turns off, the secondary's leakage inductance, carried by off conductances
alone, is a mode of femtoseconds; the trapezoidal stage of a longer step rings to the mirror image of its jump
(about twice k·n·V_in), which must not count as a clamp crossing."""
import numpy as np
import pytest

import _tarvex as tv

T_SW = 1e-5
V_IN = 24.0
T_END = 2e-4


def build(k, n, v_clamp, g_clamp):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, n * n * 200e-6, k)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_resistor("Rsnub", "d", "snub", 100.0)
    b.add_capacitor("Csnub", "snub", "0", 2.2e-9)
    b.add_diode("D1", "x", "out", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cout", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 10.0)
    b.add_diode("D2", "0", "x", g_clamp, 1e-9, v_clamp)
    return b


def last_period_average(b, r, t_end):
    t = np.asarray(r.times)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(out)")]
    return np.interp(np.linspace(t_end - T_SW, t_end, 2001), t, v).mean()


def clamp_events(b, r):
    clamp = b.branch_id_of("D2")
    return [e for e in r.commutation_events if e.branch_id == clamp]


def seeded_family(seed, count):
    rng = np.random.default_rng(seed)
    cases = []
    for _ in range(count):
        k, n, duty = rng.uniform(0.97, 0.995), rng.uniform(0.3, 1.0), rng.uniform(0.2, 0.6)
        v_clamp = k * n * V_IN * rng.uniform(1.02, 1.2)
        cases.append((k, n, v_clamp, float(rng.choice([10.0, 100.0])), duty))
    return cases


CASES = seeded_family(20261215, 4)


@pytest.mark.parametrize("k, n, v_clamp, g_clamp, duty", CASES)
def test_clamp_above_reflected_voltage_never_conducts(k, n, v_clamp, g_clamp, duty):
    b = build(k, n, v_clamp, g_clamp)
    g, p = b.graph, b.pool
    dt = 10e-9
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    r_fixed = tv.run_transient(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + T_END, dt),
                               tv.NativePwm2Switch(T_SW, duty, g.num_switches, True))
    assert not clamp_events(b, r_fixed)
    ref = last_period_average(b, r_fixed, 0.25 * dt + T_END)
    for rtol in (1e-6, 1e-8, 1e-10):
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, T_END, rtol, rtol * 1e-3, 0.0,
                                       T_SW / 20, tv.NativePwm2Switch(T_SW, duty, g.num_switches, True))
        assert not clamp_events(b, r), rtol
        assert last_period_average(b, r, T_END) == pytest.approx(ref, rel=2e-3), rtol


# The example's flyback (k = 0.99, n = 0.5: 11.88 V reflected) with a 12 V clamp, 1 % above it.
@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_example_flyback_with_a_clamp_one_percent_above_the_reflected_voltage(rtol):
    b = build(0.99, 0.5, 12.0, 10.0)
    g, p = b.graph, b.pool
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, T_END, rtol, rtol * 1e-3, 0.0, T_SW / 20,
                                   tv.NativePwm2Switch(T_SW, 0.4, g.num_switches, True))
    assert not clamp_events(b, r)
