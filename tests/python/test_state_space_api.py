"""PwlStateSpaceCache.compute_lti_state_space from Python."""
import warnings

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit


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

    p = tv.CircuitBuilder()
    p.add_capacitor("C1", "a", "0", 1e-6)
    p.add_capacitor("C2", "a", "0", 2e-6)
    p.add_resistor("R1", "a", "0", 1.0)
    with pytest.raises(RuntimeError, match=r"^compute_lti_state_space: capacitors form a cycle"):
        extract(p)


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
