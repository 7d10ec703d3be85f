"""Run as a script: for every class of the module, pickles live and half-made instances under every protocol, sets
up live instances a second time, sets instances up while an argument's conversion sets up the same instance first
(through each converted argument type), and assigns __class__ across classes. Prints one JSON record per case. It
runs in a child process so that a crash shows as a failed test."""
import gc
import json
import pickle
import re
import sys

import numpy as np

import _tarvex as tx
from uninitialised_sweep import bound_classes, call, plausible, signatures, valid_instances


def outcome(fn):
    try:
        value = fn()
    except Exception as e:  # every outcome is recorded; the test judges them
        return {"exc": type(e).__name__, "msg": str(e).splitlines()[0][:300]}
    return {"exc": "ok", "value": value}


def pickled(obj, protocol):
    data = pickle.dumps(obj, protocol=protocol)
    back = pickle.loads(data)
    state = back.__getstate__() if hasattr(type(back), "__getstate__") else None
    return [type(back).__name__, repr(back), repr(state)]


def readable(obj):
    """The object's repr and every property it reads, errors included: a half-made object shows as one."""
    out = []
    for name in ["__repr__"] + [n for n, a in vars(type(obj)).items() if isinstance(a, property)]:
        try:
            out.append(repr(obj) if name == "__repr__" else repr(getattr(obj, name)))
        except Exception as e:
            out.append(f"{name}: {type(e).__name__}: {e}")
    return re.sub(r" at 0x[0-9a-f]+", "", "\n".join(out))  # objects returned afresh on each read


def init_overloads(cls, pool):
    """Each __init__ overload of the class with arguments that build an instance, as (signature, values)."""
    out = []
    for sig in signatures(cls.__init__, "__init__"):
        sig = sig[1:]
        values = {q: plausible(a, pool) for q, (_, a, d) in enumerate(sig) if not d}
        try:
            obj = cls.__new__(cls)
            call(obj.__init__, sig, values, 0)
        except Exception:
            continue
        out.append((sig, values))
    return out


def reentrant(kind, reenter):
    """A value whose conversion as `kind` runs reenter() first."""
    class Float:
        def __float__(self):
            reenter()
            return 1.0

    class Index:
        def __index__(self):
            reenter()
            return 1

    class Flag:
        def __bool__(self):
            reenter()
            return False

    class Sequence:
        def __len__(self):
            reenter()
            return 0

        def __getitem__(self, i):
            raise IndexError(i)

    class Array:
        def __array__(self, dtype=None, copy=None):
            reenter()
            return np.zeros(3)

    return {"float": Float, "int": Index, "bool": Flag, "sequence": Sequence, "numpy": Array}[kind]()


def kind_of_annotation(annotation):
    if annotation.startswith("typing.SupportsFloat"):
        return "float"
    if annotation.startswith("typing.SupportsInt"):
        return "int"
    if annotation == "bool":
        return "bool"
    if annotation.startswith(("collections.abc.Sequence", "list")):
        return "sequence"
    if "numpy" in annotation:
        return "numpy"
    return None


def kind_of_value(value):
    for kind, types in (("bool", (bool, np.bool_)), ("int", int), ("float", float), ("numpy", np.ndarray),
                        ("sequence", (list, tuple))):
        if isinstance(value, types):
            return kind
    return None


def reentrant_states(state, reenter):
    """(label, state) with one field of a pickled state, or its first element, converted by reenter() first."""
    fields = list(state) if isinstance(state, tuple) else [state]
    for i, field in enumerate(fields):
        kind = kind_of_value(field)
        if kind is not None:
            yield f"{kind} field {i}", reentrant(kind, reenter), i
        if kind in ("sequence", "numpy") and len(field):
            element = reentrant(kind_of_value(field[0].item() if kind == "numpy" else field[0]), reenter)
            yield f"{kind} of {kind_of_value(field[0])} field {i}", [element] + list(field[1:]), i


def run_reentrant(obj, setup, inner_setup):
    """Calls setup() on obj while its conversion calls inner_setup() on obj first; returns the record."""
    inner = {}

    def reenter():
        if not inner:
            inner.update(outcome(inner_setup))

    result = outcome(lambda: setup(reenter))
    result["inner"] = inner.get("exc", "not run")
    result["usable"] = "not initialised" not in readable(obj)
    return result


def main():
    pool = valid_instances()
    # A snapshot with device history, as a run writes it.
    b = tx.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_switch("S1", "a", "b", 1e3, 1e-9)
    b.add_resistor("R1", "b", "c", 1e3)
    b.add_capacitor("C1", "c", "0", 1e-6)
    cache = tx.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    result = tx.run_transient(cache, b.graph, b.pool, tx.SimulationOptions(0.0, 1e-5, 1e-6),
                              lambda t: tx.SwitchStateMask(1))
    pool["SolverSnapshot"] = pickle.loads(pickle.dumps(result.final_snapshot))
    records = []

    def record(cls, case, result):
        records.append(dict(cls=cls, case=case, **result))

    classes = bound_classes()
    for cls in classes:
        name = cls.__name__
        for kind, make in (("live", lambda: pool.get(name)), ("half", lambda: cls.__new__(cls))):
            if make() is None:
                continue
            for protocol in range(6):
                record(name, f"pickle {kind} {protocol}", outcome(lambda: pickled(make(), protocol)))

        # Set-up of a live instance a second time, with the arguments that built it.
        for k, (sig, values) in enumerate(init_overloads(cls, pool)):
            obj = cls.__new__(cls)
            call(obj.__init__, sig, values, 0)
            before = readable(obj)
            result = outcome(lambda: call(obj.__init__, sig, values, 0))
            result["unchanged"] = readable(obj) == before
            record(name, f"second __init__#{k}", result)

            # The same set-up while converting one argument sets the instance up first.
            for p, (pname, ann, _) in enumerate(sig):
                kind = kind_of_annotation(ann)
                if kind is None:
                    continue
                target = cls.__new__(cls)
                result = run_reentrant(
                    target, lambda reenter: call(target.__init__, sig, {**values, p: reentrant(kind, reenter)}, 0),
                    lambda: call(target.__init__, sig, values, 0))
                del target
                gc.collect()
                record(name, f"reentrant __init__#{k} {kind} {pname}", result)

        # Restoring a state into a live instance (a copy: an enum's members are shared).
        if "__setstate__" in vars(cls) and pool.get(name) is not None:
            obj = pickle.loads(pickle.dumps(pool.get(name), protocol=2))
            before = readable(obj)
            result = outcome(lambda: obj.__setstate__(obj.__getstate__()))
            result["unchanged"] = readable(obj) == before
            record(name, "second __setstate__", result)

            # Restoring a state while converting one of its fields restores the instance first.
            state = obj.__getstate__()
            for label, value, i in reentrant_states(state, None):
                target = cls.__new__(cls)
                fields = list(state) if isinstance(state, tuple) else [state]

                def setup(reenter, i=i, label=label):
                    _, value, _ = next(x for x in reentrant_states(state, reenter) if x[0] == label)
                    changed = fields[:i] + [value] + fields[i + 1:]
                    target.__setstate__(tuple(changed) if isinstance(state, tuple) else changed[0])

                result = run_reentrant(target, setup, lambda: target.__setstate__(state))
                del target
                gc.collect()
                record(name, f"reentrant __setstate__ {label}", result)

    # __class__ across every pair of classes, from live and half-made instances.
    for cls in classes:
        for kind, make in (("live", lambda: pool.get(cls.__name__)), ("half", lambda: cls.__new__(cls))):
            if make() is None:
                continue
            for to in classes:
                if to is not cls:
                    def swap():
                        obj = make()
                        obj.__class__ = to
                    record(cls.__name__, f"class {kind} -> {to.__name__}", outcome(swap))
    json.dump(records, sys.stdout)


if __name__ == "__main__":
    main()
