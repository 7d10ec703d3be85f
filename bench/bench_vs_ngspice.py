"""Buck converter, 20 ms at a fixed 100 ns step: _tarvex against ngspice (batch mode, trapezoidal integration).

Prints both wall times, their ratio and both average outputs. ngspice is optional: without the `ngspice` program
only the _tarvex half runs.

    PYTHONPATH=build/pyb python bench/bench_vs_ngspice.py [repeats]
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
DT, T_END = 100e-9, 20e-3
AVG_FROM = 10e-3  # the LC start-up transient (tau = 1 ms) has decayed by then


def run_tarvex():
    """Everything from an empty builder to the result, as a script would do it."""
    t0 = time.perf_counter()
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", VIN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SW, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    # A quarter-step offset keeps the gate edges off the sample grid (no rounding-decided duty).
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)
    t1 = time.perf_counter()
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True))
    t2 = time.perf_counter()
    t = np.array(r.times)
    v_out = r.states[t >= AVG_FROM, b.state_var_names().index("V(out)")]
    return t2 - t0, t2 - t1, float(v_out.mean()), r.num_steps()


NETLIST = f"""buck converter
Vin in 0 DC {VIN}
Vg g 0 PULSE(0 1 0 1n 1n {DUTY * T_SW - 1e-9:.6e} {T_SW:.6e})
S1 in sw g 0 SWMOD
D1 0 sw DMOD
L1 sw out {L}
C1 out 0 {C}
Rload out 0 {R_LOAD}
.model SWMOD SW(VT=0.5 VH=0 RON={R_SW} ROFF=1e9)
* A sharp diode with the PWL diode's on-resistance: a few mV of knee instead of a silicon drop.
.model DMOD D(IS=1e-6 N=0.01 RS={R_DIODE})
.options method=trap
.tran {DT:.6e} {T_END:.6e} 0 {DT:.6e} uic
.meas tran vavg AVG v(out) FROM={AVG_FROM:.6e} TO={T_END:.6e}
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
    return wall, float(m.group(1))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    runs = [run_tarvex() for _ in range(repeats)]
    total, run_only, v_tx, steps = min(runs, key=lambda r: r[0])
    analytic = DUTY * VIN / (1.0 + (DUTY * R_SW + (1.0 - DUTY) * R_DIODE) / R_LOAD)
    print(f"_tarvex : {steps} steps, total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms), "
          f"<V(out)> = {v_tx:.5f} V")
    print(f"analytic: <V(out)> = {analytic:.5f} V (continuous conduction with the switch and diode drops)")
    exe = shutil.which("ngspice")
    if exe is None:
        print("ngspice : not installed, comparison skipped")
        return
    spice = [run_ngspice(exe) for _ in range(max(1, min(repeats, 2)))]
    wall, v_ng = min(spice)
    print(f"ngspice : total {wall * 1e3:8.1f} ms, <V(out)> = {v_ng:.5f} V")
    print(f"speed-up: {wall / total:.1f}x (run alone {wall / run_only:.1f}x); "
          f"averages differ by {abs(v_tx - v_ng) / abs(v_ng) * 100:.3f} %")


if __name__ == "__main__":
    main()
