"""Synchronous buck, 300k fixed steps: each schedule maker against NativePwm2Switch; then a boost in
discontinuous conduction through the event-driven engine, make_pwm_switch_fn against NativePwm2Switch.

The makers' schedules are evaluated natively by run_transient, like NativePwm2Switch, and tell the run how long
each mask holds; the same schedule wrapped in a Python lambda shows what a call through the interpreter on every
step costs. Prints the best of `repeats` wall times per schedule and its ratio to NativePwm2Switch. The engine
steps onto the gate edges a schedule announces; the engine part prints steps, events and wall time per schedule.

    PYTHONPATH=build/test python bench/bench_schedule_makers.py [repeats]
"""
import sys
import time

import numpy as np

import _tarvex as tv

VIN, F_SW = 48.0, 100e3
T_SW = 1.0 / F_SW
DT, STEPS = 1e-7, 300_000
T0 = 0.25 * DT  # gate edges off the sample grid


def buck():
    # High side S1 (bit 0), low side S2 (bit 1), freewheeling diode D1 (bit 2, owned by the solver).
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", VIN)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_switch("S2", "sw", "0", 1e3, 1e-9)
    b.add_diode("D1", "0", "sw", 10.0, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", 100e-6)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("Rload", "out", "0", 5.0)
    return b


def mask(n, *on):
    m = tv.SwitchStateMask(n)
    for i in on:
        m.set(i, True)
    return m


def schedules(n):
    # Every schedule of a group switches the circuit identically (50 % duty, no dead time), so the runs differ only
    # in how the schedule is evaluated. Each group's first entry is the native object it is measured against.
    legs = tv.ThreePhaseLegIndices(0, 1, 0, 1, 0, 1)
    pair = [
        ("NativePwm2Switch", tv.NativePwm2Switch(T_SW, 0.5, n, True)),
        ("make_dead_time_pwm_pair_fn", tv.make_dead_time_pwm_pair_fn(F_SW, 0.5, 0, 1, n, 0.0)),
        ("make_spwm_pair_fn", tv.make_spwm_pair_fn(F_SW, 50.0, 0.0, 0, 1, n, 0.0)),
        ("make_three_phase_spwm_fn", tv.make_three_phase_spwm_fn(F_SW, 50.0, 0.0, legs, n, 0.0)),
        ("make_phase_shift_full_bridge_fn", tv.make_phase_shift_full_bridge_fn(F_SW, 0.0, 0, 1, 0, 1, n, 0.0)),
        ("make_combined_switch_fn", tv.make_combined_switch_fn(
            n, [tv.make_pwm_switch_fn(F_SW, 0.5, 0, n), tv.make_pwm_switch_fn(F_SW, 0.5, 1, n, phase=0.5 * T_SW)])),
    ]
    single = [
        ("NativeMultiMaskPwm", tv.NativeMultiMaskPwm(T_SW, [0.5, 1.0], [mask(n, 0), mask(n)])),
        ("make_pwm_switch_fn", tv.make_pwm_switch_fn(F_SW, 0.5, 0, n)),
    ]
    return [("complementary pair", pair), ("high side only", single)]


def best_time(b, sched, repeats):
    g, p = b.graph, b.pool
    opts = tv.SimulationOptions(T0, T0 + (STEPS - 1) * DT, DT)
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    tv.run_transient(cache, g, p, opts, sched)  # builds the masks this schedule visits
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        r = tv.run_transient(cache, g, p, opts, sched)
        best = min(best, time.perf_counter() - t0)
    assert r.num_steps() == STEPS
    return best


ENGINE_T_END = 0.2


def dcm_boost():
    # 12 V, 10 µH, 100 µF ‖ 50 Ω, switch S1 (bit 0) and diode D1 (bit 1): at 100 kHz and duty 0.4 the inductor
    # current runs dry in every period.
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 12.0)
    b.add_inductor("L1", "in", "sw", 10e-6)
    b.add_switch("S1", "sw", "0", 1e3, 1e-9)
    b.add_diode("D1", "sw", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("RL", "out", "0", 50.0)
    return b


def engine_run(sched):
    b = dcm_boost()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    t0 = time.perf_counter()
    r = tv.run_ped_native_builder(ad, sched, np.array([12.0, 0.0]), ENGINE_T_END, store_every=1000)
    return time.perf_counter() - t0, r


def engine_main(repeats):
    print(f"\nDCM boost through the event-driven engine (run_ped_native_builder), {ENGINE_T_END:g} s, best of "
          f"{repeats}")
    print(f"{'schedule':<34} {'ms':>9} {'steps':>9} {'events':>8} {'v_out':>9}")
    for name, sched in [("NativePwm2Switch", tv.NativePwm2Switch(T_SW, 0.4, 2, True)),
                        ("make_pwm_switch_fn", tv.make_pwm_switch_fn(F_SW, 0.4, 0, 2))]:
        best, r = min((engine_run(sched) for _ in range(repeats)), key=lambda x: x[0])
        print(f"{name:<34} {best * 1e3:9.1f} {r['n_accept'] + r['n_reject']:9d} {r['n_events']:8d} "
              f"{r['states'][-1, 0]:9.4f}")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    b = buck()
    n = b.graph.num_switches
    print(f"sync buck, {STEPS} steps of {DT:g} s, best of {repeats}")
    print(f"{'schedule':<34} {'ms':>9} {'vs native object':>17}")
    for title, group in schedules(n):
        print(f"-- {title}")
        ref = None
        for name, sched in group:
            t = best_time(b, sched, repeats)
            ref = ref or t
            print(f"{name:<34} {t * 1e3:9.1f} {t / ref:16.2f}x")
        if title == "complementary pair":
            # The old path: the maker's callable called through the interpreter at every evaluation.
            through_python = group[1][1]
            t = best_time(b, lambda t: through_python(t), max(1, repeats // 2))
            print(f"{'dead-time pair via Python lambda':<34} {t * 1e3:9.1f} {t / ref:16.2f}x")
    engine_main(repeats)


if __name__ == "__main__":
    main()
