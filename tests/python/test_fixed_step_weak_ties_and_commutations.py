"""Fixed-step run on capacitors tied to the rest of the circuit only by off-state conductances, and across
commutations: against independent references (a piecewise-linear ODE solved by scipy, the run's recursion,
the discontinuous-conduction formula), through the small circuits' dense path and the sparse one (the same circuit
padded with unrelated resistors, too large for the dense path)."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import _tarvex as tv
from conftest import damped_start_rc, dcm_boost, floating_bridge

PAD = 70  # unrelated resistors: the state outgrows the dense propagators (64 at most), so every step is sparse


def pad(b, count):
    for k in range(count):
        b.add_resistor(f"Rpad{k}", f"pad{k}", "0", 1.0 + k)
    return b


def run(b, dt, t_end, schedule=None, t_start=0.0, store_every=1, **kwargs):
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_end, dt)
    opts.store_every = store_every
    n = g.num_switches
    sched = schedule(n) if schedule is not None else (lambda t: tv.SwitchStateMask(n))
    r = tv.run_transient(cache, g, p, opts, sched, **kwargs)
    return r, np.array(r.times), np.array(r.states), b.state_var_names()


# ---- diode bridge with a floating DC link ----------------------------------------------------------------------

# The floating_bridge values the reference below is written for.
G_ON, C_LINK, R_LINK, AMPL, F_LINE = 100.0, 1e-3, 50.0, 10.0, 50.0


def bridge(g_off, padding=0):
    return pad(floating_bridge(C_LINK, R_LINK, g_off), padding)


def bridge_reference(g_off, t_end):
    """u = V(p) - V(n) as the solution of the piecewise-linear ODE: each diode a conductance g_on forward, g_off
    backward (continuous and monotone at 0 V, so the network has one solution for each u); the link's common mode n
    balances the four diode currents, then C du/dt is what enters p less the load's u/R."""
    def f(v):
        return G_ON * v if v > 0.0 else g_off * v

    def dudt(t, y):
        u = y[0]
        vin = AMPL * math.sin(2.0 * math.pi * F_LINE * t)

        def net(n):  # into the link through its diodes; falls monotonically with n, linear between breakpoints
            p = n + u
            return f(vin - p) + f(-p) - f(n - vin) - f(n)

        pts = sorted({vin - u, -u, vin, 0.0})
        knots = [pts[0] - 1.0] + pts + [pts[-1] + 1.0]
        for a, b in zip(knots[:-1], knots[1:]):
            ha, hb = net(a), net(b)
            if ha >= 0.0 >= hb:
                n = a if ha == hb else a + (b - a) * ha / (ha - hb)
                break
        p = n + u
        return [(f(vin - p) + f(-p) - u / R_LINK) / C_LINK]

    return solve_ivp(dudt, (0.0, t_end), [0.0], method="LSODA", rtol=1e-12, atol=1e-14, max_step=5e-6,
                     dense_output=True)


@pytest.fixture(scope="module")
def bridge_references():
    return {g_off: bridge_reference(g_off, 60e-3) for g_off in (1e-9, 1e-12)}


# The run's error is O(dt^2): the largest deviation over the run was 7e-5 V at 1 us and 1.9e-5 V at 0.5 us (the first
# steps, where the bridge starts conducting from rest; the samples every 5 us see 6e-5 V), 1.3e-4 V at 1 pS (whose link's common mode is rounding noise
# of about a volt, so some turn-ons come a step early); the value at 60 ms within 1.3e-7 V. The dense path used to
# give 10.04 V at 1 us and 146 V at 0.5 us there, the link frozen while its diodes block.
@pytest.mark.parametrize("g_off, dt", [(1e-9, 1e-6), (1e-9, 5e-7), (1e-12, 1e-6)])
@pytest.mark.parametrize("padding", [0, PAD], ids=["dense", "sparse"])
def test_bridge_with_floating_link_follows_the_piecewise_linear_reference(bridge_references, g_off, dt, padding):
    ref = bridge_references[g_off]
    b = bridge(g_off, padding)
    _, t, x, names = run(b, dt, 60e-3, store_every=int(round(5e-6 / dt)))  # a sample every 5 us
    u = x[:, names.index("V(p)")] - x[:, names.index("V(n)")]
    u_ref = ref.sol(t)[0]
    assert abs(u[-1] - u_ref[-1]) <= 3e-7
    assert np.max(np.abs(u - u_ref)) <= 2e-4 * (dt / 1e-6) ** 2


# ---- floating RC --------------------------------------------------------------------------------------------------

def floating_rc(g_off, padding=0):
    """1 mF with 50 ohm across it, each end tied to ground only by an open switch."""
    b = tv.CircuitBuilder()
    b.add_capacitor("C1", "p", "n", 1e-3)
    b.add_resistor("RL", "p", "n", 50.0)
    b.add_switch("S1", "p", "0", 1e3, g_off)
    b.add_switch("S2", "n", "0", 1e3, g_off)
    return pad(b, padding)


# 1 pS at 0.1 us is left out: 2C/dt against g_off spans 16 decades there, and any solve in double precision is off
# by 5e-7 of the value at the first step.
@pytest.mark.parametrize("dt, g_off", [(1e-6, 1e-9), (1e-6, 1e-12), (1e-7, 1e-9)])
@pytest.mark.parametrize("padding", [0, PAD], ids=["dense", "sparse"])
def test_floating_rc_decays_as_the_trapezoidal_recursion(g_off, dt, padding):
    # The dense path used to hold 100.000000 V here for 2 ms at 1 us. The two ties in series leak g_off/2 across
    # the capacitor, beside the load.
    b = floating_rc(g_off, padding)
    x0 = np.zeros(b.pool.state_size(b.graph))
    x0[b.state_var_names().index("V(p)")] = 100.0
    steps = int(round(2e-3 / dt))
    _, t, x, names = run(b, dt, steps * dt, initial_state=x0)
    u = x[:, names.index("V(p)")] - x[:, names.index("V(n)")]
    # The history starts with no current, which the load contradicts: the recursion with the damped first step.
    expected = damped_start_rc(0.0, 1e-3 / (1.0 / 50.0 + 0.5 * g_off), dt, len(t) - 1, u0=100.0)
    np.testing.assert_allclose(u, expected, rtol=1e-9, atol=0.0)


# ---- DCM boost: commutations ---------------------------------------------------------------------------------------

VIN, L_B, C_B, R_B, F_SW, DUTY = 12.0, 10e-6, 100e-6, 50.0, 100e3, 0.4


def boost():
    return dcm_boost(VIN, L_B, C_B, R_B)


def dcm_formula():
    # Ideal boost in discontinuous conduction: M = (1 + sqrt(1 + 4 D^2 / K)) / 2 with K = 2 L f / R.
    k = 2.0 * L_B * F_SW / R_B
    return VIN * (1.0 + math.sqrt(1.0 + 4.0 * DUTY ** 2 / k)) / 2.0


def boost_run(dt, t_end, **kwargs):
    return run(boost(), dt, t_end, lambda n: tv.NativePwm2Switch(1.0 / F_SW, DUTY, n, True),
               t_start=0.25 * dt, **kwargs)


def test_dcm_boost_average_converges_to_the_formula():
    # Formerly 31.20 / 30.45 / 30.60 / 30.736 V at 200 / 100 / 50 / 20 ns: the switch node rang through the idle
    # interval and the next turn-on gained 0 or 2 steps of current rise. Now -0.34 / -0.095 / -0.037 / -0.024 %,
    # and -0.0213 % at 2.5 ns; the piecewise-linear ODE of this circuit (its 1 mOhm on-resistances, which the
    # formula leaves out), integrated by scipy over 1500 periods, averages -0.0216 %.
    errors = []
    for dt in (200e-9, 100e-9, 50e-9, 20e-9):
        _, t, x, names = boost_run(dt, 25e-3)
        v = x[t >= 20e-3, names.index("V(out)")].mean()
        errors.append(abs(v / dcm_formula() - 1.0))
    assert errors[0] <= 4e-3
    assert errors[-1] <= 3e-4
    assert all(a > b for a, b in zip(errors, errors[1:]))


def test_dcm_idle_interval_holds_the_switch_node_at_the_input():
    # While switch and diode both block, the inductor carries no current and its node sits at the input; the
    # trapezoidal rule alone left it alternating around -0.13 V / +24.13 V there.
    _, t, x, names = boost_run(200e-9, 2e-3)
    i_l = x[:, names.index("I(L1)")]
    v_sw = x[:, names.index("V(sw)")]
    # The step in which the diode's current ends shows the backward-Euler average over it; the ones after, idle.
    quiet = np.abs(i_l) < 1e-6
    idle = quiet & np.roll(quiet, 1) & (t > 1e-3)
    assert idle.sum() > 500
    assert np.max(np.abs(v_sw[idle] - VIN)) < 1e-3


def test_resumed_run_takes_the_same_damped_steps():
    # The damping of a commutation step depends on the step before it, which a resumed run derives from the
    # snapshot's diode flags and the schedule at its start: split anywhere, even right after a commutation, the two
    # halves give the uninterrupted run.
    dt = 100e-9
    _, t_whole, x_whole, _ = boost_run(dt, 200e-6)
    for k_split in (1001, 1025, 1041):  # mid-period, and the steps right after the turn-off and the diode's end
        first, t1, _, _ = boost_run(dt, t_whole[k_split])
        assert first.final_snapshot.valid
        b = boost()
        g, p = b.graph, b.pool
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build_lazy(dt)
        opts = tv.SimulationOptions(first.final_snapshot.t, t_whole[-1], dt)
        second = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True),
                                  resume_from=first.final_snapshot)
        x2 = np.array(second.states)
        k0 = len(t1) - 1
        n = min(len(x2), len(x_whole) - k0)
        assert n > 100
        np.testing.assert_allclose(x2[:n], x_whole[k0:k0 + n], rtol=0.0, atol=1e-9 * VIN)
