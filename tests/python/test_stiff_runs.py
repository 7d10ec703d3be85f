"""run_transient_bdf1 and run_transient_trbdf2 from Python: conversions, defaults, refusals and the results."""
import math
import threading

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

STAT_KEYS = ["n_accept", "n_reject", "n_gate_events", "n_diode_events", "n_solves", "n_chatter_breaks",
             "n_forced_accepts", "n_ctrl_ticks", "n_newton_retries"]


def rc(R=1e3, C=1e-6):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "out", R)
    b.add_capacitor("C1", "out", "0", C)
    return b


def open_mask(b):
    n = b.graph.num_switches
    return lambda t: tv.SwitchStateMask(n)


def trbdf2(b, t_end, switch_fn, rtol=1e-5, atol=1e-9, h_init=0.0, h_max=0.0, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, rtol, atol, h_init, h_max, switch_fn, **kw)


# ---- backward Euler -------------------------------------------------------------------------------------------

def test_bdf1_rc_follows_the_backward_euler_recurrence():
    b = rc()
    dt = 1e-5
    r = tv.run_transient_bdf1(b, tv.SimulationOptions(0.0, 1e-3, dt), open_mask(b))
    out = b.state_var_names().index("V(out)")
    v, expect = 0.0, [0.0]
    for _ in range(len(r.times) - 1):
        v = (v + dt / 1e-3) / (1.0 + dt / 1e-3)
        expect.append(v)
    np.testing.assert_allclose(r.states[:, out], expect, rtol=0, atol=1e-12)
    assert not r.final_snapshot.valid


def test_bdf1_refusals():
    b = rc()
    with pytest.raises(ValueError, match=r"^run_transient_bdf1: switch_fn is required$"):
        tv.run_transient_bdf1(b, tv.SimulationOptions(0.0, 1e-3, 1e-5), None)
    with pytest.raises(TypeError):
        tv.run_transient_bdf1(b, tv.SimulationOptions(0.0, 1e-3, 1e-5), 5)
    d = rc()
    d.add_diode("D1", "out", "x", 10.0, 1e-9)
    d.add_resistor("Rx", "x", "0", 1.0)
    with pytest.raises(ValueError, match=r"has 1 PWL diode\(s\)"):
        tv.run_transient_bdf1(d, tv.SimulationOptions(0.0, 1e-3, 1e-5), open_mask(d))


def test_bdf1_observer_error_is_the_callers():
    b = rc()

    def observer(t, x):
        raise ZeroDivisionError("from the observer")

    with pytest.raises(ZeroDivisionError, match="from the observer"):
        tv.run_transient_bdf1(b, tv.SimulationOptions(0.0, 1e-3, 1e-5), open_mask(b), step_observer=observer)


# ---- TR-BDF2 --------------------------------------------------------------------------------------------------

def test_trbdf2_returns_result_and_stats_in_order():
    b = rc()
    r, stats = trbdf2(b, 5e-3, open_mask(b))
    assert list(stats) == STAT_KEYS
    assert all(type(v) is int for v in stats.values())
    assert stats["n_accept"] == len(r.times) - 1
    t = np.array(r.times)
    out = b.state_var_names().index("V(out)")
    np.testing.assert_allclose(r.states[:, out], 1.0 - np.exp(-t / 1e-3), atol=1e-4)
    assert r.final_snapshot.valid and r.final_snapshot.t == pytest.approx(5e-3)


def test_trbdf2_defaults_replace_zero_knobs():
    # 0 event iterations would skip every consistency solve; the binding gives the run 16 instead, so the
    # rectifier's diode is switched on at the start without any located crossing.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 5.0)
    b.add_diode("D1", "in", "out", 10.0, 1e-9, 0.0)
    b.add_resistor("R1", "out", "0", 10.0)
    b.add_capacitor("C1", "out", "0", 1e-6)
    r, stats = trbdf2(b, 1e-3, open_mask(b), max_event_iterations=0, max_newton_iterations=0, tol_newton_dx=-1.0)
    assert stats["n_solves"] > 2 * stats["n_accept"]  # the consistency solves ran
    out = b.state_var_names().index("V(out)")
    assert r.states[-1, out] == pytest.approx(5.0 * 10.0 / 10.1, rel=1e-4)


def test_trbdf2_native_schedule_lands_on_every_edge():
    b = buck_circuit()
    T = 1e-5
    pwm = tv.NativePwm2Switch(T, 0.25, b.graph.num_switches, True)
    r, stats = trbdf2(b, 2e-4, pwm, rtol=1e-5, h_max=T / 4)
    times = set(r.times)
    e, edges = pwm.next_edge_after(0.0), 0
    while e < 2e-4 - 1e-12:
        assert e in times, e
        e, edges = pwm.next_edge_after(e), edges + 1
    assert stats["n_gate_events"] >= edges
    # A Python callable gets no hints: its edges are bisected, and end up within h_min after each edge.
    r2, stats2 = trbdf2(b, 2e-4, lambda t: pwm(t), rtol=1e-5, h_max=T / 4)
    assert stats2["n_gate_events"] == stats["n_gate_events"]
    out = b.state_var_names().index("V(out)")
    assert r2.states[-1, out] == pytest.approx(r.states[-1, out], rel=1e-4)


def test_trbdf2_refusals_and_cast_failures():
    b = rc()
    with pytest.raises(ValueError, match=r"^run_transient_trbdf2: switch_fn is required \(pass an all-open mask "
                                         r"function for uncontrolled circuits\)$"):
        trbdf2(b, 1e-3, None)
    with pytest.raises(TypeError, match=r"^run_transient_trbdf2: switch_fn must be a schedule .*, got int$"):
        trbdf2(b, 1e-3, 5)
    with pytest.raises(TypeError, match=r"^run_transient_trbdf2: step_observer must be callable or None, got int$"):
        trbdf2(b, 1e-3, open_mask(b), step_observer=3)
    with pytest.raises(TypeError):
        trbdf2(b, 1e-3, open_mask(b), max_event_iterations=-1)
    n = tv.CircuitBuilder()
    n.add_voltage_source("V1", "in", "0", 1.0)
    n.add_nonlinear_diode("D1", "in", "out", tv.IdealDiodeParams())
    n.add_resistor("R1", "out", "0", 1.0)
    msg = ("run_transient_trbdf2: the circuit has nonlinear devices but no nonlinear-refresh callback was supplied "
           "— the stages would solve the linear skeleton and silently return the wrong answer.")
    with pytest.raises(ValueError) as err:
        trbdf2(n, 1e-3, open_mask(n))
    assert str(err.value) == msg
    r, _ = trbdf2(n, 1e-3, open_mask(n), enable_nonlinear_refresh=True)
    assert r.final_snapshot.valid


def test_trbdf2_observer_and_continue_callbacks():
    b = rc()
    seen = []
    r, stats = trbdf2(b, 1e-3, open_mask(b), step_observer=lambda t, x: seen.append((t, x.copy())),
                      observer_period=2.5e-4)
    assert [t for t, _ in seen] == pytest.approx([0.0, 2.5e-4, 5e-4, 7.5e-4], abs=1e-15)
    assert stats["n_ctrl_ticks"] == 4
    # Period 0: every accepted step, never silently none.
    seen.clear()
    r, stats = trbdf2(b, 1e-3, open_mask(b), step_observer=lambda t, x: seen.append(t))
    assert seen == list(r.times[:-1])
    # A continue callback that says no on the first poll: one sample and a valid snapshot.
    r, stats = trbdf2(b, 1e-3, open_mask(b), should_continue=lambda: False)
    assert list(r.times) == [0.0] and r.final_snapshot.valid

    def boom(t, x):
        raise ZeroDivisionError("observer")

    with pytest.raises(ZeroDivisionError, match="observer"):
        trbdf2(b, 1e-3, open_mask(b), step_observer=boom)


def test_trbdf2_resume_and_failure():
    b = rc()
    r1, _ = trbdf2(b, 5e-4, open_mask(b), rtol=1e-7, atol=1e-12)
    r2, _ = trbdf2(b, 5e-4, open_mask(b), rtol=1e-7, atol=1e-12, resume_from=r1.final_snapshot)
    out = b.state_var_names().index("V(out)")
    assert r2.states[-1, out] == pytest.approx(1.0 - math.exp(-1.0), abs=1e-6)
    with pytest.raises(ValueError, match="cannot be combined"):
        trbdf2(b, 5e-4, open_mask(b), resume_from=r1.final_snapshot, initial_state=np.zeros(3))
    with pytest.raises(ValueError, match="initial_state has size 2, expected 3"):
        trbdf2(b, 5e-4, open_mask(b), initial_state=np.zeros(2))
    with pytest.raises(TypeError, match=r"^run_transient_trbdf2: resume_from is int, expected SolverSnapshot or None$"):
        trbdf2(b, 5e-4, open_mask(b), resume_from=42)

    # A node that floats once the switch opens: SimulationAborted with what was computed before.
    f = tv.CircuitBuilder()
    f.add_voltage_source("V1", "in", "0", 1.0)
    f.add_switch("S1", "in", "x", 1.0, 0.0)
    f.add_capacitor("C1", "in", "0", 1e-6)
    f.add_resistor("R1", "in", "0", 1.0)

    def opens(t):
        m = tv.SwitchStateMask(1)
        m.set(0, t < 5e-4)
        return m

    with pytest.raises(tv.SimulationAborted) as err:
        trbdf2(f, 1e-3, opens)
    assert err.value.t_failed == pytest.approx(5e-4, abs=1e-9)
    assert len(err.value.partial.times) > 1


def test_trbdf2_releases_the_interpreter_lock():
    b = rc()
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.0005)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        # Long enough to outlast a few ticks; the schedule is native, so nothing takes the lock during the run.
        pwm = tv.NativePwm2Switch(1e-5, 0.5, 2, True)
        s = rc()
        s.add_switch("S1", "in", "y", 1.0, 1e-9)
        s.add_resistor("Ry", "y", "0", 1.0)
        s.add_switch("S2", "y", "0", 1.0, 1e-9)
        n0 = len(ticks)
        trbdf2(s, 1.0, pwm, rtol=1e-6, h_max=2.5e-6)
        assert len(ticks) > n0
    finally:
        done.set()
        th.join()


def test_trbdf2_multi_mask_schedule_goes_through_python_without_hints():
    # Only NativePwm2Switch is evaluated natively here: a NativeMultiMaskPwm is called through __call__ and its
    # edges are found by bisection, within h_min after each.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_switch("S1", "in", "x", 10.0, 1e-9)
    b.add_resistor("R1", "x", "out", 10.0)
    b.add_capacitor("C1", "out", "0", 1e-6)
    on, off = tv.SwitchStateMask(1), tv.SwitchStateMask(1)
    on.set(0, True)
    calls = []

    class Counting(tv.NativeMultiMaskPwm):
        def __call__(self, t):
            calls.append(t)
            return super().__call__(t)

    T, t_end = 1e-4, 1e-3
    mm = Counting(T, [0.3, 1.0], [on, off])
    r, stats = trbdf2(b, t_end, mm, rtol=1e-5)
    assert calls  # the run called into Python
    h_min = t_end * 1e-11
    times = np.array(r.times)
    e = mm.next_edge_after(0.0)
    while e < t_end - 1e-12:
        after = times[times >= e]
        assert after.size and after[0] - e <= h_min, e
        e = mm.next_edge_after(e)


def test_trbdf2_runs_the_device_history_families():
    # A saturating choke charged through 1 Ω: TR-BDF2 and the fixed-step run at a fine step agree on the current.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "x", 1.0)
    b.add_saturable_inductor("L1", "x", "0", 1e-3, 0.3, 5e-5)
    j = b.state_var_names().index("I(L1)")
    r, stats = trbdf2(b, 2e-3, open_mask(b), rtol=1e-6, h_max=1e-3, enable_nonlinear_refresh=True)
    assert len(r.final_snapshot.saturable_history) == 7
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-7)
    fixed = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 2e-3, 1e-7), open_mask(b))
    ref = np.interp(r.times, fixed.times, fixed.states[:, j])
    assert np.max(np.abs(r.states[:, j] - ref)) < 1e-4
    assert stats["n_accept"] < len(fixed.times) / 50  # long steps where the current settles


# ---- argument and callback types, shared with run_transient ---------------------------------------------------

def _bdf1(b, **kw):
    switch_fn = kw.pop("switch_fn", open_mask(b))
    return tv.run_transient_bdf1(b, tv.SimulationOptions(0.0, 1e-4, 1e-5), switch_fn, **kw)


def _trbdf2(b, **kw):
    switch_fn = kw.pop("switch_fn", open_mask(b))
    return trbdf2(b, 1e-4, switch_fn, **kw)


RUNS = [pytest.param(_bdf1, "run_transient_bdf1", id="bdf1"),
        pytest.param(_trbdf2, "run_transient_trbdf2", id="trbdf2")]


# What used to leave as "Unable to cast Python instance ..." (RuntimeError, or SimulationAborted from inside the
# run) or "incompatible function arguments": the TypeError run_transient gives, naming the callback or argument.
@pytest.mark.parametrize("run, who", RUNS)
@pytest.mark.parametrize("kw, message", [
    pytest.param({"switch_fn": lambda t: 3}, r"switch_fn returned int, expected SwitchStateMask", id="switch-int"),
    pytest.param({"switch_fn": lambda t: None}, r"switch_fn returned NoneType, expected SwitchStateMask",
                 id="switch-none"),
    pytest.param({"switch_fn": 5}, r"{who}: switch_fn must be a schedule \(a callable of t returning "
                 r"SwitchStateMask.*\), got int", id="switch-not-callable"),
    pytest.param({"b_extra_fn": lambda t: 3}, r"b_extra_fn returned int, expected a float64 vector", id="extra-int"),
    pytest.param({"b_extra_fn": lambda t: "abc"}, r"b_extra_fn returned str, expected a float64 vector",
                 id="extra-str"),
])
def test_wrong_types_raise_the_named_type_error(run, who, kw, message):
    with pytest.raises(TypeError, match="^" + message.format(who=who) + "$"):
        run(rc(), **kw)


@pytest.mark.parametrize("kw, error, message", [
    pytest.param({"should_continue": lambda: None}, TypeError, r"should_continue returned NoneType, expected bool",
                 id="continue-none"),
    pytest.param({"initial_state": np.zeros((3, 3))}, TypeError,
                 r"run_transient_trbdf2: initial_state is numpy.ndarray, expected a 1-D float64 vector or None",
                 id="state-2d"),
    pytest.param({"initial_state": "abc"}, TypeError,
                 r"run_transient_trbdf2: initial_state is str, expected a 1-D float64 vector or None", id="state-str"),
    pytest.param({"resume_from": {}}, TypeError,
                 r"run_transient_trbdf2: resume_from is dict, expected SolverSnapshot or None", id="resume-dict"),
    pytest.param({"step_observer": 3}, TypeError, r"run_transient_trbdf2: step_observer must be callable or None, "
                 r"got int", id="observer-int"),
    pytest.param({"t_start": math.nan}, ValueError, r"run_transient_trbdf2: t_start must be finite, got nan",
                 id="t_start-nan"),
    pytest.param({"t_end": math.nan}, ValueError, r"run_transient_trbdf2: t_end must be finite, got nan",
                 id="t_end-nan"),
    # Used to shrink the step to its floor and blame a singular circuit.
    pytest.param({"rtol": 1e-300, "atol": 1e-300}, ValueError,
                 r"run_transient_trbdf2: the tolerance is unreachable: rtol = 1e-300 and atol = 1e-300 are both "
                 r"below 2\.22e-14 .*", id="tolerance-1e-300"),
    pytest.param({"rtol": 0.0, "atol": 1e-15}, ValueError, r"run_transient_trbdf2: the tolerance is unreachable: "
                 r"rtol = 0 and atol = 1e-15 .*", id="tolerance-absolute-only-tiny"),
    # Used to report a singular step matrix after the first step.
    pytest.param({"h_max": 5e-324}, ValueError, r"run_transient_trbdf2: h_max = 5e-324 is too short to form a step "
                 r"between t_start = 0 and t_end = 0\.001; give at least 1e-15 s, or 0 for the automatic value",
                 id="h_max-denormal"),
    pytest.param({"h_init": 1e-17}, ValueError, r"run_transient_trbdf2: h_init = 1e-17 is too short .*",
                 id="h_init-tiny"),
])
def test_trbdf2_argument_refusals(kw, error, message):
    b = rc()
    args = {"t_start": 0.0, "t_end": 1e-3, "rtol": 1e-5, "atol": 1e-9, "h_init": 0.0, "h_max": 0.0}
    args.update((k, kw.pop(k)) for k in list(kw) if k in args)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(error, match="^" + message + "$"):
        tv.run_transient_trbdf2(cache, b.graph, b.pool, args["t_start"], args["t_end"], args["rtol"], args["atol"],
                                args["h_init"], args["h_max"], open_mask(b), **kw)


@pytest.mark.parametrize("rtol, atol", [(0.0, 1e-9), (1e-6, 0.0), (1e-20, 1e-9)])
def test_trbdf2_one_meetable_tolerance_is_enough(rtol, atol):
    # One tolerance above the floor is enough: the RC charge follows 1 - exp(-t / RC) (RC = 1 ms).
    b = rc()
    r, _ = trbdf2(b, 1e-3, open_mask(b), rtol=rtol, atol=atol)
    out = b.state_var_names().index("V(out)")
    assert r.times[-1] == pytest.approx(1e-3, abs=1e-15)
    assert r.states[-1, out] == pytest.approx(1.0 - math.exp(-1.0), abs=1e-4)
