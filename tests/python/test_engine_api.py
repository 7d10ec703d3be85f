"""Event-driven engine from Python: the adapter class, the runs over Python systems and over the adapter, their
result dicts, argument checks, callback errors and the released interpreter lock."""
import gc
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import assert_runs_without_the_lock

RUN_KEYS = ["times", "states", "n_accept", "n_reject", "n_events", "cpu_time_seconds", "event_log"]
AUTO_KEYS = ["times", "states", "n_accept", "n_reject", "n_events", "n_rk45_steps", "n_bdf2_steps",
             "cpu_time_seconds", "event_log"]


def mask(width, bits=0):
    m = tv.SwitchStateMask(width)
    for i in range(width):
        m.set(i, bool((bits >> i) & 1))
    return m


def adapter_of(b, b_extra_fn=None):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    return tv._NativeCircuitBuilderAdapter(b, cache, b_extra_fn)


def rc(V=10.0, R=1e3, C=1e-6):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", V)
    b.add_resistor("R1", "in", "out", R)
    b.add_capacitor("C1", "out", "0", C)
    return b


def buck(L=100e-6, R=5.0, source="dc"):
    b = tv.CircuitBuilder()
    if source == "dc":
        b.add_voltage_source("V1", "in", "0", 48.0)
    else:  # a PWM-modulated input keeps every mode off the exact path
        b.add_pwm_voltage_source("V1", "in", "0", 48.0, 47.0, 1e6, 0.5)
    b.add_switch("S1", "in", "sw", 1e5, 1e-9)
    b.add_diode("D1", "0", "sw", 10.0, 1e-9, 0.7)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("RL", "out", "0", R)
    return b


def sync_buck(L=10e-6, C=10e-6):
    """Two-switch buck from a PWM-modulated input: no diode, and every mode integrated numerically."""
    b = tv.CircuitBuilder()
    b.add_pwm_voltage_source("V1", "in", "0", 48.0, 47.0, 1e6, 0.5)
    b.add_switch("S1", "in", "sw", 1e3, 1e-3)
    b.add_switch("S2", "sw", "0", 1e3, 1e-3)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("RL", "out", "0", 5.0)
    return b


class RcSystem:
    """dx/dt = (V - x)/tau in Python, with one opaque mask."""

    def __init__(self, tau=1e-3, V=1.0, n=1):
        self.tau, self.V, self.n, self.mask = tau, V, n, None
        self.masks_set = []

    def A_matrix(self):
        return -np.eye(self.n) / self.tau

    def b_vector(self, t):
        return np.full(self.n, self.V / self.tau)

    def rhs(self, t, x):
        return (self.V - x) / self.tau

    def current_mask(self):
        return self.mask

    def set_mask(self, m):
        self.masks_set.append(m)
        self.mask = m


# ---- adapter ---------------------------------------------------------------------------------------------------

def test_adapter_queries_and_probes():
    b = rc()
    ad = adapter_of(b)
    assert ad.has_dynamic_sources is False
    assert ad.num_cached_masks == 0
    with pytest.raises(RuntimeError, match="NativeCircuitBuilderAdapter: current_mask not set"):
        ad.n_state
    ad.set_mask(mask(0))
    assert ad.n_state == 1
    assert ad.num_cached_masks == 1
    np.testing.assert_allclose(ad.A_matrix(), [[-1000.0]], rtol=1e-12)
    np.testing.assert_allclose(ad.b_vector(0.3), [10000.0], rtol=1e-12)
    np.testing.assert_allclose(ad.rhs(0.0, np.array([4.0])), [6000.0], rtol=1e-12)
    assert ad.current_mask() == mask(0)
    with pytest.raises(ValueError, match="mask width 3 does not match the circuit's switch count 0"):
        ad.set_mask(mask(3))
    with pytest.raises(TypeError):
        ad.set_mask(mask=mask(0))  # positional only
    s = tv.CircuitBuilder()
    s.add_sine_voltage_source("V1", "in", "0", 0.0, 1.0, 50.0)
    s.add_resistor("R1", "in", "out", 1.0)
    s.add_capacitor("C1", "out", "0", 1.0)
    assert adapter_of(s).has_dynamic_sources is True
    assert adapter_of(rc(), lambda t: np.zeros(3)).has_dynamic_sources is True


@pytest.mark.parametrize("update, A, b", [
    (lambda b: b.update_resistor_R("R1", 250.0), -4000.0, 40000.0),
    (lambda b: b.update_voltage_source_V("V1", 20.0), -1000.0, 20000.0),
    (lambda b: b.update_capacitor_C("C1", 4e-6), -250.0, 2500.0),
    (lambda b: (b.update_resistor_R("R1", 250.0), b.update_voltage_source_V("V1", 20.0)), -4000.0, 80000.0),
], ids=["R", "V", "C", "R and V"])
def test_adapter_queries_after_a_value_update_answer_for_the_new_circuit(update, A, b):
    # 10 V through R into C: A = -1/RC, b = V/RC. Before, an adapter that had answered once went on answering for
    # the old values, while a fresh one gave the new.
    circuit = rc()
    ad = adapter_of(circuit)
    ad.set_mask(mask(0))
    np.testing.assert_allclose(ad.A_matrix(), [[-1000.0]], rtol=1e-12)
    update(circuit)
    fresh = adapter_of(circuit)
    fresh.set_mask(mask(0))
    x = np.array([4.0])
    for query in (lambda a: a.A_matrix(), lambda a: a.b_vector(0.0), lambda a: a.rhs(0.0, x)):
        np.testing.assert_array_equal(query(ad), query(fresh))
    np.testing.assert_allclose(ad.A_matrix(), [[A]], rtol=1e-12)
    np.testing.assert_allclose(ad.b_vector(0.0), [b], rtol=1e-12)


def test_adapter_refusals_and_lifetime():
    b1, b2 = rc(), rc()
    with pytest.raises(ValueError, match="another circuit's graph and pool"):
        tv._NativeCircuitBuilderAdapter(b1, tv.PwlStateSpaceCache(b2.graph, b2.pool))
    with pytest.raises(TypeError):
        tv._NativeCircuitBuilderAdapter(b1, tv.PwlStateSpaceCache(b1.graph, b1.pool), 3.0)
    # The adapter keeps its builder and cache alive.
    ad = adapter_of(rc())
    gc.collect()
    ad.set_mask(mask(0))
    np.testing.assert_allclose(ad.A_matrix(), [[-1000.0]], rtol=1e-12)
    # A static circuit fails on every query and caches nothing.
    st = tv.CircuitBuilder()
    st.add_voltage_source("V1", "in", "0", 1.0)
    st.add_resistor("R1", "in", "0", 1.0)
    ad = adapter_of(st)
    ad.set_mask(mask(0))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="compute_lti_state_space: circuit has no dynamic elements"):
            ad.n_state
    assert ad.num_cached_masks == 0
    # An overlay of the wrong length is refused by the run, naming both lengths.
    bad = adapter_of(rc(), lambda t: np.zeros(2))
    with pytest.raises(ValueError, match="returned 2 entries but the circuit has 3 MNA unknowns"):
        tv.run_ped_native_builder(bad, lambda t: mask(0), np.zeros(1), 1e-4)


# ---- builder runs ----------------------------------------------------------------------------------------------

def test_ped_builder_rc_dict_and_exact_answer():
    ad = adapter_of(rc())
    r = tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(1), 5e-3, dt_max=1e-4)
    assert list(r.keys()) == RUN_KEYS + ["states_full"]
    t = r["times"]
    assert r["states"].shape == (len(t), 1)
    assert r["states_full"].shape == (len(t), 3)  # in, out, I(V1)
    np.testing.assert_allclose(r["states"][:, 0], 10.0 * (1 - np.exp(-t / 1e-3)), atol=1e-10)
    np.testing.assert_allclose(r["states_full"][:, 0], 10.0, atol=1e-12)
    assert r["n_events"] == 0 and r["event_log"] == []
    assert isinstance(r["n_accept"], int) and isinstance(r["cpu_time_seconds"], float)
    # Repeating a run visits only cached masks.
    n = ad.num_cached_masks
    tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(1), 1e-3)
    assert ad.num_cached_masks == n


def test_exact_step_that_overflows_ends_the_run():
    # A VCVS with gain 2 around an RC: dv/dt = +v/RC, an unstable mode propagated exactly in steps of 0.1 s.
    b = tv.CircuitBuilder()
    b.add_capacitor("C1", "a", "0", 1e-6)
    b.add_resistor("R1", "a", "b", 1e3)
    b.add_vcvs("E1", "a", "0", "b", "0", 2.0)
    ad = adapter_of(b)
    with pytest.raises(RuntimeError, match=r"PEDSimulator: exact step produced NaN/Inf at t=0\.\d+, dt=0\.1;"):
        tv.run_ped_native_builder(ad, lambda t: mask(0), np.array([1.0]), 1.0, dt_max=1.0)


def test_ped_builder_buck_logs_every_gate_edge_and_diode_event():
    b = buck(L=10e-6, R=50.0)  # discontinuous conduction
    ad = adapter_of(b)
    T, D = 1e-5, 0.25
    pwm = tv.NativePwm2Switch(T, D, 2, True)
    x0 = np.array([33.2, 0.0])  # near the periodic orbit, so every period ends in discontinuous conduction
    r = tv.run_ped_native_builder(ad, pwm, x0, 10 * T)
    names = [e["name"] for e in r["event_log"]]
    gate_times = [e["t"] for e in r["event_log"] if e["name"] == "gate_edge"]
    expected = sorted([k * T + D * T for k in range(10)] + [k * T for k in range(1, 10)])
    np.testing.assert_allclose(gate_times, expected, rtol=0, atol=1e-18)
    assert names.count("D1 (branch #2) turns OFF") == 10
    for e in r["event_log"]:
        assert e["predicate_type"] == {"gate_edge": 0}.get(e["name"], 2 if e["name"].endswith("OFF") else 1)
        assert isinstance(e["old_mask"], tv.SwitchStateMask) and isinstance(e["new_mask"], tv.SwitchStateMask)
        assert "integrator_used" not in e
    assert r["n_events"] == len(r["event_log"])


def test_pulse_source_ramps_complete():
    b = tv.CircuitBuilder()
    b.add_pulse_voltage_source("V1", "in", "0", 0.0, 100.0, 1e-4, 4e-4, 1e-3, 1e-5, 1e-5)
    b.add_resistor("R1", "in", "out", 200.0)
    b.add_capacitor("C1", "out", "0", 1e-6)
    ad = adapter_of(b)
    coarse = tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(1), 3e-3, dt_max=1e-2)
    fine = tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(1), 3e-3, dt_max=2e-7)
    assert abs(coarse["states"][-1, 0] - fine["states"][-1, 0]) < 1e-3


def test_native_and_python_systems_give_identical_arrays():
    # The adapter itself follows the Python system protocol; with a PWM source every mode is integrated
    # numerically, and without diodes the builder run tracks nothing, so both runs take the same steps.
    T = 1e-5
    pwm = tv.NativePwm2Switch(T, 0.3, 2, True)
    runs = [
        (tv.run_ped_native, tv.run_ped_native_builder, dict(dt_max=1e-6), dict(enable_event_projection=False)),
        (tv.run_bdf2_native, tv.run_bdf2_native_builder, dict(h_fixed=2e-7), {}),
        (tv.run_auto_native, tv.run_auto_native_builder, dict(dt_max=1e-6), {}),
    ]
    for py_run, native_run, kw, native_kw in runs:
        b = sync_buck()
        ad = adapter_of(b)
        a = py_run(ad, pwm, np.zeros(2), 5 * T, **kw)
        n = native_run(ad, pwm, np.zeros(2), 5 * T, **kw, **native_kw)
        assert np.array_equal(a["times"], n["times"]), py_run.__name__
        assert np.array_equal(a["states"], n["states"]), py_run.__name__
        assert a["n_accept"] == n["n_accept"] and a["n_events"] == n["n_events"] == 9
        assert [e["t"] for e in a["event_log"]] == [e["t"] for e in n["event_log"]]


def test_builder_runs_release_the_interpreter_lock():
    ad = adapter_of(sync_buck(L=100e-6, C=100e-6))
    pwm = tv.NativePwm2Switch(1e-5, 0.25, 2, True)
    assert_runs_without_the_lock(
        lambda: tv.run_ped_native_builder(ad, pwm, np.zeros(2), 2e-2, dt_max=1e-6, store_every=1000))


def test_auto_builder_picks_the_integrator_per_mode():
    # Switch closed: a 1 ns RC (stiff at dt_max 1e-5); open: a 1 ms RC.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 2.0)
    b.add_switch("S1", "in", "a", 1.0, 1e-12)
    b.add_capacitor("C1", "a", "0", 1e-9)
    b.add_resistor("R1", "a", "0", 1e6)
    ad = adapter_of(b)
    sw = tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], [mask(1, 1), mask(1, 0)])
    r = tv.run_auto_native_builder(ad, sw, np.zeros(1), 1e-3)
    assert list(r.keys()) == AUTO_KEYS + ["states_full"]
    assert r["n_bdf2_steps"] > 0 and r["n_rk45_steps"] > 0
    assert r["n_accept"] == r["n_rk45_steps"] + r["n_bdf2_steps"]
    assert len(r["event_log"]) == 19
    for e in r["event_log"]:
        assert e["integrator_used"] == (1 if e["old_mask"] == mask(1, 1) else 0)


# ---- Python-system runs ----------------------------------------------------------------------------------------

def test_python_system_runs_and_dicts():
    sys_ = RcSystem()
    r = tv.run_ped_native(sys_, lambda t: "only", np.zeros(1), 5e-3, rtol=1e-9, atol=1e-12, dt_max=1e-3)
    assert list(r.keys()) == RUN_KEYS
    np.testing.assert_allclose(r["states"][:, 0], 1 - np.exp(-r["times"] / 1e-3), atol=1e-8)
    r = tv.run_bdf2_native(RcSystem(), lambda t: "only", np.zeros(1), 1e-3, h_fixed=1e-5)
    assert list(r.keys()) == RUN_KEYS
    assert r["n_reject"] == 0
    np.testing.assert_allclose(r["states"][-1, 0], 1 - math.exp(-1.0), rtol=1e-4)
    r = tv.run_auto_native(RcSystem(), lambda t: "only", np.zeros(1), 1e-3)
    assert list(r.keys()) == AUTO_KEYS


class Square:
    """Two opaque masks, with an edge oracle."""

    def __init__(self, T):
        self.T = T

    def __call__(self, t):
        return "on" if (t / self.T) % 1.0 < 0.5 else "off"

    def next_edge_after(self, t):
        return (math.floor(t / (0.5 * self.T) + 1e-9) + 1) * 0.5 * self.T


def test_python_masks_in_the_event_log():
    class Two(RcSystem):
        def rhs(self, t, x):
            return (self.V * (self.mask == "on") - x) / self.tau

        def b_vector(self, t):
            return np.full(1, self.V * (self.mask == "on") / self.tau)

    r = tv.run_auto_native(Two(), Square(1e-4), np.zeros(1), 1e-3)
    assert len(r["event_log"]) == 19
    assert [e["old_mask"] for e in r["event_log"][:2]] == ["on", "off"]
    assert all(e["integrator_used"] == 0 for e in r["event_log"])


def test_unhashable_masks_keep_their_mode_by_identity():
    ON, OFF = [1], [0]  # lists: unhashable, compared with ==

    class Two(RcSystem):
        def A_matrix(self):
            return np.array([[-1e9 if self.mask is ON else -1e3]])

        def rhs(self, t, x):
            return self.A_matrix() @ x + self.b_vector(t)

        def b_vector(self, t):
            return np.array([2e9 if self.mask is ON else 0.0])

    class Sw(Square):
        def __call__(self, t):
            return ON if (t / self.T) % 1.0 < 0.5 else OFF

    r = tv.run_auto_native(Two(), Sw(1e-4), np.zeros(1), 1e-3, h_bdf2=1e-6)
    assert [e["integrator_used"] for e in r["event_log"]] == [1, 0] * 9 + [1]
    assert r["event_log"][0]["old_mask"] is ON and r["event_log"][0]["new_mask"] is OFF
    assert r["n_bdf2_steps"] > 0 and r["n_rk45_steps"] > 0


def test_python_system_shapes_are_checked_on_every_call():
    class Bad(RcSystem):
        def rhs(self, t, x):
            return np.zeros(3) if t > 1e-4 else super().rhs(t, x)

    with pytest.raises(ValueError, match=r"run_ped_native: system.rhs returned 3 entries, expected 1"):
        tv.run_ped_native(Bad(), lambda t: 0, np.zeros(1), 1e-3)

    class BadA(RcSystem):
        def A_matrix(self):
            return np.zeros((2, 1))

    with pytest.raises(ValueError, match=r"run_bdf2_native: system.A_matrix\(\) returned a 2x1 matrix, expected 1x1"):
        tv.run_bdf2_native(BadA(), lambda t: 0, np.zeros(1), 1e-3)

    class BadB(RcSystem):
        def b_vector(self, t):
            return np.zeros(4)

    with pytest.raises(ValueError, match="run_auto_native: system.b_vector returned 4 entries, expected 1"):
        tv.run_auto_native(BadB(tau=1e-9), lambda t: 0, np.zeros(1), 1e-3)
    with pytest.raises(AttributeError):
        tv.run_ped_native(object(), lambda t: 0, np.zeros(1), 1e-3)


def test_callback_exceptions_pass_through_unchanged():
    class Boom(Exception):
        pass

    def switch_fn(t):
        if t > 2e-4:
            raise Boom("from switch_fn")
        return 0

    class Sq(Square):
        def __call__(self, t):
            return switch_fn(t)

    for run in (tv.run_ped_native, tv.run_bdf2_native, tv.run_auto_native):
        with pytest.raises(Boom, match="from switch_fn"):
            run(RcSystem(), Sq(1e-4), np.zeros(1), 1e-3)
    ad = adapter_of(rc())
    with pytest.raises(Boom, match="from switch_fn"):
        tv.run_ped_native_builder(ad, lambda t: mask(0) if t < 2e-4 else switch_fn(t), np.zeros(1), 1e-3)

    def bad_extra(t):
        raise Boom("from b_extra_fn")

    with pytest.raises(Boom, match="from b_extra_fn"):
        tv.run_auto_native_builder(adapter_of(rc(), bad_extra), lambda t: mask(0), np.zeros(1), 1e-3)
    with pytest.raises(TypeError, match="^run_bdf2_native_builder: switch_fn returned int, expected SwitchStateMask$"):
        tv.run_bdf2_native_builder(adapter_of(rc()), lambda t: 5, np.zeros(1), 1e-3)


@pytest.mark.parametrize("run,kw,msg", [
    (tv.run_bdf2_native_builder, dict(h_fixed=0.0), "PEDSimulatorBDF2: h_fixed must be finite and > 0"),
    (tv.run_bdf2_native, dict(store_every=0), "PEDSimulatorBDF2: store_every must be >= 1"),
    (tv.run_ped_native_builder, dict(dt_init=-1e-9), "PEDSimulator: dt_init must be finite and > 0"),
    (tv.run_ped_native, dict(dt_max=0.0), "PEDSimulator: dt_max must be finite and > 0"),
    (tv.run_ped_native_builder, dict(store_every=0), "PEDSimulator: store_every must be >= 1"),
    (tv.run_auto_native_builder, dict(h_bdf2=float("nan")), "PEDSimulatorAuto: h_bdf2 must be finite and > 0"),
    (tv.run_auto_native, dict(atol=0.0), "PEDSimulatorAuto: atol must be finite and > 0"),
    (tv.run_auto_native_builder, dict(stiffness_threshold=float("nan")),
     r"PEDSimulatorAuto: stiffness_threshold must be >= 0 \(got nan\)"),
    (tv.run_auto_native, dict(stiffness_threshold=-1.0), r"PEDSimulatorAuto: stiffness_threshold must be >= 0 \(got -1\)"),
])
def test_bad_steps_are_refused_up_front(run, kw, msg):
    system = adapter_of(rc()) if run.__name__.endswith("builder") else RcSystem()
    switch = (lambda t: mask(0)) if run.__name__.endswith("builder") else (lambda t: 0)
    with pytest.raises(ValueError, match=msg):
        run(system, switch, np.zeros(1), 1e-3, **kw)


def test_x0_length_is_checked_against_the_circuit():
    ad = adapter_of(rc())
    with pytest.raises(ValueError, match="x0 has 2 entries but the system has 1 states"):
        tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(2), 1e-3)
    with pytest.raises(ValueError, match="switch_fn: mask width 2"):
        tv.run_bdf2_native_builder(ad, tv.NativePwm2Switch(1e-5, 0.5, 2, True), np.zeros(1), 1e-3)
    with pytest.raises(TypeError):
        tv.run_ped_native_builder(ad, lambda t: mask(0), np.zeros(1), 1e-3, store_every=-1)
    with pytest.raises(ValueError, match="PEDSimulatorBDF2: x0 holds a non-finite value"):
        tv.run_bdf2_native(RcSystem(), lambda t: 0, np.array([np.nan]), 1e-3)
    with pytest.raises(ValueError, match="PEDSimulatorAuto: x0 is empty"):
        tv.run_auto_native(RcSystem(n=0), lambda t: 0, np.zeros(0), 1e-3)


# ---- guards: progress, unreachable ends, callback results, one run per adapter -------------------------------------

class Edges:
    """A switch function with one mask and an edge oracle returning `next_edge(t)`."""

    def __init__(self, next_edge, mask_of=lambda t: mask(0)):
        self.next_edge, self.mask_of = next_edge, mask_of

    def __call__(self, t):
        return self.mask_of(t)

    def next_edge_after(self, t):
        return self.next_edge(t)


BUILDER_RUNS = [tv.run_ped_native_builder, tv.run_bdf2_native_builder, tv.run_auto_native_builder]
PYTHON_RUNS = [tv.run_ped_native, tv.run_bdf2_native, tv.run_auto_native]
ALL_RUNS = BUILDER_RUNS + PYTHON_RUNS


ZERO = object()  # x0 = np.zeros(1); None is a value under test


def run_on(run, switch_fn, x0=ZERO, t_end=1e-3, system=None, **kw):
    builder = run in BUILDER_RUNS
    if system is None:
        system = adapter_of(rc()) if builder else RcSystem()
    if not builder and isinstance(switch_fn, Edges):
        switch_fn.mask_of = lambda t: 0
    return run(system, switch_fn, np.zeros(1) if x0 is ZERO else x0, t_end, **kw)


@pytest.mark.parametrize("run", BUILDER_RUNS + [tv.run_bdf2_native], ids=lambda r: r.__name__)
def test_edges_that_creep_stop_the_run_with_a_progress_error(run):
    """An edge oracle that advances by 1e-15 s leaves every step 1e-15 s long; the run stops after 100000 steps."""
    with pytest.raises(RuntimeError, match=r": no meaningful progress .* gate edges closer together than the step"):
        run_on(run, Edges(lambda t: t + 1e-15))


@pytest.mark.parametrize("run,kw,msg", [
    (tv.run_bdf2_native_builder, dict(h_fixed=1e-9), r"^PEDSimulatorBDF2: t_end / h_fixed = 1e\+15 steps exceed"),
    (tv.run_bdf2_native, dict(h_fixed=1e-9), r"^PEDSimulatorBDF2: t_end / h_fixed = 1e\+15 steps exceed"),
    (tv.run_auto_native_builder, dict(dt_max=1e-9, h_bdf2=1e-9), r"^PEDSimulatorAuto: t_end / dt_max = 1e\+15"),
    (tv.run_auto_native, dict(h_bdf2=1e-9, dt_max=1e-8), r"^PEDSimulatorAuto: t_end / dt_max = 1e\+14"),
    (tv.run_ped_native_builder, dict(dt_max=1e-9), r"^PEDSimulator: t_end / dt_max = 1e\+15 steps exceed"),
    (tv.run_ped_native, dict(dt_max=1e-9), r"^PEDSimulator: t_end / dt_max = 1e\+15 steps exceed the cap of "
                                           r"10000000 steps; raise dt_max or shorten t_end$"),
])
def test_an_end_the_step_cap_cannot_reach_is_refused_at_once(run, kw, msg):
    with pytest.raises(ValueError, match=msg):
        run_on(run, Edges(lambda t: math.inf), t_end=1e6, **kw)


def returns(value):
    return lambda *args: value


BAD_EDGES = [
    ("soon", TypeError, r"switch_fn\.next_edge_after returned str, expected a float"),
    (None, TypeError, r"switch_fn\.next_edge_after returned NoneType, expected a float"),
]


@pytest.mark.parametrize("run", ALL_RUNS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("value,exc,msg", BAD_EDGES, ids=["str", "None"])
def test_edge_oracle_results_that_are_not_times_are_refused(run, value, exc, msg):
    with pytest.raises(exc, match=f"^{run.__name__}: {msg}"):
        run_on(run, Edges(returns(value)))


class BadSystem(RcSystem):
    def __init__(self, which, value):
        super().__init__()
        self.which, self.value = which, value

    def A_matrix(self):
        return self.value if self.which == "A_matrix" else super().A_matrix()

    def b_vector(self, t):
        return self.value if self.which == "b_vector" else super().b_vector(t)

    def rhs(self, t, x):
        return self.value if self.which == "rhs" else super().rhs(t, x)


@pytest.mark.parametrize("run,call,exc,msg", [
    # the Python system's methods
    (tv.run_bdf2_native, dict(system=BadSystem("A_matrix", "A")), TypeError,
     r"^run_bdf2_native: system\.A_matrix\(\) returned str, expected a 2-D float64 array$"),
    (tv.run_auto_native, dict(system=BadSystem("A_matrix", 3)), TypeError,
     r"^run_auto_native: system\.A_matrix\(\) returned int, expected a 2-D float64 array$"),
    (tv.run_bdf2_native, dict(system=BadSystem("b_vector", np.zeros((1, 2)))), TypeError,
     r"^run_bdf2_native: system\.b_vector returned numpy\.ndarray of shape \(1, 2\), expected a 1-D float64"),
    (tv.run_ped_native, dict(system=BadSystem("rhs", "x")), TypeError,
     r"^run_ped_native: system\.rhs returned str, expected a 1-D float64 array$"),
    (tv.run_ped_native, dict(system=BadSystem("rhs", None)), TypeError,
     r"^run_ped_native: system\.rhs returned NoneType, expected a 1-D float64 array$"),
    # the builder runs' switch function and the adapter's source function
    (tv.run_ped_native_builder, dict(switch_fn=returns(3)), TypeError,
     r"^run_ped_native_builder: switch_fn returned int, expected SwitchStateMask$"),
    (tv.run_auto_native_builder, dict(switch_fn=returns(None)), TypeError,
     r"^run_auto_native_builder: switch_fn returned NoneType, expected SwitchStateMask$"),
    (tv.run_ped_native_builder, dict(system="b_extra", b_extra=returns("volts")), TypeError,
     r"^_NativeCircuitBuilderAdapter: b_extra_fn returned str, expected a 1-D float64 vector$"),
    (tv.run_bdf2_native_builder, dict(system="b_extra", b_extra=returns(np.zeros((3, 2)))), TypeError,
     r"^_NativeCircuitBuilderAdapter: b_extra_fn returned numpy\.ndarray of shape \(3, 2\), expected"),
    (tv.run_auto_native_builder, dict(system="b_extra", b_extra=returns(np.zeros(2))), ValueError,
     r"^NativeCircuitBuilderAdapter: b_extra_fn returned 2 entries but the circuit has 3 MNA unknowns$"),
    # the initial state
    (tv.run_ped_native_builder, dict(x0="1.0"), TypeError,
     r"^run_ped_native_builder: x0 is str, expected a 1-D float64 vector$"),
    (tv.run_bdf2_native_builder, dict(x0=np.zeros((1, 1, 1))), TypeError,
     r"^run_bdf2_native_builder: x0 is numpy\.ndarray of shape \(1, 1, 1\), expected a 1-D float64 vector$"),
    (tv.run_auto_native, dict(x0=[[0.0, 1.0]]), TypeError, r"^run_auto_native: x0 is list, expected a 1-D"),
    (tv.run_ped_native, dict(x0=None), TypeError, r"^run_ped_native: x0 is NoneType, expected a 1-D"),
])
def test_wrong_callback_results_and_arguments_name_their_source(run, call, exc, msg):
    call = dict(call)
    switch_fn = call.pop("switch_fn", Edges(lambda t: math.inf))
    if call.get("system") == "b_extra":
        call["system"] = adapter_of(rc(), call.pop("b_extra"))
    with pytest.raises(exc, match=msg):
        run_on(run, switch_fn, **call)


def test_adapter_serves_one_run_and_refuses_queries_during_it():
    ad = adapter_of(rc())
    seen = []

    def query_from_the_run(t):
        for name, query in [("A_matrix", lambda: ad.A_matrix()), ("set_mask", lambda: ad.set_mask(mask(0))),
                            ("rhs", lambda: ad.rhs(0.0, np.zeros(1))), ("n_state", lambda: ad.n_state),
                            ("run", lambda: tv.run_bdf2_native_builder(ad, lambda t: mask(0), np.zeros(1), 1e-6))]:
            with pytest.raises(RuntimeError) as err:
                query()
            seen.append((name, str(err.value)))
        return mask(0)

    tv.run_ped_native_builder(ad, Edges(lambda t: math.inf, query_from_the_run), np.zeros(1), 1e-5)
    busy = "the adapter is in use by a running simulation; call it between runs, not during one"
    assert seen[0] == ("A_matrix", f"_NativeCircuitBuilderAdapter.A_matrix: {busy}")
    assert {name for name, msg in seen if msg.endswith(busy)} == {"A_matrix", "set_mask", "rhs", "n_state"}
    assert seen[4] == ("run", "NativeCircuitBuilderAdapter: the adapter is already in use by another run; one "
                              "adapter must not serve two runs at once")
    # The guard is released by the run, also when it fails.
    with pytest.raises(TypeError):
        tv.run_ped_native_builder(ad, returns(3), np.zeros(1), 1e-5)
    np.testing.assert_allclose(ad.A_matrix(), [[-1e3]])


def test_two_threads_on_one_adapter_are_refused_not_crashed(tmp_path):
    """Used to crash (a null mode entry under the second run): runs in its own process."""
    import subprocess
    import sys
    script = tmp_path / "two_threads.py"
    script.write_text(r'''
import threading, numpy as np, _tarvex as tv
b = tv.CircuitBuilder()
b.add_pwm_voltage_source("V1", "in", "0", 48.0, 47.0, 1e3, 0.5)
b.add_switch("S1", "in", "x", 1e4, 1e-9)
b.add_diode("D1", "0", "x", 1e3, 1e-9, 0.0)
b.add_inductor("L1", "x", "out", 10e-6)
b.add_capacitor("C1", "out", "0", 47e-6)
b.add_resistor("R1", "out", "0", 40.0)
ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
m = tv.SwitchStateMask(2)
refused_runs, errors, running = [], [], [2]
def runner():
    try:
        for _ in range(6):
            try:
                tv.run_ped_native_builder(ad, tv.NativePwm2Switch(1e-5, 0.25, 2, True), np.array([30.0, 0.0]), 3e-3)
            except RuntimeError as e:
                assert "already in use by another run" in str(e), e
                refused_runs.append(1)
    except BaseException as e:
        errors.append(repr(e))
    finally:
        running[0] -= 1
threads = [threading.Thread(target=runner) for _ in range(2)]
for t in threads: t.start()
refused = 0
while running[0]:
    try:
        ad.set_mask(m); ad.A_matrix()
    except RuntimeError as e:
        assert "in use by a running simulation" in str(e), e
        refused += 1
for t in threads: t.join()
assert not errors, errors
assert refused > 0
print("ok", refused, len(refused_runs))
''')
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ok")
