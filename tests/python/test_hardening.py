"""Wrong input never gives a plausible or an all-NaN result: it works, or it raises an error naming the device or
the argument."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import damped_start_rc

NAN, INF = math.nan, math.inf


def mask(n, *on):
    m = tv.SwitchStateMask(n)
    for i in on:
        m.set(i, True)
    return m


def rc(R=1e3, C=1e-6):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "0", C)
    return b


def run(b, cache=None, dt=1e-4, t_end=1e-3, switch_fn=None, **kwargs):
    g, p = b.graph, b.pool
    if cache is None:
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build_lazy(dt)
    sched = switch_fn if switch_fn is not None else (lambda t, m=mask(g.num_switches): m)
    return tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, t_end, dt), sched, **kwargs)


# ---- 1. every adder refuses non-finite values and zeros it divides by, before creating anything --------------

ADDERS = {
    "add_resistor": dict(n_pos="a", n_neg="b", R_ohms=2.0),
    "add_capacitor": dict(n_pos="a", n_neg="b", C_farads=1e-6, c0=0.5),
    "add_inductor": dict(n_pos="a", n_neg="b", L_henries=1e-3, i0=0.25),
    "add_voltage_source": dict(n_pos="a", n_neg="b", V=5.0),
    "add_current_source": dict(n_pos="a", n_neg="b", I=1.0),
    "add_pwm_voltage_source": dict(n_pos="a", n_neg="b", v_high=5.0, v_low=0.0, frequency=1e3, duty=0.5, phase=0.0),
    "add_sine_voltage_source": dict(n_pos="a", n_neg="b", v_dc=0.0, v_amplitude=1.0, frequency=50.0, phase=0.0),
    "add_pulse_voltage_source": dict(n_pos="a", n_neg="b", v_initial=0.0, v_pulsed=1.0, t_start=1e-3,
                                     pulse_width=1e-3, period=4e-3, rise_time=1e-5, fall_time=1e-5),
    "add_vcvs": dict(in_pos="a", in_neg="0", out_pos="b", out_neg="0", gain=2.0),
    "add_op_amp_ideal": dict(in_pos="a", in_neg="0", out="b", gain=1e5),
    "add_diode": dict(anode="a", cathode="b", g_on=1e3, g_off=1e-9, V_th=0.7),
    "add_switch": dict(n_pos="a", n_neg="b", g_on=1e3, g_off=1e-9),
    "add_mosfet": dict(drain="a", source="b", R_on=1e-3, R_off=1e9, body_diode=True, V_F=0.7),
    "add_mosfet_with_body_diode": dict(drain="a", source="b", R_on=1e-3, R_off=1e9, V_F=0.7, g_on_diode=1e3,
                                       g_off_diode=1e-9),
    "add_igbt": dict(collector="a", emitter="b", R_on=1e-2, R_off=1e9),
}
# Zero where a stamp divides by it or a conducting device would not conduct, negative where it has no meaning.
DIVIDING = [("add_resistor", "R_ohms", 0.0), ("add_inductor", "L_henries", 0.0), ("add_diode", "g_on", 0.0),
            ("add_diode", "g_off", -1e-9), ("add_switch", "g_on", 0.0), ("add_switch", "g_on", -1.0),
            ("add_switch", "g_off", -1e-9), ("add_mosfet", "R_on", 0.0), ("add_mosfet", "R_off", -1e9),
            ("add_mosfet_with_body_diode", "g_on_diode", 0.0), ("add_mosfet_with_body_diode", "R_on", -1e-3),
            ("add_igbt", "R_on", 0.0), ("add_igbt", "R_off", 0.0)]
BAD_CASES = [(method, arg, bad) for method, good in ADDERS.items() for arg, v in good.items()
             if isinstance(v, float) for bad in (NAN, INF, -INF)] + DIVIDING


def circuit_state(b):
    return (b.graph.num_nodes, b.num_branches, b.state_var_names(), b.components(), list(b.initial_state()))


@pytest.mark.parametrize("method, arg, bad", BAD_CASES)
def test_adders_refuse_bad_values_naming_device_and_argument(method, arg, bad):
    b = tv.CircuitBuilder()
    b.add_resistor("R0", "a", "0", 1.0)
    before = circuit_state(b)
    kwargs = dict(ADDERS[method], **{arg: bad})
    with pytest.raises(ValueError) as e:
        getattr(b, method)("X1", **kwargs)
    assert str(e.value).startswith(f'{method}("X1"): {arg} must be'), str(e.value)
    assert circuit_state(b) == before


@pytest.mark.parametrize("field, bad", [(f, v) for f in ("V_F0", "R_d", "G_off", "kappa") for v in (NAN, INF)])
def test_nonlinear_diode_refuses_non_finite_parameters(field, bad):
    b = tv.CircuitBuilder()
    params = tv.IdealDiodeParams()
    setattr(params, field, bad)
    with pytest.raises(ValueError, match=f'^add_nonlinear_diode\\("D1"\\): {field} must be'):
        b.add_nonlinear_diode("D1", "a", "0", params)
    assert b.num_branches == 0 and b.graph.num_nodes == 0


@pytest.mark.parametrize("method", list(ADDERS))
def test_adders_take_their_good_values(method):
    b = tv.CircuitBuilder()
    assert getattr(b, method)("X1", **ADDERS[method]) is b


def test_negative_elements_and_gains_stay_allowed():
    # Negative R, L, C and gains are legitimate model parts (negative-impedance converters, compensation).
    b = tv.CircuitBuilder()
    b.add_resistor("R", "a", "0", -2.0).add_inductor("L", "a", "b", -1e-3).add_capacitor("C", "b", "0", -1e-6)
    b.add_vcvs("E", "a", "0", "c", "0", -3.0).add_capacitor("C0", "c", "0", 0.0)
    kinds = {c["name"]: c["params"] for c in b.components()}
    assert kinds["R"] == {"R_ohms": -2.0} and kinds["L"] == {"L_henries": -1e-3}
    assert kinds["C"] == {"C_farads": -1e-6} and kinds["C0"] == {"C_farads": 0.0}


# ---- 2. a cache built without a step on a circuit with capacitors or inductors --------------------------------

def test_static_cache_on_a_dynamic_circuit_is_refused():
    b = rc()  # tau = 1 ms
    static = tv.PwlStateSpaceCache(b.graph, b.pool)
    static.build()  # dt = 0: the static matrix, where C1 is open
    with pytest.raises(ValueError, match=r"^run_transient: the cache was built with step 0 .*C1 \(branch #2\) is a "
                                         r"Capacitor.*build the cache with the run's dt"):
        run(b, cache=static, dt=1e-4)
    # Built with the run's dt the capacitor charges as 1 - exp(-t/tau) (the static path would give 1.0 at once),
    # with the start's step taken as the run's recurrence takes it.
    r = run(b, dt=1e-4)
    v_out = r.states[:, b.node_id_of("out")]
    np.testing.assert_allclose(v_out, damped_start_rc(1.0, 1e-3, 1e-4, len(r.times) - 1), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(v_out, 1 - np.exp(-np.array(r.times) / 1e-3), atol=5e-3)


def test_static_cache_keeps_the_static_path_for_a_resistive_circuit():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 2.0, 1e3).add_resistor("R1", "in", "out", 1e3)
    b.add_resistor("R2", "out", "0", 1e3)
    static = tv.PwlStateSpaceCache(b.graph, b.pool)
    static.build()
    r = run(b, cache=static, dt=1e-4)
    t = np.array(r.times)
    np.testing.assert_allclose(r.states[:, 1], np.sin(2 * np.pi * 1e3 * t), atol=1e-12)


@pytest.mark.parametrize("build", ["build", "build_lazy"])
@pytest.mark.parametrize("dt", [-1e-6, NAN, INF])
def test_cache_build_refuses_a_negative_or_non_finite_dt(build, dt):
    b = rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(ValueError, match=f"PwlStateSpaceCache::{build}: dt must be finite and >= 0"):
        getattr(cache, build)(dt)


# ---- 3. a cache, graph and pool must belong together -----------------------------------------------------------

def test_cache_of_another_circuit_of_the_same_size_is_refused():
    mine, other = rc(R=1e3), rc(R=1.0)
    cache = tv.PwlStateSpaceCache(other.graph, other.pool)
    cache.build_lazy(1e-4)
    with pytest.raises(ValueError, match="^run_transient: the cache belongs to another graph and pool"):
        run(mine, cache=cache)
    with pytest.raises(ValueError, match="^run_transient: the cache belongs to another pool"):
        tv.run_transient(cache, other.graph, mine.pool, tv.SimulationOptions(0.0, 1e-3, 1e-4), lambda t: mask(0))


def mismatched_pair():
    a = tv.CircuitBuilder()
    a.add_voltage_source("V1", "x", "0", 1.0).add_resistor("R1", "x", "0", 1.0)
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "x", "0", 1.0).add_voltage_source("V1", "x", "0", 1.0)
    return a.graph, b.pool, (a, b)


@pytest.mark.parametrize("call", [
    lambda g, p: tv.PwlStateSpaceCache(g, p),
    lambda g, p: tv.compute_dc_op(g, p, mask(0)),
    lambda g, p: tv.compute_dc_operating_point(g, p, mask(0)),
    lambda g, p: tv.compute_dc_op_with_strategy(g, p, mask(0)),
    lambda g, p: tv._switch_census(g, p),
])
def test_graph_and_pool_of_two_circuits_are_refused(call):
    g, p, keep = mismatched_pair()
    with pytest.raises(ValueError, match="graph and pool do not belong to the same circuit"):
        call(g, p)


# ---- 4. non-finite inputs --------------------------------------------------------------------------------------

def test_non_finite_initial_state_and_source_vector_are_refused():
    b = rc()
    n = b.pool.state_size(b.graph)
    x0 = np.zeros(n)
    x0[1] = NAN
    with pytest.raises(ValueError, match=r"^run_transient: initial_state\[1\] \(V\(out\)\) is not finite"):
        run(b, initial_state=x0)

    def extra(t):
        v = np.zeros(n)
        if t > 2.5e-4:
            v[1] = INF
        return v

    with pytest.raises(ValueError, match=r"^run_transient: b_extra_fn returned a non-finite value at t = 0.0003\d*: "
                                         r"entry 1 \(the row of V\(out\)\) is inf$"):
        run(b, b_extra_fn=extra)


def test_set_initial_takes_finite_values_of_capacitors_and_inductors_only():
    b = rc()
    b.add_inductor("L1", "out", "0", 1e-3)
    b.set_initial("C1", 0.5)
    b.set_initial("L1", -0.25)
    for name, value in (("C1", NAN), ("L1", INF)):
        with pytest.raises(ValueError, match=f'^CircuitBuilder::set_initial\\("{name}"\\): value must be finite'):
            b.set_initial(name, value)
    for name in ("R1", "V1"):
        with pytest.raises(ValueError, match=f'"{name}" is not a capacitor or an inductor'):
            b.set_initial(name, 1.0)
    x0 = b.initial_state()
    assert x0[b.node_id_of("out")] == 0.5 and x0[-1] == -0.25


# ---- 5. a step whose solution is not finite ends the run --------------------------------------------------------

def test_non_finite_solution_aborts_naming_the_unknown_and_the_time():
    # 1e308 A into 1 kΩ: a finite input whose solution overflows.
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "out", "0", 1e3)
    n = b.pool.state_size(b.graph)
    extra = lambda t: np.full(n, -1e308 if t > 2.5e-4 else 0.0)
    with pytest.raises(tv.SimulationAborted) as e:
        run(b, b_extra_fn=extra)
    msg = str(e.value)
    assert msg.startswith("run_transient: the solution of the step ending at t = 0.0003") and msg.find(
        " is not finite: V(out) = inf. ") > 0, msg
    assert e.value.t_failed == pytest.approx(3e-4)
    assert e.value.partial.num_steps() == 3 and np.isfinite(e.value.partial.states).all()


# ---- 6, 9. callbacks and arguments of the wrong type ------------------------------------------------------------

@pytest.mark.parametrize("result", [None, 1, "yes"])
def test_should_continue_must_return_a_bool(result):
    b = rc()
    with pytest.raises(TypeError, match=f"^should_continue returned {type(result).__name__}, expected bool$"):
        run(b, should_continue=lambda: result)


def test_should_continue_takes_python_and_numpy_bools():
    b = rc()
    assert run(b, should_continue=lambda: np.bool_(True)).num_steps() == 11
    calls = []
    stop = lambda: (calls.append(1), len(calls) < 3)[1]
    assert run(b, should_continue=stop).num_steps() == 3


@pytest.mark.parametrize("kwargs, message", [
    (dict(switch_fn=lambda t: None), "^switch_fn returned NoneType, expected SwitchStateMask$"),
    (dict(switch_fn=lambda t: 0), "^switch_fn returned int, expected SwitchStateMask$"),
    (dict(b_extra_fn=lambda t: "0"), "^b_extra_fn returned str, expected a float64 vector$"),
    (dict(b_extra_fn=lambda t: None), "^b_extra_fn returned NoneType, expected a float64 vector$"),
])
def test_callback_results_of_the_wrong_type_raise_type_error_without_retry(kwargs, message):
    b = rc()
    b.add_switch("S1", "out", "0", 1.0, 1e-9)
    calls = []
    key = next(iter(kwargs))
    fn = kwargs[key]
    wrapped = lambda *a: (calls.append(1), fn(*a))[1]
    kw = dict(kwargs, **{key: wrapped})
    with pytest.raises(TypeError, match=message):
        run(b, **kw)
    assert len(calls) == 1  # raised at once, not retried as a failed step


# ---- 7. options whose step time cannot resolve -----------------------------------------------------------------

def test_step_below_the_time_resolution_is_invalid():
    opts = tv.SimulationOptions(1e9, 1e9 + 1e-3, 1e-8)  # 1e9 + 1e-8 == 1e9
    assert not opts.valid() and opts.expected_step_count() == 0
    assert tv.SimulationOptions(1e9, 1e9 + 1e-3, 1e-6).valid()
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-8)
    with pytest.raises(ValueError, match="dt = 1e-08 is below the resolution of time"):
        tv.run_transient(cache, b.graph, b.pool, opts, lambda t: mask(0))


# ---- 8. errors no smaller step can cure are raised with their own message ---------------------------------------

def test_stale_cache_is_refused_with_its_own_message():
    b = rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-4)
    b.update_resistor_R("R1", 2e3)
    with pytest.raises(RuntimeError) as e:
        run(b, cache=cache)
    assert type(e.value) is RuntimeError
    assert str(e.value).startswith("run_transient: device values in the pool changed after this cache")
    cache.refactor_parametric(b.branch_id_of("R1"), 2e3)
    assert run(b, cache=cache).num_steps() == 11


def test_circuit_grown_after_the_build_is_refused_with_its_own_message():
    b = rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-4)
    b.add_resistor("R2", "out", "0", 1e3)
    with pytest.raises(RuntimeError, match="^run_transient: the circuit changed after the cache was built"):
        run(b, cache=cache)


# ---- 11. schedule makers with non-finite arguments -------------------------------------------------------------

LEGS = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)


@pytest.mark.parametrize("make, message", [
    (lambda: tv.make_pwm_switch_fn(NAN, 0.5, 0, 2), "make_pwm_switch_fn: frequency must be finite, got nan"),
    (lambda: tv.make_pwm_switch_fn(1e3, NAN, 0, 2), "make_pwm_switch_fn: duty must be finite"),
    (lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, NAN), "dead_time must be finite"),
    (lambda: tv.make_spwm_pair_fn(1e4, 50.0, NAN, 0, 1, 2, 0.0), "modulation_index must be finite"),
    (lambda: tv.make_spwm_pair_fn(INF, 50.0, 0.5, 0, 1, 2, 0.0), "carrier_frequency must be finite"),
    (lambda: tv.make_three_phase_spwm_fn(1e4, 50.0, NAN, LEGS, 6, 0.0), "modulation_index must be finite"),
    (lambda: tv.make_phase_shift_full_bridge_fn(1e5, NAN, 0, 1, 2, 3, 4, 0.0), "phase_shift must be finite"),
    (lambda: tv.NativePwm2Switch(INF, 0.5, 2), "NativePwm2Switch: T_sw must be finite"),
])
def test_schedule_makers_refuse_meaningless_arguments(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def any_on(m):
    return any(m.get(i) for i in range(m.size))


def test_all_off_schedules_and_half_period_dead_time_stay_allowed():
    assert not any_on(tv.make_dead_time_pwm_pair_fn(0.0, 0.5, 0, 1, 2, 1.0)(0.3))  # no period: all off
    pair = tv.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, 5e-4)  # exactly T/2
    assert not any(any_on(pair(t)) for t in np.linspace(0.0, 2e-3, 41))


@pytest.mark.parametrize("field, value, message", [
    ("x", np.zeros((2, 2)), "^SolverSnapshot.x is numpy.ndarray, expected a 1-D float64 vector$"),
    ("t", "0", "^SolverSnapshot.t is str, expected float$"),
    ("history", "abc", "^SolverSnapshot.history is str, expected a sequence of float$"),
    ("diode_on", 3, "^SolverSnapshot.diode_on is int, expected a sequence of bool$"),
])
def test_snapshot_fields_of_the_wrong_type_name_the_field(field, value, message):
    snap = tv.SolverSnapshot()
    snap.x = [1.0, 2.0]
    with pytest.raises(TypeError, match=message):
        setattr(snap, field, value)
    assert list(snap.x) == [1.0, 2.0]


# ---- 12. schedules made by the makers run natively --------------------------------------------------------------

def sync_buck():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 48.0).add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "sw", "0", 1e3, 1e-9).add_diode("D1", "0", "sw", 10.0, 1e-9)
    b.add_inductor("L1", "sw", "out", 100e-6).add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 5.0)
    return b


MAKERS = [
    lambda n: tv.make_pwm_switch_fn(1e5, 0.3, 0, n),
    lambda n: tv.make_dead_time_pwm_pair_fn(1e5, 0.3, 0, 1, n, 2e-7),
    lambda n: tv.make_spwm_pair_fn(1e5, 5e3, 0.8, 0, 1, n, 2e-7),
    lambda n: tv.make_three_phase_spwm_fn(1e5, 5e3, 0.8, tv.ThreePhaseLegIndices(0, 1, 0, 1, 0, 1), n, 2e-7),
    lambda n: tv.make_phase_shift_full_bridge_fn(1e5, 1.0, 0, 1, 1, 0, n, 2e-7),
    lambda n: tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(1e5, 0.3, 0, n), lambda t: mask(n),
                                             tv.NativePwm2Switch(1e-5, 0.3, n, False), None]),
]


@pytest.mark.parametrize("make", MAKERS)
def test_maker_schedules_run_natively_with_the_same_result(make):
    b = sync_buck()
    n = b.graph.num_switches
    sched = make(n)
    assert callable(sched) and sched(1e-6).size == n
    kw = dict(dt=1e-7, t_end=2e-4)
    native = run(b, switch_fn=sched, **kw)
    through_python = run(b, switch_fn=lambda t: sched(t), **kw)
    np.testing.assert_array_equal(native.states, through_python.states)


@pytest.mark.parametrize("make", MAKERS)
def test_maker_schedule_of_another_width_is_refused_before_the_first_step(make):
    b = sync_buck()
    seen = []
    with pytest.raises(ValueError, match="^run_transient: switch_fn: mask width"):
        run(b, switch_fn=make(b.graph.num_switches + 1), step_observer=lambda t, x: seen.append(t))
    assert seen == []  # recognised as native: its width is known before the run starts
