"""Several diodes carried past their thresholds by one step (or one jump at a gate edge): the earliest crossing
conducts first, and a later diode turns on only if its threshold is still crossed once the earlier one conducts.
Checked against the exact charge balance, against TR-BDF2 locating each crossing in time (on the circuit itself,
or with a small capacitance that makes a jump continuous) and on a seeded family; the fixed step through the dense
lane, the general step, the Newton step and the sparse path, and TR-BDF2 and the event-driven engine at a jump."""
import numpy as np
import pytest

import _tarvex as tv

PAD = 70  # unrelated resistors: too large for the dense propagators, so every step takes the sparse path

VARIANTS = {
    "dense": {},
    "general": {"step_observer": lambda t, x: None},  # an observer keeps the run off the dense lane
    "newton": {"enable_nonlinear_refresh": True},
    "sparse": {},
}


def pad(b, count):
    for k in range(count):
        b.add_resistor(f"Rpad{k}", f"pad{k}", "0", 1.0 + k)
    return b


def open_mask(b):
    n = b.graph.num_switches
    return lambda t: tv.SwitchStateMask(n)


def fixed(b, dt, t_end, schedule=None, t_start=0.0, variant="dense"):
    if variant == "sparse":
        pad(b, PAD)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_start + t_end, dt)
    return tv.run_transient(cache, b.graph, b.pool, opts, schedule or open_mask(b), **VARIANTS[variant])


def trbdf2(b, t_end, schedule=None, rtol=1e-8, h_max=0.0):
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, t_end, rtol,
                                   1e-12, 0.0, h_max, schedule or open_mask(b))
    return r


def final(b, r, name):
    return np.asarray(r.states)[-1, b.state_var_names().index(name)]


# ---- two thresholds crossed picoseconds apart ----------------------------------------------------------------

def two_clamps():
    """1 A into 10 pF at "s": V(s) reaches D1's 0.3 V at 3 ps and D2's 0.7 V at 7 ps. D1 conducts into 10 uF and
    clamps "s" a few mV above it, so D2 never reaches its threshold: all the charge goes to C1, V(out) = I·t/C1."""
    b = tv.CircuitBuilder()
    b.add_current_source("I1", "s", "0", 1.0)
    b.add_capacitor("Cs", "s", "0", 1e-11)
    b.add_diode("D1", "s", "out", 80.0, 1e-8, 0.3)
    b.add_capacitor("C1", "out", "0", 1e-5)
    b.add_diode("D2", "s", "0", 44.5, 1e-8, 0.7)
    return b


@pytest.mark.parametrize("dt", [1e-8, 1e-9, 1e-10])
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_the_earlier_crossing_clamps_the_later_one_at_every_step(dt, variant):
    t_end = 5e-6
    b = two_clamps()
    r = fixed(b, dt, t_end, variant=variant)
    # Charge balance: C1 takes I·t less what Cs holds at V(s) (< 1 V, so < 1e-11 C) and what the off diodes leak.
    assert final(b, r, "V(out)") == pytest.approx(1.0 * t_end / 1e-5, rel=1e-3)
    assert list(r.final_snapshot.diode_on) == [True, False]  # D1, D2
    # D2 crossed in the first pass only, which the accepted state does not show: no record at all.
    d2 = b.branch_id_of("D2")
    assert not any(e.branch_id == d2 for e in r.commutation_events)


def test_a_later_crossing_still_turns_on_once_the_earlier_diode_conducts():
    """The same circuit with D1 into a 10 ohm load instead of the capacitor: conducting, D1 holds "s" at I/g_on +
    I·R ~ 10 V, past D2's threshold, so D2 turns on in the next pass. The two then share the current, as the
    exact network and TR-BDF2 give: s = I / (1/(R + 1/g1) + g2)."""
    b = tv.CircuitBuilder()
    b.add_current_source("I1", "s", "0", 1.0)
    b.add_capacitor("Cs", "s", "0", 1e-11)
    b.add_diode("D1", "s", "out", 80.0, 1e-8, 0.3)
    b.add_resistor("R1", "out", "0", 10.0)
    b.add_diode("D2", "s", "0", 44.5, 1e-8, 0.7)
    r = fixed(b, 1e-9, 1e-7)
    expected = 1.0 / (1.0 / (10.0 + 1.0 / 80.0) + 44.5)
    assert final(b, r, "V(s)") == pytest.approx(expected, rel=1e-6)
    assert all(r.final_snapshot.diode_on)


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_a_diode_that_a_later_pass_turns_on_is_recorded(variant):
    """10 V behind D1 into 100 ohm at "m", D2 from "m" into 1 uF || 1 kohm: the first pass (both off) leaves "m"
    at ground, so only D1 crosses there; conducting, D1 lifts "m" to 10 V and D2 turns on in the next pass. Each
    diode's flag changes once in the first step: one "on" record each, within that step."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "s", "0", 10.0)
    b.add_diode("D1", "s", "m", 10.0, 1e-9, 0.7)
    b.add_resistor("Rm", "m", "0", 100.0)
    b.add_diode("D2", "m", "o", 10.0, 1e-9, 0.3)
    b.add_capacitor("Co", "o", "0", 1e-6)
    b.add_resistor("Ro", "o", "0", 1e3)
    dt = 1e-6
    r = fixed(b, dt, 10 * dt, variant=variant)
    assert list(r.final_snapshot.diode_on) == [True, True]
    assert sorted((e.branch_id, e.new_state) for e in r.commutation_events) == sorted(
        (b.branch_id_of(n), True) for n in ("D1", "D2"))
    assert all(0.0 <= e.t_estimated <= dt for e in r.commutation_events)


# ---- many thresholds in one step: every solve counts against the event budget ----------------------------------

def fixed_with(b, dt, t_end, budget, variant):
    if variant == "sparse":
        pad(b, PAD)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.0, t_end, dt)
    opts.max_event_iterations = budget
    return tv.run_transient(cache, b.graph, b.pool, opts, open_mask(b), **VARIANTS[variant])


def twenty_thresholds(on_as_resistors=False):
    """10 V through 1 mohm at "a", twenty diodes from "a" (thresholds 0.1 to 3.9 V) into 1 uF || 1 kohm each: "a"
    stays above every threshold with all of them conducting, so all turn on in the first step and stay on. With
    on_as_resistors each diode is its on-conductance instead, the network all twenty give."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "s", "0", 10.0)
    b.add_resistor("Rs", "s", "a", 1e-3)
    for k in range(20):
        if on_as_resistors:
            b.add_resistor(f"D{k}", "a", f"c{k}", 0.1)
        else:
            b.add_diode(f"D{k}", "a", f"c{k}", 10.0, 1e-9, 0.1 + 0.2 * k)
        b.add_capacitor(f"C{k}", f"c{k}", "0", 1e-6)
        b.add_resistor(f"R{k}", f"c{k}", "0", 1e3)
    return b


@pytest.mark.parametrize("budget", [16, 2])
@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("dt", [1e-6, 1e-8])
def test_twenty_thresholds_in_one_step_all_turn_on_within_the_budget(dt, variant, budget):
    """Against the resistor network over the first step, and at 1e-8 s (a tenth of the loads' time constant,
    where the trapezoidal rule does not ring them past "a") over the whole run."""
    t_end = 200 * dt
    b = twenty_thresholds()
    r = fixed_with(b, dt, t_end, budget, variant)
    ref_b = twenty_thresholds(on_as_resistors=True)
    ref = fixed_with(ref_b, dt, t_end, budget, "dense")
    assert len(r.event_iteration_breaches) == 0
    # No step solves more than the budget: the ordering's twenty-one passes do not fit, the plain two do.
    assert max(r.event_iteration_count) <= budget - 1
    names = [f"V(c{k})" for k in range(20)]
    got = np.asarray(r.states)[:, [b.state_var_names().index(n) for n in names]]
    want = np.asarray(ref.states)[:, [ref_b.state_var_names().index(n) for n in names]]
    upto = 2 if dt == 1e-6 else len(want)
    np.testing.assert_allclose(got[:upto], want[:upto], rtol=1e-9, atol=0.0)
    if dt == 1e-6:
        assert want[1, -1] == pytest.approx(9.6243, abs=1e-4)  # V(c19) at 1 us
    else:
        assert all(r.final_snapshot.diode_on)
    # A turn-on record for every diode in the first step.
    first = [e for e in r.commutation_events if e.t_estimated <= dt]
    assert sorted(e.branch_id for e in first) == sorted(b.branch_id_of(f"D{k}") for k in range(20))
    assert all(e.new_state for e in first)


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_without_a_budget_each_step_keeps_its_single_solve(variant):
    """max_event_iterations 0 allows one solve per step, whose re-decision (twenty turn-ons, which the ordering
    would take one at a time) is a breach: the step keeps the flags that solve ran with (all off)."""
    b = twenty_thresholds()
    r = fixed_with(b, 1e-6, 5e-6, 0, variant)
    assert r.event_iteration_breaches and all(e.iterations == 1 for e in r.event_iteration_breaches)
    assert max(r.event_iteration_count) == 0
    assert not any(r.final_snapshot.diode_on)
    v_c = np.asarray(r.states)[:, [b.state_var_names().index(f"V(c{k})") for k in range(20)]]
    assert np.max(np.abs(v_c)) < 1e-6  # only the off conductances' leakage


def six_thresholds():
    """10 V through 1 mohm at "a", six diodes from "a" (thresholds 0.1 to 1.1 V) into 1 kohm each: all six turn
    on in the first step, which the ordering would take one pass per diode."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "s", "0", 10.0)
    b.add_resistor("Rs", "s", "a", 1e-3)
    for k in range(6):
        b.add_diode(f"D{k}", "a", f"c{k}", 10.0, 1e-9, 0.1 + 0.2 * k)
        b.add_resistor(f"R{k}", f"c{k}", "0", 1e3)
    return b


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_a_budget_of_one_solve_reports_the_flip(variant):
    b = six_thresholds()
    r = fixed_with(b, 1e-6, 3e-6, 1, variant)
    # Each step solves once with every diode off, whose re-decision turns them on: a breach at each step's end.
    assert [(e.t, e.iterations, e.cycle_detected) for e in r.event_iteration_breaches] == [
        (k * 1e-6, 1, False) for k in (1, 2, 3)]
    assert list(r.event_iteration_count) == [0, 0, 0, 0]
    assert not any(r.final_snapshot.diode_on)
    assert not r.commutation_events  # no flag ever changed


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_a_budget_of_one_solve_ends_a_strict_run_at_the_first_step(variant):
    b = six_thresholds()
    if variant == "sparse":
        pad(b, PAD)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    opts = tv.SimulationOptions(0.0, 3e-6, 1e-6)
    opts.max_event_iterations = 1
    opts.strict_event_iterations = True
    with pytest.raises(tv.SimulationAborted) as info:
        tv.run_transient(cache, b.graph, b.pool, opts, open_mask(b), **VARIANTS[variant])
    message = str(info.value)
    assert "exhausted its budget at t = 1e-06 after 1 solves" in message
    assert all(f"D{k} " in message for k in range(6))
    assert info.value.t_failed == 1e-6


G_OFF = 1e-9


def staircase(seed):
    """10 V through a random Rs into "a", 2 to 40 diodes of random thresholds from "a" into resistive loads, and
    an RC apart from them (so the run steps). No capacitance at "a": as "a" rises, each diode that conducts pulls
    it down, and a diode turns on only if "a" still reaches its threshold once the lower ones conduct. The network
    is resistive, so that set follows in closed form; a small Rs turns every diode on, a large one few."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 41))
    rs = float(10 ** rng.uniform(-4, 0))
    g_on = rng.uniform(5.0, 50.0, n)
    r_load = rng.uniform(1.0, 20.0, n)
    while True:
        th = rng.uniform(0.05, 9.5, n)
        on, a, margin = staircase_answer(rs, g_on, r_load, th)
        if margin > 1e-6 and np.min(np.diff(np.sort(th))) > 1e-3:
            break
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "s", "0", 10.0)
    b.add_resistor("Rs", "s", "a", rs)
    for k in range(n):
        b.add_diode(f"D{k}", "a", f"o{k}", float(g_on[k]), G_OFF, float(th[k]))
        b.add_resistor(f"R{k}", f"o{k}", "0", float(r_load[k]))
    b.add_voltage_source("V2", "u", "0", 1.0)
    b.add_resistor("Ru", "u", "w", 1e3)
    b.add_capacitor("Cw", "w", "0", 1e-6)
    return b, on, a, int(rng.integers(2, 17)), staircase_answer(rs, g_on, r_load, th, at_once=True)[:2]


def staircase_answer(rs, g_on, r_load, th, at_once=False):
    """The diodes that conduct, V(a), and the smallest relative distance of a blocking diode's voltage from its
    threshold on the way: turn on the lowest threshold that V(a) reaches, solve again, until none is reached.
    at_once: every threshold reached turns on together, as the plain re-decision has it (conducting, they all
    stay on)."""
    on = np.zeros(len(th), bool)
    margin = np.inf
    while True:
        g = np.where(on, g_on, G_OFF)
        a = 10.0 / rs / (1.0 / rs + np.sum(1.0 / (1.0 / g + r_load)))
        v = a * (1.0 / G_OFF) / (1.0 / G_OFF + r_load)  # a blocking diode's share of V(a)
        margin = min(margin, np.min(np.abs(v[~on] - th[~on]) / th[~on], initial=np.inf))
        reached = ~on & (v >= th)
        if not reached.any():
            return on, a, margin
        if at_once:
            on |= reached
        else:
            on[np.argmin(np.where(reached, th, np.inf))] = True


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("seed", range(9300, 9312))
def test_staircase_family_turns_on_the_closed_form_set_where_the_budget_allows(seed, variant):
    """A random budget from 2 up, every solve counted. The plain re-decision settles every step in two passes;
    the ordering then takes one pass per conducting diode. Where the two fit the budget the closed-form set
    conducts; where they do not, the step keeps the plain passes' outcome. Never a breach."""
    b, on, a, budget, plain = staircase(seed)
    if 2 + int(on.sum()) > budget:
        on, a = plain
    r = fixed_with(b, 1e-6, 10e-6, budget, variant)
    assert len(r.event_iteration_breaches) == 0
    assert max(r.event_iteration_count) < budget
    assert list(r.final_snapshot.diode_on) == list(on)
    v_a = np.asarray(r.states)[1:, b.state_var_names().index("V(a)")]
    np.testing.assert_allclose(v_a, a, rtol=1e-9, atol=0.0)
    # Records only for the diodes that conduct, each turning on.
    ids = {b.branch_id_of(f"D{k}") for k in np.flatnonzero(on)}
    assert {e.branch_id for e in r.commutation_events} == ids
    assert all(e.new_state for e in r.commutation_events)


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("seed", [9309, 9311])  # about half the diodes conduct
def test_staircase_ordering_stands_only_when_its_passes_fit_the_budget(seed, variant):
    """One solve short of the plain passes plus the ordered ones, the plain outcome stands; with that solve the
    closed-form set. Neither breaches, and no step solves more than the budget."""
    _, on, a, _, plain = staircase(seed)
    need = 2 + int(on.sum())
    for budget, (want_on, want_a) in ((need - 1, plain), (need, (on, a))):
        b = staircase(seed)[0]
        r = fixed_with(b, 1e-6, 10e-6, budget, variant)
        assert len(r.event_iteration_breaches) == 0
        assert max(r.event_iteration_count) <= budget - 1
        assert list(r.final_snapshot.diode_on) == list(want_on)
        v_a = np.asarray(r.states)[-1, b.state_var_names().index("V(a)")]
        assert v_a == pytest.approx(want_a, rel=1e-9)


# An H-bridge (S1/S2 leg at "p" through L1 to "ac", S3/S4 leg at "q") into a four-diode bridge whose link "dp"-"dn"
# (C1 || R1) reaches ground only through off conductances; each switch on its own PWM (frequency multiple, duty
# in 1/200, phase in periods/200, a third of a grid step past it). Switches (g_on, g_off); diodes (g_on, g_off, V_th).
FLOATING_H_BRIDGES = {
    "a": dict(v=66.5, f=46.48e3, sw=[(8.34e3, 2.05e-7), (6.55e3, 4.83e-9), (322.0, 1.12e-8), (820.0, 4.58e-8)],
              L=4.12e-4, d=[(28.0, 7.5e-8, 0.7), (471.0, 1.65e-9, 0.0), (341.0, 2.93e-7, 0.0), (763.0, 3.01e-7, 0.7)],
              C=3.74e-5, R=19.6, pwm=[(1, 35, 59), (4, 18, 26), (1, 73, 7), (1, 26, 196)]),
    "b": dict(v=90.4, f=17.37e3, sw=[(962.0, 1.03e-8), (103.0, 7.07e-7), (818.0, 2.47e-7), (438.0, 5.41e-7)],
              L=1.84e-5, d=[(181.0, 2.52e-7, 0.0), (26.9, 2.77e-7, 0.0), (15.1, 5.66e-7, 0.3), (791.0, 1.73e-7, 0.0)],
              C=7.47e-5, R=2.36, pwm=[(1, 97, 30), (1, 28, 167), (4, 17, 4), (4, 16, 4)]),
    "c": dict(v=94.6, f=24.83e3, sw=[(987.0, 1.32e-7), (288.0, 4.5e-7), (7.63e3, 1.17e-8), (722.0, 1.29e-7)],
              L=9.06e-4, d=[(373.0, 4.28e-9, 0.3), (16.4, 9.93e-9, 0.7), (679.0, 1.04e-8, 0.3), (26.6, 6.48e-8, 0.0)],
              C=1.03e-7, R=1.3, pwm=[(4, 19, 17), (4, 41, 23), (1, 173, 65), (1, 110, 137)]),
}


def floating_h_bridge(p):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", p["v"])
    for (name, a, k), (g_on, g_off) in zip([("S1", "in", "p"), ("S2", "p", "0"), ("S3", "in", "q"), ("S4", "q", "0")],
                                           p["sw"]):
        b.add_switch(name, a, k, g_on, g_off)
    b.add_inductor("L1", "p", "ac", p["L"])
    for (name, a, k), (g_on, g_off, v_th) in zip(
            [("D1", "ac", "dp"), ("D2", "q", "dp"), ("D3", "dn", "ac"), ("D4", "dn", "q")], p["d"]):
        b.add_diode(name, a, k, g_on, g_off, v_th)
    b.add_capacitor("C1", "dp", "dn", p["C"])
    b.add_resistor("R1", "dp", "dn", p["R"])
    n = b.graph.num_switches
    T = 1.0 / p["f"]
    parts = [tv.make_pwm_switch_fn(p["f"] * m, kd * m / 200.0, b.switch_index_of(f"S{j + 1}"), n,
                                   (kp + 1.0 / 3.0) * T / 200.0) for j, (m, kd, kp) in enumerate(p["pwm"])]
    return b, tv.make_combined_switch_fn(n, parts), T


@pytest.mark.parametrize("case", list(FLOATING_H_BRIDGES))
def test_floating_bridge_settles_at_a_small_budget_as_at_the_default(case):
    """The bridge's diodes cross together at gate edges, where the ordering takes a pass per deferral: at a budget
    of 3, which the plain re-decision never exhausts here, the run must be the default budget's, bit for bit."""
    runs = []
    for budget in (3, 16):
        b, schedule, T = floating_h_bridge(FLOATING_H_BRIDGES[case])
        dt = T / 200
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(dt)
        opts = tv.SimulationOptions(0.0, 8 * T, dt)
        opts.max_event_iterations = budget
        runs.append(tv.run_transient(cache, b.graph, b.pool, opts, schedule))
    small, default = runs
    assert len(default.event_iteration_breaches) == 0
    assert len(small.event_iteration_breaches) == 0
    np.testing.assert_array_equal(np.asarray(small.states), np.asarray(default.states))


# ---- a bridge pair crosses as one -----------------------------------------------------------------------------

def symmetric_bridge(v_th):
    """+-10 V, 50 Hz about ground ("l" and "r") into a four-diode bridge charging 100 uF || 100 ohm, each link rail
    tied to ground by 10 kohm: D1 ("l" to "p") and D4 ("n" to "r") see the same voltage, as do D2 and D3, so each
    pair crosses its threshold at one instant; the solved voltages differ only by rounding, which the link's weak
    ties amplify far beyond the last digit."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "l", "0", 0.0, 10.0, 50.0)
    b.add_sine_voltage_source("V2", "0", "r", 0.0, 10.0, 50.0)
    for name, a, k in [("D1", "l", "p"), ("D2", "r", "p"), ("D3", "n", "l"), ("D4", "n", "r")]:
        b.add_diode(name, a, k, 100.0, 1e-9, v_th)
    b.add_capacitor("C1", "p", "n", 1e-4)
    b.add_resistor("RL", "p", "n", 100.0)
    b.add_resistor("Rp", "p", "0", 1e4)
    b.add_resistor("Rn", "n", "0", 1e4)
    return b


@pytest.mark.parametrize("v_th", [0.0, 0.7])
@pytest.mark.parametrize("variant", ["dense", "sparse"])
def test_bridge_pair_turns_on_in_one_pass(v_th, variant):
    dt = 1e-5
    b = symmetric_bridge(v_th)
    r = fixed(b, dt, 40e-3, variant=variant)
    # One flip, then agreement: a pair split across passes would take a second re-decision.
    assert max(r.event_iteration_count) == 1
    ids = {b.branch_id_of(n): n for n in ("D1", "D2", "D3", "D4")}
    turn_ons = {}
    for e in r.commutation_events:
        if e.new_state:
            turn_ons.setdefault(round(e.t_estimated / dt + 0.5), set()).add(ids[e.branch_id])
    # Every turn-on comes with its partner, in the same step.
    assert turn_ons and all(s in ({"D1", "D4"}, {"D2", "D3"}) for s in turn_ons.values())


# ---- a seeded family of clamps --------------------------------------------------------------------------------

def clamp_family(seed):
    """A current into a small capacitance at "s", and two to four diodes of distinct thresholds from "s" into RC
    loads or to ground: within the first step "s" passes several thresholds, of which only the lowest may leave
    the others unreached."""
    rng = np.random.default_rng(seed)
    b = tv.CircuitBuilder()
    b.add_current_source("I1", "s", "0", float(rng.uniform(0.5, 2.0)))
    b.add_capacitor("Cs", "s", "0", float(rng.uniform(5e-12, 2e-11)))
    k = int(rng.integers(2, 5))
    thresholds = rng.permutation(np.sort(rng.uniform(0.1, 1.0, k)))
    for j in range(k):
        node = f"o{j}" if (j == 0 or rng.random() < 0.7) else "0"
        b.add_diode(f"D{j}", "s", node, float(rng.uniform(20.0, 100.0)), 1e-8, float(thresholds[j]))
        if node != "0":
            b.add_capacitor(f"C{j}", node, "0", float(rng.uniform(1e-6, 1e-5)))
            b.add_resistor(f"R{j}", node, "0", float(rng.uniform(1.0, 10.0)))
    return b


@pytest.mark.parametrize("seed", range(9100, 9112))
def test_clamp_family_matches_trbdf2(seed):
    t_end = 5e-6
    ref_b = clamp_family(seed)
    ref = trbdf2(ref_b, t_end)
    b = clamp_family(seed)
    r = fixed(b, 1e-9, t_end)
    names = [n for n in b.state_var_names() if n.startswith("V(o")]
    got = np.array([final(b, r, n) for n in names])
    want = np.array([final(ref_b, ref, n) for n in names])
    # The crossing inside the first step is placed to O(dt): 1e-3 V against load voltages of 0.1 to 1 V (the
    # simultaneous turn-on put whole volts elsewhere).
    np.testing.assert_allclose(got, want, rtol=0.0, atol=1e-3)


# ---- flyback with a clamp across the secondary ----------------------------------------------------------------

F_FLY, DUTY_FLY = 50e3, 0.4


def flyback(v_clamp):
    """24 V into 200 uH / 50 uH coupled at k = 0.9 (primary "in"-"d", switch "d" to ground; secondary "s"-"r"),
    output diode D1 into 10 uF || 10 ohm between "out" and "r", "r" tied to ground by 100 kohm, and D2 across the
    secondary with threshold v_clamp. When the switch opens, "s" jumps within femtoseconds (the leakage current
    into the off conductances) past both thresholds; D1 conducts first and holds "s" at the output (6.9 V), so a
    clamp at 7.5 V never conducts."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 24.0)
    b.add_inductor("L1", "in", "d", 200e-6)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_inductor("L2", "s", "r", 50e-6)
    b.add_diode("D1", "s", "out", 100.0, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "r", 10e-6)
    b.add_resistor("R1", "out", "r", 10.0)
    b.add_resistor("Rb", "r", "0", 1e5)
    b.add_diode("D2", "s", "r", 10.0, 1e-9, v_clamp)
    b.add_inductor_coupling("L1", "L2", 0.9)
    return b


def output_average(b, r, t_from):
    t = np.asarray(r.times)
    s = np.asarray(r.states)
    names = b.state_var_names()
    v = s[:, names.index("V(out)")] - s[:, names.index("V(r)")]
    keep = t >= t_from
    return np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0])


@pytest.mark.parametrize("div", [200, 2000])
@pytest.mark.parametrize("variant", ["dense", "sparse"])
def test_flyback_clamp_beside_the_output_diode_stays_off(div, variant):
    T = 1.0 / F_FLY
    t_end = 10 * T
    pwm = lambda b: tv.NativePwm2Switch(T, DUTY_FLY, b.graph.num_switches, True)  # noqa: E731
    ref_b = flyback(7.5)
    ref = output_average(ref_b, trbdf2(ref_b, t_end, pwm(ref_b), rtol=1e-8, h_max=T / 200), 5 * T)
    # The clamp out of reach altogether: the same trajectory.
    far_b = flyback(1e3)
    dt = T / div
    far = output_average(far_b, fixed(far_b, dt, t_end, pwm(far_b), 0.25 * dt, variant), 5 * T)
    b = flyback(7.5)
    r = fixed(b, dt, t_end, pwm(b), 0.25 * dt, variant)
    got = output_average(b, r, 5 * T)
    assert got == pytest.approx(ref, rel=1e-3)  # the simultaneous turn-on gave 10 % of it
    assert got == pytest.approx(far, rel=1e-9)
    assert not r.final_snapshot.diode_on[-1]  # D2, the last diode


# ---- a switch node that jumps at a gate edge, through every run -------------------------------------------------

F_BOOST = 20e3


def two_output_boost(c_node=0.0):
    """24 V into 1 mH at "n", switch S1 from "n" to ground, and two outputs from "n": D1 (threshold 0) into
    47 uF || 20 ohm at "o1" and D2 (threshold 3 V) into the same at "o2". When the switch opens, "n" (held only by
    off conductances) jumps at once past both outputs; with any capacitance at "n" it rises through the lower of
    V(o1) and V(o2) + 3 V first, and that diode clamps it. c_node adds that capacitance."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 24.0)
    b.add_inductor("L1", "in", "n", 1e-3)
    b.add_switch("S1", "n", "0", 1e3, 1e-8)
    b.add_diode("D1", "n", "o1", 100.0, 1e-8, 0.0)
    b.add_capacitor("C1", "o1", "0", 47e-6)
    b.add_resistor("R1", "o1", "0", 20.0)
    b.add_diode("D2", "n", "o2", 100.0, 1e-8, 3.0)
    b.add_capacitor("C2", "o2", "0", 47e-6)
    b.add_resistor("R2", "o2", "0", 20.0)
    if c_node:
        b.add_capacitor("Cn", "n", "0", c_node)
    return b


def output_means(b, t, states, t_from):
    keep = t >= t_from
    names = b.state_var_names()
    return np.array([np.trapezoid(states[keep, names.index(n)], t[keep]) / (t[keep][-1] - t[keep][0])
                     for n in ("V(o1)", "V(o2)")])


@pytest.mark.parametrize("run", ["fixed", "trbdf2", "engine"])
def test_jump_at_a_gate_edge_turns_on_the_first_crossing_in_every_run(run):
    T = 1.0 / F_BOOST
    t_end = 20 * T
    pwm = lambda b: tv.NativePwm2Switch(T, 0.5, b.graph.num_switches, True)  # noqa: E731
    # Reference: 1 nF at "n" makes the rise continuous, and TR-BDF2 locates each crossing on it.
    ref_b = two_output_boost(1e-9)
    ref = trbdf2(ref_b, t_end, pwm(ref_b), rtol=1e-7, h_max=T / 200)
    want = output_means(ref_b, np.asarray(ref.times), np.asarray(ref.states), t_end - 5 * T)
    b = two_output_boost()
    if run == "fixed":
        dt = T / 2000
        r = fixed(b, dt, t_end, pwm(b), dt / 3)
        got = output_means(b, np.asarray(r.times), np.asarray(r.states), t_end - 5 * T)
    elif run == "trbdf2":
        r = trbdf2(b, t_end, pwm(b), rtol=1e-6, h_max=T / 200)
        got = output_means(b, np.asarray(r.times), np.asarray(r.states), t_end - 5 * T)
    else:
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
        r = tv.run_ped_native_builder(ad, pwm(b), np.zeros(ad.n_state), t_end, dt_max=T / 200)
        got = output_means(b, r["times"], r["states_full"], t_end - 5 * T)
    # The outputs settle 0.48 V apart (both diodes on together would hold them equal, 31.16 V); 1 nF at "n"
    # moves them by 2 mV.
    assert want[0] - want[1] == pytest.approx(0.48, abs=0.02)
    np.testing.assert_allclose(got, want, rtol=0.0, atol=1e-2)
