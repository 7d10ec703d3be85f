"""A fixed step decides its diodes from the step's end. At a gate edge that is too late for a diode the edge itself
puts past its threshold: in a flyback whose secondary is tied to the switch node by a resistor, closing the switch
drags the winding's far end to ground while the near end, which only the winding's current through a large
resistor holds, stays up, so the clamp across the winding sees the full input at once. Within picoseconds the node
falls back below the clamp's threshold; a step that only looks at its end never turns the clamp on, though once on
it conducts for the whole on-time. The fixed step must follow TR-BDF2 (which lands on the edge) at every step
length, and must not turn on a clamp the edge does not reach. Nor may it read that instant from a state before the
edge that the trapezoidal steps leave swinging: with a capacitor in place of the resistor, the winding current that
holds the node rings around its settled value from step to step after the output diode turns off, and the swing,
times the large resistor, would put the clamp past its threshold where the circuit never does."""
import numpy as np
import pytest

import _tarvex as tv

F = 146504.7
PERIODS = 12


def flyback(v_clamp, r_hold=247.6e3, clamp=True, k=0.99):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 85.0)
    b.add_inductor("L1", "in", "d", 105.9e-6)
    b.add_switch("S1", "d", "0", 5789.0, 1e-9)
    b.add_inductor("L2", "s", "r", 18.28e-6)
    b.add_diode("D1", "r", "out", 58.59, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "s", 20.27e-6)
    b.add_resistor("R1", "out", "s", 5.871)
    b.add_resistor("R2", "s", "0", r_hold)
    if clamp:
        b.add_diode("D2", "s", "r", 313.8, 1e-9, v_clamp)
    b.add_resistor("R3", "r", "d", 8.669)
    b.add_inductor_coupling("L1", "L2", k)
    n = b.graph.num_switches
    sw = tv.make_combined_switch_fn(n, [tv.make_pwm_switch_fn(F, 0.38, b.switch_index_of("S1"), n, 2.82e-6)])
    return b, sw


def fixed_step(b, sw, divisions, **kw):
    dt = 1.0 / (F * divisions)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, PERIODS / F, dt), sw, **kw)


def last_periods(b, r, name, periods=2.0):
    t = np.asarray(r.times)
    x = np.asarray(r.states)
    names = b.state_var_names()
    if name.startswith("I("):
        y = x[:, names.index(name)]
    else:
        y = x[:, names.index("V(out)")] - x[:, names.index("V(s)")]
    m = t >= t[-1] - periods / F
    return np.trapezoid(y[m], t[m]) / (t[m][-1] - t[m][0])


def clamp_events(b, r):
    return [e for e in r.commutation_events if e.branch_id == b.branch_id_of("D2")]


# (clamp level, holding resistor): clamps at 0.68 and 0.93 of the input that the edge's instant turns on.
CLAMPED = [(57.55, 247.6e3), (79.0, 247.6e3), (57.55, 80e3)]


@pytest.fixture(scope="module", params=CLAMPED, ids=lambda c: f"vth={c[0]}-R2={c[1]:g}")
def reference(request):
    v_clamp, r_hold = request.param
    b, sw = flyback(v_clamp, r_hold)
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, PERIODS / F, 1e-8,
                                   1e-10, 0.0, 0.0, sw)
    return request.param, {q: last_periods(b, r, q) for q in ("V(C1)", "I(L1)", "I(L2)")}


@pytest.mark.parametrize("divisions", [200, 2000, 20000])
def test_a_clamp_the_edge_turns_on_conducts_at_every_step_length(reference, divisions):
    (v_clamp, r_hold), ref = reference
    b, sw = flyback(v_clamp, r_hold)
    r = fixed_step(b, sw, divisions)
    # The clamp conducts from the first closing on.
    first = clamp_events(b, r)[0]
    assert first.new_state and first.t_estimated < 2.82e-6 + 2.0 / (F * divisions)
    # Averages within 1 % of the largest (the clamp's loop current dominates I(L2)); left off, V(C1) settles near 21 V
    # where it should stay near 1 V.
    scale = max(abs(v) for v in ref.values())
    for q, v in ref.items():
        assert last_periods(b, r, q) == pytest.approx(v, abs=0.01 * scale), q


def test_the_general_step_and_a_source_vector_callback_decide_as_the_fast_path():
    b, sw = flyback(57.55)
    fast = fixed_step(b, sw, 2000)
    zeros = np.zeros(b.pool.state_size(b.graph))
    for kw in ({"step_observer": lambda t, x: None}, {"b_extra_fn": lambda t: zeros}):
        b, sw = flyback(57.55)
        other = fixed_step(b, sw, 2000, **kw)
        np.testing.assert_array_equal(np.asarray(fast.states), np.asarray(other.states))
        assert [(e.t_estimated, e.new_state) for e in clamp_events(b, other)] == [
            (e.t_estimated, e.new_state) for e in clamp_events(b, fast)]
    assert clamp_events(b, fast)


@pytest.mark.parametrize("seed", range(8))
def test_the_general_step_decides_as_the_fast_path_on_a_seeded_family(seed):
    # Clamp levels below and above the edge's instant, couplings from loose to tight, and holding resistors down to
    # none worth the name (1 Tohm: between pulses the winding's near end is held by off conductances alone).
    rng = np.random.default_rng(seed)
    v_clamp, k = rng.uniform(40.0, 110.0), rng.uniform(0.95, 0.999)
    r_hold = (80e3, 247.6e3, 1e12)[seed % 3]
    divisions = (200, 2000)[seed % 2]
    runs = []
    for kw in ({}, {"step_observer": lambda t, x: None}):
        b, sw = flyback(v_clamp, r_hold, k=k)
        runs.append(fixed_step(b, sw, divisions, **kw))
    np.testing.assert_array_equal(np.asarray(runs[0].states), np.asarray(runs[1].states))
    assert [(e.t_estimated, e.branch_id, e.new_state) for e in runs[0].commutation_events] == [
        (e.t_estimated, e.branch_id, e.new_state) for e in runs[1].commutation_events]


@pytest.mark.parametrize("divisions", [200, 2000])
def test_a_clamp_above_the_edges_instant_stays_off(divisions):
    # At 95 V the clamp lies above the 85 V the instant after the closing reaches: the run is the one without it.
    b, sw = flyback(95.0)
    r = fixed_step(b, sw, divisions)
    assert not clamp_events(b, r)
    nb, nsw = flyback(95.0, clamp=False)
    ref = fixed_step(nb, nsw, divisions)
    # The off clamp's leakage against the holding resistor is all that differs.
    np.testing.assert_allclose(np.asarray(r.states), np.asarray(ref.states), rtol=1e-4, atol=1e-3)


def flyback_with_link_capacitor():
    # The clamp sees 35 V at the closing, below its 39.5 V; the winding current before it rings by a quarter.
    f = 24854.42
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 35.35)
    b.add_inductor("L1", "in", "d", 254.9e-6)
    b.add_switch("S1", "d", "0", 240.1, 1e-9)
    b.add_inductor("L2", "s", "r", 63.62e-6)
    b.add_diode("D1", "r", "out", 726.1, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "s", 1.061e-6)
    b.add_resistor("R1", "out", "s", 293.4)
    b.add_resistor("R2", "s", "0", 238.7e3)
    b.add_diode("D2", "s", "r", 351.4, 1e-9, 39.54)
    b.add_capacitor("C2", "r", "d", 224.8e-9)
    b.add_inductor_coupling("L1", "L2", 0.95)
    n = b.graph.num_switches
    sw = tv.make_combined_switch_fn(
        n, [tv.make_pwm_switch_fn(2 * f, 0.55, b.switch_index_of("S1"), n, (91 + 1 / 3) / (200 * f))])
    return b, sw, f


@pytest.fixture(scope="module")
def link_capacitor_peak():
    b, sw, f = flyback_with_link_capacitor()
    r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, 4 / f, 1e-8, 1e-10,
                                   0.0, 0.0, sw)
    assert not clamp_events(b, r)
    return np.abs(np.asarray(r.states)[:, b.state_var_names().index("I(L2)")]).max()


@pytest.mark.parametrize("divisions", [200, 400, 2000])
def test_a_swing_before_the_edge_does_not_turn_the_clamp_on(link_capacitor_peak, divisions):
    b, sw, f = flyback_with_link_capacitor()
    dt = 1.0 / (f * divisions)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 4 / f, dt), sw)
    assert not clamp_events(b, r)
    # Turned on at the first closing, the clamp's loop would carry near 30 A where the winding peaks near 4 A.
    peak = np.abs(np.asarray(r.states)[:, b.state_var_names().index("I(L2)")]).max()
    assert peak == pytest.approx(link_capacitor_peak, rel=0.02)
