"""SolverSnapshot (fields, text form, pickling, exact resumption) and LiveRingHandle."""
import copy
import gc
import math
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import _tarvex as tv

DT = 1e-6
T_HALF = 1.5e-3


def rectifier():
    """Half-wave rectifier into an LC filter: companion history and diode flags both carry state."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vac", "ac", "0", 0.0, 10.0, 1e3)
    b.add_diode("D1", "ac", "k", 10.0, 1e-9, 0.0)
    b.add_inductor("L1", "k", "out", 1e-3)
    b.add_capacitor("C1", "out", "0", 10e-6)
    b.add_resistor("R1", "out", "0", 20.0)
    return b


def run(b, t_start, t_end, **kwargs):
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    idle = tv.SwitchStateMask(g.num_switches)
    return tv.run_transient(cache, g, p, tv.SimulationOptions(t_start, t_end, DT), lambda t: idle, **kwargs)


@pytest.fixture(scope="module")
def continuous():
    return run(rectifier(), 0.0, 2 * T_HALF)


def test_pickled_resume_reproduces_the_continuous_run(continuous):
    b = rectifier()
    first = run(b, 0.0, T_HALF)
    snap = first.final_snapshot
    assert snap.valid and snap.t == pytest.approx(T_HALF)
    restored = pickle.loads(pickle.dumps(snap))
    for field in ("t", "history", "diode_on", "saturable_history", "coss_history", "lauritzen_history",
                  "igbt_tail_history", "pmsm_history", "valid"):
        assert getattr(restored, field) == getattr(snap, field), field
    np.testing.assert_array_equal(restored.x, snap.x)

    second = run(b, T_HALF, 2 * T_HALF, resume_from=restored)
    k = first.num_steps() - 1  # the continuous run's sample at T_HALF
    full = continuous.states[k:]
    assert second.states.shape == full.shape
    np.testing.assert_allclose(second.times, continuous.times[k:], rtol=1e-15, atol=0)
    scale = np.abs(full).max()
    assert np.abs(second.states - full).max() <= 1e-12 * scale
    # Resuming from the unpickled copy or from the original gives the same run.
    again = run(b, T_HALF, 2 * T_HALF, resume_from=snap)
    np.testing.assert_array_equal(again.states, second.states)

    # initial_state alone restarts the companion history from nothing and visibly misses.
    cold = run(b, T_HALF, 2 * T_HALF, initial_state=snap.x)
    assert np.abs(cold.states - full).max() > 1e-6 * scale


def test_empty_snapshot_and_text_form():
    s = tv.SolverSnapshot()
    assert repr(s) == "<SolverSnapshot t=0.000000 n=0 history=0 EMPTY>"
    assert s.t == 0.0 and not s.valid and s.x.shape == (0,)
    assert s.history == [] and s.diode_on == [] and s.pmsm_history == []
    s.t = 1.25e-3
    s.x = [1.0, 2.0, 3.0]
    s.history = [0.0] * 4
    s.coss_history = [0.0] * 3
    s.pmsm_history = [0.0] * 9
    s.valid = True
    assert repr(s) == "<SolverSnapshot t=0.001250 n=3 history=4 coss=3 pmsm=9 valid>"


def test_x_is_read_only_and_stays_valid_after_reassignment():
    s = tv.SolverSnapshot()
    s.x = np.arange(4.0)
    old = s.x
    assert not old.flags.writeable
    with pytest.raises(ValueError):
        old[0] = 7.0
    s.x = np.zeros(1000)  # reallocates the native vector
    gc.collect()
    np.testing.assert_array_equal(old, [0.0, 1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        s.x = np.zeros((3, 2))
    assert s.x.shape == (1000,)
    s.x = np.array([1, 2], dtype=np.int64)  # converted
    assert s.x.dtype == np.float64 and list(s.x) == [1.0, 2.0]


def test_final_snapshot_refers_into_its_result(continuous):
    snap = continuous.final_snapshot
    snap.t = 42.0
    assert continuous.final_snapshot.t == 42.0
    # A copy (and a resume argument) is independent.
    dup = copy.deepcopy(snap)
    dup.t = 1.0
    assert continuous.final_snapshot.t == 42.0


def test_setstate_checks_the_field_count_and_the_values():
    def unpickle(state):
        s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
        s.__setstate__(state)
        return s

    good = tv.SolverSnapshot()
    good.x = [1.0, 2.0]
    good.history = [0.5, 0.25]
    good.diode_on = [True, False]
    good.valid = True
    state = good.__getstate__()
    assert len(state) == 14 and isinstance(state[1], np.ndarray)
    assert state[11:] == (0.0, 0, [])  # the step grid and last gates of a snapshot no run wrote
    assert unpickle(state).diode_on == [True, False]
    # Pickles from before the settled mask was kept have ten fields, from before the step grid eleven, from
    # before the last gates thirteen.
    for count in (10, 11, 13):
        assert unpickle(state[:count]).diode_on == [True, False]

    for count in (9, 12, 15):
        with pytest.raises(RuntimeError, match=f"^SolverSnapshot: pickled state has {count} fields, expected 14 "
                                               r"\(10, 11 or 13 from earlier versions\)$"):
            unpickle((state + (0,))[:count])
    with pytest.raises(TypeError, match=r"^SolverSnapshot: pickled field 12 \(step_index\) is negative \(-1\), "
                                        r"expected a non-negative int$"):
        unpickle(state[:12] + (-1,))
    with pytest.raises(ValueError, match=r"step_index is 1.8014398509481984e\+16, not a whole count"):
        unpickle(state[:12] + (2 ** 54,))
    with pytest.raises(ValueError, match="t_origin at position .* is not finite"):
        unpickle(state[:11] + (math.inf, 0))
    with pytest.raises(TypeError):
        unpickle(list(state))
    with pytest.raises(TypeError, match=r"^SolverSnapshot: pickled field 2 \(history\) is str, expected a sequence "
                                        r"of float$"):
        unpickle(state[:2] + ("not a list",) + state[3:])
    with pytest.raises(TypeError, match=r"^SolverSnapshot: pickled field 1 \(x\) is NoneType"):
        unpickle(state[:1] + (None,) + state[2:])
    # Values the kernel refuses: non-finite entries, a history that is not whole (i_prev, v_prev) pairs.
    with pytest.raises(ValueError, match="not finite"):
        unpickle(state[:1] + (np.array([1.0, math.nan]),) + state[2:])
    with pytest.raises(ValueError, match="not finite"):
        unpickle((math.inf,) + state[1:])
    with pytest.raises(ValueError, match="history"):
        unpickle(state[:2] + ([0.0, 0.0, 0.0],) + state[3:])
    # Integers kept as doubles in a saturable-core block are clamped: direction to +-1, sub-steps to [1, 4096].
    sat = [0.0, 0.0, 0.0, 0.0, 0.0, -0.3, 1e12]
    s = unpickle(state[:4] + (sat,) + state[5:])
    assert s.saturable_history[5:] == [-1.0, 4096.0]


def test_resuming_from_an_empty_snapshot_is_refused():
    with pytest.raises(ValueError, match=r"^run_transient\(resume_from=...\): the snapshot is not valid"):
        run(rectifier(), 0.0, 1e-4, resume_from=tv.SolverSnapshot())


# ---- live ring ------------------------------------------------------------------------------------------------

def test_fresh_ring():
    ring = tv.LiveRingHandle(4, 2, 0)
    assert (ring.capacity, ring.state_size, ring.decimate) == (4, 2, 1)
    assert ring.get_head() == 0 and not ring.stopped()
    assert ring.t_buf.shape == (4,) and ring.x_buf.shape == (4, 2)
    assert ring.x_buf.strides == (16, 8)
    assert not ring.t_buf.any() and not ring.x_buf.any()
    assert tv.LiveRingHandle(4, 2).decimate == 1
    ring.request_stop()
    assert ring.stopped() and ring.stopped()
    for name in ("capacity", "state_size", "decimate", "t_buf", "x_buf"):
        with pytest.raises(AttributeError):
            setattr(ring, name, 1)


@pytest.mark.parametrize("args,error,text", [
    ((0, 2), ValueError, "^LiveRing: capacity must be > 0$"),
    ((4, 0), ValueError, "^LiveRing: state_size must be > 0$"),
    ((-1, 2), TypeError, None),
    ((4, -2), TypeError, None),
    ((2**62, 2**62), ValueError, None),  # the product overflows 64 bits
    ((2**63, 1), ValueError, None),
])
def test_ring_construction_errors(args, error, text):
    with pytest.raises(error, match=text):
        tv.LiveRingHandle(*args)


def test_ring_views_share_memory_and_keep_the_ring_alive():
    ring = tv.LiveRingHandle(3, 2)
    t = ring.t_buf
    t[1] = 2.5
    assert ring.t_buf[1] == 2.5
    assert t.flags.writeable and ring.x_buf.flags.writeable
    x = ring.x_buf
    del ring, t
    gc.collect()
    x[2, 1] = 1.0
    assert x.sum() == 1.0


def test_ring_wraps_after_capacity_pushes():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_resistor("R1", "a", "b", 1.0)
    b.add_capacitor("C1", "b", "0", 1e-3)
    b.add_switch("S1", "b", "0", 1e-9, 1e-9)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build(1e-4)
    ring = tv.LiveRingHandle(4, p.state_size(g))
    idle = tv.SwitchStateMask(1)
    r = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, 5e-4, 1e-4), lambda t: idle, live_ring=ring)
    assert r.num_steps() == 6 and ring.get_head() == 6
    # Slots 0 and 1 hold samples 4 and 5, slots 2 and 3 samples 2 and 3.
    np.testing.assert_array_equal(ring.t_buf, [r.times[k] for k in (4, 5, 2, 3)])
    np.testing.assert_array_equal(ring.x_buf, r.states[[4, 5, 2, 3]])
    # A second run on the same ring goes on counting.
    r2 = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, 1e-4, 1e-4), lambda t: idle, live_ring=ring)
    assert ring.get_head() == 6 + r2.num_steps()


def test_pickled_resume_of_a_dc_driven_circuit_is_exact():
    """With nothing time-dependent, the resumed run repeats the continuous one bit for bit."""
    def rlc():
        b = tv.CircuitBuilder()
        b.add_voltage_source("V1", "in", "0", 10.0)
        b.add_resistor("R1", "in", "a", 2.0)
        b.add_inductor("L1", "a", "b", 1e-4)
        b.add_capacitor("C1", "b", "0", 1e-6)
        b.add_resistor("R2", "b", "0", 50.0)
        return b

    T = 200 * DT
    whole = run(rlc(), 0.0, 2 * T)
    first = run(rlc(), 0.0, T)
    restored = pickle.loads(pickle.dumps(first.final_snapshot))
    second = run(rlc(), restored.t, 2 * T, resume_from=restored)
    k = first.num_steps() - 1
    assert k + second.num_steps() == whole.num_steps()
    full = whole.states[k:]
    scale = np.abs(full).max()
    assert np.abs(second.states - full).max() <= 1e-15 * scale
    # The circuit is still ringing at T: restarting from the state alone, with an invented history, misses (its
    # first step, damped as an inconsistent start, by 6.6e-5 of the scale).
    cold = run(rlc(), restored.t, 2 * T, initial_state=restored.x)
    assert np.abs(cold.states - full).max() > 1e-5 * scale


@pytest.mark.parametrize("field, block", [("saturable_history", 7), ("coss_history", 3), ("lauritzen_history", 2),
                                          ("igbt_tail_history", 2), ("pmsm_history", 9)])
def test_resume_refuses_device_histories_of_another_circuit(field, block):
    b = rectifier()  # no saturable, nonlinear-capacitor, charge-storing-diode, IGBT or machine device
    snap = run(b, 0.0, 1e-4).final_snapshot
    setattr(snap, field, [0.0] * block)
    with pytest.raises(ValueError):
        run(b, 1e-4, 2e-4, resume_from=snap)


# ---------------------------------------------------------------------------------------------------------
# Saturable blocks carry their device's kind

def saturable_kind(kind):
    """10 V sine through 1 Ohm into L1: a core-less saturable inductor or a hysteretic core (7 values each)."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 10.0, 1e3)
    b.add_resistor("R1", "in", "a", 1.0)
    if kind == "saturable":
        b.add_saturable_inductor("L1", "a", "0", 1e-3, 0.5, 1e-5)
    else:
        b.add_hysteretic_core_inductor("L1", "a", "0", 50, 1e-4, 0.1, 1e-4, 4e5, 50, 5e-5, 0.2, 30)
    return b


def run_fixed(b, t_start, t_end, resume_from):
    return run(b, t_start, t_end, resume_from=resume_from)


def run_trbdf2(b, t_start, t_end, resume_from):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(DT)
    idle = tv.SwitchStateMask(b.graph.num_switches)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, t_start, t_end, 1e-6, 1e-9, DT, 1e-5, lambda t: idle,
                                   enable_nonlinear_refresh=True, resume_from=resume_from)[0]


def pickled(snap):
    return pickle.loads(pickle.dumps(snap))


def legacy(snap):
    """What an older build pickled: a core-less block kept its unused sub-step count of 8."""
    old = pickled(snap)
    old.saturable_history = snap.saturable_history[:6] + [8.0]
    return old


@pytest.mark.parametrize("source, target, edit, runner", [
    ("saturable", "hysteretic", pickled, run_fixed),
    ("saturable", "hysteretic", pickled, run_trbdf2),
    ("hysteretic", "saturable", pickled, run_fixed),
    ("saturable", "hysteretic", legacy, run_fixed),
], ids=["saturable-into-hysteretic", "saturable-into-hysteretic-trbdf2", "hysteretic-into-saturable",
        "older-pickle-into-hysteretic"])
def test_resume_refuses_a_saturable_block_of_the_other_kind(source, target, edit, runner):
    first = run(saturable_kind(source), 0.0, 1.25e-3).final_snapshot
    assert abs(first.saturable_history[1]) > 0.1  # a current far from zero, so a flux far from zero
    snap = edit(first)
    with pytest.raises(ValueError) as info:
        runner(saturable_kind(target), snap.t, 2e-3, snap)
    assert "SaturableInductorHistory::from_flat: block 0 of the snapshot was written by" in str(info.value)
    assert "belongs to a different circuit" in str(info.value)


def test_an_older_pickle_of_a_core_less_inductor_still_resumes_exactly():
    # The kind mark was added later: a core-less block pickled before it (sub-step count 8) keeps working.
    b = saturable_kind("saturable")
    whole = run(b, 0.0, 2e-3)
    first = run(b, 0.0, 1.25e-3).final_snapshot
    assert first.saturable_history[6] == 0.0  # the core-less mark
    assert first.saturable_history[3:6] == [0.0, 0.0, 1.0]
    second = run(b, first.t, 2e-3, resume_from=legacy(first))
    assert np.abs(second.states[-1] - whole.states[-1]).max() <= 1e-12 * np.abs(whole.states).max()


# ---- final_snapshot is a reference into its result ---------------------------------------------------------------

def test_setstate_on_a_final_snapshot_is_refused_and_the_process_lives():
    """final_snapshot refers into its result without owning it: restoring a state over it would register a second
    object for the result's snapshot, and the process would abort when both are collected. Run in a child so
    that a regression fails this test instead of ending the session."""
    child = textwrap.dedent("""
        import gc, _tarvex as tv
        b = tv.CircuitBuilder()
        b.add_voltage_source("V1", "a", "0", 1.0)
        b.add_resistor("R1", "a", "b", 1.0)
        b.add_capacitor("C1", "b", "0", 1e-6)
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(1e-6)
        idle = tv.SwitchStateMask(0)
        r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: idle)
        s = r.final_snapshot
        state = s.__getstate__()
        try:
            s.__setstate__(state)
        except TypeError as e:
            print("refused:", e)
        assert s.t == state[0] and r.final_snapshot.valid
        del s, r
        gc.collect()
        print("alive")
    """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "refused: SolverSnapshot.__setstate__: this snapshot is already initialised; pickle.loads and copy.copy "
        "make a new one from a state, and its fields are writable", "alive"]


def test_copies_of_a_final_snapshot_are_new_snapshots(continuous):
    snap = continuous.final_snapshot
    for dup in (copy.copy(snap), copy.deepcopy(snap), pickle.loads(pickle.dumps(snap))):
        assert dup.t == snap.t and np.array_equal(dup.x, snap.x) and dup.__getstate__()[11:] == \
            snap.__getstate__()[11:]
        dup.t = -1.0
        assert snap.t != -1.0


# ---- flags ---------------------------------------------------------------------------------------------------

# Flags convert as the binding library converts a bool: by the value's truth, None being False.
@pytest.mark.parametrize("value, expected", [
    ([True, False], [True, False]),
    ([1, 0], [True, False]),
    ([2, 3], [True, True]),
    ([0.0, -1], [False, True]),
    ([None, 0.5], [False, True]),
    (np.array([1.0]), [True]),
    (np.array([True, False]), [True, False]),
    (np.array([0, 1], dtype=np.int8), [False, True]),
    ((np.True_, False), [True, False]),
    (np.zeros((2, 1)), [False, False]),  # each row has a truth of its own
])
def test_diode_flags_take_the_truth_of_each_value(value, expected):
    s = tv.SolverSnapshot()
    s.diode_on = value
    assert s.diode_on == expected


@pytest.mark.parametrize("value, expected", [(None, False), (2, True), (0.0, False), (np.array([1.0]), True)])
def test_valid_takes_the_truth_of_its_value(value, expected):
    s = tv.SolverSnapshot()
    s.valid = not expected
    s.valid = value
    assert s.valid is expected


@pytest.mark.parametrize("assign, text", [
    (lambda s: setattr(s, "diode_on", "10"), r"^SolverSnapshot.diode_on is str, expected a sequence of bool$"),
    (lambda s: setattr(s, "diode_on", [True, "x"]), r"^SolverSnapshot.diode_on is list, expected a sequence of bool$"),
    (lambda s: setattr(s, "diode_on", np.ones((2, 2))),
     r"^SolverSnapshot.diode_on is numpy.ndarray of shape \(2, 2\), expected a sequence of bool$"),
    (lambda s: setattr(s, "diode_on", np.array(True)),
     r"^SolverSnapshot.diode_on is numpy.ndarray of shape \(\), expected a sequence of bool$"),
    (lambda s: setattr(s, "valid", "yes"), r"^SolverSnapshot.valid is str, expected bool$"),
    (lambda s: setattr(s, "valid", [True]), r"^SolverSnapshot.valid is list, expected bool$"),
], ids=["str", "str-item", "matrix", "0-d-array", "valid-str", "valid-list"])
def test_flags_without_a_truth_are_refused_naming_the_field(assign, text):
    s = tv.SolverSnapshot()
    s.diode_on = [True, False]
    with pytest.raises(TypeError, match=text):
        assign(s)
    assert s.diode_on == [True, False] and not s.valid  # untouched


@pytest.mark.parametrize("index, value, expected", [
    (3, [2, 0.0], ("diode_on", [True, False])),
    (9, None, ("valid", False)),
    (10, np.array([1.0, 0.0]), ("settled_mask", [True, False])),
    (13, (0.5, None), ("last_gates", [True, False])),
])
def test_pickled_flags_take_the_truth_of_each_value(index, value, expected):
    state = list(tv.SolverSnapshot().__getstate__())
    state[index] = value
    s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    s.__setstate__(tuple(state))
    assert s.__getstate__()[index] == expected[1]


@pytest.mark.parametrize("index, value, text", [
    (3, np.ones((2, 2)), r"^SolverSnapshot: pickled field 3 \(diode_on\) is numpy.ndarray of shape \(2, 2\)"),
    (10, "ab", r"^SolverSnapshot: pickled field 10 \(settled_mask\) is str, expected a sequence of bool$"),
    (13, 3, r"^SolverSnapshot: pickled field 13 \(last_gates\) is int, expected a sequence of bool$"),
    (1, np.array([1.0 + 2.0j, 0.0]), r"^SolverSnapshot: pickled field 1 \(x\) holds complex values with a non-zero "
                                     r"imaginary part \(numpy.ndarray of complex128\), expected a real float64 "
                                     r"vector$"),
    (1, [0.5j], r"^SolverSnapshot: pickled field 1 \(x\) holds complex values with a non-zero imaginary part "
                r"\(list of complex128\)"),
    (12, -3, r"^SolverSnapshot: pickled field 12 \(step_index\) is negative \(-3\), expected a non-negative int$"),
    (12, np.int64(-1), r"^SolverSnapshot: pickled field 12 \(step_index\) is negative \(-1\)"),
])
def test_pickled_fields_that_do_not_convert_are_refused_naming_the_field(index, value, text):
    state = list(tv.SolverSnapshot().__getstate__())
    state[index] = value
    s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy ComplexWarning on the way
        with pytest.raises(TypeError, match=text):
            s.__setstate__(tuple(state))


# A float64 vector converts from complex values whose imaginary parts are all zero; any other imaginary part
# (NaN included) would be lost, and is refused, keeping the old value.
@pytest.mark.parametrize("value, real", [
    (np.array([1.0 + 0j, 2.0]), [1.0, 2.0]),
    (np.array([1.5 - 0j, -2.0 + 0j], dtype=np.complex64), [1.5, -2.0]),
    ([3.0 + 0j, 0j], [3.0, 0.0]),
    (np.array([[1.0 + 0j], [4.0]]), [1.0, 4.0]),  # one column
    (np.array([1.0 + 0j, 2.0, 3.0, 4.0])[::2], [1.0, 3.0]),  # strided
])
def test_a_complex_state_vector_with_zero_imaginary_parts_is_taken(value, real):
    s = tv.SolverSnapshot()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy ComplexWarning on the way
        s.x = value
    assert s.x.dtype == np.float64
    np.testing.assert_array_equal(s.x, real)
    state = list(tv.SolverSnapshot().__getstate__())
    state[1] = value
    u = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    u.__setstate__(tuple(state))
    np.testing.assert_array_equal(u.x, real)


@pytest.mark.parametrize("value", [np.array([1.0, 2.0 + 1e-300j]), np.array([1.0, complex(0.0, math.nan)]),
                                   [1.0, 2j]])
def test_a_complex_state_vector_with_an_imaginary_part_is_refused_on_assignment_too(value):
    s = tv.SolverSnapshot()
    s.x = [1.0, 2.0]
    with pytest.raises(TypeError, match=r"^SolverSnapshot.x holds complex values with a non-zero imaginary part"):
        s.x = value
    np.testing.assert_array_equal(s.x, [1.0, 2.0])


def two_diode_chain(second):
    """V1 - D1 - (D2 or S2) - R1: the same state size with two piecewise-linear diodes or one."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 5.0)
    b.add_diode("D1", "a", "b", 10.0, 1e-9, 0.0)
    if second == "diode":
        b.add_diode("D2", "b", "c", 10.0, 1e-9, 0.0)
    else:
        b.add_switch("S2", "b", "c", 10.0, 1e-9)
    b.add_resistor("R1", "c", "0", 10.0)
    b.add_capacitor("C1", "c", "0", 1e-6)
    return b


@pytest.mark.parametrize("runner", [run_fixed, run_trbdf2], ids=["run_transient", "run_transient_trbdf2"])
def test_resume_refuses_diode_flags_of_another_circuit(runner):
    source, target = two_diode_chain("diode"), two_diode_chain("switch")
    assert source.pool.state_size(source.graph) == target.pool.state_size(target.graph)
    snap = run(source, 0.0, 1e-4).final_snapshot
    assert len(snap.diode_on) == 2
    name = "run_transient_trbdf2" if runner is run_trbdf2 else "run_transient"
    with pytest.raises(ValueError, match=rf"^{name}\(resume_from=...\): the snapshot's diode_on has 2 entries but "
                                         r"this circuit has 1 piecewise-linear diodes — it belongs to a different "
                                         r"circuit\.$"):
        runner(target, snap.t, 2e-4, snap)
