"""The explicit event-driven run on phase-shifted bridges (T-equivalent transformer, body diodes, full-wave
rectifier into an LC output) with a clamp diode from the rectified node k to ground whose V_th of 32.9 V lies above
everything k reaches. The clamp has no forward drop once on, so turned on it holds k near 0 V until its current
reverses: it latches, and V(out) goes far off. It must never conduct. Reference: the same bridge clamped by a
V_th 0 diode onto a 32.9 V source, which releases as soon as k falls below; its k is checked to stay below 32.9 V.

At the zero-current instant that ends a conduction interval (two rectifiers in series drop their common current),
the partner of the diode whose turn-off was located sat within a band set by the floating secondary's rounding, far
above its leakage, and a diode turned on beside the event's ties kept its state once they went off: either way a
rectifier stayed on, forward-biased only by leakage, and the next edge swung k's floating side past the clamp's
threshold."""
import numpy as np
import pytest

import _tarvex as tv
from test_trbdf2_clamp_ringing import ps_bridge

# (k, L_m, leakage placement, body diodes, g_on, g_off, f, R_load, L_out, C_out): each latched the ground clamp at
# T/100 (V(out) -23.2 V, 10.3 V and -18.9 V against 15.10 V, 22.99 V and 19.72 V), the first two also at T/500.
CLAMPED_BRIDGES = [
    (0.998, 1e-3, "secondary", True, 100.0, 1e-9, 20e3, 20.0, 100e-6, 10e-6),
    (0.999, 1e-3, "primary", True, 1e3, 1e-9, 20e3, 10.0, 10e-6, 47e-6),
    (0.999, 1e-3, "primary", True, 1e3, 1e-9, 20e3, 5.0, 10e-6, 47e-6),
]
T_END = 1e-3


def engine_run(circuit, clamp, dt_max):
    b, switch_fn = ps_bridge(*circuit, clamp)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    return b, tv.run_ped_native_builder(ad, switch_fn, np.zeros(ad.n_state), T_END, dt_max=dt_max)


def last_period_mean(b, r, name, period):
    v = np.asarray(r["states_full"])[:, b.state_var_names().index(name)]
    return np.interp(np.linspace(T_END - period, T_END, 2001), np.asarray(r["times"]), v).mean()


@pytest.mark.parametrize("div", [100, 500])
@pytest.mark.parametrize("circuit", CLAMPED_BRIDGES)
def test_ground_clamp_above_the_rectified_peak_never_conducts(circuit, div):
    period = 1.0 / circuit[6]
    b_src, r_src = engine_run(circuit, "source", period / div)
    assert np.asarray(r_src["states_full"])[:, b_src.state_var_names().index("V(k)")].max() < 32.9
    b, r = engine_run(circuit, "diode", period / div)
    clamp = b.switch_index_of("Dcl")
    assert not [e["t"] for e in r["event_log"] if e["new_mask"].get(clamp)]
    assert last_period_mean(b, r, "V(out)", period) == pytest.approx(
        last_period_mean(b_src, r_src, "V(out)", period), rel=1e-3)


def t_equivalent_bridge(k, n, r_load, phi, dead, clamp, *, leak="primary", lp=150e-6, g_on=80.0, l_out=30e-6,
                        c_out=33e-6, f=100e3):
    """60 V phase-shifted bridge from rest: the leakage inductance (1 - k^2)·lp on the primary or (referred) on the
    secondary, the ideal transformer of the T-equivalent with a 1 Mohm bleed on its floating secondary, full-wave
    rectifier into l_out / c_out, and a clamp diode from k to ground of V_th `clamp` (None: no clamp)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 60.0)
    for s, a, c in (("S1", "in", "a"), ("S2", "a", "0"), ("S3", "in", "b"), ("S4", "b", "0")):
        b.add_switch(s, a, c, g_on, 1e-9)
        b.add_diode("B" + s[1], c, a, g_on, 1e-9, 0.0)
    l_leak = (1 - k * k) * lp
    if leak == "primary":
        b.add_inductor("Lk", "a", "pm", l_leak)
        b.add_inductor("Lm", "pm", "b", k * k * lp)
        b.add_ideal_transformer("TI", "pm", "b", "s1", "s2", n / k)
    else:
        b.add_inductor("Lm", "a", "b", k * k * lp)
        b.add_ideal_transformer("TI", "a", "b", "t1", "s2", n / k)
        b.add_inductor("Lk2", "t1", "s1", l_leak * (n / k) ** 2)
    b.add_resistor("Rbl", "s2", "0", 1e6)
    for d, a, c in (("R1", "s1", "k"), ("R2", "s2", "k"), ("R3", "0", "s1"), ("R4", "0", "s2")):
        b.add_diode(d, a, c, g_on, 1e-9, 0.0)
    b.add_inductor("Lo", "k", "out", l_out)
    b.add_capacitor("Co", "out", "0", c_out)
    b.add_resistor("RL", "out", "0", r_load)
    if clamp:
        b.add_diode("Dcl", "k", "0", 100.0, 1e-9, clamp)
    sw = tv.make_phase_shift_full_bridge_fn(f, phi * np.pi, *[b.switch_index_of(s) for s in ("S1", "S2", "S3", "S4")],
                                            b.graph.num_switches, dead, 1.3e-6)
    return b, sw


# (k, n, R_load, phase, dead time, clamp's V_th, V(out) averaged over the last 20 us by the fixed step at 0.5 ns).
# V(k) peaks at 42.2 V and 44.5 V. The clamp used to turn on at a gate edge: once on the projected state, where the
# output inductor's microamp leakage current, read in the mode after a rectifier turned on or off, swung the
# idle node k by volts to kilovolts; once inside the femtosecond transient that re-balances that leakage, on an
# overshoot of it.
CLAMP_ABOVE_PEAK = [
    (0.995, 0.5, 16.0, 0.8558317986288675, 150e-9, 63.33, 29.737),
    (0.99, 0.75, 8.0, 0.8953641276251376, 3e-7, 48.971744503063924, 35.986),
]


@pytest.mark.parametrize("circuit", CLAMP_ABOVE_PEAK)
def test_ground_clamp_above_a_t_equivalent_bridge_peak_never_conducts(circuit):
    *params, clamp, fixed_step = circuit
    t_end = 0.3e-3
    outs = []
    for c in (None, clamp):
        b, sw = t_equivalent_bridge(*params, c)
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
        r = tv.run_ped_native_builder(ad, sw, np.zeros(ad.n_state), t_end, dt_max=1e-7)
        if c:
            assert not [e["t"] for e in r["event_log"] if e["new_mask"].get(b.switch_index_of("Dcl"))]
        t = np.asarray(r["times"])
        v = np.asarray(r["states_full"])[:, b.state_var_names().index("V(out)")]
        keep = t >= t_end - 20e-6
        outs.append(np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0]))
    assert outs[0] == pytest.approx(fixed_step, rel=2e-3)
    assert outs[1] == pytest.approx(outs[0], rel=1e-4)


# 50 kHz bridges idling at their zero-current point (every inductor current near zero after the rectifiers'
# current died out): the clamp sits at 1.1x the peak of V(k) (40.22 V, 45.21 V), and V(out) is averaged over the
# last two periods of ten, against the fixed step at 0.5 ns (1 ns agrees within 3e-5). The clamp used to turn on at
# the edge after the idle interval: the femtosecond transient re-balancing the off diodes' leakage counted as real
# because it was measured against currents that were themselves leakage-sized at that instant.
IDLE_BRIDGES = [
    (dict(k=0.998, n=0.439506765562558, r_load=15.942763163342615, phi=0.853519245403235, dead=3e-7, clamp=44.25,
          leak="secondary", lp=150e-6, g_on=80.0, l_out=10e-6, c_out=33e-6, f=50e3), 32.018),
    (dict(k=0.995, n=0.7853904697613162, r_load=21.953545238866987, phi=0.6091940653886334, dead=3e-7, clamp=49.72,
          leak="primary", lp=500e-6, g_on=1e3, l_out=10e-6, c_out=10e-6, f=50e3), 37.2637),
]


@pytest.mark.parametrize("div", [100, 500])
@pytest.mark.parametrize("circuit", IDLE_BRIDGES)
def test_ground_clamp_above_an_idling_bridge_peak_never_conducts(circuit, div):
    params, fixed_step = circuit
    period = 1.0 / params["f"]
    t_end = 10 * period
    b, sw = t_equivalent_bridge(**params)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    r = tv.run_ped_native_builder(ad, sw, np.zeros(ad.n_state), t_end, dt_max=period / div)
    assert not [e["t"] for e in r["event_log"] if e["new_mask"].get(b.switch_index_of("Dcl"))]
    t = np.asarray(r["times"])
    v = np.asarray(r["states_full"])[:, b.state_var_names().index("V(out)")]
    keep = t >= t_end - 2 * period
    assert np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0]) == pytest.approx(fixed_step, rel=2e-3)
