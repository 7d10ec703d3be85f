"""TR-BDF2 where a switch opens beside nodes that only inductors touch: an inductor dangling from a node of its own
(its KCL row says only that it carries nothing), and the series LC that the opening leaves to the switch's off
conductance. At the short steps that follow an opening, an inductor's row holds 2L/dt of 1e10 and more; the KCL
row of a dangling node must still hold there, or the switch's leakage goes into the dangling inductor for good and
the controller grinds on the current it can neither keep nor drop. Checked against the fixed step at 1 ns."""
import numpy as np
import pytest

import _tarvex as tv

F, DELAY, T_END = 3e4, 7.6e-6, 1e-4
WINDOW = 2e-7


def switched_lc(dangling=("n2", "n5"), volts=40.0, g_on=2000.0, g_off=2e-9, L=1e-4, C=1e-7, Ld=3e-5):
    """`volts` through S1 into C1 and L2 in series to ground; an inductor from a node of its own to each node of
    `dangling`."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", volts)
    b.add_switch("S1", "n2", "n1", g_on, g_off)
    b.add_inductor("L2", "n5", "0", L)
    b.add_capacitor("C1", "n2", "n5", C)
    for k, node in enumerate(dangling):
        b.add_inductor(f"LD{k}", f"d{k}", node, Ld * (k + 1))
    return b


def runs(b, duty, rtol):
    sw = tv.make_pwm_switch_fn(F, duty, 0, 1, DELAY)
    r, st = tv.run_transient_trbdf2(tv.PwlStateSpaceCache(b.graph, b.pool), b.graph, b.pool, 0.0, T_END, rtol,
                                    1e-10, 0.0, 0.0, sw)
    dt = 1e-9
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    ref = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, T_END, dt), sw)
    return (np.asarray(r.times), np.asarray(r.states), st), (np.asarray(ref.times), np.asarray(ref.states))


def edges(duty):
    period = 1.0 / F
    k = np.arange(4)
    return np.concatenate([[0.0], DELAY + k * period, DELAY + (k + duty) * period])


def assert_matches_fixed_step(b, duty, run, ref, rel, window):
    """Every state within `rel` of the largest of its kind (node voltages, branch currents) at TR-BDF2's samples
    more than `window` after an edge; the dangling inductors carry nothing and their nodes follow their tie."""
    (t, s, st), (t_ref, s_ref) = run, ref
    assert t[-1] == pytest.approx(T_END, abs=1e-12)
    names = b.state_var_names()
    for k, n in enumerate(names):
        if n.startswith("I(LD"):
            assert np.max(np.abs(s[:, k])) <= 1e-12, n
    ev = edges(duty)
    since = np.array([np.min(np.where(ev <= tk, tk - ev, np.inf)) for tk in t])
    away = since > window
    assert away.sum() > 100
    want = np.column_stack([np.interp(t[away], t_ref, s_ref[:, k]) for k in range(len(names))])
    got = s[away]
    voltage = np.array([n.startswith("V(") for n in names])
    for kind in (voltage, ~voltage):
        scale = np.max(np.abs(want[:, kind]))
        worst = np.max(np.abs(got[:, kind] - want[:, kind]))
        assert worst <= rel * scale, ([n for n, sel in zip(names, kind) if sel], worst / scale)


@pytest.mark.parametrize("rtol", [1e-3, 1e-5, 1e-7])
def test_two_dangling_inductors_run_through_the_opening(rtol):
    """The reported circuit: it ground at the first opening (t = 15.16 us) until max_steps ran out. It runs at every
    tolerance, at the fixed step's values, with a handful of forced accepts at most."""
    b = switched_lc()
    run, ref = runs(b, 0.225, rtol)
    # At rtol 1e-3 the step that takes the opening leaves a residue of the collapsing L2 current within the
    # tolerance, which the off conductance (2 nS) turns into a kilovolt at the floating nodes for a step or two.
    loose = rtol > 1e-4
    assert_matches_fixed_step(b, 0.225, run, ref, rel=1e-2 if loose else 1e-3, window=1e-6 if loose else 2e-8)
    st = run[2]
    assert st["n_forced_accepts"] <= 0.002 * st["n_accept"]


@pytest.mark.parametrize("seed", range(10))
def test_a_seeded_family_of_inductor_only_nodes_at_an_opening(seed):
    """Random values, off conductances from 0.1 to 10 nS, inductors dangling from one to three of the nodes, at
    rtol 1e-5, against the fixed step at 1 ns."""
    rng = np.random.default_rng(7300 + seed)
    dangling = tuple(str(n) for n in rng.choice(["n1", "n2", "n5"], size=rng.integers(1, 4), replace=False))
    b = switched_lc(dangling, volts=float(rng.uniform(5.0, 100.0)), g_on=float(10 ** rng.uniform(2, 4)),
                    g_off=float(10 ** rng.uniform(-10, -8)), L=float(10 ** rng.uniform(-4.7, -3.3)),
                    C=float(10 ** rng.uniform(-7.7, -6)), Ld=float(10 ** rng.uniform(-5.5, -4)))
    duty = float(rng.uniform(0.1, 0.8))
    run, ref = runs(b, duty, 1e-5)
    assert_matches_fixed_step(b, duty, run, ref, rel=5e-3, window=WINDOW)
