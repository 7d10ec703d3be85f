"""Subsystems that were built apart, used together: magnetic devices in the AC sweep, the state-space extraction and
the DC point; a netlist machine driven by a chain's motor block; a pickled snapshot holding every device-history
family; the chain's switch function on a circuit with a saturable core."""
import math
import pickle

import numpy as np
import pytest

import _tarvex as tv

# A source behind Rs into the primary, a load RL on the secondary.
LP, LS, K, RS, RLOAD = 1e-3, 4e-3, 0.9, 10.0, 100.0


def loaded_two_port(add):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("Rs", "in", "p", RS)
    add(b)
    b.add_resistor("RL", "s", "0", RLOAD)
    return b


def two_port_ratio(w, lp, ls, m):
    """V(s)/V1 from the impedance equations v = jω·[[Lp, M], [M, Ls]]·i with both currents into the dots."""
    z = np.array([[RS + 1j * w * lp, 1j * w * m], [1j * w * m, RLOAD + 1j * w * ls]])
    _, i_s = np.linalg.solve(z, [1.0, 0.0])
    return -RLOAD * i_s


def coupled_by_name(b):
    b.add_inductor("Lp", "p", "0", LP)
    b.add_inductor("Ls", "s", "0", LS)
    b.add_inductor_coupling("Lp", "Ls", K)


@pytest.mark.parametrize("add", [
    lambda b: b.add_transformer("T1", "p", "0", "s", "0", LP, LS, K),
    lambda b: b.add_multi_winding_transformer("T1", [("p", "0", LP), ("s", "0", LS)], [[1.0, K], [K, 1.0]]),
    coupled_by_name,
], ids=["transformer", "multi_winding", "inductor_coupling"])
def test_ac_sweep_of_coupled_windings_matches_the_two_port(add):
    b = loaded_two_port(add)
    names = b.state_var_names()
    f = np.logspace(1, 5, 9)
    r = tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(0), f, names.index("Is(V1)"),
                                names.index("V(s)"))
    expected = np.array([two_port_ratio(2 * math.pi * x, LP, LS, K * math.sqrt(LP * LS)) for x in f])
    assert np.max(np.abs(np.array(r.H) - expected) / np.abs(expected)) < 1e-10


def test_ac_sweep_and_dc_point_of_an_ideal_transformer_reflect_the_load():
    n = 2.0
    b = loaded_two_port(lambda b: b.add_ideal_transformer("T1", "p", "0", "s", "0", n))
    names = b.state_var_names()
    r_in = RLOAD / n ** 2  # the load seen from the primary
    v_s = n * r_in / (RS + r_in)
    r = tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(0), [0.0, 1e3, 1e6], names.index("Is(V1)"),
                                names.index("V(s)"))
    assert np.allclose(r.H, v_s, rtol=1e-12, atol=0.0)
    x = np.asarray(tv.compute_dc_operating_point(b.graph, b.pool, tv.SwitchStateMask(0)).x)
    assert x[names.index("V(s)")] == pytest.approx(v_s, rel=1e-9)
    assert x[names.index("V(p)")] == pytest.approx(v_s / n, rel=1e-9)
    # The primary draws n times the load current.
    assert -x[names.index("Is(V1)")] == pytest.approx(n * v_s / RLOAD, rel=1e-9)


@pytest.mark.parametrize("add", [
    lambda b: b.add_transformer("T1", "p", "0", "s", "0", LP, LS, K),
    lambda b: b.add_multi_winding_transformer("T1", [("p", "0", LP), ("s", "0", LS)], [[1.0, K], [K, 1.0]]),
    lambda b: b.add_saturable_transformer("T1", "p", "0", "s", "0", 10, 20, 1e-4, 0.1, 1e-4),
], ids=["transformer", "multi_winding", "saturable_transformer"])
def test_dc_point_shorts_the_windings_of_magnetic_devices(add):
    b = loaded_two_port(add)
    names = b.state_var_names()
    x = np.asarray(tv.compute_dc_operating_point(b.graph, b.pool, tv.SwitchStateMask(0)).x)
    # At DC every winding is a short: the source drives Rs alone, nothing reaches the load.
    assert -x[names.index("Is(V1)")] == pytest.approx(1.0 / RS, rel=1e-9)
    assert abs(x[names.index("V(s)")]) < 1e-9


@pytest.mark.parametrize("add, refusal", [
    (lambda b: b.add_transformer("T1", "p", "0", "s", "0", LP, LS, K), "magnetically coupled"),
    (coupled_by_name, "magnetically coupled"),
    (lambda b: b.add_saturable_transformer("T1", "p", "0", "s", "0", 10, 20, 1e-4, 0.1, 1e-4),
     r"T1\.m \(branch #\d+\) is a saturable inductor"),
    (lambda b: b.add_gapped_core_inductor("T1", "p", "s", 20, 1e-4, 0.1, 1e-4), r"T1 \(branch #\d+\)"),
], ids=["transformer", "inductor_coupling", "saturable_transformer", "gapped_core"])
def test_state_space_refuses_coupled_and_saturable_magnetics(add, refusal):
    b = loaded_two_port(add)
    b.add_capacitor("Cp", "p", "0", 1e-6)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(RuntimeError, match="^compute_lti_state_space: .*" + refusal):
        cache.compute_lti_state_space(tv.SwitchStateMask(0))


def test_state_space_of_uncoupled_and_ideal_transformers():
    # k = 0: two independent windings, each an R-L decay.
    b = loaded_two_port(lambda b: b.add_transformer("T1", "p", "0", "s", "0", LP, LS, 0.0))
    A = tv.PwlStateSpaceCache(b.graph, b.pool).compute_lti_state_space(tv.SwitchStateMask(0))[0]
    assert sorted(np.linalg.eigvals(A).real) == pytest.approx(sorted([-RS / LP, -RLOAD / LS]), rel=1e-12)
    # The ideal transformer reflects the load into the capacitor's discharge path.
    n, c = 2.0, 1e-6
    b = loaded_two_port(lambda b: b.add_ideal_transformer("T1", "p", "0", "s", "0", n))
    b.add_capacitor("Cp", "p", "0", c)
    A = tv.PwlStateSpaceCache(b.graph, b.pool).compute_lti_state_space(tv.SwitchStateMask(0))[0]
    r_par = 1.0 / (1.0 / RS + n ** 2 / RLOAD)
    assert A.shape == (1, 1) and A[0, 0] == pytest.approx(-1.0 / (r_par * c), rel=1e-12)


# ---------------------------------------------------------------------------------------------------------
# A netlist's induction_motor expansion driven by the chain's induction-motor block

IM = dict(p=2, Rs=0.5, Ls=0.05, Lr=0.05, Lm=0.048, Rr=0.4, J=0.01, B=1e-3, T_L=8.0, f=50.0, V=100.0)


def source_angle(k):
    return math.pi / 2 - k * 2 * math.pi / 3


def state_index(b, name, kind):
    bid = b.branch_id_of(name)
    get = b.pool.branch_var_id_for_inductor if kind == "L" else b.pool.branch_var_id_for_source
    return get(bid, b.graph)


def run_motor(b, inductors, sources, dt=1e-5, t_end=0.1):
    chain = tv.CxxBlockChain()
    chain.add_induction_motor(IM["J"], IM["B"], IM["T_L"], IM["Rs"], IM["Ls"], IM["Rr"], IM["Lr"], IM["Lm"], IM["p"],
                              [state_index(b, n, "L") for n in inductors], [state_index(b, n, "V") for n in sources],
                              "w", "th", torque_channel="T")
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt)
    res = tv.run_transient_with_chain(cache, g, p, opts, tv.make_chain_switch_fn(chain, 0, []), chain, dt,
                                      b_extra_fn=chain.make_b_extra_fn(p.state_size(g)))
    return res, chain


def test_netlist_induction_motor_runs_under_the_chain_block_like_the_circuit_built_by_calls():
    sources = "\n".join(
        f"    - {{type: sine_voltage_source, name: V{ph}, from: {ph}, to: 0, v_amplitude: {IM['V']}, "
        f"frequency: {IM['f']}, phase: {source_angle(k)!r}}}" for k, ph in enumerate("abc"))
    doc = f"""
circuit:
  devices:
{sources}
    - {{type: induction_motor, name: M, phase_nodes: [a, b, c], neutral_node: 0, R_s: {IM['Rs']}, L_s: {IM['Ls']},
       R_r: {IM['Rr']}, L_r: {IM['Lr']}, L_m: {IM['Lm']}}}
"""
    loaded = tv.load_yaml_string(doc).builder
    res_y, chain_y = run_motor(loaded, [f"M_Lsig_{ph}" for ph in "abc"], [f"M_E_{ph}" for ph in "abc"])

    # The same stator by calls: R_s, the leakage σ·L_s and a 0 V back-EMF source per phase.
    sigma_ls = IM["Ls"] - IM["Lm"] ** 2 / IM["Lr"]
    b = tv.CircuitBuilder()
    for k, ph in enumerate("abc"):
        b.add_sine_voltage_source(f"V{ph}", ph, "0", 0.0, IM["V"], IM["f"], source_angle(k))
        b.add_resistor(f"Rs{ph}", ph, f"{ph}1", IM["Rs"])
        b.add_inductor(f"L{ph}", f"{ph}1", f"{ph}2", sigma_ls)
        b.add_voltage_source(f"E{ph}", f"{ph}2", "0", 0.0)
    res_b, chain_b = run_motor(b, [f"L{ph}" for ph in "abc"], [f"E{ph}" for ph in "abc"])

    i_y = res_y.states[:, [state_index(loaded, f"M_Lsig_{ph}", "L") for ph in "abc"]]
    i_b = res_b.states[:, [state_index(b, f"L{ph}", "L") for ph in "abc"]]
    assert np.max(np.abs(i_y)) > 10.0  # the starting current of a real machine, not an idle circuit
    assert np.max(np.abs(i_y - i_b)) <= 1e-9 * np.max(np.abs(i_b))
    assert chain_y.get_channel("w") == pytest.approx(chain_b.get_channel("w"), rel=1e-9)
    assert chain_y.get_channel("w") > 10.0  # accelerating
    assert chain_y.get_channel("T") == pytest.approx(chain_b.get_channel("T"), rel=1e-9)


# ---------------------------------------------------------------------------------------------------------
# Every device-history family in one pickled snapshot

def every_history_family():
    b = tv.CircuitBuilder()
    # Saturable core on a sine.
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 5.0, 2e4)
    b.add_resistor("R1", "in", "a", 2.0)
    b.add_saturable_inductor("LS", "a", "0", 1e-4, 0.5, 1e-6)
    # Charge-storing diode into a nonlinear capacitor and a load.
    b.add_resistor("R2", "in", "d", 2.0)
    b.add_lauritzen_diode("D1", "d", "o", tau=2e-6)
    b.add_resistor("RL", "o", "0", 10.0)
    b.add_nonlinear_capacitor("CN", "o", "0", 1e-7, 0.7)
    # IGBT with a tail, gated by a PWM source.
    b.add_pwm_voltage_source("VG", "g", "0", 15.0, 0.0, 2e4, 0.5)
    b.add_voltage_source("VDC", "dc", "0", 50.0)
    b.add_resistor("RC", "dc", "c", 20.0)
    b.add_igbt_level1("Q1", "c", "0", "g", tau_tail=1e-6, k_tail=0.2)
    # Spinning machine into resistors.
    b.add_pmsm_mna("PM", "pa", "pb", "pc", "0", "w", "th", 0.2, 2e-3, 2e-3, 0.08, 3.0, 1e-3, omega0=100.0)
    for ph in "abc":
        b.add_resistor("RP" + ph, "p" + ph, "0", 5.0)
    return b


def test_pickled_snapshot_with_every_history_family_resumes_the_run():
    dt, t_mid, t_end = 1e-7, 5e-5, 1e-4

    def run(b, t0, t1, **kw):
        g, p = b.graph, b.pool
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build_lazy(dt)
        return tv.run_transient(cache, g, p, tv.SimulationOptions(t0, t1, dt),
                                lambda t: tv.SwitchStateMask(g.num_switches), enable_nonlinear_refresh=True, **kw)

    b = every_history_family()
    x0 = np.asarray(b.initial_state())
    whole = run(b, 0.0, t_end, initial_state=x0)
    snap = run(b, 0.0, t_mid, initial_state=x0).final_snapshot
    families = ["saturable_history", "coss_history", "lauritzen_history", "igbt_tail_history", "pmsm_history"]
    assert all(len(getattr(snap, f)) > 0 for f in families)
    restored = pickle.loads(pickle.dumps(snap))
    for f in families:
        assert getattr(restored, f) == getattr(snap, f)
    resumed = run(every_history_family(), restored.t, t_end, resume_from=restored)
    tail = np.asarray(whole.states)[-len(resumed.times):]
    # The resumed clock counts from t_mid, so the sources see times that differ in the last bits.
    scale = np.max(np.abs(tail), axis=0) + 1.0
    assert np.max(np.abs(np.asarray(resumed.states) - tail) / scale) < 1e-9
    for f in families:
        np.testing.assert_allclose(getattr(resumed.final_snapshot, f), getattr(whole.final_snapshot, f),
                                   rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------------------------------------------------
# The chain's switch function on a buck with a saturable inductor

def test_chain_switch_function_drives_a_saturable_buck_like_the_native_pwm():
    f_sw, duty, dt = 20e3, 0.4, 1e-7

    def buck():
        b = tv.CircuitBuilder()
        b.add_voltage_source("Vin", "in", "0", 24.0)
        b.add_switch("S1", "in", "sw", 1e3, 1e-9)
        b.add_diode("D1", "0", "sw", 1e3, 1e-9, 0.0)
        b.add_saturable_inductor("L1", "sw", "out", 100e-6, 2.0, 5e-6)
        b.add_capacitor("C1", "out", "0", 20e-6)
        b.add_resistor("RL", "out", "0", 2.0)
        return b

    def run(b, switch_fn, chain=None):
        g, p = b.graph, b.pool
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build_lazy(dt)
        opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + 10 / f_sw, dt)
        if chain is None:
            return tv.run_transient(cache, g, p, opts, switch_fn)
        return tv.run_transient_with_chain(cache, g, p, opts, switch_fn, chain, dt)

    b = buck()
    native = run(b, tv.make_pwm_switch_fn(f_sw, duty, 0, b.graph.num_switches))
    chain = tv.CxxBlockChain()
    chain.add_pwm_generator(f_sw, duty=tv.CxxInputRef.const_value(duty), t=tv.CxxInputRef.time(), output="gate")
    b = buck()
    driven = run(b, tv.make_chain_switch_fn(chain, b.graph.num_switches, [("gate", 0)]), chain)
    i_idx = b.state_var_names().index("I(L1)")
    i_native, i_chain = native.states[:, i_idx], driven.states[:, i_idx]
    # The core saturates: the peaks far exceed the 2 A at which the inductance starts to fall.
    assert np.max(i_native) > 10.0
    # The chain's gate is evaluated at the step's time, like the native PWM: the two runs are the same run.
    assert np.max(np.abs(i_chain - i_native)) <= 1e-12 * np.max(np.abs(i_native))


# ---------------------------------------------------------------------------------------------------------
# Control and plant blocks in one chain: a PI speed loop chopping a DC motor's armature

def test_pi_speed_loop_holds_a_dc_motor_at_its_setpoint():
    vdc, ra, la, ke, kt, j, b_fric, w_ref = 48.0, 1.0, 1e-3, 0.1, 0.1, 1e-3, 1e-3, 200.0
    R = tv.CxxInputRef
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "in", "0", vdc)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_diode("D1", "0", "sw", 1e3, 1e-9, 0.0)
    b.add_resistor("Ra", "sw", "a", ra)
    b.add_inductor("La", "a", "e", la)
    b.add_voltage_source("Vemf", "e", "0", 0.0)
    i_arm = state_index(b, "La", "L")
    chain = tv.CxxBlockChain()
    chain.add_dc_motor(j, b_fric, 0.0, ra, la, ke, kt, i_arm, state_index(b, "Vemf", "V"), "w", "th")
    chain.add_pi_controller(0.01, 0.2, 0.0, 1.0, R.const_value(w_ref), R.channel("w"), R.dt(), "duty")
    chain.add_pwm_generator(10e3, duty=R.channel("duty"), t=R.time(), output="gate")
    chain.record_channel("w")
    dt = 2e-6
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    # No b_extra_fn: the motor's back-EMF reaches the circuit through the chain's own source vector.
    res = tv.run_transient_with_chain(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + 0.6, dt),
                                      tv.make_chain_switch_fn(chain, g.num_switches, [("gate", 0)]), chain, dt)
    last_ms = 500  # five PWM periods
    w = chain.get_channel_history("w")[-last_ms:]
    # The integral action removes the speed error; the torque balance fixes the armature current at B·ω/Kt.
    assert np.mean(w) == pytest.approx(w_ref, rel=1e-3)
    assert np.mean(res.states[-last_ms:, i_arm]) == pytest.approx(b_fric * w_ref / kt, rel=5e-3)
