"""Machine, switchgear and thermal blocks driving circuits through a block chain, against analytic values; the
argument rules of their adders."""
import math
import re
import warnings

import numpy as np
import pytest

import _tarvex as tv

R = tv.CxxInputRef


def run_with_chain(b, chain, dt, t_end, num_switches=0, mapping=()):
    """Fixed-step run of builder b with the chain as observer and its injections as the source vector."""
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt)
    sw = tv.make_chain_switch_fn(chain, num_switches, list(mapping))
    return tv.run_transient_with_chain(cache, g, p, opts, sw, chain, dt,
                                       b_extra_fn=chain.make_b_extra_fn(p.state_size(g)))


def idx(b, name, kind):
    p, g = b.pool, b.graph
    bid = b.branch_id_of(name)
    return p.branch_var_id_for_inductor(bid, g) if kind == "L" else p.branch_var_id_for_source(bid, g)


def test_dc_motor_reaches_its_steady_speed():
    V, Ra, La, Ke, Kt, J, B = 12.0, 1.0, 1e-3, 0.1, 0.1, 1e-3, 1e-3
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vs", "in", "0", V)
    b.add_resistor("Ra", "in", "a", Ra)
    b.add_inductor("La", "a", "e", La)
    b.add_voltage_source("Vemf", "e", "0", 0.0)  # back-EMF, set by the block
    chain = tv.CxxBlockChain()
    chain.add_dc_motor(J, B, 0.0, Ra, La, Ke, Kt, idx(b, "La", "L"), idx(b, "Vemf", "V"), "w", "th")
    res = run_with_chain(b, chain, 2e-5, 1.0)
    w_ss = V * Kt / (Ra * B + Ke * Kt)
    assert chain.get_channel("w") == pytest.approx(w_ss, rel=5e-3)
    # The armature current settles where the torque balances friction.
    assert res.states[-1, idx(b, "La", "L")] == pytest.approx(B * w_ss / Kt, rel=5e-3)


def test_induction_motor_slip_matches_the_equivalent_circuit():
    p_pairs, Rs, Ls, Lr, Lm, Rr, J, B, T_L = 2, 0.5, 0.05, 0.05, 0.048, 0.4, 0.01, 1e-3, 8.0
    f, V = 50.0, 100.0
    sigma_ls = Ls - Lm * Lm / Lr
    b = tv.CircuitBuilder()
    for k, ph in enumerate("abc"):
        b.add_sine_voltage_source(f"V{ph}", ph, "0", 0.0, V, f, math.pi / 2 - k * 2 * math.pi / 3)
        b.add_resistor(f"Rs{ph}", ph, f"{ph}1", Rs)
        b.add_inductor(f"L{ph}", f"{ph}1", f"{ph}2", sigma_ls)
        b.add_voltage_source(f"E{ph}", f"{ph}2", "0", 0.0)
    chain = tv.CxxBlockChain()
    chain.add_induction_motor(J, B, T_L, Rs, Ls, Rr, Lr, Lm, p_pairs,
                              [idx(b, f"L{ph}", "L") for ph in "abc"], [idx(b, f"E{ph}", "V") for ph in "abc"],
                              "w", "th", torque_channel="T", slip_channel="slip")
    run_with_chain(b, chain, 1e-5, 0.6)

    ws = 2 * math.pi * f
    a, bb, kr = Rr / Lr, Lm * Rr / Lr, Lm / Lr

    def torque(w_slip):
        z = Rs + 1j * ws * sigma_ls + 1j * ws * kr * bb / (a + 1j * w_slip)
        i2 = (V / abs(z)) ** 2
        return 1.5 * p_pairs * kr * bb * i2 * w_slip / (a * a + w_slip * w_slip)

    # Bisect below the pull-out slip, where the torque rises with slip.
    grid = np.linspace(1e-6, ws, 20001)
    lo, hi = 1e-6, grid[int(np.argmax([torque(x) for x in grid]))]
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if torque(mid) < T_L + B * (ws - mid) / p_pairs:
            lo = mid
        else:
            hi = mid
    slip_eq = lo / ws
    slip_sim = (ws - p_pairs * chain.get_channel("w")) / ws
    # The back-EMF enters one step late: the error is first order in dt (2.0 % at 2e-5 s, 1.0 % at 1e-5 s).
    assert slip_sim == pytest.approx(slip_eq, rel=0.015)
    assert chain.get_channel("T") == pytest.approx(T_L + B * chain.get_channel("w"), rel=0.02)
    assert 0.0 < chain.get_channel("slip") <= 1.0


def thyristor_rl_circuit(Vm, f, Rl, Ll, alpha, gate_duty, i_holding, r_snubber=None):
    """Sine source, a switch driven by a chain's thyristor (channel "on", recorded), an R-L load; the gate is a
    pulse of gate_duty periods at alpha (rad) of every period. Returns the builder, the chain and the index of the
    load current."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vac", "ac", "0", 0.0, Vm, f)
    b.add_switch("S1", "ac", "k", 1e3, 1e-9)
    if r_snubber is not None:
        b.add_resistor("Rsnub", "ac", "k", r_snubber)
    b.add_resistor("Rl", "k", "m", Rl)
    b.add_inductor("Ll", "m", "0", Ll)
    i_idx = idx(b, "Ll", "L")
    chain = tv.CxxBlockChain()
    chain.add_pwm_generator(f, phase=1.0 - alpha / (2 * math.pi), duty=R.const_value(gate_duty), t=R.time(),
                            output="gate")
    chain.add_thyristor(R.channel("gate"), R.node_idx(i_idx), "on", i_holding)
    chain.record_channel("on")
    return b, chain, i_idx


def test_thyristor_fires_on_its_gate_and_stops_at_current_zero():
    f, V, Rl, Ll, i_hold = 50.0, 100.0, 10.0, 20e-3, 1e-3
    T, alpha = 1.0 / f, math.pi / 3
    # Gate pulses of 0.5 ms at alpha = 60° of every period.
    b, chain, i_idx = thyristor_rl_circuit(V, f, Rl, Ll, alpha, 0.025, i_hold, r_snubber=1e4)
    dt = 1e-6
    res = run_with_chain(b, chain, dt, 1.5 * T, num_switches=1, mapping=[("on", 0)])
    t, i = np.asarray(res.times), res.states[:, i_idx]
    on = chain.get_channel_history("on")

    assert np.all(on[t < alpha / (2 * math.pi * f) - dt] == 0.0)
    t_fire = t[np.argmax(on > 0.5)]
    assert t_fire == pytest.approx(alpha / (2 * math.pi * f), abs=2 * dt)
    # Look for the turn-off after the gate pulse, which would re-fire a dropped latch.
    t_off = t[np.argmax((on < 0.5) & (t > t_fire + 0.025 * T))]
    # Extinction angle of the R-L load: sin(b - phi) = sin(alpha - phi)·exp(-(b - alpha)/tan(phi)).
    w = 2 * math.pi * f
    phi = math.atan(w * Ll / Rl)
    lo, hi = math.pi, 2 * math.pi
    g = lambda x: math.sin(x - phi) - math.sin(alpha - phi) * math.exp(-(x - alpha) / math.tan(phi))
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if g(mid) > 0 else (lo, mid)
    assert t_off == pytest.approx(lo / w, abs=0.1e-3)
    assert t_off > T / 2  # the inductor carries the current past the voltage zero
    blocked = (t > t_off + 1e-4) & (t < T + alpha / w - dt)
    assert np.all(np.abs(i[blocked]) < 0.02)  # snubber leakage only until the next gate pulse
    assert on[-1] == 1.0  # fired again in the second period


def phase_controlled_rl_current(Vm, w, R, L, alpha):
    """Analytic current of a thyristor-fed R-L load fired at alpha (rad): i(wt) as a function, the extinction angle
    beta (where it returns to zero, between pi and 2 pi) and the peak angle and value."""
    Z, phi = math.hypot(R, w * L), math.atan2(w * L, R)

    def i(th):
        return Vm / Z * (math.sin(th - phi) - math.sin(alpha - phi) * math.exp(-(th - alpha) / math.tan(phi)))

    def root(f, lo, hi):  # bisection on a sign change
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            lo, hi = (mid, hi) if (f(mid) > 0) == (f(lo) > 0) else (lo, mid)
        return 0.5 * (lo + hi)

    beta = root(i, math.pi, 2 * math.pi)
    # Peak where di/dth = 0: cos(th - phi) + sin(alpha - phi)/tan(phi)·exp(...) = 0, on the rising side of beta.
    d = lambda th: math.cos(th - phi) + math.sin(alpha - phi) / math.tan(phi) * math.exp(-(th - alpha) / math.tan(phi))
    th_peak = root(d, alpha + 1e-9, beta)
    return i, beta, th_peak, i(th_peak), root


@pytest.mark.parametrize("i_holding", [0.0, 0.05, 2.0], ids=["hold_0", "hold_50mA", "hold_2A"])
def test_thyristor_follows_the_analytic_phase_controlled_rl_current(i_holding):
    # 230 V rms, 50 Hz into 5 ohm + 50 mH, fired at 90 degrees by a 1 ms gate pulse. The thyristor must conduct
    # from the firing angle until its current falls to i_holding (the extinction angle for a small one), never
    # drop out while gated (a 50 mA hold used to chop it 1, 0, 1, 0 from the first step) and never carry reverse
    # current (a sampled current that stepped across zero used to keep it on to -15 A).
    f, Vm, Rl, Ll, alpha, dt = 50.0, 230.0 * math.sqrt(2.0), 5.0, 50e-3, math.pi / 2, 1e-6
    w = 2 * math.pi * f
    b, chain, i_idx = thyristor_rl_circuit(Vm, f, Rl, Ll, alpha, 0.05, i_holding)
    res = run_with_chain(b, chain, dt, 1.0 / f, num_switches=1, mapping=[("on", 0)])
    t, i = np.asarray(res.times), res.states[:, i_idx]
    on = chain.get_channel_history("on")
    assert len(on) == len(t)

    # Fired once, at the firing angle; off from the release to the end of the period.
    edges = np.flatnonzero(np.diff(on) != 0.0)
    assert len(edges) == 2, "fires once and releases once (no chopping)"
    t_fire, t_off = t[edges[0] + 1], t[edges[1] + 1]
    assert w * t_fire == pytest.approx(alpha, abs=w * 2 * dt)

    # The switch conducts from the step after the one that fired it.
    i_an, beta, th_peak, i_peak, root = phase_controlled_rl_current(Vm, w, Rl, Ll, w * t_fire)
    th_release = root(lambda th: i_an(th) - i_holding, th_peak, beta)  # falling through i_holding
    assert w * t_off == pytest.approx(th_release, abs=w * 3 * dt)
    if i_holding < 0.1:
        assert math.degrees(beta) == pytest.approx(244.97, abs=0.01)  # well past the voltage zero
        assert w * t_off == pytest.approx(beta, abs=w * 30e-6)

    # The waveform while on, against the analytic one (1 mohm of switch resistance: 0.02 % of the load).
    conducting = (t > t_fire) & (t < t_off)
    want = np.array([i_an(w * tk) for tk in t[conducting]])
    np.testing.assert_allclose(i[conducting], want, atol=0.01 * i_peak)
    assert i_peak == pytest.approx(15.77, abs=0.01)  # 11.15 A for a 230 V amplitude (the current scales with Vm)
    assert i.max() == pytest.approx(i_peak, rel=2e-3)
    assert w * t[np.argmax(i)] == pytest.approx(th_peak, abs=0.01)
    # Never reverse while on, but for the one step in which a sampled block cannot yet see the zero crossing that
    # releases it: at most one step's change of the current at the extinction angle. Off, only the switch's
    # 1e-9 S leakage flows and the trapezoidal rule's decaying echo of the current the release cut.
    di_step = abs(i_an(beta + 1e-6) - i_an(beta - 1e-6)) / 2e-6 * w * dt
    leak = 1e-9 * Vm  # the open switch's leakage, already in the release sample
    assert i[(t > t_fire) & (t <= t_off)].min() >= -(1.1 * di_step if i_holding == 0.0 else 0.0) - leak
    assert np.all(np.abs(i[t > t_off + 1e-4]) < 1e-5 + 2e-4 * i_holding)


def test_fuse_opens_its_circuit_after_the_i2t():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "in", "0", 10.0)
    b.add_switch("S", "in", "a", 1e6, 1e-9)
    b.add_resistor("Rsnub", "in", "a", 1e3)
    b.add_inductor("L", "a", "b", 1e-7)
    b.add_resistor("Rl", "b", "0", 1.0)
    chain = tv.CxxBlockChain()
    chain.add_fuse(R.node_idx(idx(b, "L", "L")), 1.0, "ok")
    chain.record_channel("ok")
    res = run_with_chain(b, chain, 1e-5, 20e-3, num_switches=1, mapping=[("ok", 0)])
    t = chain.get_recording_times()
    t_open = t[np.argmax(chain.get_channel_history("ok") < 0.5)]
    assert t_open == pytest.approx(10e-3, abs=3e-5)
    assert abs(res.states[-1, idx(b, "L", "L")]) < 0.011


def test_thermal_rc_settles_at_p_times_r():
    b = tv.CircuitBuilder()
    b.add_resistor("Rth", "j", "0", 2.0)
    b.add_capacitor("Cth", "j", "0", 0.01)
    chain = tv.CxxBlockChain()
    chain.add_thermal_power_injection(R.const_value(10.0), b.node_id_of("j"), "P")
    res = run_with_chain(b, chain, 1e-4, 0.3)
    assert res.states[-1, b.node_id_of("j")] == pytest.approx(20.0, rel=1e-3)
    assert chain.get_channel("P") == 10.0


def test_plant_adder_arguments():
    c = tv.CxxBlockChain()
    with pytest.raises(TypeError):
        c.add_pmsm(1, 0, 0, 1, 1, 0.1, 2, [0, 1], [2, 3, 4], "w", "t")
    with pytest.raises(RuntimeError, match="^add_hysteretic_inductor_to_chain: removed\\."):
        c.add_hysteretic_inductor(4e5, 50, 5e-5, 0.2, 30, 100, 0.1, 1e-4, 0, 1)
    with pytest.raises(ValueError, match="inertia J"):
        c.add_induction_motor(0.0, 0, 0, 1, 1, 1, 1, 1, 2, [0, 1, 2], [3, 4, 5], "w", "t")
    with pytest.raises(ValueError, match="flux MRAS.*Lr"):
        c.add_flux_mras_observer(1.0, 0.1, 0.0, 0.1, v_alpha_channel="a", v_beta_channel="b", i_alpha_channel="c",
                                 i_beta_channel="d", omega_hat_channel="w")
    assert c.size() == 0

    c.add_sliding_mode_observer(Rs=1.0, Ls=1e-3, v_alpha_channel="va", v_beta_channel="vb", i_alpha_channel="ia",
                                i_beta_channel="ib", theta_hat_channel="th", omega_hat_channel="w")
    c.add_fuse(R.const_value(0.0), 1.0, "fuse", initial_intact=False)
    pm, bl = tv.CxxBlockChain(), tv.CxxBlockChain()
    args = (1.0, 0.0, 0.0, 1.0, 1e-3, 1.0, 1, [0, 1, 2], [0, 1, 2], "w", "t")
    pm.add_pmsm(*args)
    bl.add_bldc(*args)
    state = np.array([0.0, 1.0, -1.0])
    for ch in (c, pm, bl):
        ch.record_channel("w")
        ch.record_channel("t")
        obs = ch.make_step_observer(1e-4)
        obs(0.0, state)
        obs(1e-4, state)
    assert c.get_channel("w") == pytest.approx(2 * math.pi * 50.0)  # f_init_hz default, no inputs
    assert sorted(n for n in ("e_alpha_hat", "e_beta_hat") if c.get_channel(n) != 0.0) == []
    assert c.get_channel("fuse") == 0.0
    assert c.size() == 2
    # Same machine, same currents: only the back-EMF shape differs (sin vs clamped 2·sin). The second step's
    # back-EMF uses the speed and angle after the first step.
    for ch, shape in ((pm, lambda s: s), (bl, lambda s: max(-1.0, min(1.0, 2 * s)))):
        w1, th1 = ch.get_channel_history("w")[0], ch.get_channel_history("t")[0]
        assert w1 != 0.0
        e = ch.make_b_extra_fn(3)(0.0)
        for k in range(3):
            assert e[k] == pytest.approx(shape(-math.sin(th1 - k * 2 * math.pi / 3)) * -w1, rel=1e-12, abs=1e-18)


_OBS = dict(v_alpha_channel="va", v_beta_channel="vb", i_alpha_channel="ia", i_beta_channel="ib")


# The windings' resistance and inductance are circuit elements a machine block only keeps: any finite value,
# zero included, is accepted. A lossless stator (Rs = 0) is a model the observers run on.
@pytest.mark.parametrize("add", [
    lambda c: c.add_dc_motor(1, 0, 0, 0.0, 0.0, 0.1, 0.1, 0, 1, "w", "t"),
    lambda c: c.add_dc_motor(1, 0, 0, -1.0, -1e-3, 0.1, 0.1, 0, 1, "w", "t"),
    lambda c: c.add_pmsm(1, 0, 0, 0.0, 0.0, 0.1, 2, [0, 1, 2], [3, 4, 5], "w", "t"),
    lambda c: c.add_bldc(1, 0, 0, -0.5, 0.0, 0.1, 2, [0, 1, 2], [3, 4, 5], "w", "t"),
    lambda c: c.add_induction_motor(1, 0, 0, 0.0, 0.05, 0.4, 0.05, 0.048, 2, [0, 1, 2], [3, 4, 5], "w", "t"),
    lambda c: c.add_sliding_mode_observer(Rs=0.0, Ls=1e-3, theta_hat_channel="th", omega_hat_channel="w", **_OBS),
    lambda c: c.add_flux_mras_observer(0.0, 0.05, 0.05, 0.048, omega_hat_channel="w", **_OBS),
    # The stator inductance lives in the circuit; the block never reads it, so sigma*L_s or 0 are as good.
    lambda c: c.add_induction_motor(1, 0, 0, 0.5, 0.0025, 0.4, 0.05, 0.048, 2, [0, 1, 2], [3, 4, 5], "w", "t"),
    lambda c: c.add_induction_motor(1, 0, 0, 0.5, 0.0, 0.4, 0.05, 0.048, 2, [0, 1, 2], [3, 4, 5], "w", "t"),
], ids=["dc_zero", "dc_negative", "pmsm_zero", "bldc", "induction_rs_zero", "smo_rs_zero", "mras_rs_zero",
        "induction_ls_sigma", "induction_ls_zero"])
def test_machine_adders_accept_any_finite_winding_value_the_circuit_carries(add):
    c = tv.CxxBlockChain()
    add(c)
    assert c.size() == 1
    obs = c.make_step_observer(1e-4)
    for k in range(5):
        obs(k * 1e-4, np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0]))
    assert math.isfinite(c.get_channel("w"))


# A flux-MRAS observer divides by the leakage 1 - Lm^2/(Ls·Lr), which it reads (the netlist loader refuses the
# same machine as an induction_motor device).
@pytest.mark.parametrize("add, message", [
    (lambda c: c.add_flux_mras_observer(0.5, 0.5, 0.5, 0.75, omega_hat_channel="w", **_OBS),
     r"add_flux_mras_observer_to_chain \(flux MRAS observer\): unphysical leakage: Lm\^2=0.5625 must be < "
     r"Ls\*Lr=0.25"),
], ids=["mras"])
def test_induction_machine_blocks_refuse_a_machine_without_leakage(add, message):
    c = tv.CxxBlockChain()
    with pytest.raises(ValueError, match="^" + message + "$"):
        add(c)
    assert c.size() == 0


def dc_motor_circuit():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vs", "in", "0", 12.0)
    b.add_resistor("Ra", "in", "a", 1.0)
    b.add_inductor("La", "a", "e", 1e-3)
    b.add_voltage_source("Vemf", "e", "0", 0.0)
    return b


def outside(adder, what, idx, n, reads):
    done = "the block reads a current of 0.0 there" if reads else \
        "the source vector leaves that row out (the block acts on nothing there)"
    return (f"run_transient_with_chain: {adder} was given {what} = {idx}, outside the circuit's state of size {n}; "
            f"{done}")


DC = "add_dc_motor_to_chain (DC motor)"
# (adder call on a chain for the DC-motor circuit b with state size n, the RuntimeWarnings of a run).
# The adders take any index: a current read outside the state reads 0.0 (-1, the usual "no current", without a
# word), a source row outside it is left out of the source vector.
INDEX_CASES = [
    ("dc armature -1", lambda c, b, n: c.add_dc_motor(1e-3, 1e-3, 0.0, 1.0, 1e-3, 0.1, 0.1, -1, idx(b, "Vemf", "V"),
                                                     "w", "th"), lambda n: []),
    ("dc armature past the state",
     lambda c, b, n: c.add_dc_motor(1e-3, 1e-3, 0.0, 1.0, 1e-3, 0.1, 0.1, n, idx(b, "Vemf", "V"), "w", "th"),
     lambda n: [outside(DC, "armature_branch_var_idx", n, n, True)]),
    ("dc armature -3",
     lambda c, b, n: c.add_dc_motor(1e-3, 1e-3, 0.0, 1.0, 1e-3, 0.1, 0.1, -3, idx(b, "Vemf", "V"), "w", "th"),
     lambda n: [outside(DC, "armature_branch_var_idx", -3, n, True)]),
    ("dc back-EMF row past the state",
     lambda c, b, n: c.add_dc_motor(1e-3, 1e-3, 0.0, 1.0, 1e-3, 0.1, 0.1, idx(b, "La", "L"), n + 2, "w", "th"),
     lambda n: [outside(DC, "bemf_source_idx", n + 2, n, False)]),
    ("pmsm phase -1", lambda c, b, n: c.add_pmsm(1e-3, 0.0, 0.0, 1.0, 1e-3, 0.1, 2, [idx(b, "La", "L"), -1, -1],
                                                 [idx(b, "Vemf", "V"), n, n + 1], "w", "th"),
     lambda n: [outside("add_three_phase_motor_to_chain (PMSM)", f"bemf_source_idx[{k}]", n + k - 1, n, False)
                for k in (1, 2)]),
    ("bldc back-EMF row -5", lambda c, b, n: c.add_bldc(1e-3, 0.0, 0.0, 1.0, 1e-3, 0.1, 2, [-1, -1, -1],
                                                        [idx(b, "Vemf", "V"), n, -5], "w", "th"),
     lambda n: [outside("add_three_phase_motor_to_chain (BLDC)", "bemf_source_idx[1]", n, n, False),
                outside("add_three_phase_motor_to_chain (BLDC)", "bemf_source_idx[2]", -5, n, False)]),
    ("induction phase -2", lambda c, b, n: c.add_induction_motor(1e-3, 0.0, 0.0, 1, 1e-3, 1, 1e-3, 0.5e-3, 2,
                                                                 [-2, -1, -1], [idx(b, "Vemf", "V"), n, n], "w",
                                                                 "th"),
     lambda n: [outside("add_induction_motor_to_chain (induction motor)", "phase_inductor_idx[0]", -2, n, True)]
     + [outside("add_induction_motor_to_chain (induction motor)", f"bemf_source_idx[{k}]", n, n, False)
        for k in (1, 2)]),
    ("thermal junction -1", lambda c, b, n: c.add_thermal_power_injection(R.const_value(1.0), -1),
     lambda n: [outside("add_thermal_power_injection_to_chain (thermal power injection)", "junction_node_idx", -1,
                        n, False)]),
    ("resistive junction past the state",
     lambda c, b, n: c.add_resistive_power_injection(1.0, R.const_value(1.0), n),
     lambda n: [outside("add_resistive_power_injection_to_chain (resistive power injection)", "junction_node_idx",
                        n, n, False)]),
]


@pytest.mark.parametrize("add, warned", [c[1:] for c in INDEX_CASES], ids=[c[0] for c in INDEX_CASES])
def test_plant_adders_take_any_index_and_the_run_names_those_outside_the_state(add, warned):
    b = dc_motor_circuit()
    n = b.pool.state_size(b.graph)
    chain = tv.CxxBlockChain()
    add(chain, b, n)
    assert chain.size() == 1
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = tv.run_transient_with_chain(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 5e-3, 1e-4),
                                          tv.make_chain_switch_fn(chain, 0, []), chain, 1e-4)
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == warned(n)
    assert np.all(np.isfinite(res.states))


def test_block_positions_outside_the_state_read_zero_and_write_nothing():
    # 12 V through 1 ohm and 1 mH into the back-EMF source the motor block drives.
    b = dc_motor_circuit()
    n = b.pool.state_size(b.graph)
    i_arm, e_row = idx(b, "La", "L"), idx(b, "Vemf", "V")
    cases = [(n, e_row), (-1, e_row), (i_arm, n + 2), (i_arm, -4)]
    for armature, bemf in cases:
        chain = tv.CxxBlockChain()
        chain.add_dc_motor(1e-3, 1e-3, 0.0, 1.0, 1e-3, 0.1, 0.1, armature, bemf, "w", "th")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            res = run_with_chain(b, chain, 1e-5, 20e-3)
        current = res.states[:, i_arm]
        if armature != i_arm:
            # The block reads no current, so it makes no torque: the shaft stays at rest, no back-EMF.
            assert chain.get_channel("w") == 0.0
        else:
            # No back-EMF reaches the circuit, whatever the shaft does: the current settles at V/R_a.
            assert chain.get_channel("w") > 1.0
        assert current[-1] == pytest.approx(12.0, rel=1e-3)
        if bemf != e_row:
            # The block did write its row, and the chain's source vector left it out.
            with pytest.warns(RuntimeWarning, match=f"^BlockChain::make_b_extra_fn: {re.escape(DC)} was given "
                                                    f"bemf_source_idx = {bemf}, outside"):
                source = chain.make_b_extra_fn(n)
            np.testing.assert_array_equal(source(0.0), np.zeros(n))


def test_chain_run_without_a_source_function_uses_the_chains_own():
    # The steady speed of test_dc_motor_reaches_its_steady_speed, with b_extra_fn left out: the back-EMF must still
    # reach the circuit (open loop, the motor would run up to V·Kt/(Ra·B) instead, four times faster).
    V, Ra, Ke, Kt, J, B = 12.0, 1.0, 0.1, 0.1, 1e-3, 1e-3
    b = dc_motor_circuit()
    chain = tv.CxxBlockChain()
    chain.add_dc_motor(J, B, 0.0, Ra, 1e-3, Ke, Kt, idx(b, "La", "L"), idx(b, "Vemf", "V"), "w", "th")
    dt = 2e-5
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    tv.run_transient_with_chain(cache, g, p, tv.SimulationOptions(0.25 * dt, 0.25 * dt + 1.0, dt),
                                tv.make_chain_switch_fn(chain, 0, []), chain, dt)
    assert chain.get_channel("w") == pytest.approx(V * Kt / (Ra * B + Ke * Kt), rel=5e-3)


@pytest.mark.parametrize("delta", [1e-17, 1e-16, 4e-16, 5e-16, 1e-15, 1e-9, 0.1])
def test_sliding_mode_observer_angle_below_zero_wraps_below_two_pi(delta):
    # With no inputs the angle advances by 2*pi*f_init_hz*h per call: a speed that moves it by -delta from 0 stores
    # 2*pi - delta, and never 2*pi itself, which is where a remainder below half an ulp of 2*pi once rounded to.
    two_pi, h = 6.283185307179586, 1e-4
    c = tv.CxxBlockChain()
    c.add_sliding_mode_observer(1.0, 1e-3, f_init_hz=-delta / (two_pi * h), v_alpha_channel="va",
                                v_beta_channel="vb", i_alpha_channel="ia", i_beta_channel="ib",
                                theta_hat_channel="th", omega_hat_channel="om")
    c.make_step_observer(h)(0.0, np.zeros(1))
    theta = c.get_channel("th")
    assert 0.0 <= theta < two_pi
    assert theta == pytest.approx(two_pi - delta, rel=0, abs=math.ulp(two_pi))
