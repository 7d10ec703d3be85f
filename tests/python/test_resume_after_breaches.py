"""A fixed-step run resumed from a snapshot continues the unbroken run bit for bit, also where diode event
iterations end without agreement (breaches): a breached step leaves the damping's reference at the last settled
step's mask, which the snapshot carries."""
import pickle

import numpy as np
import pytest

import _tarvex as tv
from conftest import dcm_boost
from random_circuits import family

VIN, L_B, C_B, R_B, F_SW, DUTY = 12.0, 10e-6, 100e-6, 50.0, 100e3, 0.4
DT = 100e-9
T0 = 0.25 * DT  # edges off the grid


def boost_run(t_start, t_end, iterations, resume=None):
    b = dcm_boost(VIN, L_B, C_B, R_B)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(t_start, t_end, DT)
    opts.max_event_iterations = iterations
    return tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True),
                            resume_from=resume)


def assert_resumes_exactly(run, whole, splits, through_pickle=False):
    """Stops a run at each split sample, resumes it from its final snapshot to the end: the samples from the split
    on equal the unbroken run's bit for bit."""
    x_whole, t_whole = np.array(whole.states), np.array(whole.times)
    for k in splits:
        first = run(t_whole[0], t_whole[k], None)
        snap = first.final_snapshot
        if through_pickle:
            snap = pickle.loads(pickle.dumps(snap))
        second = run(snap.t, t_whole[-1], snap)
        x2 = np.array(second.states)
        k0 = len(first.times) - 1
        assert k0 == k
        n = min(len(x2), len(x_whole) - k0)
        assert n >= len(x_whole) - k0 - 1
        diff = np.nonzero(np.any(x2[:n] != x_whole[k0:k0 + n], axis=1))[0]
        assert diff.size == 0, f"split at sample {k}: first difference {diff[:1]} steps after it"
        # The breaches after the split: the same steps (their times up to the rounding of t_start + i dt) with
        # the same counts.
        tail = [b for b in whole.event_iteration_breaches if b.t > t_whole[k]]
        got = second.event_iteration_breaches
        assert [(b.iterations, b.cycle_detected) for b in got] == [(b.iterations, b.cycle_detected) for b in tail]
        np.testing.assert_allclose([b.t for b in got], [b.t for b in tail], rtol=1e-12, atol=0.0)


# 1 iteration: most steps of the discontinuous-conduction interval breach (the idle diode's flag flips on
# leakage); the damping's reference then stays at the last settled step for tens of steps, which a resume used to
# rebuild from the flags at the split, so a fifth of the splits took other damped steps later.
@pytest.mark.parametrize("iterations", [1, 2, 16])
def test_dcm_boost_resumes_bit_for_bit_at_every_split(iterations):
    whole = boost_run(T0, T0 + 2000 * DT, iterations)
    if iterations == 1:
        assert len(whole.event_iteration_breaches) > 1000
    assert_resumes_exactly(lambda t0, t1, snap: boost_run(t0, t1, iterations, snap), whole, range(1, 2000, 7),
                           through_pickle=iterations == 1)


@pytest.mark.parametrize("case", [pytest.param(c, id=str(c.seed)) for c in family(24)])
def test_random_circuits_resume_bit_for_bit_with_one_event_iteration(case):
    def run(t_start, t_end, snap):
        b = case.build()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(case.period / 200)
        opts = tv.SimulationOptions(t_start, t_end, case.period / 200)
        opts.max_event_iterations = 1
        return tv.run_transient(cache, b.graph, b.pool, opts, case.switch_fn(b), resume_from=snap)

    assert_resumes_exactly(run, run(0.0, 5 * case.period, None), range(1, 1000, 37))


def unpickle(state):
    s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    s.__setstate__(state)
    return s


def test_snapshot_pickled_before_the_settled_mask_resumes_from_the_schedule():
    # A ten-field pickle has no settled mask: the resumed run takes the schedule's mask at its start with the
    # snapshot's diode flags, which is the settled one wherever the last step settled.
    whole = boost_run(T0, T0 + 400 * DT, 16)
    assert not whole.event_iteration_breaches
    first = boost_run(T0, np.array(whole.times)[150], 16)
    state = first.final_snapshot.__getstate__()
    assert len(state[10]) == 2  # the switch and the diode
    old = unpickle(state[:10])
    second = boost_run(old.t, whole.times[-1], 16, old)
    assert np.array_equal(np.array(second.states), np.array(whole.states)[150:])


def test_settled_mask_of_another_width_is_refused():
    first = boost_run(T0, T0 + 10 * DT, 1)
    state = first.final_snapshot.__getstate__()
    bad = unpickle(state[:10] + ([True, False, True],))
    with pytest.raises(ValueError, match="settled_mask has 3 entries but this circuit has 2 switches and diodes"):
        boost_run(bad.t, bad.t + 10 * DT, 1, bad)


# ---- gate edges on the step grid ---------------------------------------------------------------------------------

STEPS = 600


def grid_boost_run(t_start, t_end, resume=None, path="lane"):
    """The boost from t_start = 0 with dt = 100 ns: every gate edge (period 100 dt, on for 40 dt) falls on a step
    end. "lane" runs the plain fixed step, "general" the per-step path an observer forces, "substeps" the
    sub-step correction at diode commutations."""
    b = dcm_boost(VIN, L_B, C_B, R_B)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(t_start, t_end, DT)
    opts.max_event_iterations = 1
    opts.enable_substep_state_correction = path == "substeps"
    observer = (lambda t, x: None) if path == "general" else None
    return tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True),
                            step_observer=observer, resume_from=resume)


def resumed_mismatches(whole, path, splits, restore=lambda s: s):
    """Splits at which the run resumed from the final snapshot differs from the unbroken run in a step time or a
    state, bit for bit."""
    t_whole, x_whole = np.array(whole.times), np.array(whole.states)
    bad = []
    for k in splits:
        snap = restore(grid_boost_run(0.0, t_whole[k], path=path).final_snapshot)
        second = grid_boost_run(snap.t, t_whole[-1], snap, path)
        if not (np.array_equal(second.times, t_whole[k:]) and np.array_equal(second.states, x_whole[k:])):
            bad.append(k)
    return bad


# The unbroken run's step k ends at k dt; a run resumed at the snapshot's time t_k used to end its step j at
# t_k + j dt, which rounds to the other side of an edge on the grid (1e-05 against 9.999999999999999e-06 for
# the first turn-off), so the switch changed a step early or late and the output differed by volts.
@pytest.mark.parametrize("path, stride", [("lane", 1), ("general", 7), ("substeps", 7)])
def test_gate_edges_on_the_step_grid_resume_bit_for_bit(path, stride):
    whole = grid_boost_run(0.0, STEPS * DT, path=path)
    assert len(whole.times) == STEPS + 1
    assert resumed_mismatches(whole, path, range(1, STEPS, stride)) == []


def test_pickles_carry_the_step_grid_and_older_ones_resume_on_their_own():
    whole = grid_boost_run(0.0, STEPS * DT)
    splits = range(1, STEPS, 3)
    assert resumed_mismatches(whole, "lane", splits, lambda s: pickle.loads(pickle.dumps(s))) == []
    # Pickles written before the grid was kept (11 fields) or the settled mask (10) still load and resume, on a
    # grid of their own from the snapshot's time: here some of them cross an edge a step early or late.
    for fields in (10, 11):
        bad = resumed_mismatches(whole, "lane", splits, lambda s: unpickle(s.__getstate__()[:fields]))
        assert 0 < len(bad) < len(splits)
    snap = unpickle(grid_boost_run(0.0, 300 * DT).final_snapshot.__getstate__()[:11])
    again = grid_boost_run(snap.t, STEPS * DT, snap)
    np.testing.assert_array_equal(again.times, snap.t + DT * np.arange(len(again.times)))
