"""The explicit event-driven run over a family of small random switched circuits (buck, boost and buck-boost cells
with freewheel diodes, floating capacitor groups, peak detectors, dead-end diodes, snubbers, second LC stages),
against the fixed-step run at a step a fifth of the engine's dt_max. Each circuit runs three switching periods from
rest; the mean of every capacitor voltage and inductor current must agree within 1 %."""
import numpy as np
import pytest

import _tarvex as tv
import random_circuits

PERIODS = 3
# Fixed-step reference: T/10000. Its own error on these circuits is far below the tolerance (T/100000 gives the
# same means to 1e-4), while T/2000 is not enough: a capacitor charged through a diode in 10 ns overshoots.
REF_STEPS_PER_PERIOD = 10000
ENGINE_DT_MAX = 1.0 / 500  # of the period


def means(case):
    """(name, engine mean, reference mean, scale) of every capacitor voltage and inductor current of the case.

    The scale is the reference's RMS over the run, but at least 1 % of the circuit's own scale (the source
    voltage, or that voltage over the largest resistor for a current): a state that stays near zero (a stage whose
    switch never overlaps the one feeding it) is compared against the circuit, not against its own leakage."""
    b = case.build()
    names = b.state_var_names()
    period = case.period
    t_end = PERIODS * period
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    r = tv.run_ped_native_builder(ad, case.switch_fn(b), np.zeros(ad.n_state), t_end,
                                  dt_max=ENGINE_DT_MAX * period)
    dt = period / REF_STEPS_PER_PERIOD
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    f = tv.run_transient(cache=cache, graph=b.graph, pool=b.pool, opts=tv.SimulationOptions(0.0, t_end, dt),
                         switch_fn=case.switch_fn(b), initial_state=np.zeros(len(names)))
    engine, ref = r["states_full"], np.asarray(f.states)

    def node(full, n):
        return full[:, names.index(f"V({n})")] if n != "0" else np.zeros(len(full))

    v_src = max(abs(args[3]) for method, args in case.elements if method == "add_voltage_source")
    r_max = max(args[3] for method, args in case.elements if method == "add_resistor")
    rows = []
    for name, p, n in case.capacitors:
        rows.append((name, node(engine, p) - node(engine, n), node(ref, p) - node(ref, n), 1e-2 * v_src))
    for name, _, _ in case.inductors:
        k = names.index(f"I({name})")
        rows.append((name, engine[:, k], ref[:, k], 1e-2 * v_src / r_max))
    out = []
    for name, y, y_ref, floor in rows:
        scale = max(np.sqrt(np.mean(y_ref ** 2)), floor)
        out.append((name, np.trapezoid(y, r["times"]) / t_end, np.trapezoid(y_ref, f.times) / t_end, scale))
    return out


def check(case):
    try:
        rows = means(case)
    except (ValueError, RuntimeError) as err:
        # A topology the state equations refuse, by name, is an answer; any other error is a failure.
        if str(err).startswith("compute_lti_state_space:"):
            return
        raise AssertionError(f"{err}\n{case.describe()}") from err
    bad = [(name, got, want) for name, got, want, scale in rows if abs(got - want) > 1e-2 * scale]
    assert not bad, f"{bad}\n{case.describe()}"


FAMILY = random_circuits.family(400)


@pytest.mark.parametrize("chunk", range(8))
def test_random_circuits_match_the_fixed_step_run(chunk):
    for case in FAMILY[chunk::8]:
        check(case)


# Circuits of other seeds that once failed: a diode that chattered at t = 0 (its on mode's current falling through
# zero within femtoseconds while its off mode's projection forward-biases it by 57 uV); two whose projections
# fought, each mode's projection putting a diode microvolts past the other's decision; and two where a switch
# interrupts a current that circulates through two inductors, whose decay forward-biases the diode that must catch
# one of them (projected in one jump, both currents vanished). In the last, such an interrupted circulating current
# flipped its sign on the reference's plain trapezoidal gate-edge step and a diode caught the flipped current.
@pytest.mark.parametrize("seed", [1364614270, 1546027228, 1946426672, 1038575506, 1076486396, 489089794])
def test_circuits_whose_diodes_once_failed_run_and_match(seed):
    check(random_circuits.random_case(seed))


# ---- converters with the small capacitors a real board has ------------------------------------------------------
# Buck, boost and H-bridge-into-diode-bridge cells with switch output capacitances, diode junction capacitances and a
# Y-capacitor under a floating output rail (0.05-10 nF beside 10-200 uF filters), drawn from a seed. The engine at
# dt_max T/100 and T/500 against the fixed step at T/100000 (whose own error on these is below 1e-4): the mean
# output over the last two of eight periods within 0.2 %. The parasitics ring with the inductors within a fraction
# of a step; before, such a ring carried a bridge diode past its threshold and back inside one step unseen.

def parasitic_case(seed):
    rng = np.random.default_rng(seed)

    def log_u(lo, hi):
        return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))

    p = dict(kind=["buck", "boost", "bridge"][seed % 3], f=log_u(20e3, 150e3), v=log_u(12.0, 400.0),
             l=log_u(20e-6, 500e-6), c=log_u(10e-6, 200e-6), duty=float(rng.uniform(0.25, 0.7)),
             gs=log_u(100.0, 5000.0), gd=log_u(30.0, 3000.0), vth=float(rng.choice([0.0, 0.3, 0.7])),
             cs=log_u(1e-10, 2e-9), cd=log_u(5e-11, 1e-9), cy=log_u(1e-9, 1e-8), r=log_u(2.0, 200.0))
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", p["v"])
    if p["kind"] == "buck":
        b.add_resistor("Rin", "in", "a", 0.01)
        b.add_switch("S1", "a", "sw", p["gs"], 1e-8)
        b.add_capacitor("Cs", "a", "sw", p["cs"])
        b.add_diode("D1", "0", "sw", p["gd"], 1e-9, p["vth"])
        b.add_capacitor("Cd", "0", "sw", p["cd"])
        b.add_inductor("L1", "sw", "out", p["l"])
        b.add_capacitor("Co", "out", "0", p["c"])
        b.add_resistor("R", "out", "0", p["r"])
        out = ("out", "0")
    elif p["kind"] == "boost":
        b.add_inductor("L1", "in", "sw", p["l"])
        b.add_switch("S1", "sw", "0", p["gs"], 1e-8)
        b.add_capacitor("Cs", "sw", "0", p["cs"])
        b.add_diode("D1", "sw", "out", p["gd"], 1e-9, p["vth"])
        b.add_capacitor("Co", "out", "m", p["c"])
        b.add_resistor("R", "out", "m", p["r"])
        b.add_diode("D2", "m", "0", p["gd"], 1e-9, 0.0)
        b.add_capacitor("Cy", "m", "0", p["cy"])
        out = ("out", "m")
    else:
        for name, a, k in [("S1", "in", "p"), ("S2", "p", "0"), ("S3", "in", "q"), ("S4", "q", "0")]:
            b.add_switch(name, a, k, p["gs"], 1e-8)
        b.add_capacitor("CS2", "p", "0", p["cs"])
        b.add_capacitor("CS4", "q", "0", p["cs"])
        b.add_inductor("L1", "p", "ac", p["l"])
        for name, a, k in [("D1", "ac", "dp"), ("D2", "q", "dp"), ("D3", "dn", "ac"), ("D4", "dn", "q")]:
            b.add_diode(name, a, k, p["gd"], 1e-9, p["vth"])
        b.add_capacitor("CD3", "dn", "ac", p["cd"])
        b.add_capacitor("Co", "dp", "dn", p["c"])
        b.add_resistor("R", "dp", "dn", p["r"])
        b.add_capacitor("Cy", "dn", "0", p["cy"])
        out = ("dp", "dn")
    n = b.graph.num_switches
    period = 1.0 / p["f"]
    phase = period / 600

    def schedule():
        if p["kind"] != "bridge":
            return tv.make_pwm_switch_fn(p["f"], p["duty"], b.switch_index_of("S1"), n, phase)
        d = min(p["duty"], 0.48)
        return tv.make_combined_switch_fn(n, [
            tv.make_pwm_switch_fn(p["f"], d, b.switch_index_of(name), n, phase + shift)
            for name, shift in [("S1", 0.0), ("S4", 0.0), ("S3", period / 2), ("S2", period / 2)]])

    return b, schedule, out, period


def mean_output(b, out, times, states, t_end, period):
    names = b.state_var_names()

    def node(x):
        return 0.0 if x == "0" else states[:, names.index(f"V({x})")]

    v = node(out[0]) - node(out[1])
    m = times >= t_end - 2 * period
    return np.trapezoid(v[m], times[m]) / (times[m][-1] - times[m][0])


@pytest.mark.parametrize("chunk", range(4))
def test_converters_with_parasitic_capacitors_match_the_fixed_step_run(chunk):
    for seed in range(chunk, 60, 4):
        b, schedule, out, period = parasitic_case(seed)
        t_end = 8 * period
        dt = period / 100000
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(dt)
        f = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt), schedule())
        want = mean_output(b, out, np.asarray(f.times), np.asarray(f.states), t_end, period)
        for div in [100, 500]:
            b, schedule, out, period = parasitic_case(seed)
            ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
            ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
            r = tv.run_ped_native_builder(ad, schedule(), np.zeros(ad.n_state), t_end, dt_max=period / div)
            got = mean_output(b, out, np.asarray(r["times"]), np.asarray(r["states_full"]), t_end, period)
            assert got == pytest.approx(want, rel=2e-3), (seed, div)
