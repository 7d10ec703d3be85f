"""An instance made by __new__ alone, or by a pickle stream that ends before its state, holds no native value:
every use of it raises TypeError naming its class, and the process lives."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc

TRUNCATED_SNAPSHOT_PICKLE = b"\x80\x02c_tarvex\nSolverSnapshot\nq\x00)\x81q\x01."
CLASSES = sorted(k for k, v in vars(tv).items() if isinstance(v, type) and hasattr(v, "_pybind11_conduit_v1_"))


def refused(cls_name):
    return f"^_tarvex\\.{cls_name} object is not initialised: it was made by __new__ without __init__"


@pytest.fixture(scope="module")
def sweep():
    """Every use of every class's half-made instance, run in a child process so that a crash fails the test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(tv.__file__)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    proc = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "uninitialised_sweep.py")],
                          capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    by_class = {}
    for r in json.loads(proc.stdout):
        by_class.setdefault(r["cls"], []).append(r)
    return by_class


@pytest.mark.parametrize("cls_name", CLASSES)
def test_every_use_of_a_half_made_instance_is_a_type_error(sweep, cls_name):
    cls = getattr(tv, cls_name)
    uses = []
    for r in sweep.get(cls_name, []):
        use = r["use"]
        # Object's own repr/str and the enum type's class attributes read no value.
        if use in ("repr", "str") and not {f"__{use}__", "__repr__"} & set(vars(cls)):
            assert r["exc"] == "ok", r
            continue
        if use in ("get __doc__", "get __members__"):
            continue
        uses.append(use)
        assert r["exc"] == "TypeError" and f"{cls_name} object is not initialised" in r["msg"], r
    assert uses, f"no use of {cls_name} was tried"


def test_the_issue_cases():
    s = pickle.loads(TRUNCATED_SNAPSHOT_PICKLE)
    with pytest.raises(TypeError, match=refused("SolverSnapshot")):
        repr(s)
    with pytest.raises(TypeError, match=refused("SolverSnapshot")):
        s.history = [1.0, 2.0]
    with pytest.raises(TypeError, match=refused("SimulationOptions")):
        tv.SimulationOptions.__new__(tv.SimulationOptions).integrator = "x"
    with pytest.raises(TypeError, match=refused("SwitchStateMask")):
        repr(tv.SwitchStateMask.__new__(tv.SwitchStateMask))


def switched_rc():
    b = _switched_rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    return b, cache


def _fixed(b, cache, switch_fn, **kw):
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), switch_fn, **kw)


def _trbdf2(b, cache, switch_fn, **kw):
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, 1e-5, 1e-6, 1e-9, 1e-7, 1e-6, switch_fn, **kw)


def _engine(b, cache, switch_fn):
    return tv.run_ped_native_builder(tv._NativeCircuitBuilderAdapter(b, cache), switch_fn,
                                     np.zeros(len(b.state_var_names())), 1e-5)


@pytest.mark.parametrize("runner", [_fixed, _trbdf2])
@pytest.mark.parametrize("make", [lambda: pickle.loads(TRUNCATED_SNAPSHOT_PICKLE),
                                  lambda: tv.SolverSnapshot.__new__(tv.SolverSnapshot)])
def test_resume_from_a_half_made_snapshot_is_a_type_error(runner, make):
    b, cache = switched_rc()
    with pytest.raises(TypeError, match=refused("SolverSnapshot")):
        runner(b, cache, lambda t: tv.SwitchStateMask(1), resume_from=make())


@pytest.mark.parametrize("runner", [_fixed, _trbdf2, _engine])
def test_a_schedule_returning_a_half_made_mask_is_a_callback_type_error(runner):
    b, cache = switched_rc()
    half = tv.SwitchStateMask.__new__(tv.SwitchStateMask)
    with pytest.raises(tv.CallbackTypeError, match="switch_fn returned a SwitchStateMask that was never initialised"):
        runner(b, cache, lambda t: half)


def test_a_half_made_live_ring_is_a_type_error():
    b, cache = switched_rc()
    with pytest.raises(TypeError, match=refused("LiveRingHandle")):
        _fixed(b, cache, lambda t: tv.SwitchStateMask(1), live_ring=tv.LiveRingHandle.__new__(tv.LiveRingHandle))


def ten_field_pickle(state):
    """A stream as an older build wrote it: the class, NEWOBJ, then BUILD with the first ten fields."""
    return (b"\x80\x02c_tarvex\nSolverSnapshot\n)\x81" + pickle.dumps(state[:10], protocol=2)[2:-1] + b"b.")


def test_finishing_the_protocol_gives_a_working_instance():
    # __new__ then __init__ (what calling the class does) and __new__ then __setstate__ (what unpickling does).
    m = tv.SwitchStateMask.__new__(tv.SwitchStateMask)
    m.__init__(3)
    assert m.size == 3

    class Mask(tv.SwitchStateMask):  # a Python subclass is made and refused the same way
        pass

    assert Mask(2).size == 2
    with pytest.raises(TypeError, match=refused("SwitchStateMask")):
        repr(Mask.__new__(Mask))
    o = tv.SimulationOptions.__new__(tv.SimulationOptions)
    o.__init__(0.0, 1e-3, 1e-6)
    assert o.expected_step_count() == 1001
    b, cache = switched_rc()
    snap = _fixed(b, cache, lambda t: tv.SwitchStateMask(1)).final_snapshot
    s = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    with pytest.raises(TypeError, match=refused("SolverSnapshot")):
        s.history = [1.0, 2.0]  # a refused use leaves it as it was, still to be finished
    s.__setstate__(snap.__getstate__())
    assert s.valid and s.t == snap.t and np.array_equal(s.x, snap.x) and s.history == snap.history
    old = pickle.loads(ten_field_pickle(snap.__getstate__()))
    assert type(old) is tv.SolverSnapshot and old.valid and np.array_equal(old.x, snap.x)
    assert old.history == snap.history
    e = tv.DCStrategy.__new__(tv.DCStrategy)
    e.__setstate__(int(tv.DCStrategy.GminStepping))
    assert e == tv.DCStrategy.GminStepping
