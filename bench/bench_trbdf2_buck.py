"""Buck converter over 20 ms: variable-step TR-BDF2 against the fixed-step trapezoidal run at 10 ns and against
ngspice with its own variable step. Prints wall times, step counts and the average output of each, and its
deviation from the continuous-conduction value (switch and diode resistances included).

    PYTHONPATH=build/pyb python bench/bench_trbdf2_buck.py [repeats] [rtol]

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
