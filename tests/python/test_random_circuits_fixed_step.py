"""The fixed-step run over a family of small random switched circuits (random_circuits.py): at T/200 on the dense
path (the default for small circuits) and on the sparse one (the same circuit padded with unrelated resistors, too
large for the dense path), with eager and lazy caches, against a fine step of T/4000 on the sparse path."""
import numpy as np
import pytest

import _tarvex as tx
from random_circuits import family

PAD = 70  # unrelated resistors: the state outgrows the dense propagators, so every step is sparse
PERIODS = 10
FINE = 4000

CASES = family(300)



def pad(b):
    for k in range(PAD):
        b.add_resistor(f"Rpad{k}", f"pad{k}", "0", 1.0 + k)
    return b


def run(case, divisions, periods, lazy=False, sparse=False):
    """Times and the capacitor voltages and inductor currents by name, sampled every step."""
    b = case.build()
    if sparse:
        pad(b)
    dt = case.period / divisions
    cache = tx.PwlStateSpaceCache(b.graph, b.pool)
    (cache.build_lazy if lazy else cache.build)(dt)
    r = tx.run_transient(cache, b.graph, b.pool, tx.SimulationOptions(0.0, periods * case.period, dt),
                         case.switch_fn(b))
    x, names = np.array(r.states), b.state_var_names()

    def v(node):
        return x[:, names.index(f"V({node})")] if node != "0" else 0.0

    out = {name: v(p) - v(n) for name, p, n in case.capacitors}
    out.update({name: x[:, names.index(f"I({name})")] for name, _, _ in case.inductors})
    return np.array(r.times), out


def last_period_average(t, y, period):
    m = t >= t[-1] - period * (1.0 + 1e-9)
    return np.trapezoid(y[m], t[m]) / (t[m][-1] - t[m][0])


def scales(case, trace):
    """Each state's peak magnitude over the run, at least 1e-3 of the largest peak of its kind (volts or amps)."""
    peak = {name: np.max(np.abs(y)) for name, y in trace.items()}
    inductors = {name for name, _, _ in case.inductors}
    floor = {kind: 1e-3 * max([peak[n] for n in peak if (n in inductors) == kind] + [1e-12]) for kind in (True, False)}
    return {name: max(peak[name], floor[name in inductors]) for name in peak}


@pytest.mark.parametrize("case", [pytest.param(c, id=str(c.seed)) for c in CASES])
def test_fixed_step_on_random_circuits_follows_a_fine_step(case):
    t_ref, ref = run(case, FINE, PERIODS, sparse=True)
    scale = scales(case, ref)
    runs = {(sparse, lazy): run(case, 200, PERIODS, lazy=lazy, sparse=sparse)
            for sparse in (False, True) for lazy in (False, True)}
    for (sparse, lazy), (t, trace) in runs.items():
        for name, y in trace.items():
            err = abs(last_period_average(t, y, case.period) - last_period_average(t_ref, ref[name], case.period))
            assert err <= 1e-2 * scale[name], (
                f"{name}: last-period average off by {err:.3g} (peak {scale[name]:.3g}), "
                f"{'sparse' if sparse else 'dense'}, {'lazy' if lazy else 'eager'}\n{case.describe()}")
    # A lazy cache builds the same factors as an eager one, only later.
    for sparse in (False, True):
        for name in ref:
            assert np.array_equal(runs[sparse, False][1][name], runs[sparse, True][1][name]), (name, case.describe())
    # The dense propagator and the sparse factor answer the same steps; they part by rounding only. Where the
    # state of a diode is itself the rounding of a zero voltage (a dead-end diode at V_th 0) the paths may take
    # different commutations, and a capacitor held only by off-state conductances amplifies rounding: measured
    # up to 1e-9 of the peak elsewhere and 6e-6 with such a capacitor.
    if "dead_end_v_th_zero" not in case.tags:
        tol = 1e-4 if "floating" in case.tags else 1e-8
        for name in ref:
            gap = np.max(np.abs(runs[False, False][1][name] - runs[True, False][1][name]))
            assert gap <= tol * scale[name], (name, gap, scale[name], case.describe())


# A lazily built cache whose segments the damped steps of the dense lane build (and move) while the lane holds
# addresses of others: 40 periods of each circuit, bit for bit the eager cache's run. Some of these segfaulted.
@pytest.mark.parametrize("case", [pytest.param(c, id=str(c.seed)) for c in family(400)])
def test_lazy_cache_builds_during_damped_steps_leave_the_run_intact(case):
    lazy = run(case, 200, 40, lazy=True)[1]
    eager = run(case, 200, 40)[1]
    for name in eager:
        assert np.array_equal(lazy[name], eager[name]), (name, case.describe())


def test_two_schedules_with_a_lazy_cache_run_as_with_an_eager_one():
    f = 8069.652424994221
    T = 1 / f
    b = tx.CircuitBuilder()
    b.add_voltage_source("V1", "n1", "0", 90.1148378320424)
    b.add_capacitor("C2", "n3", "n1", 1.4996653153576267e-06)
    b.add_diode("D1", "n4", "n3", 14.99040991948698, 1.0587009792329733e-08, 0.0)
    b.add_resistor("R1", "n5", "n3", 0.8026001546601254)
    b.add_diode("D2", "n4", "n5", 79.13698310355213, 6.389181964459301e-07, 0.0)
    b.add_capacitor("C3", "n5", "n2", 2.2497009081228317e-07)
    b.add_inductor("L1", "n2", "n6", 0.0005983246562961056)
    b.add_switch("S1", "n6", "x1", 1111.0616327698333, 3.054250042075699e-09)
    b.add_resistor("R4", "x1", "0", 2.9450856333862494)
    b.add_switch("S2", "n3", "x2", 7527.211938977087, 4.096176039586787e-08)
    b.add_capacitor("C5", "x2", "n1", 2.405871979657797e-06)
    b.add_resistor("R5", "x2", "0", 8.757587554667152)
    n = b.graph.num_switches
    sw = tx.make_combined_switch_fn(
        n, [tx.make_pwm_switch_fn(f, 155 / 200, b.switch_index_of("S1"), n, (181 + 1 / 3) * T / 200),
            tx.make_pwm_switch_fn(f, 76 / 200, b.switch_index_of("S2"), n, (191 + 1 / 3) * T / 200)])
    opts = tx.SimulationOptions(0.0, 40 * T, T / 200)
    states = []
    for lazy in (True, False):
        c = tx.PwlStateSpaceCache(b.graph, b.pool)
        (c.build_lazy if lazy else c.build)(T / 200)
        states.append(np.array(tx.run_transient(c, b.graph, b.pool, opts, sw).states))
    assert states[0].shape == (8001, b.pool.state_size(b.graph))
    assert np.array_equal(states[0], states[1])


def lane_run(case, path, lazy):
    """Times, states, event-iteration breaches and counts, and the commutation records of 10 periods at T/200 (the
    diode flags it ends with checked against them); an observer or a source-vector function (adding nothing) keeps
    the run off the dense lane, so the general step loop answers it."""
    b = case.build()
    dt = case.period / 200
    cache = tx.PwlStateSpaceCache(b.graph, b.pool)
    (cache.build_lazy if lazy else cache.build)(dt)
    zeros = np.zeros(b.pool.state_size(b.graph))
    kwargs = {"lane": {}, "observer": {"step_observer": lambda t, x: None},
              "b_extra_fn": {"b_extra_fn": lambda t: zeros}}[path]
    r = tx.run_transient(cache, b.graph, b.pool, tx.SimulationOptions(0.0, PERIODS * case.period, dt),
                         case.switch_fn(b), **kwargs)
    records = [(e.t_estimated, e.branch_id, e.new_state) for e in r.commutation_events]
    assert_records_follow_the_flags(case, b, records, list(r.final_snapshot.diode_on))
    return (np.array(r.times), np.array(r.states),
            [(e.t, e.iterations, e.cycle_detected) for e in r.event_iteration_breaches],
            list(r.event_iteration_count), records)


def assert_records_follow_the_flags(case, b, records, final_flags):
    """One record per change of a diode's flag: from the flag it starts with (off), its records alternate on and
    off, and the last is the flag the run ends with. Each lies in the run's window, in step order."""
    diodes = [b.branch_id_of(args[0]) for method, args in case.elements if method == "add_diode"]
    assert {bid for _, bid, _ in records} <= set(diodes), case.describe()
    times = [t for t, _, _ in records]
    assert all(0.0 <= t <= PERIODS * case.period * (1 + 1e-12) for t in times), case.describe()
    dt = case.period / 200
    assert all(b_ >= a - dt * (1 + 1e-9) for a, b_ in zip(times, times[1:])), case.describe()
    for bid, final in zip(diodes, final_flags):
        flags = [on for _, d, on in records if d == bid]
        assert flags == [k % 2 == 0 for k in range(len(flags))], case.describe()
        assert (flags[-1] if flags else False) == final, case.describe()


# The dense lane is a fast path of the general step loop over the same propagators: over the whole family
# (floating groups held only by off-state conductances included) it must take the very same steps.
@pytest.mark.parametrize("case", [pytest.param(c, id=str(c.seed)) for c in CASES])
def test_the_dense_lane_takes_the_general_loops_steps_on_random_circuits(case):
    for lazy in (False, True):
        lane = lane_run(case, "lane", lazy)
        for path in ("observer", "b_extra_fn") if lazy else ("observer",):
            loop = lane_run(case, path, lazy)
            np.testing.assert_array_equal(lane[0], loop[0], err_msg=case.describe())
            np.testing.assert_array_equal(lane[1], loop[1], err_msg=case.describe())
            # Breaches, counts and commutation records too.
            assert lane[2:] == loop[2:], case.describe()
