"""States whose derivative is identically zero in a mode (the current of an inductor dangling from a node that
touches nothing else, an inductor in series with a current source): the engine carries them as inputs of the
mode, so the mode keeps its exact steps and, on explicit steps, its fast/slow split. Checked against TR-BDF2 at
rtol 1e-7 (the fixed step where TR-BDF2 does not run), at the engine's samples away from events, on a few shapes
and on a seeded family."""
import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit


def switched_lc(dangling=(), current_feed=None, volts=40.0, g_on=2000.0, L=1e-4, C=1e-7, feed_node="n2"):
    """`volts` through S1 (g_on / 2 nS) into C1 and L2 in series to ground; an inductor from a node of its own to
    each node of `dangling`, and `current_feed` amps from ground through 50 uH into `feed_node`."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", volts)
    b.add_switch("S1", "n2", "n1", g_on, 2e-9)
    b.add_inductor("L2", "n5", "0", L)
    b.add_capacitor("C1", "n2", "n5", C)
    for k, node in enumerate(dangling):
        b.add_inductor(f"LD{k}", f"d{k}", node, 3e-5 * (k + 1))
    if current_feed is not None:
        b.add_current_source("I9", "0", "q", current_feed)
        b.add_inductor("LQ", "q", feed_node, 5e-5)
    return b


def buck(dangling_at=None, current_feed=None):
    """The shared buck (48 V, 100 uH, 100 uF, 5 ohm, ideal diode) with a 20 uH inductor dangling from
    `dangling_at`, and `current_feed` amps drawn from the output through 30 uH."""
    b = buck_circuit()
    if dangling_at is not None:
        b.add_inductor("LD", "dd", dangling_at, 2e-5)
    if current_feed is not None:
        b.add_inductor("LQ", "out", "q", 3e-5)
        b.add_current_source("I9", "q", "0", current_feed)
    return b


def engine_run(b, switch_fn, t_end, dt_max, explicit=False):
    """explicit: with an overlay (of zeros) the modes get no exact steps, and the explicit steps hold the fast
    modes through the fast/slow split."""
    n = b.pool.state_size(b.graph)
    overlay = (lambda t: np.zeros(n)) if explicit else None
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn=overlay)
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    return tv.run_ped_native_builder(ad, switch_fn, np.zeros(ad.n_state), t_end, dt_max=dt_max)


def reference(b, switch_fn, t_end, method):
    if method == "trbdf2":
        r, _ = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, t_end, 1e-7,
                                       1e-10, 0.0, 0.0, switch_fn)
    else:
        dt = 1e-9
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(dt)
        r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), switch_fn)
    return np.asarray(r.times), np.asarray(r.states)


LC_PWM = dict(f=3e4, duty=0.225, delay=7.6e-6, t_end=1e-4, dt_max=1e-5)
BUCK_PWM = dict(f=1e5, duty=0.25, delay=0.0, t_end=5e-4, dt_max=1e-6)


@pytest.mark.parametrize("build, pwm, method, explicit", [
    (lambda: switched_lc(("n2",)), LC_PWM, "trbdf2", False),
    (lambda: switched_lc(("n5",)), LC_PWM, "trbdf2", False),
    (lambda: switched_lc(("n2", "n5")), LC_PWM, "fixed", False),
    (lambda: switched_lc(current_feed=0.5), LC_PWM, "trbdf2", False),
    (lambda: switched_lc(("n5",), current_feed=-0.3), LC_PWM, "trbdf2", False),
    (lambda: switched_lc(("n2",)), LC_PWM, "trbdf2", True),
    (lambda: switched_lc(current_feed=0.5), LC_PWM, "trbdf2", True),
    (lambda: buck("sw"), BUCK_PWM, "trbdf2", False),
    (lambda: buck("out", current_feed=2.0), BUCK_PWM, "trbdf2", False),
    (lambda: buck("sw", current_feed=2.0), BUCK_PWM, "trbdf2", True),
], ids=["dangling from the switch node", "dangling from the other node", "two dangling",
        "a current source through an inductor", "both", "dangling, explicit steps",
        "a current source through an inductor, explicit steps", "buck, dangling from the switch node",
        "buck, dangling from the output and a current drawn through an inductor", "buck, both, explicit steps"])
def test_a_constant_state_keeps_the_run_exact(build, pwm, method, explicit):
    """Each quantity within 0.1 % of the largest of its kind (node voltages, branch currents) in the reference."""
    assert_agrees(build(), pwm, method, explicit)


@pytest.mark.parametrize("seed", range(12))
def test_a_seeded_family_of_constant_states(seed):
    """Random values, dangling inductors on random nodes, a random current fed through an inductor; against the
    fixed step at 1 ns (TR-BDF2 does not finish every member)."""
    rng = np.random.default_rng(9100 + seed)
    nodes = ["n1", "n2", "n5"]
    dangling = tuple(rng.choice(nodes, size=rng.integers(0, 3), replace=False))
    feed = float(rng.uniform(-1.0, 1.0)) if rng.random() < 0.6 or not dangling else None
    b = switched_lc(dangling, feed, volts=float(rng.uniform(5.0, 100.0)), g_on=float(10 ** rng.uniform(2, 4)),
                    L=float(10 ** rng.uniform(-4.7, -3.3)), C=float(10 ** rng.uniform(-7.7, -6)),
                    feed_node=str(rng.choice(["n2", "n5"])))
    pwm = dict(LC_PWM, duty=float(rng.uniform(0.1, 0.8)))
    assert_agrees(b, pwm, "fixed", bool(rng.random() < 0.3))


def assert_agrees(b, pwm, method, explicit):
    switch_fn = tv.make_pwm_switch_fn(pwm["f"], pwm["duty"], 0, b.graph.num_switches, pwm["delay"])
    r = engine_run(b, switch_fn, pwm["t_end"], pwm["dt_max"], explicit)
    t = np.asarray(r["times"])
    assert t[-1] == pwm["t_end"]
    t_ref, s_ref = reference(b, switch_fn, pwm["t_end"], method)
    # Off the events: there the engine stores the state after the edge, the reference both sides.
    events = np.array([0.0] + [e["t"] for e in r["event_log"]])
    away = np.array([np.min(np.abs(events - tk)) > 1e-9 for tk in t])
    assert away.sum() >= 5
    names = b.state_var_names()
    ref = np.column_stack([np.interp(t[away], t_ref, s_ref[:, k]) for k in range(len(names))])
    got = r["states_full"][away]
    voltage = np.array([n.startswith("V(") for n in names])
    for kind in (voltage, ~voltage):
        scale = np.max(np.abs(ref[:, kind]))
        assert np.max(np.abs(got[:, kind] - ref[:, kind])) <= 1e-3 * scale, [n for n, k in zip(names, kind) if k]


def test_the_dangling_inductor_of_the_report_runs_to_the_end():
    """The reported circuit, run as reported (default dt_max): it ends at 1e-4 s, at the TR-BDF2 values."""
    b = switched_lc(("n2",))
    sw = tv.make_pwm_switch_fn(3e4, 0.225, 0, 1, 7.6e-6)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    r = tv.run_ped_native_builder(ad, sw, np.zeros(3), 1e-4)
    assert r["times"][-1] == 1e-4
    _, s_ref = reference(b, sw, 1e-4, "trbdf2")
    names = b.state_var_names()
    k = names.index("V(n2)")
    assert r["states_full"][-1, k] == pytest.approx(s_ref[-1, k], rel=1e-3)
    assert r["states_full"][-1, names.index("I(LD0)")] == 0.0
