"""What correct callers rely on: a run's own callbacks read the chain it drives and set its channels; machine
windings the block never reads take any finite value; the integrator name is the caller's; a low-pass with
tau <= 0 passes its input; a thyristor works whichever way round its current is measured."""
import math
import threading

import numpy as np
import pytest

import _tarvex as tv
from conftest import half_bridge

R = tv.CxxInputRef

# Half-bridge (S1 in->sw, S2 sw->0) into L = 1 mH and R = 2 ohm, under a PI current loop through a 20 kHz PWM.
VDC, L_LOAD, R_LOAD, F_PWM, DT = 48.0, 1e-3, 2.0, 20e3, 1e-6
T0 = 0.25 * DT  # keeps carrier edges away from sample times


def current_loop(b, iref):
    i_idx = b.pool.branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph)
    c = tv.CxxBlockChain()
    c.set_channel("iref", iref)
    c.add_pi_controller(20.0 / VDC, 2e4 / VDC, 0.0, 1.0, R.channel("iref"), R.node_idx(i_idx), R.dt(), "duty")
    c.add_pwm_generator(F_PWM, duty=R.channel("duty"), t=R.time(), output="g_hi")
    c.add_math_block("sub", R.const_value(1.0), R.channel("g_hi"), "g_lo")
    c.record_channel("duty")
    return c, i_idx


def gates_read_from(chain):
    # A Python switch function that reads the controller's outputs: the same masks as make_chain_switch_fn.
    def sw(t):
        m = tv.SwitchStateMask(2)
        m.set(0, chain.get_channel("g_hi") > 0.5)
        m.set(1, chain.get_channel("g_lo") > 0.5)
        return m
    return sw


def loop_run(duration, via, callback=None):
    """The current loop run for `duration`, its switches from a Python function reading the chain (`via` names the
    run: "with_chain" or "observer"), or natively ("native"). callback(chain, t) runs inside the run's own switch
    function. Returns (states, times, chain, i_idx)."""
    b = half_bridge(VDC, L_LOAD, R_LOAD)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(T0, T0 + duration, DT)
    chain, i_idx = current_loop(b, 2.0)
    if via == "native":
        sw = tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)])
    else:
        read = gates_read_from(chain)

        def sw(t):
            if callback is not None:
                callback(chain, t)
            return read(t)
    if via == "observer":
        res = tv.run_transient(cache, g, p, opts, sw, step_observer=chain.make_step_observer(DT))
    else:
        res = tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT)
    return res.states, np.asarray(res.times), chain, i_idx


@pytest.mark.parametrize("via", ["with_chain", "observer"])
def test_a_switch_function_reading_the_chain_gives_the_native_schedules_answer(via):
    states, _, chain, _ = loop_run(3e-4, via)
    native, _, native_chain, _ = loop_run(3e-4, "native")
    np.testing.assert_array_equal(states, native)
    np.testing.assert_array_equal(chain.get_channel_history("duty"), native_chain.get_channel_history("duty"))


def test_set_channel_from_the_runs_own_callback_steers_the_loop():
    # From 2 ms on the callback raises the reference to 3 A and, once, creates 64 new channels (the map rehashes
    # while the blocks hold the addresses of theirs). The loop settles on the new reference: the mean current
    # over the last four PWM periods is 3 A within 2 % (the ripple averages out; the PI leaves no offset).
    def callback(chain, t):
        if t >= 2e-3 and chain.get_channel("iref") != 3.0:
            chain.set_channel("iref", 3.0)
            for k in range(64):
                chain.set_channel(f"note{k}", float(k))

    states, t, chain, i_idx = loop_run(6e-3, "with_chain", callback)
    last = t > t[-1] - 4.0 / F_PWM
    assert states[last, i_idx].mean() == pytest.approx(3.0, rel=0.02)
    before = (t > 2e-3 - 4.0 / F_PWM) & (t < 2e-3)
    assert states[before, i_idx].mean() == pytest.approx(2.0, rel=0.02)
    assert chain.get_channel("note63") == 63.0


def test_a_history_read_from_the_runs_own_callback_is_a_copy():
    taken = []

    def callback(chain, t):
        if not taken and t > 1e-4:
            taken.append((chain.get_channel_history("duty"), chain.get_recording_times(), chain.size()))

    _, t, chain, _ = loop_run(3e-4, "with_chain", callback)
    duty, times, size = taken[0]
    assert size == 3 and 0 < duty.size == times.size < t.size
    full = chain.get_channel_history("duty")
    np.testing.assert_array_equal(duty, full[:duty.size])  # what the run recorded up to then, not a view
    assert times[-1] < t[-1]


def induction_motor(L_s):
    c = tv.CxxBlockChain()
    c.add_induction_motor(0.02, 0, 0, 0.45, L_s, 0.4, 0.078, 0.075, 2, [0, 1, 2], [3, 4, 5], "w", "th",
                          torque_channel="T")
    return c


@pytest.mark.parametrize("L_s", [0.0046, 0.0, -1.0, 0.08], ids=["sigma_Ls", "zero", "negative", "self_inductance"])
def test_the_induction_motor_block_never_reads_L_s(L_s):
    # sigma·L_s = 4.6 mH is what the circuit carries; L_m^2 = 5.6e-3 > L_s·L_r for it. The block's outputs do not
    # depend on L_s at all: the same currents give the same torque and speed as with the stator self-inductance.
    got, ref = induction_motor(L_s), induction_motor(0.08)
    x = np.array([10.0, -5.0, -5.0, 0.0, 0.0, 0.0])
    for chain in (got, ref):
        obs = chain.make_step_observer(1e-4)
        for k in range(50):
            obs(k * 1e-4, np.roll(x, k % 3) * np.r_[1, 1, 1, 0, 0, 0])
    assert got.get_channel("w") == ref.get_channel("w") != 0.0
    assert got.get_channel("T") == ref.get_channel("T")


NETLIST = """circuit:
  devices:
    - {type: voltage_source, name: V1, from: a, to: 0, V: 1}
    - {type: resistor, name: R1, from: a, to: b, R: 1000}
    - {type: capacitor, name: C1, from: b, to: 0, C: 1e-6}
simulation: {t_end: 2e-4, dt: 1e-6, integrator: %s}
"""


@pytest.mark.parametrize("name", ["rk45", "kernel", "my own label"])
def test_any_integrator_name_is_kept_and_read_by_no_run(name):
    lc = tv.load_yaml_string(NETLIST % (f'"{name}"'))
    assert lc.options.integrator == name
    opts = tv.SimulationOptions(0.0, 2e-4, 1e-6)
    opts.integrator = name
    assert opts.integrator == name
    b = lc.builder
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    res = tv.run_transient(cache, b.graph, b.pool, opts, lambda t: tv.SwitchStateMask(0))
    ref_opts = tv.SimulationOptions(0.0, 2e-4, 1e-6)
    ref = tv.run_transient(cache, b.graph, b.pool, ref_opts, lambda t: tv.SwitchStateMask(0))
    np.testing.assert_array_equal(res.states, ref.states)
    # The RC from 0 V: 1 - exp(-t/RC) within 1e-3 V (the first step's half-step loss is 5e-4 V).
    v_b = res.states[:, b.node_id_of("b")]
    np.testing.assert_allclose(v_b, 1.0 - np.exp(-np.asarray(res.times) / 1e-3), atol=1e-3)


@pytest.mark.parametrize("tau", [-1.0, 0.0, -1e-9], ids=["minus_one", "zero", "tiny_negative"])
def test_a_low_pass_with_tau_at_or_below_zero_passes_its_input(tau):
    c = tv.CxxBlockChain()
    c.add_first_order_lpf(tau, R.time(), R.dt(), "y")
    obs = c.make_step_observer(1e-3)
    for k in range(5):
        obs(0.37 * k, np.zeros(1))
        assert c.get_channel("y") == 0.37 * k
    block = tv.CxxFirstOrderLowPass()
    block.tau = tau
    assert block.update(2.5, 1e-3) == 2.5


# --- the thyristor, whichever way its current is measured ----------------------------------------------------------

@pytest.mark.parametrize("orientation", [1.0, -1.0], ids=["forward", "reversed"])
def test_thyristor_latch_sequence_is_the_same_for_both_orientations(orientation):
    # Gate 1/1/0/0/0/0 with |i| 0/2/5/1/0.01/0 and a 50 mA holding current: on while gated, held by the current,
    # released below 50 mA. Measured the other way round it used to release at once: [1, 0, 0, 0, 0, 0].
    c = tv.CxxBlockChain()
    c.add_thyristor(R.channel("g"), R.channel("i"), "on", 0.05)
    obs = c.make_step_observer(1.0)
    out = []
    for k, (g, i) in enumerate(zip([1, 1, 0, 0, 0, 0], [0, 2, 5, 1, 0.01, 0])):
        c.set_channel("g", g)
        c.set_channel("i", orientation * i)
        obs(float(k), np.zeros(1))
        out.append(c.get_channel("on"))
    assert out == [1, 1, 1, 1, 0, 0]


def phase_controlled_rl(Vm, w, Rl, Ll, alpha):
    """Analytic load current of a thyristor fired at alpha (rad) into R-L from Vm·sin(wt), and the extinction angle
    beta in (pi, 2 pi): i = Vm/Z·(sin(th - phi) - sin(alpha - phi)·exp(-(th - alpha)/tan(phi)))."""
    Z, phi = math.hypot(Rl, w * Ll), math.atan2(w * Ll, Rl)

    def i(th):
        return Vm / Z * (math.sin(th - phi) - math.sin(alpha - phi) * math.exp(-(th - alpha) / math.tan(phi)))

    lo, hi = math.pi, 2 * math.pi  # i > 0 at pi, < 0 at 2 pi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if i(mid) > 0 else (lo, mid)
    return i, 0.5 * (lo + hi)


def thyristor_run(orientation, dt=2e-6):
    """100 V, 50 Hz through a thyristor-driven switch into 10 ohm + 20 mH, fired by a 0.5 ms gate pulse at 60
    degrees of each period, for 1.5 periods. The thyristor reads the inductor current, whose branch is added
    from "m" to ground (orientation 1) or from ground to "m" (-1). Returns t, the load current, the latch output."""
    f, Vm, Rl, Ll, alpha = 50.0, 100.0, 10.0, 20e-3, math.pi / 3
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vac", "ac", "0", 0.0, Vm, f)
    b.add_switch("S1", "ac", "k", 1e3, 1e-9)
    b.add_resistor("Rl", "k", "m", Rl)
    if orientation > 0:
        b.add_inductor("Ll", "m", "0", Ll)
    else:
        b.add_inductor("Ll", "0", "m", Ll)
    g, p = b.graph, b.pool
    i_idx = p.branch_var_id_for_inductor(b.branch_id_of("Ll"), g)
    chain = tv.CxxBlockChain()
    chain.add_pwm_generator(f, phase=1.0 - alpha / (2 * math.pi), duty=R.const_value(0.025), t=R.time(),
                            output="gate")
    chain.add_thyristor(R.channel("gate"), R.node_idx(i_idx), "on", 1e-3)
    chain.record_channel("on")
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + 1.5 / f, dt)
    res = tv.run_transient_with_chain(cache, g, p, opts, tv.make_chain_switch_fn(chain, 1, [("on", 0)]), chain, dt)
    return np.asarray(res.times), orientation * res.states[:, i_idx], chain.get_channel_history("on")


@pytest.mark.parametrize("orientation", [1.0, -1.0], ids=["forward", "reversed"])
def test_phase_controlled_thyristor_matches_the_analytic_current_either_way_round(orientation):
    f, Vm, Rl, Ll, alpha, dt = 50.0, 100.0, 10.0, 20e-3, math.pi / 3, 2e-6
    w = 2 * math.pi * f
    t, i, on = thyristor_run(orientation, dt)
    edges = np.flatnonzero(np.diff(on) != 0.0)
    # Fires at alpha, releases near beta, fires again at 2 pi + alpha.
    assert len(edges) == 3, edges
    t_fire, t_off, t_refire = t[edges + 1]
    assert w * t_fire == pytest.approx(alpha, abs=w * 2 * dt)
    i_an, beta = phase_controlled_rl(Vm, w, Rl, Ll, w * t_fire)
    # Carried past the voltage zero by the inductor: scipy's brentq on the same equation at alpha = 60 degrees
    # gives 211.746 degrees; the firing sample moves alpha by at most 0.04 degrees.
    assert math.degrees(beta) == pytest.approx(211.746, abs=0.1)
    assert w * t_off == pytest.approx(beta, abs=w * 20e-6)
    assert w * t_refire == pytest.approx(2 * math.pi + alpha, abs=w * 2 * dt)
    # While on, the current follows the analytic one within 1 % of its peak (the switch's 1 mohm is 0.01 % of
    # the load); off, it is the 1e-9 S leakage only.
    conducting = (t > t_fire) & (t < t_off)
    want = np.array([i_an(w * tk) for tk in t[conducting]])
    i_peak = max(want)
    np.testing.assert_allclose(i[conducting], want, atol=0.01 * i_peak)
    assert np.all(np.abs(i[(t > t_off + 1e-4) & (t < t_refire)]) < 1e-5)


def test_both_orientations_give_the_same_conduction_intervals():
    t, i_fwd, on_fwd = thyristor_run(1.0)
    _, i_rev, on_rev = thyristor_run(-1.0)
    np.testing.assert_array_equal(on_fwd, on_rev)
    np.testing.assert_allclose(i_fwd, i_rev, atol=1e-9 * np.abs(i_fwd).max())


def test_an_adapter_is_read_from_its_runs_own_callback_and_refused_elsewhere(rc_circuit):
    # The builder run's switch function reads the adapter it runs over: the mask and the entry count. Changing
    # the mask, or reading from another thread, stays refused while the run holds it.
    b = rc_circuit()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    closed = tv.SwitchStateMask(1)
    closed.set(0, True)
    seen = {}

    def other_thread():
        try:
            ad.current_mask()
            seen["other"] = None
        except RuntimeError as e:
            seen["other"] = str(e)

    def sw(t):
        seen["calls"] = seen.get("calls", 0) + 1
        if seen["calls"] == 2:  # the first call gives the run its first mask
            seen["read"] = (ad.current_mask(), ad.num_cached_masks)
            try:
                ad.set_mask(closed)
                seen["set"] = None
            except RuntimeError as e:
                seen["set"] = str(e)
            th = threading.Thread(target=other_thread)
            th.start()
            th.join()
        return closed

    res = tv.run_bdf2_native_builder(ad, sw, np.zeros(1), 2e-5, h_fixed=1e-6)
    mask_read, count = seen["read"]
    assert mask_read.size == 1 and mask_read.get(0) and count >= 1  # the mask the run set from the first call
    for key in ("set", "other"):
        assert seen[key] is not None and "the adapter is in use by a running simulation" in seen[key], seen
    # The run itself went on: the switch closed, the capacitor charges towards 1 V.
    assert 0.0 < res["states"][-1, 0] < 1.0
