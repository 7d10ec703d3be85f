"""Buck converter over 20 ms: variable-step TR-BDF2 against the fixed-step trapezoidal run at 10 ns and against
ngspice with its own variable step. Prints wall times, step counts and the average output of each, and its
deviation from the continuous-conduction value (switch and diode resistances included).

    PYTHONPATH=build/pyb python bench/bench_trbdf2_buck.py [repeats] [rtol]

The average is taken over the piecewise-linear interpolant of the samples (each run's own time grid).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _tarvex as tv

VIN, DUTY, F_SW = 48.0, 0.25, 100e3
T_SW = 1.0 / F_SW
R_SW, R_DIODE, L, C, R_LOAD = 1e-3, 0.1, 100e-6, 100e-6, 5.0
T_END = 20e-3
AVG_FROM = 10e-3  # the LC start-up transient (tau = 1 ms) has decayed by then
DT_FIXED = 10e-9
ANALYTIC = DUTY * VIN / (1.0 + (DUTY * R_SW + (1.0 - DUTY) * R_DIODE) / R_LOAD)


def build():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", VIN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SW, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    return b


def time_average(t, v, t0, t1):
    """Average of the piecewise-linear interpolant of (t, v) over [t0, t1]."""
    grid = np.concatenate(([t0], t[(t > t0) & (t < t1)], [t1]))
    return np.trapezoid(np.interp(grid, t, v), grid) / (t1 - t0)


def run_trbdf2(rtol):
    b = build()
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
    b = build()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT_FIXED)
    # A quarter-step offset keeps the gate edges off the sample grid (no rounding-decided duty).
    opts = tv.SimulationOptions(0.25 * DT_FIXED, 0.25 * DT_FIXED + T_END, DT_FIXED)
    pwm = tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True)
    t0 = time.perf_counter()
    r = tv.run_transient(cache, g, p, opts, pwm)
    wall = time.perf_counter() - t0
    t = np.array(r.times)
    v = r.states[:, b.state_var_names().index("V(out)")]
    return wall, len(t) - 1, time_average(t, v, AVG_FROM, T_END)


NETLIST = f"""buck converter
Vin in 0 DC {VIN}
Vg g 0 PULSE(0 1 0 1n 1n {DUTY * T_SW - 1e-9:.6e} {T_SW:.6e})
S1 in sw g 0 SWMOD
D1 0 sw DMOD
L1 sw out {L}
C1 out 0 {C}
Rload out 0 {R_LOAD}
.model SWMOD SW(VT=0.5 VH=0 RON={R_SW} ROFF=1e9)
.model DMOD D(IS=1e-6 N=0.01 RS={R_DIODE})
.tran 1u {T_END:.6e} 0 uic
.meas tran vavg AVG v(out) FROM={AVG_FROM:.6e} TO={T_END:.6e}
.option acct
.end
"""


def run_ngspice(exe):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "buck.cir")
        with open(path, "w") as f:
            f.write(NETLIST)
        t0 = time.perf_counter()
        proc = subprocess.run([exe, "-b", path], capture_output=True, text=True, cwd=tmp, check=False)
        wall = time.perf_counter() - t0
    out = proc.stdout + proc.stderr
    m = re.search(r"^\s*vavg\s*=\s*([-+0-9.eE]+)", out, re.MULTILINE)
    if proc.returncode != 0 or m is None:
        raise RuntimeError(f"ngspice failed (exit {proc.returncode}):\n{out[-2000:]}")
    pts = re.search(r"Accepted timepoints\s*=\s*(\d+)", out)
    steps = int(pts.group(1)) if pts else -1
    return wall, steps, float(m.group(1))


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
    exe = shutil.which("ngspice")
    if exe is None:
        print("ngspice            : not installed, comparison skipped")
        return
    ng = min((run_ngspice(exe) for _ in range(max(1, min(repeats, 2)))), key=lambda r: r[0])
    print(f"ngspice (variable) : {ng[0] * 1e3:8.1f} ms, {ng[1]:8d} steps, <V(out)> = {ng[2]:.6f} V "
          f"(deviation {deviation(ng[2]) * 1e6:.2f} ppm)")
    print(f"speed-up over ngspice: {ng[0] / tr[0]:.1f}x")


if __name__ == "__main__":
    main()
