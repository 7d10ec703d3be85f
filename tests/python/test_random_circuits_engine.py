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
