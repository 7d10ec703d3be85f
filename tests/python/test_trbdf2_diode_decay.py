"""TR-BDF2's decisions on a conducting diode whose current decays through a capacitor faster than the steps the
error control allows, and the commutation records: each result is checked against a closed form or a fixed-step
run at a small step."""
import collections
import functools
import math

import numpy as np
import pytest

import _tarvex as tv

RTOLS = [1e-3, 1e-5, 1e-7]


def trbdf2(b, t_end, switch_fn=None, rtol=1e-5, atol=1e-9, h_max=0.0):
    n = b.graph.num_switches
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, rtol, atol, 0.0, h_max,
                                   switch_fn or (lambda t: tv.SwitchStateMask(n)))


def col(b, r, name):
    return np.asarray(r.states)[:, b.state_var_names().index(name)]


def events(r):
    return [(e.t_estimated, e.branch_id, e.new_state) for e in r.commutation_events]


# ---- a charging capacitor's diode that a switch edge turns off ------------------------------------------------
# D1 charges C3 with C3/g_on = 75 ns while the steps grow to hundreds of ns; its current then decays toward a
# few nA and stays forward until S1 closes at 30.7 us and lifts x2 above n1.

F_SW = 12096.163292625162


def charging_diode():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 8.0)
    b.add_diode("D1", "n1", "x2", 40.0, 8e-7, 0.7)
    b.add_capacitor("C3", "x2", "n4", 3e-6)
    b.add_capacitor("C1", "n3", "0", 5e-6)
    b.add_resistor("R2", "n4", "n3", 7.0)
    b.add_switch("S1", "n4", "0", 300.0, 9e-9)
    b.add_inductor("L1", "0", "n4", 2e-4)
    T = 1.0 / F_SW
    sw = tv.make_pwm_switch_fn(2 * F_SW, 0.67, b.switch_index_of("S1"), b.graph.num_switches,
                               (74 + 1 / 3) * T / 200)
    return b, sw, 5 * T


@pytest.fixture(scope="module")
def charging_diode_reference():
    b, sw, t_end = charging_diode()
    dt = t_end / 5 / 20000
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), sw)
    offs = [t for t, _, on in events(r) if not on]
    assert len(offs) == 1 and offs[0] == pytest.approx(30.7e-6, rel=1e-3)
    return np.array(r.times), col(b, r, "I(L1)"), offs[0]


@pytest.mark.parametrize("rtol", RTOLS)
def test_decaying_forward_current_keeps_the_diode_on_until_the_edge(charging_diode_reference, rtol):
    t_ref, i_ref, t_off = charging_diode_reference
    b, sw, t_end = charging_diode()
    r, _ = trbdf2(b, t_end, sw, rtol=rtol, atol=1e-8)
    got = events(r)
    assert [on for _, _, on in got] == [False]
    assert got[0][0] == pytest.approx(t_off, rel=1e-2)
    t = np.array(r.times)
    # Off early, I(L1) is 19 % of its peak away from the reference; the interpolation of the reference costs 0.2 %.
    dev = np.max(np.abs(col(b, r, "I(L1)") - np.interp(t, t_ref, i_ref)))
    assert dev <= 1e-2 * np.max(np.abs(i_ref))


# ---- a seeded family: V -> diode -> C, the diode's current decaying with tau = C/g_on --------------------------

def decay_case(seed):
    rng = np.random.default_rng(seed)
    return dict(V=rng.uniform(2.0, 50.0), g=10 ** rng.uniform(0.0, 2.5), tau=10 ** rng.uniform(-8.0, -5.0),
                v_th=rng.uniform(0.0, 0.7), ratio=10 ** rng.uniform(3.0, 8.0))


def decay_circuit(c, load):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", c["V"])
    b.add_diode("D1", "a", "x", c["g"], c["g"] * 1e-8, c["v_th"])
    b.add_capacitor("C1", "x", "0", c["tau"] * c["g"])
    load(b)
    return b


@pytest.mark.parametrize("rtol", RTOLS)
@pytest.mark.parametrize("seed", range(8))
def test_diode_whose_forward_current_decays_to_a_trickle_stays_on(seed, rtol):
    # A load R = ratio/g leaves a forward current of V/R at the end: the diode conducts throughout, and
    # V(x) = V·gR/(1 + gR)·(1 - exp(-t/tau')) with tau' = C/(g + 1/R). Steps of up to 20 tau cross the decay.
    c = decay_case(seed)
    R = c["ratio"] / c["g"]
    b = decay_circuit(c, lambda b: b.add_resistor("R1", "x", "0", R))
    t_end = 3 * c["tau"] * math.log1p(c["ratio"])
    r, _ = trbdf2(b, t_end, rtol=rtol, atol=rtol * 1e-3, h_max=20 * c["tau"])
    assert events(r) == []
    g_tot = c["g"] + 1.0 / R
    want = c["V"] * c["g"] / g_tot * (1.0 - math.exp(-t_end * g_tot / (c["tau"] * c["g"])))
    assert col(b, r, "V(x)")[-1] == pytest.approx(want, rel=10 * rtol)


@pytest.mark.parametrize("rtol", [1e-5, 1e-7])
@pytest.mark.parametrize("seed", range(8))
def test_diode_whose_current_decays_through_zero_turns_off_once_where_it_crosses(seed, rtol):
    # A current I = gV/ratio into x: the diode's current (gV + I)·exp(-t/tau) - I crosses zero at
    # t* = tau·ln(1 + ratio), in the tail of a decay that steps of 20 tau do not resolve. (A moderate ratio: the
    # crossing moves by rtol·ratio·tau per relative error rtol in V(x).)
    c = dict(decay_case(seed), ratio=10 ** np.random.default_rng(seed + 100).uniform(2.0, 3.0))
    b = decay_circuit(c, lambda b: b.add_current_source("I1", "x", "0", c["g"] * c["V"] / c["ratio"]))
    t_star = c["tau"] * math.log1p(c["ratio"])
    r, _ = trbdf2(b, 2 * t_star, rtol=rtol, atol=rtol * 1e-3, h_max=20 * c["tau"])
    got = events(r)
    assert [on for _, _, on in got] == [False]
    assert got[0][0] == pytest.approx(t_star, rel=1e-2)


# ---- commutation records of a half-bridge LLC with a centre-tapped rectifier -----------------------------------

def llc():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 400.0)
    b.add_switch("S1", "in", "sw", 100.0, 1e-9)
    b.add_switch("S2", "sw", "0", 100.0, 1e-9)
    b.add_inductor("Lr", "sw", "a", 50e-6)
    b.add_capacitor("Cr", "a", "p", 50e-9)
    b.add_multi_winding_transformer("T1", [("p", "0", 250e-6), ("s1", "0", 250e-6 / 16), ("0", "s2", 250e-6 / 16)])
    b.add_diode("D1", "s1", "out", 100.0, 1e-9, 0.0)
    b.add_diode("D2", "s2", "out", 100.0, 1e-9, 0.0)
    b.add_capacitor("Co", "out", "0", 200e-6)
    b.add_resistor("RL", "out", "0", 100.0)
    return b


@pytest.mark.parametrize("f_sw, rtol", [(130e3, 1e-6), (130e3, 1e-4), (80e3, 1e-4), (80e3, 1e-6)])
def test_llc_records_say_what_the_rectifier_diodes_did(f_sw, rtol):
    # Every record changes its diode's flag: no on/off pair of one diode at one instant, no turn-on lost where
    # the rectifier commutes on a gate edge; replaying the records ends on the flags of the final snapshot.
    b = llc()
    T = 1.0 / f_sw
    pwm = tv.NativePwm2Switch(T, 0.5, b.graph.num_switches, True)
    r, stats = trbdf2(b, 40 * T, pwm, rtol=rtol, h_max=T / 20)
    got = events(r)
    assert stats["n_diode_events"] == len(got)
    assert max(collections.Counter((t, br) for t, br, _ in got).values()) == 1
    diodes = [b.branch_id_of("D1"), b.branch_id_of("D2")]
    final = dict(zip(diodes, r.final_snapshot.diode_on))
    for d in diodes:
        flags = [on for _, br, on in got if br == d]
        assert len(flags) >= 40  # each diode conducts once per period
        assert all(a != b for a, b in zip(flags, flags[1:]))
        assert flags[-1] == final[d]
    # The half-wave conduction intervals each diode's records describe add up to about half the run.
    for d in diodes:
        ts = [t for t, br, _ in got if br == d]
        on_time = sum(t1 - t0 for (t0, _, on), t1 in zip([e for e in got if e[1] == d], ts[1:]) if on)
        assert 0.3 < on_time / (40 * T) < 0.5


# ---- a Y-capacitor across a slow-leg diode of a totem-pole PFC ------------------------------------------------
# 120 V rms, 60 Hz; a fast leg of two switches with antiparallel diodes, a slow leg of two diodes, 150 µH, 100 µF
# and 1.2 kΩ, a fixed on-time at 60 kHz; 4.7 nF from an output rail to the grounded neutral. In DCM the inductor's
# current reaches zero with the slow-leg diode across that capacitor at its threshold. From the positive rail: the
# step after it, started from the derivatives of the conduction before, contradicted that diode's flag however
# often it was tried ("the diode flags do not settle", a few ms in). From the negative rail: the diode's current,
# driven through zero, was taken for the stages' overshoot of a decay, and the steps halved to picoseconds or
# landed a fixed distance short of the crossing every time ("max_steps exhausted" at 4.3 ms).
# At 230 V with 2.2 nF and 600 Ohm, past the line's zero crossing, the capacitor sits at a few microvolts across the
# conducting slow-leg diode, beside the 100 uF output capacitor at 680 V: the rounding of that capacitor's charge is
# nanovolts on the small one at every step length, and an atol of 1e-9 V made the steps shrink to femtoseconds and
# stay there ("max_steps exhausted" at 4.19 ms).

PFC_T_END = 0.02
PFC_PERIOD = 1.0 / 60e3


def totem_pole_pfc(y_rail, v_rms=120.0, c_y=4.7e-9, r_load=1.2e3):
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vac", "L", "0", 0.0, v_rms * math.sqrt(2.0), 60.0, 1.5 * math.pi)
    b.add_inductor("Lb", "L", "sw", 150e-6)
    b.add_switch("Sh", "sw", "P", 100.0, 1e-9)
    b.add_diode("Dsh", "sw", "P", 100.0, 1e-9, 0.0)
    b.add_switch("Sl", "M", "sw", 100.0, 1e-9)
    b.add_diode("Dsl", "M", "sw", 100.0, 1e-9, 0.0)
    b.add_diode("Dh", "0", "P", 100.0, 1e-9, 0.0)
    b.add_diode("Dl", "M", "0", 100.0, 1e-9, 0.0)
    b.add_capacitor("Co", "P", "M", 100e-6)
    b.add_resistor("RL", "P", "M", r_load)
    b.add_capacitor("Cy", y_rail, "0", c_y)
    return b


def pfc_schedule(b, t_on):
    """The low switch boosts while the line is positive, the high one while it is negative."""
    n = b.graph.num_switches
    hi, lo = b.switch_index_of("Sh"), b.switch_index_of("Sl")

    def fn(t):
        m = tv.SwitchStateMask(n)
        if t % PFC_PERIOD < t_on:
            m.set(lo if math.sin(2.0 * math.pi * 60.0 * t + 1.5 * math.pi) >= 0.0 else hi, True)
        return m

    return fn


def pfc_output(b, r):
    names = b.state_var_names()
    x = np.asarray(r.states)
    v = x[:, names.index("V(P)")] - x[:, names.index("V(M)")]
    return np.interp(np.linspace(PFC_T_END - 1.0 / 60.0, PFC_T_END, 4001), np.asarray(r.times), v).mean()


@functools.lru_cache(maxsize=None)
def pfc_fixed_step(y_rail, t_on, board):
    b = totem_pole_pfc(y_rail, *board)
    dt = 20e-9
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, PFC_T_END, dt), pfc_schedule(b, t_on))
    return pfc_output(b, r)


US_BOARD = (120.0, 4.7e-9, 1.2e3)
EU_BOARD = (230.0, 2.2e-9, 600.0)


@pytest.mark.parametrize("y_rail, t_on, board", [("P", 3e-6, US_BOARD), ("P", 6e-6, US_BOARD), ("M", 3e-6, US_BOARD),
                                                 ("M", 6e-6, US_BOARD), ("M", 2e-6, EU_BOARD), ("P", 2e-6, EU_BOARD)])
@pytest.mark.parametrize("rtol", [1e-4, 1e-6])
def test_totem_pole_pfc_with_a_y_capacitor_runs_and_agrees(y_rail, t_on, board, rtol):
    b = totem_pole_pfc(y_rail, *board)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, PFC_T_END, rtol, 1e-9,
                                   0.0, PFC_PERIOD / 20, pfc_schedule(b, t_on))
    assert pfc_output(b, r) == pytest.approx(pfc_fixed_step(y_rail, t_on, board), rel=2e-3)


# ---- a diode at a zero-current tie in a loop without a source ------------------------------------------------
# L1 straight across the source, so I(L1) = V·t/L1; the L2-D1-S1-R2 loop has no source, so I(L2) = 0 and D1 sits at
# its tie for the whole run, its voltage rounding noise that L2's companion lifts at short steps. A landing on that
# noise turned D1 on, the consistency loop turned it off again, and the step stayed at a few h_min for good
# ("max_steps exhausted").
TIE_V, TIE_L1, TIE_F = 46.86075887332522, 1.970060984887218e-05, 95306.31223024928


@pytest.mark.parametrize("rtol, atol", [(1e-3, 1e-6), (1e-5, 1e-8), (1e-7, 1e-10)])
def test_diode_at_a_zero_current_tie_does_not_stall_the_run(rtol, atol):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", TIE_V)
    b.add_diode("D1", "n2", "n1", 46.367382949742996, 2.186608579133358e-09, 0.0)
    b.add_diode("D2", "n1", "n3", 403.15232608205423, 1.416467315371161e-07, 0.0)
    b.add_switch("S1", "n4", "n2", 8507.00069405771, 1.1960944233290337e-09)
    b.add_resistor("R1", "n1", "0", 101.47853172718628)
    b.add_resistor("R2", "n4", "n1", 0.8756088911154182)
    b.add_inductor("L1", "n1", "0", TIE_L1)
    b.add_inductor("L2", "n1", "n2", 0.0002224977125575097)
    g, p = b.graph, b.pool
    T = 1 / TIE_F
    sw = tv.make_pwm_switch_fn(4 * TIE_F, 0.42, b.switch_index_of("S1"), g.num_switches, (42 + 1 / 3) * T / 200)
    r, st = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, 40 * T, rtol, atol, 0.0, 0.0, sw)
    t = np.asarray(r.times)
    x = np.asarray(r.states)
    names = b.state_var_names()
    assert t[-1] == pytest.approx(40 * T)
    assert np.abs(x[:, names.index("I(L1)")] - TIE_V * t / TIE_L1).max() < 1e-9 * TIE_V * t[-1] / TIE_L1
    assert np.abs(x[:, names.index("I(L2)")]).max() < 1e-9
    assert st["n_accept"] < 100_000
