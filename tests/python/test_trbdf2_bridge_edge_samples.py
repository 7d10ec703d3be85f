"""TR-BDF2 on phase-shifted full bridges into a tightly coupled transformer (`add_transformer`) and a full-wave
rectifier, from rest. At each edge the secondary winding's voltage jumps within femtoseconds: its leakage is carried
by off conductances alone, so the short steps that renew the derivatives after the edge end inside that transient
and disagree. The first step after the edge then started from the winding's slope before the edge, and stored the
rectified node up to a fifth above anything it reaches. Every stored V(k) must lie within the range of the fixed step
at a fine step (2 % of the swing), at every tolerance."""
import math

import numpy as np
import pytest

import _tarvex as tv

V_IN = 60.0


def bridge(k, n, lm, f, phase, dead, l_out, c_out, r_load, v_in=V_IN, clamp=None):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", v_in)
    for s, a, c in (("S1", "in", "a"), ("S2", "a", "0"), ("S3", "in", "b"), ("S4", "b", "0")):
        b.add_switch(s, a, c, 80.0, 1e-9)
        b.add_diode("B" + s[1], c, a, 80.0, 1e-9, 0.0)
    b.add_transformer("T1", "a", "b", "s1", "s2", lm, n * n * lm, k)
    for d, a, c in (("R1", "s1", "k"), ("R2", "s2", "k"), ("R3", "0", "s1"), ("R4", "0", "s2")):
        b.add_diode(d, a, c, 80.0, 1e-9, 0.0)
    b.add_inductor("Lo", "k", "out", l_out)
    b.add_capacitor("Co", "out", "0", c_out)
    b.add_resistor("RL", "out", "0", r_load)
    if clamp is not None:  # a ground clamp on the rectified node
        b.add_diode("Dcl", "k", "0", 100.0, 1e-9, clamp)
    idx = [b.switch_index_of(s) for s in ("S1", "S2", "S3", "S4")]
    sw = tv.make_phase_shift_full_bridge_fn(f, phase, *idx, b.graph.num_switches, dead, 1.3e-6)
    x0 = np.zeros(len(b.state_var_names()))
    x0[b.state_var_names().index("V(in)")] = v_in
    return b, sw, x0


# (k, n, L_m, f, phase, dead time, L_out, C_out, R_load, span in periods); the first stored V(k) at 35 V against a
# waveform below 29.7 V, the others 12 % to 20 % beyond theirs.
BRIDGES = [
    (0.99, 0.5, 150e-6, 100e3, 0.85 * math.pi, 80e-9, 30e-6, 33e-6, 4.0, 50),
    (0.995, 0.75, 50e-6, 50e3, 0.51 * math.pi, 150e-9, 10e-6, 33e-6, 2.0, 25),
    (0.993, 0.85, 150e-6, 100e3, 0.75 * math.pi, 150e-9, 30e-6, 33e-6, 10.0, 25),
]


@pytest.fixture(scope="module", params=BRIDGES, ids=lambda c: f"k{c[0]}-n{c[1]}-f{c[3]:g}")
def bridge_and_range(request):
    *circuit, periods = request.param
    b, sw, x0 = bridge(*circuit)
    f = circuit[3]
    t_end = periods / f
    dt = 1.0 / f / 10000
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt), sw,
                         initial_state=x0)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(k)")]
    return b, sw, x0, t_end, f, v.min(), v.max()


@pytest.mark.parametrize("tol", [1e-6, 1e-8, 1e-9])
def test_rectified_node_samples_stay_within_the_waveform(bridge_and_range, tol):
    b, sw, x0, t_end, f, lo, hi = bridge_and_range
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, t_end, tol, tol, 0.0,
                                   1.0 / f / 20, sw, initial_state=x0)
    t = np.asarray(r.times)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(k)")]
    band = 0.02 * (hi - lo)
    j = int(np.argmax(v))
    assert v[j] <= hi + band, (t[j], v[j], hi)
    j = int(np.argmin(v))
    assert v[j] >= lo - band, (t[j], v[j], lo)


# The same after a rectifier's commutation: a phase-shifted bridge with its transformer as the T-equivalent (leakage
# on the secondary, k 0.999, body diodes), from rest. The landing's short steps end inside the leakage transient and
# leave the winding's slope from before the commutation; the step after it, accepted through the second filter pass,
# stored V(k) 4 % above the waveform when only gate edges renewed the slopes.
def test_t_equivalent_bridge_sample_after_a_commutation_stays_within_the_waveform():
    from test_trbdf2_clamp_ringing import ps_bridge

    f = 20e3
    b, sw = ps_bridge(0.999, 2e-3, "secondary", True, 1e3, 1e-9, f, 5.0, 50e-6, 47e-6, None)
    g, p = b.graph, b.pool
    t_end, dt = 25.0 / f, 1.0 / f / 20000
    ik = b.state_var_names().index("V(k)")
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    v_ref = np.asarray(tv.run_transient(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt),
                                        sw).states)[:, ik]
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, 1e-9, 1e-9, 0.0, 1.0 / f / 20, sw)
    v = np.asarray(r.states)[:, ik]
    band = 0.02 * (v_ref.max() - v_ref.min())
    assert v.max() <= v_ref.max() + band, (r.times[int(np.argmax(v))], v.max(), v_ref.max())
    assert v.min() >= v_ref.min() - band, (r.times[int(np.argmin(v))], v.min(), v_ref.min())
