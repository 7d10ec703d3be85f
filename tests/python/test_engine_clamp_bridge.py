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
