"""Netlist loading side by side: an RC ladder of N sections (a resistor and a capacitor each, behind one source)
read by load_yaml_string, against the same circuit built by CircuitBuilder calls from Python and against parsing
the same text with PyYAML (when installed; its libyaml loader when built with it) followed by those calls. Prints the best of several repeats and the
ratios; the circuits are checked to be the same.

    PYTHONPATH=build/test python bench/bench_netlist.py [sections] [repeats]
"""
import sys
import time

import _tarvex as tv

try:
    import yaml as pyyaml
except ImportError:  # optional third column
    pyyaml = None


def ladder_yaml(n):
    lines = ["circuit:", "  devices:", "    - {type: voltage_source, name: V1, from: n0, to: 0, V: 1}"]
    for i in range(n):
        lines.append(f"    - {{type: resistor, name: R{i}, from: n{i}, to: n{i + 1}, R: 10}}")
        lines.append(f"    - {{type: capacitor, name: C{i}, from: n{i + 1}, to: 0, C: 1e-6}}")
    return "\n".join(lines) + "\nsimulation: {t_end: 1e-3, dt: 1e-6}\n"


def build_by_calls(n):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n0", "0", 1.0)
    for i in range(n):
        b.add_resistor(f"R{i}", f"n{i}", f"n{i + 1}", 10.0)
        b.add_capacitor(f"C{i}", f"n{i + 1}", "0", 1e-6)
    return b


def build_from_pyyaml(text):
    # The libyaml-backed loader when PyYAML has it: the fair comparison with a C++ parser.
    doc = pyyaml.load(text, Loader=getattr(pyyaml, "CSafeLoader", pyyaml.SafeLoader))
    b = tv.CircuitBuilder()
    for d in doc["circuit"]["devices"]:
        t = d["type"]
        if t == "voltage_source":
            b.add_voltage_source(d["name"], str(d["from"]), str(d["to"]), float(d["V"]))
        elif t == "resistor":
            b.add_resistor(d["name"], str(d["from"]), str(d["to"]), float(d["R"]))
        else:
            b.add_capacitor(d["name"], str(d["from"]), str(d["to"]), float(d["C"]))
    return b


def best(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    text = ladder_yaml(n)
    t_yaml, loaded = best(lambda: tv.load_yaml_string(text), repeats)
    t_calls, ref = best(lambda: build_by_calls(n), repeats)
    assert loaded.builder.state_var_names() == ref.state_var_names()
    assert [d.name for d in loaded.builder.devices()] == [d.name for d in ref.devices()]
    print(f"RC ladder, {n} sections ({2 * n + 1} devices, {len(text) / 1e3:.0f} kB of YAML), best of {repeats}")
    print(f"  load_yaml_string:              {t_yaml * 1e3:8.2f} ms")
    print(f"  CircuitBuilder calls (Python): {t_calls * 1e3:8.2f} ms   ratio {t_calls / t_yaml:.2f}")
    if pyyaml is not None:
        t_py, b = best(lambda: build_from_pyyaml(text), repeats)
        assert b.state_var_names() == ref.state_var_names()
        print(f"  PyYAML + builder calls:        {t_py * 1e3:8.2f} ms   ratio {t_py / t_yaml:.2f}")


if __name__ == "__main__":
    main()
