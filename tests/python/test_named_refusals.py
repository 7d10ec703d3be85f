"""Inputs that used to run silently or fail with a message naming nothing: each is refused naming the argument
(or the callback, or the device), and the values the options give a meaning still run."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc

DT = 1e-6
B = _switched_rc()  # 1 V through S1 (bit 0) and 1 kohm into 1 uF at "c"
CACHE = tv.PwlStateSpaceCache(B.graph, B.pool)
CACHE.build_lazy(DT)
N = B.pool.state_size(B.graph)
CLOSED = tv.SwitchStateMask(1)
CLOSED.set(0, True)


def closed(t):
    return CLOSED


def options(**fields):
    o = tv.SimulationOptions(0.0, 1e-4, DT)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def fixed(o, b_extra_fn=None):
    return tv.run_transient(CACHE, B.graph, B.pool, o, closed, b_extra_fn=b_extra_fn)


def chain(o, b_extra_fn=None):
    return tv.run_transient_with_chain(CACHE, B.graph, B.pool, o, closed, tv.CxxBlockChain(), DT,
                                       b_extra_fn=b_extra_fn)


def bdf1(o, b_extra_fn=None):
    return tv.run_transient_bdf1(B, o, closed, b_extra_fn=b_extra_fn)


def trbdf2(b_extra_fn=None, **kw):
    return tv.run_transient_trbdf2(CACHE, B.graph, B.pool, 0.0, 1e-4, 1e-6, 1e-9, 1e-7, 1e-5, closed,
                                   b_extra_fn=b_extra_fn, **kw)


def engine(b_extra_fn=None):
    ad = tv._NativeCircuitBuilderAdapter(B, tv.PwlStateSpaceCache(B.graph, B.pool), b_extra_fn)
    return tv.run_ped_native_builder(ad, closed, np.zeros(1), 1e-4)


OPTION_RUNS = {"run_transient": fixed, "run_transient_with_chain": chain, "run_transient_bdf1": bdf1}
# Each run's messages name the function called (the chain run is the fixed-step run underneath).
WHERE = {"run_transient": "run_transient", "run_transient_with_chain": "run_transient_with_chain",
         "run_transient_bdf1": "run_transient_bdf1"}

BAD_WINDOWS = {
    "t_start NaN": dict(t_start=math.nan),
    "t_end inf": dict(t_end=math.inf),
    "dt NaN": dict(dt=math.nan),
    "t_start == t_end": dict(t_end=0.0),
    "too many steps": dict(t_end=1e4, dt=1e-12),
    "store_every 0": dict(store_every=0),
}


@pytest.mark.parametrize("window", BAD_WINDOWS, ids=list(BAD_WINDOWS))
@pytest.mark.parametrize("run", ["run_transient_bdf1", "run_transient_with_chain"])
def test_invalid_windows_are_refused_as_the_fixed_step_run_refuses_them(run, window):
    with pytest.raises(ValueError) as reference:
        fixed(options(**BAD_WINDOWS[window]))
    with pytest.raises(ValueError) as info:
        OPTION_RUNS[run](options(**BAD_WINDOWS[window]))
    assert str(reference.value).startswith("run_transient: SimulationOptions are not valid")
    assert str(info.value) == str(reference.value).replace("run_transient:", WHERE[run] + ":", 1)


# What the fixed-step run refuses once it has started, named under the function called.
IN_RUN = {
    "mask width": dict(switch_fn=lambda t: tv.SwitchStateMask(3)),
    "NaN initial_state": dict(initial_state=np.full(N, math.nan)),
    "non-finite b_extra_fn": dict(b_extra_fn=lambda t: np.full(N, math.inf)),
    "b_extra_fn length": dict(b_extra_fn=lambda t: np.zeros(N + 1)),
}


@pytest.mark.parametrize("case", IN_RUN, ids=list(IN_RUN))
def test_the_chain_run_names_itself_where_the_fixed_step_run_refuses(case):
    kw = dict(IN_RUN[case])
    switch_fn = kw.pop("switch_fn", closed)
    with pytest.raises(ValueError) as reference:
        tv.run_transient(CACHE, B.graph, B.pool, options(), switch_fn, **kw)
    with pytest.raises(ValueError) as info:
        tv.run_transient_with_chain(CACHE, B.graph, B.pool, options(), switch_fn, tv.CxxBlockChain(), DT, **kw)
    assert str(reference.value).startswith("run_transient: ")
    assert str(info.value) == "run_transient_with_chain: " + str(reference.value)[len("run_transient: "):]


SETTINGS = [
    ("tol_newton_dx", math.nan, "is NaN"),
    ("tol_newton_res", math.nan, "is NaN"),
    ("inductor_freeze_di_max", math.nan, "is NaN"),
    ("inductor_abs_clamp", math.nan, "is NaN"),
]


@pytest.mark.parametrize("field, value, says", SETTINGS, ids=[s[0] for s in SETTINGS])
@pytest.mark.parametrize("run", ["run_transient", "run_transient_with_chain"])
def test_meaningless_solver_settings_are_refused_naming_the_field(run, field, value, says):
    with pytest.raises(ValueError, match=f"^{WHERE[run]}: SimulationOptions.{field} {says}"):
        OPTION_RUNS[run](options(**{field: value}))


def test_the_settings_the_options_give_a_meaning_still_run():
    # A guard at 0 or below is off, a tolerance of 0 is exact and one of inf is met by the first iterate (this
    # circuit needs no Newton solve).
    plain = np.asarray(fixed(options()).states)
    for fields in [dict(inductor_freeze_di_max=-1.0, inductor_abs_clamp=0.0), dict(tol_newton_dx=0.0),
                   dict(inductor_abs_clamp=math.inf), dict(tol_newton_dx=math.inf, tol_newton_res=math.inf),
                   dict(tol_newton_res=-1.0)]:
        np.testing.assert_array_equal(np.asarray(fixed(options(**fields)).states), plain)
    # The capacitor charges through 1 kohm (+ 1 mohm of switch) into 1 uF (the first step is damped: first order).
    v_c = plain[:, B.state_var_names().index("V(c)")]
    assert v_c[-1] == pytest.approx(1.0 - math.exp(-1e-4 / (1e3 * 1e-6 * (1 + 1e-6))), rel=1e-4)


# TR-BDF2 takes its own default for a Newton tolerance that is not positive (NaN is not) and its automatic value
# for a length that is not positive; an infinite tolerance is met by the first iterate.
@pytest.mark.parametrize("field, values", [
    ("tol_newton_dx", [math.nan, -1.0, -math.inf, math.inf]),
    ("tol_newton_res", [math.nan, -1.0, math.inf]),
    ("h_init", [math.nan, -1.0, -math.inf]),
    ("observer_period", [math.nan, -1.0]),
])
def test_trbdf2_reads_nan_as_a_value_that_is_not_positive(field, values):
    def run(value):
        args = dict(h_init=0.0, h_max=1e-5, observer_period=0.0)
        kw = {} if field in args else {field: value}
        args.update({field: value} if field in args else {})
        observed = []
        r, stats = tv.run_transient_trbdf2(CACHE, B.graph, B.pool, 0.0, 1e-4, 1e-6, 1e-9, args["h_init"],
                                           args["h_max"], closed, observer_period=args["observer_period"],
                                           step_observer=lambda t, x: observed.append(t), **kw)
        return r, stats, observed

    default, default_stats, default_observed = run(0.0)
    for value in values:
        other, stats, observed = run(value)
        np.testing.assert_array_equal(np.asarray(other.states), np.asarray(default.states))
        np.testing.assert_array_equal(other.times, default.times)
        assert stats == default_stats and observed == default_observed


@pytest.mark.parametrize("value", [math.nan, 0.0, -2.0])
def test_trbdf2_h_max_nan_is_the_automatic_bound(value):
    r, _ = tv.run_transient_trbdf2(CACHE, B.graph, B.pool, 0.0, 1e-4, 1e-6, 1e-9, 1e-7, value, closed)
    auto, _ = tv.run_transient_trbdf2(CACHE, B.graph, B.pool, 0.0, 1e-4, 1e-6, 1e-9, 1e-7, 0.0, closed)
    np.testing.assert_array_equal(r.times, auto.times)
    assert np.max(np.diff(r.times)) <= 1e-4 / 1000 * (1 + 1e-9)  # a thousandth of the span


@pytest.mark.parametrize("field", ["h_init", "h_max", "observer_period"])
def test_trbdf2_still_refuses_an_infinite_length(field):
    args = dict(h_init=1e-7, h_max=1e-5, observer_period=0.0)
    args[field] = math.inf
    with pytest.raises(ValueError, match=f"^run_transient_trbdf2: {field} must be finite \\(0 or less: automatic\\), "
                                         "got inf$"):
        tv.run_transient_trbdf2(CACHE, B.graph, B.pool, 0.0, 1e-4, 1e-6, 1e-9, args["h_init"], args["h_max"],
                                closed, observer_period=args["observer_period"])


DC_CASES = [
    ("compute_dc_op", dict(t_eval=math.nan), "t_eval must be finite"),
    ("compute_dc_operating_point", dict(t_eval=math.inf), "t_eval must be finite"),
    ("compute_dc_op_with_strategy", dict(t_eval=math.nan), "t_eval must be finite"),
    ("compute_dc_operating_point", dict(ss_n_steps=2 ** 63), f"ss_n_steps must be at most .* got {2 ** 63}"),
    ("compute_dc_op_with_strategy", dict(strategy=tv.DCStrategy.SourceStepping, ss_n_steps=2 ** 63),
     f"ss_n_steps must be at most .* got {2 ** 63}"),
    ("compute_dc_op_with_strategy", dict(strategy=tv.DCStrategy.PseudoTransient, pt_dt_init=math.nan),
     "pt_dt_init must be finite and > 0, got nan"),
    ("compute_dc_op_with_strategy", dict(strategy=tv.DCStrategy.PseudoTransient, pt_dt_init=0.0),
     "pt_dt_init must be finite and > 0, got 0"),
    ("compute_dc_op_with_strategy", dict(strategy=tv.DCStrategy.PseudoTransient, pt_dt_max=math.nan),
     "pt_dt_max must be > 0, got nan"),
]


@pytest.mark.parametrize("function, kw, says", DC_CASES)
def test_dc_arguments_without_a_meaning_are_refused_naming_them(function, kw, says):
    with pytest.raises(ValueError, match=f"^{function}: {says}"):
        getattr(tv, function)(B.graph, B.pool, CLOSED, **kw)


@pytest.mark.parametrize("function", ["compute_dc_operating_point", "compute_dc_op_with_strategy"])
def test_dc_should_continue_returning_no_bool_is_a_callback_type_error(function):
    # A callback that forgot its return gives None: no silent stop, no raw cast error.
    with pytest.raises(tv.CallbackTypeError, match="should_continue returned NoneType, expected bool"):
        getattr(tv, function)(B.graph, B.pool, CLOSED, should_continue=lambda: None)
    with pytest.raises(TypeError, match="should_continue"):
        getattr(tv, function)(B.graph, B.pool, CLOSED, should_continue=3)


def test_dc_still_answers_at_the_largest_ladder_and_no_pseudo_transient_iterations():
    x, _ = tv.compute_dc_op_with_strategy(B.graph, B.pool, CLOSED, strategy=tv.DCStrategy.GminStepping,
                                               gmin_steps=10 ** 6)
    assert x[B.state_var_names().index("V(c)")] == pytest.approx(1.0, abs=1e-8)  # gmin 1e-12 S at each node
    point = tv.compute_dc_operating_point(B.graph, B.pool, CLOSED, pt_max_iters=0)  # the direct solve answers
    assert point.x[B.state_var_names().index("V(c)")] == pytest.approx(1.0, abs=1e-8)


def test_a_sweep_too_long_for_memory_is_refused_naming_its_length():
    points = 2 * 10 ** 12  # a read-only view of one value: nothing is allocated for it
    freqs = np.broadcast_to(np.float64(1e3), (points,))
    with pytest.raises(MemoryError, match=f"^run_mna_sweep_kernel: a sweep over {points} frequencies needs"):
        tv.run_mna_sweep_kernel(B.graph, B.pool, CLOSED, freqs, 0, 2)


COMPLEX_RESULTS = {"array": lambda t: np.zeros(N, complex), "list": lambda t: [0j] * N}
B_EXTRA_RUNS = {
    "run_transient": lambda f: fixed(options(), f),
    "run_transient_with_chain": lambda f: chain(options(), f),
    "run_transient_bdf1": lambda f: bdf1(options(), f),
    "run_transient_trbdf2": lambda f: trbdf2(f),
}


@pytest.mark.parametrize("result", COMPLEX_RESULTS)
@pytest.mark.parametrize("run", B_EXTRA_RUNS)
def test_a_source_vector_of_complex_numbers_is_a_callback_type_error(run, result):
    with pytest.raises(tv.CallbackTypeError, match="^b_extra_fn returned complex values"):
        B_EXTRA_RUNS[run](COMPLEX_RESULTS[result])
    # A real vector of the same values runs.
    B_EXTRA_RUNS[run](lambda t: np.zeros(N))


def test_the_engine_adapter_refuses_complex_source_vectors_too():
    # The adapter's source vector has one entry per MNA unknown, as the runs' does.
    with pytest.raises(tv.CallbackTypeError, match="b_extra_fn returned numpy.ndarray .* complex128"):
        engine(lambda t: np.zeros(N, complex))
    assert engine(lambda t: np.zeros(N))["states"].shape[1] == 1


def test_the_engine_names_the_transformer_it_cannot_represent():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_transformer("T1", "a", "0", "s", "0", 1e-3, 4e-3, 1.0)
    b.add_resistor("R2", "s", "0", 10.0)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    with pytest.raises(RuntimeError, match=r"coupled inductor pair\(s\) .*: T1\.p \(branch #\d+\) and T1\.s "
                                           r"\(branch #\d+\) \(k = 1\)"):
        tv.run_ped_native_builder(ad, lambda t: tv.SwitchStateMask(0), np.zeros(2), 1e-3)


# A value a record's field cannot take names the class, the field and the type the field takes; what it accepts is
# unchanged (a bool field takes numbers, a float field takes ints).
FIELDS = [
    (tv.CxxGain, (), "k", None, "CxxGain.k takes a float, got NoneType None"),
    (tv.CxxPIController, (), "Ki", "1", "CxxPIController.Ki takes a float, got str '1'"),
    (tv.CxxPLL, (), "theta", [1.0], "CxxPLL.theta takes a float, got list [1.0]"),
    (tv.ThreePhaseLegIndices, (0, 1, 2, 3, 4, 5), "hs_a", -1,
     "ThreePhaseLegIndices.hs_a takes an int from 0 to 18446744073709551615, got int -1"),
    (tv.ThevArmParams, (4, 1e-3), "n_sm", -1, "ThevArmParams.n_sm takes an int from 0 to "),
    (tv.SimulationOptions, (), "store_every", 0.5, "SimulationOptions.store_every takes an int from 0 to "),
    (tv.SimulationOptions, (), "max_newton_iterations", None,
     "SimulationOptions.max_newton_iterations takes an int from 0 to 18446744073709551615, got NoneType None"),
    (tv.PreflightOptions, (), "name_prefix", 3, "PreflightOptions.name_prefix takes a str, got int 3"),
    (tv.IdealDiodeParams, (), "kappa", "x" * 100, "IdealDiodeParams.kappa takes a float, got str 'xxxx"),
]


@pytest.mark.parametrize("cls, args, field, value, says", FIELDS, ids=[f"{c[0].__name__}.{c[2]}" for c in FIELDS])
def test_a_field_names_its_class_and_type_when_a_value_does_not_convert(cls, args, field, value, says):
    obj = cls(*args)
    before = getattr(obj, field)
    with pytest.raises(TypeError) as info:
        setattr(obj, field, value)
    assert str(info.value).startswith(says) and len(str(info.value)) < 200, str(info.value)
    assert getattr(obj, field) == before


def test_a_value_whose_repr_fails_is_still_refused_by_name():
    class Hostile:
        def __repr__(self):
            raise RuntimeError("no repr")

    with pytest.raises(TypeError, match=r"^CxxGain\.k takes a float, got .*Hostile \(whose repr failed\)$"):
        tv.CxxGain().k = Hostile()


@pytest.mark.parametrize("cls, args, field, value, stored", [
    (tv.CxxGain, (), "k", 3, 3.0),
    (tv.CxxGain, (), "k", np.float32(0.5), 0.5),
    (tv.SimulationOptions, (), "enable_newton_lm", 1, True),
    (tv.SimulationOptions, (), "store_every", np.int64(7), 7),
    (tv.PreflightOptions, (), "auto_regularize", 0, False),
    (tv.ThreePhaseLegIndices, (0, 1, 2, 3, 4, 5), "ls_c", 9, 9),
])
def test_fields_still_take_what_they_took(cls, args, field, value, stored):
    obj = cls(*args)
    setattr(obj, field, value)
    assert getattr(obj, field) == stored and type(getattr(obj, field)) is type(stored)
