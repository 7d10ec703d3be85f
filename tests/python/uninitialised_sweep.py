"""Run as a script: makes an instance of every class of the module with __new__ alone, uses it every way the
module's signatures allow (repr, every property read and write, every method, every function parameter of its
class), and prints one JSON record per use. It runs in a child process so that a crash shows as a failed test."""
import json
import re
import sys

import numpy as np

import _tarvex as tx

# Instances built in place by their own protocol, not uses of the value; pickling (every protocol) is swept by
# instance_setup_sweep.py.
SKIPPED_MEMBERS = {"__init__", "__setstate__", "__new__", "_pybind11_conduit_v1_", "__reduce_ex__"}


def bound_classes():
    return sorted((v for v in vars(tx).values() if isinstance(v, type) and hasattr(v, "_pybind11_conduit_v1_")),
                  key=lambda c: c.__name__)


def half_made(cls):
    return cls.__new__(cls)


def valid_instances():
    """One properly built instance per class that a tiny RC circuit or a plain constructor can give."""
    b = tx.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_resistor("R1", "a", "c", 1e3)
    b.add_capacitor("C1", "c", "0", 1e-6)
    cache = tx.PwlStateSpaceCache(b.graph, b.pool)
    out = {"CircuitBuilder": b, "Graph": b.graph, "DevicePool": b.pool, "PwlStateSpaceCache": cache,
           "SimulationOptions": tx.SimulationOptions(0.0, 1e-5, 1e-6), "SwitchStateMask": tx.SwitchStateMask(0),
           "LiveRingHandle": tx.LiveRingHandle(4, 3), "CxxInputRef": tx.CxxInputRef.const_value(0.0)}
    for _ in range(2):  # a constructor may take an instance that the first pass made
        for cls in bound_classes():
            for sig in signatures(cls.__init__, "__init__"):
                if cls.__name__ not in out:
                    try:
                        out[cls.__name__] = cls(*[plausible(a, out) for (_, a, d) in sig[1:] if not d])
                    except Exception:
                        pass
    return out


def call(fn, sig, values, first):
    """Calls fn with values (a dict by parameter index): the unbroken run from index `first` by position, the
    rest by name."""
    args, q = [], first
    while q in values:
        args.append(values[q])
        q += 1
    return fn(*args, **{sig[k][0]: v for k, v in values.items() if k >= q})


def split_params(text):
    params, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            params.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        params.append(cur.strip())
    return [p for p in params if p not in ("/", "*")]


def signatures(fn, name):
    """Each overload's parameters as (name, annotation, has_default), from pybind11's signature lines."""
    out = []
    for line in (getattr(fn, "__doc__", None) or "").splitlines():
        m = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", line)
        if not m:
            continue
        sig = []
        for p in split_params(m.group(1)):
            pname, _, rest = p.partition(":")
            ann, _, default = rest.partition(" = ")
            sig.append((pname.strip(), ann.strip(), bool(default)))
        out.append(sig)
    return out


def plausible(annotation, pool):
    ann = annotation
    m = re.fullmatch(r"_tarvex\.(\w+)", ann)
    if m:
        return pool.get(m.group(1))
    if ann.startswith("collections.abc.Callable"):
        return lambda *a: None
    if "numpy" in ann:
        return np.zeros(3)
    if ann.startswith("typing.SupportsInt"):
        return 1
    if ann.startswith("typing.SupportsFloat"):
        return 1.0
    if ann == "bool":
        return False
    if ann == "str":
        return "x"
    if ann == "bytes":
        return b""
    if ann.startswith(("collections.abc.Sequence", "list")):
        return []
    if ann.startswith(("collections.abc.Mapping", "dict")):
        return {}
    return None


def outcome(call):
    try:
        call()
    except Exception as e:  # every outcome is recorded; the test judges them
        return type(e).__name__, str(e).splitlines()[0][:300]
    return "ok", ""


def main():
    pool = valid_instances()
    records = []

    def record(cls, use, result):
        records.append({"cls": cls, "use": use, "exc": result[0], "msg": result[1]})

    for cls in bound_classes():
        name = cls.__name__
        record(name, "repr", outcome(lambda: repr(half_made(cls))))
        record(name, "str", outcome(lambda: str(half_made(cls))))
        for attr_name, attr in vars(cls).items():
            if attr_name in SKIPPED_MEMBERS:
                continue
            if isinstance(attr, property):
                record(name, f"get {attr_name}", outcome(lambda: getattr(half_made(cls), attr_name)))
                if attr.fset is not None:
                    value = None
                    for sig in signatures(attr.fset, ""):
                        if len(sig) == 2:
                            value = plausible(sig[1][1], pool)
                    record(name, f"set {attr_name}",
                           outcome(lambda: setattr(half_made(cls), attr_name, value)))
            elif callable(attr) and not isinstance(attr, (staticmethod, classmethod, type)):
                sigs = signatures(attr, attr_name) or [[("self", "", False)]]
                for k, sig in enumerate(sigs):
                    values = {q: plausible(a, pool) for q, (_, a, d) in enumerate(sig) if q > 0 and not d}
                    record(name, f"{attr_name}#{k}",
                           outcome(lambda: call(getattr(half_made(cls), attr_name), sig, values, 1)))

    # Every function parameter typed as a bound class, given a half-made instance and plausible other arguments.
    functions = {k: v for k, v in vars(tx).items() if callable(v) and not isinstance(v, type)}
    for cls in bound_classes():
        for attr_name, attr in vars(cls).items():
            if attr_name not in SKIPPED_MEMBERS and callable(attr) and not isinstance(attr, (property, type)):
                functions[f"{cls.__name__}.{attr_name}"] = getattr(pool.get(cls.__name__), attr_name, None)
    for fname, fn in functions.items():
        if fn is None:
            continue
        short = fname.rsplit(".", 1)[-1]
        for k, sig in enumerate(signatures(fn, short)):
            if sig and sig[0][0] == "self":
                sig = sig[1:]
            for p, (pname, ann, _) in enumerate(sig):
                m = re.fullmatch(r"_tarvex\.(\w+)(?: \| None)?", ann)
                if not m:
                    continue
                values = {q: plausible(a, pool) for q, (_, a, d) in enumerate(sig) if not d or q < p}
                values[p] = half_made(getattr(tx, m.group(1)))
                record(m.group(1), f"{fname}#{k}({pname}=)", outcome(lambda: call(fn, sig, values, 0)))
    json.dump(records, sys.stdout)


if __name__ == "__main__":
    main()
