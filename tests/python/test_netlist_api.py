"""YAML netlists from Python: LoadedCircuit's members, the two loaders' errors and their translation, and a
loaded circuit that runs like the same circuit built by calls."""
import gc
import math

import numpy as np
import pytest

import _tarvex as tv

OPTION_FIELDS = ["t_start", "t_end", "dt", "store_every", "max_event_iterations", "strict_event_iterations",
                 "max_newton_iterations", "tol_newton_dx", "tol_newton_res", "enable_newton_line_search",
                 "enable_newton_lm", "max_dt_halvings", "enable_substep_state_correction",
                 "inductor_freeze_di_max", "inductor_abs_clamp", "integrator", "rtol", "atol", "dt_init"]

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
    # The run starts from all zeros, so the source steps up at t_start and the trapezoid sees the step half a
    # step late: the charge follows the analytic curve shifted by dt / 2.
    shifted = np.where(t > 0, 1.0 - np.exp(-(t - 0.5 * opts.dt) / 1e-3), 0.0)
    np.testing.assert_allclose(v, shifted, atol=1e-6)
    assert math.isclose(t[1] - t[0], 10 * opts.dt)


def test_buck_example_netlist_equals_the_buck_built_by_calls():
    import os
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "buck_converter.yaml")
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
