"""Diode decisions of the explicit event-driven run over a circuit builder, against the fixed-step run at a small
step: diodes left on the wrong side by the projection that follows a gate edge or the start (an interrupted
current, a boost whose switch starts off, a Cuk converter), diode bridges whose voltages tie at V_th = 0 (from rest
and charged), inductors that meet at a node of their own (the analytic answer, with and without a resistor that
ties the node), bridge rectifiers whose DC link reaches the rest only through diodes (tied to ground by 1 Gohm, or
by nothing), a conducting diode whose current reverses, and a capacitor tied only by diodes whose every commutation
falls on a gate edge."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import pfc_front_end, six_pulse_rectifier


def mask(width, bits=()):
    m = tv.SwitchStateMask(width)
    for b in bits:
        m.set(b, True)
    return m


class Constant:
    """No controlled switch: the diodes decide every bit."""

    def __init__(self, width):
        self.m = mask(width)

    def __call__(self, t):
        return self.m

    def next_edge_after(self, t):
        return math.inf


def engine_run(b, switch_fn, t_end, x0=None, **kw):
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
    ad.set_mask(mask(b.graph.num_switches))
    x0 = np.zeros(ad.n_state) if x0 is None else np.asarray(x0, float)
    return tv.run_ped_native_builder(ad, switch_fn, x0, t_end, **kw)


def fixed_run(b, switch_fn, t_end, dt, x0_by_name=None):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    names = b.state_var_names()
    x0 = np.zeros(len(names))
    for name, v in (x0_by_name or {}).items():
        x0[names.index(name)] = v
    return tv.run_transient(cache=cache, graph=b.graph, pool=b.pool, opts=tv.SimulationOptions(0.0, t_end, dt),
                            switch_fn=switch_fn, initial_state=x0)


def quantity(names, full, what):
    """A column of full states: "V(a)" or "I(L1)", or "V(a,b)" for a difference of node voltages."""
    if what.startswith("V(") and "," in what:
        a, b = what[2:-1].split(",")
        return full[:, names.index(f"V({a})")] - full[:, names.index(f"V({b})")]
    return full[:, names.index(what)]


def average(t, y, t_end):
    """Trapezoidal mean over [0, t_end]: exact for the piecewise-linear trace between samples."""
    return np.trapezoid(y, t) / t_end


def off_times(events, bit):
    """Times at which the engine turned the diode of `bit` off: located turn-offs and settlings at gate edges."""
    return np.array([e["t"] for e in events if e["old_mask"].get(bit) and not e["new_mask"].get(bit)])


def fixed_off_times(result, branch, dt):
    """Turn-offs of a diode in the fixed-step run, without the ones its own iteration takes back within two steps
    (an off and an on logged 1e-15 s apart inside one step)."""
    events = sorted((e.t_estimated, e.new_state) for e in result.commutation_events if e.branch_id == branch)
    return np.array([t for k, (t, on) in enumerate(events)
                     if not on and not (k + 1 < len(events) and events[k + 1][1] and events[k + 1][0] - t < 2 * dt)])


# ---- circuits ----------------------------------------------------------------------------------------------------

def interrupted_current():
    """S1 interrupts an inductor current that D1 carries on into the output: once S1 opens, L1's current has only
    S1's off conductance left and vanishes within picoseconds, and D1 must turn off with it."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 20.0)
    b.add_switch("S1", "in", "p", 1e3, 1e-8)
    b.add_inductor("L1", "p", "a", 100e-6)
    b.add_diode("D1", "a", "out", 100.0, 1e-8, 0.3)
    b.add_resistor("R1", "a", "0", 10.0)
    b.add_capacitor("C1", "out", "0", 1e-6)
    b.add_resistor("R2", "out", "0", 1e3)
    return b


def boost_off_at_start():
    """A boost from rest whose switch is off at t = 0: the projection at the start lifts the switch node to the
    input, 67 V of forward bias across D1, which must turn on and resonate the output up to ~128 V."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 68.0)
    b.add_inductor("L1", "in", "sw", 230e-6)
    b.add_switch("S1", "sw", "0", 7e3, 1.8e-7)
    b.add_diode("D1", "sw", "out", 700.0, 7e-7, 0.7)
    b.add_capacitor("C1", "out", "0", 1.7e-6)
    b.add_resistor("R1", "out", "0", 150.0)
    return b


def cuk():
    """12 V Cuk converter at 20 kHz, D = 0.4: output towards -8 V."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 12.0)
    b.add_inductor("L1", "in", "a", 100e-6)
    b.add_switch("S1", "a", "0", 1e3, 1e-8)
    b.add_capacitor("C1", "a", "b", 10e-6)
    b.add_diode("D1", "b", "0", 1e3, 1e-8, 0.0)
    b.add_inductor("L2", "b", "out", 100e-6)
    b.add_capacitor("C2", "out", "0", 47e-6)
    b.add_resistor("R1", "out", "0", 10.0)
    return b


def add_bridge(b, ac1, ac2, pos, neg, g_on, low_side_first=False):
    """Four V_th = 0 diodes D1..D4 from ac1/ac2 up to pos and from neg up to ac1/ac2 (off conductance 1 nS). The
    low side first makes neg's node before pos's."""
    high = [("D1", ac1, pos), ("D2", ac2, pos)]
    low = [("D3", neg, ac1), ("D4", neg, ac2)]
    for name, a, k in (low + high if low_side_first else high + low):
        b.add_diode(name, a, k, g_on, 1e-9, 0.0)


def sine_bridge():
    """A floating 25 V, 100 kHz sine into a V_th = 0 bridge charging 20 uF with 5 ohm across it; 1 Mohm ties the
    source to ground. With all four diodes off at rest every diode voltage ties at zero. Node n is made before p,
    so the capacitor's state is V(p) - V(n)."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "ac1", "ac2", 0.0, 25.0, 100e3)
    b.add_resistor("Rg", "ac2", "0", 1e6)
    add_bridge(b, "ac1", "ac2", "p", "n", 1e4, low_side_first=True)
    b.add_capacitor("C1", "p", "n", 20e-6)
    b.add_resistor("RL", "p", "n", 5.0)
    return b


def add_half_bridge(b, v):
    """V1 of v volts at "in"; S1 from "in" to the leg's midpoint "m", S2 from "m" to ground."""
    b.add_voltage_source("V1", "in", "0", v)
    b.add_switch("S1", "in", "m", 1e3, 1e-8)
    b.add_switch("S2", "m", "0", 1e3, 1e-8)


def h_bridge_leg():
    """A 48 V half-bridge leg through 50 uH and a 10 uF blocking capacitor into a V_th = 0 bridge whose link (20 uF,
    10 ohm) floats."""
    b = tv.CircuitBuilder()
    add_half_bridge(b, 48.0)
    b.add_inductor("L1", "m", "ac1", 50e-6)
    b.add_capacitor("Cb", "ac2", "0", 10e-6)
    add_bridge(b, "ac1", "ac2", "p", "n", 1e3)
    b.add_capacitor("C1", "p", "n", 20e-6)
    b.add_resistor("RL", "p", "n", 10.0)
    return b


def llc():
    """A 400 V half-bridge LLC at 100 kHz (20 uH, 47 nF, 100 uH magnetising) through an ideal 8:1 transformer into
    a V_th = 0 bridge whose 100 uF, 5 ohm output floats on 1 Mohm."""
    b = tv.CircuitBuilder()
    add_half_bridge(b, 400.0)
    b.add_inductor("Lr", "m", "a", 20e-6)
    b.add_capacitor("Cr", "a", "p1", 47e-9)
    b.add_inductor("Lm", "p1", "0", 100e-6)
    b.add_ideal_transformer("T1", "p1", "0", "s1", "s2", 0.125)
    add_bridge(b, "s1", "s2", "o", "r", 1e3)
    b.add_capacitor("Co", "o", "r", 100e-6)
    b.add_resistor("RL", "o", "r", 5.0)
    b.add_resistor("Rg", "r", "0", 1e6)
    return b


def pwm(period, duty):
    return lambda b: tv.NativePwm2Switch(period, duty, b.graph.num_switches, True)


def boost_schedule(b):
    """Off at the start of every 200 us period, on from 0.7 T to 0.9 T."""
    w = b.graph.num_switches
    return tv.NativeMultiMaskPwm(200e-6, [0.7, 0.9, 1.0], [mask(w), mask(w, [0]), mask(w)])


def constant(b):
    return Constant(b.graph.num_switches)


# name: (circuit, schedule, t_end, fixed step, engine x0 (None: rest), fixed x0, averaged quantities, diode whose
# turn-offs are compared). Only continuous quantities are averaged: a sample holds one value per time, so a jump
# (the interrupted current) would be averaged as a ramp over the step before it. The bridges' diodes carry no
# current once their partner is off, so which of the two turns off there is a tie either answer meets.
CASES = {
    "interrupted current": (interrupted_current, pwm(50e-6, 0.3), 1e-3, 1e-8, None, None, ["V(out)"], "D1"),
    "boost off at the start": (boost_off_at_start, boost_schedule, 6e-4, 1e-8, None, None,
                               ["V(out)", "I(L1)"], "D1"),
    "Cuk": (cuk, pwm(50e-6, 0.4), 1e-3, 1e-8, None, None, ["I(L1)", "V(out)", "I(L2)"], "D1"),
    "sine bridge from rest": (sine_bridge, constant, 1e-4, 1e-9, None, None, ["V(p,n)"], None),
    "sine bridge from 20 V": (sine_bridge, constant, 1e-4, 1e-9, [20.0], {"V(p)": 20.0}, ["V(p,n)"], None),
    "half-bridge leg into a floating bridge": (h_bridge_leg, pwm(50e-6, 0.5), 1e-3, 1e-8, None, None,
                                               ["V(p,n)", "I(L1)"], None),
    "LLC output bridge": (llc, pwm(1e-5, 0.5), 3e-4, 2e-9, None, None, ["V(o,r)", "V(a,p1)"], None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_diodes_follow_the_fixed_step_run(case):
    make, schedule, t_end, dt, x0, x0_fixed, quantities, diode = case
    b = make()
    names = b.state_var_names()
    r = engine_run(b, schedule(b), t_end, x0, dt_max=t_end / 2000)
    fb = make()
    f = fixed_run(fb, schedule(fb), t_end, dt, x0_fixed)
    full = r["states_full"]
    ref = np.asarray(f.states)
    if x0 is not None:
        assert quantity(names, full, quantities[0])[0] == pytest.approx(x0[0], abs=1e-12)
    for what in quantities:
        got, want = quantity(names, full, what), quantity(names, ref, what)
        assert average(r["times"], got, t_end) == pytest.approx(average(f.times, want, t_end), rel=5e-3), what
        # The trace itself, at the engine's samples: a diode in the wrong state shows as a drift or a missing
        # conduction interval long before it moves the mean.
        np.testing.assert_allclose(got, np.interp(r["times"], f.times, want), rtol=0,
                                   atol=5e-3 * np.abs(want).max(), err_msg=what)
    if diode is None:
        return
    # Every turn-off of the diode where the fixed step has it: a few of its steps, which is how closely it
    # estimates a crossing (the engine locates its own to ~1e-10 s).
    bit = b.switch_index_of(diode)
    branch = b.branch_id_of(diode)
    offs = off_times(r["event_log"], bit)
    ref_offs = fixed_off_times(f, branch, dt)
    assert len(offs) == len(ref_offs) > 0
    np.testing.assert_allclose(offs, ref_offs, rtol=0, atol=4 * dt)


def test_interrupted_current_turns_the_diode_off_at_the_edge_at_every_setting():
    """The wrong decision was independent of the step settings: D1 must be off right after every edge that opens
    S1, whatever dt_max and rtol."""
    for dt_max, rtol in [(1e-5, 1e-6), (1e-7, 1e-6), (1e-6, 1e-9)]:
        b = interrupted_current()
        r = engine_run(b, pwm(50e-6, 0.3)(b), 2e-4, dt_max=dt_max, rtol=rtol)
        bit_s, bit_d = b.switch_index_of("S1"), b.switch_index_of("D1")
        openings = [e for e in r["event_log"] if e["old_mask"].get(bit_s) and not e["new_mask"].get(bit_s)]
        assert len(openings) == 4
        assert not any(e["new_mask"].get(bit_d) for e in openings), (dt_max, rtol)


def test_boost_output_at_three_tenths_of_a_period():
    """The first 60 us are the switch-off mode from rest: L1 and C1 resonate through D1. The fixed step at 1 ns
    gives 127.82 V; the engine's exact steps must land on it."""
    b = boost_off_at_start()
    r = engine_run(b, boost_schedule(b), 60e-6, dt_max=200e-6 / 500)
    v = r["states_full"][-1, b.state_var_names().index("V(out)")]
    fb = boost_off_at_start()
    f = fixed_run(fb, boost_schedule(fb), 60e-6, 1e-9)
    assert v == pytest.approx(np.asarray(f.states)[-1, fb.state_var_names().index("V(out)")], rel=1e-4)
    assert v == pytest.approx(127.82, abs=0.01)


# ---- inductors meeting at a node of their own ----------------------------------------------------------------------

R_STAR, L_STAR, V_STAR, F_STAR = 10.0, 10e-3, 100.0, 50.0


def star_load(r_ground=None):
    """Three 100 V, 50 Hz phases through 10 ohm and 10 mH each into a star point nn."""
    b = tv.CircuitBuilder()
    for k in range(3):
        b.add_sine_voltage_source(f"V{k}", f"s{k}", "0", 0.0, V_STAR, F_STAR, -2.0 * math.pi * k / 3.0)
        b.add_resistor(f"R{k}", f"s{k}", f"a{k}", R_STAR)
        b.add_inductor(f"L{k}", f"a{k}", "nn", L_STAR)
    if r_ground is not None:
        b.add_resistor("Rg", "nn", "0", r_ground)
    return b


def series_inductors(volts=10.0):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", volts)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_inductor("L1", "a", "mid", 1e-3)
    b.add_inductor("L2", "mid", "0", 2e-3)
    return b


def test_two_inductors_in_series_share_one_current_and_split_the_voltage():
    """The node between them is tied to nothing else: its voltage follows from the two currents staying equal,
    v(mid) = v(a) L2 / (L1 + L2), and the current is that of one 3 mH inductor, V/R (1 - exp(-t R / 3 mH))."""
    b = series_inductors()
    r = engine_run(b, Constant(b.graph.num_switches), 5e-3)
    names = b.state_var_names()
    t = np.asarray(r["times"])
    full = r["states_full"]
    i1, i2 = full[:, names.index("I(L1)")], full[:, names.index("I(L2)")]
    expected = 10.0 * (1.0 - np.exp(-t / 3e-3))
    assert np.max(np.abs(i1 - expected)) < 1e-7
    assert np.max(np.abs(i1 - i2)) < 1e-9
    va, vm = full[:, names.index("V(a)")], full[:, names.index("V(mid)")]
    assert np.max(np.abs(vm - va * 2.0 / 3.0)) < 1e-7


@pytest.mark.parametrize("r_ground", [1e6, None], ids=["1 Mohm to ground", "floating"])
def test_star_load_gives_the_analytic_phase_current(r_ground):
    """Balanced, so no current flows in the 1 Mohm, and without it the star point sits where the three currents
    keep summing to zero: each phase current is V / |R + j w L| = 9.540282 A in amplitude, lagging its voltage by
    atan(w L / R). Fitted over the last of five cycles (tau = L/R = 1 ms)."""
    w = 2.0 * math.pi * F_STAR
    amplitude = V_STAR / math.hypot(R_STAR, w * L_STAR)
    assert amplitude == pytest.approx(9.540282, abs=5e-7)
    b = star_load(r_ground)
    r = engine_run(b, Constant(b.graph.num_switches), 0.1)
    t = np.asarray(r["times"])
    last = t >= 0.08
    basis = np.column_stack([np.sin(w * t[last]), np.cos(w * t[last]), np.ones(last.sum())])
    names = b.state_var_names()
    for k in range(3):
        i = r["states_full"][last, names.index(f"I(L{k})")]
        (a, c, dc), *_ = np.linalg.lstsq(basis, i, rcond=None)
        assert math.hypot(a, c) == pytest.approx(amplitude, rel=1e-6), k
        phase = math.atan2(c, a) + 2.0 * math.pi * k / 3.0
        assert math.remainder(phase + math.atan2(w * L_STAR, R_STAR), 2.0 * math.pi) == pytest.approx(0.0, abs=1e-6)
        assert abs(dc) < 1e-6


# ---- helpers for the cases below ---------------------------------------------------------------------------------

def fixed_arrays(result):
    return np.asarray(result.times), np.asarray(result.states)


def no_gates(b):
    n = b.graph.num_switches
    return tv.NativeMultiMaskPwm(1.0, [1.0], [tv.SwitchStateMask(n)])


def gates(b, f, *channels):
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(
        n, [tv.make_pwm_switch_fn(f, duty, b.switch_index_of(name), n, phase) for name, duty, phase in channels])


# ---- bridges into a DC link tied only by diodes ------------------------------------------------------------------

def single_phase(r_bleed):
    """A shape of its own: 230 V rms through 2 mH out and 1 mH back into a bridge of 50 S / 10 nS diodes at
    V_th = 0.7 V, 470 uF and 80 ohm across the link; without the bleeder the bridge reaches the source only through
    the two inductors."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vs", "s", "0", 0.0, 325.0, 50.0, 0.3)
    b.add_inductor("Lo", "s", "a", 2e-3)
    b.add_inductor("Lr", "0", "r", 1e-3)
    for a, c, name in (("a", "p", "D1"), ("r", "p", "D2"), ("m", "a", "D3"), ("m", "r", "D4")):
        b.add_diode(name, a, c, 50.0, 10e-9, 0.7)
    b.add_capacitor("C", "p", "m", 470e-6)
    b.add_resistor("R", "p", "m", 80.0)
    if r_bleed:
        b.add_resistor("Rb", "m", "0", r_bleed)
    return b


@pytest.mark.parametrize("make, t_end, link", [(six_pulse_rectifier, 8e-3, "V(x,m)"), (single_phase, 30e-3, "V(p,m)")],
                         ids=["six-pulse", "single-phase"])
@pytest.mark.parametrize("r_bleed", [None, 1e9], ids=["floating", "1 Gohm"])
@pytest.mark.parametrize("charged", [False, True], ids=["from rest", "link charged"])
def test_bridge_into_a_link_tied_only_by_diodes_follows_the_fixed_step_run(make, t_end, link, r_bleed, charged):
    """Through the inrush, the commutations and (charged) the link discharging while every diode is off: the link
    voltage within 1e-4 of the fixed-step run at 0.25 us, over the whole run. The link starts at 0 or 400 V."""
    b = make(r_bleed)
    names = b.state_var_names()
    a = link[2:-1].split(",")[0]
    x0 = np.zeros(1 + sum(1 for n in names if n.startswith("I(L")))  # the link capacitor, then the inductors
    if charged:  # the capacitor's state runs from one of its nodes to the other: find which way
        x0[0] = 1.0
        probe = engine_run(b, no_gates(b), 1e-9, x0)
        x0[0] = 400.0 / quantity(names, probe["states_full"], link)[0]
    r = engine_run(b, no_gates(b), t_end, x0, dt_max=20e-6)
    assert r["times"][-1] == t_end
    t_f, s_f = fixed_arrays(fixed_run(b, no_gates(b), t_end, 0.25e-6, {f"V({a})": 400.0} if charged else None))
    v_f = quantity(names, s_f, link)
    v_e = quantity(names, r["states_full"], link)
    scale = np.max(np.abs(v_f))
    assert scale > 300.0
    assert np.max(np.abs(v_e - np.interp(r["times"], t_f, v_f))) < 1e-4 * scale


def test_floating_bridge_keeps_its_phase_currents_summing_to_zero():
    """Without a path to ground the three phase currents only tie: their sum stays at the rounding of the phase
    currents over the whole run, and a phase whose diodes are off carries nothing (the fixed-step run: 1e-15 A)."""
    b = six_pulse_rectifier(None)
    r = engine_run(b, no_gates(b), 20e-3, dt_max=20e-6)
    names = b.state_var_names()
    i = np.column_stack([quantity(names, r["states_full"], f"I(Ls{p})") for p in "abc"])
    assert np.max(np.abs(i.sum(axis=1))) < 1e-9 * np.max(np.abs(i))
    t = r["times"]
    idle = (t > 12e-3) & (t < 20e-3)  # the link holds above the line peak: no diode conducts
    assert np.max(np.abs(i[idle])) < 1e-5


# ---- potentials of node groups tied only by leakage ----------------------------------------------------------------

def charged_link_x0(b, link, volts):
    """Engine state with the link capacitor (the first state) at `volts` across `link`, everything else at zero."""
    names = b.state_var_names()
    x0 = np.zeros(1 + sum(1 for n in names if n.startswith("I(L")))
    x0[0] = 1.0
    x0[0] = volts / quantity(names, engine_run(b, no_gates(b), 0.0, x0)["states_full"], link)[0]
    return x0


def deviation_away_from_events(b, r, fixed, quantities, window):
    """Largest |engine - fixed step| of each quantity at the engine's samples, leaving out those within `window` of
    the start or of an event of either run: there a potential jumps, and an instant's shift reads as a jump's size."""
    names = b.state_var_names()
    t_f, s_f = fixed_arrays(fixed)
    t = r["times"]
    events = np.array([0.0] + [e.t_estimated for e in fixed.commutation_events] + [e["t"] for e in r["event_log"]])
    keep = np.min(np.abs(t[:, None] - events[None, :]), axis=1) > window
    assert keep.sum() >= 5
    return {q: np.max(np.abs(quantity(names, r["states_full"], q) - np.interp(t, t_f, quantity(names, s_f, q)))[keep])
            for q in quantities}


@pytest.mark.parametrize("dt_max", [20e-6, 5e-6, 1e-6])
def test_six_pulse_rectifier_with_an_idle_phase_holds_its_floating_potentials(dt_max):
    """Started with the link at 400 V, phases b and c conduct and phase a idles: the bridge and its link reach the
    sources only through the three chokes, and the rail's potential is set by phase a's leakage (about 2e-7 A
    through 3 nS). V(m) and the idle choke's voltage within 0.5 V of the fixed step at 0.25 us (they moved with
    dt_max, by up to 27 V), and over 0.1 s no more diode events than with a 1 Mohm bleeder (the idle phase's low
    diode chattered)."""
    t_end = 2e-4
    b = six_pulse_rectifier(None)
    r = engine_run(b, no_gates(b), t_end, charged_link_x0(b, "V(x,m)", 400.0), dt_max=dt_max)
    fixed = fixed_run(b, no_gates(b), t_end, 0.25e-6, {"V(x)": 400.0})
    dev = deviation_away_from_events(b, r, fixed, ["V(m)", "V(a1,a)", "V(x,m)"], 1e-6)
    assert dev["V(m)"] < 0.5 and dev["V(a1,a)"] < 0.5, dev
    names = b.state_var_names()
    t_f, s_f = fixed_arrays(fixed)
    assert quantity(names, s_f, "V(m)")[-1] == pytest.approx(-289.29, abs=0.01)  # the bleeder's value
    events = {}
    for bleeder in (None, 1e6):
        bb = six_pulse_rectifier(bleeder)
        events[bleeder] = engine_run(bb, no_gates(bb), 0.1, charged_link_x0(bb, "V(x,m)", 400.0),
                                     dt_max=dt_max)["n_events"]
    assert events[None] <= events[1e6], events


def floating_single_phase_bridge(seed):
    """A seeded family: a sine of 50 to 400 V (50 or 400 Hz, any phase) through Lo out and Lr back into a bridge
    of V_th = 0 or 0.7 V diodes (10 to 1000 S on, 0.1 to 100 nS off) charging C with R across it; nothing ties the
    bridge to ground but the two inductors."""
    rng = np.random.default_rng(seed)
    b = tv.CircuitBuilder()
    v, f = rng.uniform(50.0, 400.0), 50.0 * rng.choice([1, 8])
    g_on, g_off, v_th = 10 ** rng.uniform(1, 3), 10 ** rng.uniform(-10, -7), rng.choice([0.0, 0.7])
    b.add_sine_voltage_source("Vs", "s", "0", 0.0, v, f, rng.uniform(0.0, 2.0 * math.pi))
    b.add_inductor("Lo", "s", "a", 10 ** rng.uniform(-4.5, -2.5))
    b.add_inductor("Lr", "0", "r", 10 ** rng.uniform(-4.5, -2.5))
    for a, c, name in (("a", "p", "D1"), ("r", "p", "D2"), ("m", "a", "D3"), ("m", "r", "D4")):
        b.add_diode(name, a, c, g_on, g_off, v_th)
    b.add_capacitor("C", "p", "m", 10 ** rng.uniform(-5, -3))
    b.add_resistor("R", "p", "m", 10 ** rng.uniform(1, 3))
    return b, 1.0 / f


@pytest.mark.parametrize("seed", range(6))
def test_floating_single_phase_bridge_potentials_follow_the_fixed_step(seed):
    """From rest over 1.25 periods: the rail, the return inductor's node and the inductor voltage within 1 V of the
    fixed step at T/20000 between events (the fixed step itself moves them by 0.3 V down to T/100000; they were off
    by tens to hundreds of volts), and the link within 0.05 V."""
    b, T = floating_single_phase_bridge(seed)
    t_end = 1.25 * T
    r = engine_run(b, no_gates(b), t_end, dt_max=T / 1000)
    fixed = fixed_run(b, no_gates(b), t_end, T / 20000)
    dev = deviation_away_from_events(b, r, fixed, ["V(m)", "V(r)", "V(a,s)", "V(p,m)"], T / 2000)
    assert max(dev["V(m)"], dev["V(r)"], dev["V(a,s)"]) < 1.0 and dev["V(p,m)"] < 0.05, dev


def test_pfc_floating_rail_follows_the_fixed_step_while_the_boost_idles():
    """A DCM boost PFC at 65 kHz from 325 V on the link: after each pulse's current has died the bridge carries
    only leakage, which reverses as the line falls; the bridge diodes must then turn off and leave the DC - rail
    to the off conductances (-85 to -103 V in the pauses before the zero crossing at 10 ms; held on, they kept it at
    0 V). The rail's lowest value in the last millisecond within 15 V of the fixed step's: the fixed step itself
    moves it by 12 V between T/2000 and T/8000, since the rail integrates the leakage from an instant that a
    reversal of 1e-7 A decides."""
    T = 1.0 / 65e3
    t0, t_end = 9.0e-3, 10.0e-3
    b = pfc_front_end(None)
    names = b.state_var_names()
    pwm = lambda: tv.NativePwm2Switch(T, 0.3, b.graph.num_switches, True)
    r = engine_run(b, pwm(), t_end, charged_link_x0(b, "V(o,m)", 325.0), dt_max=T / 20)
    t_f, s_f = fixed_arrays(fixed_run(b, pwm(), t_end, T / 2000, {"V(o)": 325.0}))
    rail = quantity(names, r["states_full"], "V(m)")[r["times"] >= t0]
    rail_f = quantity(names, s_f, "V(m)")[t_f >= t0]
    assert rail_f.min() < -80.0
    assert rail.min() == pytest.approx(rail_f.min(), abs=15.0)
    link = quantity(names, r["states_full"], "V(o,m)")
    assert link[-1] == pytest.approx(quantity(names, s_f, "V(o,m)")[-1], abs=0.05)


# ---- an H-bridge into a floating diode bridge: the inductor's current dies at a tie ----------------------------

def pwm_channels(b, channels):
    """Switch function of PWM channels (switch, frequency, duty, phase)."""
    n = b.graph.num_switches
    return tv.make_combined_switch_fn(
        n, [tv.make_pwm_switch_fn(f, duty, b.switch_index_of(name), n, phase) for name, f, duty, phase in channels])


def h_bridge_into_bridge(v, switches, inductance, diodes, c, r):
    """v into an H-bridge (S1 "in"-"p", S2 "p"-0, S3 "in"-"q", S4 "q"-0; (g_on, g_off) each), an inductor from "p"
    to "ac", and a bridge (D1 "ac"-"dp", D2 "q"-"dp", D3 "dn"-"ac", D4 "dn"-"q"; (g_on, g_off, V_th) each)
    charging C with R across it: the link reaches the rest only through the diodes."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v)
    for (name, a, k), (g_on, g_off) in zip((("S1", "in", "p"), ("S2", "p", "0"), ("S3", "in", "q"),
                                            ("S4", "q", "0")), switches):
        b.add_switch(name, a, k, g_on, g_off)
    b.add_inductor("L1", "p", "ac", inductance)
    for (name, a, k), (g_on, g_off, v_th) in zip((("D1", "ac", "dp"), ("D2", "q", "dp"), ("D3", "dn", "ac"),
                                                  ("D4", "dn", "q")), diodes):
        b.add_diode(name, a, k, g_on, g_off, v_th)
    b.add_capacitor("C1", "dp", "dn", c)
    b.add_resistor("R1", "dp", "dn", r)
    return b


def h_bridge_family(seed):
    """A seeded family: 5 to 100 V; switches 100 S to 2 kS on, 1 nS to 0.6 uS off; 10 uH to 1 mH; diodes 10 S to
    2 kS on, 1 nS to 0.6 uS off, V_th 0, 0.3 or 0.7 V; 0.1 to 10 uF with 1 to 100 ohm; each switch at its own duty
    and phase at one frequency of 10 to 50 kHz. Returns the builder, the period and the PWM channels."""
    rng = np.random.default_rng(seed)
    lu = lambda lo, hi: 10 ** rng.uniform(lo, hi)
    v = rng.uniform(5.0, 100.0)
    switches = [(lu(2, 3.3), lu(-9, -6.2)) for _ in range(4)]
    inductance = lu(-5, -3)
    diodes = [(lu(1, 3.3), lu(-9, -6.2), float(rng.choice([0.0, 0.3, 0.7]))) for _ in range(4)]
    b = h_bridge_into_bridge(v, switches, inductance, diodes, lu(-7, -5), lu(0, 2))
    f = lu(4, 4.7)
    return b, 1.0 / f, [(s, f, rng.uniform(0.1, 0.9), rng.uniform(0.0, 1.0) / f) for s in ("S1", "S2", "S3", "S4")]


# Two circuits that chattered: (f, V, switches, L, diodes, C, R, channels as (switch, multiple of f, duty, phase in
# T/200)). In "a" the current an off diode leaks (0.6 uA at 2 V) reappears, as the inductor's current dies, in a
# conducting diode with 300 times less leakage of its own.
H_BRIDGE_CASES = {
    "a": (33646.506752115594, 65.2377768670286,
          [(539.32, 4.0094e-7), (250.32, 3.7294e-8), (191.50, 4.7827e-9), (1301.3, 1.9217e-7)], 7.368298e-4,
          [(120.44, 1.0469e-9, 0.0), (202.86, 1.9751e-7, 0.3), (331.74, 9.0119e-9, 0.7), (181.67, 3.1689e-7, 0.0)],
          5.021868639831461e-07, 77.18505245354606,
          [("S1", 2, 0.3, 23.333333), ("S2", 2, 0.36, 42.333333), ("S3", 1, 0.595, 167.333333),
           ("S4", 4, 0.6, 15.333333)]),
    "b": (44435.27956534768, 9.735888896953833,
          [(365.30, 3.0029e-7), (1651.8, 4.8638e-8), (990.68, 1.2147e-9), (201.62, 6.2501e-7)], 1.3006789e-5,
          [(325.07, 6.5397e-9, 0.0), (333.80, 2.9194e-8, 0.0), (10.541, 1.5618e-8, 0.7), (72.554, 6.4964e-7, 0.0)],
          3.6530363683329655e-06, 0.8362985011713377,
          [("S1", 4, 0.26, 14.333333), ("S2", 1, 0.4, 61.333333), ("S3", 1, 0.785, 129.333333),
           ("S4", 2, 0.5, 85.333333)]),
}


def h_bridge_case(name):
    f, v, switches, inductance, diodes, c, r, channels = H_BRIDGE_CASES[name]
    T = 1.0 / f
    b = h_bridge_into_bridge(v, switches, inductance, diodes, c, r)
    return b, T, [(s, m * f, duty, k * T / 200) for s, m, duty, k in channels]


@pytest.mark.parametrize("chunk", range(4))
def test_h_bridge_into_floating_bridge_runs_without_chatter(chunk):
    """Over 40 periods at the default dt_max and at T/500, every circuit of the family runs to its end. Where the
    inductor's current dies, the bridge diodes tie at zero current; decided on the state before the event's
    projection, the current a diode leaks as it turns off read as one that its neighbour must catch, and the
    diodes took turns until the chatter guard stopped the run (5 of these 100 seeds)."""
    for seed in range(chunk, 100, 4):
        b, T, channels = h_bridge_family(seed)
        for kw in ({}, {"dt_max": T / 500}):
            r = engine_run(b, pwm_channels(b, channels), 40 * T, **kw)
            assert r["times"][-1] == pytest.approx(40 * T, rel=1e-12), (seed, kw)


@pytest.mark.parametrize("case", ["a", "b", 36, 55, 57, 79])
def test_h_bridge_into_floating_bridge_follows_the_fixed_step(case):
    """Over 40 periods at dt_max = T/500 against the fixed step at T/20000: the link voltage within 1 % of its peak
    everywhere, and the means of the link voltage and the inductor current within 0.5 % of their peaks (the fixed
    step's own change from T/4000 is 0.1 %; an instant's shift of an edge of the inductor's current reads as
    most of its peak, so its trace is compared through its mean)."""
    b, T, channels = h_bridge_case(case) if isinstance(case, str) else h_bridge_family(case)
    t_end = 40 * T
    r = engine_run(b, pwm_channels(b, channels), t_end, dt_max=T / 500)
    t_f, s_f = fixed_arrays(fixed_run(b, pwm_channels(b, channels), t_end, T / 20000))
    names = b.state_var_names()
    for what in ("V(dp,dn)", "I(L1)"):
        y, y_f = quantity(names, r["states_full"], what), quantity(names, s_f, what)
        peak = np.max(np.abs(y_f))
        assert peak > 0.0
        assert abs(average(r["times"], y, t_end) - average(t_f, y_f, t_end)) < 5e-3 * peak, what
        if what.startswith("V"):
            assert np.max(np.abs(y - np.interp(r["times"], t_f, y_f))) < 1e-2 * peak


# ---- a conducting diode whose current reverses -------------------------------------------------------------------

def buck_with_diode_across_the_inductor():
    """90 V, S1 200 S / 40 nS; L1 40 uH from sw to out with D2 (700 S / 0.8 uS / 0.7 V) across it; 2 uF and 20 ohm.
    When S1 opens the inductor current reverses D2, which must turn off: I(L1) then only carries what the off
    conductances leak (a few tenths of a microampere)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 90.0)
    b.add_switch("S1", "in", "sw", 200.0, 40e-9)
    b.add_inductor("L1", "sw", "out", 40e-6)
    b.add_diode("D2", "sw", "out", 700.0, 0.8e-6, 0.7)
    b.add_capacitor("C1", "out", "0", 2e-6)
    b.add_resistor("R1", "out", "0", 20.0)
    return b


def test_a_diode_is_not_held_on_against_its_current():
    f = 40e3
    T = 1.0 / f
    b = buck_with_diode_across_the_inductor()
    sw = gates(b, f, ("S1", 0.66, 17.17e-6))
    r = engine_run(b, sw, 10 * T, dt_max=T / 125)
    t_f, s_f = fixed_arrays(fixed_run(b, gates(b, f, ("S1", 0.66, 17.17e-6)), 10 * T, T / 20000))
    names = b.state_var_names()
    i_f = quantity(names, s_f, "I(L1)")
    i_e = quantity(names, r["states_full"], "I(L1)")
    t = r["times"]
    for k in range(4, 9):  # the middle half of each off interval
        off = (t > k * T + 17.17e-6 + 0.745 * T) & (t < k * T + 17.17e-6 + 0.915 * T)
        off_f = (t_f > k * T + 17.17e-6 + 0.745 * T) & (t_f < k * T + 17.17e-6 + 0.915 * T)
        assert off.sum() > 2
        assert np.max(np.abs(i_e[off])) < 1e-6, k
        assert np.max(np.abs(i_f[off_f])) < 1e-6, k


def series_inductors_beside_a_stiff_switch():
    """The series inductors, and elsewhere 1 kV across a closed switch of 1e6 S in series with 1 kOhm (1 A): the
    largest voltage over the largest conductance would make 1e9 A of a circuit that carries at most 10 A."""
    b = series_inductors()
    b.add_voltage_source("V2", "hv", "0", 1e3)
    b.add_switch("S1", "hv", "x", 1e6, 1e-9)
    b.add_resistor("R2", "x", "0", 1e3)
    return b


def injection(b, into):
    """b_extra_fn with the given entries at the given nodes (in the source vector's sign: a current drawn)."""
    names, n = b.state_var_names(), b.pool.state_size(b.graph)
    e = np.zeros(n)
    for node, amps in into.items():
        e[names.index(f"V({node})")] = amps
    return lambda t: e.copy()


BUILDER_RUNS = [tv.run_ped_native_builder, tv.run_bdf2_native_builder, tv.run_auto_native_builder]


@pytest.mark.parametrize("into", [{"mid": 1e-6}, {"mid": 1e-12}, {"mid": 1e-12, "a": 1e3}],
                         ids=["1 uA", "1e-12 A", "1e-12 A beside 1 kA"])
@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
def test_a_net_current_into_the_tied_node_is_refused_where_the_fixed_step_carries_it(run, into):
    """The fixed step carries a net current drawn from "mid" (I(L1) - I(L2) follows it from the first step); the
    engine, which holds that difference fixed, refuses it whatever the currents elsewhere, rather than dropping
    it."""
    b = series_inductors_beside_a_stiff_switch()
    extra = injection(b, into)
    names = b.state_var_names()
    closed = mask(b.graph.num_switches, [0])
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: closed,
                         b_extra_fn=extra)
    first = np.asarray(r.states)[1]
    assert first[names.index("I(L1)")] - first[names.index("I(L2)")] == pytest.approx(into["mid"], rel=1e-3)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn=extra)
    with pytest.raises(ValueError, match=f"b_extra_fn injects a net current of {into['mid']:.6g} A .* 'mid'"):
        run(ad, lambda t: closed, np.zeros(2), 5e-3)


# (circuit's volts, start, I(L1) at 5 ms, net amps injected into "mid", refused)
BELOW_ROUNDING = [(8.0, "settled", 8.0, amps, refused) for amps, refused in
                  [(1e-300, False), (1e-15, False), (1e-13, False), (1e-12, True), (1e-6, True)]]
BELOW_ROUNDING += [(7.0, "at rest", 7.0 * -np.expm1(-5e-3 / 3e-3), amps, refused) for amps, refused in
                   [(1e-290, False), (1e-16, False), (1e-12, True), (1e-6, True)]]


@pytest.mark.parametrize("volts, start, end, amps, refused", BELOW_ROUNDING,
                         ids=[f"{c[1]}-{c[3]:g} A" for c in BELOW_ROUNDING])
@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
def test_a_net_current_below_the_rounding_of_the_circuits_currents_runs(run, volts, start, end, amps, refused):
    """A net current into "mid" within the rounding of the circuit's own currents changes no representable sum,
    and the run equals the one without it; beyond that it is refused, from the first step. Settled at 8 A (8 V
    over 1 Ohm), the series inductors carry 16 A together (64 eps of it: 2.3e-13 A); the last round but one
    refused even 1e-300 A there. At rest they carry nothing, but 7 V over 1 Ohm drives them to 7 A (64 eps of it:
    1e-13 A); the last round refused even 1e-290 A at t = 0. At rest the current rises as 7 A·(1 - exp(-t R / 3 mH))."""
    x0 = np.full(2, volts) if start == "settled" else np.zeros(2)

    def go(extra):
        b = series_inductors(volts)
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn=extra)
        return run(ad, Constant(b.graph.num_switches), x0, 5e-3)

    b = series_inductors(volts)
    extra = injection(b, {"mid": amps})
    if refused:
        with pytest.raises(ValueError, match=f"b_extra_fn injects a net current of {amps:.6g} A .* 'mid'"):
            go(extra)
        return
    none = go(injection(b, {}))
    r = go(extra)
    np.testing.assert_array_equal(r["states_full"], none["states_full"])
    np.testing.assert_allclose(r["states_full"][-1, b.state_var_names().index("I(L1)")], end,
                               rtol=1e-10 if start == "settled" else 1e-6)


@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
def test_a_net_current_meant_into_a_filters_tied_node_is_refused_from_rest(run):
    """48 V through 1 mOhm, L1 and L2 into 100 uF and 2 Ohm: the sources drive 24 A (the load's), not the 48 kA of
    48 V over the 1 mOhm alone, so 1e-10 A into "mid" is far beyond rounding and refused at the start."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 48.0)
    b.add_resistor("R1", "in", "a", 1e-3)
    b.add_inductor("L1", "a", "mid", 47e-6)
    b.add_inductor("L2", "mid", "out", 10e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Ro", "out", "0", 2.0)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool),
                                         b_extra_fn=injection(b, {"mid": 1e-10}))
    with pytest.raises(ValueError, match="b_extra_fn injects a net current of 1e-10 A .* 'mid'"):
        run(ad, Constant(b.graph.num_switches), np.zeros(3), 1e-4)


def series_inductors_through_a_group():
    """10 V, 1 Ohm, L1 1 mH into m1; m1, m2 and m3 joined by two 1 Ohm resistors; L2 2 mH from m3 to ground: one
    node group tied to the rest only through L1 and L2."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_inductor("L1", "a", "m1", 1e-3)
    b.add_resistor("R2", "m1", "m2", 1.0)
    b.add_resistor("R3", "m2", "m3", 1.0)
    b.add_inductor("L2", "m3", "0", 2e-3)
    return b


@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
def test_currents_between_the_nodes_of_a_tied_group_are_carried(run):
    """0.1 A into m1, 0.2 A into m2 and 0.3 A out of m3 add up to the rounding of those entries (5.6e-17 A), not
    to zero: the group's net is nil and the run goes on. The injections flow through R2 and R3 alone, so one
    current I = 3.2 A (1 - exp(-t / 1 ms)) runs through both inductors (10 V less 0.4 V over 3 Ohm, 3 mH), and
    v(m1) - v(m2) = I + 0.1 V."""
    b = series_inductors_through_a_group()
    names = b.state_var_names()
    extra = injection(b, {"m1": -0.1, "m2": -0.2, "m3": 0.3})  # the source vector's sign: a current drawn
    assert extra(0.0).sum() != 0.0
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn=extra)
    full = run(ad, Constant(b.graph.num_switches), np.zeros(2), 5e-3)["states_full"][-1]
    i = 3.2 * (1.0 - math.exp(-5.0))
    # 1e-5: Dormand-Prince at rtol 1e-6; BDF2 at its default 1 us step over tau = 1 ms.
    assert full[names.index("I(L1)")] == pytest.approx(i, rel=1e-5)
    assert full[names.index("I(L2)")] == pytest.approx(i, rel=1e-5)
    assert full[names.index("V(m1)")] - full[names.index("V(m2)")] == pytest.approx(i + 0.1, rel=1e-5)


# ---- a capacitor tied only by diodes, commutating at gate edges --------------------------------------------------

def capacitor_between_diodes():
    """40 V at n1; S1 n2-0 (100 S / 7 nS); D1 n3->n2 (900 S / 50 nS / 0.7 V); S2 n4-n1 (500 S / 10 nS); 1 A into n2;
    C1 10 uF from x1 to n3; D2 x1->n4 (800 S / 50 nS / 0.3 V). C1 reaches the rest only through D1 and D2, and
    every commutation of either falls on an edge of S1 or S2."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 40.0)
    b.add_switch("S1", "n2", "0", 100.0, 7e-9)
    b.add_diode("D1", "n3", "n2", 900.0, 50e-9, 0.7)
    b.add_switch("S2", "n4", "n1", 500.0, 10e-9)
    b.add_current_source("I1", "n2", "0", 1.0)
    b.add_capacitor("C1", "x1", "n3", 10e-6)
    b.add_diode("D2", "x1", "n4", 800.0, 50e-9, 0.3)
    return b


def test_decisions_at_gate_edges_on_a_capacitor_tied_only_by_diodes():
    """Mean of V(x1) - V(n3) over the last four of five periods: the fixed-step run at T/20000 gives -1.4484 V;
    within 0.5 %."""
    f = 50e3
    T = 1.0 / f
    channels = (("S1", 0.59, (18 + 1 / 3) * T / 200), ("S2", 0.57, (2 + 1 / 3) * T / 200))
    b = capacitor_between_diodes()
    r = engine_run(b, gates(b, f, *channels), 5 * T, dt_max=T / 500)
    t_f, s_f = fixed_arrays(fixed_run(b, gates(b, f, *channels), 5 * T, T / 20000))
    names = b.state_var_names()

    def mean_last_four(t, v):
        m = t >= T
        return np.trapezoid(v[m], t[m]) / (t[m][-1] - t[m][0])

    ref = mean_last_four(t_f, quantity(names, s_f, "V(x1,n3)"))
    assert ref == pytest.approx(-1.4484, abs=5e-4)
    assert mean_last_four(r["times"], quantity(names, r["states_full"], "V(x1,n3)")) == pytest.approx(ref, rel=5e-3)


@pytest.mark.parametrize("into, refused", [("mid", True), ("a", False), (None, False)],
                         ids=["into the tied node", "beside it", "nothing"])
def test_a_source_vector_into_a_node_tied_only_by_inductors_is_refused(into, refused):
    """The steps hold the two inductors' currents equal; a b_extra_fn that gives "mid" a net current would
    change that and be dropped without a word, so the run refuses it, naming the node. An injection elsewhere
    runs: the entry of 1 mA at "a" (a current drawn from the node, in the source vector's sign) takes 1 mA from
    the final current V/R, with the same 3 ms time constant."""
    b = series_inductors()
    names = b.state_var_names()
    n = b.pool.state_size(b.graph)

    def extra(t):
        e = np.zeros(n)
        if into is not None:
            e[names.index(f"V({into})")] = 1e-3
        return e

    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn=extra)
    run = lambda: tv.run_ped_native_builder(ad, Constant(b.graph.num_switches), np.zeros(2), 5e-3)
    if refused:
        with pytest.raises(ValueError, match="b_extra_fn injects a net current of 0.001 A .* around 'mid'"):
            run()
        return
    r = run()
    i1 = r["states_full"][-1, names.index("I(L1)")]
    injected = 1e-3 if into == "a" else 0.0
    assert i1 == pytest.approx((10.0 - injected) * (1.0 - math.exp(-5e-3 / 3e-3)), rel=1e-6)
