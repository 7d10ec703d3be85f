"""Sub-step state correction through the Python API: a buck whose gate edges force every commutation keeps the
uncorrected run's inductor current (the correction once drove it to about -115 A), and a light-load buck's
natural diode turn-offs are still split; a corrected run resumed from its snapshot continues it bit for bit."""
import pickle
import random
from dataclasses import dataclass

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

DT = 100e-9


def run_buck(r_load, t_end, correct):
    b = buck_circuit(vin=24.0, r_load=r_load)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + t_end, DT)
    opts.enable_substep_state_correction = correct
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(10e-6, 0.4, g.num_switches, True))
    return r.states[:, b.state_var_names().index("I(L1)")], r, cache


def test_gate_forced_commutations_keep_the_uncorrected_current():
    plain, _, _ = run_buck(5.0, 2e-3, False)
    corrected, _, _ = run_buck(5.0, 2e-3, True)
    assert plain.min() > -0.01 and plain.max() == pytest.approx(9.85, abs=0.05)
    assert corrected.min() > -0.01
    np.testing.assert_allclose(corrected, plain, rtol=0, atol=2e-3 * plain.max())


def test_natural_turn_offs_are_still_split():
    current, r, cache = run_buck(50.0, 0.5e-3, True)
    assert cache.num_event_entries() > 0  # sub-steps of other lengths were solved
    assert sum(1 for e in r.commutation_events if not e.new_state) > 40
    assert current.min() > -0.05


# ---- resuming a corrected run ------------------------------------------------------------------------------------

@dataclass
class SurveyCircuit:
    """A random converter cell: elements (kind, name, node, node, values...), couplings and, per switch, its PWM as
    (frequency multiple m, duty in T/200 per m, phase k: the period starts at (k + 1/3) T/200)."""
    seed: int
    f: float
    pwm: dict
    couplings: list
    elements: list

    @property
    def period(self):
        return 1.0 / self.f

    def build(self):
        b = tv.CircuitBuilder()
        adders = {"R": b.add_resistor, "C": b.add_capacitor, "L": b.add_inductor, "V": b.add_voltage_source,
                  "S": b.add_switch, "D": b.add_diode}
        for kind, name, a, c, *values in self.elements:
            adders[kind](name, a, c, *values)
        for la, lb, k in self.couplings:
            b.add_inductor_coupling(la, lb, k)
        return b

    def switch_fn(self, b):
        n = b.graph.num_switches
        parts = [tv.make_pwm_switch_fn(self.f * m, kd * m / 200.0, b.switch_index_of(name), n,
                                       (kp + 1.0 / 3.0) * self.period / 200.0)
                 for name, (m, kd, kp) in self.pwm.items()]
        return tv.make_combined_switch_fn(n, parts)

    def gate_edges(self, t_end):
        edges = []
        for m, kd, kp in self.pwm.values():
            Tk, phase = self.period / m, (kp + 1.0 / 3.0) * self.period / 200.0
            j = int(np.floor(-phase / Tk)) - 1
            while phase + j * Tk <= t_end:
                edges += [phase + j * Tk, phase + j * Tk + kd * m / 200.0 * Tk]
                j += 1
        return sorted(e for e in edges if 0.0 < e < t_end)


# Flyback and boost cells with clamps across the secondary and small board capacitors, each of which once resumed
# off the unbroken run wherever the first resumed step held a commutation.
SURVEY_CIRCUITS = [
    SurveyCircuit(1000000, 22177.23014025811, {'S1': (1, 155, 168)}, [], [
        ('V', 'V1', 'in', '0', 70.32593194399664),
        ('L', 'L1', 'in', 'sw', 0.0002714703070592045),
        ('S', 'S1', 'sw', '0', 127.35119819730026, 9.504547896509498e-07),
        ('D', 'D1', 'sw', 'out', 56.40206706710749, 1.8818345262197442e-08, 0.7),
        ('C', 'C1', 'out', '0', 1.799691086417727e-06),
        ('R', 'R1', 'out', '0', 296.04767593557426),
        ('C', 'C2', 'sw', 'in', 9.1123527043957e-06),
    ]),
    SurveyCircuit(1000006, 83122.35420111218, {'S1': (2, 90, 78)}, [('L1', 'L2', 0.95)], [
        ('V', 'V1', 'in', '0', 71.46181727851035),
        ('L', 'L1', 'in', 'd', 0.0007099537544298363),
        ('S', 'S1', 'd', '0', 179.44091106718864, 1e-09),
        ('L', 'L2', 's', 'r', 0.0001541942246033747),
        ('D', 'D1', 'r', 'out', 698.0626411136537, 1e-09, 0.0),
        ('C', 'C1', 'out', 's', 6.428697942914747e-06),
        ('R', 'R1', 'out', 's', 270.37411708879256),
        ('R', 'R2', 's', '0', 12639.642295344664),
        ('D', 'D2', 's', 'r', 212.96000511424052, 1e-09, 56.82625231026453),
    ]),
    SurveyCircuit(1000011, 14270.690887636198, {'S1': (2, 50, 37)}, [('L1', 'L2', 0.99)], [
        ('V', 'V1', 'in', '0', 66.9065531069494),
        ('L', 'L1', 'in', 'd', 0.0002689360222833159),
        ('S', 'S1', 'd', '0', 9184.03348307187, 1e-09),
        ('L', 'L2', 's', 'r', 1.8917900139400827e-05),
        ('D', 'D1', 'r', 'out', 17.472725178182525, 1e-09, 0.0),
        ('C', 'C1', 'out', 's', 1.225074954511786e-05),
        ('R', 'R1', 'out', 's', 10.675878291488996),
        ('R', 'R2', 's', '0', 95899.05190492973),
        ('D', 'D2', 's', 'r', 24.01733472876923, 1e-09, 34.97238059183644),
        ('C', 'C2', 's', 'in', 8.233843788636844e-05),
    ]),
    SurveyCircuit(2000008, 9404.353143933684, {'S1': (4, 41, 7)}, [('L1', 'L2', 0.95)], [
        ('V', 'V1', 'in', '0', 22.02268995857468),
        ('L', 'L1', 'in', 'd', 0.0002881760905062458),
        ('S', 'S1', 'd', '0', 453.3014743720502, 1e-09),
        ('L', 'L2', 's', 'r', 2.160309909844501e-05),
        ('D', 'D1', 'r', 'out', 19.20775920388703, 1e-09, 0.0),
        ('C', 'C1', 'out', 's', 1.717945420630779e-07),
        ('R', 'R1', 'out', 's', 238.3489499551996),
        ('R', 'R2', 's', '0', 106145.99843511317),
        ('D', 'D2', 's', 'r', 546.6305567216573, 1e-09, 12.013255456171803),
        ('C', 'C2', 'd', 'out', 2.404940459675215e-05),
        ('R', 'R3', 'r', '0', 1.2054621028597292),
        ('C', 'Cp1', 'out', '0', 2.0560825654677156e-09),
    ]),
    SurveyCircuit(2000014, 42656.888248312476, {'S1': (1, 89, 14)}, [('L1', 'L2', 0.995)], [
        ('V', 'V1', 'in', '0', 38.356525325110525),
        ('L', 'L1', 'in', 'd', 8.478817309709794e-05),
        ('S', 'S1', 'd', '0', 3047.280678912396, 1e-09),
        ('L', 'L2', 's', 'r', 0.0005263560171955646),
        ('D', 'D1', 'r', 'out', 234.3405636952145, 1e-09, 0.0),
        ('C', 'C1', 'out', 's', 4.279928356271297e-06),
        ('R', 'R1', 'out', 's', 22.08238159235233),
        ('R', 'R2', 's', '0', 14148.38599036881),
        ('D', 'D2', 's', 'r', 288.1475759709982, 1e-09, 175.92235067109402),
        ('C', 'C2', 'r', 'in', 1.7841235775295098e-06),
        ('R', 'R3', '0', 'in', 65.42014312326533),
        ('C', 'Cp1', 'r', 'out', 2.242382949983089e-10),
        ('C', 'Cp2', 'r', 'out', 1.9276948268258812e-10),
    ]),
    SurveyCircuit(2000025, 9531.93836263818, {'S1': (1, 98, 129)}, [('L1', 'L2', 0.95)], [
        ('V', 'V1', 'in', '0', 14.518510443133389),
        ('L', 'L1', 'in', 'd', 1.8370310495427836e-05),
        ('S', 'S1', 'd', '0', 8702.657820236504, 1e-09),
        ('L', 'L2', 's', 'r', 0.00019026406338842626),
        ('D', 'D1', 'r', 'out', 412.0911174276976, 1e-09, 0.0),
        ('C', 'C1', 'out', 's', 1.2618411928201596e-06),
        ('R', 'R1', 'out', 's', 46.78125556051773),
        ('R', 'R2', 's', '0', 41918.53474069255),
        ('D', 'D2', 's', 'r', 310.3049285045631, 1e-09, 82.53862578823947),
        ('C', 'C2', 's', 'r', 3.583635162385705e-06),
        ('C', 'Cp1', 'out', '0', 7.562085422626569e-09),
        ('C', 'Cp2', 'd', '0', 2.097690806364452e-10),
        ('C', 'Cp3', 's', 'r', 1.2835465674430652e-09),
    ]),
]


def corrected_run(case, t_start, t_end, snapshot=None):
    b = case.build()
    dt = case.period / 200
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_end, dt)
    opts.enable_substep_state_correction = True
    return tv.run_transient(cache, b.graph, b.pool, opts, case.switch_fn(b), resume_from=snapshot)


def split_steps(case, whole, rng):
    """Samples to stop at: random ones, and ones whose next step holds a gate edge or a commutation."""
    times = np.asarray(whole.times)
    last = len(times) - 2
    holding = lambda t: int(np.searchsorted(times, t)) - 1  # the sample starting the step that holds t
    edges = [holding(t) for t in case.gate_edges(times[-1])]
    commutations = [holding(e.t_estimated) for e in whole.commutation_events]
    picks = rng.sample(range(1, last), 3) + rng.sample(edges, min(3, len(edges))) + \
        rng.sample(commutations, min(4, len(commutations)))
    return sorted({k for k in picks if 1 <= k <= last})


def records(result, after):
    return [(e.t_estimated, e.branch_id, e.new_state) for e in result.commutation_events if e.t_estimated > after]


def same_state(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y
                                    for x, y in zip(a, b))


@pytest.mark.parametrize("case", [pytest.param(c, id=str(c.seed)) for c in SURVEY_CIRCUITS])
def test_a_corrected_run_resumes_bit_for_bit(case):
    T = case.period
    whole = corrected_run(case, 0.0, 5 * T)
    x_whole, t_whole = np.asarray(whole.states), np.asarray(whole.times)
    rng = random.Random(case.seed)
    splits = split_steps(case, whole, rng)
    assert len(splits) >= 6
    for k in splits:
        first = corrected_run(case, 0.0, t_whole[k])
        snap = pickle.loads(pickle.dumps(first.final_snapshot, protocol=rng.randrange(pickle.HIGHEST_PROTOCOL + 1)))
        second = corrected_run(case, snap.t, 5 * T, snap)
        np.testing.assert_array_equal(second.times, t_whole[k:], err_msg=f"split at sample {k}")
        np.testing.assert_array_equal(second.states, x_whole[k:], err_msg=f"split at sample {k}")
        assert records(second, t_whole[k]) == records(whole, t_whole[k]), k
        assert same_state(second.final_snapshot.__getstate__(), whole.final_snapshot.__getstate__()), k


def test_a_snapshot_from_before_the_last_gates_still_resumes():
    case = SURVEY_CIRCUITS[0]
    T = case.period
    state = corrected_run(case, 0.0, 2 * T).final_snapshot.__getstate__()
    assert len(state[13]) == case.build().graph.num_switches  # a corrected run keeps its last step's gates
    old = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    old.__setstate__(state[:13])
    assert old.__getstate__()[13] == []
    resumed = corrected_run(case, old.t, 3 * T, old)
    assert np.isfinite(resumed.states).all() and len(resumed.times) == 201

    wrong = tv.SolverSnapshot.__new__(tv.SolverSnapshot)
    wrong.__setstate__(state[:13] + (state[13] + [False],))
    with pytest.raises(ValueError, match=r"the snapshot's last_gates has \d+ entries but this circuit has \d+ "
                                         r"switches and diodes"):
        corrected_run(case, wrong.t, 3 * T, wrong)
