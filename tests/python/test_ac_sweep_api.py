"""AC sweep from Python: run_mna_sweep_kernel and MnaSweepKernelResult."""
import math

import numpy as np
import pytest

import _tarvex as tv

R, C = 1e3, 1e-6
F_CORNER = 1.0 / (2.0 * math.pi * R * C)


def rc_low_pass():
    """V1 -> in, R in-out, C out-gnd; excite the source row, read node out: H = 1 / (1 + jωRC)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 1.0)
    b.add_resistor("R1", "in", "out", R)
    b.add_capacitor("C1", "out", "gnd", C)
    names = b.state_var_names()
    return b, names.index("Is(V1)"), names.index("V(out)")


def sweep(b, freqs, i, o, **kw):
    return tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(b.graph.num_switches), freqs, i, o, **kw)


# ---------------------------------------------------------------------------------------------------------
# Responses with known answers

def test_rc_low_pass_dc_corner_and_roll_off():
    b, i, o = rc_low_pass()
    f = [0.0, 1e-3 * F_CORNER, F_CORNER, 100.0 * F_CORNER]
    r = sweep(b, f, i, o)
    assert isinstance(r, tv.MnaSweepKernelResult)
    assert r.freqs == f
    h = r.H
    assert all(isinstance(x, complex) for x in h)
    assert abs(h[0] - 1.0) < 1e-12
    assert abs(abs(h[1]) - 1.0) < 1e-6
    assert abs(h[2] - (0.5 - 0.5j)) < 1e-12
    assert abs(abs(h[2]) - 1.0 / math.sqrt(2.0)) < 1e-12
    assert abs(h[3] - 1.0 / (1.0 + 100.0j)) < 1e-12


def test_series_rl_inductor_current():
    r_ohm, l_h = 6.0, 2e-3
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 3.0)
    b.add_resistor("R1", "in", "m", r_ohm)
    b.add_inductor("L1", "m", "0", l_h)
    names = b.state_var_names()
    f = np.logspace(0, 6, 13)
    r = sweep(b, f, names.index("Is(V1)"), names.index("I(L1)"))
    expected = 1.0 / (r_ohm + 2j * np.pi * f * l_h)
    assert np.max(np.abs(np.array(r.H) - expected) / np.abs(expected)) < 1e-12


def test_current_injection_into_a_node_and_repeated_frequency():
    b, _, o = rc_low_pass()
    r = sweep(b, (F_CORNER, 2.0 * F_CORNER, F_CORNER), o, o)
    assert r.H[0] == r.H[2]
    z = 1.0 / (1.0 / R + 2j * math.pi * F_CORNER * C)  # 1 A into out sees R ∥ C
    assert abs(r.H[0] - z) < 1e-12 * abs(z)


def test_result_record_copies_and_has_no_constructor():
    b, i, o = rc_low_pass()
    r = sweep(b, [1.0, 2.0], i, o)
    a1, a2 = r.freqs, r.freqs
    assert a1 == a2 and a1 is not a2
    h = r.H
    h.append(0j)
    assert len(r.H) == 2
    with pytest.raises(TypeError):
        tv.MnaSweepKernelResult()
    assert tv.MnaSweepKernelResult.__doc__ == (
        "Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex.")
    assert ("\nDirect kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with "
            "parallel freqs/H arrays.\nOptional `should_continue` is invoked between frequency\npoints; raises "
            "_CxxCancelled when it returns False.") in tv.run_mna_sweep_kernel.__doc__


def test_empty_frequency_list_after_the_index_checks():
    b, i, o = rc_low_pass()
    polled = []
    r = sweep(b, [], i, o, should_continue=lambda: polled.append(1) or False)
    assert r.freqs == [] and r.H == [] and polled == []
    with pytest.raises(RuntimeError, match=r"^run_mna_sweep: input/output index out of range: input_state_idx is 3, "
                                           r"outside \[0, 3\) \(the circuit's MNA state\)$"):
        sweep(b, [], 3, o)


# ---------------------------------------------------------------------------------------------------------
# Cancellation

@pytest.mark.parametrize("stop_at", [0, 2])
def test_cancellation_raises_at_the_frequency_about_to_be_solved(stop_at):
    b, i, o = rc_low_pass()
    calls = []

    def go():
        calls.append(1)
        return len(calls) <= stop_at

    with pytest.raises(tv._CxxCancelled) as info:
        sweep(b, [1.0, 2.0, 3.0, 4.0], i, o, should_continue=go)
    assert str(info.value) == f"analysis 'run_mna_sweep' cancelled at progress index {stop_at}"
    assert isinstance(info.value, RuntimeError)
    assert len(calls) == stop_at + 1


# The answer is read as the binding library reads a bool: a number by its truth value, None as false. A false
# answer raises, so a callback that forgot its return cannot go unnoticed; what has no truth value of a number
# raises CallbackTypeError.
@pytest.mark.parametrize("answer, goes_on", [(1, True), (2, True), (1.0, True), (np.float64(0.5), True),
                                             (np.int64(1), True), (0, False), (None, False), (np.float64(0.0), False)])
def test_should_continue_answers_convert_as_bools(answer, goes_on):
    b, i, o = rc_low_pass()
    if goes_on:
        assert sweep(b, [1.0, 2.0], i, o, should_continue=lambda: answer).H == sweep(b, [1.0, 2.0], i, o).H
        return
    with pytest.raises(tv._CxxCancelled, match="at progress index 0$"):
        sweep(b, [1.0, 2.0], i, o, should_continue=lambda: answer)


@pytest.mark.parametrize("answer, type_name", [("yes", "str"), ([True], "list"), (np.array([1.0, 0.0]),
                                                                                   "numpy.ndarray")])
def test_should_continue_returning_what_is_no_bool_is_a_callback_type_error(answer, type_name):
    b, i, o = rc_low_pass()
    with pytest.raises(tv.CallbackTypeError, match=f"^should_continue returned {type_name}, expected bool$"):
        sweep(b, [1.0, 2.0], i, o, should_continue=lambda: answer)


def test_should_continue_takes_numpy_bools_and_refuses_what_cannot_be_called():
    b, i, o = rc_low_pass()
    assert sweep(b, [1.0, 2.0], i, o, should_continue=lambda: np.bool_(True)).H == sweep(b, [1.0, 2.0], i, o).H
    with pytest.raises(tv._CxxCancelled, match="at progress index 0$"):
        sweep(b, [1.0, 2.0], i, o, should_continue=lambda: np.bool_(False))
    with pytest.raises(TypeError, match="should_continue"):
        sweep(b, [1.0], i, o, should_continue=3)


def test_exception_in_should_continue_propagates_and_the_circuit_is_held():
    b, i, o = rc_low_pass()

    def boom():
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        sweep(b, [1.0], i, o, should_continue=boom)

    def grow():
        b.add_resistor("R9", "out", "gnd", 1.0)
        return True

    with pytest.raises(RuntimeError, match="in use"):
        sweep(b, [1.0], i, o, should_continue=grow)
    b.add_resistor("R9", "out", "gnd", 1.0)  # free again afterwards


# ---------------------------------------------------------------------------------------------------------
# Argument checks

@pytest.mark.parametrize("i_o, named", [((3, 2), "input_state_idx is 3"), ((-1, 2), "input_state_idx is -1"),
                                         ((0, 3), "output_node_idx is 3"), ((0, -1), "output_node_idx is -1")])
def test_index_outside_the_system(i_o, named):
    # The message names the index, its value and the valid range (the RC low-pass has three unknowns). It is an
    # IndexError, and still the RuntimeError it was.
    b, _, _ = rc_low_pass()
    with pytest.raises(IndexError) as info:
        sweep(b, [1.0], *i_o)
    assert isinstance(info.value, RuntimeError) and type(info.value) is tv.IndexOutOfRange
    assert str(info.value) == (f"run_mna_sweep: input/output index out of range: {named}, outside [0, 3) (the "
                               "circuit's MNA state)")


def test_frequencies_are_checked_for_shape_type_and_finiteness():
    b, i, o = rc_low_pass()
    r = sweep(b, np.array([1.0, 10.0]), i, o)
    assert r.freqs == [1.0, 10.0]
    with pytest.raises(ValueError, match=r"^run_mna_sweep_kernel: freqs must be one-dimensional"):
        sweep(b, np.array([[1.0], [10.0]]), i, o)
    with pytest.raises(ValueError, match=r"^run_mna_sweep_kernel: freqs must be one-dimensional"):
        sweep(b, np.float64(3.0) * np.ones((1, 1)), i, o)
    for bad in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError, match=r"^run_mna_sweep: freqs\[1\] is .*must be finite"):
            sweep(b, [1.0, bad], i, o)
    for bad in (["1.0"], "12", [[1.0]], 5.0, None):
        with pytest.raises(TypeError, match="freqs"):
            sweep(b, bad, i, o)
    with pytest.raises(TypeError):
        sweep(b, [1.0], 2**31, o)


def test_mask_of_another_width_and_empty_circuit():
    b, i, o = rc_low_pass()
    with pytest.raises(ValueError, match=r"^run_mna_sweep: mask width 1 does not match the circuit's switch count 0$"):
        tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(1), [1.0], i, o)
    e = tv.CircuitBuilder()
    with pytest.raises(RuntimeError, match=r"^run_mna_sweep: empty MNA matrix$"):
        sweep(e, [1.0], 0, 0)


def test_node_held_only_by_a_capacitor_is_singular_at_dc():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_capacitor("C1", "a", "b", 1e-6)
    names = b.state_var_names()
    with pytest.raises(RuntimeError) as info:
        sweep(b, [10.0, 0.0], names.index("Is(V1)"), names.index("V(a)"))
    assert str(info.value) == ("run_mna_sweep: complex numeric factorisation (Tarvex) failed at f=0 — matrix "
                               "is numerically singular")


def test_switch_mask_selects_the_topology():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_switch("S1", "in", "out", 1e3, 1e-9)
    b.add_resistor("R1", "out", "0", 1.0)
    names = b.state_var_names()
    m = tv.SwitchStateMask(1)
    off = tv.run_mna_sweep_kernel(b.graph, b.pool, m, [50.0], names.index("Is(V1)"), names.index("V(out)"))
    m.set(0, True)
    on = tv.run_mna_sweep_kernel(b.graph, b.pool, m, [50.0], names.index("Is(V1)"), names.index("V(out)"))
    assert abs(off.H[0]) < 1e-8
    assert abs(on.H[0] - 1.0 / (1.0 + 1e-3)) < 1e-12
