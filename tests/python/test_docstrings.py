"""Every public name of the module a user calls has a docstring with a description, not only the signature line
pybind11 writes by itself."""
import inspect
import re

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

# pybind11's own enum members: their text comes from pybind11, not from this module.
ENUM_MEMBERS = {"name", "value"}
# "f(a: int) -> float", "1. f(a: int) -> float" and "Overloaded function." are generated, not descriptions.
GENERATED = re.compile(r"^(\d+\. )?[\w.]+\(.*\)( -> .*)?$|^Overloaded function\.$")


def _described(doc):
    return any(line.strip() and not GENERATED.match(line.strip()) for line in (doc or "").splitlines())


def _members(cls):
    for name, attr in vars(cls).items():
        if name.startswith("_") or (name in ENUM_MEMBERS and issubclass(type(cls), type)
                                    and hasattr(cls, "__members__")):
            continue
        if isinstance(attr, (staticmethod, classmethod)):
            yield name, attr.__func__  # the wrapper's own text describes staticmethod itself
        elif isinstance(attr, property) or callable(attr):
            yield name, attr


def _public_names():
    # Single-underscore names are included: the event-driven adapter and the MMC functions are called by users.
    for name in sorted(n for n in dir(tv) if not n.startswith("__")):
        obj = getattr(tv, name)
        if inspect.isclass(obj):
            yield name, obj
            for member, attr in _members(obj):
                yield f"{name}.{member}", attr
        elif callable(obj):
            yield name, obj


def test_the_walk_reaches_functions_classes_methods_and_properties():
    names = dict(_public_names())
    for name in ["run_transient", "CircuitBuilder", "CircuitBuilder.add_diode", "SimulationResult.times",
                 "CxxBlockChain.add_pmsm", "_NativeCircuitBuilderAdapter"]:
        assert name in names


def test_every_public_name_has_a_description():
    empty = [name for name, obj in _public_names() if not _described(obj.__doc__)]
    assert not empty, "no docstring: " + ", ".join(empty)


# Names of internal pieces and of the development history mean nothing to a user.
JARGON = ["SH1 MOSFET branches", "PEDSimulator", "DSED", "V2's", "V3's", "Phase-0", "fix #", "Layer 4", "TarvexGUI",
          "v1.4", "v2.0 Phase", "(V2.2 + V3)"]


def test_no_internal_jargon_in_user_facing_text():
    found = [(name, word) for name, obj in _public_names() for word in JARGON if word in (obj.__doc__ or "")]
    assert not found


@pytest.mark.parametrize("name,required", [
    # The schedule makers take time offsets in seconds; the phase-shifted bridge alone takes radians.
    ("make_pwm_switch_fn", ["seconds"]),
    ("make_dead_time_pwm_pair_fn", ["seconds"]),
    ("make_spwm_pair_fn", ["radians", "seconds"]),
    ("make_three_phase_spwm_fn", ["radians", "seconds"]),
    ("make_phase_shift_full_bridge_fn", ["radians"]),
    ("run_transient_bdf1", ["builder", "initial_state", "piecewise-linear diodes"]),
    ("run_transient", ["initial_state", "resume_from", "should_continue", "live_ring", "state_var_names"]),
    ("run_ped_native_builder", ["dt_max", "output", "states_full"]),
    # Its diode counts include the changes settled at gate edges, which earlier builds left out.
    ("run_transient_trbdf2", ["gate edge", "commutation_events"]),
    ("CircuitBuilder.add_diode", ["switch-mask bit"]),
])
def test_docstring_states_what_a_caller_needs(name, required):
    obj = tv
    for part in name.split("."):
        obj = getattr(obj, part)
    missing = [word for word in required if word not in obj.__doc__]
    assert not missing


ENGINE_RUNS = ["run_ped_native", "run_bdf2_native", "run_auto_native", "run_ped_native_builder",
               "run_bdf2_native_builder", "run_auto_native_builder"]


@pytest.mark.parametrize("name", ENGINE_RUNS)
def test_engine_runs_say_what_they_ask_of_switch_fn_and_take_only_their_own_steps(name):
    doc = getattr(tv, name).__doc__
    # The runs call a Python schedule at times before earlier calls (bisection between polls).
    assert "switch_fn must be a function of t alone" in doc
    # Every step length a docstring names is an argument of that run.
    params = doc.splitlines()[0]
    for step in ("dt_max", "h_fixed", "h_bdf2"):
        assert (step in doc) == (step in params), step


def _buck():
    b = buck_circuit()  # switch S1 is bit 0, the freewheeling diode bit 1
    return b, tv.NativePwm2Switch(10e-6, 0.25, b.graph.num_switches, True)


def test_every_returned_key_is_documented():
    # The keys come from real runs, so a key added to a run's output without its description fails here.
    b, pwm = _buck()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    _, stats = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, 1e-4, 1e-5, 1e-9, 0.0, 0.0, pwm)
    adapter = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    out = tv.run_ped_native_builder(adapter, pwm, np.zeros(2), 1e-4)
    assert out["event_log"]
    for run, keys in [(tv.run_transient_trbdf2, stats.keys()), (tv.run_ped_native_builder, out.keys()),
                      (tv.run_ped_native_builder, out["event_log"][0].keys())]:
        assert [k for k in keys if k not in run.__doc__] == []


def test_commutation_event_repr_is_readable():
    # A buck with sub-step correction records its diode's commutations; each shows time, branch and direction.
    b, pwm = _buck()
    dt = 100e-9
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + 1e-3, dt)
    opts.enable_substep_state_correction = True
    r = tv.run_transient(cache, b.graph, b.pool, opts, pwm)
    events = r.commutation_events
    assert events
    e = events[0]
    text = repr(e)
    assert text.startswith("<CommutationEvent t=") and f"branch={e.branch_id}" in text
    assert ("turns on" in text) == e.new_state and ("turns off" in text) == (not e.new_state)
