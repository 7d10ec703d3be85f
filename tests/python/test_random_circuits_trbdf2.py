"""TR-BDF2 on the seeded family of random switched circuits, against the fixed step at T/4000 (finer where that has
not converged) as the reference: every run completes, and the average of every state over the last period agrees
within 1 % of that state's own peak (with a floor of 1 mV or 1 mA). Three periods from rest; rtol = 1e-4, atol = 1e-7."""
import numpy as np
import pytest

import _tarvex as tv
from random_circuits import family

PERIODS = 3
CASES = family(300)

# Circuits whose fixed step at T/4000 has not converged on a floating node, with the division it has at: the
# potential of a capacitor held only by off conductances rings with the trapezoidal rule's stored current after
# each switch edge (779205092: its average over a period moves from -0.11 V at T/4000 to 0.0001 V at T/20000 and
# 0.0007 V at T/100000).
REF_DIVISIONS = {779205092: 20000}


def run_pair(case):
    b = case.build()
    T = case.period
    t_end = PERIODS * T
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    r, stats = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-4, 1e-7, 0.0, 0.0, case.switch_fn(b))
    b2 = case.build()
    dt = T / REF_DIVISIONS.get(case.seed, 4000)
    ref_cache = tv.PwlStateSpaceCache(b2.graph, b2.pool)
    ref_cache.build_lazy(dt)
    ref = tv.run_transient(ref_cache, b2.graph, b2.pool, tv.SimulationOptions(0.0, t_end, dt), case.switch_fn(b2))
    return b, r, stats, ref


@pytest.mark.parametrize("case", [pytest.param(c, id=f"seed{c.seed}") for c in CASES])
def test_trbdf2_matches_the_fixed_step_on_random_circuits(case):
    b, r, stats, ref = run_pair(case)
    T = case.period
    t_end = PERIODS * T
    t, x = np.array(r.times), np.asarray(r.states)
    t_ref, x_ref = np.array(ref.times), np.asarray(ref.states)
    assert t[-1] >= t_end * (1.0 - 1e-9), case.describe()
    assert np.all(np.isfinite(x)), case.describe()
    last = t_ref >= t_end - T
    for i, name in enumerate(b.state_var_names()):
        peak = max(np.abs(x_ref[:, i]).max(), 1e-3)
        mean = np.interp(t_ref[last], t, x[:, i]).mean()
        assert abs(mean - x_ref[last, i].mean()) <= 1e-2 * peak, f"{name}\n{case.describe()}"
