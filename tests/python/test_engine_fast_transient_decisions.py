"""Diode decisions of the explicit event-driven run inside the fast transient that a gate edge starts and the
projection jumps over: a charge pump whose diode's current reverses at the very start of a single fast decay, and
diodes around a floating link whose inductor's current dies at a zero-current tie, where the projections of three
masks lead from one to the next. Checked against the exact value of the pump and the fixed-step run at T/20000,
at every dt_max."""
import numpy as np
import pytest
import scipy.linalg

import _tarvex as tv


def engine_run(b, switch_fn, t_end, dt_max):
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    return tv.run_ped_native_builder(ad, switch_fn, np.zeros(ad.n_state), t_end, dt_max=dt_max)


def fixed_run(b, switch_fn, t_end, dt):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), switch_fn)
    return np.asarray(r.times), np.asarray(r.states)


def volts(b, states, a, k):
    names = b.state_var_names()
    return states[:, names.index(f"V({a})")] - states[:, names.index(f"V({k})")]


# ---- a charge pump: one fast mode, and the diode's current reverses as it starts ------------------------------

def charge_pump(v=20.0, r=7.0, g_s=200.0, c_a=1e-7, c_1=2e-6, g_d=70.0):
    """v through r into "a"; S1 shorts "a" (g_s on, 0.2 uS off), c_a from "a" to ground; C1 (c_1) from "a" to "b"
    and D1 (g_d on, 0.2 uS off, V_th 0) from "b" to ground. With S1 open C1 charges through D1; when S1 closes,
    "a" falls within a nanosecond and takes "b" below ground: D1's current reverses at once."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v)
    b.add_resistor("R2", "in", "a", r)
    b.add_switch("S1", "a", "0", g_s, 2e-7)
    b.add_capacitor("C3", "a", "0", c_a)
    b.add_capacitor("C1", "a", "b", c_1)
    b.add_diode("D1", "b", "0", g_d, 2e-7, 0.0)
    return b


def pump_schedule(b, f, duty=0.595, phase_in_200ths=120 + 1 / 3):
    return tv.make_pwm_switch_fn(f, duty, b.switch_index_of("S1"), b.graph.num_switches, phase_in_200ths / f / 200)


@pytest.mark.parametrize("div", [20, 50, 200, 1000, 10000])
def test_charge_pump_diode_turns_off_where_its_current_reverses(div):
    """V(C1) at 4.9 periods is 19.69031 V (the exact piecewise-linear solution, by matrix exponentials with the
    diode's commutations bisected); it never exceeds the 20 V source. Projecting the decay away with D1 still on
    carried C1's charge back through D1 and gave 20.018 V at every dt_max up to T/500."""
    f = 30e3
    T = 1.0 / f
    b = charge_pump()
    r = engine_run(b, pump_schedule(b, f), 5 * T, T / div)
    v = volts(b, r["states_full"], "a", "b")
    assert np.interp(4.9 * T, r["times"], v) == pytest.approx(19.69031, abs=1e-4)
    assert v.max() < 20.0


def pump_family(seed):
    """5 to 50 V through 1 to 20 ohm; S1 50 S to 1 kS; 10 to 200 nF at "a"; 0.5 to 10 uF C1; D1 10 S to 1 kS; one
    frequency of 10 to 50 kHz, duty 0.2 to 0.8, a phase a third of a 200th past the grid."""
    rng = np.random.default_rng(seed)
    lu = lambda lo, hi: 10 ** rng.uniform(lo, hi)
    v = rng.uniform(5.0, 50.0)
    b = charge_pump(v, lu(0, 1.3), lu(1.7, 3), lu(-8, -6.7), lu(-6.3, -5), lu(1, 3))
    f = lu(4, 4.7)
    return b, v, f, pump_schedule(b, f, rng.uniform(0.2, 0.8), int(rng.integers(0, 200)) + 1 / 3)


@pytest.mark.parametrize("seed", range(12))
def test_charge_pump_family_does_not_depend_on_dt_max(seed):
    """At dt_max from T/20 (the fast decay projected away) to T/5000 (resolved step by step) the pump's V(C1) at
    its end agrees to 1e-4 of the source (projecting the decay away with the diode on moved it by 1e-3 to 2e-2)
    and stays below the source at every sample."""
    b, v, f, _ = pump_family(seed)
    T = 1.0 / f
    ends = []
    for div in (20, 200, 5000):
        b, v, f, sw = pump_family(seed)
        r = engine_run(b, sw, 5 * T, T / div)
        vc = volts(b, r["states_full"], "a", "b")
        assert vc.max() < v, div
        ends.append(vc[-1])
    assert np.ptp(ends) < 1e-4 * v


# ---- diodes around a floating link: a zero-current tie among three masks ---------------------------------------

def floating_link(p):
    """p["V"] at "in"; S2 "p"-0 and S3 "in"-"q"; L1 from "p" to "ac"; D1 "ac"->"dp", D2 "q"->"dp", D3 "dn"->"ac";
    C1 from "dp" to "dn" and C2 from "in" to "dp": the link reaches the rest only through diodes and C2."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", p["V"])
    b.add_switch("S2", "p", "0", *p["S2"])
    b.add_switch("S3", "in", "q", *p["S3"])
    b.add_inductor("L1", "p", "ac", p["L"])
    b.add_diode("D1", "ac", "dp", *p["D1"])
    b.add_diode("D2", "q", "dp", *p["D2"])
    b.add_diode("D3", "dn", "ac", *p["D3"])
    b.add_capacitor("C1", "dp", "dn", p["C1"])
    b.add_capacitor("C2", "in", "dp", p["C2"])
    return b


def link_schedule(b, p):
    n = b.graph.num_switches
    T = 1.0 / p["f"]
    return tv.make_combined_switch_fn(n, [
        tv.make_pwm_switch_fn(p["f"], duty, b.switch_index_of(name), n, k * T / 200) for name, duty, k in p["gates"]])


TIE = {"V": 20.0, "S2": (5000.0, 8e-7), "S3": (3000.0, 5e-9), "L": 5e-4, "D1": (30.0, 2e-9, 0.0),
       "D2": (60.0, 3e-8, 0.0), "D3": (80.0, 3e-7, 0.3), "C1": 4e-5, "C2": 1e-7, "f": 20e3,
       "gates": (("S2", 0.36, 10 + 1 / 3), ("S3", 0.71, 105 + 1 / 3))}


def link_family(seed):
    """Around TIE: 5 to 50 V; switches 500 S to 10 kS on, 1 nS to 1 uS off; 50 uH to 2 mH; diodes 10 to 100 S on,
    1 nS to 1 uS off, D1's V_th 0, 0.3 or 0.7 V and D3's 0, 0.3 or 0.7 V; 1 to 100 uF and 10 nS to 1 uF; 10 to 50
    kHz, each switch at its own duty and phase."""
    rng = np.random.default_rng(seed)
    lu = lambda lo, hi: float(10 ** rng.uniform(lo, hi))
    return {"V": float(rng.uniform(5.0, 50.0)), "S2": (lu(2.7, 4), lu(-8, -6)), "S3": (lu(2.7, 4), lu(-9, -7)),
            "L": lu(-4.3, -2.7), "D1": (lu(1, 2), lu(-9, -6), float(rng.choice([0.0, 0.3, 0.7]))),
            "D2": (lu(1, 2), lu(-9, -6), 0.0), "D3": (lu(1, 2), lu(-9, -6), float(rng.choice([0.0, 0.3, 0.7]))),
            "C1": lu(-6, -4), "C2": lu(-8, -6), "f": float(rng.choice([10e3, 20e3, 30e3, 50e3])),
            "gates": (("S2", float(rng.uniform(0.1, 0.9)), int(rng.integers(0, 200)) + 1 / 3),
                      ("S3", float(rng.uniform(0.1, 0.9)), int(rng.integers(0, 200)) + 1 / 3))}


def link_quantities(b, states):
    names = b.state_var_names()
    return np.stack([states[:, names.index("I(L1)")], volts(b, states, "dp", "dn"), volts(b, states, "ac", "dn")], 1)


def check_link_against_fixed_step(p, divs):
    """Every sample after the first period and off the events' instants (those hold the projected state) lies
    within 1e-3 of each quantity's peak of the fixed-step trace around it (two of its steps either side), and the
    final states agree to the same."""
    T = 1.0 / p["f"]
    b = floating_link(p)
    t_f, s_f = fixed_run(b, link_schedule(b, p), 5 * T, T / 20000)
    q_f = link_quantities(b, s_f)
    scale = np.maximum(np.abs(q_f).max(axis=0), 1e-3 * p["V"])
    h = t_f[1] - t_f[0]
    for div in divs:
        b = floating_link(p)
        r = engine_run(b, link_schedule(b, p), 5 * T, T / div)
        t = np.asarray(r["times"])
        q = link_quantities(b, np.asarray(r["states_full"]))
        keep = (t > T) & ~np.isin(t, [e["t"] for e in r["event_log"]])
        j = np.clip(np.floor(t[keep] / h).astype(int), 0, len(t_f) - 1)
        band = q_f[np.clip(j[None, :] + np.arange(-2, 4)[:, None], 0, len(t_f) - 1)]
        outside = np.maximum(band.min(axis=0) - q[keep], q[keep] - band.max(axis=0))
        assert np.all(outside < 1e-3 * scale), (div, (outside / scale).max(axis=0))
        assert np.all(np.abs(q[-1] - q_f[-1]) < 1e-3 * scale), div


def test_zero_current_tie_among_three_masks_settles_at_every_dt_max():
    """At S3's turn-on edge L1's current sits at about 1e-7 A and the diodes' masks led {D2, D3} -> {D1, D2} ->
    {D2} -> {D2, D3}: T/300 to T/1000 stopped with "did not settle after 16 projections"."""
    check_link_against_fixed_step(TIE, (100, 300, 500, 1000, 2000, 5000))


@pytest.mark.parametrize("chunk", range(4))
def test_floating_link_family_follows_the_fixed_step(chunk):
    for seed in range(chunk, 24, 4):
        check_link_against_fixed_step(link_family(seed), (100, 200, 500, 2000))


# ---- a diode at V_th = 0 across a capacitor that an inductor charges from rest --------------------------------
# With the switch closed the capacitor's fast mode (C over the switch's conductance) lags the inductor's ramp: the
# mode's slow manifold sits a few hundred microvolts below ground while the exact charge from rest never leaves
# zero the other way. Deciding the diode on that manifold turned it on and then chattered between the two modes.

def lc_charge(v, l, c, g_s, g_d):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", v)
    b.add_switch("S1", "x1", "0", g_s, 4e-8)
    b.add_inductor("L1", "n1", "x1", l)
    b.add_capacitor("C2", "0", "x1", c)
    b.add_diode("D2", "0", "x1", g_d, 3e-8, 0.0)
    return b


def lc_family(seed):
    rng = np.random.default_rng(seed)
    return dict(v=float(rng.uniform(10.0, 100.0)), l=float(10 ** rng.uniform(-5.0, -4.0)),
                c=float(10 ** rng.uniform(-5.3, -4.3)), g_s=float(10 ** rng.uniform(2.5, 3.2)),
                g_d=float(10 ** rng.uniform(1.0, 2.0)), duty=float(rng.uniform(0.3, 0.7)))


def lc_schedule(b, duty):
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(2e4, duty, b.switch_index_of("S1"), n,
                                                                (55 + 1 / 3) * 1e-4 / 200)])


@pytest.mark.parametrize("seed", [-1] + list(range(6)))
def test_lc_charge_with_zero_threshold_diode_gives_one_answer_at_every_dt_max(seed):
    p = dict(v=60.0, l=4e-5, c=4e-5, g_s=700.0, g_d=30.0, duty=0.62) if seed < 0 else lc_family(seed)
    duty = p.pop("duty")
    t_end = 5e-4
    finals = []
    for dt_max in [1e-5, 1.0000000000000002e-5, 2e-6, 5e-7, 5.000000000000001e-7]:
        b = lc_charge(**p)
        r = engine_run(b, lc_schedule(b, duty), t_end, dt_max)
        assert r["times"][-1] == pytest.approx(t_end)
        finals.append(np.asarray(r["states_full"])[-1])
    b = lc_charge(**p)
    _, ref = fixed_run(b, lc_schedule(b, duty), t_end, 2.5e-9)
    scale = np.max(np.abs(ref), axis=0) + 1e-9
    for f in finals:
        np.testing.assert_array_less(np.abs(f - ref[-1]) / scale, 2e-3)


# ---- an H-bridge into a floating diode bridge (V_th 0 and 0.3 V) with a capacitor from the source to the bridge's
# positive rail: one of the diodes chattered at every dt_max from T/300 to T/1200 ---------------------------------

BRIDGE_F = 18446.99433353667


def floating_bridge():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 17.62154775879454)
    b.add_switch("S1", "in", "p", 371.8808713632219, 7.113651227082137e-09)
    b.add_switch("S2", "p", "0", 5267.822119943073, 7.850102708970546e-07)
    b.add_switch("S3", "in", "q", 2565.368268205381, 4.759190724886246e-09)
    b.add_switch("S4", "q", "0", 1582.5941296062404, 8.479918800628016e-09)
    b.add_inductor("L1", "p", "ac", 0.0005040423431627083)
    b.add_diode("D1", "ac", "dp", 34.44355110513945, 2.1669643586319116e-09, 0.0)
    b.add_diode("D2", "q", "dp", 58.78977699489314, 2.900071560475701e-08, 0.0)
    b.add_diode("D3", "dn", "ac", 78.04380484541318, 2.5118599155077855e-07, 0.3)
    b.add_diode("D4", "dn", "q", 212.12354648604864, 5.834023281852025e-07, 0.0)
    b.add_capacitor("C1", "dp", "dn", 3.868292105265014e-05)
    b.add_resistor("R1", "dp", "dn", 182.07567913322666)
    b.add_capacitor("C2", "in", "dp", 1.3940293772891148e-07)
    return b


def bridge_schedule(b):
    n = b.graph.num_switches
    period = 1.0 / BRIDGE_F
    # (switch, frequency multiple, duty in 200ths, phase in 200ths of the period)
    parts = [tv.make_pwm_switch_fn(BRIDGE_F * m, kd * m / 200.0, b.switch_index_of(name), n,
                                   (kp + 1.0 / 3.0) * period / 200.0)
             for name, m, kd, kp in [("S1", 2, 76, 23), ("S2", 1, 72, 10), ("S3", 1, 142, 105), ("S4", 1, 179, 3)]]
    return tv.make_combined_switch_fn(n, parts)


def test_floating_bridge_with_source_capacitor_runs_at_every_dt_max():
    period = 1.0 / BRIDGE_F
    t_end = 12 * period
    b = floating_bridge()
    t_ref, ref = fixed_run(b, bridge_schedule(b), t_end, period / 20000)
    last = t_ref >= t_end - 4 * period
    want = np.trapezoid(volts(b, ref, "dp", "dn")[last], t_ref[last]) / (t_ref[last][-1] - t_ref[last][0])
    for div in [300, 301, 600, 1200]:
        b = floating_bridge()
        r = engine_run(b, bridge_schedule(b), t_end, period / div)
        t = np.asarray(r["times"])
        v = volts(b, np.asarray(r["states_full"]), "dp", "dn")
        m = t >= t_end - 4 * period
        assert np.trapezoid(v[m], t[m]) / (t[m][-1] - t[m][0]) == pytest.approx(want, rel=2e-3), div


# ---- a reversal that starts and ends inside one exact step -----------------------------------------------------
# A boost whose input capacitor sits across the inductor (sw to in): when the switch closes, the output capacitor
# discharges backwards through the still-conducting diode within tens of nanoseconds, then the switch and the
# input capacitor take the inductor's current and the diode's current is forward again. Neither end of a step of
# T/500 shows the reversal; missing it left the diode on and the output capacitor emptied every period.

BOOST_F = 13.9e3


def boost_with_input_capacitor(v=61.8, l=70.5e-6, g_d=100.0, c_o=0.37e-6, r=1.43, c_x=21.3e-6):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "in", "0", v)
    b.add_inductor("L", "in", "sw", l)
    b.add_switch("S", "sw", "0", 2353.0, 7.5e-7)
    b.add_diode("D1", "sw", "out", g_d, 1e-9, 0.7)
    b.add_capacitor("Co", "out", "0", c_o)
    b.add_resistor("R", "out", "0", r)
    b.add_capacitor("Cx", "sw", "in", c_x)
    return b


def boost_family(seed):
    if seed < 0:
        return {}
    rng = np.random.default_rng(1000 + seed)
    return dict(v=float(rng.uniform(20.0, 80.0)), l=float(10 ** rng.uniform(-4.5, -4.0)),
                g_d=float(10 ** rng.uniform(1.5, 2.5)), c_o=float(10 ** rng.uniform(-6.7, -6.2)),
                r=float(rng.uniform(1.0, 3.0)), c_x=float(10 ** rng.uniform(-5.0, -4.5)))


@pytest.mark.parametrize("seed", [-1] + list(range(5)))
def test_diode_reversal_inside_one_step_is_found(seed):
    period = 1.0 / BOOST_F
    t_end = 3 * period
    p = boost_family(seed)

    def schedule(b):
        return tv.make_pwm_switch_fn(BOOST_F, 0.865, b.switch_index_of("S"), b.graph.num_switches, 0.0)

    b = boost_with_input_capacitor(**p)
    t_ref, ref = fixed_run(b, schedule(b), t_end, period / 200000)
    out = b.state_var_names().index("V(out)")
    v_ref = ref[:, out]
    want = np.trapezoid(v_ref, t_ref) / t_end
    for div in [500, 1000, 2000, 5000]:
        b = boost_with_input_capacitor(**p)
        r = engine_run(b, schedule(b), t_end, period / div)
        t = np.asarray(r["times"])
        v = np.asarray(r["states_full"])[:, out]
        assert np.trapezoid(v, t) / t_end == pytest.approx(want, rel=2e-3), div


# ---- a diode reversed at a gate edge whose reverse voltage then dies away within the root tolerance -----------
# When S3 grounds n4, C2's charge rushes through S1 into C1 and reverses D1 within femtoseconds. Run on with D1 on,
# the reverse voltage decays to tens of picovolts by the end of a step of T/500: the step's end reads a crossing
# whose value passes as a root there, and D1 turned off a whole step late, after it had swallowed C2's charge.

REV_F = 45287.88065258121


def reversal_cell(c1=1e-6, c2=2e-7, r6=3.0, i1=-0.7, g_d=700.0, g_s1=300.0, g_s3=3000.0):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 80.0)
    b.add_diode("D1", "0", "n2", g_d, 2e-7, 0.0)
    b.add_switch("S1", "n3", "n2", g_s1, 8e-9)
    b.add_capacitor("C1", "0", "n2", c1)
    b.add_switch("S3", "n4", "0", g_s3, 2e-7)
    b.add_capacitor("C2", "n3", "n4", c2)
    b.add_resistor("R6", "n4", "0", r6)
    b.add_current_source("I1", "n4", "0", i1)
    return b


def reversal_schedule(b, d1=0.595, d3=0.1):
    n, T = b.graph.num_switches, 1.0 / REV_F
    return tv.make_combined_switch_fn(n, [
        tv.make_pwm_switch_fn(REV_F, d1, b.switch_index_of("S1"), n, (56 + 1 / 3) * T / 200),
        tv.make_pwm_switch_fn(4 * REV_F, d3, b.switch_index_of("S3"), n, (40 + 1 / 3) * T / 200)])


def reversal_voltages(b, states):
    names = b.state_var_names()
    return np.array([-states[-1, names.index("V(n2)")], volts(b, states, "n3", "n4")[-1]])


REVERSAL_CASES = [
    ({}, {}),
    (dict(c1=2.7353e-07, c2=1.1586e-07, r6=0.89836, i1=-0.41236, g_d=1062.5, g_s1=36.432, g_s3=4591.5),
     dict(d1=0.57838, d3=0.34213)),
    (dict(c1=4.7e-7, g_d=150.0, g_s1=900.0), dict(d1=0.45)),
]


@pytest.mark.parametrize("cell,duty", REVERSAL_CASES)
def test_diode_reversed_at_a_gate_edge_turns_off_there(cell, duty):
    """V(C1) and V(C2) at 0.47 T (and at 2 T, after seven more such edges) against TR-BDF2 at rtol 1e-10, at every
    dt_max. The first cell is the one that gave V(C1) = 0 instead of -0.3493 V at T/500."""
    T = 1.0 / REV_F
    for t_end in (0.47 * T, 2.0 * T):
        b = reversal_cell(**cell)
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        r, _ = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-10, 1e-12, 0.0, 0.0,
                                       reversal_schedule(b, **duty))
        want = reversal_voltages(b, np.asarray(r.states))
        scale = max(1e-3, float(np.abs(want).max()))
        for div in (100, 200, 500, 1000, 2000):
            b = reversal_cell(**cell)
            r = engine_run(b, reversal_schedule(b, **duty), t_end, T / div)
            got = reversal_voltages(b, np.asarray(r["states_full"]))
            assert np.abs(got - want).max() <= 1e-3 * scale, (t_end / T, div, got, want)
    if not cell:
        assert want[0] == pytest.approx(-0.0005, abs=1e-4)  # the repro's V(C1) at 2 T (-0.3493 V at 0.47 T)
        b = reversal_cell()
        r = engine_run(b, reversal_schedule(b), 0.47 * T, T / 500)
        offs = [e["t"] for e in r["event_log"] if e["name"].startswith("D1") and "OFF" in e["name"]]
        assert len(offs) == 1 and offs[0] == pytest.approx(0.45166666666 * T, abs=1e-6 * T)


# ---- the projection at a gate edge of a flying-capacitor cell --------------------------------------------------
# S1, S2 and S4 close on C1 (fp-fn) and C3 (in-fn): C3 charges through S4 within 3 ns and C1 through S1 and S4 within
# 36 ns. The two modes share fn, so dropping the 3 ns one lowers V(C1) by 5.6 V although the circuit only raises it;
# a projection that jumps a transient must move every state the way the circuit takes it.

FC_F = 5087.644707426154
FC_BASE = dict(v=83.93371262245041, s1=3484.06906865087, s2=143.45175651649902, s3=1009.5393488289452,
               s4=4350.376231045957, c1=6.422535582320399e-05, l1=9.386836044241425e-05, c2=1.8730941905761027e-05,
               r1=3.0497040165998004, r2=30.595392550859593, c3=2.6680787332107478e-05)
FC_DUTY = dict(s1=(1, 25, 157), s2=(2, 17, 67), s3=(4, 5, 27), s4=(2, 80, 67))  # (multiple of f, duty/200, phase/200)


def flying_cap_cell(p):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", p["v"])
    b.add_switch("S1", "in", "fp", p["s1"], 6.2e-8)
    b.add_switch("S2", "fp", "sw", p["s2"], 5.7e-9)
    b.add_switch("S3", "sw", "fn", p["s3"], 1.24e-7)
    b.add_switch("S4", "fn", "0", p["s4"], 6.55e-9)
    b.add_capacitor("C1", "fp", "fn", p["c1"])
    b.add_inductor("L1", "sw", "out", p["l1"])
    b.add_capacitor("C2", "out", "0", p["c2"])
    b.add_resistor("R1", "out", "0", p["r1"])
    b.add_resistor("R2", "0", "in", p["r2"])
    b.add_capacitor("C3", "in", "fn", p["c3"])
    return b


def pwm_schedule(b, f, duty):
    """duty: switch name -> (multiple of f, duty in 1/200, phase in periods/200, a third of it added)."""
    n, T = b.graph.num_switches, 1.0 / f
    return tv.make_combined_switch_fn(n, [
        tv.make_pwm_switch_fn(f * m, kd * m / 200.0, b.switch_index_of(name.upper()), n, (kp + 1 / 3) * T / 200)
        for name, (m, kd, kp) in duty.items()])


def flying_cap_run(p, duty, t_end, dt_max, projection):
    b = flying_cap_cell(p)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    r = tv.run_ped_native_builder(ad, pwm_schedule(b, FC_F, duty), np.zeros(ad.n_state), t_end, dt_max=dt_max,
                                  enable_event_projection=projection)
    s = np.asarray(r["states_full"])
    names = b.state_var_names()
    q = np.column_stack([volts(b, s, "fp", "fn"), s[:, names.index("V(out)")], volts(b, s, "in", "fn"),
                         s[:, names.index("I(L1)")]])
    return np.asarray(r["times"]), q


FC_CASES = [
    ({}, {}),
    (dict(s1=6115.7, s2=1363.4, s3=272.11, s4=909.81, c1=1.0784e-4, c2=2.2932e-6, c3=3.1446e-6),
     dict(s1=(1, 42, 157), s2=(2, 51, 67), s3=(4, 43, 27), s4=(2, 47, 67))),
    (dict(s1=1910.6, s2=14.594, s3=4615.5, s4=886.03, c1=2.2024e-5, c2=1.0795e-4, c3=2.7911e-5),
     dict(s1=(1, 170, 157), s2=(2, 77, 67), s3=(4, 33, 27), s4=(2, 61, 67))),
    (dict(s1=415.15, s2=811.23, s3=870.13, s4=5417.5, c1=2.8316e-5, c2=5.9595e-5, c3=2.9963e-6),
     dict(s1=(1, 135, 157), s2=(2, 39, 67), s3=(4, 37, 27), s4=(2, 12, 67))),
]


@pytest.mark.parametrize("cell,duty", FC_CASES)
def test_projection_at_gate_edges_moves_states_the_way_the_circuit_does(cell, duty):
    """Two periods at T/100, T/500 and T/2000: without diodes the run without projection is exact (the same step
    grid, exact modal steps). Where the projection moves a state by more than 1e-3 of its largest value, the exact
    run must move it the same way by the next sample; the previous projection moved V(C1) the other way by up to
    10 % of its range."""
    p, d = {**FC_BASE, **cell}, {**FC_DUTY, **duty}
    T = 1.0 / FC_F
    for div in (100, 500, 2000):
        t, q = flying_cap_run(p, d, 2 * T, T / div, True)
        t0, q0 = flying_cap_run(p, d, 2 * T, T / div, False)
        np.testing.assert_array_equal(t, t0)
        scale = np.abs(q0).max(axis=0)
        moved = (q - q0)[:-1]
        ahead = q0[1:] - q0[:-1]
        wrong = (moved * ahead < 0) & (np.abs(moved) > 1e-3 * scale)
        assert not wrong.any(), (div, t[:-1][wrong.any(axis=1)] / T)
    if not cell:  # the repro's edge: exact V(C1) 24.46 V, rising
        te = 0.00036100529268205103
        t, q = flying_cap_run(p, d, te + 1e-7, T / 500, True)
        assert q[np.argmin(abs(t - te)), 0] == pytest.approx(24.46, abs=0.01)


# ---- the projection at a gate edge across a board's small capacitors -------------------------------------------
# The same cell with the small capacitors a board has. A switch that closes across one discharges it within
# femtoseconds to picoseconds; the sample at the edge is the state once those transients are over, whatever tiny
# current they move on the way (L1's, by the integral of the femtosecond swing) and however the discharges of two
# such capacitors cancel. Checked against the exact solution of the new mode (matrix exponential), started from the
# state of the run without projection at the edge (exact modal steps on the same grid).

def board_cell(f, switches, caps, v, l1, r1):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v)
    for name, a, k, g_on, g_off in switches:
        b.add_switch(name, a, k, g_on, g_off)
    b.add_inductor("L1", "sw", "out", l1)
    b.add_resistor("R1", "out", "0", r1)
    for name, a, k, c in caps:
        b.add_capacitor(name, a, k, c)
    return b


def exact_after(A, bv, x, delay):
    n = len(x)
    M = np.zeros((n + 1, n + 1))
    M[:n, :n], M[:n, n] = A, bv
    return (scipy.linalg.expm(M * delay) @ np.append(x, 1.0))[:n]


BOARD_CASES = [
    # (f, switches, caps, V1, L1, R1, duty, edge, dt_max in periods, rtol, atol, delay, tolerance of the largest state)
    pytest.param(
        43887.7496608094,
        [("S1", "in", "fp", 2053.7012319676264, 1.7118507429224027e-09),
         ("S2", "fp", "sw", 259.0355354086094, 3.1254685211542553e-09),
         ("S3", "sw", "fn", 2249.1393676744788, 1.1316482674931479e-07),
         ("S4", "fn", "0", 3091.97881160581, 1.3743532994524818e-07)],
        [("C1", "fp", "fn", 1.2844107721143948e-05), ("C2", "out", "0", 4.065375680270945e-06),
         ("Cp1", "fn", "0", 1.0895411899079294e-10)],
        77.03657157916898, 8.73123501879008e-05, 344.4355067851875,
        dict(S1=(1, 65, 193), S2=(2, 68, 0), S3=(1, 76, 28), S4=(4, 15, 1)),
        7.990080817012196e-05, 1 / 500, 1e-9, 1e-12, 1e-12, 1e-4,  # S4 discharges Cp1 from 179 V within 35 fs
        id="one-capacitor-discharged-within-femtoseconds"),
    pytest.param(
        12629.862844438554,
        [("S1", "in", "fp", 181.23276332452124, 1.5946492393926143e-08),
         ("S2", "fp", "sw", 7541.207890795024, 4.208261163242855e-09),
         ("S3", "sw", "fn", 349.9502069423118, 3.414346019307383e-08),
         ("S4", "fn", "0", 9973.197627936022, 2.2788684039637175e-09)],
        [("C1", "fp", "fn", 4.260433024063544e-07), ("C2", "out", "0", 1.3023411462875615e-07),
         ("Cp1", "sw", "0", 8.122113841333371e-09), ("Cp2", "fp", "sw", 8.741647029802276e-10)],
        85.49994403226795, 3.427227499077678e-05, 4.961986001643254,
        dict(S1=(1, 53, 172), S2=(1, 68, 18), S3=(4, 23, 30), S4=(1, 138, 188)),
        # S1 closes: modes of 75 fs and 26 ps move Cp2 by +52 V and -52 V; after 0.5 ns a 2.4 ns mode has moved
        # C1 and Cp2 by up to a fifth of their 85 V, the bound here. Projecting the 75 fs mode alone put Cp2 52 V off.
        1.5373616408840594e-04, 1 / 500, 1e-6, 1e-9, 5e-10, 0.2,
        id="two-capacitors-whose-discharges-cancel"),
]


@pytest.mark.parametrize("f,switches,caps,v,l1,r1,duty,edge,dt_div,rtol,atol,delay,tol", BOARD_CASES)
def test_sample_at_a_gate_edge_across_small_capacitors(f, switches, caps, v, l1, r1, duty, edge, dt_div, rtol, atol,
                                                       delay, tol):
    T = 1.0 / f
    states = {}
    for projection in (True, False):
        b = board_cell(f, switches, caps, v, l1, r1)
        sw = pwm_schedule(b, f, duty)
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
        r = tv.run_ped_native_builder(ad, sw, np.zeros(ad.n_state), edge + 1e-12, rtol=rtol, atol=atol,
                                      dt_max=T * dt_div, enable_event_projection=projection)
        t, x = np.asarray(r["times"]), np.asarray(r["states"])
        i = int(np.argmin(abs(t - edge)))
        assert t[i] == pytest.approx(edge, abs=1e-15)
        states[projection] = (x[i], np.abs(x).max(), [e for e in r["event_log"] if e["t"] == t[i]])
        if not projection:
            ad.set_mask(states[False][2][-1]["new_mask"])
            want = exact_after(np.asarray(ad.A_matrix()), np.asarray(ad.b_vector(edge)), x[i], delay)
    sample, scale, _ = states[True]
    np.testing.assert_allclose(sample, want, rtol=0, atol=tol * scale)
