"""AC sweep of a 1,000-stage RC ladder at 1,000 frequencies: _tarvex against ngspice (.ac, batch mode).

The ladder: a 1 V AC source at n0, then R (1 kΩ) from n(k-1) to n(k) and C (1 pF) from n(k) to ground for
k = 1 .. 1000; the response is V(n1000). ngspice sweeps 200 points per decade from 1 Hz; _tarvex sweeps exactly
the frequencies ngspice reports, so the two answers can be compared point by point.

Prints the wall times (ngspice: the whole process and its own "AC analysis time"; _tarvex: the sweep call and the
circuit construction), their ratio and the largest relative difference. ngspice is optional: without the
`ngspice` program only the _tarvex half runs, on the same log-spaced frequencies.

    PYTHONPATH=build/pyb python bench/bench_ac_sweep.py [repeats]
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

STAGES, R, C = 1000, 1e3, 1e-12
POINTS, PER_DECADE, F_START = 1000, 200, 1.0
F_STOP = F_START * 10.0 ** ((POINTS - 1 + 0.5) / PER_DECADE)  # half a point past the last one


def build_tarvex():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n0", "0", 1.0)
    for k in range(1, STAGES + 1):
        b.add_resistor(f"R{k}", f"n{k - 1}", f"n{k}", R)
        b.add_capacitor(f"C{k}", f"n{k}", "0", C)
    return b


def run_tarvex(freqs, repeats):
    t0 = time.perf_counter()
    b = build_tarvex()
    names = b.state_var_names()
    i_in, i_out = names.index("Is(V1)"), names.index(f"V(n{STAGES})")
    g, p, m = b.graph, b.pool, tv.SwitchStateMask(b.graph.num_switches)
    t_build = time.perf_counter() - t0
    best, h = float("inf"), None
    for _ in range(repeats):
        t1 = time.perf_counter()
        r = tv.run_mna_sweep_kernel(g, p, m, freqs, i_in, i_out)
        best = min(best, time.perf_counter() - t1)
        h = np.array(r.H)
    return best, t_build, h


def netlist(out_path):
    lines = ["rc ladder", "V1 n0 0 DC 0 AC 1"]
    for k in range(1, STAGES + 1):
        lines.append(f"R{k} n{k - 1} n{k} {R:.6e}")
        lines.append(f"C{k} n{k} 0 {C:.6e}")
    lines += [".control", "set wr_singlescale", "set wr_vecnames", "option numdgt=15",
              f"ac dec {PER_DECADE} {F_START:.6e} {F_STOP:.12e}",
              f"wrdata {out_path} vr(n{STAGES}) vi(n{STAGES})", "rusage everything", "quit", ".endc", ".end"]
    return "\n".join(lines) + "\n"


def run_ngspice(exe):
    with tempfile.TemporaryDirectory() as tmp:
        path, out = os.path.join(tmp, "ladder.cir"), os.path.join(tmp, "h.txt")
        with open(path, "w") as f:
            f.write(netlist(out))
        t0 = time.perf_counter()
        proc = subprocess.run([exe, "-b", path], capture_output=True, text=True, cwd=tmp, check=False)
        wall = time.perf_counter() - t0
        log = proc.stdout + proc.stderr
        if proc.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"ngspice failed (exit {proc.returncode}):\n{log[-2000:]}")
        data = np.loadtxt(out, skiprows=1)
    m = re.search(r"AC analysis time\s*=\s*([0-9.eE+-]+)", log)
    return wall, (float(m.group(1)) if m else float("nan")), data[:, 0], data[:, 1] + 1j * data[:, 2]


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    exe = shutil.which("ngspice")
    if exe is None:
        print("ngspice not found: _tarvex only")
        freqs = F_START * 10.0 ** (np.arange(POINTS) / PER_DECADE)
        t_sweep, t_build, _ = run_tarvex(list(freqs), repeats)
        print(f"_tarvex  sweep {t_sweep:.4f} s   (circuit construction {t_build:.4f} s)")
        return
    walls, analyses = [], []
    for _ in range(repeats):
        wall, an, freqs, h_ng = run_ngspice(exe)
        walls.append(wall)
        analyses.append(an)
    t_sweep, t_build, h_tv = run_tarvex(list(freqs), repeats)
    rel = np.abs(h_tv - h_ng) / np.abs(h_ng)
    print(f"RC ladder: {STAGES} stages, {len(freqs)} frequencies {freqs[0]:.3g} .. {freqs[-1]:.4g} Hz, "
          f"|H| from {np.abs(h_ng).max():.3g} down to {np.abs(h_ng).min():.3g}; best of {repeats}")
    print(f"ngspice  process {min(walls):.4f} s   AC analysis time {min(analyses):.4f} s")
    print(f"_tarvex  sweep   {t_sweep:.4f} s   (circuit construction {t_build:.4f} s)")
    print(f"ratio    ngspice AC analysis / _tarvex sweep = {min(analyses) / t_sweep:.2f}x, "
          f"ngspice process / _tarvex sweep = {min(walls) / t_sweep:.2f}x")
    print(f"largest relative difference {rel.max():.3e} (at {freqs[int(rel.argmax())]:.4g} Hz); "
          f"where |H| > 1e-6: {rel[np.abs(h_ng) > 1e-6].max():.3e}")


if __name__ == "__main__":
    main()
