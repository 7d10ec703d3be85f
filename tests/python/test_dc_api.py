"""DC operating point from Python: DCStrategy, DCSolveReport, DCOperatingPoint and the three DC functions."""
import gc
import math
import os
import pickle
import re
import signal
import time

import numpy as np
import pytest

import _tarvex as tv


# ---------------------------------------------------------------------------------------------------------
# Fixtures with known answers

def divider(v=10.0, r1=1000.0, r2=3000.0):
    """V1 -> in, R1 in-mid, R2 mid-gnd: V(mid) = v * r2 / (r1 + r2), source current -v / (r1 + r2)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", v)
    b.add_resistor("R1", "in", "mid", r1)
    b.add_resistor("R2", "mid", "gnd", r2)
    return b


def diode_clamp(v=5.0, g_on=1.0, g_off=1e-9, v_th=0.7, r=1000.0):
    """V1 -> a, PWL diode a->k, R k-gnd. Forward biased: the diode conducts with 1/g_on ohms."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", v)
    b.add_diode("D1", "a", "k", g_on, g_off, v_th)
    b.add_resistor("R", "k", "gnd", r)
    return b


def mask_of(b):
    return tv.SwitchStateMask(b.graph.num_switches)


def node(b, name, x):
    return x[b.node_id_of(name)]


def is_cancelled(exc):
    # The module's own cancellation class when it is registered; always a RuntimeError.
    cls = getattr(tv, "_CxxCancelled", RuntimeError)
    return isinstance(exc, cls) and isinstance(exc, RuntimeError)


# ---------------------------------------------------------------------------------------------------------
# DCStrategy

def test_strategy_enum_values_and_behaviour():
    expected = {"Naive": 0, "PseudoTransient": 1, "SourceStepping": 2, "Auto": 3, "GminStepping": 4}
    assert {k: int(v) for k, v in tv.DCStrategy.__members__.items()} == expected
    assert list(tv.DCStrategy.__members__) == ["Naive", "GminStepping", "SourceStepping", "PseudoTransient", "Auto"]
    s = tv.DCStrategy.GminStepping
    assert repr(s) == "<DCStrategy.GminStepping: 4>"
    assert str(s) == "DCStrategy.GminStepping"
    assert tv.DCStrategy(4) == s and hash(tv.DCStrategy(4)) == hash(s)
    assert pickle.loads(pickle.dumps(s)) == s
    # Members live on the enum type only.
    assert not hasattr(tv, "GminStepping") and not hasattr(tv, "Naive")
    assert tv.DCStrategy(9).name == "???"
    assert tv.DCStrategy.__doc__.startswith("DC operating-point strategy selector.")
    assert "Members:" in tv.DCStrategy.__doc__


def test_result_classes_have_no_python_constructor():
    for cls in (tv.DCSolveReport, tv.DCOperatingPoint):
        with pytest.raises(TypeError):
            cls()


# ---------------------------------------------------------------------------------------------------------
# Divider: the naive rung, one round

def test_divider_operating_point_is_naive_one_round():
    b = divider()
    m = mask_of(b)
    op = tv.compute_dc_operating_point(b.graph, b.pool, m)
    x = op.x
    assert x.dtype == np.float64 and x.shape == (b.pool.state_size(b.graph),)
    # gmin 1e-12 on each node perturbs the answer by ~1e-9 relative at most.
    assert node(b, "in", x) == pytest.approx(10.0, rel=1e-9)
    assert node(b, "mid", x) == pytest.approx(7.5, rel=1e-8)
    assert abs(x[2]) == pytest.approx(2.5e-3, rel=1e-8)
    r = op.report
    assert r.strategy == "naive"
    assert r.rungs_attempted == 1
    assert r.final_gmin == 1e-12
    assert r.residual < 1e-9
    assert op.event_iterations == 1
    assert op.mask == m
    # The raw linear solve gives the same vector.
    np.testing.assert_allclose(tv.compute_dc_op(b.graph, b.pool, m), x, rtol=1e-12, atol=1e-15)


def test_report_summary_and_repr():
    b = divider()
    op = tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b))
    r = op.report
    summary = f"DC operating point solved by naive (1 rung(s), residual {r.residual:.3e})"
    assert r.summary() == summary
    assert repr(r) == "<DCSolveReport: " + summary + ">"


def current_fed(i=1e-3, r=2000.0):
    """1 mA out of node n through R to ground: V(n) = i * r. No source row, so every rung is stable on it."""
    b = tv.CircuitBuilder()
    b.add_current_source("I1", "n", "gnd", i)
    b.add_resistor("R", "n", "gnd", r)
    return b


@pytest.mark.parametrize(
    "strategy, short, display",
    [
        (tv.DCStrategy.Naive, "naive", "naive"),
        (tv.DCStrategy.GminStepping, "gmin_step", "gmin stepping"),
        (tv.DCStrategy.SourceStepping, "source_step", "source stepping"),
        (tv.DCStrategy.PseudoTransient, "pseudo_trans", "pseudo-transient"),
    ],
)
def test_each_strategy_solves_a_resistive_circuit(strategy, short, display):
    b = current_fed()
    x, report = tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b), strategy)
    assert isinstance(x, np.ndarray) and x.shape == (1,)
    # Pseudo-transient stops at its residual tolerance 1e-7 A, i.e. within 2e-4 V on 2 kOhm; the others are exact.
    assert abs(node(b, "n", x)) == pytest.approx(2.0, abs=3e-4)
    assert report.strategy == short
    assert report.rungs_attempted >= 1
    assert report.summary().startswith(f"DC operating point solved by {display} (")
    assert report.residual < 1e-6


def test_pseudo_transient_is_refused_on_a_voltage_source_row():
    # Documented limit of that rung: a source constraint row makes dx/dt = -F unstable.
    b = divider()
    with pytest.raises(RuntimeError, match=r"^pseudo_transient_solve: failed to converge after 7 iterations"):
        tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b), tv.DCStrategy.PseudoTransient, pt_max_iters=7)


def test_auto_strategy_settles_on_the_naive_rung():
    b = divider()
    x, report = tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b))
    assert report.strategy == "naive" and report.rungs_attempted == 1
    assert node(b, "mid", x) == pytest.approx(7.5, rel=1e-8)


def test_x_is_an_owned_copy_and_records_keep_the_point_alive():
    b = divider()
    op = tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b))
    x = op.x
    x[:] = -1.0
    assert node(b, "mid", op.x) == pytest.approx(7.5, rel=1e-8)
    mask, report = op.mask, op.report
    del op
    gc.collect()
    assert mask.size == 0
    assert report.strategy == "naive"
    with pytest.raises(AttributeError):
        report.rungs_attempted = 3


# ---------------------------------------------------------------------------------------------------------
# Piecewise-linear diode consistency

def test_forward_biased_diode_takes_two_rounds_and_sets_its_bit():
    b = diode_clamp(v=5.0, g_on=1.0, r=1000.0)
    m = mask_of(b)
    assert m.size == 1 and not m.get(0)
    op = tv.compute_dc_operating_point(b.graph, b.pool, m)
    assert op.event_iterations == 2
    assert op.mask.get(0)
    assert not m.get(0)  # the caller's mask is untouched
    # Conducting diode is a 1-ohm conductance: V(k) = 5 * 1000 / 1001.
    assert node(b, "k", op.x) == pytest.approx(5.0 * 1000.0 / 1001.0, rel=1e-9)


def test_caller_diode_bit_is_ignored_in_the_first_round():
    # Reverse-biased diode: whatever the caller says, the diode starts (and stays) off.
    b = diode_clamp(v=-5.0)
    m = mask_of(b)
    m.set(0, True)
    op = tv.compute_dc_operating_point(b.graph, b.pool, m)
    assert op.event_iterations == 1
    assert not op.mask.get(0)
    assert abs(node(b, "k", op.x)) < 1e-5


def test_strategy_functions_take_the_diode_bit_from_the_mask_as_given():
    b = diode_clamp(v=5.0, g_on=1.0, r=1000.0)
    on = mask_of(b)
    on.set(0, True)
    x, _ = tv.compute_dc_op_with_strategy(b.graph, b.pool, on, tv.DCStrategy.Naive)
    assert node(b, "k", x) == pytest.approx(5.0 * 1000.0 / 1001.0, rel=1e-9)
    x_off = tv.compute_dc_op(b.graph, b.pool, mask_of(b))
    # Off: 1e-9 S in series with 1 kOhm.
    assert node(b, "k", x_off) == pytest.approx(5.0 * 1e-6, rel=1e-3)


def test_zero_event_budget_counts_as_one_round():
    b = diode_clamp(v=5.0)
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), max_event_iterations=0)
    msg = str(info.value)
    assert msg.startswith("compute_dc_operating_point: the PWL diode states never settled — 1 rounds of re-solving")


# ---------------------------------------------------------------------------------------------------------
# Nonlinear refresh choice

def smooth_diode_circuit(v=5.0, r=1000.0):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", v)
    b.add_nonlinear_diode("D1", "a", "k", tv.IdealDiodeParams())
    b.add_resistor("R", "k", "gnd", r)
    return b


def smooth_diode_current(v, p):
    def softplus(z):
        return max(z, 0.0) + math.log1p(math.exp(-abs(z)))

    return p.G_off * v + (softplus(p.kappa * (v - p.V_F0)) - softplus(-p.kappa * p.V_F0)) / (p.kappa * p.R_d)


def expected_cathode_voltage(v, r):
    """Bisection on i_diode(v - vk) = vk / r, independent of the kernel's Newton."""
    p = tv.IdealDiodeParams()
    lo, hi = 0.0, v
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if smooth_diode_current(v - mid, p) > mid / r:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


@pytest.mark.parametrize("fn", ["operating_point", "with_strategy"])
def test_refresh_none_stamps_smooth_devices_and_false_leaves_them_open(fn):
    b = smooth_diode_circuit()
    m = mask_of(b)

    def solve(flag):
        if fn == "operating_point":
            return tv.compute_dc_operating_point(b.graph, b.pool, m, enable_nonlinear_refresh=flag).x
        return tv.compute_dc_op_with_strategy(b.graph, b.pool, m, enable_nonlinear_refresh=flag)[0]

    vk_expected = expected_cathode_voltage(5.0, 1000.0)
    assert 3.0 < vk_expected < 5.0
    for flag in (None, True):
        assert node(b, "k", solve(flag)) == pytest.approx(vk_expected, abs=1e-6)
    # Open circuit: only the gmin floor holds the cathode.
    assert abs(node(b, "k", solve(False))) < 1e-6
    # The raw primitive never stamps them.
    assert abs(node(b, "k", tv.compute_dc_op(b.graph, b.pool, m))) < 1e-6


# ---------------------------------------------------------------------------------------------------------
# Failures

def test_unknown_strategy_value_reaches_the_kernel():
    b = divider()
    bad = tv.DCStrategy(9)
    with pytest.raises(RuntimeError, match=r"^compute_dc_op_with_strategy: unknown strategy enum value$"):
        tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b), bad)
    with pytest.raises(RuntimeError, match=r"compute_dc_op_with_strategy: unknown strategy enum value"):
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), strategy=bad)


def conflicting_sources():
    # Two ideal sources in parallel: structurally fine, numerically singular for every rung.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    b.add_voltage_source("V2", "a", "gnd", 2.0)
    return b


def test_auto_cascade_lists_every_failed_rung():
    b = conflicting_sources()
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b))
    msg = str(info.value)
    assert msg.startswith("compute_dc_op[auto]: every DC strategy failed.")
    for name in ("naive", "gmin stepping", "source stepping", "pseudo-transient"):
        assert f"\n  * {name} failed: " in msg


@pytest.mark.parametrize(
    "kwargs",
    [dict(strategy=tv.DCStrategy.Naive), dict(strategy=tv.DCStrategy.Auto, enable_cascade=False)],
)
def test_direct_failure_propagates_without_cascade(kwargs):
    b = conflicting_sources()
    with pytest.raises(RuntimeError, match=r"^compute_dc_op: DC matrix numerically singular for mask"):
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), **kwargs)


def test_direct_and_cascade_failures_are_both_reported():
    b = conflicting_sources()
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b))
    msg = str(info.value)
    assert msg.startswith("compute_dc_operating_point: no DC operating point. The direct solve failed with: ")
    assert "\nThe fallback cascade then reported: compute_dc_op[auto]: every DC strategy failed." in msg


@pytest.mark.parametrize(
    "call",
    [
        lambda b, m: tv.compute_dc_op(b.graph, b.pool, m),
        lambda b, m: tv.compute_dc_op_with_strategy(b.graph, b.pool, m),
        lambda b, m: tv.compute_dc_op_with_strategy(b.graph, b.pool, m, tv.DCStrategy.Naive),
        lambda b, m: tv.compute_dc_operating_point(b.graph, b.pool, m),
        lambda b, m: tv.compute_dc_operating_point(b.graph, b.pool, m, strategy=tv.DCStrategy.GminStepping),
    ],
)
@pytest.mark.parametrize("circuit, width", [(diode_clamp, 0), (diode_clamp, 2), (diode_clamp, 130), (divider, 1)])
def test_every_entry_point_checks_the_mask_width(call, circuit, width):
    b = circuit()
    with pytest.raises(ValueError) as info:
        call(b, tv.SwitchStateMask(width))
    assert re.search(rf"\b{width}\b", str(info.value))


def test_should_continue_false_cancels():
    b = divider()
    m = mask_of(b)
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_operating_point(b.graph, b.pool, m, should_continue=lambda: False)
    assert str(info.value) == "analysis 'compute_dc_operating_point' cancelled at progress index 0"
    assert is_cancelled(info.value)
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_op_with_strategy(b.graph, b.pool, m, should_continue=lambda: False)
    assert str(info.value) == "analysis 'compute_dc_op' cancelled"
    assert is_cancelled(info.value)


def test_should_continue_is_polled_once_per_round():
    b = diode_clamp(v=5.0)
    calls = []

    def keep_going():
        calls.append(1)
        return True

    op = tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), should_continue=keep_going)
    assert op.event_iterations == 2 and len(calls) == 2

    # Stop before the second round: the progress index is the number of completed rounds.
    answers = iter([True, False])
    with pytest.raises(RuntimeError, match=r"^analysis 'compute_dc_operating_point' cancelled at progress index 1$"):
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), should_continue=lambda: next(answers))


def test_python_error_in_should_continue_propagates_unchanged():
    class Boom(Exception):
        pass

    def boom():
        raise Boom("from the callback")

    b = divider()
    for call in (
        lambda: tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), should_continue=boom),
        lambda: tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b), should_continue=boom),
    ):
        with pytest.raises(Boom, match="from the callback"):
            call()


def test_argument_conversion_errors():
    b = divider()
    m = mask_of(b)
    with pytest.raises(TypeError):
        tv.compute_dc_operating_point(b.graph, b.pool, m, strategy=3)
    with pytest.raises(TypeError):
        tv.compute_dc_operating_point(b.graph, b.pool, m, max_event_iterations=-1)
    with pytest.raises(TypeError):
        tv.compute_dc_op_with_strategy(b.graph, b.pool, m, ss_n_steps=-1)
    with pytest.raises(TypeError):
        tv.compute_dc_op_with_strategy(b.graph, b.pool, m, should_continue=5)


def test_signatures_and_defaults():
    doc = tv.compute_dc_operating_point.__doc__
    assert doc.startswith("compute_dc_operating_point(graph: _tarvex.Graph, pool: _tarvex.DevicePool, "
                          "mask: _tarvex.SwitchStateMask, strategy: _tarvex.DCStrategy = <DCStrategy.Auto: 3>")
    assert "-> _tarvex.DCOperatingPoint" in doc
    assert "\nTHE DC operating point: nonlinear devices stamped" in doc
    doc = tv.compute_dc_op_with_strategy.__doc__
    assert "pt_dt_max: typing.SupportsFloat | typing.SupportsIndex = 10000000000.0" in doc
    assert "\nCompute the DC operating point with strategy selection. Returns `(x, DCSolveReport)`.\n" in doc
    assert tv.compute_dc_op.__doc__.splitlines()[-1] == "`gmin` is the conductance floor to ground (S); 0 disables it."


@pytest.mark.parametrize("raise_on_call", [2, 3])
def test_python_error_in_should_continue_during_the_fallback_cascade_propagates_unchanged(raise_on_call):
    """The direct solve fails, the cascade is walked, and the callback raises at the cascade's entry poll (2nd call)
    or between its first two rungs (3rd call): the caller gets the callback's own exception, not a DC failure."""
    class Boom(Exception):
        pass

    calls = []

    def keep_going():
        calls.append(1)
        if len(calls) == raise_on_call:
            raise Boom("from the callback")
        return True

    b = conflicting_sources()
    with pytest.raises(Boom, match="^from the callback$"):
        tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), should_continue=keep_going)
    assert len(calls) == raise_on_call


# ---------------------------------------------------------------------------------------------------------
# Values at the edge of double precision: a solve that overflows is refused, never returned as an answer

OVERFLOW = "the DC solution is not finite"


@pytest.mark.parametrize("strategy, part", [
    (tv.DCStrategy.Naive, "compute_dc_op: " + OVERFLOW + " (V(n) = "),
    (tv.DCStrategy.GminStepping, "compute_dc_op_gmin_stepped: "),
    # The continuation rungs never reach a finite point that satisfies the circuit: they give up.
    (tv.DCStrategy.SourceStepping, "source_stepping_dc"),
    (tv.DCStrategy.PseudoTransient, "pseudo_transient_solve: failed to converge"),
    (tv.DCStrategy.Auto, "  * naive failed: compute_dc_op: " + OVERFLOW),
], ids=["naive", "gmin", "source", "pseudo-transient", "auto"])
def test_every_strategy_refuses_an_overflowing_solution(strategy, part):
    # 1e306 A into 2 kOhm is 2e309 V: beyond the largest double.
    b = current_fed(i=1e306)
    with pytest.raises(RuntimeError) as info:
        tv.compute_dc_op_with_strategy(b.graph, b.pool, mask_of(b), strategy)
    assert part in str(info.value), str(info.value)


@pytest.mark.parametrize("call", [
    lambda b: tv.compute_dc_op(b.graph, b.pool, mask_of(b), 0.0, 0.0),
    lambda b: tv.compute_dc_op(b.graph, b.pool, mask_of(b), 0.0, 1e-12),
    lambda b: tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b)),
    lambda b: tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b), enable_cascade=False),
], ids=["raw", "raw-gmin", "operating-point", "operating-point-direct-only"])
def test_an_overflowing_source_is_refused_naming_the_unknown(call):
    # 1e308 V over 0.5 + 0.5 Ohm: the currents are 1e308 / 0.5 = 2e308 A, past the largest double.
    b = divider(v=1e308, r1=0.5, r2=0.5)
    with pytest.raises(RuntimeError) as info:
        call(b)
    text = str(info.value)
    assert OVERFLOW in text and ("(I" in text or "(V(" in text), text
    assert "1.8e308" in text


def test_large_finite_values_still_solve_exactly():
    # 1e300 V over 1 kOhm + 3 kOhm: every product stays finite, the answer is the divider's (to the 1e-12 S floor's
    # 3e-9 relative pull on 3 kOhm).
    b = divider(v=1e300)
    x = tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b)).x
    assert node(b, "mid", x) == pytest.approx(0.75e300, rel=1e-8)
    x = tv.compute_dc_op(b.graph, b.pool, mask_of(b), 0.0, 0.0)
    assert node(b, "mid", x) == pytest.approx(0.75e300, rel=1e-14)


@pytest.mark.parametrize("frequency", [1e308, 2.9e307, -1e308])
def test_a_sine_frequency_whose_phase_overflows_is_refused(frequency):
    # 2*pi*f overflows, so sin(2*pi*f*t + phase) is inf*0 = NaN at t = 0 and NaN after it.
    b = tv.CircuitBuilder()
    with pytest.raises(ValueError) as info:
        b.add_sine_voltage_source("V1", "a", "0", 1.0, 1.0, frequency, 0.5)
    assert str(info.value).startswith('add_sine_voltage_source("V1"): frequency = ')
    assert "overflows a double" in str(info.value)
    assert b.num_branches == 0


def test_a_sine_source_at_the_largest_usable_frequency_gives_its_phase_at_t0():
    # The largest frequency whose 2*pi*f is finite: at t = 0 the source is v_dc + v_amplitude * sin(phase).
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "a", "0", 1.0, 2.0, 2.8e307, 0.5)
    b.add_resistor("R1", "a", "0", 1.0)
    x = tv.compute_dc_operating_point(b.graph, b.pool, mask_of(b)).x
    assert node(b, "a", x) == pytest.approx(1.0 + 2.0 * math.sin(0.5), rel=1e-15)


# ---------------------------------------------------------------------------------------------------------
# Stopping a long solve: should_continue and Ctrl-C reach inside every strategy's iterations, not only the
# points between strategies and rounds.

def diode_ladder(sections=150):
    """50 V into `sections` sections of 1 Ω in series with a Shockley diode (1e-14 A, n = 1) to ground."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n0", "0", 50.0)
    for k in range(sections):
        b.add_resistor(f"R{k}", f"n{k}", f"n{k + 1}", 1.0)
        b.add_shockley_diode(f"D{k}", f"n{k + 1}", "0", I_S=1e-14, n=1.0)
    return b


# Each would run for minutes: tolerances nothing meets, or ramps of very many rungs. With it, the loop that a
# stop inside it ends (the name of the cancellation).
NEWTON = (dict(max_newton_iters=10 ** 7, tol_dx=0.0, tol_res=0.0), "compute_dc_op_newton")
GMIN = (dict(strategy=tv.DCStrategy.GminStepping, gmin_steps=10 ** 5), "compute_dc_op_gmin_stepped")
SOURCE = (dict(strategy=tv.DCStrategy.SourceStepping, ss_n_steps=10 ** 6), "source_stepping_dc")
PSEUDO = (dict(strategy=tv.DCStrategy.PseudoTransient, pt_max_iters=10 ** 7, pt_tol_res=0.0), "pseudo_transient_dc")
ENDLESS = {
    "newton": (tv.compute_dc_operating_point, dict(NEWTON[0], strategy=tv.DCStrategy.Naive), NEWTON[1]),
    "auto_newton": (tv.compute_dc_operating_point, dict(NEWTON[0], strategy=tv.DCStrategy.Auto), NEWTON[1]),
    "gmin": (tv.compute_dc_operating_point, *GMIN),
    "source": (tv.compute_dc_operating_point, *SOURCE),
    "pseudo_transient": (tv.compute_dc_operating_point, *PSEUDO),
    "with_strategy_gmin": (tv.compute_dc_op_with_strategy, *GMIN),
    "with_strategy_source": (tv.compute_dc_op_with_strategy, *SOURCE),
    "with_strategy_pseudo_transient": (tv.compute_dc_op_with_strategy, *PSEUDO),
}
STOP_AFTER = 0.3  # s into the solve
STOP_WITHIN = 1.0  # s after the stop is asked: a bound on the behaviour, not a speed figure


@pytest.fixture(scope="module")
def ladder():
    return diode_ladder()


@pytest.mark.parametrize("name", list(ENDLESS))
def test_should_continue_stops_every_strategy_inside_its_iterations(ladder, name):
    call, kwargs, loop = ENDLESS[name]
    t_stop = time.monotonic() + STOP_AFTER
    with pytest.raises(RuntimeError) as info:
        call(ladder.graph, ladder.pool, mask_of(ladder), should_continue=lambda: time.monotonic() < t_stop,
             **kwargs)
    late = time.monotonic() - t_stop
    assert is_cancelled(info.value)
    assert re.fullmatch(rf"analysis '{loop}' cancelled( at progress index \d+)?", str(info.value))
    assert late < STOP_WITHIN


@pytest.fixture
def ctrl_c_after():
    """Sends SIGINT `delay` s later under Python's default SIGINT handler, which raises KeyboardInterrupt (the
    suite may run with SIGINT ignored, as a background job does). The alarm comes from the system although the
    solve holds the interpreter lock; its handler runs when the solve looks for pending signals."""
    previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    previous_alarm = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))

    def arm(delay):
        signal.setitimer(signal.ITIMER_REAL, delay)
        return time.monotonic() + delay

    try:
        yield arm
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous_alarm)
        signal.signal(signal.SIGINT, previous_int)


@pytest.mark.parametrize("name", ["newton", "gmin", "source", "pseudo_transient", "with_strategy_pseudo_transient"])
def test_ctrl_c_stops_every_strategy_inside_its_iterations(ladder, ctrl_c_after, name):
    call, kwargs, _ = ENDLESS[name]
    t_stop = ctrl_c_after(STOP_AFTER)
    with pytest.raises(KeyboardInterrupt):
        call(ladder.graph, ladder.pool, mask_of(ladder), **kwargs)
    assert time.monotonic() - t_stop < STOP_WITHIN


# ---------------------------------------------------------------------------------------------------------
# Switches that conduct nothing in the mask being solved

def behind_switches(i=1.0, g_offs=(0.0,), on=()):
    """A 10 V source with its load, and i into node x, which reaches ground only through a chain of switches (g_on
    1 kS each, the k-th with g_offs[k]): x -> s1 -> ... -> ground. The bits listed in `on` are set."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 10.0)
    b.add_resistor("R", "a", "0", 10.0)
    b.add_current_source("I1", "x", "0", i)
    chain = ["x"] + [f"s{k}" for k in range(1, len(g_offs))] + ["0"]
    for k, g_off in enumerate(g_offs):
        b.add_switch(f"S{k}", chain[k], chain[k + 1], 1e3, g_off)
    m = tv.SwitchStateMask(len(g_offs))
    for k in on:
        m.set(k, True)
    return b, m


DC_CALLS = [
    ("operating point", lambda b, m: tv.compute_dc_operating_point(b.graph, b.pool, m).x),
    ("cascade", lambda b, m: tv.compute_dc_op_with_strategy(b.graph, b.pool, m)[0]),
    ("direct with a floor", lambda b, m: tv.compute_dc_op(b.graph, b.pool, m, 0.0, 1e-12)),
]


@pytest.mark.parametrize("call", [c for _, c in DC_CALLS], ids=[n for n, _ in DC_CALLS])
@pytest.mark.parametrize("i, g_offs, on, node_name", [
    (1.0, (0.0,), (), "x"),
    (-3.0, (0.0,), (), "x"),
    (1.0, (0.0, 0.0), (), "x"),          # both off: x and s1 float together
    (1.0, (0.0, 0.0), (0,), "x"),        # the first on: x and s1 behind the second
    (1.0, (1e-6, 0.0), (), "x"),         # a leaky first switch does not help behind an ideal second
], ids=["reproducer", "other current", "two off", "first on", "leaky then ideal"])
def test_a_node_behind_ideal_open_switches_is_refused_naming_it(call, i, g_offs, on, node_name):
    b, m = behind_switches(i, g_offs, on)
    with pytest.raises(RuntimeError, match=f"structurally singular for mask .* node '{node_name}' is in a "
                                           r"\d-node subnet with no DC path to ground in this mask: the switches "
                                           r"that would connect it are off with g_off = 0"):
        call(b, m)


@pytest.mark.parametrize("call", [c for _, c in DC_CALLS], ids=[n for n, _ in DC_CALLS])
@pytest.mark.parametrize("g_offs, on, v_x", [
    ((1e-6,), (), 1e6),                  # off but leaky: i / g_off
    ((0.0,), (0,), 1e-3),                # on: i / g_on
    ((1e-6, 1e-6), (), 2e6),
    ((0.0, 0.0), (0, 1), 2e-3),
])
def test_switches_that_conduct_in_the_mask_keep_their_answer(call, g_offs, on, v_x):
    b, m = behind_switches(1.0, g_offs, on)
    x = call(b, m)
    assert node(b, "x", x) == pytest.approx(v_x, rel=1e-5)  # the 1e-12 S floors at x and s1 shunt a few ppm
    assert node(b, "a", x) == pytest.approx(10.0, rel=1e-12)
