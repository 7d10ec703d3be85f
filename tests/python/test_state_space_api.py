"""PwlStateSpaceCache.compute_lti_state_space from Python."""
import math
import random
import re
import warnings

import numpy as np
import pytest

import _tarvex as tv
import exact_mna
from conftest import buck_circuit, sync_buck


def extract(b, mask=None, *args):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    if mask is None:
        mask = tv.SwitchStateMask(b.graph.num_switches)
    return cache.compute_lti_state_space(mask, *args)


def test_rc_gives_minus_one_over_rc_and_python_owned_arrays():
    r_ohm, c_f = 2e3, 5e-7
    b = tv.CircuitBuilder()
    b.add_capacitor("C1", "a", "0", c_f)
    b.add_resistor("R1", "a", "0", r_ohm)
    out = extract(b)
    assert isinstance(out, tuple) and len(out) == 5
    A, bv, rows, is_cap, bp = out
    assert isinstance(A, np.ndarray) and A.shape == (1, 1) and A.dtype == np.float64
    assert A[0, 0] == pytest.approx(-1.0 / (r_ohm * c_f), rel=1e-12)
    assert isinstance(bv, np.ndarray) and bv.shape == (1,) and bv[0] == 0.0
    assert rows == [0] and is_cap == [True]
    assert bp.shape == (1, 1) and bp[0, 0] == pytest.approx(-1.0 / c_f, rel=1e-12)
    A[0, 0] = 0.0  # an independent copy
    assert extract(b)[0][0, 0] == pytest.approx(-1.0 / (r_ohm * c_f), rel=1e-12)


def test_step_arguments_are_ignored():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 2.0)
    b.add_resistor("R1", "in", "a", 10.0)
    b.add_inductor("L1", "a", "b", 1e-3)
    b.add_capacitor("C1", "b", "0", 1e-6)
    b.add_resistor("R2", "b", "0", 100.0)
    ref = extract(b)
    for args in ((), (1e-6,), (3.0, -1.0)):
        got = extract(b, None, *args)
        for x, y in zip(ref, got):
            assert np.array_equal(np.asarray(x), np.asarray(y))
    assert ref[3] == [True, False]


def test_buck_masks_average_to_the_dc_output():
    vin, l_h, c_f, r_load, duty, g_sw, g_d = 48.0, 100e-6, 100e-6, 5.0, 0.25, 1e5, 10.0
    b = buck_circuit(vin, r_load, g_sw, g_d, l_h, c_f, v_th=0.7)
    on, off = tv.SwitchStateMask(2), tv.SwitchStateMask(2)
    on.set(0, True)
    off.set(1, True)
    A_on, b_on, *_ = extract(b, on)
    A_off, b_off, *_ = extract(b, off)
    # Textbook buck with the conducting device's resistance in series with the inductor.
    for A, bv, g_s, g_dd in ((A_on, b_on, g_sw, 1e-9), (A_off, b_off, 1e-9, g_d)):
        expected = np.array([[-1.0 / (r_load * c_f), 1.0 / c_f], [-1.0 / l_h, -1.0 / ((g_s + g_dd) * l_h)]])
        assert np.allclose(A, expected, rtol=1e-9, atol=0.0)
        assert bv == pytest.approx([0.0, g_s * vin / ((g_s + g_dd) * l_h)], rel=1e-9, abs=1e-12)
    A_avg = duty * A_on + (1.0 - duty) * A_off
    b_avg = duty * b_on + (1.0 - duty) * b_off
    v_out, i_l = -np.linalg.solve(A_avg, b_avg)
    r_avg = duty / g_sw + (1.0 - duty) / g_d
    assert v_out == pytest.approx(duty * vin / (1.0 + r_avg / r_load), rel=1e-6)
    assert i_l == pytest.approx(v_out / r_load, rel=1e-6)


def test_refusals():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "0", 1.0)
    with pytest.raises(RuntimeError, match=r"^compute_lti_state_space: circuit has no dynamic elements"):
        extract(b)
    with pytest.raises(ValueError, match=r"^compute_lti_state_space: mask width 2 does not match"):
        extract(b, tv.SwitchStateMask(2))

    d = tv.CircuitBuilder()
    d.add_voltage_source("V1", "in", "0", 1.0)
    d.add_resistor("R1", "in", "a", 1.0)
    d.add_capacitor("C1", "a", "0", 1e-6)
    d.add_nonlinear_diode("D1", "a", "0", tv.IdealDiodeParams())
    with pytest.raises(RuntimeError, match=r"^compute_lti_state_space: D1 \(branch #3\) is a smooth diode, which the "
                                           r"linear state equations cannot represent"):
        extract(d)


# A capacitor loop is refused naming its capacitors. Parallel ones are merged; a longer loop (Y-capacitors on both
# rails of a DC link) is broken by a series resistance, which the message says instead.
@pytest.mark.parametrize("caps, names, series", [
    ([("C1", "a", "0"), ("C2", "a", "0")], {"C1", "C2"}, False),
    ([("C1", "a", "a"), ("C2", "a", "0")], {"C1"}, False),
    ([("Co", "p", "m"), ("Cyp", "p", "0"), ("Cym", "m", "0")], {"Co", "Cyp", "Cym"}, True),
    ([("Ca", "a", "b"), ("Cb", "b", "c"), ("Cc", "c", "d"), ("Cd", "d", "a"), ("Ce", "a", "0")],
     {"Ca", "Cb", "Cc", "Cd"}, True),
])
def test_a_capacitor_loop_is_refused_naming_its_capacitors(caps, names, series):
    b = tv.CircuitBuilder()
    for name, x, y in caps:
        b.add_capacitor(name, x, y, 1e-6)
    nodes = sorted({n for _, x, y in caps for n in (x, y)} - {"0"})
    for k, node in enumerate(nodes):
        b.add_resistor(f"R{k}", node, "0", 1.0)
    with pytest.raises(RuntimeError, match=r"^compute_lti_state_space: capacitors form a cycle") as info:
        extract(b)
    loop = str(info.value).split("The loop: ")[1]
    assert set(re.findall(r"'(\w+)'", loop)) == names
    assert ("put a small resistance in series" in loop) == series


def inductor_chain(tie_resistor):
    """10 V, 1 ohm into L1 (1 mH) from a to m1, L2 (2 mH) from m2 to ground; m1 and m2 are one node ("mid") or
    joined by a resistor: either way a group that reaches the rest only through the two inductors."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    b.add_resistor("R1", "in", "a", 1.0)
    if tie_resistor:
        b.add_inductor("L1", "a", "m1", 1e-3)
        b.add_resistor("Rm", "m1", "m2", 3.0)
        b.add_inductor("L2", "m2", "0", 2e-3)
        return b, ("m1", "m2")
    b.add_inductor("L1", "a", "mid", 1e-3)
    b.add_inductor("L2", "mid", "0", 2e-3)
    return b, ("mid",)


def extract_quietly(b):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return extract(b)


@pytest.mark.parametrize("tie_resistor", [False, True], ids=["one node", "two nodes and a resistor"])
def test_a_group_tied_only_through_inductors_extracts_exactly_without_a_warning(tie_resistor):
    """The two inductors carry one current: d/dt of each is (10 V - (1 + Rm) ohm * I) / 3 mH whatever I is."""
    b, _ = inductor_chain(tie_resistor)
    A, bv, rows, is_cap, _ = extract_quietly(b)
    assert is_cap == [False, False]
    r_loop = 1.0 + (3.0 if tie_resistor else 0.0)
    for i in (0.0, 2.0, -5.0):
        np.testing.assert_allclose(A @ np.array([i, i]) + bv, (10.0 - r_loop * i) / 3e-3, rtol=1e-9, atol=1e-6)


@pytest.mark.parametrize("tie_resistor", [False, True], ids=["one node", "two nodes and a resistor"])
@pytest.mark.parametrize("into", ["0", "in"], ids=["from ground", "from the source node"])
def test_a_group_a_current_source_feeds_is_named_in_a_warning(tie_resistor, into):
    """b_projection cannot carry a change of that source's current into the group (the state equations hold the
    inductors' current sum), so the extraction says so, naming the group's nodes and the source."""
    b, group = inductor_chain(tie_resistor)
    b.add_current_source("Ig", into, group[0], 0.5)
    names = b.state_var_names()
    with pytest.warns(RuntimeWarning, match="only through inductors and are fed by a current source \\("
                      + ", ".join(f"'{n}'" for n in group) + " fed by 'Ig'\\).*b_projection cannot carry"):
        A, bv, rows, is_cap, bp = extract(b)
    columns = [bp[:, names.index(f"V({n})")] for n in group]
    assert any(np.all(c == 0.0) for c in columns)


def test_a_current_between_the_nodes_of_such_a_group_is_carried():
    """1 A moved between m1 and m2 by the source vector gives the inputs that a 1 A current source between them
    adds to the constant input b; neither extraction warns, since no current enters the group."""
    b, _ = inductor_chain(True)
    names = b.state_var_names()
    _, b0, _, _, bp = extract_quietly(b)
    src, _ = inductor_chain(True)
    src.add_current_source("Im", "m2", "m1", 1.0)
    _, b1, _, _, _ = extract_quietly(src)
    moved = np.zeros(len(names))
    moved[names.index("V(m1)")], moved[names.index("V(m2)")] = 1.0, -1.0  # the source's entries in the split's b
    assert np.max(np.abs(b1 - b0)) > 100.0
    assert bp @ moved == pytest.approx(b1 - b0, rel=1e-12)


def test_no_warning_without_such_a_group():
    b, _ = inductor_chain(False)
    b.add_resistor("Rg", "mid", "0", 1e6)
    b.add_current_source("Ig", "0", "mid", 0.5)  # the resistor gives its current a path
    extract_quietly(b)


# Modes the double solve resolves keep its result, whose fast entry carries the rounding of g_off beside the shunt
# in the summed diagonal; the rest are exact to rounding.
TOL_ENTRY = 5e-3

# A block singular in exact arithmetic is refused whatever the digits of its values; stiff but regular blocks keep
# their models. The reference is the circuit's own MNA, written out in tests/python/exact_mna.py and solved exactly.
# The opening says which of the two it is: no factorisation at all, or one whose solves would be rounding noise.
SINGULAR = (r"^compute_lti_state_space: algebraic block G_aa is singular(; circuit topology does not have a unique "
            r"algebraic solution for this switch mask\.| to working precision for this switch mask: it factorises, "
            r"but its componentwise condition is [-+.e\d]+ with its stamps summed and solved in a \d+-bit mantissa, "
            r"beyond 1/\(8 eps\), so its solution would be rounding noise\.) — ")


def transformer_loop(n1, n2, r=(63.5, 93.6, 92.4), v=(6.5, -6.9, -1.9), c=(3.9e-6, 9.9e-6, 2.7e-6)):
    """C1 closes a loop of voltage sources and the windings of T1 and T2: one capacitor voltage is fixed
    algebraically for every value and ratio."""
    return [("R", "R4", "n8", "0", r[0]), ("R", "R5", "n3", "n4", r[1]), ("R", "R8", "n4", "n6", r[2]),
            ("V", "V1", "n6", "n5", v[0]), ("V", "V2", "n1", "n8", v[1]), ("V", "V3", "n4", "n9", v[2]),
            ("T", "T1", "n5", "n8", n1, "n4", "n5"), ("T", "T2", "n3", "n4", n2, "n2", "n9"),
            ("C", "C1", "n1", "n6", c[0]), ("C", "C2", "n8", "n2", c[1]), ("C", "C4", "n9", "n3", c[2])]


def random_transformer_loop(seed):
    rng = random.Random(seed)
    draw = lambda lo, hi: float(f"{math.exp(rng.uniform(math.log(lo), math.log(hi))):.3g}")
    return transformer_loop(draw(0.1, 10), draw(0.1, 10), [draw(1, 1e3) for _ in range(3)],
                            [draw(0.1, 20) * rng.choice((1, -1)) for _ in range(3)],
                            [draw(1e-7, 1e-4) for _ in range(3)])


@pytest.mark.parametrize("elements", [transformer_loop(0.2, 2.22), transformer_loop(0.41, 3.63),
                                      transformer_loop(0.5, 3.0)] + [random_transformer_loop(s) for s in range(12)])
def test_a_capacitor_looped_with_sources_and_windings_is_refused_whatever_its_ratios(elements):
    assert exact_mna.fewer_finite_poles_than_states(elements)
    with pytest.raises(RuntimeError, match=SINGULAR + r"nodes .*'n1'.*; capacitors 'C1'.*; sources and windings "
                                           r"'V1', 'V2', 'V3', 'T1', 'T2'\. .*series resistance of capacitor 'C1'"):
        extract(exact_mna.build(elements))


def buck_with_input_capacitor():
    b = sync_buck()
    b.add_capacitor("Cin", "in", "0", 10e-6)
    return b


ENGINE_RUNS = [
    ("state-space cache", lambda b: extract(b)),
    ("explicit", lambda b: tv.run_ped_native_builder(
        tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool)),
        lambda t: tv.SwitchStateMask(b.graph.num_switches), np.zeros(len(b.state_var_names())), 1e-4)),
    ("BDF2", lambda b: tv.run_bdf2_native_builder(
        tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool)),
        lambda t: tv.SwitchStateMask(b.graph.num_switches), np.zeros(len(b.state_var_names())), 1e-4)),
    ("automatic", lambda b: tv.run_auto_native_builder(
        tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool)),
        lambda t: tv.SwitchStateMask(b.graph.num_switches), np.zeros(len(b.state_var_names())), 1e-4)),
]


@pytest.mark.parametrize("run", [r for _, r in ENGINE_RUNS], ids=[name for name, _ in ENGINE_RUNS])
@pytest.mark.parametrize("circuit, named", [
    (lambda: exact_mna.build(transformer_loop(0.2, 2.22)), r"nodes .*; capacitors 'C1'.*'T2'"),
    (buck_with_input_capacitor, r"nodes 'in'; capacitors 'Cin'; sources and windings 'Vin'\. .*add the series "
                                r"resistance of capacitor 'Cin' \(its ESR"),
], ids=["transformer loop", "buck input capacitor"])
def test_every_path_that_extracts_a_mode_refuses_a_singular_block_naming_it(run, circuit, named):
    with pytest.raises(RuntimeError, match=SINGULAR + named):
        run(circuit())


def stiff_cases():
    """Regular blocks whose values span many decades: each keeps its model."""
    return {
        "mΩ shunt beside a MΩ divider": [
            ("V", "V1", "in", "0", 48.0), ("R", "Rs", "in", "a", 1e-3), ("C", "Cb", "a", "0", 4.7e-3),
            ("R", "Rd1", "a", "m", 1e6), ("R", "Rd2", "m", "0", 1e6), ("C", "Cf", "m", "0", 1e-12),
            ("L", "L1", "a", "o", 1e-6), ("R", "Rl", "o", "0", 2.2)],
        "pF beside mF through a mΩ tie": [
            ("V", "V1", "in", "0", 5.0), ("R", "R1", "in", "a", 0.1), ("C", "Cbig", "a", "0", 10e-3),
            ("R", "Rt", "a", "b", 2e-3), ("C", "Csmall", "b", "0", 3.3e-12), ("R", "Rb", "b", "0", 1e6)],
        "high-gain amplifier integrating": [
            ("V", "V1", "in", "0", 1.0), ("R", "Ri", "in", "m", 1e4), ("C", "Cf", "m", "o", 1e-9),
            ("E", "E1", "o", "0", -1e6, "m", "0"), ("R", "Rl", "o", "0", 1e3)],
        "current transformer 1:1000 into its burden": [
            ("V", "V1", "in", "0", 10.0), ("R", "Rp", "in", "p", 1e-3), ("L", "Lm", "p", "0", 1e-3),
            ("T", "T1", "s", "0", 1000.0, "p", "0"), ("R", "Rb", "s", "0", 1e6), ("C", "Cs", "s", "0", 1e-11)],
    }


@pytest.mark.parametrize("name", list(stiff_cases()))
def test_stiff_but_regular_blocks_keep_their_models(name):
    elements = stiff_cases()[name]
    assert not exact_mna.fewer_finite_poles_than_states(elements)
    extracted = extract(exact_mna.build(elements))
    assert exact_mna.state_response_error(elements, extracted) < 1e-5


def test_a_seeded_family_is_refused_exactly_where_its_pencil_loses_poles_and_matches_elsewhere():
    """Random circuits with capacitors in loops of sources, VCVS and windings: refused as singular where det(sC + G)
    has a lower degree than the number of states, else (sI - A)⁻¹·b equal to the exact MNA response."""
    outcomes = {"refused": 0, "extracted": 0}
    for seed in range(100, 160):
        elements = exact_mna.random_circuit(seed)
        if exact_mna.num_states(elements) == 0:
            continue
        b = exact_mna.build(elements)
        if exact_mna.fewer_finite_poles_than_states(elements):
            with pytest.raises(RuntimeError, match=SINGULAR):
                extract(b)
            outcomes["refused"] += 1
        else:
            assert exact_mna.state_response_error(elements, extract(b)) < 1e-3, seed
            outcomes["extracted"] += 1
    assert min(outcomes.values()) > 0, outcomes  # the family holds both kinds


# Bridge legs with both switches off (a dead time) leave their node to off conductances of picosiemens beside a
# milliohm shunt: regular blocks whose diagonal keeps g_off only beyond double precision. Each mode keeps its model,
# checked against the state matrix of the same circuit eliminated in exact rationals.
def bridge_leg(name, top, mid, bottom):
    return [("S", f"S{name}h", top, mid), ("D", f"D{name}h", mid, top), ("S", f"S{name}l", mid, bottom),
            ("D", f"D{name}l", bottom, mid)]


BRIDGES = {
    "synchronous buck": [("V", "Vin", "in", "0", 48.0)] + bridge_leg("a", "in", "sw", "0") + [
        ("R", "Rs", "sw", "x", None), ("L", "L1", "x", "out", 47e-6), ("C", "Co", "out", "0", 100e-6),
        ("R", "Ro", "out", "0", 2.0)],
    "half bridge into a resistive midpoint": [
        ("V", "Vdc", "p", "0", 400.0), ("R", "Rm1", "p", "m", 10e3), ("R", "Rm2", "m", "0", 10e3),
        ("C", "Cm", "m", "0", 1e-6)] + bridge_leg("a", "p", "a", "0") + [
        ("R", "Rs", "a", "x", None), ("L", "L1", "x", "y", 1e-3), ("R", "Rl", "y", "m", 5.0)],
    "H-bridge": [("V", "Vdc", "p", "0", 100.0)] + bridge_leg("a", "p", "a", "0") + bridge_leg("b", "p", "b", "0") + [
        ("R", "Rs", "a", "m", None), ("L", "L1", "m", "o", 1e-3), ("R", "Rl", "o", "b", 10.0)],
    "three-phase inverter into a star": [("V", "Vdc", "p", "0", 600.0), ("C", "Cn", "n", "0", 1e-9)] + [
        e for ph in "abc" for e in bridge_leg(ph, "p", ph, "0") + [
            ("R", f"Rs{ph}", ph, f"x{ph}", None), ("L", f"L{ph}", f"x{ph}", f"y{ph}", 2e-3),
            ("R", f"Rl{ph}", f"y{ph}", "n", 8.0)]],
}
G_ON = 1e3


def bridge_mode(name, g_off, shunt, on=()):
    """The bridge built with switches and diodes at `g_off` (those named in `on` conducting) with its mask, and the
    same mode as exact_mna elements, each switch and diode a resistor."""
    b, elements, bits = tv.CircuitBuilder(), [], []
    for e in BRIDGES[name]:
        if e[0] in "SD":
            if e[0] == "S":
                b.add_switch(e[1], e[2], e[3], G_ON, g_off)
            else:
                b.add_diode(e[1], e[2], e[3], G_ON, g_off, 0.0)
            bits.append(e[1] in on)
            elements.append(("R", e[1], e[2], e[3], 1.0 / (G_ON if e[1] in on else g_off)))
        else:
            elements.append(e[:4] + (shunt,) if e[4] is None else e)
            exact_mna.add_element(b, elements[-1])
    mask = tv.SwitchStateMask(len(bits))
    for i, bit in enumerate(bits):
        mask.set(i, bit)
    return b, mask, elements


@pytest.mark.parametrize("name", list(BRIDGES))
@pytest.mark.parametrize("g_off, shunt", [(1e-12, 1e-4), (1e-12, 1e-3), (1e-12, 1e-2), (1e-11, 1e-3), (1e-9, 1e-4)])
@pytest.mark.parametrize("on", [(), ("Sah",), ("Dal",), ("Sah", "Sbl", "Dcl")], ids=["all off", "high side on",
                                                                                    "a diode on", "two legs on"])
def test_dead_time_modes_keep_the_exact_state_matrix(name, g_off, shunt, on):
    b, mask, elements = bridge_mode(name, g_off, shunt, on)
    extracted = extract(b, mask)
    exact = np.array([[float(v) for v in row] for row in exact_mna.state_matrix(elements)])
    A = extracted[0]
    # Entry by entry, the fast one set by the off conductances included; the response to the sources as well.
    floor = 1e-12 * np.abs(exact).max(axis=1, keepdims=True)  # entries that are zero come back as rounding
    assert np.all(np.abs(A - exact) <= TOL_ENTRY * np.abs(exact) + floor), (A, exact)
    assert exact_mna.state_response_error(elements, extracted) < 1e-5


def test_the_dead_time_buck_runs_on_every_engine_path_as_the_fixed_step_does():
    """The synchronous buck whose dead time leaves its switching node to picosiemens beside 1 mΩ: every engine run
    takes it and ends where it ends with ten times the off conductance, and the explicit run, which decides the
    diodes, where a fine fixed step ends."""
    pwm = tv.make_dead_time_pwm_pair_fn(100e3, 0.3, 0, 2, 4, 100e-9)
    t_end = 1e-3
    runs = ((tv.run_ped_native_builder, {"dt_max": 2e-7}), (tv.run_bdf2_native_builder, {"h_fixed": 1e-8}),
            (tv.run_auto_native_builder, {"dt_max": 2e-7}))

    def v_out(run, kw, g_off):
        b, _, _ = bridge_mode("synchronous buck", g_off, 1e-3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the BDF2 and automatic runs decide no diode
            r = run(tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool)), pwm, np.zeros(2),
                    t_end, **kw)
        assert np.all(np.isfinite(r["states"]))
        return r["states"][-1][0]

    for run, kw in runs:
        assert v_out(run, kw, 1e-12) == pytest.approx(v_out(run, kw, 1e-11), rel=1e-6), run.__name__
    b, _, _ = bridge_mode("synchronous buck", 1e-12, 1e-3)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(2.5e-9)
    fixed = tv.run_transient(cache=cache, graph=b.graph, pool=b.pool, opts=tv.SimulationOptions(0.0, t_end, 2.5e-9),
                             switch_fn=pwm, initial_state=np.zeros(len(b.state_var_names())))
    v_fixed = np.asarray(fixed.states)[-1][b.state_var_names().index("V(out)")]
    assert v_out(*runs[0], 1e-12) == pytest.approx(v_fixed, rel=2e-4)


def test_a_block_beyond_the_widest_solve_is_refused_as_singular_to_working_precision():
    """Off conductances below what even the wider solve keeps beside the shunt: refused, saying it is singular to
    working precision (not that the topology has no solution), with the remedy for a regular circuit."""
    b, mask, _ = bridge_mode("H-bridge", 1e-15, 1e-4)
    with pytest.raises(RuntimeError, match=SINGULAR) as info:
        extract(b, mask)
    message = str(info.value)
    assert "is singular to working precision" in message and "does not have a unique" not in message
    assert "fixed algebraically" not in message
    assert "raise the smallest off conductance (g_off)" in message
