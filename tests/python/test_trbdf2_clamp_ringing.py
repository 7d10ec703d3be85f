"""TR-BDF2 on flybacks with a clamp diode across the secondary whose threshold lies above the voltage the primary
reflects during the on-time (k·n·V_in): the clamp never conducts, so the run must match the fixed step and record no
clamp commutation. When the output diode turns off, the secondary's leakage inductance, carried by off conductances
alone, is a mode of femtoseconds; the trapezoidal stage of a longer step rings to the mirror image of its jump
(about twice k·n·V_in), which must not count as a clamp crossing."""
import numpy as np
import pytest

import _tarvex as tv

T_SW = 1e-5
V_IN = 24.0
T_END = 2e-4


def build(k, n, v_clamp, g_clamp):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, n * n * 200e-6, k)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_resistor("Rsnub", "d", "snub", 100.0)
    b.add_capacitor("Csnub", "snub", "0", 2.2e-9)
    b.add_diode("D1", "x", "out", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cout", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 10.0)
    b.add_diode("D2", "0", "x", g_clamp, 1e-9, v_clamp)
    return b


def last_period_average(b, r, t_end):
    t = np.asarray(r.times)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(out)")]
    return np.interp(np.linspace(t_end - T_SW, t_end, 2001), t, v).mean()


def clamp_events(b, r):
    clamp = b.branch_id_of("D2")
    return [e for e in r.commutation_events if e.branch_id == clamp]


def seeded_family(seed, count):
    rng = np.random.default_rng(seed)
    cases = []
    for _ in range(count):
        k, n, duty = rng.uniform(0.97, 0.995), rng.uniform(0.3, 1.0), rng.uniform(0.2, 0.6)
        v_clamp = k * n * V_IN * rng.uniform(1.02, 1.2)
        cases.append((k, n, v_clamp, float(rng.choice([10.0, 100.0])), duty))
    return cases


CASES = seeded_family(20261215, 4)


def check_against_fixed_step(b, duty, t_end, rtols, atol_share=1.0, node=None, floor=None, after=0.0):
    """No clamp commutation, and the last period's V(out) within 0.2 % of the fixed step at 10 ns; with `node`, every
    sample of it after `after` above `floor`."""
    g, p = b.graph, b.pool
    dt = 10e-9
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    r_fixed = tv.run_transient(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt),
                               tv.NativePwm2Switch(T_SW, duty, g.num_switches, True))
    assert not clamp_events(b, r_fixed)
    ref = last_period_average(b, r_fixed, 0.25 * dt + t_end)
    for rtol in rtols:
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, rtol, rtol * atol_share, 0.0,
                                       T_SW / 20, tv.NativePwm2Switch(T_SW, duty, g.num_switches, True))
        assert not clamp_events(b, r), rtol
        assert last_period_average(b, r, t_end) == pytest.approx(ref, rel=2e-3), rtol
        if node is not None:
            v = np.asarray(r.states)[np.asarray(r.times) > after, b.state_var_names().index(node)]
            assert v.min() > floor, (rtol, v.min())


@pytest.mark.parametrize("k, n, v_clamp, g_clamp, duty", CASES)
def test_clamp_above_reflected_voltage_never_conducts(k, n, v_clamp, g_clamp, duty):
    check_against_fixed_step(build(k, n, v_clamp, g_clamp), duty, T_END, (1e-6, 1e-8, 1e-10), atol_share=1e-3)


# The example's flyback (k = 0.99, n = 0.5: 11.88 V reflected) with a 12 V clamp, 1 % above it.
@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
def test_example_flyback_with_a_clamp_one_percent_above_the_reflected_voltage(rtol):
    b = build(0.99, 0.5, 12.0, 10.0)
    g, p = b.graph, b.pool
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, T_END, rtol, rtol * 1e-3, 0.0, T_SW / 20,
                                   tv.NativePwm2Switch(T_SW, 0.4, g.num_switches, True))
    assert not clamp_events(b, r)


# ---- flybacks without a snubber --------------------------------------------------------------------------------
# Once the output diode turns off, the secondary's leakage is carried by off conductances alone (about 1e-16 s), and
# the short trapezoidal step that re-decides the flags there ends near the mirror image of the winding's 20 V jump.
# The flags follow a damped step instead; the crossing test of the next step must start from that same state, or a
# step whose ends both lie on the clamp's off side counts as a crossing and the clamp turns on from ringing.

T_BARE = 3e-3
RTOLS = (1e-4, 1e-6, 1e-8)


def bare_flyback(k, n, margin, clamp, duty, r_load):
    """V(x) swings between -k·n·V_in (S1 on) and V(out); the clamp conducts only below -margin·k·n·V_in."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, n * n * 200e-6, k)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_diode("D1", "x", "out", 100.0, 1e-9, 0.0)
    v_clamp = margin * k * n * V_IN
    if clamp == "diode":
        b.add_diode("D2", "0", "x", 100.0, 1e-9, v_clamp)
    else:  # a diode onto a source
        b.add_voltage_source("Vcl", "cl", "0", -v_clamp)
        b.add_diode("D2", "cl", "x", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cout", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", r_load)
    return b


def check_bare_flyback(k, n, margin, clamp, duty, r_load, rtols):
    """While S1 conducts V(x) sits at -k·n·V_in: no stored sample may lie 0.1 % below it (the first microsecond,
    whose step starts from no derivatives at all, aside). A sample past the clamp's threshold would turn it on."""
    check_against_fixed_step(bare_flyback(k, n, margin, clamp, duty, r_load), duty, T_BARE, rtols, node="V(x)",
                             floor=-1.001 * k * n * V_IN, after=1e-6)


# The reported case: k = 0.999, 11.99 V reflected, a clamp at 14.4 V; the fixed step gives 8.0135 V at 3 ms.
@pytest.mark.parametrize("k, margin", [(0.95, 1.01), (0.95, 1.2), (0.99, 1.01), (0.99, 1.2), (0.999, 14.4 / 11.988),
                                       (0.999, 2.0)])
@pytest.mark.parametrize("clamp", ["diode", "source"])
def test_clamp_across_a_bare_secondary_never_conducts(k, margin, clamp):
    check_bare_flyback(k, 0.5, margin, clamp, 0.4, 10.0, RTOLS)


def bare_family(seed, count):
    rng = np.random.default_rng(seed)
    return [(rng.uniform(0.95, 0.999), rng.uniform(0.3, 1.0), rng.uniform(1.01, 2.0),
             str(rng.choice(["diode", "source"])), rng.uniform(0.25, 0.55), float(rng.choice([5.0, 10.0, 40.0])))
            for _ in range(count)]


@pytest.mark.parametrize("k, n, margin, clamp, duty, r_load", bare_family(1512, 4))
def test_seeded_bare_flybacks_keep_their_clamp_off(k, n, margin, clamp, duty, r_load):
    check_bare_flyback(k, n, margin, clamp, duty, r_load, (1e-5, 1e-7))


# A clamp across the primary, above the input voltage, beside an RCD clamp on the drain. The primary sees V_in while
# S1 conducts and the reflected output (reversed) while it is off: V(d) never goes below ground.
@pytest.mark.parametrize("k, margin", [(0.95, 1.01), (0.99, 1.2), (0.999, 2.0)])
def test_clamp_across_the_primary_never_conducts(k, margin):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, 50e-6, k)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_diode("Dc", "d", "c", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cc", "c", "in", 100e-9)
    b.add_resistor("Rc", "c", "in", 2e3)
    b.add_diode("D1", "x", "out", 100.0, 1e-9, 0.0)
    b.add_voltage_source("Vcl", "cl", "d", margin * V_IN)
    b.add_diode("D2", "in", "cl", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cout", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 10.0)
    check_against_fixed_step(b, 0.4, T_BARE, RTOLS, node="V(d)", floor=-1e-3 * V_IN)


# ---- a full bridge into a diode rectifier ----------------------------------------------------------------------
# An H-bridge of switches with body diodes drives a transformer into a full-wave rectifier and an LC filter, with a
# clamp on the rectified node k above what the secondary can reach (k·V_in). At each gate edge the primary current
# moves to the body diodes and the secondary reverses: the leakage that off conductances alone carry swings the
# secondary's nodes through zero within picoseconds, and all four rectifiers take the filter's current, holding k a
# diode drop below ground. No step of the run resolves that swing; a crossing landed inside it stored k at minus the
# secondary voltage (-33 V to -48 V for k = 0.95 to 0.999).

V_BRIDGE = 48.0
T_BRIDGE = 2e-4


def full_bridge(k, clamp):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_BRIDGE)
    for name, a, c in (("S1", "in", "a"), ("S2", "a", "0"), ("S3", "in", "b"), ("S4", "b", "0")):
        b.add_switch(name, a, c, 100.0, 1e-9)
        b.add_diode("B" + name[1], c, a, 100.0, 1e-9, 0.0)
    b.add_transformer("T1", "a", "b", "s1", "s2", 200e-6, 200e-6, k)
    for name, a, c in (("R1", "s1", "k"), ("R2", "s2", "k"), ("R3", "0", "s1"), ("R4", "0", "s2")):
        b.add_diode(name, a, c, 100.0, 1e-9, 0.0)
    b.add_inductor("Lo", "k", "out", 50e-6)
    b.add_capacitor("Co", "out", "0", 47e-6)
    b.add_resistor("RL", "out", "0", 5.0)
    v_clamp = 1.2 * k * V_BRIDGE
    if clamp == "diode":
        b.add_diode("Dcl", "k", "0", 100.0, 1e-9, v_clamp)
    else:
        b.add_voltage_source("Vcl", "cl", "0", v_clamp)
        b.add_diode("Dcl", "k", "cl", 100.0, 1e-9, 0.0)
    n = b.graph.num_switches

    def mask(*names):
        m = tv.SwitchStateMask(n)
        for s in names:
            m.set(b.switch_index_of(s), True)
        return m

    # S1/S4 for 20 % of the period, dead time, S2/S3 for 20 %, dead time.
    sw = tv.NativeMultiMaskPwm(T_SW, [0.2, 0.5, 0.7, 1.0], [mask("S1", "S4"), mask(), mask("S2", "S3"), mask()])
    return b, sw


@pytest.mark.parametrize("k", [0.95, 0.99, 0.999])
@pytest.mark.parametrize("clamp", ["diode", "source"])
def test_full_bridge_rectified_node_stays_within_its_range(k, clamp):
    """V(k) lies between a diode drop below ground (under 0.5 V at the filter's 10 A) and k·V_in, the open secondary's
    voltage, at every stored sample; the clamp never conducts and V(out) agrees with the fixed step at 10 ns."""
    b, sw = full_bridge(k, clamp)
    g, p = b.graph, b.pool
    dt = 10e-9
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    r_fixed = tv.run_transient(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + T_BRIDGE, dt), sw)
    clamp_id = b.branch_id_of("Dcl")
    assert not [e for e in r_fixed.commutation_events if e.branch_id == clamp_id]
    ref = last_period_average(b, r_fixed, 0.25 * dt + T_BRIDGE)
    ix = b.state_var_names().index("V(k)")
    for rtol in (1e-4, 1e-6):
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, T_BRIDGE, rtol, rtol, 0.0, T_SW / 20, sw)
        assert not [e for e in r.commutation_events if e.branch_id == clamp_id], rtol
        v = np.asarray(r.states)[:, ix]
        assert v.min() > -0.5, (rtol, v.min())
        assert v.max() < 1.001 * k * V_BRIDGE, (rtol, v.max())
        assert last_period_average(b, r, T_BRIDGE) == pytest.approx(ref, rel=2e-3), rtol


# ---- a phase-shifted bridge, its transformer as the T-equivalent ----------------------------------------------
# Leakage (on either side), a magnetising inductance and an ideal transformer; a clamp on the rectified node a tenth
# above the secondary's voltage, from rest (the leakage's ringing reaches it at some edges). When the current a diode carried reaches zero with the diode back at its
# threshold, the step decided from the derivatives before must not be retried unchanged until the run gives up
# ("the diode flags do not settle").


def ps_bridge(k, lm, leak, body_diodes, g_on, g_off, f, r_load, l_out, c_out, clamp, n=0.5):
    """clamp: "diode", "source" or None (no clamp); n: the ideal transformer's ratio."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 60.0)
    for name, a, c in (("S1", "in", "a"), ("S2", "a", "0"), ("S3", "in", "b"), ("S4", "b", "0")):
        b.add_switch(name, a, c, g_on, g_off)
        if body_diodes:
            b.add_diode("B" + name[1], c, a, g_on, g_off, 0.0)
    l_leak = (1.0 - k) * lm
    primary = {"primary": 1.0, "split": 0.5, "secondary": 0.0}[leak]
    p = "a"
    if primary > 0.0:
        b.add_inductor("Llk1", "a", "p", primary * l_leak)
        p = "p"
    b.add_inductor("Lm", p, "b", k * lm)
    if primary < 1.0:
        b.add_ideal_transformer("T1", p, "b", "t1", "s2", n)
        b.add_inductor("Llk2", "t1", "s1", (1.0 - primary) * l_leak * n * n)
    else:
        b.add_ideal_transformer("T1", p, "b", "s1", "s2", n)
    for name, a, c in (("R1", "s1", "k"), ("R2", "s2", "k"), ("R3", "0", "s1"), ("R4", "0", "s2")):
        b.add_diode(name, a, c, g_on, g_off, 0.0)
    b.add_inductor("Lo", "k", "out", l_out)
    b.add_capacitor("Co", "out", "0", c_out)
    b.add_resistor("RL", "out", "0", r_load)
    if clamp == "diode":
        b.add_diode("Dcl", "k", "0", g_on, g_off, 32.9)
    elif clamp == "source":
        b.add_voltage_source("Vcl", "cl", "0", 32.9)
        b.add_diode("Dcl", "k", "cl", g_on, g_off, 0.0)
    idx = [b.switch_index_of(s) for s in ("S1", "S2", "S3", "S4")]
    return b, tv.make_phase_shift_full_bridge_fn(f, 0.45 * np.pi, *idx, b.graph.num_switches, 150e-9)


# (circuit, t_end, rtol, atol, periods per h_max (0: automatic), h_init); each stopped with "the diode
# flags do not settle" at 0.08 to 0.67 ms.
PS_BRIDGES = [
    ((0.999, 2e-3, "primary", False, 100.0, 1e-9, 20e3, 10.0, 50e-6, 10e-6, "diode"), 5e-3, 1e-4, 1e-4, 50, 0.0),
    ((0.999, 2e-3, "secondary", True, 1e3, 1e-9, 50e3, 10.0, 100e-6, 10e-6, "diode"), 1e-2, 1e-4, 1e-9, 20, 1e-9),
    ((0.998, 2e-3, "split", True, 1e3, 1e-9, 50e3, 5.0, 50e-6, 10e-6, "source"), 1e-2, 1e-4, 1e-9, 50, 1e-9),
]


def ps_family(seed, count):
    rng = np.random.default_rng(seed)
    return [((float(rng.choice([0.995, 0.998, 0.999])), float(rng.choice([5e-4, 1e-3, 2e-3])),
              str(rng.choice(["primary", "split", "secondary"])), bool(rng.integers(2)), float(rng.choice([100.0, 1e3])),
              1e-9, 50e3, float(rng.choice([5.0, 10.0, 20.0])), float(rng.choice([10e-6, 50e-6, 100e-6])),
              float(rng.choice([10e-6, 47e-6])), str(rng.choice(["diode", "source"]))),
             1e-3, float(rng.choice([1e-4, 1e-6])), 1e-9, 50, 0.0) for _ in range(count)]


@pytest.mark.parametrize("circuit, t_end, rtol, atol, per_h_max, h_init", PS_BRIDGES + ps_family(5709, 4))
def test_phase_shifted_bridge_t_equivalent_runs_and_agrees(circuit, t_end, rtol, atol, per_h_max, h_init):
    b, sw = ps_bridge(*circuit)
    period = 1.0 / circuit[6]
    h_max = period / per_h_max if per_h_max else 0.0
    g, p = b.graph, b.pool
    dt = 10e-9
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    r_fixed = tv.run_transient(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt), sw)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, rtol, atol, h_init, h_max, sw)
    ref = np.interp(np.linspace(t_end - period, t_end, 2001) + 0.25 * dt, np.asarray(r_fixed.times),
                    np.asarray(r_fixed.states)[:, b.state_var_names().index("V(out)")]).mean()
    got = np.interp(np.linspace(t_end - period, t_end, 2001), np.asarray(r.times),
                    np.asarray(r.states)[:, b.state_var_names().index("V(out)")]).mean()
    assert got == pytest.approx(ref, rel=2e-3)


# Bridges whose rectified node stays below the clamp level (the same bridge clamped onto a 32.9 V source never
# conducts). The consistency loop at a bridge opening decides on the swing of the opening primary and read the clamp
# forward; turned on, it held the node near 0 V for good (V(out) 35 % to 330 % off). The clamp keeps the flag it had
# before the edge, which the state after the edge agrees with.
PS_NEVER_CLAMPED = [
    (0.998, 1e-3, "secondary", True, 100.0, 1e-9, 20e3, 20.0, 100e-6, 10e-6),
    (0.999, 2e-3, "primary", True, 100.0, 1e-9, 50e3, 10.0, 10e-6, 47e-6),
    (0.999, 0.5e-3, "primary", True, 100.0, 1e-9, 20e3, 10.0, 100e-6, 47e-6),
    (0.998, 1e-3, "split", True, 100.0, 1e-9, 20e3, 20.0, 10e-6, 10e-6),
]


@pytest.mark.parametrize("circuit", PS_NEVER_CLAMPED)
@pytest.mark.parametrize("rtol", [1e-4, 1e-6])
def test_clamp_above_the_rectified_node_stays_off_at_bridge_openings(circuit, rtol):
    t_end, period = 1e-3, 1.0 / circuit[6]
    averages = {}
    for clamp in ("diode", "source"):
        b, sw = ps_bridge(*circuit, clamp)
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, t_end, rtol,
                                       1e-9, 0.0, period / 50, sw)
        assert not [e for e in r.commutation_events if e.branch_id == b.branch_id_of("Dcl")]
        averages[clamp] = np.interp(np.linspace(t_end - period, t_end, 2001), np.asarray(r.times),
                                    np.asarray(r.states)[:, b.state_var_names().index("V(out)")]).mean()
    assert averages["diode"] == pytest.approx(averages["source"], rel=1e-3)


# ---- the T-equivalent bridge with dead time, its swing at an edge below h_min --------------------------------------
# S1/S4 and S2/S3 in turn with dead time between them, no clamp, n = 1. When a pair opens, the primary current moves
# to the body diodes and the secondary reverses within femtoseconds (the leakage that off conductances alone carry),
# faster than h_min: the crossing that turns the rectifiers on can only be landed past, and that landing ended with k
# at minus the secondary voltage (-18.9 V, -25.5 V; tenths of a volt in the others) and the rectifiers still off.
# What is stored at that instant is the state under the settled flags.

DEAD_TIME_BRIDGES = [  # (k, f, l_out, c_out, r_load, dead time as a share of the period)
    (0.995, 50e3, 50e-6, 47e-6, 10.0, 0.05),
    (0.998, 100e3, 20e-6, 10e-6, 5.0, 0.02),
    (0.99, 50e3, 20e-6, 47e-6, 2.0, 0.02),
    (0.99, 100e3, 20e-6, 47e-6, 5.0, 0.15),
    (0.99, 100e3, 50e-6, 10e-6, 10.0, 0.15),
]


@pytest.mark.parametrize("k, f, l_out, c_out, r_load, dead", DEAD_TIME_BRIDGES)
def test_dead_time_bridge_stores_no_sample_past_a_crossing(k, f, l_out, c_out, r_load, dead):
    """No stored V(k) more than 10 mV below the least of the fixed step at T/20000, and no rectifier forward-biased by
    more than the filter's current through its on conductance allows (under 1 V here): a rectifier off with tens of
    volts across it is no state of the circuit."""
    b, _ = ps_bridge(k, 200e-6, "primary", True, 100.0, 1e-9, f, r_load, l_out, c_out, None, n=1.0)
    g, p = b.graph, b.pool
    period, t_end = 1.0 / f, 20.0 / f

    def mask(*names):
        m = tv.SwitchStateMask(g.num_switches)
        for s in names:
            m.set(b.switch_index_of(s), True)
        return m

    sw = tv.NativeMultiMaskPwm(period, [0.5 - dead, 0.5, 1.0 - dead, 1.0],
                               [mask("S1", "S4"), mask(), mask("S2", "S3"), mask()])
    names = b.state_var_names()
    ik = names.index("V(k)")
    dt = period / 20000
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    v_ref = np.asarray(tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, t_end, dt), sw).states)[:, ik]
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, 1e-8, 1e-8, 0.0, period / 20, sw)
    x = np.asarray(r.states)
    assert x[:, ik].min() > v_ref.min() - 0.01, (x[:, ik].min(), v_ref.min())
    v = {node: x[:, names.index(f"V({node})")] for node in ("s1", "s2", "k")}
    forward = np.max([v["s1"] - v["k"], v["s2"] - v["k"], -v["s1"], -v["s2"]], axis=0)
    assert forward.max() < 1.0, (r.times[int(np.argmax(forward))], forward.max())


# ---- a clamp that conducts when its switch opens ---------------------------------------------------------------
# A flyback (k 0.999) whose secondary leakage rings the clamp (across the secondary winding, through a 1.95 Ohm
# path to the output) on: when S1 opens, the clamp still carries its winding's current and hands it to D1 over some
# 60 ns. The first short solve after the edge sees the primary's leakage swing the winding by far more than it
# settles to, with D1 still off, and reads the clamp reverse. What the run decides there must not depend on how far
# it goes (the automatic h_max and h_min follow the span).


def clamped_flyback(k=0.999, l2=1.2745687073204174e-05, v_clamp=21.84627735918305, duty=0.565,
                    f=17418.64729918733, phase=4.085659778528667e-05):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 37.695818953936154)
    b.add_inductor("L1", "in", "d", 0.00018758067348421882)
    b.add_switch("S1", "d", "0", 536.2138771824297, 1e-9)
    b.add_inductor("L2", "s", "r", l2)
    b.add_diode("D1", "r", "out", 28.703737240000873, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "s", 2.657310772302786e-07)
    b.add_resistor("R1", "out", "s", 118.26379865636606)
    b.add_resistor("R2", "s", "0", 24306.254378256614)
    b.add_diode("D2", "s", "r", 11.14857057799623, 1e-9, v_clamp)
    b.add_resistor("R3", "in", "0", 21.108786811343595)
    b.add_resistor("R4", "r", "out", 1.9515475610432838)
    b.add_inductor_coupling("L1", "L2", k)
    sw = tv.make_pwm_switch_fn(f, duty, b.switch_index_of("S1"), b.graph.num_switches, phase)
    return b, sw


def events_before(b, r, t):
    return [(e.t_estimated, b.graph.branch_name(e.branch_id), e.new_state) for e in r.commutation_events
            if e.t_estimated < t]


def check_span_independent(b, sw, t1, rtol):
    """The runs to t1 and to 1.5·t1 take the same commutations before t1 and agree on the states at t1."""
    g, p = b.graph, b.pool
    runs = []
    for t_end in (t1, 1.5 * t1):
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, t_end, rtol, rtol, 0.0, 0.0, sw)
        runs.append(r)
    (a, ea), (c, ec) = [(r, events_before(b, r, t1 * (1 - 1e-9))) for r in runs]
    assert [(n, s) for _, n, s in ea] == [(n, s) for _, n, s in ec]
    assert np.allclose([t for t, _, _ in ea], [t for t, _, _ in ec], rtol=0.0, atol=1e-8)
    xa = np.asarray(a.states)[-1]
    xc = np.array([np.interp(t1, c.times, col) for col in np.asarray(c.states).T])
    names = b.state_var_names()
    for name in ("V(out)", "V(s)", "I(L1)", "I(L2)"):
        k = names.index(name)
        assert xc[k] == pytest.approx(xa[k], abs=1e-3 * max(1.0, np.abs(np.asarray(a.states)[:, k]).max())), name
    return runs


def test_clamp_decision_at_an_edge_does_not_depend_on_the_span():
    b, sw = clamped_flyback()
    runs = check_span_independent(b, sw, 1.4e-4, 1e-9)
    # S1 opens at 130.70284 us; the clamp keeps conducting until its current has passed to D1.
    for r in runs:
        off = [e.t_estimated for e in r.commutation_events
               if b.graph.branch_name(e.branch_id) == "D2" and not e.new_state and 1.306e-4 < e.t_estimated < 1.31e-4]
        assert off == [pytest.approx(1.3076353e-4, abs=2e-10)]


def clamped_family(seed, count):
    rng = np.random.default_rng(seed)
    cases = []
    for _ in range(count):
        k = float(rng.choice([0.99, 0.995, 0.999]))
        l2 = 1.2745687073204174e-05 * rng.uniform(0.5, 2.0)
        reflected = k * np.sqrt(l2 / 0.00018758067348421882) * 37.695818953936154
        cases.append((k, l2, reflected * rng.uniform(1.02, 2.5), rng.uniform(0.3, 0.7), rng.uniform(0.0, 5.74e-5)))
    return cases


@pytest.mark.parametrize("k, l2, v_clamp, duty, phase", clamped_family(1100, 8))
def test_seeded_clamped_flybacks_decide_independently_of_the_span(k, l2, v_clamp, duty, phase):
    b, sw = clamped_flyback(k, l2, v_clamp, duty, phase=phase)
    check_span_independent(b, sw, 1.4e-4, 1e-9)


# ---- the transient after a turn-off at a loose tolerance -----------------------------------------------------
# A flyback (k 0.86) whose S1 opens with 41 A in L1 while both diodes turn off: the currents fall to zero within a
# nanosecond through off conductances. The step that meets D1's crossing there lasts 74 ns; once the flags are
# settled at the edge, the run must step through the decay, not cover it with that one step.


def test_turn_off_transient_is_sampled_at_a_loose_tolerance():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 34.538526792009264)
    b.add_inductor("L1", "in", "d", 2.8911137043465424e-05)
    b.add_switch("S1", "d", "0", 169.08223338055026, 3.3110788770213368e-09)
    b.add_inductor("L2", "s", "r", 5.890504368827873e-05)
    b.add_diode("D1", "s", "out", 361.00237209258694, 1.7562395616727557e-09, 0.7)
    b.add_capacitor("C1", "out", "r", 3.7038549021053395e-06)
    b.add_resistor("R1", "out", "r", 30.599282802751542)
    b.add_resistor("R2", "r", "0", 365313.39004636486)
    b.add_diode("D2", "s", "d", 231.8416061364084, 2.5085653860194684e-08, 0.7)
    b.add_inductor_coupling("L1", "L2", 0.8619933014894549)
    g, p = b.graph, b.pool
    sw = tv.make_pwm_switch_fn(52119.273689483234, 0.75, b.switch_index_of("S1"), g.num_switches,
                               1.777973101059641e-05)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, 7.674704033350969e-4, 1e-3, 1e-6, 0.0, 0.0, sw)
    t = np.asarray(r.times)
    i1 = np.asarray(r.states)[:, b.state_var_names().index("I(L1)")]
    edge = 1.298304099e-05
    assert i1[t < edge - 1e-12][-1] > 40.0
    # Samples inside the decay: the current passes through 1-40 A within nanoseconds of the edge, not 74 ns later.
    falling = t[(t > edge) & (t < edge + 5e-9) & (np.abs(i1) > 1.0) & (np.abs(i1) < 40.0)]
    assert falling.size >= 3


# ---- the primary current through the off-time at a loose tolerance ------------------------------------------------
# Clamped flybacks (k 0.99 and 0.995) whose primary hands its current to the secondary within femtoseconds of each
# turn-off. The first step after the edge started from the state before that handover: the samples spread the
# current's drop over the whole step and the output capacitor kept its old current through the step, and the mean
# primary current over the last four of 40 periods came out 13-22 % high at rtol 1e-3. References: the circuits'
# equations per switch state propagated exactly by the matrix exponential.
HANDOVER_FLYBACKS = [
    # V_in, L1, g_S1, L2, g_D1, C1, R1, R2, g_D2, V_clamp, k, f, pulses per period, duty, phase, extras, mean I(L1)
    (70.1793530912846, 0.000415093177463404, 475.1849246937799, 0.000916918545021193, 34.18144536083668,
     2.7971860300102788e-06, 50.610192814317855, 807453.1923229896, 58.31569852191919, 141.12986646670402, 0.99,
     14932.77643514904, 4, 0.3, 1 / 600, [("R", "R3", "0", "s", 112.53704619716238)], 0.5317),
    (41.341394046433265, 2.182341264519384e-05, 104.46282841481082, 0.00024189308782909935, 110.07588460221933,
     3.933760043009162e-06, 6.233103078196092, 554763.4175838274, 113.14669231813454, 319.4555927185014, 0.99,
     39382.87783950797, 4, 0.16, (9 + 1 / 3) / 200,
     [("R", "R3", "out", "0", 115.14918808707075), ("R", "R4", "in", "0", 25.4761115978961)], 2.121),
    (93.16746878471038, 2.49586246833539e-05, 4753.509412645937, 0.000466005186897761, 27.01033423606229,
     3.5897252022852225e-06, 6.389896998131995, 937744.370922125, 199.21535581839785, 723.2865615225155, 0.995,
     7458.251302334324, 2, 0.31, (48 + 1 / 3) / 200, [("D", "D3", "in", "0", 17.992732278540434, 7.633788718176281e-08,
                                                        0.3)], 47.79),
]


@pytest.mark.parametrize("v_in, l1, g_s, l2, g_d1, c1, r1, r2, g_d2, v_clamp, k, f, pulses, duty, phase, extras, exact",
                         HANDOVER_FLYBACKS)
def test_primary_current_through_the_off_time_at_a_loose_tolerance(v_in, l1, g_s, l2, g_d1, c1, r1, r2, g_d2, v_clamp,
                                                                    k, f, pulses, duty, phase, extras, exact):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", v_in)
    b.add_inductor("L1", "in", "d", l1)
    b.add_switch("S1", "d", "0", g_s, 1e-9)
    b.add_inductor("L2", "s", "r", l2)
    b.add_diode("D1", "r", "out", g_d1, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "s", c1)
    b.add_resistor("R1", "out", "s", r1)
    b.add_resistor("R2", "s", "0", r2)
    b.add_diode("D2", "s", "r", g_d2, 1e-9, v_clamp)
    for kind, *args in extras:
        (b.add_resistor if kind == "R" else b.add_diode)(*args)
    b.add_inductor_coupling("L1", "L2", k)
    g, p = b.graph, b.pool
    period = 1.0 / f
    sw = tv.make_pwm_switch_fn(f * pulses, duty, b.switch_index_of("S1"), g.num_switches, phase * period)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, 40 * period, 1e-3, 1e-6, 0.0, 0.0, sw)
    t = np.asarray(r.times)
    i1 = np.asarray(r.states)[:, b.state_var_names().index("I(L1)")]
    a, e = 35.99 * period, 39.99 * period
    keep = (t > a) & (t < e)
    tt = np.r_[a, t[keep], e]
    ii = np.r_[np.interp(a, t, i1), i1[keep], np.interp(e, t, i1)]
    assert np.trapezoid(ii, tt) / (e - a) == pytest.approx(exact, rel=0.02)


# ---- a freewheeling diode across the primary, turned on in the leakage swing ----------------------------------
# A clamped flyback (k 0.999) with a diode across L1. When S1 opens, the primary's leakage, carried by off
# conductances alone, swings within femtoseconds and the secondary takes the whole current: I(L1) falls to the off
# state's leakage at once and the freewheeling diode never conducts. A step in that swing may read the diode forward
# for an instant; the steps after it must not hold the diode on with derivatives fitted to that flag (I(L1) then
# stayed at -15 A and decayed over 150 ns, a few percent of the period's peak).
FW_F = 43566.25345413367
FW_DUTY, FW_PHASE = 159 / 200, (17 + 1 / 3) / 200 / FW_F


def freewheeling_flyback():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 83.49652123697516)
    b.add_inductor("L1", "in", "d", 4.140410590087451e-05)
    b.add_switch("S1", "d", "0", 170.0545644468734, 1e-09)
    b.add_inductor("L2", "s", "r", 0.0002164567479724312)
    b.add_diode("D1", "r", "out", 20.239747236158664, 1e-09, 0.0)
    b.add_capacitor("C1", "out", "s", 8.127014610913098e-07)
    b.add_resistor("R1", "out", "s", 0.6345635071747648)
    b.add_resistor("R2", "s", "0", 921585.4219509079)
    b.add_diode("D2", "s", "r", 32.507775852441725, 1e-09, 344.942502781936)
    b.add_resistor("R3", "r", "in", 1.9841904639541519)
    b.add_diode("D3", "in", "d", 476.31172854806204, 3.280870135062151e-08, 0.0)
    b.add_inductor_coupling("L1", "L2", 0.999)
    return b


@pytest.mark.parametrize("rtol", [1e-5, 1e-7])
def test_primary_current_is_handed_over_at_every_turn_off(rtol):
    b = freewheeling_flyback()
    g, p = b.graph, b.pool
    sw = tv.make_pwm_switch_fn(FW_F, FW_DUTY, b.switch_index_of("S1"), g.num_switches, FW_PHASE)
    periods = 40
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(g, p), g, p, 0.0, periods / FW_F, rtol, rtol * 1e-3, 0.0,
                                   0.0, sw)
    t = np.asarray(r.times)
    i1 = np.asarray(r.states)[:, b.state_var_names().index("I(L1)")]
    for k in range(periods):
        off = FW_PHASE + (k + FW_DUTY) / FW_F
        peak = i1[t < off][-1]
        after = np.abs(i1[(t > off + 2e-8) & (t < off + 1.5e-7)])
        assert peak > 5.0 and after.size > 0
        assert after.max() < 1e-3 * peak, (k, off, after.max(), peak)
