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
import sys
import time

import numpy as np

from ngspice_runner import T_SW, build_buck, buck_netlist, find_ngspice, run_fixed_pwm, run_ngspice

R_LOAD = 3.6
L0, I_SAT, L_RES = 100e-6, 3.0, 10e-6
DT, T_END = 50e-9, 5e-3
LAST = T_END - T_SW  # the last switching period


def run_tarvex():
    t0 = time.perf_counter()
    b = build_buck(lambda b: b.add_saturable_inductor("L1", "sw", "out", L0, I_SAT, L_RES), R_LOAD)
    r, run_only = run_fixed_pwm(b, DT, T_END)
    total = time.perf_counter() - t0
    t = np.array(r.times)
    names = b.state_var_names()
    last = t >= LAST
    v_avg = float(r.states[last, names.index("V(out)")].mean())
    i_peak = float(r.states[last, names.index("I(L1)")].max())
    return total, run_only, v_avg, i_peak, r.num_steps()


LAMBDA = f"({L0 - L_RES:.6e})*{I_SAT:.6e}*atan(v(x)/{I_SAT:.6e}) + {L_RES:.6e}*v(x)"
NETLIST = buck_netlist("buck converter with a saturating choke", f""".options method=trap
.tran {DT:.6e} {T_END:.6e} 0 {DT:.6e} uic
.meas tran vavg AVG v(out) FROM={LAST:.6e} TO={T_END:.6e}
.meas tran ipeak MAX v(x) FROM={LAST:.6e} TO={T_END:.6e}
""", inductor=f"""Bl sw out I = v(x)
Cphi phi 0 1
Bphi 0 phi I = v(sw,out)
Bx x 0 V = v(x) + (v(phi) - ({LAMBDA}))/{L0:.6e}
""", r_load=R_LOAD)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    runs = [run_tarvex() for _ in range(repeats)]
    total, run_only, v_tx, i_tx, steps = min(runs, key=lambda r: r[0])
    print(f"_tarvex : {steps} steps, total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms), "
          f"<V(out)> = {v_tx:.5f} V, peak I(L1) = {i_tx:.4f} A")
    exe = find_ngspice()
    if exe is None:
        print("ngspice : not installed, comparison skipped")
        return
    spice = [run_ngspice(exe, NETLIST, ["vavg", "ipeak"])[:2] for _ in range(max(1, min(repeats, 2)))]
    wall, (v_ng, i_ng) = min(spice)
    print(f"ngspice : total {wall * 1e3:8.1f} ms, <V(out)> = {v_ng:.5f} V, peak I(L1) = {i_ng:.4f} A")
    print(f"speed-up: {wall / total:.1f}x (run alone {wall / run_only:.1f}x); averages differ by "
          f"{abs(v_tx - v_ng) / abs(v_ng) * 100:.3f} %, peaks by {abs(i_tx - i_ng) / abs(i_ng) * 100:.3f} %")


if __name__ == "__main__":
    main()
