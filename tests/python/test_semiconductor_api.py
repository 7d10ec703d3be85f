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
