"""TR-BDF2 at a gate edge where two sets of diode flags both end the first short step consistently: two ideal
diodes in series that both conduct agree with each other as well as with one of them off. Which set the circuit
takes follows the order of its crossings after the edge, not which set looks consistent afterwards. Each circuit is
checked against the fixed step at a fine step."""
import numpy as np
import pytest

import _tarvex as tv


def window_mean(t, y, a, b):
    """Trapezoidal mean of the stored samples over [a, b]."""
    s = (t > a) & (t < b)
    tt = np.r_[a, t[s], b]
    yy = np.r_[np.interp(a, t, y), y[s], np.interp(b, t, y)]
    return np.trapezoid(yy, tt) / (b - a)


def charge_pump(v_in, g_s, g_s_off, r1, c1, d1, d2, c2, r2, f, duty, phase_share):
    """S1 lifts C1's bottom plate to the input; D1 (in to f) charges C1, D2 (f to out) passes its charge on. When
    S1 opens, f falls: D2's current reverses at once and D1 turns on a little later."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v_in)
    b.add_switch("S1", "in", "p", g_s, g_s_off)
    b.add_resistor("R1", "p", "0", r1)
    b.add_capacitor("C1", "p", "f", c1)
    b.add_diode("D1", "in", "f", *d1)
    b.add_diode("D2", "f", "out", *d2)
    b.add_capacitor("C2", "out", "0", c2)
    b.add_resistor("R2", "out", "0", r2)
    sw = tv.make_pwm_switch_fn(f, duty, b.switch_index_of("S1"), b.graph.num_switches, phase_share / f)
    return b, sw, 1.0 / f, "V(out)"


def clamped_flyback(v_in, l1, l2, k, d1, d2, c1, r1, r3, r4, f, duty, phase_share):
    """A flyback whose secondary clamp (s to r) and output diode (r to out) share the winding's current after the
    switch opens; C1 empties through both while both conduct, and must not keep doing so once D1 alone carries it."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v_in)
    b.add_inductor("L1", "in", "d", l1)
    b.add_switch("S1", "d", "0", 343.4390873798628, 1e-09)
    b.add_inductor("L2", "s", "r", l2)
    b.add_diode("D1", "r", "out", *d1)
    b.add_capacitor("C1", "out", "s", c1)
    b.add_resistor("R1", "out", "s", r1)
    b.add_resistor("R2", "s", "0", 563789.7402118088)
    b.add_diode("D2", "s", "r", *d2)
    b.add_resistor("R3", "r", "out", r3)
    b.add_resistor("R4", "d", "r", r4)
    b.add_inductor_coupling("L1", "L2", k)
    sw = tv.make_pwm_switch_fn(f, duty, b.switch_index_of("S1"), b.graph.num_switches, phase_share / f)
    return b, sw, 1.0 / f, "I(L1)"


# (builder, its arguments, tolerances); 40 periods each.
CASES = [
    pytest.param(charge_pump, (6.526884833407255, 7816.475344814299, 1.842241140973125e-08, 50.342046476955346,
                               9.36305814946077e-06, (10.46869944139747, 2.501981285711311e-09, 0.3),
                               (564.0302468472552, 3.1768319034411047e-07, 0.7), 3.172602187729025e-05,
                               63.031714185965086, 43547.6696083323, 0.66, 109 / 200),
                 (1e-5, 1e-7), id="pump-kept-both-on"),
    pytest.param(clamped_flyback, (12.90961363561997, 0.0003032859206032398, 0.0008439201344018251, 0.99,
                                   (384.79462465324497, 1e-09, 0.0), (38.56270865636149, 1e-09, 29.51332493294857),
                                   9.263741162893929e-07, 30.109326345955907, 2.0397315987779545, 8.904043289177679,
                                   35928.70571697824, 0.49, 58 / 200),
                 (1e-5, 1e-7, 1e-9), id="flyback-clamp-and-output-diode"),
    # k 0.999 and a clamp 2.1 times the reflected input: kept on with D1 through the opening edge, the clamp had
    # the input current 32 % high.
    pytest.param(clamped_flyback, (14.685548216404662, 0.000528887272813355, 0.0012414282732022715, 0.999,
                                   (384.79462465324497, 1e-09, 0.0), (38.56270865636149, 1e-09, 32.91159924711664),
                                   1.5628291100780694e-06, 30.109326345955907, 2.0397315987779545, 8.904043289177679,
                                   25282.516906657525, 0.6284913673531065, 45 / 200),
                 (1e-5, 1e-7), id="flyback-clamp-kept-at-k-0.999"),
]


@pytest.mark.parametrize("make, args, rtols", CASES)
def test_series_diodes_at_a_gate_edge_follow_the_crossings(make, args, rtols):
    b, sw, period, quantity = make(*args)
    g, p = b.graph, b.pool
    t_end = 40 * period
    j = b.state_var_names().index(quantity)
    dt = period / 8000
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    fixed = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, t_end, dt), sw)
    tf, yf = np.asarray(fixed.times), np.asarray(fixed.states)[:, j]
    window = (t_end - 4.01 * period, t_end - 0.01 * period)
    ref = window_mean(tf, yf, *window)
    for rtol in rtols:
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, rtol, rtol * 1e-3, 0.0, 0.0, sw)
        t, y = np.asarray(r.times), np.asarray(r.states)[:, j]
        assert window_mean(t, y, *window) == pytest.approx(ref, rel=1e-3), rtol


def test_pump_output_diode_stops_at_the_opening_edge():
    # When S1 opens, f falls with C1: D2's current reverses at the edge, and D1 turns on as f passes below the
    # input. Kept on beside D1, D2 would pass the input's current straight to the output.
    b, sw, period, _ = charge_pump(*CASES[0].values[1])
    g, p = b.graph, b.pool
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, 8 * period, 1e-7, 1e-10, 0.0, 0.0, sw)
    d1, d2 = b.branch_id_of("D1"), b.branch_id_of("D2")
    events = sorted((e.t_estimated, e.branch_id, e.new_state) for e in r.commutation_events)
    handed_over = 0
    for n in range(1, 8):
        edge = (n + 109 / 200 + 0.66 - 1) * period
        before = [state for t, branch, state in events if branch == d2 and t < edge - 1e-9]
        at_edge = {(branch, state) for t, branch, state in events if abs(t - edge) < 1e-9}
        if before and before[-1]:
            assert (d2, False) in at_edge and (d1, True) in at_edge, n
            handed_over += 1
    assert handed_over >= 1
