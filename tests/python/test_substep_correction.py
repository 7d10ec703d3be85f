"""Sub-step state correction through the Python API: a buck whose gate edges force every commutation keeps the
uncorrected run's inductor current (the correction once drove it to about -115 A), and a light-load buck's
natural diode turn-offs are still split."""
import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

DT = 100e-9


def run_buck(r_load, t_end, correct):
    b = buck_circuit(vin=24.0, r_load=r_load)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + t_end, DT)
    opts.enable_substep_state_correction = correct
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(10e-6, 0.4, g.num_switches, True))
    return r.states[:, b.state_var_names().index("I(L1)")], r, cache


def test_gate_forced_commutations_keep_the_uncorrected_current():
    plain, _, _ = run_buck(5.0, 2e-3, False)
    corrected, _, _ = run_buck(5.0, 2e-3, True)
    assert plain.min() > -0.01 and plain.max() == pytest.approx(9.85, abs=0.05)
    assert corrected.min() > -0.01
    np.testing.assert_allclose(corrected, plain, rtol=0, atol=2e-3 * plain.max())


def test_natural_turn_offs_are_still_split():
    current, r, cache = run_buck(50.0, 0.5e-3, True)
    assert cache.num_event_entries() > 0  # sub-steps of other lengths were solved
    assert sum(1 for e in r.commutation_events if not e.new_state) > 40
    assert current.min() > -0.05
