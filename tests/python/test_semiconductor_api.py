"""CircuitBuilder adders of the smooth semiconductors, the nonlinear capacitor and the MNA-native machine: argument
conversion, defaults seen through the device behaviour, refusals, and runs of the new device histories."""
import math

import numpy as np
import pytest

import _tarvex as tv


def names(b):
    return [d.name for d in b.devices()]


def dc_point(b):
    mask = tv.SwitchStateMask(b.graph.num_switches)
    return np.asarray(tv.compute_dc_operating_point(b.graph, b.pool, mask).x)


def test_adders_chain_and_name_their_branches():
    b = tv.CircuitBuilder()
    r = (b.add_mosfet_level1("M1", "d", "s", "g", 2.0, 3.0)
         .add_igbt_level1("Q1", "c", "e", "g", with_fwd=True)
         .add_shockley_diode("D1", "a", "k")
         .add_lauritzen_diode("D2", "a", "k")
         .add_nonlinear_capacitor("C1", "a", "k", C0=2e-9, V0=25.0)
         .add_pmsm_mna("PM", "pa", "pb", "pc", "0", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2.0, 1e-3, B=0.01))
    assert r is b
    assert names(b) == ["M1", "M1_body", "Q1", "Q1_fwd", "D1", "D2", "C1", "PM_a", "PM_b", "PM_c", "PM_J",
                        "PM_B", "PM_theta"]
    assert b.graph.num_switches == 2
    assert b.pool.igbt_has_tail(b.branch_id_of("Q1")) is False


@pytest.mark.parametrize("flag, branches", [(True, 2), (False, 1), (0, 1), (1, 2), (None, 1)])
def test_body_diode_flag_converts_to_bool(flag, branches):
    b = tv.CircuitBuilder()
    b.add_mosfet_level1("M1", "d", "s", "g", 2.0, 3.0, with_body_diode=flag)
    assert b.num_branches == branches


@pytest.mark.parametrize("call, message", [
    (lambda b: b.add_igbt_level1("Q", "c", "e", "g", tau_tail=1e-6),
     'add_igbt_level1("Q"): tau_tail and k_tail must be set together (got tau_tail=1e-06, k_tail=0)'),
    (lambda b: b.add_igbt_level1("Q", "c", "e", "g", tau_tail=1e-6, k_tail=1.0), "k_tail must be in [0, 1)"),
    (lambda b: b.add_shockley_diode("Z", "a", "k", BV=-5.1), "ShockleyDiode: BV is a magnitude"),
    (lambda b: b.add_lauritzen_diode("D", "a", "k", tau=1e-8), "LauritzenDiode: T_M must be smaller than tau"),
    (lambda b: b.add_nonlinear_capacitor("C", "a", "k", 1e-9, 25.0, m=1.0),
     'add_nonlinear_capacitor("C"): NonlinearCapacitor: m must be in [0, 1)'),
    (lambda b: b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2.5, 1e-3),
     "PmsmMna: pole_pairs must be a positive integer"),
    (lambda b: b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, omega0=math.nan),
     'add_pmsm_mna("PM"): omega0 must be finite'),
    (lambda b: b.add_mosfet_level1("M", "d", "s", "g", math.inf, 3.0), 'add_mosfet_level1("M"): K must be finite'),
    (lambda b: b.add_mosfet_level1("R0", "d", "s", "g", 1.0, 3.0), 'component name "R0_body" is already'),
])
def test_refusals_are_value_errors_and_leave_the_builder_unchanged(call, message):
    b = tv.CircuitBuilder()
    b.add_resistor("R0_body", "x", "0", 1.0)
    with pytest.raises(ValueError) as e:
        call(b)
    assert message in str(e.value)
    assert b.num_branches == 1 and b.graph.num_nodes == 1


def test_conversion_errors_are_type_errors():
    b = tv.CircuitBuilder()
    with pytest.raises(TypeError):
        b.add_shockley_diode("D", "a", "k", I_S="1e-12")
    with pytest.raises(TypeError):
        b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2.0)  # J missing
    assert b.num_branches == 0


def test_shockley_defaults_through_the_dc_point():
    # 1 mA into the default junction: n*V_T*ln(1e-3/I_S + 1) with I_S 1e-12, n 1, V_T 0.025852 (G_min 1e-12 adds
    # under a picoampere).
    b = tv.CircuitBuilder()
    b.add_current_source("I1", "a", "0", 1e-3)
    b.add_shockley_diode("D1", "a", "0")
    x = dc_point(b)
    assert x[b.node_id_of("a")] == pytest.approx(0.025852 * math.log(1e-3 / 1e-12 + 1.0), rel=1e-7)


def test_dc_refuses_charge_storing_diodes():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "a", 10.0)
    b.add_lauritzen_diode("D1", "a", "0")
    with pytest.raises(ValueError, match=r"^compute_dc_operating_point: D1 \(branch #2\) is a LauritzenDiode, which has no DC model"):
        dc_point(b)


def run(b, dt, t_end, *, refresh=False, initial=None):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    width = b.graph.num_switches
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt),
                            lambda t: tv.SwitchStateMask(width), enable_nonlinear_refresh=refresh,
                            initial_state=initial)


def test_lauritzen_defaults_store_tau_times_the_forward_current():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 5.0)
    b.add_resistor("R1", "in", "a", 10.0)
    b.add_lauritzen_diode("D1", "a", "0")  # tau 1e-7, T_M 1e-8
    res = run(b, 1e-9, 2e-6)
    snap = res.final_snapshot
    x = np.asarray(snap.x)
    i_f = (5.0 - x[b.node_id_of("a")]) / 10.0
    assert i_f > 0.4
    assert snap.lauritzen_history[0] == pytest.approx(1e-7 * i_f, rel=1e-6)


def test_pmsm_back_emf_amplitude_at_constant_speed():
    omega, p, psi = 150.0, 3.0, 0.08
    b = tv.CircuitBuilder()
    b.add_pmsm_mna("PM", "a", "b", "c", "0", "w", "th", 0.2, 2e-3, 2e-3, psi, p, 1e-3, omega0=omega)
    for ph in "abc":
        b.add_resistor("R" + ph, ph, "0", 1e9)
    dt = 2e-6
    res = run(b, dt, 2 * math.pi / (p * omega) * 1.2, initial=np.asarray(b.initial_state()))
    states = np.asarray(res.states)
    va = states[:, b.node_id_of("a")]
    assert np.max(np.abs(va)) == pytest.approx(psi * p * omega, rel=1e-3)
    assert np.allclose(states[:, b.node_id_of("w")], omega, rtol=1e-6)
    assert len(res.final_snapshot.pmsm_history) == 9


def test_igbt_tail_history_in_the_snapshot():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 100.0)
    b.add_resistor("R1", "in", "c", 10.0)
    b.add_voltage_source("VG", "g", "0", 15.0)
    b.add_igbt_level1("Q1", "c", "0", "g", tau_tail=1e-6, k_tail=0.2)
    res = run(b, 1e-8, 2e-5, refresh=True)
    x = np.asarray(res.final_snapshot.x)
    i = (100.0 - x[b.node_id_of("c")]) / 10.0
    q, q_rate = res.final_snapshot.igbt_tail_history
    assert q == pytest.approx(0.2 * 1e-6 * i, rel=1e-6)
    assert abs(q_rate) < 1e-6 * i


# ---- the IGBT's turn-off tail never makes the device a source ---------------------------------------------------

SENSE = 1e-3  # emitter sense resistor, ohm
# The channel law's own leakage at v_CE = 0 (V_CE_sat 1.5, R_CE_sat 0.05, v_knee 0.01: about 0.33 mA), with room.
KNEE_LEAK = 1e-3


def snubbed_igbt(Cs=10e-9, Vdc=100.0, tau=0.3e-6, k=0.5, R=1.0, fwd=False):
    """A gated IGBT into an inductive load with a snubber capacitor across it, started at Vdc: the capacitor's
    discharge at turn-on is a current spike that charges the tail."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "dc", "0", Vdc)
    b.add_resistor("R", "dc", "x", R)
    b.add_inductor("L", "x", "c", 20e-6)
    b.add_shockley_diode("Dfw", "c", "dc", 1e-12, 1.0, 0.025852, 1e-12, 0.0)
    b.add_capacitor("Cs", "c", "0", Cs)
    b.add_pulse_voltage_source("Vg", "g", "0", 0.0, 15.0, 100e-9, 10e-6, 0.0, 50e-9, 50e-9)
    b.add_igbt_level1("Q1", "c", "e", "g", 1.5, 0.05, 5.0, 10.0, 0.01, fwd, tau, k)
    b.add_resistor("Rs", "e", "0", SENSE)
    nm = b.state_var_names()
    x0 = np.asarray(b.initial_state())
    for n in ("V(dc)", "V(c)", "V(x)"):
        x0[nm.index(n)] = Vdc
    return b, x0, [("c", "e", "e", "0")]


def igbt_half_bridge(Vdc=200.0, tau=0.5e-6, k=0.3, Cs=4.7e-9, Io=10.0):
    """A half-bridge leg of two IGBTs with freewheeling diodes and snubbers into an RL load, each device with its
    emitter sense resistor (the diode sits across the device alone, so the sense current is i_C - i_D)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "dc", "0", Vdc)
    b.add_pulse_voltage_source("Vgh", "gh", "a", 0.0, 15.0, 1e-6, 3e-6, 10e-6, 50e-9, 50e-9)
    b.add_pulse_voltage_source("Vgl", "gl", "b", 0.0, 15.0, 4.5e-6, 4e-6, 10e-6, 50e-9, 50e-9)
    b.add_igbt_level1("QH", "dc", "a", "gh", 1.5, 0.05, 5.0, 10.0, 0.01, True, tau, k)
    b.add_resistor("Rsh", "a", "m", SENSE)
    b.add_igbt_level1("QL", "m", "b", "gl", 1.5, 0.05, 5.0, 10.0, 0.01, True, tau, k)
    b.add_resistor("Rsl", "b", "0", SENSE)
    b.add_capacitor("CH", "dc", "m", Cs)
    b.add_capacitor("CL", "m", "0", Cs)
    b.add_inductor("Lo", "m", "o", 50e-6)
    b.add_resistor("Ro", "o", "h", 1.0)
    b.add_voltage_source("Vh", "h", "0", Vdc / 2)
    nm = b.state_var_names()
    x0 = np.asarray(b.initial_state())
    x0[nm.index("V(dc)")] = Vdc
    x0[nm.index("V(h)")] = Vdc / 2
    for n in ("V(o)", "V(m)", "V(a)"):
        x0[nm.index(n)] = Vdc / 2 - Io  # the load current Io flows from m to o
    return b, x0, [("dc", "a", "a", "m"), ("m", "b", "b", "0")]


def fixed_step_run(b, x0, t_end, dt):
    res = run(b, dt, t_end, refresh=True, initial=x0)
    return np.asarray(res.states)


def trbdf2_run(b, x0, t_end, dt):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    width = b.graph.num_switches
    res, _ = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-6, 1e-9, dt, 20 * dt,
                                     lambda t: tv.SwitchStateMask(width), initial_state=x0,
                                     enable_nonlinear_refresh=True)
    return np.asarray(res.states)


SNUBBED_FAMILY = [dict()] + [
    dict(Cs=float(10 ** r.uniform(-9.5, -7.5)), Vdc=float(r.uniform(30, 600)), tau=float(10 ** r.uniform(-7, -5.5)),
         k=float(r.uniform(0.05, 0.9)), R=float(10 ** r.uniform(-1, 1.3)), fwd=bool(r.integers(2)))
    for r in [np.random.default_rng(seed) for seed in range(4)]]


@pytest.mark.parametrize("runner", [fixed_step_run, trbdf2_run], ids=["fixed", "trbdf2"])
@pytest.mark.parametrize("circuit, t_end, dt", [
    *[(lambda kw=kw: snubbed_igbt(**kw), 1.5e-6, 1e-9) for kw in SNUBBED_FAMILY],
    (igbt_half_bridge, 12e-6, 2e-9),
    (lambda: igbt_half_bridge(Io=-30.0, Cs=22e-9, k=0.8), 12e-6, 2e-9),
], ids=[f"snubbed{i}" for i in range(len(SNUBBED_FAMILY))] + ["half_bridge", "half_bridge_reverse_load"])
def test_igbt_tail_never_drives_current_against_v_ce(runner, circuit, t_end, dt):
    # The snubber's discharge at turn-on charges the tail; that charge used to keep flowing collector to emitter
    # after the spike whatever v_CE was, discharging the capacitor through zero (the first case: v_CE -31.7 V with
    # 1.76 A flowing, 56 W delivered by the device). The sense current counts the device (and its diode, where it
    # has one): at v_CE < 0 it may carry no more than the channel's knee leakage.
    b, x0, devices = circuit()
    X = runner(b, x0, t_end, dt)
    nm = b.state_var_names()

    def v(n):
        return 0.0 if n == "0" else X[:, nm.index(f"V({n})")]

    for collector, emitter, sense_hi, sense_lo in devices:
        v_ce = v(collector) - v(emitter)
        i_c = (v(sense_hi) - v(sense_lo)) / SENSE
        assert np.all(np.isfinite(v_ce))
        delivering = (v_ce < 0.0) & (i_c > KNEE_LEAK)
        assert not delivering.any(), (collector, v_ce[delivering][:3], i_c[delivering][:3])
        assert np.min(v_ce * i_c) > -KNEE_LEAK * 0.5  # power delivered: at most the leakage at a diode's drop


def chopper_turn_off(tau=1e-6):
    """A chopper without a snubber: 10 A through the IGBT into an RL load with a freewheeling diode; the gate goes
    off at 5 us (100 ns fall), leaving the tail (tau 1 us unless given, k 0.2) to decay into v_CE near 300 V."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "dc", "0", 300.0)
    b.add_inductor("L", "dc", "x", 1e-3, 10.0)
    b.add_resistor("RL", "x", "c", 1.0)
    b.add_shockley_diode("D", "c", "dc")
    b.add_pulse_voltage_source("Vg", "g", "0", 15.0, 0.0, 5e-6, 20e-6, 0.0, 100e-9, 100e-9)
    b.add_igbt_level1("Q1", "c", "e", "g", 1.5, 0.05, 5.0, 10.0, 0.01, False, tau, 0.2)
    b.add_resistor("Rs", "e", "0", SENSE)
    nm = b.state_var_names()
    x0 = np.asarray(b.initial_state())
    x0[nm.index("V(dc)")] = 300.0
    x0[nm.index("V(g)")] = 15.0
    x0[nm.index("V(e)")] = 10.0 * SENSE
    x0[nm.index("V(c)")] = 1.5 + 10.0 * 0.05 + 10.0 * SENSE
    x0[nm.index("V(x)")] = x0[nm.index("V(c)")] + 10.0
    return b, x0


def test_igbt_turn_off_tail_into_a_blocking_device_keeps_its_values():
    # The tail into a positive v_CE is the plain one: these samples are those of the build before the tail was
    # kept from driving v_CE below zero, and once the channel is off they decay as exp(-t/tau_tail).
    b, x0 = chopper_turn_off()
    res = run(b, 5e-9, 10e-6, refresh=True, initial=x0)
    t, X = np.asarray(res.times), np.asarray(res.states)
    nm = b.state_var_names()
    i_c = X[:, nm.index("V(e)")] / SENSE
    at = {tq: int(np.searchsorted(t, tq)) for tq in (5.3e-6, 6e-6, 7e-6, 9e-6)}
    assert [t[k] for k in at.values()] == pytest.approx([5.3e-6, 6e-6, 7e-6, 9e-6], rel=1e-12)
    assert [i_c[k] for k in at.values()] == pytest.approx(
        [1.7885756557126173, 0.8881790900790019, 0.3267421466023598, 0.044219556706542464], rel=1e-12)
    assert i_c[at[7e-6]] / i_c[at[6e-6]] == pytest.approx(math.exp(-1.0), rel=1e-5)
    assert i_c[at[9e-6]] / i_c[at[7e-6]] == pytest.approx(math.exp(-2.0), rel=1e-4)
    assert np.all(X[at[5.3e-6]:, nm.index("V(c)")] > 300.0)  # the tail flows into a blocking device


# A step longer than twice tau_tail: the trapezoidal tail charge used to ring through zero after turn-off, so the
# blocking device carried -0.63 A, 0.42 A, -0.28 A ... at v_CE near 300 V (about -190 W delivered).
@pytest.mark.parametrize("dt", [0.5e-6, 1e-6])
def test_igbt_tail_longer_steps_than_its_time_constant_deliver_no_power(dt):
    b, x0 = chopper_turn_off(tau=0.1e-6)
    res = run(b, dt, 20e-6, refresh=True, initial=x0)
    t, X = np.asarray(res.times), np.asarray(res.states)
    nm = b.state_var_names()
    v_ce = X[:, nm.index("V(c)")] - X[:, nm.index("V(e)")]
    i_c = X[:, nm.index("V(e)")] / SENSE
    off = t > 6e-6  # the channel is off and the tail has had many steps to decay
    assert np.all(v_ce[off] > 290.0)
    assert np.all(i_c[off] > -KNEE_LEAK), i_c[off][:6]
    assert np.min(v_ce * i_c) > -KNEE_LEAK * 0.5


@pytest.mark.parametrize("method, first_sentence", [
    ("add_shockley_diode", "Add an EXPONENTIAL (Shockley) diode: i = I_S*(exp(v/(n*V_T)) - 1) + v*G_min."),
    ("add_lauritzen_diode", "Add a Lauritzen-Mattsson diode: an exponential junction that also STORES CHARGE, so it "
                            "RECOVERS."),
    ("add_nonlinear_capacitor", "Charge-based nonlinear capacitor \u2014 a MOSFET's Coss: C(v) = C0 / (1 + v/V0)^m."),
    ("add_mosfet_level1", "Add a 3-terminal SH1 MOSFET (Shichman-Hodges Level 1)."),
    ("add_igbt_level1", "Add a 3-terminal IGBT Level 1 (linear-conduction model with cutoff sigmoid)."),
    ("add_pmsm_mna", "Add an MNA-NATIVE PMSM (audit C.3): three stator branches `<name>_a/_b/_c` (phase -> neutral)"),
])
def test_docstrings_open_with_their_sentence(method, first_sentence):
    doc = getattr(tv.CircuitBuilder, method).__doc__
    assert doc.split("\n\n", 1)[1].startswith(first_sentence)
