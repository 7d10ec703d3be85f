"""The BDF2 and automatic engine runs: how they start after a mask change, what they say about the
piecewise-linear diodes whose bits the schedule drives, and the inductor currents a mode ties."""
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


# ---- inductor currents that a mode ties ------------------------------------------------------------------------------

# A node group reached only through inductors and current sources fixes the signed sum of those currents: the run
# starts from it (whatever x0 says) and keeps it after every edge, as the explicit run does.

def current_fed_inductor(i_src, l_h):
    """i_src into x, L1 from x to y, 10 ohm from y to ground: I(L1) = i_src from the start, V(x) = 10 ohm * i_src."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 10.0)
    b.add_resistor("R0", "a", "0", 10.0)
    b.add_current_source("I1", "x", "0", i_src)
    b.add_inductor("L1", "x", "y", l_h)
    b.add_resistor("R1", "y", "0", 10.0)
    return b


def buck_without_freewheel(phases):
    """48 V, per phase an ideal switch (g_off 0) into its own inductor onto one output capacitor and load: while a
    switch is off nothing carries its inductor's current, which drops to zero."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 48.0)
    for k in range(phases):
        b.add_switch(f"S{k}", "in", f"sw{k}", 1e3, 0.0)
        b.add_inductor(f"L{k}", f"sw{k}", "out", 100e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 5.0)
    return b


def pwm(b, duty, phases):
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(20e3, duty, k, n, k / phases * 50e-6)
                                          for k in range(phases)])


TIE_RUNS = [(tv.run_ped_native_builder, {}), (tv.run_bdf2_native_builder, {"h_fixed": 1e-7}),
            (tv.run_auto_native_builder, {})]


def last_samples(b, switch_fn, n_states, t_end):
    """The last full MNA vector of the explicit, BDF2 and automatic runs, from zero states."""
    out = []
    for run, kw in TIE_RUNS:
        adapter = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        r = run(adapter, switch_fn, np.zeros(n_states), t_end, **kw)
        out.append(np.asarray(r["states_full"])[-1])
    return out


@pytest.mark.parametrize("i_src, l_h", [(1.0, 1e-3), (-2.5, 4.7e-6)])
def test_every_run_starts_from_the_current_a_source_forces_through_an_inductor(i_src, l_h):
    b = current_fed_inductor(i_src, l_h)
    names = b.state_var_names()
    for full in last_samples(b, lambda t: tv.SwitchStateMask(0), 1, 2e-4):
        assert full[names.index("I(L1)")] == pytest.approx(i_src, rel=1e-12)
        assert full[names.index("V(x)")] == pytest.approx(10.0 * i_src, rel=1e-9)


@pytest.mark.parametrize("phases, duty", [(1, 0.2), (1, 0.5), (1, 0.8), (2, 0.3), (2, 0.6)])
def test_an_inductor_behind_an_ideal_open_switch_drops_its_current_in_every_run(phases, duty):
    b = buck_without_freewheel(phases)
    names = b.state_var_names()
    explicit, *implicit = last_samples(b, pwm(b, duty, phases), phases + 1, 1.013e-3)
    for full in implicit:
        np.testing.assert_allclose(full, explicit, rtol=1e-5, atol=1e-9 * np.abs(explicit).max())
    # 1.013 ms lies 13 us into a 50 us period: each phase's switch is on or off there, and an off one carries nothing.
    for k in range(phases):
        on = (13e-6 - k / phases * 50e-6) % 50e-6 < duty * 50e-6
        if not on:
            assert explicit[names.index(f"I(L{k})")] == 0.0
