"""SimulationOptions, SimulationResult and its records, the plausibility scan and the kernel exception classes."""
import gc
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import damped_start_rc


# ---- options --------------------------------------------------------------------------------------------------

def test_option_defaults():
    o = tv.SimulationOptions()
    assert (o.t_start, o.t_end, o.dt) == (0.0, 0.0, 0.0)
    assert o.store_every == 1 and o.max_event_iterations == 16 and o.max_newton_iterations == 50
    assert o.max_dt_halvings == 6
    assert o.tol_newton_dx == 1e-9 and o.tol_newton_res == 1e-9
    assert o.rtol == 1e-5 and o.atol == 1e-8 and o.dt_init == 0.0
    assert o.integrator == "kernel"
    assert not (o.strict_event_iterations or o.enable_newton_line_search or o.enable_newton_lm
                or o.enable_substep_state_correction)
    assert o.inductor_freeze_di_max == 0.0 and o.inductor_abs_clamp == 0.0
    assert not o.valid() and o.expected_step_count() == 0 and o.expected_sample_count() == 0


@pytest.mark.parametrize("t_start,t_end,dt,store_every,steps,samples", [
    (0.0, 1e-3, 1e-6, 1, 1001, 1001),
    (0.0, 1e-3, 1e-6, 10, 1001, 101),
    (0.0, 0.3, 0.1, 1, 4, 4),        # 2.9999999999999996 steps: the 1e-9 guard counts the last one
    (0.0, 0.3, 0.1, 3, 4, 2),
    (0.0, 1.0, 0.3, 1, 4, 4),
    (0.0, 0.0, 0.1, 1, 0, 0),
    (0.0, math.nan, 0.1, 1, 0, 0),
    (0.0, math.inf, 0.1, 1, 0, 0),
    (0.0, 1.0, 0.0, 1, 0, 0),
    (0.0, 1.0, -0.1, 1, 0, 0),
    (0.0, 1.0, 0.1, 0, 0, 0),
])
def test_option_counts(t_start, t_end, dt, store_every, steps, samples):
    o = tv.SimulationOptions(t_start, t_end, dt)
    o.store_every = store_every
    assert o.valid() == (steps > 0)
    assert o.expected_step_count() == steps
    assert o.expected_sample_count() == samples


def test_option_assignment_conversions():
    o = tv.SimulationOptions(0.0, 1.0, 0.1)
    for field in ("store_every", "max_event_iterations", "max_newton_iterations", "max_dt_halvings"):
        with pytest.raises(TypeError):
            setattr(o, field, -1)
        with pytest.raises(TypeError):
            setattr(o, field, 1.5)
    assert o.store_every == 1 and o.max_newton_iterations == 50
    with pytest.raises(TypeError):
        o.dt = "fast"
    # No run reads the integrator: any string is kept unchanged for the caller; a non-string is refused.
    for name in ("kernel", "bdf1", "trbdf2", "xyz", "", "TRBDF2", "rk45"):
        o.integrator = name
        assert o.integrator == name
    with pytest.raises(TypeError):
        o.integrator = 3
    assert o.integrator == "rk45"
    # Beyond the kernel's signed range the Newton limit saturates instead of wrapping negative.
    o.max_newton_iterations = 2**64 - 1
    assert o.max_newton_iterations == 2**63 - 1
    with pytest.raises(AttributeError):
        o.no_such_field = 1


# ---- result ---------------------------------------------------------------------------------------------------

@pytest.fixture
def rc_run(rc_circuit):
    """The switched RC charged through its closed switch: rc_run(store_every, duration) -> (builder, result)."""
    def run(store_every=1, duration=1e-3):
        b = rc_circuit()
        g, p = b.graph, b.pool
        dt = 1e-5
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build(dt)
        opts = tv.SimulationOptions(0.0, duration, dt)
        opts.store_every = store_every
        on = tv.SwitchStateMask(1)
        on.set(0, True)
        return b, tv.run_transient(cache, g, p, opts, lambda t: on)
    return run


def test_rc_charge_matches_the_analytic_curve(rc_run):
    b, r = rc_run()
    t = np.array(r.times)
    v_c = r.states[:, b.state_var_names().index("V(c)")]
    tau = (1e3 + 1e-3) * 1e-6
    # The RC's recurrence, with the source stepping from the all-zero start state to 1 V.
    np.testing.assert_allclose(v_c, damped_start_rc(1.0, tau, 1e-5, len(t) - 1), rtol=1e-9, atol=1e-12)
    # And that is the analytic charge curve to within the first step's error, about (dt/tau)^2 / 2 (the
    # trapezoidal rule alone, from the contradicted start, followed it half a step late, 5e-3 off).
    np.testing.assert_allclose(v_c, 1.0 - np.exp(-t / tau), atol=6e-5)


def test_states_is_a_read_only_zero_copy_view(rc_run):
    b, r = rc_run()
    s = r.states
    n = b.pool.state_size(b.graph)
    assert s.shape == (len(r.times), n) == (r.num_steps(), n)
    assert s.dtype == np.float64 and s.strides == (8 * n, 8)
    assert not s.flags.writeable
    with pytest.raises(ValueError):
        s[0, 0] = 1.0
    assert np.shares_memory(s, r.states)
    c = s.copy()
    c[0, 0] = 5.0
    assert r.states[0, 0] != 5.0
    assert r.states_bytes == s.nbytes
    expected = s.nbytes + 8 * len(r.times) + 8 * len(r.event_iteration_count) + 16 * len(r.commutation_events)
    assert r.total_bytes >= expected
    assert len(r.event_iteration_count) == r.num_steps()

    keep = s.copy()
    del r, s
    gc.collect()
    b2, r2 = rc_run()
    view = r2.states
    del r2
    gc.collect()
    np.testing.assert_array_equal(view, keep)


def test_recycled_result_buffers_never_reach_a_live_view(rc_run):
    # A destroyed result of a few MB hands its sample buffers to the next run of the same length. A view keeps its
    # result alive, and so its buffers: the next run must get other memory, and the view must keep its numbers.
    _, first = rc_run(duration=3.0)  # 300,001 samples
    view = first.states
    expected = view.copy()
    assert expected.nbytes > 2**20
    del first
    gc.collect()
    _, second = rc_run(duration=3.0)
    assert not np.shares_memory(second.states, view)
    np.testing.assert_array_equal(view, expected)
    np.testing.assert_array_equal(second.states, expected)
    # Once nothing holds a result, its buffers serve the next run, which writes every sample it reports.
    del view, second
    gc.collect()
    _, third = rc_run(duration=3.0)
    np.testing.assert_array_equal(third.states, expected)
    assert len(third.times) == len(third.event_iteration_count) == third.num_steps() == expected.shape[0]
    _, shorter = rc_run(duration=1.5)
    np.testing.assert_array_equal(shorter.states, expected[:shorter.num_steps()])


def test_store_every_decimates_the_recorded_grid(rc_run):
    _, full = rc_run()
    _, every4 = rc_run(store_every=4)
    assert every4.num_steps() == math.ceil(full.num_steps() / 4)
    np.testing.assert_array_equal(every4.states, full.states[::4])
    np.testing.assert_array_equal(every4.times, full.times[::4])


def test_result_members_are_read_only_but_instances_take_attributes(rc_run):
    _, r = rc_run()
    for name in ("times", "states", "final_snapshot", "dt_retries", "total_bytes"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    r.label = "rc"
    assert r.label == "rc"
    with pytest.raises(TypeError):
        tv.SimulationResult()
    for cls in (tv.DtRetry, tv.InductorGuardAction, tv.EventIterationBreach, tv.CommutationEvent,
                tv.ImplausibleVoltage):
        with pytest.raises(TypeError):
            cls()
    # Lists and the times are fresh copies on every access.
    assert r.times is not r.times and r.times == r.times


def diode_clamp_run():
    """A diode commutates while a switch chops an inductor current: commutation events get recorded."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_diode("D1", "0", "sw", 1e3, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", 1e-3)
    b.add_resistor("R1", "out", "0", 10.0)
    g, p = b.graph, b.pool
    dt = 1e-6
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.0, 1e-3, dt)
    return b, tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(1e-4, 0.5, 2, True))


def test_record_lists_refer_into_the_result():
    _, r = diode_clamp_run()
    events = r.commutation_events
    assert events and all(isinstance(e, tv.CommutationEvent) for e in events)
    first = (events[0].t_estimated, events[0].branch_id, events[0].new_state)
    assert 0.0 < first[0] <= 1e-3
    del r
    gc.collect()
    # The objects keep the result alive.
    assert (events[0].t_estimated, events[0].branch_id, events[0].new_state) == first
    with pytest.raises(AttributeError):
        events[0].t_estimated = 0.0


# ---- plausibility scan ----------------------------------------------------------------------------------------

def kickback_run():
    """An inductor current whose only path opens: the switch node flies far beyond the 10 V source. The current
    dies through the open switch in L·g_off = 10 ns, two steps: the kickback is in the samples, not only between."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_switch("S1", "in", "sw", 1e3, 1e-6)
    b.add_inductor("L1", "sw", "out", 1e-2)
    b.add_resistor("R1", "out", "0", 10.0)
    g, p = b.graph, b.pool
    dt = 1e-8
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build(dt)
    on, off = tv.SwitchStateMask(1), tv.SwitchStateMask(1)
    on.set(0, True)
    r = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, 2e-4, dt), lambda t: on if t < 1e-4 else off)
    return b, r


def test_find_implausible_voltage_flags_the_switch_node(rc_run):
    b, r = kickback_run()
    g, p = b.graph, b.pool
    finding = tv.find_implausible_voltage(g, p, r)
    assert finding.node == b.node_id_of("sw")
    v_sw = np.abs(r.states[:, b.state_var_names().index("V(sw)")])
    assert finding.peak == pytest.approx(v_sw.max()) and finding.peak > 100 * 10.0
    assert finding.t_peak == r.times[int(np.argmax(v_sw))]
    assert finding.source_scale == 10.0
    text = tv.describe_implausible_voltage(g, p, finding)
    assert "reached" in text and "the largest voltage any source in this circuit can produce is 10 V" in text

    for factor in (0.0, -1.0):
        nothing = tv.find_implausible_voltage(g, p, r, factor)
        assert nothing.node == -1 and nothing.peak == 0.0
        assert tv.describe_implausible_voltage(g, p, nothing) == ""
    # A healthy trace is plausible.
    b2, healthy = rc_run()
    assert tv.find_implausible_voltage(b2.graph, b2.pool, healthy).node == -1


# ---- exception classes ----------------------------------------------------------------------------------------

def test_kernel_exception_classes():
    assert issubclass(tv._CxxCancelled, RuntimeError)
    assert issubclass(tv.SimulationAborted, RuntimeError)
    assert not issubclass(tv.SimulationAborted, tv._CxxCancelled)
    assert not issubclass(tv._CxxCancelled, tv.SimulationAborted)
    assert tv.SimulationAborted.__module__ == tv.__name__
    assert tv._CxxCancelled.__name__ == "_CxxCancelled"


def test_simulation_aborted_carries_an_independent_partial_copy():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 1.0)
    b.add_switch("S1", "n1", "n2", 1.0, 0.0)
    b.add_current_source("I1", "n2", "0", 1e-3)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(1e-6)
    opts = tv.SimulationOptions(0.0, 1e-5, 1e-6)
    opts.max_dt_halvings = 0
    on, off = tv.SwitchStateMask(1), tv.SwitchStateMask(1)
    on.set(0, True)
    with pytest.raises(RuntimeError) as info:
        tv.run_transient(cache, g, p, opts, lambda t: on if t < 4.5e-6 else off)
    e = info.value
    assert type(e) is tv.SimulationAborted
    partial = e.partial
    assert partial.num_steps() == 5 and partial.states.shape == (5, p.state_size(g))
    assert not partial.final_snapshot.valid
    del e, info
    gc.collect()
    assert partial.times[-1] == pytest.approx(4e-6)


def test_cancellation_reaches_python_as_cxx_cancelled():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_resistor("R1", "a", "0", 1.0)
    with pytest.raises(tv._CxxCancelled, match="cancelled") as info:
        tv.compute_dc_op_with_strategy(b.graph, b.pool, tv.SwitchStateMask(0), should_continue=lambda: False)
    assert not isinstance(info.value, tv.SimulationAborted)
    assert not hasattr(info.value, "partial")
