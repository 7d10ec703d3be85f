"""A fixed step decides a gate edge's diode turn-ons at the step's end, from a first solve in which the opening
switches swing their nodes far past where they settle. A clamp diode whose threshold lies above everything its node
reaches must not be latched on by that swing: the run must match the same bridge clamped onto a voltage source
(which releases as soon as the node falls below it, and here never conducts), at every step length."""
import warnings

import numpy as np
import pytest

import _tarvex as tv


def bridge(k, n, f, l_out, c_out, r_load, dead, clamp, v_clamp):
    """Full bridge with diodes across its switches into a T-equivalent transformer and a full-wave rectifier; clamp:
    None, "ground" (a diode from the rectified node to ground with V_th = v_clamp) or "source" (a diode onto a source
    of v_clamp)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 60.0)
    for name, a, c in (("S1", "in", "a"), ("S2", "a", "0"), ("S3", "in", "b"), ("S4", "b", "0")):
        b.add_switch(name, a, c, 100.0, 1e-9)
        b.add_diode("B" + name[1], c, a, 100.0, 1e-9, 0.0)
    b.add_inductor("Llk", "a", "p", (1.0 - k) * 200e-6)
    b.add_inductor("Lm", "p", "b", k * 200e-6)
    b.add_ideal_transformer("T1", "p", "b", "s1", "s2", n)
    for name, a, c in (("R1", "s1", "k"), ("R2", "s2", "k"), ("R3", "0", "s1"), ("R4", "0", "s2")):
        b.add_diode(name, a, c, 100.0, 1e-9, 0.0)
    b.add_inductor("Lo", "k", "out", l_out)
    b.add_capacitor("Co", "out", "0", c_out)
    b.add_resistor("RL", "out", "0", r_load)
    if clamp == "ground":
        b.add_diode("Dcl", "k", "0", 100.0, 1e-9, v_clamp)
    elif clamp == "source":
        b.add_voltage_source("Vcl", "cl", "0", v_clamp)
        b.add_diode("Dcl", "k", "cl", 100.0, 1e-9, 0.0)
    # S1/S4, dead time, S2/S3, dead time.
    masks = []
    for on in (("S1", "S4"), (), ("S2", "S3"), ()):
        masks.append(tv.SwitchStateMask(b.graph.num_switches))
        for s in on:
            masks[-1].set(b.switch_index_of(s), True)
    d = 0.5 - dead
    return b, tv.NativeMultiMaskPwm(1.0 / f, [d, 0.5, 0.5 + d, 1.0], masks)


def fixed_step(b, schedule, dt, t_end, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), schedule, **kw)
    return r, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def clamp_events(b, r):
    return [e for e in r.commutation_events if e.branch_id == b.branch_id_of("Dcl")]


# (k, n, f, l_out, c_out, r_load, dead time share, clamp level): bridges whose clamp, 3 % to 17 % above the
# rectified node's peak, the passes at a bridge opening latched at one step length or more (V(out) then 3 % to
# 290 % off), from rest.
BRIDGES = [
    (0.999, 0.5, 50e3, 50e-6, 47e-6, 5.0, 0.02, 52.1),
    (0.995, 1.0, 50e3, 50e-6, 47e-6, 10.0, 0.05, 103.1),
    (0.999, 0.5, 100e3, 20e-6, 10e-6, 5.0, 0.02, 50.5),
    (0.998, 0.5, 50e3, 20e-6, 47e-6, 5.0, 0.02, 50.4),
    (0.999, 0.5, 50e3, 20e-6, 10e-6, 10.0, 0.15, 40.0),
    (0.998, 1.0, 100e3, 20e-6, 10e-6, 10.0, 0.05, 92.9),
]


@pytest.mark.parametrize("circuit", BRIDGES)
@pytest.mark.parametrize("divisions", [300, 1000, 4000])
def test_clamp_above_the_node_stays_off_at_a_bridge_opening(circuit, divisions):
    f = circuit[2]
    dt, t_end = 1.0 / (f * divisions), 40.0 / f
    b, schedule = bridge(*circuit[:-1], "ground", circuit[-1])
    r, caught = fixed_step(b, schedule, dt, t_end)
    ref_b, ref_schedule = bridge(*circuit[:-1], "source", circuit[-1])
    ref, _ = fixed_step(ref_b, ref_schedule, dt, t_end)
    assert not clamp_events(ref_b, ref)
    assert not clamp_events(b, r)
    assert caught == []
    out = b.state_var_names().index("V(out)")
    assert np.asarray(r.states)[-1, out] == pytest.approx(np.asarray(ref.states)[-1, out], rel=1e-6)


@pytest.mark.parametrize("circuit", BRIDGES)
@pytest.mark.parametrize("divisions", [300, 1000])
def test_the_general_step_decides_as_the_fast_path_does(circuit, divisions):
    # An observer takes every step off the fast path: the same states and records, on bridges whose rectified node
    # only off conductances hold while the rectifiers are off.
    dt, t_end = 1.0 / (circuit[2] * divisions), 12.0 / circuit[2]
    b, schedule = bridge(*circuit[:-1], "ground", circuit[-1])
    fast, _ = fixed_step(b, schedule, dt, t_end)
    b, schedule = bridge(*circuit[:-1], "ground", circuit[-1])
    general, _ = fixed_step(b, schedule, dt, t_end, step_observer=lambda t, x: None)
    np.testing.assert_array_equal(np.asarray(fast.states), np.asarray(general.states))
    assert [(e.t_estimated, e.branch_id) for e in fast.commutation_events] == [
        (e.t_estimated, e.branch_id) for e in general.commutation_events]


def buck():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 24.0)
    b.add_switch("S1", "in", "sw", 100.0, 1e-9)
    b.add_diode("D1", "0", "sw", 100.0, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", 47e-6)
    b.add_capacitor("C1", "out", "0", 22e-6)
    b.add_resistor("R1", "out", "0", 4.0)
    n = b.graph.num_switches
    return b, tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(100e3, 0.4, b.switch_index_of("S1"), n)])


@pytest.mark.parametrize("circuit", [
    pytest.param(lambda: bridge(*BRIDGES[2][:-1], None, 0.0), id="bridge without clamp"),
    pytest.param(buck, id="buck whose diode turns on at every edge"),
])
def test_edges_with_one_answer_keep_the_passes_decision(circuit):
    # The freewheeling diodes that an opening switch turns on have no second answer: the same run as before, and
    # the same as the general step's.
    b, schedule = circuit()
    r, caught = fixed_step(b, schedule, 1e-8, 2e-4)
    assert caught == []
    v = np.asarray(r.states)
    assert np.all(np.isfinite(v))
    b, schedule = circuit()
    general, _ = fixed_step(b, schedule, 1e-8, 2e-4, step_observer=lambda t, x: None)
    np.testing.assert_array_equal(v, np.asarray(general.states))


@pytest.mark.parametrize("steps_before_edge", [0, 1, 2])
def test_a_run_resumed_at_a_bridge_opening_decides_as_the_unbroken_run(steps_before_edge):
    circuit = BRIDGES[2]
    f = circuit[2]
    dt = 1.0 / (f * 1000)
    b, schedule = bridge(*circuit[:-1], "ground", circuit[-1])
    whole, _ = fixed_step(b, schedule, dt, 8.0 / f)
    # Split so that the resumed run's first or second step holds the opening at 5.48 periods.
    t_split = (5480 - steps_before_edge) * dt
    b, schedule = bridge(*circuit[:-1], "ground", circuit[-1])
    first, _ = fixed_step(b, schedule, dt, t_split)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    s = first.final_snapshot
    second = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(s.t, 8.0 / f, dt), schedule, resume_from=s)
    np.testing.assert_array_equal(np.asarray(second.states)[-1], np.asarray(whole.states)[-1])
    assert not clamp_events(b, second)
