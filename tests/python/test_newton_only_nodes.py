"""Nodes joined only by Newton-stamped devices: the linear part of their step matrix has an empty column there, yet
the step is solved by Newton on the full matrix, so every full step must succeed without a step-size retry."""
import numpy as np
import pytest

import _tarvex as tv

V_T = 0.025852


def shockley(v, I_S, G_min=1e-12):
    return I_S * np.expm1(v / V_T) + v * G_min


def bisect(f, lo, hi, xtol):
    # f changes sign on [lo, hi]; halve until the bracket is narrower than xtol.
    f_lo = f(lo)
    assert f_lo * f(hi) <= 0.0
    while hi - lo > xtol:
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):  # no float left between the ends
            break
        f_mid = f(mid)
        if (f_mid < 0.0) == (f_lo < 0.0):
            lo, f_lo = mid, f_mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def run(b, dt, steps):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    width = b.graph.num_switches
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, steps * dt, dt),
                            lambda t: tv.SwitchStateMask(width), enable_nonlinear_refresh=True)


@pytest.mark.parametrize("V", [1.2, -1.0])
def test_two_series_shockley_diodes_divide_without_retries(V):
    # Forward and reverse bias: the middle node carries I_S1*f(V - v) = I_S2*f(v), solved here by bracketing.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", V)
    b.add_shockley_diode("D1", "in", "m", I_S=1e-12)
    b.add_shockley_diode("D2", "m", "0", I_S=4e-12)
    res = run(b, 1e-6, 50)
    assert len(res.dt_retries) == 0
    v_ref = bisect(lambda v: shockley(V - v, 1e-12) - shockley(v, 4e-12), min(0.0, V), max(0.0, V), xtol=1e-15)
    # Reverse-biased, the picoampere residual passes the Newton tolerance before the voltage settles: the first
    # steps approach the answer, the later ones hold it.
    vm = np.asarray(res.states)[-10:, b.node_id_of("m")]
    assert np.max(np.abs(vm - v_ref)) < 1e-12


def choke_circuit(between, load=None):
    # 5 V into a 10 ohm load through a choke that saturates on the way to its 0.43 A final current; `between` joins
    # the choke to the load, `load` optionally ties the joint to ground.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 5.0)
    b.add_saturable_inductor("L1", "in", "m", 1e-3, 0.3, 5e-5)
    between(b)
    b.add_resistor("R1", "out", "0", 10.0)
    if load is not None:
        b.add_resistor("Rm", "m", "0", load)
    return b


@pytest.mark.parametrize("between", [
    pytest.param(lambda b: b.add_nonlinear_diode("D1", "m", "out", tv.IdealDiodeParams()), id="smooth-diode"),
    pytest.param(lambda b: b.add_saturable_inductor("L2", "m", "out", 2e-4, 1.0), id="second-choke"),
    pytest.param(lambda b: b.add_voltage_source("VG", "g", "0", 15.0)
                 .add_mosfet_level1("M1", "m", "out", "g", 2.0, 3.0, with_body_diode=False), id="mosfet"),
])
def test_saturable_choke_into_a_newton_device_runs_without_retries(between):
    b = choke_circuit(between)
    res = run(b, 1e-6, 3000)
    assert len(res.dt_retries) == 0
    # Independent answers: the same circuit with the joint tied down by 1 Tohm (its linear part then factors on
    # its own; the tie draws picoamperes), and the DC operating point the current settles to.
    tied = run(choke_circuit(between, load=1e12), 1e-6, 3000)
    states, ref = np.asarray(res.states), np.asarray(tied.states)
    out = b.node_id_of("out")
    assert np.max(np.abs(states[:, out] - ref[:, out])) < 1e-8
    dc = np.asarray(tv.compute_dc_operating_point(b.graph, b.pool, tv.SwitchStateMask(0)).x)
    assert states[-1, out] == pytest.approx(dc[out], rel=1e-6)
    assert dc[out] / 10.0 > 0.3  # past the first choke's knee


def test_a_node_nothing_ties_is_still_named_when_newton_runs():
    # The floating capacitor pair has no tie in the linear part nor in any Jacobian: the run stops with the cache's
    # reason, which names the node, ahead of Newton's own failure.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_shockley_diode("D1", "a", "0")
    b.add_capacitor("C1", "f", "g", 1e-6)
    with pytest.raises(RuntimeError, match=r"^PwlStateSpaceCache: numerically singular .* node '?[fg]\b(?s:.*)"
                                           r"\nNewton on the full step matrix failed as well: solve_with_newton"):
        run(b, 1e-6, 10)
