"""run_transient from Python: native and Python schedules, the interpreter lock, live rings, callback errors and
aborted runs."""
import gc
import math
import threading
import time

import numpy as np
import pytest

import _tarvex as tv
from conftest import assert_runs_without_the_lock, buck_circuit

VIN, DUTY, F_SW = 48.0, 0.25, 100e3
T_SW = 1.0 / F_SW
R_SW, R_DIODE, L, C, R_LOAD = 1e-3, 0.1, 100e-6, 100e-6, 5.0
DT = 1e-7
# A quarter-step offset keeps every gate edge away from a sample time, where the rounding of t / T_sw would decide
# the mask and make the duty jitter by one step from period to period.
T0 = 0.25 * DT


def buck():
    return buck_circuit(VIN, R_LOAD, 1.0 / R_SW, 1.0 / R_DIODE, L, C)


def setup(builder, dt=DT, t_start=T0, duration=20e-3):
    g, p = builder.graph, builder.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    return cache, g, p, tv.SimulationOptions(t_start, t_start + duration, dt)


def ccm_average(duty):
    # Volt-second balance on the inductor with the switch and diode on-resistances carrying the load current.
    return duty * VIN / (1.0 + (duty * R_SW + (1.0 - duty) * R_DIODE) / R_LOAD)


def mask(n, *on):
    m = tv.SwitchStateMask(n)
    for i in on:
        m.set(i, True)
    return m


@pytest.fixture(scope="module")
def native_buck_run():
    b = buck()
    cache, g, p, opts = setup(b)
    sched = tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True)
    result = tv.run_transient(cache, g, p, opts, sched)
    return b, result


def test_buck_average_and_ripple_match_continuous_conduction(native_buck_run):
    b, r = native_buck_run
    names = b.state_var_names()
    t = np.array(r.times)
    window = t > T0 + 10e-3  # the LC start-up transient (tau = 1 ms) has long decayed
    v_out = r.states[window, names.index("V(out)")]
    i_l = r.states[window, names.index("I(L1)")]
    expected = ccm_average(DUTY)
    assert v_out.mean() == pytest.approx(expected, rel=1e-4)
    # The conduction drops are visible: the ideal D * Vin is 1.5 % away.
    assert abs(v_out.mean() - DUTY * VIN) > 0.1
    assert i_l.mean() == pytest.approx(expected / R_LOAD, rel=1e-3)
    # Inductor ripple (Vin - Vout) D T / L, output ripple dI / (8 f C).
    d_i = (VIN - expected) * DUTY * T_SW / L
    assert np.ptp(i_l) == pytest.approx(d_i, rel=0.02)
    assert np.ptp(v_out) == pytest.approx(d_i / (8 * F_SW * C), rel=0.05)
    assert i_l.min() > 0  # continuous conduction


def test_python_lambda_schedule_gives_identical_samples(native_buck_run):
    _, native = native_buck_run
    b = buck()
    cache, g, p, opts = setup(b)
    first, second = mask(g.num_switches, 0), mask(g.num_switches, 1)
    calls = [0]

    def schedule(t):
        calls[0] += 1
        return first if math.fmod(t / T_SW, 1.0) < DUTY else second

    r = tv.run_transient(cache, g, p, opts, schedule)
    assert calls[0] >= r.num_steps() - 1
    assert r.times == native.times
    assert np.array_equal(r.states, native.states)


def test_native_schedule_objects_never_enter_the_interpreter():
    class SpyPwm(tv.NativePwm2Switch):
        calls = 0

        def __call__(self, t):
            SpyPwm.calls += 1
            return super().__call__(t)

    class SpyMulti(tv.NativeMultiMaskPwm):
        calls = 0

        def __call__(self, t):
            SpyMulti.calls += 1
            return super().__call__(t)

    b = buck()
    n = b.graph.num_switches
    pwm = SpyPwm(T_SW, DUTY, n, True)
    multi = SpyMulti(T_SW, [DUTY, 1.0], [mask(n, 0), mask(n, 1)])
    results = []
    for sched in (pwm, multi):
        cache, g, p, opts = setup(b, duration=0.2e-3)
        results.append(tv.run_transient(cache, g, p, opts, sched))
    assert SpyPwm.calls == 0 and SpyMulti.calls == 0
    # The two objects describe the same schedule.
    assert np.array_equal(results[0].states, results[1].states)
    # A run evaluates a native object only where its last mask's hold runs out; asked through the interpreter on
    # every step, the same object must give the same run.
    plain = tv.NativeMultiMaskPwm(T_SW, [DUTY, 1.0], [mask(n, 0), mask(n, 1)])
    cache, g, p, opts = setup(b, duration=0.2e-3)
    every_step = tv.run_transient(cache, g, p, opts, lambda t: plain(t))
    assert np.array_equal(every_step.states, results[1].states)


@pytest.mark.parametrize("schedule", [
    lambda n: tv.NativePwm2Switch(T_SW, DUTY, n, True),
    lambda n: tv.make_pwm_switch_fn(F_SW, DUTY, 0, n),
    lambda n: tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(F_SW, DUTY, 0, n), None]),
])
def test_run_holds_no_interpreter_lock(schedule):
    b = buck()
    # Long enough (2e6 steps) that the run outlasts many ticker periods even on a fast machine.
    cache, g, p, opts = setup(b, duration=0.2)
    opts.store_every = 1000
    assert_runs_without_the_lock(lambda: tv.run_transient(cache, g, p, opts, schedule(g.num_switches)))


# ---- live ring ------------------------------------------------------------------------------------------------

def always_on(g):
    on = mask(g.num_switches, 0)
    return lambda t: on


def test_live_ring_decimation_keeps_calls_1_4_7_10_with_matching_states(rc_circuit):
    b = rc_circuit()
    dt = 1e-4
    cache, g, p, opts = setup(b, dt=dt, t_start=0.0, duration=9 * dt)  # ten observer calls
    n = p.state_size(g)
    ring = tv.LiveRingHandle(8, n, 3)
    seen = []
    r = tv.run_transient(cache, g, p, opts, always_on(g), live_ring=ring,
                         step_observer=lambda t, x: seen.append((t, x.copy())))
    assert len(seen) == 10 and r.num_steps() == 10
    assert ring.get_head() == 4
    kept = [0, 3, 6, 9]
    np.testing.assert_array_equal(ring.t_buf[:4], [r.times[k] for k in kept])
    # Each pushed row is the state at the pushed time (not the state at the start of that step).
    np.testing.assert_array_equal(ring.x_buf[:4], r.states[kept])
    # The caller's observer still sees the run's own pairs: step end time, state at the step's start.
    assert seen[5][0] == r.times[5]
    np.testing.assert_array_equal(seen[5][1], r.states[4])


@pytest.mark.parametrize("width_delta, what", [(-2, r"each row gets the state's first 2 values \(truncated\)"),
                                               (3, r"each row gets the 4 state values followed by 3 zeros")])
def test_live_ring_of_another_state_size_gets_cut_or_padded_rows(width_delta, what, rc_circuit):
    # Rows cut to the ring's width or padded with zeros are rarely meant: the run says so, then feeds them.
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=5e-4)
    n = p.state_size(g)
    assert n == 4
    ring = tv.LiveRingHandle(16, n + width_delta)
    with pytest.warns(RuntimeWarning, match=f"^run_transient: live_ring holds rows of {n + width_delta} values but "
                                            f"this circuit's state has {n}; {what}"):
        r = tv.run_transient(cache, g, p, opts, always_on(g), live_ring=ring)
    pushed = ring.get_head()
    assert pushed == r.num_steps() > 0
    states = np.asarray(r.states)[:pushed]
    rows = np.asarray(ring.x_buf)[:pushed]
    np.testing.assert_array_equal(np.asarray(ring.t_buf)[:pushed], np.asarray(r.times)[:pushed])
    keep = min(n, n + width_delta)
    np.testing.assert_array_equal(rows[:, :keep], states[:, :keep])
    assert np.all(rows[:, keep:] == 0.0)


def test_request_stop_from_another_thread_ends_the_run_early():
    b = buck()
    cache, g, p, opts = setup(b, duration=200e-3)
    n = p.state_size(g)
    ring = tv.LiveRingHandle(1 << 16, n, 1)

    def stopper():
        while ring.get_head() < 500:
            time.sleep(0.001)
        ring.request_stop()

    worker = threading.Thread(target=stopper)
    worker.start()
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True),
                         live_ring=ring)
    worker.join()
    assert ring.stopped()
    assert 500 <= r.num_steps() < opts.expected_step_count()
    np.testing.assert_allclose(np.diff(r.times), DT, rtol=1e-6)
    # Every sample the ring holds matches the result's sample at that time, the final state included.
    head = ring.get_head()
    assert head == r.num_steps()
    np.testing.assert_array_equal(ring.t_buf[:head], r.times)
    np.testing.assert_array_equal(ring.x_buf[:head], r.states)
    assert r.final_snapshot.valid

    # A stopped ring stops every later run at its first poll, without an error.
    cache2, g2, p2, opts2 = setup(buck(), duration=1e-3)
    again = tv.run_transient(cache2, g2, p2, opts2, tv.NativePwm2Switch(T_SW, DUTY, 2, True), live_ring=ring)
    assert again.num_steps() == 1
    assert ring.get_head() == head + 1


def test_should_continue_false_ends_normally(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-2)
    polls = []

    def keep_going():
        polls.append(1)
        return len(polls) < 5

    r = tv.run_transient(cache, g, p, opts, always_on(g), should_continue=keep_going)
    assert r.num_steps() == 5 and len(polls) == 5


def test_a_dc_start_stopped_before_its_first_sample_gives_rows_of_the_state_size(rc_circuit):
    # The stop reaches the DC solve once it lasts (a schedule that takes 20 ms); before, the empty result's states
    # had shape (0, 0).
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)

    def slow(t):
        time.sleep(0.02)
        return always_on(g)(t)

    for run in (lambda **kw: tv.run_transient(cache, g, p, opts, slow, **kw),
                lambda **kw: tv.run_transient_with_chain(cache, g, p, opts, slow, tv.CxxBlockChain(), 1e-4, **kw)):
        r = run(start_from_dc_op=True, should_continue=lambda: False)
        assert len(r.times) == 0 and r.states.shape == (0, p.state_size(g))


def transient_runs(cache, g, p, opts, sw):
    """run_transient, run_transient_with_chain and run_transient_trbdf2 over one circuit and schedule, by name."""
    return {
        "run_transient": lambda **kw: tv.run_transient(cache, g, p, opts, sw, **kw),
        "run_transient_with_chain": lambda **kw: tv.run_transient_with_chain(cache, g, p, opts, sw,
                                                                             tv.CxxBlockChain(), opts.dt, **kw),
        "run_transient_trbdf2": lambda **kw: tv.run_transient_trbdf2(cache, g, p, opts.t_start, opts.t_end, 1e-6,
                                                                     1e-9, opts.dt, opts.dt, sw, **kw)[0],
    }


@pytest.mark.parametrize("run_name", ["run_transient", "run_transient_with_chain", "run_transient_trbdf2"])
@pytest.mark.parametrize("make, refused", [
    (lambda n: [0.5 + 2j] * n, True),
    (lambda n: np.full(n, 0.5 + 1e-300j), True),
    (lambda n: np.full(n, complex(0.5, math.nan)), True),
    (lambda n: np.full(n, 0.5 + 0j), False),
    (lambda n: np.full(n, 0.5 - 0j, dtype=np.complex64), False),
], ids=["2j list", "1e-300j", "nan j", "0j", "complex64 0j"])
def test_an_initial_state_with_an_imaginary_part_is_refused(rc_circuit, run_name, make, refused):
    # Before, 0.5+2j started the run from 0.5 with only NumPy's ComplexWarning to say so. Zero imaginary parts
    # convert, as a snapshot's x does.
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    n = p.state_size(g)
    run = transient_runs(cache, g, p, opts, always_on(g))[run_name]
    if refused:
        with pytest.raises(TypeError, match=rf"^{run_name}: initial_state holds complex values with a non-zero "
                                            r"imaginary part \((list|numpy.ndarray) of complex128\), expected a real "
                                            r"float64 vector$"):
            run(initial_state=make(n))
        return
    np.testing.assert_array_equal(run(initial_state=make(n)).states, run(initial_state=np.full(n, 0.5)).states)


# ---- errors ---------------------------------------------------------------------------------------------------

class Boom(ZeroDivisionError):
    pass


def boom(*_):
    raise Boom("from a callback")


@pytest.mark.parametrize("where", ["step_observer", "switch_fn", "b_extra_fn", "should_continue"])
def test_python_exception_in_a_callback_reaches_python_unchanged(where, rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-2)
    n = p.state_size(g)
    calls = [0]

    def after_three(fn):
        def wrapped(*args):
            calls[0] += 1
            if calls[0] > 3:
                boom()
            return fn(*args)
        return wrapped

    kwargs = {
        "switch_fn": always_on(g),
        "step_observer": lambda t, x: None,
        "b_extra_fn": lambda t: np.zeros(n),
        "should_continue": lambda: True,
    }
    kwargs[where] = after_three(kwargs[where])
    with pytest.raises(Boom, match="from a callback"):
        tv.run_transient(cache, g, p, opts, **kwargs)
    assert calls[0] == 4  # no retry of the failing step
    # The cache was let go: the next run on it works.
    assert tv.run_transient(cache, g, p, opts, always_on(g)).num_steps() == opts.expected_step_count()


def test_observer_error_keeps_what_the_ring_already_holds(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-2)
    ring = tv.LiveRingHandle(16, p.state_size(g))
    count = [0]

    def observer(t, x):
        count[0] += 1
        if count[0] == 5:
            1 / 0

    with pytest.raises(ZeroDivisionError):
        tv.run_transient(cache, g, p, opts, always_on(g), step_observer=observer, live_ring=ring)
    # Calls 1-4 announced samples 0-3; samples 0-2 got their state from calls 2-4, and sample 3, completed before
    # call 5 raised, is pushed with the state call 5 was given. The ring holds every completed sample.
    assert ring.get_head() == 4
    np.testing.assert_allclose(ring.t_buf[:4], [0.0, 1e-4, 2e-4, 3e-4])
    full = tv.run_transient(cache, g, p, opts, always_on(g))
    np.testing.assert_array_equal(ring.x_buf[:4], full.states[:4])


# ---- the circuit during a run -----------------------------------------------------------------------------------

IN_USE = ": the circuit is in use by a running simulation; wait for the run to finish before changing it"


@pytest.mark.parametrize("op, change", [
    ("add_resistor", lambda b: b.add_resistor("R9", "c", "new", 1e3)),
    ("update_resistor_R", lambda b: b.update_resistor_R("R1", 5e3)),
])
def test_changing_the_circuit_from_the_observer_is_refused_and_changes_nothing(op, change, rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    shape = lambda: (g.num_nodes, g.num_branches, p.state_size(g), b.state_var_names())
    before = shape()
    calls = []

    def observer(t, x):
        calls.append(t)
        if len(calls) == 3:
            change(b)

    with pytest.raises(RuntimeError) as info:
        tv.run_transient(cache, g, p, opts, always_on(g), step_observer=observer)
    assert type(info.value) is RuntimeError and str(info.value) == op + IN_USE
    assert len(calls) == 3
    assert shape() == before
    with pytest.raises(IndexError):
        b.branch_id_of("R9")
    # R1 kept its value: the cache, which refuses factors older than the pool's values, still runs, and gives
    # what the same circuit built afresh gives.
    again = tv.run_transient(cache, g, p, opts, always_on(g))
    fresh = rc_circuit()
    cache_f, g_f, p_f, _ = setup(fresh, dt=1e-4, t_start=0.0, duration=1e-3)
    reference = tv.run_transient(cache_f, g_f, p_f, opts, always_on(g_f))
    np.testing.assert_array_equal(again.states, reference.states)

    # Between runs the same change goes through.
    change(b)
    cache_c, g_c, p_c, _ = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    changed = tv.run_transient(cache_c, g_c, p_c, opts, always_on(g_c))
    v_c = changed.states[-1, b.state_var_names().index("V(c)")]
    v_ref = reference.states[-1, fresh.state_var_names().index("V(c)")]
    if op == "add_resistor":
        assert b.branch_id_of("R9") == before[1] and p.state_size(g) == before[2] + 1
        assert v_c == pytest.approx(v_ref, rel=1e-12)  # R9 leads to an open end and carries nothing
    else:
        # Five times the resistance: the capacitor charges towards 1 V with tau = 5 ms instead of 1 ms.
        t = changed.times[-1]
        assert v_ref == pytest.approx(1 - math.exp(-t / 1e-3), rel=1e-2)
        assert v_c == pytest.approx(1 - math.exp(-t / 5e-3), rel=1e-2)


def test_another_thread_cannot_change_the_circuit_during_a_run():
    b = buck()
    cache, g, p, opts = setup(b, duration=200e-3)
    ring = tv.LiveRingHandle(1 << 16, p.state_size(g), 1)
    outcome = []

    def meddler():
        try:
            deadline = time.monotonic() + 30.0
            while ring.get_head() < 100 and time.monotonic() < deadline:
                time.sleep(0.001)
            for change in (lambda: b.add_resistor("R9", "out", "x", 1.0), lambda: b.update_resistor_R("Rload", 1.0)):
                try:
                    change()
                    outcome.append("changed")
                except RuntimeError as e:
                    outcome.append(str(e))
        finally:
            ring.request_stop()

    worker = threading.Thread(target=meddler)
    worker.start()
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True), live_ring=ring)
    worker.join()
    assert outcome == ["add_resistor" + IN_USE, "update_resistor_R" + IN_USE]
    assert 100 <= r.num_steps() < opts.expected_step_count()
    assert g.num_branches == 6
    b.update_resistor_R("Rload", 1.0)


def test_singular_step_aborts_with_the_partial_result():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 1.0)
    b.add_switch("S1", "n1", "n2", 1.0, 0.0)  # no off conductance: n2 floats once S1 opens
    b.add_current_source("I1", "n2", "0", 1e-3)
    dt = 1e-6
    cache, g, p, opts = setup(b, dt=dt, t_start=0.0, duration=20e-6)
    opts.max_dt_halvings = 0
    on, off = mask(1, 0), mask(1)
    with pytest.raises(tv.SimulationAborted) as info:
        tv.run_transient(cache, g, p, opts, lambda t: on if t < 10.5e-6 else off)
    e = info.value
    assert isinstance(e, RuntimeError)
    assert "singular" in str(e) and e.args == (str(e),)
    assert isinstance(e.partial, tv.SimulationResult) and isinstance(e.t_failed, float)
    assert e.partial.num_steps() == 11
    assert e.partial.times[-1] < e.t_failed
    assert e.t_failed == pytest.approx(11e-6)
    assert e.partial.states.shape == (11, p.state_size(g))
    # Before the switch opens, n2 sits 1 mA * 1 ohm above n1.
    assert e.partial.states[-1, b.state_var_names().index("V(n2)")] == pytest.approx(1.001)


def halving_rectifier():
    """A Shockley rectifier into a nonlinear capacitor, whose Newton solve fails at 20 us within 8 iterations until
    the step is taken as 8 sub-steps, beside a piecewise-linear diode DP that one solve never settles."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V", "in", "0", 0.0, 10.0, 1e3)
    b.add_resistor("R", "in", "a", 1.0)
    b.add_shockley_diode("D", "a", "out")
    b.add_nonlinear_capacitor("C", "out", "0", 10e-6, 5.0, 0.5)
    b.add_resistor("RL", "out", "0", 20.0)
    b.add_diode("DP", "in", "p", 10.0, 1e-9, 0.5)
    b.add_resistor("RP", "p", "0", 10.0)
    return b


@pytest.mark.parametrize("strict", [False, True])
def test_a_retaken_step_reports_one_breach_at_its_end(strict):
    """Every sub-step breaches, also those of the halving levels that failed: only the last sub-step's breach is
    the step's, reported once at the step's end time, and a strict run ends there."""
    b = halving_rectifier()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(20e-6)
    opts = tv.SimulationOptions(0.0, 4e-5, 20e-6)
    opts.max_newton_iterations = 8
    opts.max_event_iterations = 1
    opts.strict_event_iterations = strict
    run = lambda: tv.run_transient(cache, g, p, opts, lambda t: tv.SwitchStateMask(g.num_switches),  # noqa: E731
                                   enable_nonlinear_refresh=True)
    if not strict:
        r = run()
        assert [(e.t, e.halvings) for e in r.dt_retries] == [(2e-5, 3)]
        assert [(e.t, e.iterations) for e in r.event_iteration_breaches] == [(2e-5, 1), (4e-5, 1)]
        return
    with pytest.raises(tv.SimulationAborted, match=r"exhausted its budget at t = 2e-05 after 1 solves") as info:
        run()
    assert info.value.t_failed == 2e-5
    assert [(e.t, e.halvings) for e in info.value.partial.dt_retries] == [(2e-5, 3)]
    assert len(info.value.partial.event_iteration_breaches) == 0


def test_argument_errors(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    n = p.state_size(g)
    with pytest.raises(ValueError, match="^run_transient: switch_fn callback is required$"):
        tv.run_transient(cache, g, p, opts, None)
    # Wrong types name the argument and the type received.
    with pytest.raises(TypeError, match="^run_transient: switch_fn must be a schedule .*, got int$"):
        tv.run_transient(cache, g, p, opts, 5)
    with pytest.raises(TypeError):
        tv.run_transient(cache, g, p, opts, always_on(g), step_observer=5)
    with pytest.raises(TypeError, match="^run_transient: initial_state is numpy.ndarray, expected a 1-D float64 "
                                        "vector or None$"):
        tv.run_transient(cache, g, p, opts, always_on(g), initial_state=np.zeros((n, 2)))
    with pytest.raises(TypeError, match="^run_transient: resume_from is int, expected SolverSnapshot or None$"):
        tv.run_transient(cache, g, p, opts, always_on(g), resume_from=5)
    with pytest.raises(ValueError, match="initial_state size mismatch"):
        tv.run_transient(cache, g, p, opts, always_on(g), initial_state=np.zeros(n + 1))
    bad = tv.SimulationOptions(0.0, 0.0, 1e-4)
    with pytest.raises(ValueError, match="SimulationOptions are not valid"):
        tv.run_transient(cache, g, p, bad, always_on(g))


def test_missing_refresh_names_the_python_argument():
    # The advice must be something Python can do: the refresh maker is not part of the module.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_nonlinear_diode("D1", "in", "out", tv.IdealDiodeParams())
    b.add_resistor("R1", "out", "0", 1.0)
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    none_on = lambda t: mask(0)  # noqa: E731
    with pytest.raises(ValueError, match=r"^run_transient: this circuit has smooth nonlinear devices \(D1 .*\) but no "
                                         r"nonlinear_refresh was given, .*; pass enable_nonlinear_refresh=True from "
                                         r"Python"):
        tv.run_transient(cache, g, p, opts, none_on)
    r = tv.run_transient(cache, g, p, opts, none_on, enable_nonlinear_refresh=True)
    assert np.all(np.isfinite(r.states))


@pytest.mark.parametrize("schedule", [
    lambda n: (lambda t: mask(n + 1, 0)),
    lambda n: tv.NativePwm2Switch(1e-4, 0.5, n + 2, True),
    lambda n: tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], [mask(n + 1), mask(n + 1, 0)]),
])
def test_schedule_mask_of_the_wrong_width_is_a_value_error(schedule, rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    with pytest.raises(ValueError, match="switch_fn"):
        tv.run_transient(cache, g, p, opts, schedule(g.num_switches))


def test_resume_from_refuses_a_second_start_state(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    snap = tv.run_transient(cache, g, p, opts, always_on(g)).final_snapshot
    with pytest.raises(ValueError, match="resume_from and start_from_dc_op"):
        tv.run_transient(cache, g, p, opts, always_on(g), start_from_dc_op=True, resume_from=snap)
    with pytest.raises(ValueError, match="resume_from and initial_state"):
        tv.run_transient(cache, g, p, opts, always_on(g), initial_state=np.zeros(p.state_size(g)),
                         resume_from=snap)


def test_result_and_ring_outlive_the_call(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    ring = tv.LiveRingHandle(4, p.state_size(g))
    r = tv.run_transient(cache, g, p, opts, always_on(g), live_ring=ring)
    t_view = ring.t_buf
    del ring, cache
    gc.collect()
    assert t_view[(r.num_steps() - 1) % 4] == r.times[-1]


def test_reader_thread_sees_a_monotonic_head_and_increasing_times_during_a_run():
    b = buck()
    cache, g, p, opts = setup(b, duration=5e-3)
    n = p.state_size(g)
    steps = opts.expected_step_count()
    ring = tv.LiveRingHandle(steps + 8, n)  # no wrap-around: every slot below the head stays as pushed
    polls = []  # (head, time of the newest sample) per poll
    polled = threading.Condition()
    polling, done = threading.Event(), threading.Event()

    def reader():
        t_view = ring.t_buf
        polling.set()
        while not done.is_set():
            h = ring.get_head()
            if h > 0:
                with polled:
                    polls.append((h, t_view[h - 1]))
                    polled.notify_all()
            time.sleep(0)  # hands the interpreter lock to the run's observer at once

    # The run pauses at three steps until the reader has polled a few heads there, so that it reads mid-run
    # however the threads are scheduled (a run of ~1 ms may otherwise end before the reader gets a turn).
    pause_at = {steps // 4, steps // 2, 3 * steps // 4}
    calls, paused_heads, waits = [0], [], []

    def pausing_observer(t, x):
        calls[0] += 1
        if calls[0] in pause_at:
            with polled:
                seen = len(polls)
                paused_heads.append(ring.get_head())
                waits.append(polled.wait_for(lambda: len(polls) >= seen + 3, timeout=60))

    worker = threading.Thread(target=reader)
    worker.start()
    try:
        assert polling.wait(60)
        r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True),
                             step_observer=pausing_observer, live_ring=ring)
    finally:
        done.set()
        worker.join()
    heads = np.array([h for h, _ in polls])
    times = np.array([t for _, t in polls])
    # The reader polled at every pause, mid-run.
    assert waits == [True] * 3 and len(set(paused_heads)) == 3, (waits, paused_heads)
    assert all(0 < h < steps for h in paused_heads) and set(paused_heads) <= set(heads.tolist())
    assert np.all(np.diff(heads) >= 0)
    assert np.all(np.diff(times) >= 0)
    assert np.all(np.diff(times)[np.diff(heads) > 0] > 0)
    # What the reader saw is what the run recorded.
    np.testing.assert_array_equal(times, np.array(r.times)[heads - 1])
    assert ring.get_head() == r.num_steps()


def test_native_schedule_masks_of_another_width_are_refused_before_the_first_step(rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    n = g.num_switches
    seen = []
    # Every mask is of the wrong width, and the run would find out only at its first step.
    sched = tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], [mask(n + 2, 0), mask(n + 2)])
    with pytest.raises(ValueError, match="^run_transient: switch_fn: mask width 3 does not match"):
        tv.run_transient(cache, g, p, opts, sched, step_observer=lambda t, x: seen.append(t))
    assert seen == []
    assert tv.run_transient(cache, g, p, opts, tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], [mask(n, 0), mask(n)]))


@pytest.mark.parametrize("field, value", [("x", [0.0, float("nan"), 0.0, 0.0]), ("history", [0.0, float("inf")]),
                                          ("t", float("nan"))])
def test_resume_from_refuses_non_finite_fields_assigned_by_hand(field, value, rc_circuit):
    b = rc_circuit()
    cache, g, p, opts = setup(b, dt=1e-4, t_start=0.0, duration=1e-3)
    snap = tv.run_transient(cache, g, p, opts, always_on(g)).final_snapshot
    assert len(snap.x) == 4 and len(snap.history) == 2
    setattr(snap, field, value)
    with pytest.raises(ValueError, match="not finite"):
        tv.run_transient(cache, g, p, opts, always_on(g), resume_from=snap)


def test_signature_names_the_result_type():
    assert tv.run_transient.__doc__.startswith("run_transient(cache: _tarvex.PwlStateSpaceCache, graph: ")
    assert "resume_from: object = None) -> _tarvex.SimulationResult\n" in tv.run_transient.__doc__
