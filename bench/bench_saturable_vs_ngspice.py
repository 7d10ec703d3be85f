"""Buck converter with a saturating choke, 5 ms at a fixed 50 ns step: _tarvex against ngspice.

The choke follows the arctangent law lambda(i) = (L_0 - L_res)*I_sat*atan(i/I_sat) + L_res*i (100 uH falling to
10 uH around 3 A) and runs into saturation every period. _tarvex stamps it through its saturable-inductor history
inside Newton. ngspice gets the same law in flux form: a 1 F capacitor integrates the choke voltage into
v(phi) = lambda, and the choke current v(x) is the root of lambda(v(x)) = v(phi), held by a behavioural source (a
plain v = ddt(lambda(i)) source stalls ngspice at the first switching edge). Prints both wall times, their
ratio, the average output and the peak choke current of the last period. ngspice is optional: without the
`ngspice` program only the _tarvex half runs.

    PYTHONPATH=build/test python bench/bench_saturable_vs_ngspice.py [repeats]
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
R_SW, R_DIODE, C, R_LOAD = 1e-3, 0.1, 100e-6, 3.6
L0, I_SAT, L_RES = 100e-6, 3.0, 10e-6
DT, T_END = 50e-9, 5e-3
LAST = T_END - T_SW  # the last switching period


def run_tarvex():
    t0 = time.perf_counter()
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", VIN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SW, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_saturable_inductor("L1", "sw", "out", L0, I_SAT, L_RES)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)
    t1 = time.perf_counter()
    r = tv.run_transient(cache, g, p, opts, tv.NativePwm2Switch(T_SW, DUTY, g.num_switches, True))
    t2 = time.perf_counter()
    t = np.array(r.times)
    names = b.state_var_names()
    last = t >= LAST
    v_avg = float(r.states[last, names.index("V(out)")].mean())
    i_peak = float(r.states[last, names.index("I(L1)")].max())
    return t2 - t0, t2 - t1, v_avg, i_peak, r.num_steps()


LAMBDA = f"({L0 - L_RES:.6e})*{I_SAT:.6e}*atan(v(x)/{I_SAT:.6e}) + {L_RES:.6e}*v(x)"
NETLIST = f"""buck converter with a saturating choke
Vin in 0 DC {VIN}
Vg g 0 PULSE(0 1 0 1n 1n {DUTY * T_SW - 1e-9:.6e} {T_SW:.6e})
S1 in sw g 0 SWMOD
D1 0 sw DMOD
Bl sw out I = v(x)
Cphi phi 0 1
Bphi 0 phi I = v(sw,out)
Bx x 0 V = v(x) + (v(phi) - ({LAMBDA}))/{L0:.6e}
C1 out 0 {C}
Rload out 0 {R_LOAD}
.model SWMOD SW(VT=0.5 VH=0 RON={R_SW} ROFF=1e9)
.model DMOD D(IS=1e-6 N=0.01 RS={R_DIODE})
.options method=trap
.tran {DT:.6e} {T_END:.6e} 0 {DT:.6e} uic
.meas tran vavg AVG v(out) FROM={LAST:.6e} TO={T_END:.6e}
.meas tran ipeak MAX v(x) FROM={LAST:.6e} TO={T_END:.6e}
.end
"""


def run_ngspice(exe):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "satbuck.cir")
        with open(path, "w") as f:
            f.write(NETLIST)
        t0 = time.perf_counter()
        proc = subprocess.run([exe, "-b", path], capture_output=True, text=True, cwd=tmp, check=False)
        wall = time.perf_counter() - t0
    out = proc.stdout + proc.stderr
    v = re.search(r"^\s*vavg\s*=\s*([-+0-9.eE]+)", out, re.MULTILINE)
    i = re.search(r"^\s*ipeak\s*=\s*([-+0-9.eE]+)", out, re.MULTILINE)
    if proc.returncode != 0 or v is None or i is None:
        raise RuntimeError(f"ngspice failed (exit {proc.returncode}):\n{out[-2000:]}")
    return wall, float(v.group(1)), float(i.group(1))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    runs = [run_tarvex() for _ in range(repeats)]
    total, run_only, v_tx, i_tx, steps = min(runs, key=lambda r: r[0])
    print(f"_tarvex : {steps} steps, total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms), "
          f"<V(out)> = {v_tx:.5f} V, peak I(L1) = {i_tx:.4f} A")
    exe = shutil.which("ngspice")
    if exe is None:
        print("ngspice : not installed, comparison skipped")
        return
    spice = [run_ngspice(exe) for _ in range(max(1, min(repeats, 2)))]
    wall, v_ng, i_ng = min(spice)
    print(f"ngspice : total {wall * 1e3:8.1f} ms, <V(out)> = {v_ng:.5f} V, peak I(L1) = {i_ng:.4f} A")
    print(f"speed-up: {wall / total:.1f}x (run alone {wall / run_only:.1f}x); averages differ by "
          f"{abs(v_tx - v_ng) / abs(v_ng) * 100:.3f} %, peaks by {abs(i_tx - i_ng) / abs(i_ng) * 100:.3f} %")


if __name__ == "__main__":
    main()
