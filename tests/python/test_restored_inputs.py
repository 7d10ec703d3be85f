"""Inputs whose values have a meaning run, and return the right answer: an infinite Newton tolerance (every
iterate passes it), Newton tolerances and inductor guards that backward Euler never reads, a pseudo-transient
budget of zero or less (that rung fails at once and the cascade goes on), and a gmin ladder of any count that can
be stored."""
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import _tarvex as tv
from conftest import _switched_rc

DT = 1e-6
T_END = 2e-3
V_T = 0.025852


def diode_rc(vin, r, i_s):
    """vin through r into node "a", a Shockley diode (I_S = i_s, n = 1) and 1 uF from "a" to ground."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", vin)
    b.add_resistor("R1", "in", "a", r)
    b.add_shockley_diode("D1", "a", "0", i_s)
    b.add_capacitor("C1", "a", "0", 1e-6)
    return b


def diode_dc(vin, r, i_s, g_min=1e-12):
    """The diode's operating point, solved independently: (vin - v)/r = I_S(exp(v/V_T) - 1) + G_min·v."""
    return brentq(lambda v: (vin - v) / r - i_s * math.expm1(v / V_T) - g_min * v, 0.0, vin, xtol=1e-14)


# A small seeded family: supply, resistor and saturation current.
FAMILY = [(float(v), float(r), float(i)) for v, r, i in zip(
    np.random.default_rng(7).uniform(1.0, 20.0, 3), np.random.default_rng(8).uniform(100.0, 2e3, 3),
    10.0 ** np.random.default_rng(9).uniform(-15, -12, 3))]
IDS = [f"{v:.3g}V-{r:.3g}ohm" for v, r, _ in FAMILY]


def options(**fields):
    o = tv.SimulationOptions(0.0, T_END, DT)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def open_mask(b):
    m = tv.SwitchStateMask(b.graph.num_switches)
    return lambda t: m


def fixed(b, o):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(DT)
    return tv.run_transient(cache, b.graph, b.pool, o, open_mask(b), enable_nonlinear_refresh=True)


def chain(b, o):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(DT)
    return tv.run_transient_with_chain(cache, b.graph, b.pool, o, open_mask(b), tv.CxxBlockChain(), DT,
                                       enable_nonlinear_refresh=True)


def trbdf2(b, o):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    r, _ = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, T_END, 1e-6, 1e-9, 0.0, 0.0, open_mask(b),
                                   enable_nonlinear_refresh=True, tol_newton_dx=o.tol_newton_dx,
                                   tol_newton_res=o.tol_newton_res)
    return r


NEWTON_RUNS = {"run_transient": fixed, "run_transient_with_chain": chain, "run_transient_trbdf2": trbdf2}


@pytest.mark.parametrize("params", FAMILY, ids=IDS)
@pytest.mark.parametrize("run", NEWTON_RUNS)
@pytest.mark.parametrize("fields", [dict(tol_newton_dx=math.inf), dict(tol_newton_res=math.inf),
                                    dict(tol_newton_dx=math.inf, tol_newton_res=math.inf)],
                         ids=["dx", "res", "both"])
def test_an_infinite_newton_tolerance_runs_to_the_right_answer(run, fields, params):
    # The capacitor charges from 0 V to the diode's operating point. Every solve takes one Newton step from the
    # step before, which strays from the converged trajectory by millivolts while the diode turns on, and the run
    # settles on the operating point.
    b = diode_rc(*params)
    i = b.state_var_names().index("V(a)")
    r = NEWTON_RUNS[run](b, options(**fields))
    reference = NEWTON_RUNS[run](b, options())
    v, v_ref = np.asarray(r.states)[:, i], np.asarray(reference.states)[:, i]
    assert v[-1] == pytest.approx(diode_dc(*params), abs=1e-9)
    assert np.max(np.abs(v - np.interp(r.times, reference.times, v_ref))) < 5e-3


@pytest.mark.parametrize("run", ["run_transient", "run_transient_with_chain"])
@pytest.mark.parametrize("field", ["tol_newton_dx", "tol_newton_res"])
def test_a_nan_newton_tolerance_is_still_refused(run, field):
    b = diode_rc(*FAMILY[0])
    with pytest.raises(ValueError, match=f"^{run}: SimulationOptions.{field} is NaN"):
        NEWTON_RUNS[run](b, options(**{field: math.nan}))


# Backward Euler reads t_start, dt, store_every and their validity only.
BDF1_UNREAD = {
    "tol_newton_dx nan": dict(tol_newton_dx=math.nan),
    "tol_newton_res nan": dict(tol_newton_res=math.nan),
    "tolerances inf": dict(tol_newton_dx=math.inf, tol_newton_res=-math.inf),
    "tol_newton_res -1": dict(tol_newton_res=-1.0),
    "inductor_freeze_di_max nan": dict(inductor_freeze_di_max=math.nan),
    "inductor_abs_clamp nan": dict(inductor_abs_clamp=math.nan),
}


@pytest.mark.parametrize("fields", BDF1_UNREAD.values(), ids=list(BDF1_UNREAD))
def test_bdf1_ignores_the_fields_it_does_not_read(fields):
    b = _switched_rc()  # 1 V through S1 (1 mohm closed) and 1 kohm into 1 uF
    closed = tv.SwitchStateMask(1)
    closed.set(0, True)
    o = tv.SimulationOptions(0.0, 1e-3, 1e-5)
    r = tv.run_transient_bdf1(b, o, lambda t: closed)
    for name, value in fields.items():
        setattr(o, name, value)
    other = tv.run_transient_bdf1(b, o, lambda t: closed)
    np.testing.assert_array_equal(np.asarray(other.states), np.asarray(r.states))
    # Backward Euler's recurrence for the RC: v_k = 1 - (tau/(tau + dt))^k.
    tau = (1e3 + 1e-3) * 1e-6
    k = np.arange(len(r.times))
    v = np.asarray(r.states)[:, b.state_var_names().index("V(c)")]
    np.testing.assert_allclose(v, 1.0 - (tau / (tau + 1e-5)) ** k, rtol=0, atol=1e-9)


RC = _switched_rc()
CLOSED = tv.SwitchStateMask(1)
CLOSED.set(0, True)
V_C = RC.state_var_names().index("V(c)")


@pytest.mark.parametrize("pt_max_iters", [0, -1, -(2 ** 63)])
def test_a_pseudo_transient_budget_of_zero_or_less_fails_that_rung_and_the_cascade_goes_on(pt_max_iters):
    # The linear RC's point: the direct solve answers before the pseudo-transient rung.
    point = tv.compute_dc_operating_point(RC.graph, RC.pool, CLOSED, pt_max_iters=pt_max_iters)
    assert point.x[V_C] == pytest.approx(1.0, abs=1e-8)
    # Asked for alone, the rung fails at once, with the established opening and saying that the limit allowed no
    # step.
    with pytest.raises(RuntimeError, match=rf"^pseudo_transient_solve: failed to converge after {pt_max_iters} "
                                           rf"iterations: an iteration limit of {pt_max_iters} allows no "
                                           r"pseudo-transient step \(pt_max_iters below 1 takes none\)"):
        tv.compute_dc_op_with_strategy(RC.graph, RC.pool, CLOSED, strategy=tv.DCStrategy.PseudoTransient,
                                       pt_max_iters=pt_max_iters)


def test_a_gmin_ladder_of_more_than_a_million_rungs_solves():
    params = FAMILY[0]
    b = diode_rc(*params)
    m = tv.SwitchStateMask(0)
    x, report = tv.compute_dc_op_with_strategy(b.graph, b.pool, m, strategy=tv.DCStrategy.GminStepping,
                                               gmin_steps=1_200_000)
    assert report.strategy == "gmin_step" and report.rungs_attempted >= 1_200_001
    # The last rung leaves 1e-12 S at the node, as the diode's own G_min does.
    assert x[b.state_var_names().index("V(a)")] == pytest.approx(diode_dc(*params, g_min=2e-12), abs=1e-9)


@pytest.mark.parametrize("function, kw", [
    ("compute_dc_operating_point", {}),
    ("compute_dc_op_with_strategy", dict(strategy=tv.DCStrategy.GminStepping)),
])
@pytest.mark.parametrize("count", [2 ** 62, 2 ** 64 - 1])
def test_a_gmin_ladder_that_cannot_be_stored_is_refused_naming_its_count(function, kw, count):
    with pytest.raises(MemoryError, match=f"^{function}: gmin_steps = {count} rungs cannot be stored"):
        getattr(tv, function)(RC.graph, RC.pool, CLOSED, gmin_steps=count, **kw)
