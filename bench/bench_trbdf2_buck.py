"""Buck converter over 20 ms: variable-step TR-BDF2 against the fixed-step trapezoidal run at 10 ns and against
ngspice with its own variable step. Prints wall times, step counts and the average output of each, and its
deviation from the continuous-conduction value (switch and diode resistances included).

Then a bridge rectifier (230 V rms through 100 µH into 1000 µF ∥ 100 Ω, DC link grounded, the source floating) over
100 ms from rest: TR-BDF2 against the fixed step at 1 µs and at 100 ns (the reference), with the average and the
ripple of the DC link over the last mains period.

    PYTHONPATH=build/pyb python bench/bench_trbdf2_buck.py [repeats] [rtol] [rectifier rtol]

The average is taken over the piecewise-linear interpolant of the samples (each run's own time grid).
"""
import re
import sys
import time

import numpy as np

import _tarvex as tv
from ngspice_runner import (DUTY, T_SW, buck_analytic, buck_netlist, build_buck, find_ngspice, run_fixed_pwm,
                            run_ngspice)

T_END = 20e-3
AVG_FROM = 10e-3  # the LC start-up transient (tau = 1 ms) has decayed by then
DT_FIXED = 10e-9
ANALYTIC = buck_analytic()


def time_average(t, v, t0, t1):
    """Average of the piecewise-linear interpolant of (t, v) over [t0, t1]."""
    grid = np.concatenate(([t0], t[(t > t0) & (t < t1)], [t1]))
    return np.trapezoid(np.interp(grid, t, v), grid) / (t1 - t0)


def run_trbdf2(rtol):
    b = build_buck()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    pwm = tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True)
    t0 = time.perf_counter()
    r, stats = tv.run_transient_trbdf2(cache, g, p, 0.0, T_END, rtol, 1e-9, 0.0, T_SW / 4, pwm)
    wall = time.perf_counter() - t0
    t = np.array(r.times)
    v = r.states[:, b.state_var_names().index("V(out)")]
    return wall, len(t) - 1, time_average(t, v, AVG_FROM, T_END), stats


def run_fixed():
    b = build_buck()
    r, wall = run_fixed_pwm(b, DT_FIXED, T_END)
    t = np.array(r.times)
    v = r.states[:, b.state_var_names().index("V(out)")]
    return wall, len(t) - 1, time_average(t, v, AVG_FROM, T_END)


NETLIST = buck_netlist("buck converter", f""".tran 1u {T_END:.6e} 0 uic
.meas tran vavg AVG v(out) FROM={AVG_FROM:.6e} TO={T_END:.6e}
.option acct
""")


def run_buck_ngspice(exe):
    wall, (v_avg,), out = run_ngspice(exe, NETLIST, ["vavg"])
    pts = re.search(r"Accepted timepoints\s*=\s*(\d+)", out)
    steps = int(pts.group(1)) if pts else -1
    return wall, steps, v_avg


RECT_T_END = 0.1
RECT_MAINS = 50.0


def build_rectifier():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "l", "r", 0.0, 230.0 * np.sqrt(2.0), RECT_MAINS)
    b.add_inductor("L1", "l", "a", 100e-6)
    for name, anode, cathode in [("D1", "a", "p"), ("D2", "r", "p"), ("D3", "0", "a"), ("D4", "0", "r")]:
        b.add_diode(name, anode, cathode, 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "p", "0", 1000e-6)
    b.add_resistor("R1", "p", "0", 100.0)
    return b


def link_figures(b, r):
    t = np.array(r.times)
    v = r.states[:, b.state_var_names().index("V(p)")]
    t0 = RECT_T_END - 1.0 / RECT_MAINS
    last = t >= t0
    return time_average(t, v, t0, RECT_T_END), v[last].max() - v[last].min()


def run_rectifier_trbdf2(rtol):
    b = build_rectifier()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    n = g.num_switches
    t0 = time.perf_counter()
    r, stats = tv.run_transient_trbdf2(cache, g, p, 0.0, RECT_T_END, rtol, 1e-9, 0.0, 0.0,
                                       lambda t: tv.SwitchStateMask(n))
    wall = time.perf_counter() - t0
    return (wall, len(r.times) - 1) + link_figures(b, r) + (stats,)


def run_rectifier_fixed(dt):
    b = build_rectifier()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    n = g.num_switches
    t0 = time.perf_counter()
    r = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, RECT_T_END, dt), lambda t: tv.SwitchStateMask(n))
    wall = time.perf_counter() - t0
    return (wall, len(r.times) - 1) + link_figures(b, r)


def rectifier(repeats, rtol):
    ref = run_rectifier_fixed(100e-9)
    fx = min((run_rectifier_fixed(1e-6) for _ in range(max(1, repeats // 2))), key=lambda r: r[0])
    tr = min((run_rectifier_trbdf2(rtol) for _ in range(repeats)), key=lambda r: r[0])
    print(f"rectifier, fixed 100 ns (reference): {ref[0] * 1e3:8.1f} ms, {ref[1]:8d} steps, <V(p)> = {ref[2]:.4f} V, "
          f"ripple {ref[3]:.4f} V")
    for label, row in (("fixed 1 us", fx), (f"TR-BDF2 rtol={rtol:g}", tr)):
        print(f"rectifier, {label:24s}: {row[0] * 1e3:8.1f} ms, {row[1]:8d} steps, <V(p)> = {row[2]:.4f} V "
              f"({(row[2] - ref[2]) / ref[2] * 1e6:+.1f} ppm), ripple {row[3]:.4f} V")
    print(f"rectifier TR-BDF2 counters: {tr[4]}")


def deviation(v):
    return abs(v - ANALYTIC) / ANALYTIC


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rtol = float(sys.argv[2]) if len(sys.argv) > 2 else 1e-7
    tr = min((run_trbdf2(rtol) for _ in range(repeats)), key=lambda r: r[0])
    fx = min((run_fixed() for _ in range(max(1, repeats // 2))), key=lambda r: r[0])
    print(f"analytic           : <V(out)> = {ANALYTIC:.6f} V")
    print(f"TR-BDF2 rtol={rtol:g}: {tr[0] * 1e3:8.1f} ms, {tr[1]:8d} steps, <V(out)> = {tr[2]:.6f} V "
          f"(deviation {deviation(tr[2]) * 1e6:.2f} ppm), {tr[3]}")
    print(f"trapezoidal 10 ns  : {fx[0] * 1e3:8.1f} ms, {fx[1]:8d} steps, <V(out)> = {fx[2]:.6f} V "
          f"(deviation {deviation(fx[2]) * 1e6:.2f} ppm)")
    print(f"speed-up over the fixed step: {fx[0] / tr[0]:.1f}x")
    rectifier(repeats, float(sys.argv[3]) if len(sys.argv) > 3 else 1e-5)
    exe = find_ngspice()
    if exe is None:
        print("ngspice            : not installed, comparison skipped")
        return
    ng = min((run_buck_ngspice(exe) for _ in range(max(1, min(repeats, 2)))), key=lambda r: r[0])
    print(f"ngspice (variable) : {ng[0] * 1e3:8.1f} ms, {ng[1]:8d} steps, <V(out)> = {ng[2]:.6f} V "
          f"(deviation {deviation(ng[2]) * 1e6:.2f} ppm)")
    print(f"speed-up over ngspice: {ng[0] / tr[0]:.1f}x")


if __name__ == "__main__":
    main()
