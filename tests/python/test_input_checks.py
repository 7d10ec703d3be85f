"""Refusals where input enters: a graph and a pool of two circuits, sweep indices, DC floors and tolerances, a
snapshot's state set twice, and YAML values of the wrong shape; each names what was wrong."""
import copy
import math
import pickle

import numpy as np
import pytest

import _tarvex as tv

NO_SWITCHES = tv.SwitchStateMask(0)


def rc(extra_load=False):
    # 1 V through 1 kohm into 1 uF; with extra_load a second resistor across the capacitor (one more branch).
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "out", 1e3)
    b.add_capacitor("C1", "out", "0", 1e-6)
    if extra_load:
        b.add_resistor("R2", "out", "0", 1e3)
    return b


def switched():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_switch("S1", "in", "out", 1e3, 1e-9)
    b.add_resistor("R1", "out", "0", 1e3)
    return b


SMALL, LARGE, SW = rc(), rc(extra_load=True), switched()
OTHER = "graph and pool do not belong to the same circuit"

# A graph with a passive branch more than its pool used to reach the sweep and fail there with IndexError
# (DevicePool::kind_of); a pool whose source branch sits on the graph's switch branch returned an answer.
PAIRS = [
    (lambda: tv.run_mna_sweep_kernel(LARGE.graph, SMALL.pool, NO_SWITCHES, [1.0], 0, 1),
     f"run_mna_sweep: {OTHER} (passive branch 3 has no record in the pool)"),
    (lambda: tv.run_mna_sweep_kernel(SW.graph, SMALL.pool, tv.SwitchStateMask(1), [1.0], 0, 1),
     f"run_mna_sweep: {OTHER}"),
    (lambda: tv.compute_dc_op(LARGE.graph, SMALL.pool, NO_SWITCHES),
     f"compute_dc_op: {OTHER} (passive branch 3 has no record in the pool)"),
    (lambda: tv.compute_dc_operating_point(LARGE.graph, SMALL.pool, NO_SWITCHES),
     f"compute_dc_operating_point: {OTHER} (passive branch 3 has no record in the pool)"),
]


@pytest.mark.parametrize("call, message", PAIRS, ids=["sweep_extra_branch", "sweep_other_kinds", "dc_op_raw",
                                                      "dc_operating_point"])
def test_a_graph_and_a_pool_of_two_circuits_are_refused_alike(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)
    assert str(info.value).endswith("; pass the graph and the pool of one CircuitBuilder")


def test_the_sweep_of_a_matching_pair_still_answers():
    # |H| of the RC low-pass from the source current row to V(out) is unaffected by the check: at f = 1/(2 pi RC)
    # the output is the input voltage over sqrt(2), and the kernel's unit injection at the source's row is a 1 V
    # source value.
    names = SMALL.state_var_names()
    f_c = 1.0 / (2 * math.pi * 1e-3)
    r = tv.run_mna_sweep_kernel(SMALL.graph, SMALL.pool, NO_SWITCHES, [f_c], names.index("Is(V1)"),
                                names.index("V(out)"))
    assert abs(r.H[0]) == pytest.approx(1 / math.sqrt(2), rel=1e-9)


def test_sweep_messages_print_frequencies_in_nine_significant_digits():
    # A capacitor-only node is singular at f = 0 and at a frequency so high that the resistor vanishes beside it.
    names = SMALL.state_var_names()
    with pytest.raises(RuntimeError) as info:
        tv.run_mna_sweep_kernel(SMALL.graph, SMALL.pool, NO_SWITCHES, [1e308], names.index("Is(V1)"),
                                names.index("V(out)"))
    assert str(info.value) == ("run_mna_sweep: complex numeric factorisation (Tarvex) failed at f=1e+308 — matrix is "
                               "numerically singular")
    with pytest.raises(ValueError) as info:
        tv.run_mna_sweep_kernel(SMALL.graph, SMALL.pool, NO_SWITCHES, [1.0, math.inf], 0, 1)
    assert str(info.value) == "run_mna_sweep: freqs[1] is inf; every frequency must be finite"


def _dc_op(**kw):
    return tv.compute_dc_op(SMALL.graph, SMALL.pool, NO_SWITCHES, **kw)


def _dc_point(**kw):
    return tv.compute_dc_operating_point(SMALL.graph, SMALL.pool, NO_SWITCHES, **kw)


def _dc_strategy(**kw):
    return tv.compute_dc_op_with_strategy(SMALL.graph, SMALL.pool, NO_SWITCHES, **kw)


@pytest.mark.parametrize("call, name, value", [
    (_dc_op, "gmin", -1.0), (_dc_op, "gmin", math.nan), (_dc_op, "gmin", math.inf),
    (_dc_point, "gmin", math.nan), (_dc_point, "gmin", -1e-12), (_dc_point, "gmin_start", -0.01),
    (_dc_point, "pt_tol_res", math.inf),
    (_dc_strategy, "gmin", -1.0), (_dc_strategy, "pt_tol_res", math.nan),
], ids=lambda v: v.__name__.strip("_") if callable(v) else str(v))
def test_dc_floors_and_tolerances_must_be_finite_and_not_negative(call, name, value):
    where = {"_dc_op": "compute_dc_op", "_dc_point": "compute_dc_operating_point",
             "_dc_strategy": "compute_dc_op_with_strategy"}[call.__name__]
    with pytest.raises(ValueError) as info:
        call(**{name: value})
    assert str(info.value) == f"{where}: {name} must be finite and >= 0, got {value:.9g}"


@pytest.mark.parametrize("name, value", [("tol_dx", -1e-9), ("tol_dx", math.nan), ("tol_res", math.nan),
                                         ("tol_res", -math.inf)])
def test_dc_newton_tolerances_must_not_be_negative_or_nan(name, value):
    with pytest.raises(ValueError) as info:
        _dc_point(**{name: value})
    assert str(info.value) == (f"compute_dc_operating_point: {name} must be >= 0 (inf lets the first iterate pass), "
                               f"got {value:.9g}")


def diode_divider():
    """10 V through 1 kohm into a Shockley diode (I_s 1e-14 A, ideality 1) to ground."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "in", "0", 10.0)
    b.add_resistor("R", "in", "a", 1e3)
    b.add_shockley_diode("D", "a", "0", 1e-14, 1.0)
    return b


# An infinite tolerance is met by the first iterate, as in the runs' DC start: a linear circuit's point is exact
# at once, and a diode's first Newton iterate is taken as it is.
@pytest.mark.parametrize("fields", [dict(tol_dx=math.inf), dict(tol_res=math.inf),
                                    dict(tol_dx=math.inf, tol_res=math.inf)], ids=["tol_dx", "tol_res", "both"])
def test_dc_newton_tolerances_accept_inf(fields):
    np.testing.assert_array_equal(_dc_point(**fields).x, _dc_point().x)
    b = diode_divider()
    m = tv.SwitchStateMask(0)
    converged = tv.compute_dc_operating_point(b.graph, b.pool, m).x
    loose = tv.compute_dc_operating_point(b.graph, b.pool, m, **fields).x
    v = b.state_var_names().index("V(a)")
    # The converged drop satisfies the diode law: V_T ln(I / I_s) with I = (10 - v) / 1 kohm.
    assert converged[v] == pytest.approx(0.025852 * math.log((10.0 - converged[v]) / 1e3 / 1e-14), rel=2e-3)
    assert np.all(np.isfinite(loose))
    if len(fields) == 2:
        assert abs(loose[v] - converged[v]) > 1e-6  # taken before Newton settled


@pytest.mark.parametrize("call, state", [(_dc_op, lambda r: r), (_dc_point, lambda r: r.x),
                                         (_dc_strategy, lambda r: r[0])], ids=["raw", "operating_point", "strategy"])
def test_dc_accepts_a_zero_floor(call, state):
    # gmin = 0 disables the floor: the RC's capacitor node then sits at the source's 1 V exactly.
    x = np.asarray(state(call(gmin=0.0)))
    assert x[SMALL.node_id_of("out")] == pytest.approx(1.0, abs=1e-12)


# --- snapshots --------------------------------------------------------------------------------------------------

def _snapshot():
    s = tv.SolverSnapshot()
    s.t, s.x, s.history, s.valid = 1.5, np.array([1.0, -2.0]), [0.25, 0.5], True
    return s


@pytest.mark.parametrize("restore", [
    *[(lambda s, p=p: pickle.loads(pickle.dumps(s, protocol=p))) for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    copy.copy, copy.deepcopy,
], ids=[f"pickle{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)] + ["copy", "deepcopy"])
def test_snapshots_round_trip_through_every_pickle_protocol_and_copy(restore):
    s = _snapshot()
    r = restore(s)
    assert r is not s
    assert (r.t, list(r.x), r.history, r.valid) == (1.5, [1.0, -2.0], [0.25, 0.5], True)


def test_setstate_on_a_snapshot_that_exists_is_refused():
    s, other = _snapshot(), tv.SolverSnapshot()
    with pytest.raises(TypeError) as info:
        other.__setstate__(s.__getstate__())
    assert str(info.value).startswith("SolverSnapshot.__setstate__: this snapshot is already initialised")
    assert other.t == 0.0 and other.history == []  # untouched
    fresh = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    with pytest.raises(TypeError, match=r"^SolverSnapshot.__setstate__: state must be a tuple, got list$"):
        fresh.__setstate__(list(s.__getstate__()))
    fresh.__setstate__(s.__getstate__())
    assert fresh.t == 1.5
    with pytest.raises(TypeError):
        fresh.__setstate__(s.__getstate__())
    with pytest.raises(TypeError, match="self must be a SolverSnapshot"):
        tv.SolverSnapshot.__setstate__(object(), s.__getstate__())


# --- YAML ---------------------------------------------------------------------------------------------------------

DOC = """circuit:
  devices:
    - {type: voltage_source, name: V1, from: a, to: 0, V: 1}
    - {type: resistor, name: R1, from: a, to: 0, R: %s}
"""


# (A `simulation` that is no map is ignored with a warning: test_netlist_api.py.)
@pytest.mark.parametrize("text, error, message", [
    (DOC % "abc", RuntimeError, "yaml::load: 'R' must be a number, got 'abc' (line 4, column 53)"),
    (DOC % "1" + "simulation: {dt: fast}\n", RuntimeError,
     "yaml::load: 'dt' must be a number, got 'fast' (line 5, column 18)"),
    (DOC % "1" + "simulation: {store_every: -2}\n", RuntimeError,
     "yaml::load: 'store_every' must be an integer >= 0, got '-2' (line 5, column 27)"),
    (DOC % "1" + "simulation: {enable_newton_lm: maybe}\n", RuntimeError,
     "yaml::load: 'enable_newton_lm' must be true or false, got 'maybe' (line 5, column 32)"),
], ids=["device_number", "simulation_number", "simulation_unsigned", "simulation_bool"])
def test_yaml_values_of_the_wrong_shape_name_their_key(text, error, message):
    with pytest.raises(error) as info:
        tv.load_yaml_string(text)
    assert str(info.value) == message


def test_an_empty_simulation_section_keeps_the_defaults():
    for tail in ("simulation:\n", "simulation: {}\n", ""):
        lc = tv.load_yaml_string(DOC % "1" + tail)
        assert lc.options.store_every == 1 and lc.options.integrator == "kernel"
