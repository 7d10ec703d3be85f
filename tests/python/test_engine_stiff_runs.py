"""The BDF2 and automatic engine runs: how they start after a mask change, and what they say about the
piecewise-linear diodes whose bits the schedule drives."""
import math
import warnings

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit, sync_buck

# ---- the start after a mask change -----------------------------------------------------------------------------------

# 100 V charges 1 uF through a closed switch (1 mS: tau 1 ns) for 0.8 us, then the switch opens and 10 kOhm
# discharges it slowly (tau 10 ms). The charging mode is hundreds of times faster than the step.
V, G_ON, G_OFF, R, C, T_ON, T_END = 100.0, 1e3, 1e-9, 1e4, 1e-6, 0.8e-6, 20e-6


def charged_then_isolated():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", V)
    b.add_switch("S1", "in", "c", G_ON, G_OFF)
    b.add_capacitor("C1", "c", "0", C)
    b.add_resistor("R1", "c", "0", R)
    return b


def exact(t):
    """V(c) from 0 V: each mode relaxes to its divider's voltage with tau = C / (g + 1/R)."""
    def relax(v0, g, dt):
        v_inf = V * g / (g + 1.0 / R)
        return v_inf + (v0 - v_inf) * math.exp(-dt * (g + 1.0 / R) / C)
    return relax(0.0, G_ON, t) if t <= T_ON else relax(relax(0.0, G_ON, T_ON), G_OFF, t - T_ON)


def one_pulse(b):
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(1e3, T_ON * 1e3, b.switch_index_of("S1"), n, 0.0)])


@pytest.mark.parametrize("run,kw", [
    (tv.run_bdf2_native_builder, dict(h_fixed=1e-6)),
    (tv.run_bdf2_native_builder, dict(h_fixed=1e-7)),
    (tv.run_auto_native_builder, dict(h_bdf2=1e-7)),
    (tv.run_auto_native_builder, {}),
    (tv.run_bdf2_native, dict(h_fixed=1e-7)),
    (tv.run_auto_native, dict(h_bdf2=1e-7)),
], ids=lambda v: getattr(v, "__name__", None) or ",".join(f"{k}={x:g}" for k, x in v.items()) or "defaults")
def test_a_mode_far_faster_than_the_step_is_damped_not_reflected(run, kw):
    # A trapezoidal start has a gain near -1 on the charging mode: the capacitor rose to nearly twice the source
    # (199 V at 20 us with h = 1 us, a 196 V peak at 0.1 us), and the edge at 0.8 us kept that. The L-stable
    # second-order start reaches the source's 100 V without passing it (BDF2's later steps carry at most 1e-6 of
    # it past) and leaves the exact discharge.
    b = charged_then_isolated()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    if run in (tv.run_bdf2_native, tv.run_auto_native):
        ad.set_mask(tv.SwitchStateMask(1))
    r = run(ad, one_pulse(b), np.zeros(1), T_END, **kw)
    v = r["states"][:, 0]
    assert r["times"][-1] == pytest.approx(T_END, rel=1e-12)
    assert v[-1] == pytest.approx(exact(T_END), rel=1e-4)
    assert v.max() <= exact(T_ON) * (1 + 1e-6)
    np.testing.assert_allclose(v, [exact(t) for t in r["times"]], rtol=2e-3, atol=1e-9 * V)


# ---- piecewise-linear diodes that the schedule drives ----------------------------------------------------------------

def engine_run(run, b):
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    return run(ad, tv.NativePwm2Switch(10e-6, 0.25, 2, True), np.zeros(2), 2e-4)


@pytest.mark.parametrize("run", [tv.run_bdf2_native_builder, tv.run_auto_native_builder], ids=lambda r: r.__name__)
def test_diodes_the_schedule_drives_are_named_once_per_run(run):
    # The run takes the diode's bit from the schedule, as before: it conducts while the PWM's complementary bit
    # is set, both ways, exactly as a switch of its conductances would. Now it says so, naming the diode.
    with pytest.warns(RuntimeWarning) as caught:
        r = engine_run(run, buck_circuit())
    said = [str(w.message) for w in caught]
    assert len(said) == 1, said
    assert said[0].startswith(f"{run.__name__}: switch_fn drives the bits of the piecewise-linear diodes "
                              f"D1 (branch #2); this run decides no diode")
    assert "run_ped_native_builder" in said[0] and "run_transient" in said[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no diode, no warning
        same = engine_run(run, sync_buck())
    np.testing.assert_array_equal(r["times"], same["times"])
    np.testing.assert_array_equal(r["states"], same["states"])


def test_the_explicit_run_decides_its_diodes_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = engine_run(tv.run_ped_native_builder, buck_circuit())
    assert r["times"][-1] == pytest.approx(2e-4, rel=1e-12)
