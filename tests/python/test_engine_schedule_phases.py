"""Gate edges of schedules far from the time origin: every engine run keeps every edge of every schedule maker,
of the native objects and of a Python schedule with its own next_edge_after, whatever the schedule's phase; the
edges a schedule announces are times at which its own mask has changed; an announced edge at which nothing
changes does not cost the change that follows it."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

F, DUTY = 100e3, 0.25
T = 1.0 / F
T_END, MEAN_FROM = 0.6e-3, 0.2e-3
DT_REF = 5e-9  # the fixed-step reference: at most a 0.05 % duty error per edge off its grid

BUILDER_RUNS = [tv.run_ped_native_builder, tv.run_auto_native_builder, tv.run_bdf2_native_builder]
PYTHON_RUNS = [tv.run_ped_native, tv.run_auto_native, tv.run_bdf2_native]
# Samples at least every microsecond, for the trapezoidal means.
RUN_KW = {run: dict(h_fixed=5e-8) if "bdf2" in run.__name__ else dict(dt_max=1e-6)
          for run in BUILDER_RUNS + PYTHON_RUNS}

# Whole numbers of periods (the same PWM as phase 0), a fraction of a period, and large phases off the period grid.
PHASES = [0.0, 10.0, 100.0, 1e4, 3.3e-6, 12345.678901]


def mask(width, bits):
    m = tv.SwitchStateMask(width)
    for i in range(width):
        m.set(i, bool((bits >> i) & 1))
    return m


def rc_legs(n):
    """`n` switches from one 48 V source, each charging its own filter: S{k} (bit k) "in"->"sw{k}", 10 ohm to
    "out{k}", 10 uF and 50 ohm across it. No inductor needs a path while its switch is off, so every run may drive
    any pattern, dead times included, and V(out{k}) (state k) averages about 40 V times switch k's duty."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 48.0)
    for k in range(n):
        b.add_switch(f"S{k}", "in", f"sw{k}", 1e3, 1e-9)
        b.add_resistor(f"R{k}", f"sw{k}", f"out{k}", 10.0)
        b.add_capacitor(f"C{k}", f"out{k}", "0", 10e-6)
        b.add_resistor(f"RL{k}", f"out{k}", "0", 50.0)
    return b


class Announcing:
    """A Python schedule around a native one, announcing each of its edges 1 ns early: at the announced time the
    mask has not changed yet, and the change itself is announced nowhere."""

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, t):
        return self.inner(t)

    def next_edge_after(self, t):
        return self.inner.next_edge_after(t + 1e-9) - 1e-9


# name -> (switches, schedule at a phase).
MAKERS = {
    "pwm": (1, lambda ph: tv.make_pwm_switch_fn(F, DUTY, 0, 1, ph)),
    "combined": (2, lambda ph: tv.make_combined_switch_fn(2, [
        tv.make_pwm_switch_fn(F, DUTY, 0, 2, ph), tv.make_pwm_switch_fn(F, 0.6, 1, 2, ph + 0.3 * T)])),
    "dead-time pair": (2, lambda ph: tv.make_dead_time_pwm_pair_fn(F, DUTY, 0, 1, 2, 2e-7, ph)),
    "sine-triangle pair": (2, lambda ph: tv.make_spwm_pair_fn(F, 2e3, 0.6, 0, 1, 2, 1e-7, ph, 0.3)),
    "three-phase sine-triangle": (6, lambda ph: tv.make_three_phase_spwm_fn(
        F, 2e3, 0.6, tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5), 6, 1e-7, 0.3, ph)),
    "phase-shift bridge": (4, lambda ph: tv.make_phase_shift_full_bridge_fn(F, 1.0, 0, 1, 2, 3, 4, 1e-7, ph)),
}
NATIVES = {
    "NativePwm2Switch": (2, lambda: tv.NativePwm2Switch(T, DUTY, 2, True)),
    "NativeMultiMaskPwm": (2, lambda: tv.NativeMultiMaskPwm(T, [DUTY, 0.6, 1.0],
                                                              [mask(2, 0b01), mask(2, 0b00), mask(2, 0b10)])),
}

_refs = {}


def fixed_step(b, schedule, outputs):
    """Final value and mean from MEAN_FROM of each output, from the fixed step at DT_REF."""
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(DT_REF)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, T_END, DT_REF), schedule)
    t, names = np.asarray(r.times), b.state_var_names()
    return [(r.states[-1, names.index(o)], mean_from(t, r.states[:, names.index(o)])) for o in outputs]


def mean_from(t, v):
    keep = t >= MEAN_FROM
    return np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0])


def engine(run, b, schedule, outputs):
    """The same figures from an engine run; capacitor k's voltage (V(out{k})) is state k (capacitors come first).
    A builder run sets the adapter's first mask itself; a Python-system run takes the adapter as the system, the
    same equations through the interpreter."""
    def adapter(with_mask):
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        if with_mask:
            ad.set_mask(mask(b.graph.num_switches, 0))
        return ad

    x0 = np.zeros(adapter(True).n_state)
    r = run(adapter(run in PYTHON_RUNS), schedule, x0, T_END, **RUN_KW.get(run, {}))
    return [(r["states"][-1, k], mean_from(r["times"], r["states"][:, k])) for k in range(len(outputs))]


def schedule_of(name, phase, wrapped):
    n, make = MAKERS[name] if name in MAKERS else NATIVES[name]
    inner = make(phase) if name in MAKERS else make()
    return n, inner, Announcing(inner) if wrapped else inner


def table():
    cases = []
    for name in [*MAKERS, *NATIVES]:
        for wrapped in (False, True):
            for phase in PHASES if name in MAKERS else [0.0]:
                for run in BUILDER_RUNS + (PYTHON_RUNS if phase in (100.0, 12345.678901) else []):
                    cases.append(pytest.param(name, wrapped, phase, run,
                                              id=f"{name}-{'announcing' if wrapped else 'native'}-{phase:g}-"
                                                 f"{run.__name__}"))
    return cases


@pytest.mark.parametrize("name, wrapped, phase, run", table())
def test_every_run_keeps_every_gate_edge_whatever_the_phase(name, wrapped, phase, run):
    # Rounded t - phase used to put a third of the announced edges of a schedule at phase 100 s just before its
    # mask changed; the run took the old mask to the next edge: 22.2 V for 11.8 V. The fixed step evaluates the
    # same mask at every step and announces nothing.
    n, inner, schedule = schedule_of(name, phase, wrapped)
    b = rc_legs(n)
    outputs = [f"V(out{k})" for k in range(n)]
    key = (name, phase)
    if key not in _refs:
        _refs[key] = fixed_step(b, inner, outputs)
    for (v_end, v_mean), (r_end, r_mean) in zip(engine(run, b, schedule, outputs), _refs[key]):
        assert v_mean == pytest.approx(r_mean, rel=5e-3, abs=0.02)
        assert v_end == pytest.approx(r_end, rel=5e-3, abs=0.02)


def sync_buck_with_body_diode():
    """The README buck with a low-side switch S2 (bit 1) across its diode D1 (bit 2): a dead time hands the
    inductor current to the diode."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 48.0)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "0", "sw", 1e3, 1e-9)
    b.add_diode("D1", "0", "sw", 10.0, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", 100e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 5.0)
    return b


@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("circuit, make", [
    (buck_circuit, lambda ph: tv.make_pwm_switch_fn(F, DUTY, 0, 2, ph)),
    (sync_buck_with_body_diode, lambda ph: tv.make_dead_time_pwm_pair_fn(F, DUTY, 0, 1, 3, 2e-7, ph)),
    (sync_buck_with_body_diode, lambda ph: Announcing(tv.make_dead_time_pwm_pair_fn(F, DUTY, 0, 1, 3, 2e-7, ph))),
], ids=["README buck", "dead-time pair", "announcing dead-time pair"])
def test_the_explicit_run_keeps_every_gate_edge_with_its_diodes(circuit, make, phase):
    # The explicit run decides the freewheeling diode itself, through each dead time.
    b = circuit()
    schedule = make(phase)
    ref = fixed_step(b, schedule.inner if isinstance(schedule, Announcing) else schedule, ["V(out)"])
    got = engine(tv.run_ped_native_builder, b, schedule, ["V(out)"])
    assert got[0][1] == pytest.approx(ref[0][1], rel=5e-3)
    assert got[0][0] == pytest.approx(ref[0][0], rel=5e-3)


def probe(t):
    """Where the engine reads the mask after an edge at t."""
    return t + max(1e-15, 8.881784197001252e-16 * abs(t))


@pytest.mark.parametrize("start", [0.0, 0.37])
@pytest.mark.parametrize("phase", [100.0, 1e4, 12345.678901, 1e6])
@pytest.mark.parametrize("name", [*MAKERS, *NATIVES])
def test_each_announced_edge_is_where_the_mask_changes(name, phase, start):
    # Over 2000 edges each maker's announced edge is a time at which its own mask already differs from the one in
    # force since the edge before, and nothing changes in between. The native objects, whose edges follow their
    # stated formula, may change up to a few ulps after it: the engine reads their mask just past the edge. A
    # native object has no phase; its edges far from the origin start at phase + start.
    _, schedule, _ = schedule_of(name, phase, False)
    native = name in NATIVES
    t = start + (phase if native else 0.0) + 0.3 * T
    in_force = schedule(probe(t))
    for _ in range(2000):
        e = schedule.next_edge_after(t)
        assert e > t + 1e-15
        before = [t + f * (e - t) for f in (0.25, 0.5, 0.75)]
        if not native:
            before.append(np.nextafter(e, -np.inf))
        for s in before:
            assert schedule(s) == in_force, (t, e, s)
        assert schedule(probe(e) if native else e) != in_force, (t, e)
        t, in_force = e, schedule(probe(e))


class ExtraEdges:
    """A PWM in Python on bits 0/1 that also announces an edge every eighth of a period, 3 ns late: most announced
    edges change nothing, and the real ones are announced 3 ns after they happen, or not at all."""

    def __init__(self, offset):
        self.offset = offset  # of the real edges, off the announced grid

    def __call__(self, t):
        return mask(2, 0b01 if ((t - self.offset) / T) % 1.0 < DUTY else 0b10)

    def next_edge_after(self, t):
        step = T / 8
        c = (math.floor((t - 3e-9) / step) + 1) * step + 3e-9
        return c if c > t + 1e-15 else c + step


@pytest.mark.parametrize("offset", [0.0, 0.4e-6])
@pytest.mark.parametrize("run", BUILDER_RUNS + PYTHON_RUNS, ids=lambda r: r.__name__)
def test_an_edge_that_changes_nothing_does_not_cost_the_next_change(run, offset):
    # With the real edges 0.4 us off the announced grid, every change falls between two announced edges at which
    # nothing changes: the run finds it before the next one instead of taking it up to 1.25 us late.
    b = rc_legs(2)
    schedule = ExtraEdges(offset)
    outputs = ["V(out0)", "V(out1)"]
    if ("extra", offset) not in _refs:
        _refs["extra", offset] = fixed_step(b, schedule, outputs)
    for (v_end, v_mean), (r_end, r_mean) in zip(engine(run, b, schedule, outputs), _refs["extra", offset]):
        assert v_mean == pytest.approx(r_mean, rel=5e-3)
        assert v_end == pytest.approx(r_end, rel=5e-3)
