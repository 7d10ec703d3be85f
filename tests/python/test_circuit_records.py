"""Value classes and enums of the circuit API: switch masks, diode parameters, device infos,
preflight records and the three kind enums."""
import pickle

import pytest

import _tarvex as tv


# ---------------------------------------------------------------------------------------------------------
# SwitchStateMask

def test_default_mask_is_empty():
    m = tv.SwitchStateMask()
    assert m.size == 0
    assert m.to_string() == "0b0 N=0"
    assert repr(m) == "SwitchStateMask(0b0 N=0)"
    # FNV-1a of eight zero bytes; Python's hash() reduces the unsigned value but stays consistent.
    assert m.__hash__() == 12161962213042174405
    assert hash(m) == hash(tv.SwitchStateMask(0))


def test_three_bit_mask_text_and_hash():
    m = tv.SwitchStateMask(3)
    assert m.__hash__() == 17026806674016111170
    m.set(0, True)
    assert m.to_string() == "0b001 N=3"
    assert m.get(0) is True and m.get(1) is False
    assert m.__hash__() == 17026806674016128331
    m.set(0, False)
    assert m == tv.SwitchStateMask(3)


@pytest.mark.parametrize("width", [64, 70, 128, 129, 130])
def test_wide_masks_behave_like_short_ones(width):
    a = tv.SwitchStateMask(width)
    b = tv.SwitchStateMask(width)
    top = width - 1
    a.set(top, True)
    a.set(0, 1)  # any truth value converts
    assert a.get(top) and a.get(0) and not a.get(top - 1)
    assert a != b
    b.set(0, True)
    b.set(top, True)
    assert a == b and hash(a) == hash(b)
    text = a.to_string()
    assert text == "0b1" + "0" * (width - 2) + "1" + f" N={width}"
    assert {a: "x"}[b] == "x"


def test_equal_bits_different_width_are_unequal():
    assert tv.SwitchStateMask(3) != tv.SwitchStateMask(4)
    assert not (tv.SwitchStateMask(3) == tv.SwitchStateMask(4))


def test_mask_compared_with_other_types_is_unequal_without_raising():
    m = tv.SwitchStateMask(2)
    assert (m == 0) is False
    assert (m != 0) is True
    assert (m == None) is False  # noqa: E711


@pytest.mark.parametrize("width,index", [(0, 0), (3, 3), (3, 1000), (130, 130), (64, 64)])
def test_mask_index_at_or_past_width_raises_index_error(width, index):
    m = tv.SwitchStateMask(width)
    with pytest.raises(IndexError, match=r"^SwitchStateMask::set: "):
        m.set(index, True)
    with pytest.raises(IndexError, match=r"^SwitchStateMask::get: "):
        m.get(index)
    assert m == tv.SwitchStateMask(width)


@pytest.mark.parametrize("call", [
    lambda: tv.SwitchStateMask(-1),
    lambda: tv.SwitchStateMask(1.5),
    lambda: tv.SwitchStateMask(4).get(-1),
    lambda: tv.SwitchStateMask(4).set(-1, True),
    lambda: tv.SwitchStateMask(4).get(1.0),
])
def test_mask_refuses_negative_and_float_indices(call):
    with pytest.raises(TypeError):
        call()


def test_mask_size_is_read_only_and_no_new_attributes():
    m = tv.SwitchStateMask(2)
    with pytest.raises(AttributeError):
        m.size = 3
    with pytest.raises(AttributeError):
        m.extra = 1


# ---------------------------------------------------------------------------------------------------------
# IdealDiodeParams

def test_ideal_diode_params_defaults_and_keywords():
    a = tv.IdealDiodeParams()
    b = tv.IdealDiodeParams(0.7, 0.01, 1e-9, 20.0)
    for p in (a, b):
        assert (p.V_F0, p.R_d, p.G_off, p.kappa) == (0.7, 0.01, 1e-9, 20.0)
    c = tv.IdealDiodeParams(R_d=0.5)
    assert (c.V_F0, c.R_d, c.G_off, c.kappa) == (0.7, 0.5, 1e-9, 20.0)
    c.kappa = 3  # ints convert; no range check on the record itself
    c.V_F0 = -1.0
    assert c.kappa == 3.0 and c.V_F0 == -1.0


def test_ideal_diode_params_no_arguments_uses_first_overload():
    doc = tv.IdealDiodeParams.__init__.__doc__
    assert doc.index("__init__(self: _tarvex.IdealDiodeParams) -> None") < doc.index("V_F0")


# ---------------------------------------------------------------------------------------------------------
# DeviceInfo

def test_device_info_fields_and_repr():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 10.0).add_capacitor("C1", "b", "0", 1e-6)
    b.add_resistor("", "a", "0", 1.0)  # nameless: not listed
    infos = b.devices()
    assert [d.name for d in infos] == ["R1", "C1"]
    r1, c1 = infos
    assert repr(r1) == 'DeviceInfo(name="R1", kind="passive", terminals=["a", "b"])'
    assert c1.terminals == ["b", "gnd"]
    t = r1.terminals
    t.append("zzz")
    assert r1.terminals == ["a", "b"]
    for attr in ("name", "kind", "terminals"):
        with pytest.raises(AttributeError):
            setattr(r1, attr, "x")


def test_device_info_kinds_follow_branch_category():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0).add_mosfet("M1", "in", "out")
    b.add_nonlinear_diode("D1", "out", "0", tv.IdealDiodeParams())
    assert [(d.name, d.kind) for d in b.devices()] == [
        ("V1", "source"), ("M1", "switch"), ("M1_body", "switch"), ("D1", "nonlinear")]


# ---------------------------------------------------------------------------------------------------------
# Enums

ENUM_CASES = [
    # enum, member, value (members are reached through the enum only)
    (tv.PreflightIssue, "IsolatedSubnet", 0),
    (tv.PreflightIssue, "NoDcPathToGround", 1),
    (tv.BranchKind, "PassiveLinear", 0),
    (tv.BranchKind, "Nonlinear", 3),
    (tv.StoredKind, "Capacitor", 3),
    (tv.StoredKind, "IdealTransformer", 19),
]


@pytest.mark.parametrize("enum,name,value", ENUM_CASES)
def test_enum_member_behaviour(enum, name, value):
    member = getattr(enum, name)
    ename = enum.__name__
    assert enum(value) == member
    assert enum(value=value) == member
    assert int(member) == value and member.__index__() == value and member.value == value
    assert member.name == name
    assert repr(member) == f"<{ename}.{name}: {value}>"
    assert str(member) == f"{ename}.{name}"
    assert hash(member) == hash(value)
    assert enum.__members__[name] == member
    # Equality only between members of the same enum.
    assert member != value and not (member == value)
    assert member != None  # noqa: E711
    assert pickle.loads(pickle.dumps(member)) == member
    assert not hasattr(tv, name)


def test_unknown_enum_value_is_accepted_and_unnamed():
    v = tv.PreflightIssue(5)
    assert v.name == "???"
    assert int(v) == 5
    assert repr(v) == "<PreflightIssue.???: 5>"
    assert v != tv.PreflightIssue.IsolatedSubnet


def test_enums_of_different_types_are_unequal():
    assert tv.BranchKind.Switch != tv.StoredKind.Switch
    assert int(tv.BranchKind.Switch) == int(tv.StoredKind.Switch) == 2


def test_enum_docstrings_are_generated_from_members():
    assert tv.PreflightIssue.__doc__ == (
        "Members:\n\n"
        "  IsolatedSubnet : No connection to ground through any device.\n\n"
        "  NoDcPathToGround : Connected, but only through capacitors / current sources, which are open at DC.")
    assert tv.BranchKind.__doc__.endswith(
        "Members:\n\n  PassiveLinear\n\n  Source\n\n  Switch\n\n  Nonlinear")
    assert tv.BranchKind.__doc__.startswith("Topological category of a branch.")


def test_stored_kind_covers_all_twenty_tags_in_order():
    names = ["Resistor", "VoltageSource", "Switch", "Capacitor", "Inductor", "Diode", "NonlinearDiode",
             "CurrentSource", "PWMVoltageSource", "SineVoltageSource", "PulseVoltageSource", "MosfetLevel1",
             "IgbtLevel1", "VCVS", "SaturableInductor", "NonlinearCapacitor", "ShockleyDiode", "LauritzenDiode",
             "PmsmMna", "IdealTransformer"]
    assert list(tv.StoredKind.__members__) == names
    assert [int(v) for v in tv.StoredKind.__members__.values()] == list(range(20))
    assert list(tv.BranchKind.__members__) == ["PassiveLinear", "Source", "Switch", "Nonlinear"]


# ---------------------------------------------------------------------------------------------------------
# Preflight records

def test_preflight_options_overloads_and_fields():
    for o in (tv.PreflightOptions(), tv.PreflightOptions(True, 1e9, "R_auto_iso_")):
        assert (o.auto_regularize, o.tie_resistance, o.name_prefix) == (True, 1e9, "R_auto_iso_")
    o = tv.PreflightOptions(tie_resistance=5.0)
    assert (o.auto_regularize, o.tie_resistance, o.name_prefix) == (True, 5.0, "R_auto_iso_")
    # The record itself accepts anything; the preflight checks the value when it runs.
    o.tie_resistance = -1.0
    o.tie_resistance = 0
    assert o.tie_resistance == 0.0
    with pytest.raises(AttributeError):
        o.other = 1


def test_empty_report():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    r = b.run_preflight()
    assert r.empty() and len(r) == 0 and not r
    assert r.num_fixed() == 0 and r.summary() == "" and r.findings == []
    assert repr(r) == "PreflightReport(findings=0, fixed=0)"


def test_report_only_mode_leaves_circuit_unchanged():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    r = b.run_preflight(tv.PreflightOptions(auto_regularize=False))
    assert b.num_branches == 1
    (f,) = r.findings
    assert f.issue == tv.PreflightIssue.IsolatedSubnet
    assert f.inserted_resistance == 0.0 and f.was_fixed() is False
    assert repr(f) == "PreflightFinding(node=0, fixed=False)"
    assert r.num_fixed() == 0 and len(r) == 1 and bool(r)


def test_finding_and_report_are_read_only():
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "b", 1.0)
    r = b.run_preflight()
    f = r.findings[0]
    for attr in ("issue", "anchor_node", "component", "inserted_resistance", "detail"):
        with pytest.raises(AttributeError):
            setattr(f, attr, 0)
    with pytest.raises(AttributeError):
        r.findings = []
