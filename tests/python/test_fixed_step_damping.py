"""Fixed-step run: the order of its callbacks, and the steps it takes as two backward-Euler halves (gate edges
whether or not the diodes settle, an inconsistent start, the corners of pulse and PWM sources), against analytic
solutions and exact piecewise recursions."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc


def run(b, dt, t_end, schedule=None, t_start=0.0, **kwargs):
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_end, dt)
    n = g.num_switches
    r = tv.run_transient(cache, g, p, opts, schedule if schedule is not None else (lambda t: tv.SwitchStateMask(n)),
                         **kwargs)
    return r, np.array(r.times), np.array(r.states), b.state_var_names()


# ---- callback order ------------------------------------------------------------------------------------------------

DT = 1e-5


def logged_run(start, log):
    """The switched RC (switch closed) for three steps, each callback appending (name, t); `start` is how the
    run starts: from zeros, a given state, the DC operating point, or a snapshot taken at 2 dt."""
    b = _switched_rc()
    on = tv.SwitchStateMask(1)
    on.set(0, True)
    kwargs = {}
    t_start = 0.0
    if start == "initial_state":
        kwargs["initial_state"] = np.full(b.pool.state_size(b.graph), 0.25)
    elif start == "dc_op":
        kwargs["start_from_dc_op"] = True
    elif start == "resumed":
        first, _, _, _ = run(_switched_rc(), DT, 2 * DT, lambda t: on)
        kwargs["resume_from"] = first.final_snapshot
        t_start = first.final_snapshot.t

    def sw(t):
        log.append(("sw", t))
        return on

    def cont():
        log.append(("cont",))
        return True

    run(b, DT, t_start + 3 * DT, sw, t_start=t_start, step_observer=lambda t, x: log.append(("obs", t)),
        should_continue=cont, **kwargs)
    return t_start


def collapsed(log):
    # The schedule is a function of t: asked again at the same t (another event pass) it adds nothing.
    out = []
    for entry in log:
        if not (out and entry[0] == "sw" and out[-1] == entry):
            out.append(entry)
    return out


@pytest.mark.parametrize("start", ["zeros", "initial_state", "dc_op", "resumed"])
def test_callbacks_come_in_the_order_of_the_steps(start):
    log = []
    t0 = logged_run(start, log)
    # Step k of a run from 0 ends at k dt; a resumed run (from 2 dt) keeps the step times of the run it continues.
    k0 = round(t0 / DT)
    ts = [(k0 + k) * DT for k in range(4)]
    steps = []
    for t in ts[1:]:
        steps += [("cont",), ("obs", t), ("sw", t)]
    # Sample 0's observer call first, then per step: continue, observer (end time, start state), schedule. The
    # DC operating point asks the schedule at t_start during the set-up, before any observer call; a resumed run
    # takes the mask the run it continues ended in from the snapshot.
    head = {"zeros": [("obs", ts[0])], "initial_state": [("obs", ts[0])],
            "dc_op": [("sw", ts[0]), ("obs", ts[0])], "resumed": [("obs", ts[0])]}[start]
    assert collapsed(log) == head + steps


def test_a_controller_in_the_observer_drives_the_schedule_from_the_first_call():
    # The usual loop in Python: the observer computes the gate from the state, the schedule reads it. The schedule
    # must never run before the observer has spoken for its time.
    for resumed in (False, True):
        b = _switched_rc()
        names = b.state_var_names()
        c = names.index("V(c)")
        ctl = {}

        def observer(t, x):
            ctl["t"] = t
            ctl["gate"] = bool(x[c] < 0.5)  # a comparator holding the capacitor at 0.5 V

        def sw(t):
            assert ctl["t"] == t  # KeyError when asked before the observer's first call
            m = tv.SwitchStateMask(1)
            m.set(0, ctl["gate"])
            return m

        kwargs = {}
        t_start = 0.0
        if resumed:
            first, _, _, _ = run(_switched_rc(), DT, 1e-3, sw, step_observer=observer)
            kwargs["resume_from"] = first.final_snapshot
            t_start = first.final_snapshot.t
            ctl.clear()
        _, t, x, _ = run(b, DT, t_start + 2e-3, sw, t_start=t_start, step_observer=observer, **kwargs)
        # tau = 1 ms against a 10 us step: the comparator keeps it within a step's rise of 0.5 V.
        settled = x[t > 1e-3, c]
        assert settled.size > 50
        assert np.all(np.abs(settled - 0.5) < 0.01)


# ---- gate edges while a diode does not settle --------------------------------------------------------------------

V_IN, L_INT, G_ON, G_OFF, F_INT, D_INT = 16.0, 850e-6, 160.0, 5e-9, 50e3, 0.45
T_INT = 1.0 / F_INT


def interrupted_inductor(extra):
    """16 V into an inductor whose current a switch interrupts every period (only the switch's off conductance is
    left to take it, so the current falls to zero within picoseconds), and `extra`:
    "dead-end": a diode from the source node to a node nothing else touches, whose voltage is 0 = V_th up to
    rounding in either state; "swinging": a diode with V_th = -0.5 V fed -0.2 V through 1 ohm, which neither state
    satisfies (off it sees -0.2 >= V_th, on it carries reverse current), so its event passes never settle."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", V_IN)
    b.add_inductor("L1", "sw", "in", L_INT)
    b.add_switch("S1", "sw", "0", G_ON, G_OFF)
    if extra == "dead-end":
        b.add_diode("D1", "in", "dead", 370.0, 1e-7, 0.0)
    elif extra == "swinging":
        b.add_voltage_source("V2", "s", "0", -0.2)
        b.add_resistor("R2", "s", "m", 1.0)
        b.add_diode("D2", "m", "0", 100.0, 1e-9, -0.5)
    return b


def interrupted_reference(times, dt):
    """I(L1) at the run's times, exactly: each step holds the gate the schedule gives at its end, and within it the
    current relaxes towards -16 V * g with time constant L * g (g: the switch's conductance in that state)."""
    phase = T_INT / 600.0
    out, i = [0.0], 0.0
    for t in times[1:]:
        on = ((t - phase) / T_INT) % 1.0 < D_INT
        g = G_ON if on else G_OFF
        i_inf = -V_IN * g
        i = i_inf + (i - i_inf) * math.exp(-dt / (L_INT * g))
        out.append(i)
    return np.array(out)


# The mean over the last five periods; the reference samples the same instants. Measured: 8e-9 (T/200) and 2e-9
# (T/400) of the reference's mean with either diode or none; formerly 13 and 11 times it with either diode, whose
# passes breached on every step and so left every gate edge to the plain trapezoidal rule.
@pytest.mark.parametrize("divisions", [200, 400])
@pytest.mark.parametrize("extra", ["none", "dead-end", "swinging"])
def test_interrupted_inductor_mean_matches_the_exact_solution(extra, divisions):
    dt = T_INT / divisions
    b = interrupted_inductor(extra)
    n = b.graph.num_switches
    r, t, x, names = run(b, dt, 10 * T_INT, tv.make_pwm_switch_fn(F_INT, D_INT, 0, n, T_INT / 600.0))
    i = x[:, names.index("I(L1)")]
    ref = interrupted_reference(t, dt)
    last = t > 5 * T_INT + 0.5 * dt
    mean, mean_ref = i[last].mean(), ref[last].mean()
    # The ramp's continuous-time mean, -(V/L)(D T)^2 / (2 T) = -0.0381 A; its samples, up to the one at its end,
    # give one step's worth more (the on-time is D * divisions steps). The exponential bends it by D T / (3 L g_on).
    continuous = -(V_IN / L_INT) * (D_INT * T_INT) ** 2 / (2 * T_INT)
    assert continuous == pytest.approx(-0.0381, abs=5e-5)
    assert mean_ref == pytest.approx(continuous * (1 + 1 / (D_INT * divisions)), rel=1e-4)
    assert mean == pytest.approx(mean_ref, rel=1e-5)
    # A dead-end diode ties, which is no breach; the swinging one does breach, on every step.
    assert (len(r.event_iteration_breaches) > 0) == (extra == "swinging")


def test_a_tied_diode_passes_a_strict_run():
    b = interrupted_inductor("dead-end")
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(T_INT / 200)
    opts = tv.SimulationOptions(0.0, 2 * T_INT, T_INT / 200)
    opts.strict_event_iterations = True
    r = tv.run_transient(cache, g, p, opts, tv.make_pwm_switch_fn(F_INT, D_INT, 0, g.num_switches, T_INT / 600.0))
    assert len(r.event_iteration_breaches) == 0
    # The swinging diode is a real breach and still ends a strict run.
    b = interrupted_inductor("swinging")
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(T_INT / 200)
    with pytest.raises(tv.SimulationAborted, match="hit a mask cycle.*still flipping: D2"):
        tv.run_transient(cache, g, p, opts, tv.make_pwm_switch_fn(F_INT, D_INT, 0, g.num_switches, T_INT / 600.0))


@pytest.mark.parametrize("observe", [False, True])  # the dense lane, the general step
def test_a_breaching_step_reports_once_at_its_end_also_when_damped(observe):
    """The swinging diode breaches in every step, and at each gate edge also in both halves of the damped step:
    one record per step, at the step's end time, with the step's own passes (two solves, then the cycle)."""
    b = interrupted_inductor("swinging")
    kwargs = {"step_observer": lambda t, x: None} if observe else {}
    r, t, _, _ = run(b, T_INT / 200, 3 * T_INT, tv.make_pwm_switch_fn(F_INT, D_INT, 0, b.graph.num_switches,
                                                                      T_INT / 600.0), **kwargs)
    assert [e.t for e in r.event_iteration_breaches] == list(t[1:])
    assert all(e.iterations == 2 and e.cycle_detected for e in r.event_iteration_breaches)
    assert set(r.event_iteration_count[1:]) == {1}


def half_wave(capacitor):
    """10 V at 1 kHz into D0 (V_th 5 V) and 100 ohm: D0 turns on at 83.4 us, inside the step ending at 100 us, and
    off near the half period. With C0 across the load the steps that commutate are damped."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V", "in", "0", 0.0, 10.0, 1e3)
    b.add_diode("D0", "in", "n0", 10.0, 1e-9, 5.0)
    b.add_resistor("R", "n0", "0", 100.0)
    if capacitor:
        b.add_capacitor("C0", "n0", "0", 1e-6)
    return b


@pytest.mark.parametrize("observe", [False, True])
@pytest.mark.parametrize("capacitor", [False, True])
def test_a_damped_step_counts_its_own_event_iteration(capacitor, observe):
    """A step that commutates solves twice (one flip, then agreement) and records 1, whatever damping follows;
    every other step solves once."""
    dt = 20e-6
    kwargs = {"step_observer": lambda t, x: None} if observe else {}
    r, _, _, _ = run(half_wave(capacitor), dt, 2e-3, **kwargs)
    assert set(r.event_iteration_count) == {0, 1}
    counted = [i for i, c in enumerate(r.event_iteration_count) if c]
    # On at 83.4 us, off, on, off: each record within the step that counts its flip.
    assert len(counted) == len(r.commutation_events) == 4 and counted[0] == 5
    for i, e in zip(counted, r.commutation_events):
        assert (i - 1) * dt * (1 - 1e-12) <= e.t_estimated <= i * dt * (1 + 1e-12)


# ---- an inconsistent start and source corners --------------------------------------------------------------------

def source_across_capacitor():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "a", "0", 10.0)
    b.add_capacitor("C", "a", "0", 1e-6)
    b.add_resistor("R", "a", "0", 10.0)
    # The source's branch current is the current into its + terminal: -1 A while it feeds the load.
    return b, {"V(a)": lambda t: np.full_like(t, 10.0), "Is(V)": lambda t: np.full_like(t, -1.0)}


def current_into_rl():
    b = tv.CircuitBuilder()
    b.add_current_source("I", "x", "0", 1.0)
    b.add_inductor("L", "x", "y", 1e-3)
    b.add_resistor("R", "y", "0", 1.0)
    return b, {"V(x)": lambda t: np.ones_like(t), "I(L)": lambda t: np.ones_like(t)}


def current_into_inductor_through_a_diode():
    b = tv.CircuitBuilder()
    b.add_current_source("I", "x", "0", 1.0)
    b.add_diode("D", "x", "y", 1e3, 1e-9, 0.0)
    b.add_inductor("L", "y", "z", 1e-3)
    b.add_resistor("R", "z", "0", 1.0)
    return b, {"I(L)": lambda t: np.ones_like(t), "V(x)": lambda t: np.full_like(t, 1.001),
               "V(z)": lambda t: np.ones_like(t)}


EDGE, TAU = 2.05e-6, 1e-9


def pulse_into_fast_rc():
    b = tv.CircuitBuilder()
    b.add_pulse_voltage_source("P", "p", "0", 0.0, 1.0, EDGE, 1.0)
    b.add_resistor("R", "p", "c", 1.0)
    b.add_capacitor("C", "c", "0", TAU)
    return b, {"V(c)": lambda t: np.where(t > EDGE, -np.expm1(-np.maximum(t - EDGE, 0.0) / TAU), 0.0)}


def pwm_into_fast_rc():
    # 1 MHz, 30 % duty, phase 0.37 us: every edge falls inside a step of 0.1 us.
    b = tv.CircuitBuilder()
    b.add_pwm_voltage_source("P", "p", "0", 5.0, 0.0, 1e6, 0.3, 0.37e-6)
    b.add_resistor("R", "p", "c", 1.0)
    b.add_capacitor("C", "c", "0", TAU)

    def v(t):  # the source's level since its last edge; tau is 1 % of a step, so the lag is gone by the next
        return np.where(((t - 0.37e-6) * 1e6) % 1.0 < 0.3, 5.0, 0.0)
    return b, {"V(c)": v}


# Each against its consistent solution from its first settled sample on: the step in which the start or a corner
# falls (itself two backward-Euler halves, first order) is left out, every later sample is held to `tol` of the
# scale. Formerly the source current of the first circuit alternated 199 / -201 A, V(x) of the second 20001 /
# -19999 V, the pulse left +-0.016 V ringing after its edge, and the PWM source rang after each of its edges.
# Measured: 0 for the first three, 1.5e-7 V after the pulse's edge (the trapezoidal rule's own slow decay,
# -0.96 a step at dt = 100 tau, of the halves' 4e-4 V), 1.3e-6 V after the PWM's.
@pytest.mark.parametrize("circuit, tol", [(source_across_capacitor, 1e-12), (current_into_rl, 1e-12),
                                          (current_into_inductor_through_a_diode, 1e-9),
                                          (pulse_into_fast_rc, 3e-7), (pwm_into_fast_rc, 1e-5)],
                         ids=lambda c: getattr(c, "__name__", ""))
def test_inconsistent_start_and_source_corners_settle_at_once(circuit, tol):
    b, exact = circuit()
    dt = 1e-7
    _, t, x, names = run(b, dt, 4e-6)
    # Samples whose step held no jump: not the first, and none whose step held a change of the exact solution's
    # source level (a corner inside the step).
    levels = {name: f(t) for name, f in exact.items()}
    first = levels[next(iter(levels))]
    jumped = np.zeros(len(t), dtype=bool)
    jumped[:2] = True
    corner = np.abs(np.diff(np.where(np.abs(first) > 0.5 * np.abs(first).max(), 1, 0))) > 0
    jumped[1:][corner] = True
    for name, want in levels.items():
        got = x[:, names.index(name)]
        scale = max(1.0, np.abs(want).max())
        assert np.max(np.abs(got - want)[~jumped]) <= tol * scale, name


# ---- resumed runs and the dense lane take the same damped steps --------------------------------------------------

DT2 = 2.0 ** -23  # ~119 ns: every step time k * DT2 is exact, so split runs meet the same instants bit for bit


def edgy():
    """A pulse whose corners fall inside steps, a PWM source whose edges fall on step ends (either step may see
    the jump in the value law's rounding: both are damped), a gated switch and a diode, from a zero start that the
    sources contradict."""
    b = tv.CircuitBuilder()
    b.add_pulse_voltage_source("P", "p", "0", 0.0, 2.0, 40.3 * DT2, 25.0 * DT2, 64.0 * DT2, 0.4 * DT2, 0.0)
    b.add_resistor("Rp", "p", "c", 10.0)
    b.add_capacitor("Cp", "c", "0", 1e-9)
    b.add_pwm_voltage_source("W", "w", "0", 3.0, -1.0, 1.0 / (32.0 * DT2), 0.25)
    b.add_inductor("Lw", "w", "q", 1e-6)
    b.add_resistor("Rw", "q", "0", 2.0)
    b.add_switch("S", "q", "c", 10.0, 1e-9)
    b.add_diode("D", "q", "k", 100.0, 1e-9, 0.0)
    b.add_capacitor("Ck", "k", "0", 1e-8)
    b.add_resistor("Rk", "k", "0", 50.0)
    return b


def edgy_schedule(b):
    return tv.make_pwm_switch_fn(1.0 / (48.0 * DT2), 0.5, 0, b.graph.num_switches, 5.5 * DT2)


def edgy_run(t_start, t_end, observe=False, **kwargs):
    b = edgy()
    if observe:  # an observer keeps the run off the dense lane
        kwargs["step_observer"] = lambda t, x: None
    return run(b, DT2, t_end, edgy_schedule(b), t_start=t_start, **kwargs)


@pytest.mark.parametrize("k_split", [1, 2, 40, 41, 42, 63, 64, 65, 66, 97])
def test_a_resumed_run_takes_the_same_damped_steps(k_split):
    # 1, 2: after the damped start; 40-42: around a PWM edge on a step end and the pulse's corner in step 41;
    # 63-66: the pulse's end of fall and PWM edges; 97: mid-period.
    whole, t_whole, x_whole, _ = edgy_run(0.0, 160 * DT2)
    first, _, _, _ = edgy_run(0.0, k_split * DT2)
    assert first.final_snapshot.t == k_split * DT2
    for observe in (False, True):
        _, t2, x2, _ = edgy_run(k_split * DT2, 160 * DT2, observe, resume_from=first.final_snapshot)
        np.testing.assert_array_equal(t2, t_whole[k_split:])
        np.testing.assert_array_equal(x2, x_whole[k_split:])


def lane_cases():
    def interrupted(extra):
        b = interrupted_inductor(extra)
        return b, tv.make_pwm_switch_fn(F_INT, D_INT, 0, b.graph.num_switches, T_INT / 600.0), T_INT / 200, 3 * T_INT
    yield "edgy", lambda: (edgy(), edgy_schedule(edgy()), DT2, 160 * DT2), {}
    yield "edgy from a state", lambda: (edgy(), edgy_schedule(edgy()), DT2, 160 * DT2), {"x0": 0.5}
    yield "tied diode", lambda: interrupted("dead-end"), {}
    yield "breaching diode", lambda: interrupted("swinging"), {}


@pytest.mark.parametrize("case", list(lane_cases()), ids=lambda c: c[0])
def test_the_dense_lane_takes_the_general_paths_damped_steps(case):
    _, make, extra = case
    out = []
    for observe in (False, True):  # an observer keeps the run off the dense lane
        b, sched, dt, t_end = make()
        kwargs = {}
        if "x0" in extra:
            kwargs["initial_state"] = np.full(b.pool.state_size(b.graph), extra["x0"])
        if observe:
            kwargs["step_observer"] = lambda t, x: None
        r, _, x, _ = run(b, dt, t_end, sched, **kwargs)
        out.append((x, [(e.t, e.iterations, e.cycle_detected) for e in r.event_iteration_breaches]))
    np.testing.assert_array_equal(out[0][0], out[1][0])
    assert out[0][1] == out[1][1]
