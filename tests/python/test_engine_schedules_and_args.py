"""Event-driven engine runs: edges of Python schedules found by bisection, block chains' callables refused, the
end time and step ceiling checked up front, the progress guard judged by the pace of the run, edge oracles that
answer NaN, and the class of a callback's wrong-type result."""
import json
import math
import re
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc as switched_rc, buck_circuit, sync_buck

BUILDER_RUNS = [tv.run_ped_native_builder, tv.run_bdf2_native_builder, tv.run_auto_native_builder]
PYTHON_RUNS = [tv.run_ped_native, tv.run_bdf2_native, tv.run_auto_native]
ALL_RUNS = BUILDER_RUNS + PYTHON_RUNS


def is_builder(run):
    return run in BUILDER_RUNS


def mask(width, bits):
    m = tv.SwitchStateMask(width)
    for i in range(width):
        m.set(i, bool((bits >> i) & 1))
    return m


def adapter_of(b, b_extra_fn=None):
    return tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn)


def engine_run(run, b, switch_fn, x0, t_end, **kw):
    """A builder run over the circuit's adapter, or a Python-system run with the adapter as the system (the same
    equations, called through the interpreter)."""
    ad = adapter_of(b)
    if not is_builder(run):
        ad.set_mask(mask(b.graph.num_switches, 0))
    return run(ad, switch_fn, np.asarray(x0, float), t_end, **kw)


def time_mean(t, v, t0):
    """Mean of v over [t0, t[-1]] by the trapezoidal rule on the run's own samples."""
    keep = t >= t0
    return np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0])


# ---- edges of a Python schedule ------------------------------------------------------------------------------------

# The README buck (48 V, 100 uH, 100 uF, 5 ohm, 100 kHz, D 0.25). The explicit builder run tracks the diode; the
# other runs take the diode bit from the schedule (complementary to the switch), i.e. a synchronous buck, which
# the second circuit models with a second switch of the diode's conductances for the fixed-step reference.
PERIOD, DUTY, T_END, MEAN_FROM = 10e-6, 0.25, 2e-3, 0.5e-3


CIRCUITS = {"diode": buck_circuit, "sync": sync_buck}
_fixed_refs = {}


def fixed_step_reference(circuit):
    """V(out) at T_END and its mean from MEAN_FROM, from the fixed-step run at 10 ns (every edge on a step)."""
    if circuit not in _fixed_refs:
        b, dt = CIRCUITS[circuit](), 10e-9
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(dt)
        r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, T_END, dt),
                             tv.NativePwm2Switch(PERIOD, DUTY, 2, True))
        v = r.states[:, b.state_var_names().index("V(out)")]
        _fixed_refs[circuit] = (v[-1], time_mean(np.asarray(r.times), v, MEAN_FROM))
    return _fixed_refs[circuit]


def python_pwm():
    on, off = mask(2, 0b01), mask(2, 0b10)
    return lambda t: on if (t / PERIOD) % 1.0 < DUTY else off


@pytest.mark.parametrize("circuit,run,kw", [
    ("diode", tv.run_ped_native_builder, {}),
    ("diode", tv.run_ped_native_builder, dict(dt_max=2e-6)),
    ("sync", tv.run_auto_native_builder, {}),
    ("sync", tv.run_auto_native_builder, dict(dt_max=2e-6)),
    ("sync", tv.run_bdf2_native_builder, {}),
    ("sync", tv.run_bdf2_native_builder, dict(h_fixed=2e-5)),  # polled every 2 us, off the edges' 2.5 us grid
    ("sync", tv.run_ped_native, {}),
    ("sync", tv.run_bdf2_native, dict(h_fixed=2e-5)),
    ("sync", tv.run_auto_native, dict(dt_max=2e-6)),
], ids=lambda v: getattr(v, "__name__", None) if callable(v) else None)
def test_a_python_schedule_switches_on_its_edges(circuit, run, kw):
    # Polled every tenth of dt_max (every h_fixed), the lambda's edges used to take effect up to a poll late: +20 % at
    # 2 ms with the explicit run's default dt_max. Located by bisection they agree with the native schedule's
    # announced edges and with the fixed step (0.5 %: the fixed step's own error and the trapezoidal mean).
    b = CIRCUITS[circuit]()
    res = {}
    for name, schedule in [("python", python_pwm()), ("native", tv.NativePwm2Switch(PERIOD, DUTY, 2, True))]:
        r = engine_run(run, b, schedule, np.zeros(2), T_END, **kw)
        v = r["states"][:, 0]  # V(C1) = V(out)
        res[name] = (v[-1], time_mean(r["times"], v, MEAN_FROM), r["n_events"])
    v_end, v_mean = fixed_step_reference(circuit)
    for final, mean, _ in res.values():
        assert final == pytest.approx(v_end, rel=5e-3)
        assert mean == pytest.approx(v_mean, rel=5e-3)
    # Against the native schedule in the same run: the located edges are within 1e-12 s of the true ones.
    assert res["python"][0] == pytest.approx(res["native"][0], rel=1e-3)
    assert res["python"][2] == res["native"][2]


# A switched RC (1 V, switch bit 0, 1 kOhm, 1 uF) whose switch closes at T_CLOSE, off every poll grid: the
# capacitor holds ~0 and then charges, v = v1 + (1 - v1)(1 - exp(-(t - T_CLOSE)/tau_on)), exactly.
T_CLOSE, RC_END = 3.701234567e-4, 1e-3


def switched_rc_answer(t):
    tau_off, tau_on = (1e3 + 1e9) * 1e-6, (1e3 + 1e-3) * 1e-6
    v1 = 1.0 - math.exp(-T_CLOSE / tau_off)
    return v1 + (1.0 - v1) * (1.0 - math.exp(-(t - T_CLOSE) / tau_on))


class StepSchedule:
    """Closes bit 0 at T_CLOSE; next_edge_after answers `edge` (a value under test) when given."""

    def __init__(self, edge=None):
        self.edge = edge
        if edge is not None:
            self.next_edge_after = lambda t: self.edge
        self.closed, self.opened = mask(1, 1), mask(1, 0)

    def __call__(self, t):
        return self.closed if t >= T_CLOSE else self.opened


@pytest.mark.parametrize("edge", [None, math.nan, -math.nan, math.inf], ids=["no oracle", "nan", "-nan", "inf"])
@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
def test_an_oracle_that_knows_no_edge_polls_and_locates_it(run, edge):
    # A non-finite next_edge_after means that no edge is known: the run polls, as without an oracle. The gate
    # edge is logged within the time tolerance (1e-12 s) after T_CLOSE and the charge is the analytic one; a
    # poll-late edge (up to 1 us) would leave it 1e-3 off.
    r = engine_run(run, switched_rc(), StepSchedule(edge), [0.0], RC_END)
    edges = [e["t"] for e in r["event_log"]]
    assert len(edges) == 1 and T_CLOSE <= edges[0] <= T_CLOSE + 1e-12
    assert r["times"][-1] == pytest.approx(RC_END, rel=1e-12)
    # 1e-6: DOPRI5 at rtol 1e-6; BDF2 at its default 1 us step over tau = 1 ms.
    assert r["states"][-1, 0] == pytest.approx(switched_rc_answer(RC_END), abs=1e-6)


class ArrayMaskRc:
    """dx/dt = (u - x)/tau with u the first entry of the mask, a NumPy array (whose == compares element-wise)."""

    def __init__(self, tau=1e-3):
        self.tau, self.mask = tau, np.zeros(2)

    def A_matrix(self):
        return np.array([[-1.0 / self.tau]])

    def b_vector(self, t):
        return self.mask[:1] / self.tau

    def rhs(self, t, x):
        return (self.mask[:1] - x) / self.tau

    def current_mask(self):
        return self.mask

    def set_mask(self, m):
        self.mask = m


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_numpy_masks_compare_by_value(run):
    # A fresh two-entry array per call: == gives an array, whose truth raises. Compared by value, the change is
    # located by bisection (one event, within 1e-12 s of T_CLOSE) and the charge is the analytic one; before, every
    # poll was an event, the edge came up to a poll late, and each array became a mode of its own.
    r = run(ArrayMaskRc(), lambda t: np.array([1.0 if t >= T_CLOSE else 0.0, 0.0]), np.zeros(1), RC_END)
    edges = [e["t"] for e in r["event_log"]]
    assert r["n_events"] == 1 and T_CLOSE <= edges[0] <= T_CLOSE + 1e-12
    assert r["times"][-1] == pytest.approx(RC_END, rel=1e-12)
    # 1e-6: DOPRI5 at rtol 1e-6; BDF2 at its default 1 us step over tau = 1 ms.
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-(RC_END - T_CLOSE) / 1e-3), abs=1e-6)


def test_a_constant_numpy_mask_logs_nothing_and_keeps_memory_flat():
    # 100000 steps of 0.1 us (the schedule announces no edges, so it is polled every tenth of h_fixed), each
    # polling a fresh array equal to the last: no event, one mode, and the run's peak of traced memory (a sample
    # in a hundred kept) stays far below the 40 MiB of an event and a mode per call.
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        r = tv.run_bdf2_native(ArrayMaskRc(), lambda t: np.array([1, 0]), [0.0], 0.01, store_every=100)
        grown = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert r["n_events"] == 0 and r["n_accept"] == pytest.approx(100000, abs=1)
    assert grown < 10 * 2**20, grown
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-10.0), abs=1e-6)  # charged over 10 tau


class Uncomparable:
    def __eq__(self, other):
        raise ValueError("no order here")

    __hash__ = None


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_a_mask_type_whose_comparison_raises_is_refused(run):
    system = SystemWith(None, None)
    system.set_mask = lambda m: None
    system.current_mask = Uncomparable
    with pytest.raises(TypeError, match=r"^PythonSystem: masks of type Uncomparable and Uncomparable do not compare "
                                        r"with == \(ValueError: no order here\); .* a NumPy array\)$"):
        run(system, lambda t: Uncomparable(), np.zeros(1), 1e-4)


class OpaqueMaskRc(ArrayMaskRc):
    """dx/dt = -x/tau whatever the mask: the mask is only a name."""

    def b_vector(self, t):
        return np.zeros(1)

    def rhs(self, t, x):
        return -x / self.tau


NAN_MASKS = {"array": lambda: np.array([1.0, np.nan]), "float": lambda: float("nan"),
             "tuple": lambda: (1, float("nan")), "list": lambda: [0, [float("nan")]],
             "numpy scalar": lambda: np.float64("nan")}


# A mask unequal to a copy of itself can tell no gate change from none: before, every poll logged an event and the
# automatic run added a mode each time.
@pytest.mark.parametrize("reuse", [False, True], ids=["new per call", "one object"])
@pytest.mark.parametrize("make", NAN_MASKS.values(), ids=NAN_MASKS.keys())
@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_a_mask_holding_nan_is_refused_naming_it(run, make, reuse):
    held = make()
    with pytest.raises(ValueError, match=r"^PythonSystem: the mask .*nan.* is not equal to itself \(does it hold "
                                         r"NaN\?\)"):
        run(OpaqueMaskRc(), (lambda t: held) if reuse else (lambda t: make()), np.ones(1), 1e-4)


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_masks_of_definite_values_in_every_shape_are_one_mode(run):
    # The same gates returned as fresh objects of every accepted kind: no event, and the state decays as e^(-t/tau).
    for make in (lambda: np.array([1.0, 0.0]), lambda: 1.5, lambda: (1, 2.0), lambda: [0, [1.0]], lambda: "a"):
        r = run(OpaqueMaskRc(), lambda t: make(), np.ones(1), 1e-3)
        assert r["n_events"] == 0
        assert r["states"][-1, 0] == pytest.approx(math.exp(-1.0), rel=1e-5)


class HashRaises:
    """A mask whose hash raises `error`; equal to every other of its kind."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        return isinstance(other, HashRaises)

    def __hash__(self):
        raise self.error


# Only the mode table of the automatic run hashes masks. A __hash__ that raises an Exception leaves the mask to be
# compared by value among the unhashable masks; only what is no Exception (Ctrl-C, SystemExit) leaves the run.
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_in_a_masks_hash_leaves_the_run(error):
    with pytest.raises(type(error)) as info:
        tv.run_auto_native(OpaqueMaskRc(), lambda t: HashRaises(error), np.ones(1), 1e-4)
    assert info.value is error


@pytest.mark.parametrize("error", [TypeError("unhashable"), ValueError("hash refused"), RecursionError("deep")],
                         ids=["TypeError", "ValueError", "RecursionError"])
def test_a_mask_whose_hash_raises_is_one_mode_by_value(error):
    r = tv.run_auto_native(OpaqueMaskRc(), lambda t: HashRaises(error), np.ones(1), 1e-3)
    assert r["n_events"] == 0
    assert r["states"][-1, 0] == pytest.approx(math.exp(-1.0), rel=1e-5)


# ---- one mask object changed in place ------------------------------------------------------------------------------

class BitRc:
    """dx/dt = (u - x)/tau, u the first entry of the mask object the system holds, read at every call (a
    SwitchStateMask's bit 0, or a list's or an array's first entry)."""

    def __init__(self, tau=1e-3):
        self.tau, self.mask, self.set_calls = tau, None, 0

    def u(self):
        m = self.mask
        return float(m.get(0)) if isinstance(m, tv.SwitchStateMask) else float(m[0])

    def A_matrix(self):
        return np.array([[-1.0 / self.tau]])

    def b_vector(self, t):
        return np.array([self.u() / self.tau])

    def rhs(self, t, x):
        return (self.u() - x) / self.tau

    def current_mask(self):
        return self.mask

    def set_mask(self, m):
        self.mask = m
        self.set_calls += 1


def closing_at(t_close, kind, reuse):
    """A schedule that closes bit 0 at t_close, returning a new mask of `kind` per call, or one object that every
    call changes in place."""
    make = {"SwitchStateMask": lambda: tv.SwitchStateMask(1), "list": lambda: [0], "array": lambda: np.zeros(1)}[kind]
    held = make()

    def fn(t):
        m = held if reuse else make()
        if kind == "SwitchStateMask":
            m.set(0, t >= t_close)
        else:
            m[0] = int(t >= t_close)
        return m

    return fn


@pytest.mark.parametrize("kind", ["SwitchStateMask", "list", "array"])
@pytest.mark.parametrize("run, kw", [(tv.run_ped_native, dict(dt_max=1e-4)), (tv.run_bdf2_native, dict(h_fixed=1e-5)),
                                     (tv.run_auto_native, dict(dt_max=1e-4))], ids=lambda v: getattr(v, "__name__", ""))
def test_a_schedule_that_reuses_one_mask_object_keeps_its_edges(run, kw, kind):
    # One object changed in place by every call used to equal itself: no edge was logged, and the system, holding
    # that object, took the gates of the poll a step ahead (x = 0.508356 at 1 ms for an edge at 0.3 ms). Each mask
    # is now kept by value: the edge is found within 1e-12 s of 0.3 ms, x is 1 - exp(-0.7), and the run matches
    # the one with a new object per call sample for sample. The log shows the values at the edge.
    fresh = run(BitRc(), closing_at(0.3e-3, kind, reuse=False), np.zeros(1), 1e-3, **kw)
    r = run(BitRc(), closing_at(0.3e-3, kind, reuse=True), np.zeros(1), 1e-3, **kw)
    assert r["n_events"] == 1 and 0.3e-3 <= r["event_log"][0]["t"] <= 0.3e-3 + 1e-12
    # 1e-6: DOPRI5 at rtol 1e-6; BDF2 at 10 us over tau = 1 ms.
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-0.7), abs=1e-6)
    np.testing.assert_array_equal(r["times"], fresh["times"])
    np.testing.assert_array_equal(r["states"], fresh["states"])
    old, new = r["event_log"][0]["old_mask"], r["event_log"][0]["new_mask"]
    assert type(old) is type(new) is type(closing_at(0, kind, False)(0.0))
    bit = (lambda m: m.get(0)) if kind == "SwitchStateMask" else (lambda m: m[0])
    assert (bit(old), bit(new)) == (0, 1)


class Sentinel:
    """A mask equal only to itself (object's ==): its identity is its value."""


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_masks_equal_only_to_themselves_compare_by_identity(run):
    # No copy of such a mask equals it, so the runs keep the object itself: the same object is the same gates, and
    # the system receives the schedule's objects as they are.
    OPEN, CLOSED = Sentinel(), Sentinel()

    class Sys(BitRc):
        def u(self):
            return 1.0 if self.mask is CLOSED else 0.0

    r = run(Sys(), lambda t: CLOSED if t >= T_CLOSE else OPEN, np.zeros(1), RC_END)
    assert r["n_events"] == 1 and T_CLOSE <= r["event_log"][0]["t"] <= T_CLOSE + 1e-12
    assert r["event_log"][0]["old_mask"] is OPEN and r["event_log"][0]["new_mask"] is CLOSED
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-(RC_END - T_CLOSE) / 1e-3), abs=1e-6)


# ---- masks the runs cannot copy, nest without end, or hold themselves --------------------------------------------

# Run in a child process: a mask that overflowed the C stack took the interpreter down. The child closes bit 0 of the
# mask at 0.3 ms on the system dx/dt = (u - x)/1 ms, u the mask's first entry, and prints what the run gave.
MASK_CHILD = r"""
import json, sys, threading
import numpy as np
import _tarvex as tv

run_name, kind = sys.argv[1], sys.argv[2]
if kind == "raised limit":
    sys.setrecursionlimit(10 ** 6)

class Held:
    def __init__(self, bit):
        self.bit, self.lock = bit, threading.Lock()
    def __getitem__(self, i):
        return self.bit

OPEN, CLOSED = Held(0), Held(1)

def nested(box):
    m = box()
    for _ in range(10 ** 5):
        m = box([m]) if box is list else (m,)
    return m

def self_holding():
    m = [0]
    m.append(m)
    return m

masks = {"deep tuple": lambda: nested(tuple), "raised limit": lambda: nested(tuple), "deep list": lambda: nested(list),
         "self-holding list": self_holding, "list holding a lock": lambda: [0, threading.Lock()],
         "memoryview of a bytearray": lambda: memoryview(bytearray(1)), "object holding a lock": None}
kept = masks[kind]() if masks[kind] else None

def switch_fn(t):
    if kept is None:
        return CLOSED if t >= 3e-4 else OPEN
    if kind in ("list holding a lock", "memoryview of a bytearray"):
        kept[0] = int(t >= 3e-4)  # one object changed in place
    return kept

class Rc:
    def __init__(self):
        self.mask = switch_fn(0.0)
    def u(self):
        m = self.mask
        return float(m[0]) if isinstance(m, (memoryview, Held)) or kind == "list holding a lock" else 0.0
    def A_matrix(self):
        return np.array([[-1e3]])
    def b_vector(self, t):
        return np.array([1e3 * self.u()])
    def rhs(self, t, x):
        return 1e3 * (self.u() - x)
    def current_mask(self):
        return self.mask
    def set_mask(self, m):
        self.mask = m

try:
    system = Rc()
    r = getattr(tv, run_name)(system, switch_fn, np.zeros(1), 1e-3)
    print(json.dumps({"events": r["n_events"], "x": float(r["states"][-1, 0]), "holds": system.mask is CLOSED}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
"""

MASK_REFUSALS = {
    "deep tuple": r"a mask of type tuple nests tuples or lists more than 1000 levels deep",
    "raised limit": r"a mask of type tuple nests tuples or lists more than 1000 levels deep",
    "deep list": r"a mask of type list nests tuples or lists more than 1000 levels deep",
    "self-holding list": r"a mask of type list holds itself",
    "list holding a lock": r"a mask of type list cannot be copied \(TypeError: cannot pickle '_thread.lock' object\)",
    "memoryview of a bytearray": r"a mask of type memoryview cannot be copied \(TypeError: cannot pickle",
}


@pytest.mark.parametrize("kind", list(MASK_REFUSALS) + ["object holding a lock"])
@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_masks_that_cannot_be_kept_are_refused_naming_the_run_without_a_crash(run, kind, tmp_path):
    # Before, nested and self-holding masks overflowed the C stack (a segfault), and a mask deepcopy could not copy
    # was kept as itself: changed in place it lost every edge (no event, x = 0 where it is 0.503). A mask equal only
    # to itself needs no copy: its edges are seen, and the system gets the schedule's own objects.
    script = tmp_path / "child.py"
    script.write_text(MASK_CHILD)
    out = subprocess.run([sys.executable, str(script), run.__name__, kind], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    got = json.loads(out.stdout.strip().splitlines()[-1])
    if kind not in MASK_REFUSALS:
        assert got["events"] == 1 and got["holds"]
        assert got["x"] == pytest.approx(1.0 - math.exp(-0.7), abs=1e-6)
        return
    assert got["error"] == "TypeError"
    assert re.match(f"^{run.__name__}: {MASK_REFUSALS[kind]}", got["message"]), got["message"]


def nested_tuple(levels):
    m = ()
    for _ in range(levels):
        m = (m,)
    return m


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_a_tuple_mask_of_plain_values_nested_hundreds_deep_keeps_its_edges(run):
    # A tuple of plain values cannot change: it is its own copy at any nesting the runs take. deepcopy, which
    # recurses in Python, gives up a few hundred levels down, and such a mask was refused as one that cannot be
    # copied.
    tail = nested_tuple(900)
    masks = ((0, tail), (1, tail))
    r = run(BitRc(), lambda t: masks[t >= 0.3e-3], np.zeros(1), 1e-3)
    assert r["n_events"] == 1 and 0.3e-3 <= r["event_log"][0]["t"] <= 0.3e-3 + 1e-12
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-0.7), abs=1e-6)


class UnprintableError(Exception):
    def __str__(self):
        raise ValueError("no text")


class CopyFailsUnprintably:
    def __init__(self, bit):
        self.bit = bit

    def __getitem__(self, i):
        return self.bit

    def __eq__(self, other):
        return isinstance(other, CopyFailsUnprintably) and other.bit == self.bit

    __hash__ = None

    def __deepcopy__(self, memo):
        raise UnprintableError()


@pytest.mark.parametrize("run", PYTHON_RUNS, ids=lambda r: r.__name__)
def test_a_mask_whose_copy_error_cannot_be_shown_is_still_refused_naming_the_run(run):
    # The text of the copy's error is part of the message; an error whose str() raises replaced the refusal with
    # that ValueError.
    with pytest.raises(TypeError, match=rf"^{run.__name__}: a mask of type CopyFailsUnprintably cannot be copied "
                                        r"\(UnprintableError\)") as e:
        run(BitRc(), lambda t: CopyFailsUnprintably(int(t >= 0.3e-3)), np.zeros(1), 1e-3)
    assert isinstance(e.value.__cause__, UnprintableError)


# ---- block chains' callables -----------------------------------------------------------------------------------------

class SystemWith:
    """The switched RC's adapter as a Python system, with one method replaced."""

    def __init__(self, name, fn):
        self.ad = adapter_of(switched_rc())
        self.ad.set_mask(mask(1, 0))
        for m in ("A_matrix", "b_vector", "rhs", "current_mask", "set_mask"):
            setattr(self, m, fn if m == name else getattr(self.ad, m))


NO_CHAIN_STEPPED = r"^{}: a block chain's callable is given as {} \(from {}\)\. The event-driven engine steps no block chain"


def with_chain_callable(run, via, chain):
    """The run's arguments with one of the chain's callables where `via` says (its gate channel "g" drives bit 0,
    its injection the capacitor's node: row 2 of the circuit, row 0 of a Python system), and the same with a plain
    Python callable of equal answers."""
    b = switched_rc()
    n = b.pool.state_size(b.graph)
    closed, injection = mask(1, 1), np.eye(n)[2] * 1e-3
    chain_fns = {"switch_fn": tv.make_chain_switch_fn(chain, 1, [("g", 0)]),
                 "combined": tv.make_combined_switch_fn(1, [tv.make_combined_switch_fn(1, [
                     None, tv.make_chain_switch_fn(chain, 1, [("g", 0)])]), StepSchedule()]),
                 "b_extra_fn": chain.make_b_extra_fn(n if is_builder(run) else 1)}
    python_fns = {"switch_fn": lambda t: closed, "combined": lambda t: closed,
                  "b_extra_fn": (lambda t: injection) if is_builder(run) else (lambda t: np.array([1e-3]))}
    out = []
    for fns in (chain_fns, python_fns):
        switch_fn = fns[via] if via != "b_extra_fn" else StepSchedule()
        if via != "b_extra_fn":
            system = adapter_of(b) if is_builder(run) else SystemWith(None, None)
        elif is_builder(run):
            system = adapter_of(b, fns[via])
        else:
            system = SystemWith("b_vector", fns[via])
        out.append((system, switch_fn))
    return out


@pytest.mark.parametrize("via,name,maker", [
    ("switch_fn", "switch_fn", "make_chain_switch_fn"),
    ("combined", "switch_fn", "make_combined_switch_fn, with a part from make_chain_switch_fn"),
    ("b_extra_fn", None, "make_b_extra_fn"),  # the adapter's, or the Python system's b_vector
], ids=lambda v: v if v in ("switch_fn", "combined", "b_extra_fn") else "")
@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
def test_a_chains_callables_are_called_like_any_other(run, via, name, maker):
    # The engine steps no chain: a chain's callable reads the channels and injections as they stand (set here,
    # from outside any run), says so once per run, and gives what a Python callable of the same answers gives.
    chain = tv.CxxBlockChain()
    chain.add_integrator(1.0, -1e9, 1e9, tv.CxxInputRef.const_value(1.0), tv.CxxInputRef.dt(), "y")
    chain.set_channel("g", 1.0)
    chain.set_b_extra(2 if is_builder(run) else 0, 1e-3)
    if name is None:
        name = "the adapter's b_extra_fn" if is_builder(run) else "system.b_vector"
    (system, switch_fn), (py_system, py_switch_fn) = with_chain_callable(run, via, chain)
    with pytest.warns(RuntimeWarning) as caught:
        r = run(system, switch_fn, np.zeros(1), 1e-4)
    said = [str(w.message) for w in caught if "steps no block chain" in str(w.message)]
    assert len(said) == 1 and re.match(NO_CHAIN_STEPPED.format(run.__name__, re.escape(name), re.escape(maker)),
                                       said[0]), said
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = run(py_system, py_switch_fn, np.zeros(1), 1e-4)
    np.testing.assert_array_equal(r["times"], expected["times"])
    np.testing.assert_array_equal(r["states"], expected["states"])
    assert chain.get_channel("y") == 0.0  # nothing stepped the chain


@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
def test_a_chains_step_observer_is_called_like_any_callable(run):
    # Given as switch_fn it is called with t alone, so the call fails as any (t, x) function's would.
    chain = tv.CxxBlockChain()
    with pytest.warns(RuntimeWarning, match="steps no block chain"), pytest.raises(TypeError):
        engine_run(run, switched_rc(), chain.make_step_observer(1e-6), [0.0], 1e-4)


# ---- arguments -------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("t_end", [0.0, -1e-3])
@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
def test_an_end_at_or_before_the_start_returns_the_initial_sample(run, t_end):
    r = engine_run(run, switched_rc(), StepSchedule(), [0.25], t_end)
    np.testing.assert_array_equal(r["times"], [0.0])
    np.testing.assert_array_equal(r["states"], [[0.25]])
    assert r["n_accept"] == r["n_reject"] == r["n_events"] == 0 and r["event_log"] == []
    if is_builder(run):
        names = switched_rc().state_var_names()
        assert r["states_full"].shape == (1, len(names))
        assert r["states_full"][0, names.index("V(a)")] == 1.0
        assert r["states_full"][0, names.index("V(c)")] == pytest.approx(0.25, rel=1e-12)


@pytest.mark.parametrize("t_end", [math.inf, -math.inf, math.nan])
@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
def test_a_non_finite_end_is_refused(run, t_end):
    who = {"bdf2": "PEDSimulatorBDF2", "auto": "PEDSimulatorAuto"}.get(run.__name__.split("_")[1], "PEDSimulator")
    with pytest.raises(ValueError, match=rf"^{who}: t_end must be finite \(got -?(inf|nan)\)$"):
        engine_run(run, switched_rc(), StepSchedule(), [0.0], t_end)


@pytest.mark.parametrize("run", [tv.run_bdf2_native_builder, tv.run_bdf2_native], ids=lambda r: r.__name__)
def test_a_bdf2_run_without_edges_steps_to_its_polls_and_its_cap_counts_those_steps(run):
    # A schedule without next_edge_after is polled every tenth of h_fixed and the steps end at the polls. The
    # up-front cap used to count steps of h_fixed, so a run it let through failed after 100,000 steps.
    h = 1e-5
    r = engine_run(run, switched_rc(), lambda t: mask(1, 1), [0.0], 2e-3, h_fixed=h)
    steps = np.diff(r["times"])
    assert r["n_accept"] == steps.size and abs(steps.size - 2000) <= 1
    np.testing.assert_allclose(steps[:-1], 0.1 * h, rtol=1e-6)
    assert r["states"][-1, 0] == pytest.approx(1.0 - math.exp(-2e-3 / (1e3 + 1e-3) / 1e-6), abs=1e-6)
    # Refused at once, saying why, where the polls cannot reach t_end within the cap.
    with pytest.raises(ValueError, match=r"t_end / 0\.1\*h_fixed = 5e\+07 steps exceed the cap of 10000000 steps: "
                                         r"the switch source announces no gate edges .*next_edge_after"):
        engine_run(run, switched_rc(), lambda t: mask(1, 1), [0.0], 0.05, h_fixed=1e-8)
    # With announced edges the steps are h_fixed long and the cap counts those.
    schedule = tv.NativeMultiMaskPwm(1.0, [1.0], [mask(1, 1)]) if run is tv.run_bdf2_native_builder else None
    if schedule is not None:
        r = engine_run(run, switched_rc(), schedule, [0.0], 2e-3, h_fixed=h)
        np.testing.assert_allclose(np.diff(r["times"])[:-1], h, rtol=1e-6)
        with pytest.raises(ValueError, match=r"t_end / h_fixed = 1\.01e\+07 steps exceed the cap"):
            engine_run(run, switched_rc(), schedule, [0.0], 101.0, h_fixed=h)


@pytest.mark.parametrize("run", [tv.run_auto_native_builder, tv.run_auto_native], ids=lambda r: r.__name__)
def test_an_automatic_run_its_dt_max_cannot_finish_is_refused_at_once(run):
    # The RC mode is not stiff at this dt_max, so Dormand-Prince steps of at most 1e-12 s would need 1e9 steps;
    # the run used to grind to the step cap (4 s) before it said so.
    with pytest.raises(ValueError, match=r"^PEDSimulatorAuto: t_end / dt_max = 1e\+09 steps exceed the cap of "
                                         r"10000000 steps; raise dt_max or shorten t_end$"):
        schedule = tv.NativeMultiMaskPwm(1e-6, [0.5, 1.0], [mask(1, 1), mask(1, 0)])
        engine_run(run, switched_rc(), schedule, [0.0], 1e-3, dt_max=1e-12)


# ---- progress guard --------------------------------------------------------------------------------------------------

def test_a_bdf2_run_paced_by_its_gate_edges_runs_to_the_end():
    # Half-bridge (10 V) into R = 10 ohm, C = 100 uF at D = 0.5. The schedule announces an edge every 0.5 us (twenty
    # segments per 10 us period, the gates changing at two of them; fewer logged events than a 1 MHz PWM at the
    # same pace), so each BDF2 step ends on an edge: 1.04 M steps. The old guard wanted 0.052 s per 100000 steps
    # and stopped the run at 0.05 s. Output: the periodic orbit of the RC under the square wave, at a period start
    # v0 = Vin·e^-a / (1 + e^-a) with a = T / (2RC), and a period mean of Vin/2.
    T, vin, tau, t_end = 10e-6, 10.0, 1e-3, 0.52
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", vin)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "sw", "0", 1e3, 1e-9)
    b.add_resistor("R", "sw", "out", 10.0 - 1e-3)  # with the closed switch's 1 mOhm: 10 ohm
    b.add_capacitor("C", "out", "0", 1e-4)
    schedule = tv.NativeMultiMaskPwm(T, [(k + 1) / 20 for k in range(20)], [mask(2, 0b01)] * 10 + [mask(2, 0b10)] * 10)
    r = tv.run_bdf2_native_builder(adapter_of(b), schedule, np.zeros(1), t_end, h_fixed=1e-3, store_every=2)
    assert r["n_accept"] > 1_000_000
    a = T / (2 * tau)
    assert r["times"][-1] == pytest.approx(t_end, rel=1e-12)
    # 1e-5: BDF2's error at 0.5 us steps over tau = 1 ms, accumulated over 52000 periods.
    assert r["states"][-1, 0] == pytest.approx(vin * math.exp(-a) / (1 + math.exp(-a)), rel=1e-5)
    # Samples every 1 us fall on the waveform's corners, so the trapezoidal mean over 20 periods is exact to the
    # curvature of the exponential pieces.
    assert time_mean(r["times"], r["states"][:, 0], t_end - 20 * T) == pytest.approx(vin / 2, rel=1e-5)


class Creeping:
    """One mask, and an edge oracle `next_edge(t)`."""

    def __init__(self, next_edge, width):
        self.next_edge, self.m = next_edge, mask(width, 0)

    def __call__(self, t):
        return self.m

    def next_edge_after(self, t):
        return self.next_edge(t)


@pytest.mark.parametrize("next_edge,message", [
    # 1e-15 s apart from the start: 1e12 steps to t_end.
    (lambda t: t + 1e-15, r"no meaningful progress .* at that pace reaching t_end = 0\.001 takes about 1e\+12 "
                          r"steps, beyond the cap of 10000000: the switch source announces gate edges closer"),
    # A run that advanced well and then creeps by 4 ulps of t: stopped at the next check.
    (lambda t: t + 1e-5 if t < 1e-4 else t + 4 * np.spacing(t), r"no meaningful progress .* beyond the cap of"),
    # Edges that do not move time at all.
    (lambda t: t if t > 1e-4 else 1e-4 + 1e-6, r"next_edge_after must return a time later than its argument"),
], ids=["1e-15 s", "4 ulps", "t itself"])
@pytest.mark.parametrize("run", BUILDER_RUNS + [tv.run_bdf2_native], ids=lambda r: r.__name__)
def test_a_run_whose_time_no_longer_advances_stops(run, next_edge, message):
    b = switched_rc()
    with pytest.raises(RuntimeError, match=message):
        engine_run(run, b, Creeping(next_edge, 1), [0.0], 1e-3)


# ---- callback results of the wrong type ------------------------------------------------------------------------------

def b_extra_run(fn):
    b = switched_rc()
    return tv.run_ped_native_builder(adapter_of(b, fn), StepSchedule(), np.zeros(1), 1e-4)


def fixed_run(**callbacks):
    b = switched_rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    kw = dict(switch_fn=StepSchedule())
    kw.update(callbacks)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), **kw)


@pytest.mark.parametrize("call,message", [
    (lambda: tv.run_ped_native(SystemWith("rhs", lambda t, x: "x"), StepSchedule(), np.zeros(1), 1e-4),
     "run_ped_native: system.rhs returned str, expected a 1-D float64 array"),
    (lambda: tv.run_auto_native(SystemWith("A_matrix", lambda: None), StepSchedule(), np.zeros(1), 1e-4),
     "run_auto_native: system.A_matrix() returned NoneType, expected a 2-D float64 array"),
    (lambda: tv.run_bdf2_native(SystemWith("b_vector", lambda t: {}), StepSchedule(), np.zeros(1), 1e-4),
     "run_bdf2_native: system.b_vector returned dict, expected a 1-D float64 array"),
    (lambda: engine_run(tv.run_bdf2_native_builder, switched_rc(), lambda t: 1, [0.0], 1e-4),
     "run_bdf2_native_builder: switch_fn returned int, expected SwitchStateMask"),
    (lambda: engine_run(tv.run_auto_native_builder, switched_rc(), Creeping(lambda t: "soon", 1), [0.0], 1e-4),
     "run_auto_native_builder: switch_fn.next_edge_after returned str, expected a float (inf when no edge is known)"),
    (lambda: engine_run(tv.run_ped_native, switched_rc(), StepSchedule("soon"), [0.0], 1e-4),
     "run_ped_native: switch_fn.next_edge_after returned str, expected a float (inf when no edge is known)"),
    (lambda: b_extra_run(lambda t: "volts"),
     "_NativeCircuitBuilderAdapter: b_extra_fn returned str, expected a 1-D float64 vector"),
    # the fixed-step run's callbacks
    (lambda: fixed_run(switch_fn=lambda t: None), "switch_fn returned NoneType, expected SwitchStateMask"),
    (lambda: fixed_run(b_extra_fn=lambda t: "0"), "b_extra_fn returned str, expected a float64 vector"),
    (lambda: fixed_run(should_continue=lambda: None), "should_continue returned NoneType, expected bool"),
    # the ODE solvers' right-hand side
    (lambda: tv.radau_iia3_solve(lambda t, x: None, 0.0, 1.0, [1.0]),
     "RadauIIA3: the right-hand side must return a 1-D sequence of floats (got NoneType)"),
], ids=lambda v: v.split(" returned")[0].split(": the")[0] if isinstance(v, str) else None)
def test_a_callbacks_wrong_type_is_a_type_error_and_a_runtime_error(call, message):
    # Callers that caught the binding library's cast error (a RuntimeError) still catch it; the text is kept.
    assert issubclass(tv.CallbackTypeError, TypeError) and issubclass(tv.CallbackTypeError, RuntimeError)
    for cls in (RuntimeError, TypeError):
        with pytest.raises(cls) as err:
            call()
        assert type(err.value) is tv.CallbackTypeError
        assert str(err.value) == message
