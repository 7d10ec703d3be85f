"""The circuit-description API: registration order, CircuitBuilder, Graph and DevicePool."""
import gc
import math

import numpy as np
import pytest

import _tarvex as tv


# Every name the kernel registers, in registration order (later groups may not be built yet).
KERNEL_ORDER = [
    "_CxxCancelled", "SimulationAborted", "CallbackTypeError", "IndexOutOfRange",
    "SwitchStateMask", "IdealDiodeParams", "DeviceInfo",
    "PreflightIssue", "PreflightFinding", "PreflightReport", "PreflightOptions",
    "CircuitBuilder",
    "BranchKind", "Graph", "DevicePool", "StoredKind",
    "ja_replay", "ja_evaluate",
    "ParametricRefactorResult", "ParametricRefactorMode", "_switch_census", "CacheMetrics", "PwlStateSpaceCache",
    "SimulationOptions",
    "ThevArmParams", "ThevArm",
    "ImplausibleVoltage", "find_implausible_voltage", "describe_implausible_voltage", "InductorGuardAction",
    "DtRetry", "EventIterationBreach", "CommutationEvent", "SimulationResult",
    "LoadedCircuit", "load_yaml_string", "load_yaml_file",
    "NativePwm2Switch", "NativeMultiMaskPwm", "make_pwm_switch_fn", "make_dead_time_pwm_pair_fn",
    "make_spwm_pair_fn", "ThreePhaseLegIndices", "make_combined_switch_fn", "make_phase_shift_full_bridge_fn",
    "make_three_phase_spwm_fn",
    "LiveRingHandle", "SolverSnapshot",
    "run_transient",
    "DCStrategy", "DCSolveReport", "DCOperatingPoint",
    "dopri5_solve", "radau_iia3_solve",
    "compute_dc_op_with_strategy", "compute_dc_operating_point", "compute_dc_op",
    "MnaSweepKernelResult", "run_mna_sweep_kernel",
    "CxxGain", "CxxSubtract", "CxxFirstOrderLowPass", "CxxPIController", "CxxPIDController", "CxxPwmGenerator",
    "CxxLimiter", "CxxIntegrator", "CxxClarkeTransform", "CxxParkTransform", "CxxInverseParkTransform",
    "CxxSpaceVectorModulator", "CxxPLL",
    "CxxInputRef",
    "CxxBlockChain", "make_chain_switch_fn",
    "run_transient_bdf1", "run_transient_trbdf2",
    "run_transient_with_chain",
    "_MmcSubmoduleType", "half_bridge", "full_bridge", "_cpp_ps_pwm_switching_function",
    "_cpp_ipd_switching_function", "_cpp_mmc_arm_average_step",
    "thermal_voltage", "shockley_saturation_current_at", "shockley_voltage_for_current",
    "_cpp_mmc_arm_multilevel_step", "_cpp_mmc_arm_equivalent_step", "_cpp_mmc_arm_detailed_step",
    # event-driven engine, registered after the kernel
    "run_ped_native", "run_bdf2_native", "run_auto_native", "_NativeCircuitBuilderAdapter",
    "run_ped_native_builder", "run_bdf2_native_builder", "run_auto_native_builder",
]

CIRCUIT_API = [
    "SwitchStateMask", "IdealDiodeParams", "DeviceInfo",
    "PreflightIssue", "PreflightFinding", "PreflightReport", "PreflightOptions",
    "CircuitBuilder",
    "BranchKind", "Graph", "DevicePool", "StoredKind",
]
DEVICE_PHYSICS = ["thermal_voltage", "shockley_saturation_current_at", "shockley_voltage_for_current"]


def module_names():
    return [n for n in vars(tv) if not (n.startswith("__") and n.endswith("__"))]


def test_module_names_follow_registration_order():
    names = module_names()
    assert names == [n for n in KERNEL_ORDER if n in names], "unexpected name or out of order"
    start = names.index("SwitchStateMask")
    assert names[start:start + len(CIRCUIT_API)] == CIRCUIT_API
    assert set(DEVICE_PHYSICS) <= set(names)
    assert names.index("thermal_voltage") > names.index("StoredKind")


def test_enum_members_are_not_module_attributes():
    for member in ("IsolatedSubnet", "NoDcPathToGround", "PassiveLinear", "Resistor", "Capacitor"):
        assert not hasattr(tv, member)


@pytest.mark.parametrize("cls", ["DeviceInfo", "PreflightFinding", "PreflightReport", "Graph", "DevicePool"])
def test_result_only_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(tv, cls)()


@pytest.mark.parametrize("call", [
    lambda b: b.name_of(1.5),
    lambda b: b.name_of(2**31),
    lambda b: b.node_position_hint(0.0),
    lambda b: b.graph.branch_name(1.5),
    lambda b: b.pool.kind_of(2**31),
    lambda b: tv.SwitchStateMask(-1),
    lambda b: b.add_resistor("R", "a", "b", "1.0"),
    lambda b: b.add_nonlinear_diode("D", "a", "b", None),
    lambda b: b.add_mosfet("M", "d", "s", body_diode=[]),
    lambda b: b.pool.state_size(b),
])
def test_bad_argument_types_raise_type_error_and_change_nothing(call):
    b = tv.CircuitBuilder()
    with pytest.raises(TypeError):
        call(b)
    assert b.num_branches == 0 and b.graph.num_nodes == 0


def test_rendered_signatures():
    assert tv.SwitchStateMask.get.__doc__.startswith(
        "get(self: _tarvex.SwitchStateMask, i: typing.SupportsInt | typing.SupportsIndex) -> bool\n")
    assert tv.CircuitBuilder.add_resistor.__doc__.startswith(
        "add_resistor(self: _tarvex.CircuitBuilder, name: str, n_pos: str, n_neg: str, "
        "R_ohms: typing.SupportsFloat | typing.SupportsIndex) -> _tarvex.CircuitBuilder\n")
    assert "name_of(self: _tarvex.CircuitBuilder, branch_id: typing.SupportsInt | typing.SupportsIndex) -> str" \
        in tv.CircuitBuilder.name_of.__doc__
    # Rendered before Graph/DevicePool exist, so the property getters name the native types ...
    assert "topology::Graph" in tv.CircuitBuilder.graph.fget.__doc__
    assert "pwl::DevicePool" in tv.CircuitBuilder.pool.fget.__doc__
    # ... while Graph's own methods name the module's classes.
    assert "state_size(self: _tarvex.DevicePool, graph: _tarvex.Graph) -> int" in tv.DevicePool.state_size.__doc__
    assert "options: _tarvex.PreflightOptions = " in tv.CircuitBuilder.run_preflight.__doc__
    assert "c0: typing.SupportsFloat | typing.SupportsIndex | None = None" in tv.CircuitBuilder.add_capacitor.__doc__


BUILDER_MEMBERS = [
    "node", "add_voltage_source", "add_current_source", "add_pwm_voltage_source", "add_sine_voltage_source",
    "add_pulse_voltage_source", "add_inductor_coupling", "add_hysteretic_core_inductor",
    "add_multi_winding_transformer", "add_saturable_transformer_n", "add_saturable_transformer",
    "add_ideal_transformer", "add_vcvs", "add_op_amp_ideal", "add_shockley_diode", "add_lauritzen_diode",
    "add_pmsm_mna", "add_igbt_level1", "add_mosfet_level1", "run_preflight", "add_resistor", "add_capacitor",
    "add_inductor", "set_initial", "set_alias", "aliases", "initial_state", "state_var_names",
    "add_nonlinear_capacitor", "add_saturable_inductor", "add_saturable_inductor_table", "add_gapped_core_inductor",
    "add_diode", "add_nonlinear_diode", "add_switch", "add_mosfet", "add_mosfet_with_body_diode", "add_igbt",
    "add_transformer", "graph", "pool", "num_branches", "compute_time_varying_b_extra", "node_id_of", "name_of",
    "branch_id_of", "branch_index_of", "switch_index_of", "devices", "update_resistor_R", "update_inductor_L",
    "update_capacitor_C", "update_voltage_source_V", "components", "ground", "node_position_hint",
    "position_hints",
]
# Adders that a later group adds into the middle of the builder's member list.
LATER_BUILDER_MEMBERS = {
    "add_inductor_coupling", "add_hysteretic_core_inductor", "add_multi_winding_transformer",
    "add_saturable_transformer_n", "add_saturable_transformer", "add_ideal_transformer", "add_shockley_diode",
    "add_lauritzen_diode", "add_pmsm_mna", "add_igbt_level1", "add_mosfet_level1", "add_nonlinear_capacitor",
    "add_saturable_inductor", "add_saturable_inductor_table", "add_gapped_core_inductor", "add_transformer",
}

CLASS_MEMBERS = {
    # __hash__ is left out: defining __eq__ makes the library reserve the __hash__ slot right away.
    "SwitchStateMask": ["set", "get", "size", "__eq__", "__ne__", "to_string", "__repr__"],
    "IdealDiodeParams": ["V_F0", "R_d", "G_off", "kappa"],
    "DeviceInfo": ["name", "kind", "terminals", "__repr__"],
    "PreflightFinding": ["issue", "anchor_node", "component", "inserted_resistance", "detail", "was_fixed",
                         "__repr__"],
    "PreflightReport": ["findings", "empty", "num_fixed", "summary", "__len__", "__repr__"],
    "PreflightOptions": ["auto_regularize", "tie_resistance", "name_prefix"],
    "Graph": ["num_nodes", "num_branches", "branch_name", "node_name", "num_switches", "ground", "branches",
              "nodes"],
    "DevicePool": ["has_nonlinear_devices", "branch_var_id_for_inductor", "branch_var_id_for_source", "state_size",
                   "pmsm_mna_machines", "igbt_has_tail", "kind_of"],
}
# Every class also gets __reduce_ex__ (old pickle protocols) and __class__ (swaps refused) after registration.
LIBRARY_MEMBERS = {"__init__", "__doc__", "__module__", "__dict__", "_pybind11_conduit_v1_", "__hash__",
                   "__reduce_ex__", "__class__"}


@pytest.mark.parametrize("cls", sorted(CLASS_MEMBERS))
def test_class_members_in_registration_order(cls):
    members = [n for n in vars(getattr(tv, cls)) if n not in LIBRARY_MEMBERS]
    assert members == CLASS_MEMBERS[cls]


def test_builder_members_in_registration_order():
    members = [n for n in vars(tv.CircuitBuilder) if n not in LIBRARY_MEMBERS]
    assert members == [n for n in BUILDER_MEMBERS if n in members]
    assert set(BUILDER_MEMBERS) - set(members) <= LATER_BUILDER_MEMBERS


# ---------------------------------------------------------------------------------------------------------
# CircuitBuilder: names and lookups

@pytest.mark.parametrize("ground", ["gnd", "GND", "0"])
def test_ground_names(ground):
    b = tv.CircuitBuilder()
    assert b.node(ground) == -1
    assert b.node_id_of(ground) == -1
    assert b.graph.num_nodes == 0
    assert b.node("Gnd") == 0  # only the three exact spellings are ground


def test_unregistered_names_raise_index_error_with_message():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    with pytest.raises(IndexError) as e:
        b.branch_id_of("nope")
    assert str(e.value) == 'CircuitBuilder::branch_id_of: component name "nope" was never registered'
    with pytest.raises(IndexError) as e:
        b.node_id_of("nope")
    assert str(e.value) == 'CircuitBuilder::node_id_of: node "nope" was never registered'
    for call in (b.branch_index_of, b.switch_index_of, lambda n: b.set_initial(n, 1.0),
                 lambda n: b.update_resistor_R(n, 1.0)):
        with pytest.raises(IndexError, match="was never registered"):
            call("nope")


def test_lookup_of_non_utf8_bytes_is_an_index_error():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    assert b.branch_id_of(b"R1") == 0  # bytes are taken as raw name bytes
    for call in (b.branch_id_of, b.node_id_of, b.switch_index_of, lambda n: b.update_capacitor_C(n, 1.0)):
        with pytest.raises(IndexError, match=r"not valid UTF-8 \(bytes: ff fe\)"):
            call(b"\xff\xfe")


@pytest.mark.parametrize("call", [
    lambda b: b.add_resistor(b"R\xff", "a", "b", 1.0),
    lambda b: b.add_resistor("R2", b"\xc3", "b", 1.0),
    lambda b: b.add_mosfet("M2", "d", b"\xed\xa0\x80"),  # an encoded surrogate is not UTF-8 either
    lambda b: b.node(b"\x80"),
])
def test_adders_refuse_names_that_are_not_utf8(call):
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    with pytest.raises(ValueError, match="not valid UTF-8"):
        call(b)
    assert b.num_branches == 1 and b.graph.num_nodes == 1
    assert [d.name for d in b.devices()] == ["R1"]


def test_switch_index_of_counts_switch_branches():
    b = tv.CircuitBuilder()
    b.add_diode("D1", "a", "b", 1e3, 1e-9).add_resistor("R1", "a", "0", 1.0).add_mosfet("M1", "b", "0")
    assert b.switch_index_of("D1") == 0
    assert b.switch_index_of("M1") == 1
    assert b.switch_index_of("M1_body") == 2
    assert b.graph.num_switches == 3
    with pytest.raises(IndexError) as e:
        b.switch_index_of("R1")
    assert str(e.value) == 'CircuitBuilder::switch_index_of: branch "R1" is not a switching device (kind=passive)'
    # An unknown name opens as every branch lookup does, then names the switches there are.
    with pytest.raises(IndexError) as e:
        b.switch_index_of("S9")
    assert str(e.value).startswith('CircuitBuilder::branch_id_of: component name "S9" was never registered — ')
    assert str(e.value).endswith('its switches are "D1", "M1", "M1_body"')


def test_branch_index_of_is_branch_id_of():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0).add_voltage_source("V1", "a", "0", 5.0)
    for name in ("R1", "V1"):
        assert b.branch_index_of(name) == b.branch_id_of(name)
    assert b.branch_id_of("V1") == 1
    # The source's current is the first branch current, right after the two node voltages.
    assert b.pool.branch_var_id_for_source(1, b.graph) == 2


def test_name_of_never_raises_for_int32_ids():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0).add_resistor("", "b", "0", 1.0)
    assert [b.name_of(i) for i in (0, 1, 2, -1, 2**31 - 1, -2**31)] == ["R1", "", "", "", "", ""]


def test_adders_return_the_same_builder_object():
    b = tv.CircuitBuilder()
    other = b
    p = tv.IdealDiodeParams()
    results = [
        other.add_voltage_source("V1", "in", "0", 10.0),
        b.add_current_source("I1", "in", "0", 1e-3),
        b.add_pwm_voltage_source("VP", "p", "0", 1.0, 0.0, 1e3, 0.5),
        b.add_sine_voltage_source("VS", "s", "0", 0.0, 1.0, 50.0),
        b.add_pulse_voltage_source("VU", "u", "0", 0.0, 1.0, 0.0, 1e-3),
        b.add_vcvs("E1", "in", "0", "e", "0", 2.0),
        b.add_op_amp_ideal("OA", "in", "e", "oa"),
        b.add_resistor("R1", "in", "x", 1.0),
        b.add_capacitor("C1", "x", "0", 1e-6),
        b.add_inductor("L1", "x", "y", 1e-3),
        b.add_diode("D1", "y", "0", 1e3, 1e-9),
        b.add_nonlinear_diode("D2", "y", "0", p),
        b.add_switch("S1", "y", "z", 1e3, 1e-9),
        b.add_mosfet("M1", "z", "0"),
        b.add_mosfet_with_body_diode("M2", "z", "0"),
        b.add_igbt("Q1", "z", "0"),
    ]
    assert all(r is b for r in results)
    assert b.num_branches == 18  # two MOSFETs with body diodes


def test_builder_objects_are_released():
    import weakref
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0).add_resistor("R2", "a", "0", 1.0)
    ref = weakref.ref(b)
    del b
    gc.collect()
    assert ref() is None


def test_builder_accepts_own_attributes():
    b = tv.CircuitBuilder()
    b.tag = {"x": 1}
    assert b.tag == {"x": 1}


def test_add_defaults():
    b = tv.CircuitBuilder()
    b.add_op_amp_ideal("OA", "p", "n", "o")
    b.add_mosfet("M1", "d", "s")
    b.add_mosfet("M2", "d", "s", body_diode=False)
    b.add_mosfet("M3", "d", "s", body_diode=None)  # None converts to False
    b.add_igbt("Q1", "c", "e")
    comps = {c["name"]: c for c in b.components()}
    assert comps["OA"]["kind"] == "vcvs" and comps["OA"]["nodes"] == (2, -1)
    assert comps["M1"]["params"] == {"g_on": 1000.0, "g_off": 1e-9}
    assert comps["M1_body"]["params"] == {"g_on": 1000.0, "g_off": 1e-9, "V_th": 0.7}
    assert "M2_body" not in comps and "M3_body" not in comps
    assert comps["Q1"]["params"] == {"g_on": 100.0, "g_off": 1e-9}


def test_duplicate_component_name_is_a_value_error():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    with pytest.raises(ValueError, match=r'^CircuitBuilder: component name "R1" is already used by branch 0\.'):
        b.add_capacitor("R1", "a", "b", 1e-6)
    assert b.num_branches == 1


def test_vcvs_keywords_bind_by_name():
    b = tv.CircuitBuilder()
    b.add_vcvs(gain=3.0, out_neg="0", out_pos="o", in_neg="m", in_pos="p", name="E1")
    g = b.graph
    (br,) = g.branches
    assert g.node_name(br["from_"]) == "o" and br["to"] == -1
    assert b.components()[0]["params"] == {}
    assert [n["name"] for n in g.nodes] == ["p", "m", "o"]


# ---------------------------------------------------------------------------------------------------------
# Aliases, initial conditions, labels

def test_aliases():
    b = tv.CircuitBuilder()
    assert b.aliases() == {}
    b.add_resistor("R1", "a", "vout", 1.0).add_capacitor("C1", "vout", "0", 1e-6)
    b.set_alias("out", node="vout")
    b.set_alias("filter_cap", branch="C1")
    assert b.aliases() == {"out": ("node", "vout"), "filter_cap": ("branch", "C1")}
    assert b.node_id_of("out") == 1
    assert b.branch_id_of("filter_cap") == 1
    cases = [
        (dict(human_name="x", node="", branch=""), "set_alias: pass exactly one of node= or branch=."),
        (dict(human_name="x"), "set_alias: pass exactly one of node= or branch=."),
        (dict(human_name="x", node="a", branch="R1"), "set_alias: pass exactly one of node= or branch=."),
        (dict(human_name="", node="a"), "set_alias: human_name must be non-empty."),
        (dict(human_name="vout", node="a"), 'set_alias: "vout" is already a canonical node name.'),
        (dict(human_name="R1", branch="C1"), 'set_alias: "R1" is already a canonical branch / device name.'),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            b.set_alias(**kwargs)
        assert str(e.value) == message


def test_initial_conditions_and_state_labels():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 10.0).add_capacitor("C1", "b", "0", 1e-6, c0=2.0)
    b.add_inductor("L1", "b", "0", 1e-3).add_voltage_source("V1", "a", "0", 5.0)
    assert b.state_var_names() == ["V(a)", "V(b)", "Is(V1)", "I(L1)"]
    x0 = b.initial_state()
    assert isinstance(x0, np.ndarray) and x0.dtype == np.float64 and x0.shape == (4,)
    np.testing.assert_array_equal(x0, [0.0, 2.0, 0.0, 0.0])
    b.set_initial("L1", 0.25)
    b.set_initial("L1", 0.5)  # replaces
    np.testing.assert_array_equal(b.initial_state(), [0.0, 2.0, 0.0, 0.5])
    assert len(b.state_var_names()) == b.pool.state_size(b.graph)


def test_inductor_without_i0_records_nothing():
    b = tv.CircuitBuilder()
    b.add_inductor("L1", "a", "0", 1e-3).add_capacitor("C1", "a", "0", 1e-6, None)
    np.testing.assert_array_equal(b.initial_state(), [0.0, 0.0])
    b2 = tv.CircuitBuilder()
    b2.add_inductor("L1", "a", "0", 1e-3, i0=-1.5)
    np.testing.assert_array_equal(b2.initial_state(), [0.0, -1.5])


# ---------------------------------------------------------------------------------------------------------
# Value updates

def small_rlc():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 5.0).add_resistor("R1", "a", "b", 2.0)
    b.add_inductor("L1", "b", "c", 1e-3).add_capacitor("C1", "c", "0", 1e-6)
    return b


def params_by_name(b):
    return {c["name"]: c["params"] for c in b.components()}


def test_updates_change_the_pool_values():
    b = small_rlc()
    b.update_resistor_R("R1", 4.0)
    b.update_inductor_L("L1", 2e-3)
    b.update_capacitor_C("C1", 3e-6)
    b.update_voltage_source_V("V1", -12.0)
    p = params_by_name(b)
    assert p["R1"] == {"R_ohms": 4.0}
    assert p["L1"] == {"L_henries": 2e-3}
    assert p["C1"] == {"C_farads": 3e-6}
    assert p["V1"] == {"V": -12.0}


@pytest.mark.parametrize("method,name,value", [
    ("update_resistor_R", "R1", 0.0),
    ("update_resistor_R", "R1", 1e-320),
    ("update_resistor_R", "R1", math.nan),
    ("update_resistor_R", "R1", math.inf),
    ("update_inductor_L", "L1", 0.0),
    ("update_inductor_L", "L1", math.nan),
    ("update_capacitor_C", "C1", math.nan),
    ("update_capacitor_C", "C1", -math.inf),
    ("update_voltage_source_V", "V1", math.nan),
    ("update_voltage_source_V", "V1", math.inf),
])
def test_updates_refuse_bad_values_and_change_nothing(method, name, value):
    b = small_rlc()
    before = params_by_name(b)
    with pytest.raises(ValueError):
        getattr(b, method)(name, value)
    assert params_by_name(b) == before


def test_updates_accept_what_the_adders_accept():
    # Negative elements are legitimate model parts: an update must not refuse what add_* took.
    b = small_rlc()
    b.update_resistor_R("R1", -4.0)
    b.update_inductor_L("L1", -2e-3)
    b.update_capacitor_C("C1", -3e-6)
    p = params_by_name(b)
    assert p["R1"] == {"R_ohms": -4.0}
    assert p["L1"] == {"L_henries": -2e-3}
    assert p["C1"] == {"C_farads": -3e-6}
    b.update_capacitor_C("C1", 0.0)
    assert params_by_name(b)["C1"] == {"C_farads": 0.0}


def test_update_of_wrong_kind_is_an_index_error():
    b = small_rlc()
    with pytest.raises(IndexError) as e:
        b.update_resistor_R("C1", 1.0)
    assert str(e.value) == "DevicePool::update_resistor_R: branch 3 is not a Resistor"
    assert params_by_name(b)["C1"] == {"C_farads": 1e-6}


# ---------------------------------------------------------------------------------------------------------
# Preflight, source vector, schematic helpers

def test_preflight_ties_a_floating_resistor():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    report = b.run_preflight()
    assert repr(report) == "PreflightReport(findings=1, fixed=1)"
    (f,) = report.findings
    assert repr(f) == "PreflightFinding(node=0, fixed=True)"
    assert f.issue == tv.PreflightIssue.IsolatedSubnet
    assert f.anchor_node == 0 and f.component == [0, 1]
    assert f.inserted_resistance == 1e9 and f.was_fixed()
    assert f.detail.startswith("the 2-node subnet containing node 'a' has no connection to ground")
    assert f.detail.endswith("Tarvex inserted 'R_auto_iso_a' (1e+09 \u03a9 to ground).")
    assert report.summary() == (
        "Tarvex preflight: 1 topology issue(s) found, 1 auto-regularized.\n  * " + f.detail)
    assert b.num_branches == 2 and b.name_of(1) == "R_auto_iso_a"
    assert b.run_preflight().empty()


def test_finding_outlives_its_report():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    finding = b.run_preflight(tv.PreflightOptions(name_prefix="tie_")).findings[0]
    del b
    gc.collect()
    assert finding.anchor_node == 0
    assert finding.component == [0, 1]
    assert "tie_a" in finding.detail


def test_findings_refer_into_the_report():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    report = b.run_preflight()
    assert report.findings[0] is report.findings[0]


@pytest.mark.parametrize("bad", [0.0, -1.0, math.inf, math.nan])
def test_preflight_refuses_bad_tie_resistance(bad):
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    with pytest.raises(ValueError, match=r"^run_preflight: tie_resistance must be a positive, finite value"):
        b.run_preflight(tv.PreflightOptions(tie_resistance=bad))
    assert b.num_branches == 1


def test_preflight_default_options_are_shared_and_unchanged():
    b = tv.CircuitBuilder()
    b.add_capacitor("C1", "a", "0", 1e-6)
    report = b.run_preflight()
    (f,) = report.findings
    assert f.issue == tv.PreflightIssue.NoDcPathToGround
    assert f.inserted_resistance == 1e9


def test_time_varying_b_extra_sine_source():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "x", "0", 1.0).add_sine_voltage_source("V1", "x", "0", 1.0, 2.0, 50.0)
    b.add_voltage_source("V2", "y", "0", 7.0)
    v = b.compute_time_varying_b_extra(5e-3)
    assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.ndim == 1
    assert v.shape == (b.pool.state_size(b.graph),)
    row = b.pool.branch_var_id_for_source(b.branch_id_of("V1"), b.graph)
    # v_dc + amplitude*sin(2*pi*50*5ms) = 1 + 2 = 3, entered negated.
    expected = np.zeros_like(v)
    expected[row] = -3.0
    np.testing.assert_allclose(v, expected, atol=1e-12)


def test_time_varying_b_extra_sums_all_families():
    b = tv.CircuitBuilder()
    b.add_pwm_voltage_source("VP", "p", "0", 5.0, -1.0, 1e3, 0.25)
    b.add_pulse_voltage_source("VU", "u", "0", 0.0, 4.0, 1e-4, 1e-3, rise_time=1e-4)
    b.add_sine_voltage_source("VS", "s", "0", 0.5, 1.0, 100.0, phase=math.pi / 2)
    b.add_voltage_source("VD", "d", "0", 9.0)
    t = 1.5e-4  # PWM in its high quarter, pulse half-way up its ramp, sine at 0.5 + cos(0.03 pi)
    v = b.compute_time_varying_b_extra(t)
    rows = {n: b.pool.branch_var_id_for_source(b.branch_id_of(n), b.graph) for n in ("VP", "VU", "VS", "VD")}
    assert v[rows["VP"]] == pytest.approx(-5.0)
    assert v[rows["VU"]] == pytest.approx(-2.0)
    assert v[rows["VS"]] == pytest.approx(-(0.5 + math.sin(2 * math.pi * 100.0 * t + math.pi / 2)))
    assert v[rows["VD"]] == 0.0
    assert np.count_nonzero(v) == 3


def test_time_varying_b_extra_dc_only_is_zero():
    b = small_rlc()
    v = b.compute_time_varying_b_extra(1.0)
    np.testing.assert_array_equal(v, np.zeros(b.pool.state_size(b.graph)))
    assert tv.CircuitBuilder().compute_time_varying_b_extra(0.0).shape == (0,)


def test_components():
    assert tv.CircuitBuilder().components() == []
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 2.0)
    (c,) = b.components()
    assert list(c) == ["kind", "name", "nodes", "params", "branch_id"]
    assert c == {"kind": "resistor", "name": "R1", "nodes": (0, 1), "params": {"R_ohms": 2.0}, "branch_id": 0}
    b.add_current_source("I1", "b", "0", 0.5).add_diode("D1", "a", "0", 100.0, 1e-6, 0.6)
    b.add_switch("S1", "a", "b", 10.0, 1e-3).add_pwm_voltage_source("", "p", "0", 1.0, 0.0, 1e3, 0.5)
    b.add_nonlinear_diode("D2", "a", "0", tv.IdealDiodeParams())
    kinds = [(c["kind"], c["name"], c["params"]) for c in b.components()]
    assert kinds[1:] == [
        ("current_source", "I1", {"I": 0.5}),
        ("diode", "D1", {"g_on": 100.0, "g_off": 1e-6, "V_th": 0.6}),
        ("switch", "S1", {"g_on": 10.0, "g_off": 1e-3}),
        ("pwm_voltage_source", "", {}),
        ("nonlinear_diode", "D2", {}),
    ]


def test_mosfet_components_list_switch_then_body_diode():
    b = tv.CircuitBuilder()
    b.add_mosfet("M1", "d", "s")
    comps = b.components()
    assert [(c["kind"], c["name"], c["nodes"]) for c in comps] == [
        ("switch", "M1", (0, 1)), ("diode", "M1_body", (1, 0))]


def test_ground_and_position_hints():
    b = tv.CircuitBuilder()
    assert b.ground() == -1
    assert b.position_hints() == {-1: "ground"}
    b.add_resistor("R1", "a", "b", 1.0).add_resistor("R2", "b", "c", 1.0)
    hints = b.position_hints()
    assert list(hints.items()) == [(0, "internal"), (1, "internal"), (2, "internal"), (-1, "ground")]
    assert [b.node_position_hint(i) for i in (-1, 0, 12345, -7)] == ["ground", "internal", "internal", "internal"]


# ---------------------------------------------------------------------------------------------------------
# Graph and DevicePool views

def test_empty_builder_views():
    b = tv.CircuitBuilder()
    g, p = b.graph, b.pool
    assert (g.num_nodes, g.num_branches, g.num_switches) == (0, 0, 0)
    assert g.branches == [] and g.nodes == []
    assert p.pmsm_mna_machines() == [] and p.state_size(g) == 0
    assert p.has_nonlinear_devices() is False
    assert tv.Graph.ground() == -1 and g.ground() == -1


def test_graph_view_follows_builder_and_keeps_it_alive():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    g = b.graph
    pool = b.pool
    b.add_diode("D1", "a", "b", 1e3, 1e-9).add_capacitor("", "b", "0", 1e-6)
    assert g.num_branches == 3  # a view, not a snapshot
    del b
    gc.collect()
    assert g.num_nodes == 2
    assert g.branches == [
        {"id": 0, "from_": 0, "to": -1, "kind": tv.BranchKind.PassiveLinear},
        {"id": 1, "from_": 0, "to": 1, "kind": tv.BranchKind.Switch},
        {"id": 2, "from_": 1, "to": -1, "kind": tv.BranchKind.PassiveLinear},
    ]
    assert g.nodes == [{"id": 0, "name": "a"}, {"id": 1, "name": "b"}]
    assert g.num_switches == 1
    assert [g.branch_name(i) for i in (0, 1, 2, 3, -1)] == ["R1", "D1", "", "", ""]
    assert [g.node_name(i) for i in (0, 1, 2, -1)] == ["a", "b", "", ""]
    assert pool.kind_of(1) == tv.StoredKind.Diode


def test_graph_lists_are_independent_copies():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    first = b.graph.branches
    first[0]["id"] = 99
    first.append("junk")
    assert b.graph.branches == [{"id": 0, "from_": 0, "to": -1, "kind": tv.BranchKind.PassiveLinear}]


def test_pool_queries():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0).add_inductor("L1", "a", "b", 1e-3)
    b.add_sine_voltage_source("VS", "b", "0", 0.0, 1.0, 50.0).add_vcvs("E1", "a", "0", "e", "0", 2.0)
    b.add_igbt("Q1", "e", "0")
    g, p = b.graph, b.pool
    assert p.state_size(g) == 3 + 2 + 1
    assert p.branch_var_id_for_source(2, g) == 3
    assert p.branch_var_id_for_source(3, g) == 4
    assert p.branch_var_id_for_inductor(1, g) == 5
    with pytest.raises(IndexError) as e:
        p.branch_var_id_for_source(0, g)
    assert str(e.value) == "DevicePool::branch_var_id_for_source: branch 0 is not a VoltageSource"
    with pytest.raises(IndexError) as e:
        p.branch_var_id_for_inductor(0, g)
    assert str(e.value) == "DevicePool::branch_var_id_for_inductor: branch 0 is not an Inductor"
    with pytest.raises(IndexError) as e:
        p.kind_of(999)
    assert str(e.value) == "DevicePool::kind_of: branch_id 999 not registered"
    assert [p.kind_of(i) for i in range(5)] == [
        tv.StoredKind.Resistor, tv.StoredKind.Inductor, tv.StoredKind.SineVoltageSource, tv.StoredKind.VCVS,
        tv.StoredKind.Switch]
    assert p.igbt_has_tail(4) is False and p.igbt_has_tail(999) is False and p.igbt_has_tail(-1) is False
    with pytest.raises(TypeError):
        p.state_size(None)


def test_nonlinear_device_flag():
    b = tv.CircuitBuilder()
    b.add_diode("D1", "a", "0", 1e3, 1e-9)
    assert not b.pool.has_nonlinear_devices()
    b.add_nonlinear_diode("D2", "a", "0", tv.IdealDiodeParams())
    assert b.pool.has_nonlinear_devices()


def test_nonlinear_diode_copies_params_and_checks_them():
    b = tv.CircuitBuilder()
    p = tv.IdealDiodeParams(R_d=0.0)
    with pytest.raises(ValueError, match=r'^add_nonlinear_diode\("D1"\): R_d must be > 0'):
        b.add_nonlinear_diode("D1", "a", "0", p)
    assert b.num_branches == 0 and b.graph.num_nodes == 0


def test_pool_paired_with_another_circuits_graph_is_refused():
    # The pool's VCVS reads node 9 of its own circuit; the other graph has a single node, so stamping it would
    # write outside the matrix.
    a = tv.CircuitBuilder()
    for i in range(10):
        a.node(f"n{i}")
    a.add_vcvs("E", "n9", "n8", "o", "0", 2.0)
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "x", "0", 1.0)
    with pytest.raises(IndexError, match=r"^DevicePool::vcvs_input_nodes: branch 0 refers to node 9, but the "
                                         r"graph has 1 nodes"):
        tv.compute_dc_op(b.graph, a.pool, tv.SwitchStateMask(0))
