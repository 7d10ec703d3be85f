"""An instance is set up once and keeps its class: a second __init__ or __setstate__, a set-up that its own argument
conversion overtook, and a __class__ assignment to a class of another native type raise TypeError; pickle protocols
0 and 1 give what protocol 2 gives. None of them may abort the process or touch freed memory."""
import gc
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc

CLASSES = sorted(k for k, v in vars(tv).items() if isinstance(v, type) and hasattr(v, "_pybind11_conduit_v1_"))
ENUMS = [tv.DCStrategy, tv.BranchKind, tv.StoredKind, tv.PreflightIssue, tv.ParametricRefactorMode,
         tv._MmcSubmoduleType]


@pytest.fixture(scope="module")
def sweep():
    """Every class swept in a child process, so that a crash fails the test instead of ending the session."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(tv.__file__), os.path.dirname(__file__)]
        + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    proc = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "instance_setup_sweep.py")],
                          capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    by_class = {}
    for r in json.loads(proc.stdout):
        by_class.setdefault(r["cls"], {})[r["case"]] = r
    return by_class


def _without_value(r):
    return {k: v for k, v in r.items() if k != "case"}


@pytest.mark.parametrize("cls_name", CLASSES)
def test_old_pickle_protocols_give_what_protocol_2_gives(sweep, cls_name):
    cases = sweep[cls_name]
    kinds = {case.split()[1] for case in cases if case.startswith("pickle ")}
    assert "half" in kinds
    for kind in kinds:
        p2 = cases[f"pickle {kind} 2"]
        assert p2["exc"] in ("ok", "TypeError"), p2
        for protocol in (0, 1, 3, 4, 5):
            assert _without_value(cases[f"pickle {kind} {protocol}"]) == _without_value(p2), (kind, protocol)
        if kind == "half":
            assert p2["exc"] == "TypeError"


@pytest.mark.parametrize("cls_name", CLASSES)
def test_a_second_set_up_is_a_type_error_and_changes_nothing(sweep, cls_name):
    for case, r in sweep[cls_name].items():
        if case.startswith("second "):
            assert r["exc"] == "TypeError" and "already initialised" in r["msg"], r
            assert r["unchanged"], r


@pytest.mark.parametrize("cls_name", CLASSES)
def test_a_set_up_overtaken_by_its_own_argument_conversion_is_a_type_error(sweep, cls_name):
    # The conversion's own set-up succeeds and stays; the outer call refuses to write a second value over it.
    for case, r in sweep[cls_name].items():
        if case.startswith("reentrant "):
            assert r["inner"] == "ok", r
            assert r["exc"] == "TypeError" and "initialised" in r["msg"], r
            assert r["usable"], r


def test_the_overtaken_set_up_is_swept_through_every_converted_type(sweep):
    kinds = {case.split()[2] for cases in sweep.values() for case in cases if case.startswith("reentrant ")}
    assert {"float", "int", "bool", "sequence", "numpy"} <= kinds


@pytest.mark.parametrize("cls_name", CLASSES)
def test_class_assignment_across_classes_is_a_type_error(sweep, cls_name):
    swaps = [r for case, r in sweep[cls_name].items() if case.startswith("class ")]
    assert swaps
    for r in swaps:
        assert r["exc"] == "TypeError", r


# The issue's cases, and what a correct caller does, in-process.

def snapshot():
    b = _switched_rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    result = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                              lambda t: tv.SwitchStateMask(1))
    return result.final_snapshot


class Reenter:
    """Converts as a float, an int or a bool, or as an array; the first conversion calls setup() first."""

    def __init__(self, setup, value):
        self.setup, self.value = setup, value

    def _run(self):
        setup, self.setup = self.setup, None
        if setup:
            setup()
        return self.value

    def __float__(self):
        return float(self._run())

    def __index__(self):
        return int(self._run())

    def __bool__(self):
        return bool(self._run())

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self._run(), dtype=float)


@pytest.mark.parametrize("field,make", [
    (0, lambda good, r: Reenter(r, good[0])),            # t: float
    (1, lambda good, r: Reenter(r, good[1])),            # x: array
    (2, lambda good, r: [Reenter(r, v) for v in good[2]]),  # history: sequence of float
    (3, lambda good, r: [Reenter(r, True)]),              # diode_on: sequence of bool (the issue's case)
    (9, lambda good, r: Reenter(r, True)),               # valid: bool
    (12, lambda good, r: Reenter(r, good[12])),          # step_index: int
])
def test_reentrant_snapshot_restore_keeps_the_first_state(field, make):
    good = snapshot().__getstate__()
    s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    state = list(good)
    state[field] = make(good, lambda: s.__setstate__(good))
    with pytest.raises(TypeError, match="already initialised"):
        s.__setstate__(tuple(state))
    assert s.valid and s.t == good[0] and np.array_equal(s.x, good[1]) and s.history == good[2]
    del s
    gc.collect()


def test_reentrant_init_keeps_the_first_value():
    m = tv.SwitchStateMask.__new__(tv.SwitchStateMask)
    with pytest.raises(TypeError, match="initialised while the call converted its arguments"):
        m.__init__(Reenter(lambda: m.__init__(70), 3))
    assert m.size == 70
    o = tv.SimulationOptions.__new__(tv.SimulationOptions)
    with pytest.raises(TypeError, match="initialised while"):
        o.__init__(0.0, Reenter(lambda: o.__init__(0.0, 2e-3, 1e-6), 1e-3), 1e-6)
    assert o.t_end == 2e-3
    del m, o
    gc.collect()


def test_second_set_up_of_the_issue_is_a_type_error():
    m = tv.SwitchStateMask(3)
    with pytest.raises(TypeError, match=r"^_tarvex\.SwitchStateMask\.__init__: this object is already initialised"):
        m.__init__(70)
    assert m.size == 3
    b, b2 = _switched_rc(), tv.CircuitBuilder()
    b2.add_resistor("R", "a", "0", 1.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(TypeError, match="PwlStateSpaceCache.__init__: this object is already initialised"):
        cache.__init__(b2.graph, b2.pool)
    cache.build_lazy(1e-6)  # still the switched RC's cache: it runs that circuit
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: tv.SwitchStateMask(1))
    assert len(r.final_snapshot.x) == len(b.state_var_names()) > 1
    with pytest.raises(TypeError, match=r"^_tarvex\.DCStrategy\.__setstate__: this object is already initialised"):
        tv.DCStrategy.Auto.__setstate__(0)
    assert int(tv.DCStrategy.Auto) != 0 and tv.DCStrategy.Auto.name == "Auto"
    with pytest.raises(TypeError, match="already initialised"):  # a result's snapshot, held by reference
        snapshot().__setstate__(tv.SolverSnapshot().__getstate__())


def test_class_assignment_between_module_classes_is_a_type_error():
    m = tv.SwitchStateMask(3)
    with pytest.raises(TypeError, match="__class__ assignment: '_tarvex.SimulationOptions' holds another native"):
        m.__class__ = tv.SimulationOptions
    assert type(m) is tv.SwitchStateMask and m.__class__ is tv.SwitchStateMask and m.size == 3

    class A(tv.SwitchStateMask):
        pass

    class B(tv.SwitchStateMask):
        pass

    class C(tv.IdealDiodeParams):
        pass

    a = A(2)
    a.__class__ = B  # the same native value: allowed, as for any Python class
    assert type(a) is B and a.size == 2
    with pytest.raises(TypeError, match="holds another native value"):
        a.__class__ = C
    with pytest.raises(TypeError):
        del a.__class__
    assert isinstance(a, tv.SwitchStateMask) and a.size == 2


def test_set_up_keeps_its_arguments_alive_and_runs_python_subclasses_once():
    b = _switched_rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)  # keeps graph and pool, and through them the builder
    graph, pool = b.graph, b.pool
    del b
    gc.collect()
    cache.build_lazy(1e-6)
    r = tv.run_transient(cache, graph, pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: tv.SwitchStateMask(1))
    assert r.final_snapshot.valid

    freed = []

    class Mask(tv.SwitchStateMask):
        def __init__(self, n):
            super().__init__(Reenter(None, n))  # converts through Python code: built aside, then moved in

        def __del__(self):
            freed.append(self.size)

    m = Mask(4)
    assert m.size == 4 and m.get(3) is False
    del m
    gc.collect()
    assert freed == [4]


@pytest.mark.parametrize("protocol", range(6))
def test_pickles_round_trip_under_every_protocol(protocol):
    snap = snapshot()
    back = pickle.loads(pickle.dumps(snap, protocol=protocol))
    assert type(back) is tv.SolverSnapshot
    for got, want in zip(back.__getstate__(), snap.__getstate__()):
        assert np.array_equal(got, want)
    for enum in ENUMS:
        for member in enum.__members__.values():
            copy = pickle.loads(pickle.dumps(member, protocol=protocol))
            assert type(copy) is enum and copy == member and copy.name == member.name


@pytest.mark.parametrize("stream", [
    # What protocol 2 has always written, and what protocol 0 writes now: both rebuild through __new__ and
    # __setstate__, which every build has.
    b"\x80\x02c_tarvex\nDCStrategy\nq\x00)\x81q\x01K\x04b.",
    b"ccopy_reg\n__newobj__\np0\n(c_tarvex\nDCStrategy\np1\ntp2\nRp3\nI4\nb.",
])
def test_stored_enum_pickles_load(stream):
    assert pickle.loads(stream) == tv.DCStrategy.GminStepping
    if stream.startswith(b"c"):
        assert pickle.dumps(tv.DCStrategy.GminStepping, protocol=0) == stream
