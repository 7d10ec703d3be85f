"""Control blocks, input references and block chains from Python; the chain-driven run against the same loop
written as Python callbacks."""
import gc
import math
import threading
import time

import numpy as np
import pytest

import _tarvex as tv
import conftest

R = tv.CxxInputRef

# Half-bridge into an R-L load: S1 in->sw, S2 sw->0, L sw->out, R out->0.
VDC, L, RL, F_PWM = 48.0, 1e-3, 2.0, 20e3
DT = 1e-6
T0 = 0.25 * DT  # keeps carrier edges away from sample times


def half_bridge():
    return conftest.half_bridge(VDC, L, RL)


def setup(builder, duration, dt=DT):
    g, p = builder.graph, builder.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    return cache, g, p, tv.SimulationOptions(T0, T0 + duration, dt)


def i_l_index(builder):
    return builder.pool.branch_var_id_for_inductor(builder.branch_id_of("L1"), builder.graph)


KP, KI = 20.0 / VDC, 2e4 / VDC


def pi_loop_chain(i_idx, iref):
    c = tv.CxxBlockChain()
    c.set_channel("iref", iref)
    c.add_pi_controller(KP, KI, 0.0, 1.0, R.channel("iref"), R.node_idx(i_idx), R.dt(), "duty")
    c.add_pwm_generator(F_PWM, duty=R.channel("duty"), t=R.time(), output="g_hi")
    c.add_math_block("sub", R.const_value(1.0), R.channel("g_hi"), "g_lo")
    return c


# --- single blocks -----------------------------------------------------------------------------------------------

def test_block_classes_against_their_equations():
    g = tv.CxxGain()
    assert g.update(2) == 2.0
    g.k = -3
    assert g.update(x=2.0) == -6.0
    g.reset()
    assert g.k == -3.0
    assert tv.CxxSubtract().update(5, 7) == -2.0

    pi = tv.CxxPIController()
    assert pi.update(3.0, 1.0, 0.1) == 0.0
    pi.Kp = 2
    assert pi.update(setpoint=1, measured=0, dt=0.1) == 2.0
    assert pi.prev_error == 1.0
    pi.Kp, pi.Ki, pi.output_min, pi.output_max = 1.0, 10.0, -1.0, 1.0
    pi.reset()
    assert pi.update(2.0, 0.0, 0.1) == 1.0 and pi.integral == 0.0 and pi.prev_error == 2.0

    pid = tv.CxxPIDController()
    assert not hasattr(pid, "integral")
    pid.Kp, pid.Kd = 1.0, 1.0
    pid.update(0.0, 0.0, 0.1)
    assert pid.update(0.0, 1.0, 0.1) == pytest.approx(-1.0 - 10.0)
    pid.reset()
    assert pid.update(0.0, 1.0, 0.1) == -1.0  # no derivative term after reset

    lpf = tv.CxxFirstOrderLowPass()
    assert lpf.update(1.0, 0.0) == 1.0 and lpf.y == 1.0
    lpf.tau, lpf.y = 0.3, 0.0
    assert lpf.update(1.0, 0.1) == pytest.approx(0.25)

    pwm = tv.CxxPwmGenerator()
    assert pwm.update(0.5, 2e-6) == 1.0
    assert pwm.update(0.5, 7e-6) == 0.0

    lim = tv.CxxLimiter()
    lim.min_v, lim.max_v = -1, 1
    assert [lim.update(v) for v in (-5, 0.5, 5)] == [-1.0, 0.5, 1.0]

    integ = tv.CxxIntegrator()
    integ.output_max = 0.25
    assert integ.update(1.0, 0.1) == pytest.approx(0.1)
    assert integ.update(1.0, 0.2) == 0.25

    assert tv.CxxClarkeTransform().update(1, -0.5, -0.5) == (1.0, 0.0, 0.0)
    d, q = tv.CxxParkTransform().update(0.3, -0.7, 1.1)
    assert tv.CxxInverseParkTransform().update(d, q, 1.1) == pytest.approx((0.3, -0.7), abs=1e-15)
    svm = tv.CxxSpaceVectorModulator()
    assert svm.update(0, 0) == (0.5, 0.5, 0.5)
    assert svm.update(0.5, 0.0) == (0.875, 0.125, 0.125)

    pll = tv.CxxPLL()
    th, om, f = pll.update(0.0, 0.0, 1e-4)
    assert th == pytest.approx(2 * math.pi * 50 * 1e-4) and om == pytest.approx(2 * math.pi * 50) and f == 50.0


def test_pll_locks_onto_60_hz():
    pll = tv.CxxPLL()
    pll.Kp, pll.Ki = 200.0, 20000.0
    dt, f = 1e-5, 0.0
    for i in range(30000):
        phi = 2 * math.pi * 60 * i * dt
        _, _, f = pll.update(math.cos(phi), math.sin(phi), dt)
    assert f == pytest.approx(60.0, abs=0.1)


def test_pll_with_infinite_input_ends():
    pll = tv.CxxPLL()
    pll.Kp = 1e308
    th, _, _ = pll.update(0.0, float("inf"), 1.0)  # the angle wrap must not loop forever
    assert math.isnan(th) or abs(th) <= math.pi


def test_input_refs_have_only_factories():
    with pytest.raises(TypeError):
        tv.CxxInputRef()
    c = tv.CxxBlockChain()
    c.add_gain(1.0, R.node_idx(3), "g")
    c.make_step_observer(1e-3)(0.0, np.arange(5.0))
    assert c.get_channel("g") == 3.0


# --- the chain ---------------------------------------------------------------------------------------------------

def test_every_adder_adds_one_step_and_sum_defaults():
    c = tv.CxxBlockChain()
    one = R.const_value(1.0)
    adders = [
        lambda: c.add_gain(2.0, one, "o"),
        lambda: c.add_subtract(one, one, "o"),
        lambda: c.add_sum(a=R.const_value(2.0), b=R.const_value(3.0), output="sum"),
        lambda: c.add_math_block("pow2", R.const_value(3.0), one, "sq"),
        lambda: c.add_pi_controller(1, 1, -1, 1, one, one, R.dt(), "o"),
        lambda: c.add_pid_controller(1, 1, 1, 0, -1, 1, one, one, R.dt(), "o"),
        lambda: c.add_first_order_lpf(1.0, one, R.dt(), "o"),
        lambda: c.add_integrator(1.0, -1, 1, one, R.dt(), "o"),
        lambda: c.add_differentiator(0.0, one, R.dt(), "o"),
        lambda: c.add_limiter(-1, 1, one, "o"),
        lambda: c.add_moving_average(1, one, "o"),
        lambda: c.add_pwm_generator(1e3, duty=one, t=R.time(), output="o"),
        lambda: c.add_svm(1.0, one, one, "a", "b", "c"),
        lambda: c.add_clarke(one, one, one, "a", "b", "c"),
        lambda: c.add_inverse_clarke(R.const_value(2.0), R.const_value(0.0), output_a="ia", output_b="ib",
                                     output_c="ic"),
        lambda: c.add_park(one, one, one, "d", "q"),
        lambda: c.add_inverse_park(one, one, one, "a", "b"),
        lambda: c.add_pll(50, 1, 1, one, one, R.dt(), "t", "w", "f"),
    ]
    for n, add in enumerate(adders, 1):
        add()
        assert c.size() == n
    c.make_step_observer(1e-3)(0.0, np.zeros(1))
    assert c.get_channel("sum") == 5.0
    assert c.get_channel("sq") == 9.0
    assert (c.get_channel("ia"), c.get_channel("ib"), c.get_channel("ic")) == (2.0, -1.0, -1.0)


@pytest.mark.parametrize("add, message", [
    (lambda c, x: c.add_moving_average(0, x, "o"),
     r"add_moving_average: window must be >= 1 \(got 0\); the average divides by the samples it holds"),
    (lambda c, x: c.add_pwm_generator(-1e3, duty=x, t=R.time(), output="o"),
     r"add_pwm_generator: frequency must be finite and >= 0, got -1000"),
    (lambda c, x: c.add_pwm_generator(math.nan, duty=x, t=R.time(), output="o"),
     r"add_pwm_generator: frequency must be finite and >= 0, got nan"),
    (lambda c, x: c.add_svm(math.inf, x, x, "a", "b", "c"), r"add_svm: v_dc must be finite, got inf"),
    (lambda c, x: c.add_limiter(5.0, -5.0, x, "o"), r"add_limiter: min_v \(5\) must not exceed max_v \(-5\)"),
    (lambda c, x: c.add_limiter(math.nan, 5.0, x, "o"), r"add_limiter: min_v \(nan\) must not exceed max_v \(5\)"),
    (lambda c, x: c.add_pi_controller(1, 1, 1, -1, x, x, R.dt(), "o"),
     r"add_pi_controller: output_min \(1\) must not exceed output_max \(-1\)"),
    (lambda c, x: c.add_pid_controller(1, 1, 1, 0, 1, -1, x, x, R.dt(), "o"),
     r"add_pid_controller: output_min \(1\) must not exceed output_max \(-1\)"),
    (lambda c, x: c.add_integrator(1.0, 1, math.nan, x, R.dt(), "o"),
     r"add_integrator: output_min \(1\) must not exceed output_max \(nan\)"),
], ids=["window_0", "pwm_f_negative", "pwm_f_nan", "svm_vdc_inf", "limiter_reversed", "limiter_nan", "pi_reversed",
        "pid_reversed", "integrator_nan"])
def test_adders_refuse_values_that_leave_no_output(add, message):
    # Each would run: to NaN (an empty average), to a carrier running backwards or NaN, or to an output held at
    # one bound whatever the input.
    c = tv.CxxBlockChain()
    with pytest.raises(ValueError, match="^" + message):
        add(c, R.const_value(1.0))
    assert c.size() == 0
    # Unbounded outputs stay allowed.
    c.add_integrator(1.0, -math.inf, math.inf, R.const_value(1.0), R.dt(), "o")
    assert c.size() == 1


_X = R.const_value(1.0)


# Parameters a block would run to NaN or nonsense on: each refused when the block is added, naming block and
# parameter; the chain is left as it was.
@pytest.mark.parametrize("add, message", [
    (lambda c: c.add_gain(math.nan, _X, "o"), r"Gain: k must be finite, got nan"),
    (lambda c: c.add_gain(math.inf, _X, "o"), r"Gain: k must be finite, got inf"),
    (lambda c: c.add_sum(w1=-math.inf, a=_X, b=_X, output="o"), r"Sum: w1 must be finite, got -inf"),
    (lambda c: c.add_pi_controller(math.nan, 1.0, -1, 1, _X, _X, R.dt(), "o"), r"PIController: Kp must be finite"),
    (lambda c: c.add_pi_controller(1.0, math.inf, -1, 1, _X, _X, R.dt(), "o"), r"PIController: Ki must be finite"),
    (lambda c: c.add_pid_controller(1, 1, math.nan, 0, -1, 1, _X, _X, R.dt(), "o"),
     r"PIDController: Kd must be finite"),
    (lambda c: c.add_pid_controller(1, 1, 1, math.inf, -1, 1, _X, _X, R.dt(), "o"),
     r"PIDController: tau_d must be finite, got inf"),
    (lambda c: c.add_first_order_lpf(math.nan, _X, R.dt(), "o"), r"FirstOrderLowPass: tau must be finite, got nan"),
    (lambda c: c.add_first_order_lpf(math.inf, _X, R.dt(), "o"), r"FirstOrderLowPass: tau must be finite, got inf"),
    (lambda c: c.add_integrator(math.nan, -1, 1, _X, R.dt(), "o"), r"Integrator: gain must be finite, got nan"),
    (lambda c: c.add_differentiator(1.5, _X, R.dt(), "o"), r"Differentiator: filter_alpha must be finite and <= 1"),
    (lambda c: c.add_differentiator(-math.inf, _X, R.dt(), "o"),
     r"Differentiator: filter_alpha must be finite and <= 1"),
    (lambda c: c.add_differentiator(math.nan, _X, R.dt(), "o"),
     r"Differentiator: filter_alpha must be finite and <= 1"),
    (lambda c: c.add_pwm_generator(1e3, phase=math.nan, duty=_X, t=R.time(), output="o"),
     r"PwmGenerator: phase must be finite, got nan"),
    (lambda c: c.add_pll(math.nan, 50, 500, _X, _X, R.dt(), "t", "w", "f"), r"PLL: f_nominal must be finite, got nan"),
    (lambda c: c.add_pll(50, math.inf, 500, _X, _X, R.dt(), "t", "w", "f"), r"PLL: Kp must be finite, got inf"),
    (lambda c: c.add_pll(50, 50, -math.inf, _X, _X, R.dt(), "t", "w", "f"), r"PLL: Ki must be finite, got -inf"),
], ids=["gain_nan", "gain_inf", "sum_w1", "pi_kp", "pi_ki", "pid_kd", "pid_tau_inf", "lpf_tau_nan", "lpf_tau_inf",
        "integrator_gain", "diff_alpha_big", "diff_alpha_minus_inf", "diff_alpha_nan", "pwm_phase", "pll_f", "pll_kp",
        "pll_ki"])
def test_adders_refuse_parameters_a_block_would_run_to_nan_on(add, message):
    c = tv.CxxBlockChain()
    c.add_gain(2.0, _X, "kept")
    with pytest.raises(ValueError, match="^" + message):
        add(c)
    assert c.size() == 1
    c.make_step_observer(1e-3)(0.0, np.zeros(1))
    assert c.get_channel("kept") == 2.0


def test_adders_accept_the_edges_of_each_range():
    # tau <= 0 passes the input through, alpha <= 0 and 1 are the unfiltered derivative, negative gains are fine,
    # a PWM frequency of 0 never fires and a v_dc of 0 or less gives duties of 0.5.
    c = tv.CxxBlockChain()
    c.add_first_order_lpf(0.0, R.time(), R.dt(), "lpf")
    c.add_first_order_lpf(-1.0, R.time(), R.dt(), "lpf_neg")
    c.add_pid_controller(-1, 0, 0, 0.0, -math.inf, math.inf, R.const_value(0.0), R.time(), R.dt(), "pid")
    c.add_pid_controller(0, 0, -1, -1e-3, -math.inf, math.inf, R.const_value(0.0), R.time(), R.dt(), "pid_neg")
    c.add_differentiator(0.0, R.time(), R.dt(), "d0")
    c.add_differentiator(-0.2, R.time(), R.dt(), "d_neg")
    c.add_differentiator(1.0, R.time(), R.dt(), "d1")
    c.add_pll(-50.0, 0.0, 0.0, R.const_value(0.0), R.const_value(0.0), R.dt(), "t", "w", "f")
    c.add_pwm_generator(0.0, duty=R.const_value(0.5), t=R.time(), output="pwm")
    c.add_svm(-1.0, R.const_value(0.3), R.const_value(0.1), "sa", "sb", "sc")
    obs = c.make_step_observer(1e-3)
    obs(0.0, np.zeros(1))
    obs(1e-3, np.zeros(1))
    assert c.get_channel("lpf") == 1e-3 and c.get_channel("lpf_neg") == 1e-3
    assert c.get_channel("pid") == 1e-3  # -Kp·(0 - t)
    assert c.get_channel("pid_neg") == pytest.approx(1.0)  # -Kd·(-dt/dt): the raw derivative, unfiltered
    for name in ("d0", "d_neg", "d1"):
        assert c.get_channel(name) == pytest.approx(1.0), name
    assert c.get_channel("f") == pytest.approx(-50.0)
    assert c.get_channel("pwm") == 0.0
    assert [c.get_channel(n) for n in ("sa", "sb", "sc")] == [0.5, 0.5, 0.5]


@pytest.mark.parametrize("bad", [1e20, math.inf, math.nan], ids=["huge", "inf", "nan"])
def test_moving_average_in_a_chain_recovers_after_a_bad_sample(bad):
    # Against the direct windowed mean: a running sum used to read 0.0 (after 1e20) or NaN (after inf) for ever.
    window, xs = 4, [1.0, 2.0, 3.0, bad] + [0.5 * k for k in range(12)]
    c = tv.CxxBlockChain()
    c.add_moving_average(window, R.channel("x"), "avg")
    obs = c.make_step_observer(1e-3)
    for k, x in enumerate(xs):
        c.set_channel("x", x)
        obs(k * 1e-3, np.zeros(1))
        w = xs[max(0, k + 1 - window):k + 1]
        if bad in w:
            want = sum(w) / len(w)
            assert c.get_channel("avg") == pytest.approx(want, rel=1e-12, nan_ok=True)
        else:
            assert c.get_channel("avg") == pytest.approx(sum(w) / len(w), rel=1e-15, abs=1e-15)


def test_adder_errors_leave_the_chain_unchanged():
    c = tv.CxxBlockChain()
    for op in ("Add", "pow"):
        with pytest.raises(RuntimeError, match=f"^CxxBlockChain.add_math_block: unknown MathBlock op: {op}; op is "
                                               "one of 'add', 'sub', 'mul', 'div', 'abs', 'neg', 'sqrt', 'pow2'$"):
            c.add_math_block(op, R.time(), R.time(), "o")
    with pytest.raises(TypeError):
        c.add_sum(R.time(), R.time(), "o")  # a lands on w0
    with pytest.raises(TypeError):
        c.add_moving_average(-1, R.time(), "o")
    with pytest.raises(TypeError):
        c.make_b_extra_fn(-1)
    with pytest.raises(TypeError):
        c.record_channel("x", -1)
    with pytest.raises(ValueError, match="make_b_extra_fn"):
        c.make_b_extra_fn(1 << 31)
    assert c.size() == 0


def test_node_binding_and_lag():
    c = tv.CxxBlockChain()
    vout = R.node("vout")
    c.add_gain(1.0, R.channel("late"), "early")  # reads a channel written by a later block
    c.add_gain(2.0, vout, "late")
    c.add_gain(1.0, vout, "again")  # the same reference, registered twice
    asked = []
    obs = c.make_step_observer(1e-3)
    obs(0.0, np.array([0.0, 0.0, 0.0, 4.0]))
    assert c.get_channel("late") == 0.0  # unbound reads 0
    c.bind_nodes(lambda name: asked.append(name) or 3)
    assert asked == ["vout"]
    obs(1.0, np.array([0.0, 0.0, 0.0, 4.0]))
    assert (c.get_channel("early"), c.get_channel("late"), c.get_channel("again")) == (0.0, 8.0, 4.0)
    obs(2.0, np.array([0.0, 0.0, 0.0, 4.0]))
    assert c.get_channel("early") == 8.0
    with pytest.raises(RuntimeError, match="^BlockChain::bind_nodes: unknown node 'vout'$"):
        c.bind_nodes(lambda name: -1)
    tv.CxxBlockChain().bind_nodes(None)  # nothing to resolve: never called


def test_recordings_reset_and_channels():
    c = tv.CxxBlockChain()
    c.add_integrator(1.0, -1e9, 1e9, R.const_value(1.0), R.dt(), "y")
    assert c.get_channel_history("y").dtype == np.float64 and c.get_channel_history("y").size == 0
    c.record_channel("y", 10)
    obs = c.make_step_observer(0.5)
    for t in (0.0, 1.0, 2.0):
        obs(t, np.zeros(1))
    np.testing.assert_array_equal(c.get_channel_history("y"), [0.5, 1.0, 1.5])
    np.testing.assert_array_equal(c.get_recording_times(), [0.0, 1.0, 2.0])
    c.clear_recordings()
    obs(3.0, np.zeros(1))
    np.testing.assert_array_equal(c.get_channel_history("y"), [2.0])  # block state kept
    assert c.get_channel("never") == 0.0
    c.set_channel("x", 1.5)
    c.reset()
    assert c.get_channel("x") == 0.0 and c.get_channel_history("y").size == 0
    obs(4.0, np.zeros(1))
    assert c.get_channel("y") == 0.5


def test_set_b_extra_sets_the_source_vector_entry():
    c = tv.CxxBlockChain()
    fn = c.make_b_extra_fn(5)
    c.set_b_extra(3, 1.5)
    np.testing.assert_array_equal(fn(0.0), [0, 0, 0, 1.5, 0])
    assert c.get_channel("__noop") == 0.0
    with pytest.raises(IndexError, match=r"^BlockChain::set_b_extra: idx must be a row .* got -1$"):
        c.set_b_extra(-1, 2.0)
    # A row outside the state is left out of the source vector; where the state size is known, that is said.
    c.set_b_extra(7, 2.0)
    np.testing.assert_array_equal(fn(0.0), [0, 0, 0, 1.5, 0])
    with pytest.warns(RuntimeWarning, match=r"^BlockChain::make_b_extra_fn: the chain injects into source row 7 "
                                            r"\(set_b_extra\), outside the circuit's state of size 5; the source "
                                            r"vector leaves that row out$"):
        np.testing.assert_array_equal(c.make_b_extra_fn(5)(0.0), [0, 0, 0, 1.5, 0])
    c.reset()
    np.testing.assert_array_equal(fn(0.0), np.zeros(5))


def test_chain_switch_fn_thresholds_and_checks():
    c = tv.CxxBlockChain()
    fn = tv.make_chain_switch_fn(c, 4, [("gate", 2)])
    assert fn(0.0) == tv.SwitchStateMask(4)
    c.set_channel("gate", 0.5)
    assert not fn(0.0).get(2)
    c.set_channel("gate", math.nextafter(0.5, 1.0))
    assert fn(1.0).get(2) and fn(1.0).size == 4
    c.set_channel("gate", float("nan"))
    assert not fn(0.0).get(2)
    with pytest.raises(IndexError, match="switch index 4"):
        tv.make_chain_switch_fn(c, 4, [("gate", 4)])
    with pytest.raises(IndexError):
        tv.make_chain_switch_fn(c, 4, [("gate", -1)])
    with pytest.raises(TypeError):
        tv.make_chain_switch_fn(c, -1, [])


def test_callables_keep_their_chain_alive():
    c = tv.CxxBlockChain()
    c.add_gain(2.0, R.time(), "g")
    obs, bfn, sw = c.make_step_observer(1e-3), c.make_b_extra_fn(2), tv.make_chain_switch_fn(c, 1, [("g", 0)])
    c.set_b_extra(1, 3.0)
    del c
    gc.collect()
    obs(1.0, np.zeros(2))
    assert sw(0.0).get(0)
    np.testing.assert_array_equal(bfn(0.0), [0.0, 3.0])


def test_the_step_observer_refuses_imaginary_parts_of_x():
    # x = 2+3j used to step the chain with 2.0, only NumPy's ComplexWarning saying so; zero imaginary parts convert.
    c = tv.CxxBlockChain()
    c.add_gain(1.0, R.node_idx(0), "y")
    obs = c.make_step_observer(1e-3)
    with pytest.raises(TypeError, match=r"^CxxBlockChain step observer: x holds complex values with a non-zero "
                                        r"imaginary part \(list of complex128\)"):
        obs(0.0, [2.0 + 3j])
    obs(0.0, np.array([2.0 + 0j]))
    assert c.get_channel("y") == 2.0


# --- chain-driven runs -------------------------------------------------------------------------------------------

def python_pi_loop(i_idx, iref):
    """The chain's loop written as Python callbacks: the same blocks evaluated by their Python classes."""
    pi = tv.CxxPIController()
    pi.Kp, pi.Ki, pi.output_min, pi.output_max = KP, KI, 0.0, 1.0
    pwm = tv.CxxPwmGenerator()
    pwm.frequency = F_PWM
    gate = [0.0]

    def observer(t, x):
        duty = pi.update(iref, x[i_idx], DT)
        gate[0] = pwm.update(duty, t)

    def switch_fn(t):
        m = tv.SwitchStateMask(2)
        m.set(0, gate[0] > 0.5)
        m.set(1, 1.0 - gate[0] > 0.5)
        return m

    return observer, switch_fn


def test_pi_current_loop_matches_python_callbacks_and_tracks():
    iref, duration = 5.0, 5e-3
    b = half_bridge()
    i_idx = i_l_index(b)
    cache, g, p, opts = setup(b, duration)
    chain = pi_loop_chain(i_idx, iref)
    chain.record_channel("duty", 6000)
    sw = tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)])
    native = tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT)

    b2 = half_bridge()
    cache2, g2, p2, opts2 = setup(b2, duration)
    obs, py_sw = python_pi_loop(i_idx, iref)
    ref = tv.run_transient(cache2, g2, p2, opts2, py_sw, step_observer=obs)

    assert native.states.shape == ref.states.shape
    np.testing.assert_allclose(native.states, ref.states, rtol=0, atol=1e-12)
    i_l = native.states[:, i_idx]
    last_period = native.states[-int(1 / F_PWM / DT):, i_idx]
    assert abs(last_period.mean() - iref) < 0.02 * iref
    assert i_l.max() < 1.5 * iref
    # One recorded value per observer call, the first at the start time.
    assert chain.get_recording_times()[0] == pytest.approx(T0)
    assert chain.get_channel_history("duty").size == native.states.shape[0]


def test_empty_chain_run_equals_plain_run():
    b = half_bridge()
    cache, g, p, opts = setup(b, 2e-4)
    sw = tv.NativePwm2Switch(1 / F_PWM, 0.3, 2, True)
    chain = tv.CxxBlockChain()
    a = tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT)
    b2 = half_bridge()
    cache2, g2, p2, opts2 = setup(b2, 2e-4)
    ref = tv.run_transient(cache2, g2, p2, opts2, sw)
    np.testing.assert_array_equal(a.states, ref.states)


def test_chain_dt_is_the_blocks_step_and_runs_continue():
    b = half_bridge()
    cache, g, p, opts = setup(b, 10 * DT)
    chain = tv.CxxBlockChain()
    chain.add_integrator(1.0, -1e9, 1e9, R.const_value(1.0), R.dt(), "y")
    chain.record_channel("y")
    sw = tv.NativePwm2Switch(1 / F_PWM, 0.3, 2, True)
    tv.run_transient_with_chain(cache, g, p, opts, sw, chain, 2 * DT)
    y = chain.get_channel_history("y")
    np.testing.assert_allclose(np.diff(y), 2 * DT, rtol=1e-12)
    n = y.size
    tv.run_transient_with_chain(cache, g, p, opts, sw, chain, 2 * DT)
    y2 = chain.get_channel_history("y")
    assert y2.size == 2 * n and y2[n] == pytest.approx(y[-1] + 2 * DT)


def closed_loop_with_integrator(i_idx):
    """The PI current loop, plus an integrator of the current error that steps once per observer call: a second
    step at one instant shows in it as one chain_dt of that error."""
    c = pi_loop_chain(i_idx, 5.0)
    c.add_math_block("sub", R.channel("iref"), R.node_idx(i_idx), "err")
    c.add_integrator(1.0, -1e9, 1e9, R.channel("err"), R.dt(), "err_int")
    for name in ("duty", "err_int"):
        c.record_channel(name)
    return c


def chain_run(chain, t_start, t_end, resume_from=None, how="with_chain"):
    b = half_bridge()
    cache, g, p, _ = setup(b, t_end - t_start)
    opts = tv.SimulationOptions(t_start, t_end, DT)
    sw = tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)])
    if how == "step_observer":
        return tv.run_transient(cache, g, p, opts, sw, step_observer=chain.make_step_observer(DT),
                                resume_from=resume_from)
    return tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT, resume_from=resume_from)


CHANNELS = ("duty", "g_hi", "g_lo", "err", "err_int")


@pytest.mark.parametrize("how", ["with_chain", "step_observer"])
@pytest.mark.parametrize("split", [1, 37, 50, 173, 399])
def test_a_resumed_chain_run_with_its_chain_continues_the_unbroken_run(split, how):
    # The first run steps the chain at its last instant; the resumed run starts there. Before, it stepped the chain
    # there again: one recorded sample too many and one chain_dt more in every integrating block.
    steps = 400
    i_idx = i_l_index(half_bridge())
    whole_chain = closed_loop_with_integrator(i_idx)
    whole = chain_run(whole_chain, T0, T0 + steps * DT, how=how)
    chain = closed_loop_with_integrator(i_idx)
    first = chain_run(chain, T0, T0 + split * DT, how=how)
    second = chain_run(chain, first.final_snapshot.t, T0 + steps * DT, resume_from=first.final_snapshot, how=how)
    np.testing.assert_array_equal(np.vstack([first.states, second.states[1:]]), whole.states)
    assert [chain.get_channel(c) for c in CHANNELS] == [whole_chain.get_channel(c) for c in CHANNELS]
    np.testing.assert_array_equal(chain.get_recording_times(), whole_chain.get_recording_times())
    for name in ("duty", "err_int"):
        np.testing.assert_array_equal(chain.get_channel_history(name), whole_chain.get_channel_history(name))


@pytest.mark.parametrize("how", ["with_chain", "step_observer"])
@pytest.mark.parametrize("reset", [False, True], ids=["fresh chain", "reset chain"])
def test_a_resumed_run_steps_a_fresh_or_reset_chain_at_its_start(reset, how):
    i_idx = i_l_index(half_bridge())
    chain = closed_loop_with_integrator(i_idx)
    first = chain_run(chain, T0, T0 + 50 * DT, how=how)
    s = first.final_snapshot
    if reset:
        chain.reset()
        chain.set_channel("iref", 5.0)
    else:
        chain = closed_loop_with_integrator(i_idx)
    second = chain_run(chain, s.t, s.t + 20 * DT, resume_from=s, how=how)
    times = chain.get_recording_times()
    # One call per sample, the first at the start time, as for any run.
    assert times.size == second.states.shape[0] and times[0] == s.t
    np.testing.assert_allclose(np.diff(times), DT, rtol=1e-9)


def test_stopped_ring_runs_the_chain_once():
    b = half_bridge()
    cache, g, p, opts = setup(b, 10 * DT)
    chain = tv.CxxBlockChain()
    chain.add_integrator(1.0, -1e9, 1e9, R.const_value(1.0), R.const_value(1.0), "calls")
    ring = tv.LiveRingHandle(8, p.state_size(g), 1)
    ring.request_stop()
    res = tv.run_transient_with_chain(cache, g, p, opts, tv.NativePwm2Switch(1e-4, 0.5, 2, True), chain, DT,
                                      live_ring=ring)
    assert res.states.shape[0] == 1
    assert chain.get_channel("calls") == 1.0


def test_chain_switch_fn_runs_without_the_interpreter_and_holds_the_chain():
    # While the run holds the chain natively, another Python thread gets the interpreter but may not change it.
    b = half_bridge()
    i_idx = i_l_index(b)
    cache, g, p, opts = setup(b, 0.2)
    chain = pi_loop_chain(i_idx, 5.0)
    sw = tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)])
    seen = {"ticks": 0, "refused": 0, "done": False}

    def other():
        while not seen["done"]:
            seen["ticks"] += 1
            try:
                chain.set_channel("iref", 1.0)
            except RuntimeError as e:
                assert "in use by a running simulation" in str(e)
                seen["refused"] += 1
            time.sleep(0.001)

    th = threading.Thread(target=other)
    th.start()
    try:
        tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT)
    finally:
        seen["done"] = True
        th.join()
    assert seen["refused"] > 0
    chain.set_channel("iref", 2.0)  # free again after the run


def test_native_chain_switch_in_run_transient_and_width_check():
    b = half_bridge()
    i_idx = i_l_index(b)
    cache, g, p, opts = setup(b, 2e-4)
    chain = pi_loop_chain(i_idx, 5.0)
    with pytest.raises(ValueError):
        tv.run_transient(cache, g, p, opts, tv.make_chain_switch_fn(chain, 3, [("g_hi", 0)]),
                         step_observer=chain.make_step_observer(DT))
    res = tv.run_transient(cache, g, p, opts, tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)]),
                           step_observer=chain.make_step_observer(DT))
    assert np.all(np.isfinite(res.states)) and res.states[-1, i_idx] > 0.0
    chain.set_channel("iref", 1.0)  # the run released the chain


@pytest.mark.parametrize("change, where", [
    (lambda c: c.reset(), "BlockChain::reset"),
    (lambda c: c.add_gain(1.0, R.const_value(1.0), "x"), "BlockChain::add_step"),
    (lambda c: c.bind_nodes(lambda name: 0), "BlockChain::bind_nodes"),
    (lambda c: c.record_channel("duty"), "BlockChain::record_channel"),
    (lambda c: c.clear_recordings(), "BlockChain::clear_recordings"),
    (lambda c: c.set_b_extra(0, 1.0), "BlockChain::set_b_extra"),
    (lambda c: c.make_step_observer(DT)(0.0, np.zeros(16)), "CxxBlockChain step observer"),
], ids=["reset", "add", "bind_nodes", "record_channel", "clear_recordings", "set_b_extra", "run_steps"])
def test_structural_changes_from_a_callback_of_the_run_itself_are_refused(change, where):
    # The run holds the chain natively: its own callbacks may read it and set channel values (see
    # test_restored_contracts.py), but not change what the run iterates.
    b = half_bridge()
    i_idx = i_l_index(b)
    cache, g, p, opts = setup(b, 1e-5)
    chain = pi_loop_chain(i_idx, 0.0)
    sw = tv.make_chain_switch_fn(chain, 2, [("g_hi", 0), ("g_lo", 1)])
    seen = []

    def keep_going():
        try:
            change(chain)
            seen.append("allowed")
        except RuntimeError as e:
            seen.append(str(e))
        return True

    tv.run_transient_with_chain(cache, g, p, opts, sw, chain, DT, should_continue=keep_going)
    assert seen and all(m.startswith(where + ": the chain is in use by a running simulation") for m in seen)
    assert chain.size() == 3 and chain.get_channel_history("duty").size == 0
    change(chain)  # free again after the run
