"""A 20-block controller around a half-bridge R-L converter, 1e6 steps, three ways in one run:

  native   run_transient_with_chain, chain switch schedule evaluated natively (no interpreter per step)
  python   the same 20 blocks as a Python step observer (Cxx* block objects + Python arithmetic) and a Python
           switch_fn: a controller written in Python
  bridged  the chain's own observer handed to run_transient (chain.make_step_observer), which recognises it,
           holds the chain and runs it natively too

plus the bare converter under a NativePwm2Switch for the run's own cost. All controller variants must give the
same states; the printed ratios are python/native and bridged/native.

    PYTHONPATH=build/release python3 bench/bench_chain.py [steps]
"""
import collections
import math
import sys
import time

import numpy as np

import _tarvex as tv

R = tv.CxxInputRef
VDC, L, RL, F_PWM, DT = 48.0, 1e-3, 2.0, 20e3, 1e-6
T0 = 0.25 * DT
KP, KI, IREF = 20.0 / VDC, 2e4 / VDC, 5.0
W50 = 2 * math.pi * 50


def half_bridge():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "in", "0", VDC)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "sw", "0", 1e3, 1e-9)
    b.add_inductor("L1", "sw", "out", L)
    b.add_resistor("R1", "out", "0", RL)
    return b


def setup(steps):
    b = half_bridge()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(T0, T0 + (steps - 1) * DT, DT)
    opts.store_every = 1000
    i_idx = p.branch_var_id_for_inductor(b.branch_id_of("L1"), g)
    return b, cache, g, p, opts, i_idx


def build_chain(i_idx):
    c = tv.CxxBlockChain()
    ch, k = R.channel, R.const_value
    c.add_first_order_lpf(1e-5, R.node_idx(i_idx), R.dt(), "i_f")
    c.add_moving_average(8, R.node_idx(i_idx), "i_avg")
    c.add_gain(1.0, ch("i_f"), "i_meas")
    c.add_integrator(1.0, 0.0, IREF, k(5000.0), R.dt(), "ref")
    c.add_subtract(ch("ref"), ch("i_meas"), "err")
    c.add_pi_controller(KP, KI, 0.0, 1.0, ch("ref"), ch("i_meas"), R.dt(), "u")
    c.add_differentiator(0.0, ch("i_meas"), R.dt(), "di")
    c.add_gain(-1e-6, ch("di"), "di_k")
    c.add_sum(a=ch("u"), b=ch("di_k"), output="u2")
    c.add_limiter(0.0, 1.0, ch("u2"), "duty")
    c.add_pwm_generator(F_PWM, duty=ch("duty"), t=R.time(), output="g_hi")
    c.add_math_block("sub", k(1.0), ch("g_hi"), "g_lo")
    c.add_integrator(W50, -1e300, 1e300, k(1.0), R.dt(), "th")
    c.add_inverse_park(ch("duty"), k(0.0), ch("th"), "va", "vb")
    c.add_pll(50.0, 200.0, 2e4, ch("va"), ch("vb"), R.dt(), "pth", "pw", "pf")
    c.add_park(ch("va"), ch("vb"), ch("pth"), "vd", "vq")
    c.add_inverse_clarke(ch("va"), ch("vb"), output_a="a", output_b="b", output_c="c")
    c.add_clarke(ch("a"), ch("b"), ch("c"), "al", "be", "ze")
    c.add_svm(1.0, ch("al"), ch("be"), "da", "db", "dc")
    c.add_math_block("abs", ch("err"), k(0.0), "abs_err")
    assert c.size() == 20
    return c


def python_controller(i_idx):
    """The same 20 blocks, evaluated in Python each step."""
    lpf = tv.CxxFirstOrderLowPass()
    lpf.tau = 1e-5
    window, buf, acc = 8, collections.deque(), [0.0]
    gain = tv.CxxGain()
    ramp = tv.CxxIntegrator()
    ramp.output_min, ramp.output_max = 0.0, IREF
    pi = tv.CxxPIController()
    pi.Kp, pi.Ki, pi.output_min, pi.output_max = KP, KI, 0.0, 1.0
    diff = {"first": True, "prev": 0.0}
    gain_d = tv.CxxGain()
    gain_d.k = -1e-6
    lim = tv.CxxLimiter()
    lim.min_v, lim.max_v = 0.0, 1.0
    pwm = tv.CxxPwmGenerator()
    pwm.frequency = F_PWM
    angle = tv.CxxIntegrator()
    angle.gain, angle.output_min, angle.output_max = W50, -1e300, 1e300
    ipark, park, clarke = tv.CxxInverseParkTransform(), tv.CxxParkTransform(), tv.CxxClarkeTransform()
    pll = tv.CxxPLL()
    pll.Kp, pll.Ki = 200.0, 2e4
    svm = tv.CxxSpaceVectorModulator()
    gate = [0.0, 0.0]
    s32 = 0.8660254037844386

    def observer(t, x):
        i = x[i_idx]
        i_f = lpf.update(i, DT)
        buf.append(i)
        acc[0] = i + acc[0]
        if len(buf) > window:
            acc[0] -= buf.popleft()
        _i_avg = acc[0] / len(buf)
        i_meas = gain.update(i_f)
        ref = ramp.update(5000.0, DT)
        err = ref - i_meas
        u = pi.update(ref, i_meas, DT)
        if diff["first"]:
            diff["prev"], diff["first"], di = i_meas, False, 0.0
        else:
            di = (i_meas - diff["prev"]) / DT
            diff["prev"] = i_meas
        di_k = gain_d.update(di)
        u2 = (1.0 * di_k + 1.0 * u) + 0.0 * 0.0
        duty = lim.update(u2)
        g_hi = pwm.update(duty, t)
        g_lo = 1.0 - g_hi
        th = angle.update(1.0, DT)
        va, vb = ipark.update(duty, 0.0, th)
        pth, _, _ = pll.update(va, vb, DT)
        park.update(va, vb, pth)
        a, b, c = va + 0.0, s32 * vb - 0.5 * va + 0.0, -0.5 * va - s32 * vb + 0.0
        al, be, _ = clarke.update(a, b, c)
        svm.update(al, be)
        abs(err)
        gate[0], gate[1] = g_hi, g_lo

    def switch_fn(t):
        m = tv.SwitchStateMask(2)
        m.set(0, gate[0] > 0.5)
        m.set(1, gate[1] > 0.5)
        return m

    return observer, switch_fn


def timed(fn):
    t0 = time.perf_counter()
    res = fn()
    return time.perf_counter() - t0, res


def main():
    steps = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
    mapping = [("g_hi", 0), ("g_lo", 1)]

    _, cache, g, p, opts, i_idx = setup(steps)
    t_bare, _ = timed(lambda: tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(1 / F_PWM, 0.5, 2, True)))

    _, cache, g, p, opts, i_idx = setup(steps)
    chain = build_chain(i_idx)
    t_native, r_native = timed(lambda: tv.run_transient_with_chain(
        cache, g, p, opts, tv.make_chain_switch_fn(chain, 2, mapping), chain, DT))

    _, cache, g, p, opts, i_idx = setup(steps)
    chain2 = build_chain(i_idx)
    t_bridged, r_bridged = timed(lambda: tv.run_transient(
        cache, g, p, opts, tv.make_chain_switch_fn(chain2, 2, mapping), step_observer=chain2.make_step_observer(DT)))

    _, cache, g, p, opts, i_idx = setup(steps)
    obs, sw = python_controller(i_idx)
    t_python, r_python = timed(lambda: tv.run_transient(cache, g, p, opts, sw, step_observer=obs))

    assert np.array_equal(r_native.states, r_bridged.states)
    dev = float(np.max(np.abs(r_native.states - r_python.states)))
    assert dev < 1e-9, dev
    i_end = r_native.states[-1, i_idx]

    us = 1e6 / steps
    print(f"steps {steps}, 20-block chain, i_L at end {i_end:.4f} A (reference {IREF} A), "
          f"max |native - python| {dev:.1e}")
    print(f"  bare converter (NativePwm2Switch) {t_bare:8.3f} s  {t_bare * us:6.3f} us/step")
    print(f"  native chain                      {t_native:8.3f} s  {t_native * us:6.3f} us/step")
    print(f"  chain observer in run_transient   {t_bridged:8.3f} s  {t_bridged * us:6.3f} us/step")
    print(f"  Python controller                 {t_python:8.3f} s  {t_python * us:6.3f} us/step")
    print(f"  ratio python / native  {t_python / t_native:6.1f}x   (goal >= 10x)")
    print(f"  ratio bridged / native {t_bridged / t_native:6.1f}x")


if __name__ == "__main__":
    main()
