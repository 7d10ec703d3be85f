"""Flyback with an RCD clamp: variable-step TR-BDF2 at rtol 1e-6 against the fixed-step trapezoidal run at 10 ns
(its equal in accuracy) and at 50 ns. Prints wall times, the ratio of TR-BDF2's time to the fixed step's at 10 ns,
TR-BDF2's counters (forced accepts as a share of accepted steps) and the average output over the last period.

48 V; S1 from "d" to ground (100 S / 1 nS) at 100 kHz, duty 0.35; a transformer 200 µH : 50 µH, k = 0.99, from
"in"-"d" to ground-"x"; clamp diode "d" -> "c" with 100 nF ∥ 2 kΩ from "c" to "in"; output diode "x" -> "out" into
47 µF (12 V at the start) ∥ the load. The leakage inductance, carried by the switch's and the diodes' off
conductances alone between the edges, is a mode of femtoseconds.

    PYTHONPATH=build/dev python bench/bench_trbdf2_flyback.py [repeats]

CCM: 5 Ω over 6 ms; DCM: 100 Ω over 30 ms.
"""
import sys
import time

import numpy as np

import _tarvex as tv

T_SW, DUTY = 1e-5, 0.35
RTOL, ATOL = 1e-6, 1e-9
CASES = (("CCM", 5.0, 6e-3), ("DCM", 100.0, 30e-3))


def build(r_load):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 48.0)
    b.add_switch("S1", "d", "0", 100.0, 1e-9)
    b.add_transformer("T1", "in", "d", "0", "x", 200e-6, 50e-6, 0.99)
    b.add_diode("Dc", "d", "c", 100.0, 1e-9, 0.0)
    b.add_capacitor("Cc", "c", "in", 100e-9)
    b.add_resistor("Rc", "c", "in", 2e3)
    b.add_diode("Do", "x", "out", 100.0, 1e-9, 0.0)
    b.add_capacitor("Co", "out", "0", 47e-6, 12.0)
    b.add_resistor("RL", "out", "0", r_load)
    return b


def last_period_average(b, r, t_end):
    t = np.array(r.times)
    v = np.asarray(r.states)[:, b.state_var_names().index("V(out)")]
    grid = np.linspace(t_end - T_SW, t_end, 4001)
    return np.interp(grid, t, v).mean()


def run_trbdf2(r_load, t_end):
    b = build(r_load)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    pwm = tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True)
    t0 = time.perf_counter()
    r, stats = tv.run_transient_trbdf2(cache, g, p, 0.0, t_end, RTOL, ATOL, 0.0, T_SW / 20, pwm,
                                       initial_state=b.initial_state())
    return time.perf_counter() - t0, last_period_average(b, r, t_end), stats


def run_fixed(r_load, t_end, dt):
    b = build(r_load)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    pwm = tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True)
    t0 = time.perf_counter()
    # A quarter step in: the gate edges stay off the sample grid, so rounding does not decide the duty.
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt)
    r = tv.run_transient(cache, g, p, opts, pwm, initial_state=b.initial_state())
    return time.perf_counter() - t0, last_period_average(b, r, 0.25 * dt + t_end)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for name, r_load, t_end in CASES:
        tr = min((run_trbdf2(r_load, t_end) for _ in range(repeats)), key=lambda row: row[0])
        fx10 = min((run_fixed(r_load, t_end, 10e-9) for _ in range(repeats)), key=lambda row: row[0])
        fx50 = min((run_fixed(r_load, t_end, 50e-9) for _ in range(repeats)), key=lambda row: row[0])
        stats = tr[2]
        share = stats["n_forced_accepts"] / max(stats["n_accept"], 1)
        print(f"{name} ({r_load:g} ohm, {t_end * 1e3:g} ms)")
        print(f"  TR-BDF2 rtol={RTOL:g}: {tr[0] * 1e3:8.1f} ms, <V(out)> = {tr[1]:.5f} V, "
              f"{stats['n_accept']} accepted, {stats['n_reject']} rejected, {stats['n_forced_accepts']} forced "
              f"({share * 100:.3f} % of accepted)")
        print(f"  fixed 10 ns       : {fx10[0] * 1e3:8.1f} ms, <V(out)> = {fx10[1]:.5f} V")
        print(f"  fixed 50 ns       : {fx50[0] * 1e3:8.1f} ms, <V(out)> = {fx50[1]:.5f} V")
        print(f"  TR-BDF2 time / fixed 10 ns time: {tr[0] / fx10[0]:.2f}")


if __name__ == "__main__":
    main()
