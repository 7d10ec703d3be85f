"""Failure messages that suggest another way to run a circuit name entry points and options that exist, with the
names Python uses."""
import re

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc


class DecayingSystem:
    """dx/dt = a·x + b(t) with one state; bad_b / bad_rhs make b_vector / rhs return NaN."""

    def __init__(self, a, bad_b=False, bad_rhs=False):
        self.a, self.bad_b, self.bad_rhs, self.mask = a, bad_b, bad_rhs, None

    def A_matrix(self):
        return np.array([[self.a]])

    def b_vector(self, t):
        return np.array([np.nan if self.bad_b else 0.0])

    def rhs(self, t, x):
        return np.array([np.nan if self.bad_rhs else self.a * x[0]])

    def current_mask(self):
        return self.mask

    def set_mask(self, m):
        self.mask = m


def engine_run(run, **system):
    return lambda: run(DecayingSystem(**system), lambda t: 0, np.ones(1), 1e-4)


def shockley_circuit():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "a", 1e3)
    b.add_shockley_diode("D1", "a", "0", I_S=1e-12)
    b.add_capacitor("C1", "a", "0", 1e-9)
    return b


def coupled_circuit():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_inductor("La", "in", "0", 1e-3)
    b.add_inductor("Lb", "b", "0", 1e-3)
    b.add_resistor("R1", "b", "0", 10.0)
    b.add_inductor_coupling("La", "Lb", 0.5)
    return b


def state_space_of(b):
    return lambda: tv.PwlStateSpaceCache(b.graph, b.pool).compute_lti_state_space(tv.SwitchStateMask(0))


def transient_without_refresh():
    b = shockley_circuit()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                            lambda t: tv.SwitchStateMask(0))


# (the failing call, its exception, the start of its message, a name the advice must give)
CASES = [
    (engine_run(tv.run_ped_native, a=-1.0, bad_rhs=True), RuntimeError, "PEDSimulator (RK45): step produced NaN",
     "run_transient"),
    (engine_run(tv.run_bdf2_native, a=-1.0, bad_b=True), RuntimeError, "PEDSimulator (BDF2): step produced NaN",
     "shrink h_fixed"),
    (engine_run(tv.run_auto_native, a=-1e9, bad_b=True), RuntimeError, "PEDSimulator (auto/BDF2): step produced",
     "run_ped_native_builder"),
    (engine_run(tv.run_auto_native, a=-1.0, bad_rhs=True), RuntimeError, "PEDSimulator (auto/RK45): step produced",
     "run_transient"),
    (state_space_of(shockley_circuit()), RuntimeError, "compute_lti_state_space: D1", "run_transient"),
    (state_space_of(coupled_circuit()), RuntimeError, "compute_lti_state_space: this circuit has 1 magnetically",
     "run_transient"),
    (transient_without_refresh, ValueError, "run_transient: this circuit has smooth nonlinear devices",
     "enable_nonlinear_refresh=True"),
]

STALE = re.compile(r"engine\s*=|integrator\s*=|\bT\d+\.\d+|Phase \d|\bsimulate\(")


@pytest.mark.parametrize("call, error, start, advice", CASES, ids=[c[2][:40] for c in CASES])
def test_advice_names_what_exists(call, error, start, advice):
    with pytest.raises(error) as err:
        call()
    msg = str(err.value)
    assert msg.startswith(start), msg
    assert advice in msg, msg
    assert not STALE.search(msg), msg
    # Every run, maker or option the message names for Python (not a C++ name, pwl::...) is one of the module's.
    for name in re.findall(r"(?<!::)\b((?:run|make|compute)_\w+)\b", msg):
        assert hasattr(tv, name) or hasattr(tv.PwlStateSpaceCache, name), (name, msg)
    for name in re.findall(r"SimulationOptions\.(\w+)", msg):
        assert hasattr(tv.SimulationOptions(0.0, 1.0, 0.1), name), (name, msg)
    for name in re.findall(r"\b(enable_\w+)=", msg):
        assert name in tv.run_transient.__doc__, (name, msg)


ENGINE_RUNS = [tv.run_ped_native, tv.run_bdf2_native, tv.run_auto_native, tv.run_ped_native_builder,
               tv.run_bdf2_native_builder, tv.run_auto_native_builder]


@pytest.mark.parametrize("run", ENGINE_RUNS, ids=lambda r: r.__name__)
def test_engine_run_docstrings_name_the_adapter_class_python_has(run):
    doc = run.__doc__
    assert not STALE.search(doc) and "Bridge." not in doc, doc
    # The adapter is named as Python knows it.
    for m in re.finditer(r"(\w*)NativeCircuitBuilderAdapter", doc):
        assert m.group(0) == "_NativeCircuitBuilderAdapter", doc


def spelled_ground(name):
    """1 V across 1 ohm, and a switch (on) into a second 1 ohm, all returning to a node called `name`."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", name, 1.0)
    b.add_resistor("R1", "a", name, 1.0)
    b.add_switch("S1", "a", "sw", 1.0, 1e-9)
    b.add_resistor("R2", "sw", name, 1.0)
    return b


def bridge_diodes():
    """1 V into two piecewise-linear diodes in series with a load: a diode state of two bits."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_diode("D1", "a", "k", 1e3, 1e-9, 0.5)
    b.add_diode("D2", "k", "m", 1e3, 1e-9, 0.5)
    b.add_resistor("R1", "m", "0", 1.0)
    return b


def fixed_step_of(b, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    return lambda: tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                                    lambda t: tv.SwitchStateMask(b.graph.num_switches), **kw)


def trbdf2_injecting(value):
    b = _switched_rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    n = len(b.state_var_names())
    return lambda: tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, 1e-4, 1e-6, 1e-9, 1e-8, 1e-7,
                                           lambda t: tv.SwitchStateMask(1), b_extra_fn=lambda t: np.full(n, value))


class RaisingArray:
    """An x0 whose conversion to an array raises the caller's own error."""

    def __array__(self, *args, **kwargs):
        raise ValueError("the caller's own fault")


def dc_of(b, mask_width=None, **kw):
    width = b.graph.num_switches if mask_width is None else mask_width
    return lambda: tv.compute_dc_operating_point(b.graph, b.pool, tv.SwitchStateMask(width), **kw)


SYSTEM_METHODS = "a system has the methods A_matrix(), b_vector(t), rhs(t, x), current_mask() and set_mask(mask)"
GROUND = ("node 'a' is in a 3-node subnet with no connection to ground through any device (node 'a', node "
          "'ground', node 'sw'), so its voltage is undefined rather than merely hard to compute. Ground is the node "
          "named 0, gnd or GND.")

# (the failing call, its exception, text its message must hold)
NAMED = [
    (lambda: tv.run_ped_native(None, lambda t: 0, np.zeros(1), 1e-3), AttributeError,
     f"run_ped_native: system is NoneType, which has no A_matrix; {SYSTEM_METHODS}"),
    (lambda: tv.run_bdf2_native(object(), lambda t: 0, np.zeros(1), 1e-3), AttributeError,
     f"run_bdf2_native: system is object, which has no A_matrix; {SYSTEM_METHODS}"),
    (dc_of(shockley_circuit(), max_newton_iters=-1, enable_cascade=False), RuntimeError,
     "failed to converge after 0 iterations: the iteration limit is 0, so no Newton iteration was made and the start is not taken as a solution (a negative "
     "max_newton_iters or max_newton_iterations counts as 0)"),
    (lambda: tv.compute_dc_op_with_strategy(*dc_args(shockley_circuit()), strategy=tv.DCStrategy.PseudoTransient,
                                            pt_max_iters=-1), RuntimeError,
     "pseudo_transient_solve: failed to converge after -1 iterations: an iteration limit of -1 allows no pseudo-transient step"),
    (lambda: tv.CxxBlockChain().add_math_block("pow", tv.CxxInputRef.const_value(1.0), tv.CxxInputRef.const_value(2.0), "y"),
     RuntimeError, "CxxBlockChain.add_math_block: unknown MathBlock op: pow; op is one of 'add', 'sub', 'mul', "
     "'div', 'abs', 'neg', 'sqrt', 'pow2'"),
    (lambda: spelled_ground("0").switch_index_of("S2"), IndexError,
     "CircuitBuilder::branch_id_of: component name \"S2\" was never registered — CircuitBuilder::switch_index_of "
     "takes the name of a switch, a switch-model device or a piecewise-linear diode; its switches are \"S1\""),
    (trbdf2_injecting(1e308), tv.SimulationAborted,
     "b_extra_fn returned 1e+308, within a factor of 1e6 of the largest double, and the step's solve overflowed"),
    (dc_of(bridge_diodes(), mask_width=0), ValueError, "compute_dc_operating_point: the diode state is 2 bit(s) wide but the mask has 0; the mask takes one "
     "bit per switch and diode of the circuit: make it with SwitchStateMask(b.graph.num_switches)"),
    (fixed_step_of(spelled_ground("ground")), tv.SimulationAborted, GROUND),
    (dc_of(spelled_ground("ground")), RuntimeError, GROUND),
    (dc_of(spelled_ground("ground")), RuntimeError,
     "run the topology preflight (b.run_preflight() in Python; no run calls it for you)"),
]


def dc_args(b):
    return b.graph, b.pool, tv.SwitchStateMask(b.graph.num_switches)


@pytest.mark.parametrize("call, error, says", NAMED, ids=[c[2][:50] for c in NAMED])
def test_errors_name_the_call_and_what_is_wrong(call, error, says):
    with pytest.raises(error) as err:
        call()
    assert says in str(err.value), str(err.value)


@pytest.mark.parametrize("call", [
    lambda: tv.run_ped_native(DecayingSystem(-1.0), lambda t: 0, RaisingArray(), 1e-3),
    fixed_step_of(spelled_ground("0"), initial_state=RaisingArray()),
], ids=["run_ped_native x0", "run_transient initial_state"])
def test_an_argument_whose_own_conversion_raises_keeps_that_error_as_the_cause(call):
    with pytest.raises(TypeError) as err:
        call()
    assert isinstance(err.value.__cause__, ValueError) and str(err.value.__cause__) == "the caller's own fault"
