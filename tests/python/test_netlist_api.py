"""YAML netlists from Python: LoadedCircuit's members, the two loaders' errors and their translation, and a
loaded circuit that runs like the same circuit built by calls."""
import gc
import math
import os
import warnings

import numpy as np
import pytest

import _tarvex as tv

OPTION_FIELDS = ["t_start", "t_end", "dt", "store_every", "max_event_iterations", "strict_event_iterations",
                 "max_newton_iterations", "tol_newton_dx", "tol_newton_res", "enable_newton_line_search",
                 "enable_newton_lm", "max_dt_halvings", "enable_substep_state_correction",
                 "inductor_freeze_di_max", "inductor_abs_clamp", "integrator", "rtol", "atol", "dt_init"]

BUCK_YAML = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "buck_converter.yaml")

MINIMAL = """
circuit:
  devices:
    - {type: voltage_source, name: V1, from: a, to: 0, V: 1}
    - {type: resistor, name: R1, from: a, to: 0, R: 10}
"""

# 1 V into 1 kΩ and 1 µF: v_c = 1 - exp(-t / 1 ms).
RC = """
circuit:
  nodes: [in, out]
  devices:
    - {type: voltage_source, name: V1, from: in, to: gnd, V: 1}
    - {type: resistor, name: R1, from: in, to: out, R: 1000}
    - {type: capacitor, name: C1, from: out, to: gnd, C: 1e-6}
simulation:
  t_end: 2e-3
  dt: 1e-6
  store_every: 10
"""


def test_minimal_document_gives_builder_and_default_options():
    lc = tv.load_yaml_string(MINIMAL)
    assert isinstance(lc.builder, tv.CircuitBuilder)
    assert lc.builder.num_branches == 2
    default = tv.SimulationOptions()
    for f in OPTION_FIELDS:
        assert getattr(lc.options, f) == getattr(default, f), f


def test_members_refer_into_the_loaded_object():
    lc = tv.load_yaml_string(MINIMAL)
    new = tv.SimulationOptions()
    new.dt = 1e-6
    new.integrator = "trbdf2"
    lc.options = new
    assert lc.options.dt == 1e-6 and lc.options.integrator == "trbdf2"
    new.dt = 5.0  # assignment copied the record in
    assert lc.options.dt == 1e-6
    opts = lc.options
    opts.t_end = 3e-3  # the returned object is the record inside, not a copy
    assert lc.options.t_end == 3e-3
    with pytest.raises(AttributeError):
        lc.builder = tv.CircuitBuilder()
    assert lc.builder is lc.builder


def test_members_keep_the_loaded_object_alive():
    lc = tv.load_yaml_string(MINIMAL)
    b, o = lc.builder, lc.options
    del lc
    gc.collect()
    assert b.branch_id_of("R1") == 1
    assert [d.name for d in b.devices()] == ["V1", "R1"]
    assert o.store_every == 1


def test_class_has_no_constructor_and_arguments_must_be_strings():
    with pytest.raises(TypeError):
        tv.LoadedCircuit()
    with pytest.raises(TypeError):
        tv.load_yaml_string(5)
    with pytest.raises(TypeError):
        tv.load_yaml_file(None)


@pytest.mark.parametrize("text, message", [
    ("", "yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'"),
    ("circuit: [1]", "yaml::load_string: missing required top-level key 'circuit:'"),
    ("circuit: {nodes: [a]}", "yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)"),
    ("circuit: {devices: [{type: resistor, name: R1, from: a, to: b}]}",
     "yaml::load: device 'R1' is missing required field 'R'"),
    ("circuit: {devices: [{type: capacitor}]}", "yaml::load: device #0 (capacitor) is missing required field 'C'"),
    ("circuit: {devices: [{type: multi_winding_transformer, name: T, windings: [{from: a, to: 0, L: 1}, {from: b, "
     "L: 1}]}]}", "yaml::load: multi_winding_transformer 'T' winding 1 needs from, to and L."),
    ("circuit: {devices: [{type: saturable_transformer, name: X, N_p: 20, Ae: 1e-4, le: 0.05, lg: 1e-3, "
     "secondaries: [{s_from: h, N_s: 10}]}]}", "yaml::load: saturable_transformer 'X' secondary 0 needs s_from, "
     "s_to and N_s."),
    # An entry that is no map: named by its index, not the YAML library's subscript error.
    (MINIMAL + "    - 5\n", "yaml::load: device #2 is missing required field 'type'"),
    ("circuit:\n  devices:\n    - [resistor, R1]\n", "yaml::load: device #0 is missing required field 'type'"),
    ("circuit: {devices: [~]}", "yaml::load: device #0 is missing required field 'type'"),
])
def test_loader_messages_raise_runtime_error(text, message):
    with pytest.raises(RuntimeError) as e:
        tv.load_yaml_string(text)
    assert str(e.value) == message


def test_malformed_and_hostile_documents_raise_runtime_error():
    with pytest.raises(RuntimeError, match="^yaml::load_string: malformed YAML \u2014 "):
        tv.load_yaml_string("circuit: {devices: [")
    with pytest.raises(RuntimeError, match="nested too deep"):
        tv.load_yaml_string("circuit: " + "[" * 200000)


# A repeated key would be dropped silently (lookups see the first): refused with the key and both lines.
@pytest.mark.parametrize("text, key, line, first", [
    pytest.param("circuit:\n  devices:\n    - {type: resistor, name: R1, from: a, to: 0, R: 1, R: 1000}\n",
                 "R", 3, 3, id="device-parameter"),
    pytest.param(MINIMAL + "circuit: {devices: []}\n", "circuit", 6, 2, id="second-circuit"),
    pytest.param(MINIMAL + "simulation:\n  dt: 1e-6\n  t_end: 1\n  dt: 1e-3\n", "dt", 9, 7, id="simulation-key"),
    pytest.param(MINIMAL + "simulation: {t_end: 1}\nsimulation: {t_end: 2}\n", "simulation", 7, 6,
                 id="second-simulation"),
    pytest.param("circuit:\n  devices: []\n  nodes: [a]\n  devices: []\n", "devices", 4, 2, id="nested-map"),
    pytest.param("x: &k R\ncircuit:\n  devices:\n    - {type: resistor, name: R1, from: a, to: 0, R: 1, *k : 2}\n",
                 "R", 4, 4, id="key-through-alias"),
    pytest.param("circuit:\n  devices: []\n'circuit': {devices: []}\n", "circuit", 3, 1, id="quoted-same-text"),
    # Byte 64 of this key is inside a character: the shown key stops before it.
    pytest.param("circuit: {devices: []}\n" + "xé" + "é" * 40 + ": 1\n" + "xé" + "é" * 40 + ": 2\n",
                 "x" + "é" * 31 + r"\.\.\.", 3, 2, id="long-key-cut-at-a-character"),
    # A NUL would end the message early: shown escaped.
    pytest.param('circuit: {devices: []}\n"a\\0b": 1\n"a\\0b": 2\n', r"a\\0b", 3, 2, id="key-with-nul"),
])
def test_duplicate_keys_are_refused_naming_key_and_line(text, key, line, first):
    with pytest.raises(RuntimeError,
                       match=rf"^yaml::load_string: duplicate key '{key}' at line {line}, column \d+ "
                             rf"\(first at line {first}\)$"):
        tv.load_yaml_string(text)


def test_equal_keys_in_different_maps_are_not_duplicates():
    lc = tv.load_yaml_string("circuit:\n  devices:\n    - {type: resistor, name: R1, from: a, to: 0, R: 1}\n"
                             "    - {type: resistor, name: R2, from: a, to: 0, R: 2}\n"
                             "simulation: {dt: 1e-6, t_end: 1e-3}\n")
    assert lc.builder.num_branches == 2 and lc.options.dt == 1e-6


# Bytes outside UTF-8 used to reach Python inside a message (UnicodeDecodeError); an escape the parser does not
# know quotes half a character. Both are now the loader's RuntimeError with line and column, and valid text.
@pytest.mark.parametrize("text, message", [
    pytest.param(b"circuit:\n  devices: [\xff\xfe]\n",
                 "yaml::load_string: the document is not valid UTF-8 (byte 0xFF at line 2, column 13)", id="binary"),
    pytest.param("circuit: {devices: []}\nname: é".encode() + b"\xc3",
                 "yaml::load_string: the document is not valid UTF-8 (byte 0xC3 at line 2, column 8)",
                 id="truncated-character"),
    pytest.param(b"a: \xed\xa0\x80\n", "yaml::load_string: the document is not valid UTF-8 (byte 0xED at line 1, "
                 "column 4)", id="encoded-surrogate"),
    pytest.param(b"a: \xc0\xaf\n", "yaml::load_string: the document is not valid UTF-8 (byte 0xC0 at line 1, "
                 "column 4)", id="overlong"),
    pytest.param('a: "\\é"', "yaml::load_string: malformed YAML \u2014 yaml-cpp: error at line 1, column 7: unknown "
                 "escape character: \\xC3", id="unknown-escape"),
])
def test_text_that_is_not_utf8_is_refused_with_line_and_column(text, message):
    with pytest.raises(RuntimeError) as e:
        tv.load_yaml_string(text)
    assert str(e.value) == message


SIMULATION_KEYS = ["t_start", "t_end", "dt", "store_every", "enable_newton_line_search", "enable_newton_lm",
                   "enable_substep_state_correction", "max_event_iterations", "max_newton_iterations",
                   "tol_newton_dx", "tol_newton_res", "integrator", "rtol", "atol", "dt_init"]


def load_noting(text):
    """The loaded circuit and the texts of the warnings its load gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lc = tv.load_yaml_string(text)
    assert all(w.category is UserWarning for w in caught)
    return lc, [str(w.message) for w in caught]


def assert_default_options(options, but=()):
    default = tv.SimulationOptions()
    for f in OPTION_FIELDS:
        if f not in but:
            assert getattr(options, f) == getattr(default, f), f


# A `simulation` that is not a map is ignored, and under it the default stands for a key that is absent or not a
# scalar; what is ignored that way is named in a warning with its line (the section starts on line 6).
@pytest.mark.parametrize("section, changed, warned", [
    ("simulation: 5", {}, ["yaml: 'simulation' (line 6) is a scalar, not a map of options; it is ignored"]),
    ("simulation: [dt, 1e-6]", {},
     ["yaml: 'simulation' (line 6) is a sequence, not a map of options; it is ignored"]),
    ("simulation:\n  - dt\n  - 1e-6", {},
     ["yaml: 'simulation' (line 6) is a sequence, not a map of options; it is ignored"]),
    ("simulation:", {}, []),
    ("simulation: {}", {}, []),
    ("simulation: {dt: [1, 2], t_end: 1e-3}", {"t_end": 1e-3},
     ["yaml: 'simulation.dt' (line 6) is a sequence, not a scalar; the default stands"]),
    ("simulation:\n  dt:\n  store_every: {a: 1}", {},
     ["yaml: 'simulation.dt' (line 7) is empty, not a scalar; the default stands",
      "yaml: 'simulation.store_every' (line 8) is a map, not a scalar; the default stands"]),
    # Any scalar is the integrator's name (no run reads it); null or a collection leaves the default.
    ("simulation: {integrator: trbdf2}", {"integrator": "trbdf2"}, []),
    ("simulation: {integrator: 45}", {"integrator": "45"}, []),
    ('simulation: {integrator: "45"}', {"integrator": "45"}, []),
    ("simulation: {integrator: ~}", {},
     ["yaml: 'simulation.integrator' (line 6) is empty, not a scalar; the default stands"]),
    ("simulation: {integrator: [bdf1]}", {},
     ["yaml: 'simulation.integrator' (line 6) is a sequence, not a scalar; the default stands"]),
    # A key the loader does not read: allowed, without effect, named.
    ("simulation:\n  dt: 1e-6\n  t_stop: 1e-3", {"dt": 1e-6},
     ["yaml: 'simulation.t_stop' (line 8) is not a key the loader reads; it has no effect"]),
    ("simulation: {max_dt_halvings: 2}", {},
     ["yaml: 'simulation.max_dt_halvings' (line 6) is not a key the loader reads; it has no effect"]),
], ids=["scalar", "sequence", "block-sequence", "null", "empty", "dt-list", "null-and-map-values", "integrator-name",
        "integrator-number", "integrator-quoted", "integrator-null", "integrator-list", "t_stop", "unread-field"])
def test_simulation_section_defaults_and_warnings(section, changed, warned):
    lc, messages = load_noting(MINIMAL + section + "\n")
    assert_default_options(lc.options, but=changed)
    for field, value in changed.items():
        assert getattr(lc.options, field) == value, field
    assert messages == warned


@pytest.mark.parametrize("key", SIMULATION_KEYS)
def test_every_simulation_key_keeps_its_default_when_not_a_scalar(key):
    lc, messages = load_noting(MINIMAL + f"simulation: {{{key}: [1, 2]}}\n")
    assert_default_options(lc.options)
    assert messages == [f"yaml: 'simulation.{key}' (line 6) is a sequence, not a scalar; the default stands"]


# 5 V through a two-state diode (on: 1/g_on = 0.01 ohm) into 10 ohm. A V_th of 6 V would keep the diode off; a
# V_th that is no scalar is absent, so the default 0 stands, the diode conducts, and the load says so.
DIODE_DOC = """circuit:
  devices:
    - {type: voltage_source, name: V1, from: a, to: 0, V: 5}
    - type: diode
      name: D1
      anode: a
      cathode: out
      g_on: 100
      g_off: 1e-9
%s    - {type: resistor, name: R1, from: out, to: 0, R: 10}
"""


def diode_v_out(lc):
    b = lc.builder
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                         lambda t: tv.SwitchStateMask(1))
    return r.states[-1, b.state_var_names().index("V(out)")]


@pytest.mark.parametrize("line, shape", [
    ("V_th: [6]", "a sequence"),
    ("V_th: {volts: 6}", "a map"),
    ("V_th:", "empty"),
    ("V_th: ~", "empty"),
    ("V_th: [\n        6]", "a sequence"),
])
def test_device_key_that_is_no_scalar_keeps_the_default_and_warns(line, shape):
    lc, messages = load_noting(DIODE_DOC % f"      {line}\n")
    assert messages == [f"yaml: 'circuit.devices[1].V_th' (line 10) is {shape}, not a scalar; the default stands"]
    assert lc.builder.components()[1]["params"]["V_th"] == 0.0
    assert diode_v_out(lc) == pytest.approx(5.0 * 10.0 / 10.01, rel=1e-9)
    # Written as a number, 6 V keeps the diode off: 1e-9 S against 10 ohm leaves about 50 nV.
    off = tv.load_yaml_string(DIODE_DOC % "      V_th: 6\n")
    assert abs(diode_v_out(off)) < 1e-6


TRANSFORMER_DOC = """circuit:
  devices:
    - type: multi_winding_transformer
      name: T
      windings: [{from: a, to: 0, L: 1e-3}, {from: b, to: 0, L: 4e-3}]
%s    - {type: resistor, name: R, from: b, to: 0, R: 10}
"""


def secondary_response(lc):
    """V(b) for a unit current into a at 1 kHz: it grows with the coupling."""
    b = lc.builder
    names = b.state_var_names()
    r = tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(0), [1e3], names.index("V(a)"),
                                names.index("V(b)"))
    return r.H[0]


# A `k` that is no list of rows is read as no matrix, which couples every pair fully: named, as an ignored
# scalar value is, since `k: 0.95` reads as one coupling and is easily meant as one.
@pytest.mark.parametrize("value, shape", [("0.95", "a scalar"), (".nan", "a scalar"), ("loose", "a scalar"),
                                          ("{}", "a map"), ("~", "empty"), ("", "empty")])
def test_transformer_k_that_is_no_sequence_couples_fully_and_warns(value, shape):
    lc, messages = load_noting(TRANSFORMER_DOC % (f"      k: {value}".rstrip() + "\n"))
    assert messages == [f"yaml: 'circuit.devices[0].k' (line 6) is {shape}, not a list of rows; the default stands"]
    full = tv.load_yaml_string(TRANSFORMER_DOC % "      k: [[1, 1.0]]\n")
    loose = tv.load_yaml_string(TRANSFORMER_DOC % "      k: [[1, 0.95]]\n")
    assert secondary_response(lc) == secondary_response(full)
    assert abs(secondary_response(loose) - secondary_response(full)) > 1e-3 * abs(secondary_response(full))


@pytest.mark.parametrize("line", ["k: [[1, 0.95], [0.95, 1]]", "k: [[1, 0.95]]", "k: []", ""])
def test_transformer_k_as_rows_or_absent_loads_without_a_warning(line):
    _, messages = load_noting(TRANSFORMER_DOC % (f"      {line}\n" if line else ""))
    assert messages == []


# Optional keys of several device types, each absent, a number or no scalar (in one of four shapes), in documents
# drawn from a seeded family: exactly the keys that are no scalar are named, in document order with their lines,
# and the circuit equals the one loaded without them.
FAMILY_TYPES = [
    ("diode", {"anode": "{a}", "cathode": "{b}", "g_on": 100, "g_off": 1e-9}, {"V_th": 0.3}),
    ("mosfet", {"drain": "{a}", "source": "{b}"}, {"R_off": 1e8, "R_on": 0.01}),
    ("mosfet_with_body_diode", {"drain": "{a}", "source": "{b}"},
     {"g_off_diode": 1e-8, "g_on_diode": 500, "V_F": 0.6, "R_off": 1e8, "R_on": 0.02}),
    ("sine_voltage_source", {"from": "{a}", "to": "0", "frequency": 50, "v_amplitude": 2},
     {"phase": 0.3, "v_dc": 1.5}),
    ("pulse_voltage_source", {"from": "{a}", "to": "0", "pulse_width": 2e-5, "v_pulsed": 3},
     {"fall_time": 1e-6, "rise_time": 2e-6, "period": 1e-4, "t_start": 1e-5, "v_initial": 0.5}),
]
NO_SCALAR = [("[1]", "a sequence"), ("{v: 1}", "a map"), ("", "empty"), ("~", "empty")]


def family_document(rng):
    lines, expected, plain = ["circuit:", "  devices:"], [], ["circuit:", "  devices:"]
    for i in range(int(rng.integers(1, 5))):
        kind, required, optional = FAMILY_TYPES[rng.integers(len(FAMILY_TYPES))]
        entry = [f"type: {kind}", f"name: X{i}"]
        entry += [f"{k}: {str(v).format(a=f'a{i}', b=f'b{i}')}" for k, v in required.items()]
        kept = list(entry)
        for key, value in optional.items():
            choice = rng.integers(3)
            if choice == 1:
                entry.append(f"{key}: {value}")
                kept.append(entry[-1])
            elif choice == 2:
                text, shape = NO_SCALAR[rng.integers(len(NO_SCALAR))]
                entry.append(f"{key}: {text}".rstrip())
                expected.append((i, key, len(lines) + len(entry), shape))
        for doc_lines, items in ((lines, entry), (plain, kept)):
            doc_lines += ["    - " + items[0]] + ["      " + item for item in items[1:]]
    warned = [f"yaml: 'circuit.devices[{i}].{key}' (line {line}) is {shape}, not a scalar; the default stands"
              for i, key, line, shape in expected]
    return "\n".join(lines) + "\n", "\n".join(plain) + "\n", warned


def circuit_values(b):
    """What the loaded values decide: the stored parameters and the time-varying source vector."""
    return b.components(), [list(b.compute_time_varying_b_extra(t)) for t in (0.0, 1.2e-5, 3.1e-5, 7e-3)]


@pytest.mark.parametrize("seed", range(12))
def test_seeded_documents_name_exactly_the_device_keys_that_are_no_scalar(seed):
    text, plain, warned = family_document(np.random.default_rng(seed))
    lc, messages = load_noting(text)
    assert messages == warned
    assert circuit_values(lc.builder) == circuit_values(tv.load_yaml_string(plain).builder)


def test_unread_keys_anywhere_are_named_with_their_lines():
    text = ("title: RC\n"
            "circuit:\n"
            "  nodes: [in, out]\n"
            "  comment: two parts\n"
            "  devices:\n"
            "    - {type: voltage_source, name: V1, from: in, to: 0, V: 1, Vdc: 2}\n"
            "    - {type: resistor, name: R1, from: in, to: out, R: 1000}\n"
            "    - type: capacitor\n"
            "      name: C1\n"
            "      from: out\n"
            "      to: 0\n"
            "      C: 1e-6\n"
            "      ic: 0.5\n")
    lc, messages = load_noting(text)
    assert lc.builder.num_branches == 3
    assert messages == [
        "yaml: 'title' (line 1) is not a key the loader reads; it has no effect",
        "yaml: 'circuit.comment' (line 4) is not a key the loader reads; it has no effect",
        "yaml: 'circuit.devices[0].Vdc' (line 6) is not a key the loader reads; it has no effect",
        "yaml: 'circuit.devices[2].ic' (line 13) is not a key the loader reads; it has no effect",
    ]
    # The documents the suite and the examples use have none.
    with open(BUCK_YAML) as f:
        buck = f.read()
    for clean in (MINIMAL, RC, buck):
        assert load_noting(clean)[1] == []


def test_warnings_come_from_both_loaders_and_an_error_filter_fails_the_load(tmp_path):
    text = MINIMAL + "simulation: {t_stop: 1e-3}\n"
    path = tmp_path / "net.yaml"
    path.write_text(text)
    with pytest.warns(UserWarning, match=r"^yaml: 'simulation\.t_stop' \(line 6\) is not a key"):
        tv.load_yaml_file(str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="t_stop"):
            tv.load_yaml_string(text)


def test_a_misspelt_end_time_is_named_at_load_and_by_the_run():
    # t_stop for t_end: the load names the key, and the run's refusal shows the values it rejects.
    text = RC.replace("t_end:", "t_stop:")
    with pytest.warns(UserWarning, match="'simulation.t_stop'"):
        lc = tv.load_yaml_string(text)
    b, opts = lc.builder, lc.options
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(opts.dt)
    with pytest.raises(ValueError) as e:
        tv.run_transient(cache, b.graph, b.pool, opts, lambda t: tv.SwitchStateMask(0))
    assert "SimulationOptions are not valid" in str(e.value)
    assert "t_start = 0, t_end = 0, dt = 1e-06, store_every = 10" in str(e.value)


def test_utf16_documents_still_load():
    lc = tv.load_yaml_string(MINIMAL.replace("R1", "Rä").encode("utf-16"))
    assert lc.builder.num_branches == 2


def test_string_and_file_loaders_translate_errors_differently(tmp_path):
    zero = MINIMAL + "simulation: {store_every: 0}\n"
    dup = MINIMAL + "    - {type: resistor, name: R1, from: a, to: 0, R: 5}\n"
    store_every = "simulation.store_every must be >= 1 (1 = record every step); 0 would record nothing."
    with pytest.raises(ValueError) as e:
        tv.load_yaml_string(zero)
    assert str(e.value) == store_every
    with pytest.raises(ValueError, match='^CircuitBuilder: component name "R1" is already used'):
        tv.load_yaml_string(dup)

    for text, inner in [(zero, store_every), (dup, 'CircuitBuilder: component name "R1" is already used')]:
        path = tmp_path / "net.yaml"
        path.write_text(text)
        with pytest.raises(RuntimeError) as e:
            tv.load_yaml_file(str(path))
        assert str(e.value).startswith(f"yaml::load_file('{path}'): {inner}")

    missing = str(tmp_path / "nothing.yaml")
    with pytest.raises(RuntimeError) as e:
        tv.load_yaml_file(missing)
    assert str(e.value) == f"yaml::load_file: could not open '{missing}'"
    with pytest.raises(RuntimeError, match="^yaml::load_file: could not open '"):
        tv.load_yaml_file(str(tmp_path))


# Only regular files are read: a FIFO without a writer used to block in open() with the interpreter lock held,
# so the FIFO case runs in a child process with a timeout.
@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_only_regular_files_are_opened(tmp_path, kind):
    import subprocess
    import sys
    if kind == "fifo":
        path = str(tmp_path / "pipe.yaml")
        os.mkfifo(path)
    else:
        path = str(tmp_path) if kind == "directory" else "/dev/zero"
    code = ("import _tarvex as tv, sys\n"
            "try:\n    tv.load_yaml_file(sys.argv[1])\n"
            "except RuntimeError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"yaml::load_file: could not open '{path}': not a regular file"


def test_file_paths_that_are_not_text_are_shown_escaped(tmp_path):
    for path, shown in [(b"/nonexistent/\xff.yaml", "/nonexistent/\\xFF.yaml"),
                        ("/nonexistent/a\0b.yaml", "/nonexistent/a\\0b.yaml")]:
        with pytest.raises(RuntimeError) as e:
            tv.load_yaml_file(path)
        assert str(e.value) == f"yaml::load_file: could not open '{shown}'"
    bad = tmp_path / "bad.yaml"
    bad.write_bytes(b"circuit: {devices: []}\nx: \xff\n")
    with pytest.raises(RuntimeError) as e:
        tv.load_yaml_file(str(bad))
    assert str(e.value) == (f"yaml::load_file('{bad}'): yaml::load_string: the document is not valid UTF-8 "
                            "(byte 0xFF at line 2, column 4)")


def test_loaded_file_runs_and_matches_the_analytic_charge(tmp_path):
    path = tmp_path / "rc.yaml"
    path.write_text(RC)
    lc = tv.load_yaml_file(str(path))
    b, opts = lc.builder, lc.options
    assert b.state_var_names()[:2] == ["V(in)", "V(out)"]
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(opts.dt)
    r = tv.run_transient(cache, b.graph, b.pool, opts, lambda t: tv.SwitchStateMask(0))
    t = np.array(r.times)
    assert len(t) == opts.expected_sample_count()
    v = r.states[:, 1]
    # The run starts from all zeros, so the source steps up at t_start: its first step takes that in as two
    # backward-Euler halves, and the charge follows the analytic curve (dt / tau = 1e-3).
    np.testing.assert_allclose(v, 1.0 - np.exp(-t / 1e-3), atol=1e-6)
    assert math.isclose(t[1] - t[0], 10 * opts.dt)


def test_buck_example_netlist_equals_the_buck_built_by_calls():
    import os
    path = BUCK_YAML
    lc = tv.load_yaml_file(path)
    ref = tv.CircuitBuilder()
    ref.add_voltage_source("Vin", "in", "0", 48.0)
    ref.add_switch("S1", "in", "sw", 1e3, 1e-9)
    ref.add_diode("D1", "0", "sw", 10.0, 1e-9, 0.0)
    ref.add_inductor("L1", "sw", "out", 100e-6)
    ref.add_capacitor("C1", "out", "0", 100e-6)
    ref.add_resistor("Rload", "out", "0", 5.0)
    opts = lc.options
    assert (opts.t_start, opts.dt) == (2.5e-8, 1e-7)
    opts.t_end = opts.t_start + 2e-4  # a short stretch is enough to compare
    runs = []
    for b in (lc.builder, ref):
        assert b.state_var_names() == ref.state_var_names()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(opts.dt)
        pwm = tv.NativePwm2Switch(1e-5, 0.25, b.graph.num_switches, True)
        runs.append(np.array(tv.run_transient(cache, b.graph, b.pool, opts, pwm).states))
    np.testing.assert_array_equal(runs[0], runs[1])
