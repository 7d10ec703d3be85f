"""TR-BDF2 on phase-shifted bridges with the physical transformer (add_transformer) into a full-wave rectifier and an
LC filter, with a clamp diode from the rectified node to ground whose threshold lies 10 % above the highest V(k) that
the same bridge reaches without it. The clamp never conducts: no clamp commutation, and V(out) equal to the
unclamped fixed step. The first step after a gate edge can be femtoseconds long and end on the ringing of the
rectified node, which only off conductances hold while every rectifier diode is off; a clamp read forward there
latches on (a diode with a threshold stays on until its voltage falls to zero) and pulls V(out) far down."""
import math

import numpy as np
import pytest

import _tarvex as tv
from test_trbdf2_bridge_edge_samples import bridge as transformer_bridge

F_SW = 100e3


def bridge(k, n, lp, v_in, l_out, c_out, r_load, phi, dead, clamp=None):
    return transformer_bridge(k, n, lp, F_SW, phi * math.pi, dead, l_out, c_out, r_load, v_in=v_in, clamp=clamp)


def fixed_step(b, sw, x0, t_end):
    dt = 1.0 / F_SW / 4000
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), sw, initial_state=x0)


def average_out(b, r, t_end):
    t = np.asarray(r.times)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(out)")]
    return np.interp(np.linspace(t_end - 2.0 / F_SW, t_end, 4001), t, v).mean()


# k, n, Lp, V_in, Lo, Co, R_load, phase (share of pi), dead time, t_end, rtol: bridges in discontinuous conduction
# whose clamp the run turned on in the first step after an edge.
BRIDGES = [
    (0.98, 0.5179982971946104, 150e-6, 60.0, 30e-6, 33e-6, 23.202089470462983, 0.43186267161665115, 50e-9, 150e-6, 1e-8),
    (0.98, 0.5069625508698316, 150e-6, 60.0, 30e-6, 33e-6, 22.182375055640513, 0.6571733128903308, 50e-9, 150e-6, 1e-8),
    (0.999, 0.6830779926400297, 150e-6, 60.0, 30e-6, 33e-6, 10.674281836119393, 0.38646827048639515, 50e-9, 300e-6, 1e-8),
    (0.999, 0.6743847806756026, 75e-6, 400.0, 30e-6, 10e-6, 20.771904139011305, 0.4637717768862233, 50e-9, 120e-6, 1e-6),
    (0.999, 0.994159782809366, 150e-6, 60.0, 30e-6, 33e-6, 12.865662480227234, 0.6212393658235471, 300e-9, 300e-6, 1e-8),
    (0.995, 0.5470904583652392, 150e-6, 60.0, 30e-6, 33e-6, 9.428503205781361, 0.6891868000122043, 300e-9, 300e-6, 1e-8),
]


@pytest.mark.parametrize("k, n, lp, v_in, l_out, c_out, r_load, phi, dead, t_end, rtol", BRIDGES)
def test_clamp_above_the_rectified_peak_stays_off_after_gate_edges(k, n, lp, v_in, l_out, c_out, r_load, phi, dead,
                                                                    t_end, rtol):
    params = (k, n, lp, v_in, l_out, c_out, r_load, phi, dead)
    b, sw, x0 = bridge(*params)
    ref = fixed_step(b, sw, x0, t_end)
    peak = np.asarray(ref.states)[:, b.state_var_names().index("V(k)")].max()
    expected = average_out(b, ref, t_end)

    b, sw, x0 = bridge(*params, clamp=1.1 * peak)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, t_end, rtol, rtol,
                                   0.0, 0.05 / F_SW, sw, initial_state=x0)
    clamp = b.branch_id_of("Dcl")
    assert [e.t_estimated for e in r.commutation_events if e.branch_id == clamp] == []
    assert average_out(b, r, t_end) == pytest.approx(expected, rel=2e-3)
