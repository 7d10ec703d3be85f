"""Smooth semiconductors side by side.

1. Half-bridge of two level-1 MOSFETs with body diodes into 1 mH + 10 ohm to a 50 V midpoint, 20 kHz, duty 0.7
   with 1 us dead time, 2 ms at a fixed 20 ns step: _tarvex against ngspice (LEVEL=1 MOSFETs, KP = 2*K, sharp body
   diodes, trapezoidal integration). Compares the wall times and the mean load current over the last millisecond.
2. Lauritzen diode reverse recovery (5 V -> -5 V through 10 ohm, tau = 100 ns, T_M = 10 ns), 3 us at 0.5 ns:
   _tarvex against the same charge-control equations integrated by scipy's solve_ivp (Radau) with the junction
   voltage solved per evaluation. Compares the wall times and the recovered charge.

ngspice and scipy are optional: without them only the _tarvex halves run.

    PYTHONPATH=build/test python bench/bench_semiconductors.py [repeats]
"""
import math
import sys
import time

import numpy as np

import _tarvex as tv
from ngspice_runner import find_ngspice, run_ngspice

# ---- half-bridge ----------------------------------------------------------------------------------------------
VDC, K, VT, LAMBDA = 100.0, 5.0, 3.0, 0.02
PERIOD, DEAD, DUTY = 50e-6, 1e-6, 0.7
ON_H, ON_L = DUTY * PERIOD - DEAD, (1.0 - DUTY) * PERIOD - DEAD
L_LOAD, R_LOAD = 1e-3, 10.0
DT_HB, T_END_HB, AVG_FROM_HB = 20e-9, 2e-3, 1e-3


def half_bridge_tarvex():
    t0 = time.perf_counter()
    b = tv.CircuitBuilder()
    b.add_voltage_source("VDC", "dc", "0", VDC)
    b.add_voltage_source("VMID", "mid", "0", VDC / 2)
    b.add_mosfet_level1("MH", "dc", "sw", "gh", K, VT, lambda_=LAMBDA)
    b.add_mosfet_level1("ML", "sw", "0", "gl", K, VT, lambda_=LAMBDA)
    b.add_pulse_voltage_source("VGH", "gh", "sw", 0.0, 12.0, 0.0, ON_H, PERIOD)
    b.add_pulse_voltage_source("VGL", "gl", "0", 0.0, 12.0, DUTY * PERIOD, ON_L, PERIOD)
    b.add_inductor("L1", "sw", "x", L_LOAD)
    b.add_resistor("R1", "x", "mid", R_LOAD)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT_HB)
    width = g.num_switches
    t1 = time.perf_counter()
    r = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, T_END_HB, DT_HB), lambda t: tv.SwitchStateMask(width),
                         enable_nonlinear_refresh=True)
    t2 = time.perf_counter()
    t = np.asarray(r.times)
    i_l = np.asarray(r.states)[t >= AVG_FROM_HB, b.state_var_names().index("I(L1)")]
    return t2 - t0, t2 - t1, float(i_l.mean()), len(t)


HB_NETLIST = f"""level-1 half-bridge
VDC dc 0 DC {VDC}
VMID mid 0 DC {VDC / 2}
VGH gh sw PULSE(0 12 0 0 0 {ON_H:.6e} {PERIOD:.6e})
VGL gl 0 PULSE(0 12 {DUTY * PERIOD:.6e} 0 0 {ON_L:.6e} {PERIOD:.6e})
MH dc gh sw sw NMOS1
ML sw gl 0 0 NMOS1
DH sw dc DBODY
DL 0 sw DBODY
L1 sw x {L_LOAD}
R1 x mid {R_LOAD}
.model NMOS1 NMOS(LEVEL=1 VTO={VT} KP={2 * K} LAMBDA={LAMBDA})
* A sharp diode with the body diode's 1 mohm on-resistance.
.model DBODY D(IS=1e-6 N=0.01 RS=1e-3)
.options method=trap
.tran {DT_HB:.6e} {T_END_HB:.6e} 0 {DT_HB:.6e} uic
.meas tran iavg AVG i(VMID) FROM={AVG_FROM_HB:.6e} TO={T_END_HB:.6e}
.end
"""


# ---- reverse recovery -----------------------------------------------------------------------------------------
V_F, R_S, TAU, T_M, I_S, N_VT = 5.0, 10.0, 1e-7, 1e-8, 1e-12, 0.025852
T_REV, T_END_RR, DT_RR = 2e-6, 3e-6, 0.5e-9


def recovery_tarvex():
    t0 = time.perf_counter()
    b = tv.CircuitBuilder()
    b.add_pulse_voltage_source("VS", "in", "0", -V_F, V_F, 0.0, T_REV)
    b.add_resistor("R1", "in", "a", R_S)
    b.add_lauritzen_diode("D1", "a", "0", tau=TAU, T_M=T_M)
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT_RR)
    t1 = time.perf_counter()
    r = tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, T_END_RR, DT_RR), lambda t: tv.SwitchStateMask(0))
    t2 = time.perf_counter()
    t = np.asarray(r.times)
    x = np.asarray(r.states)
    i = (x[:, b.node_id_of("in")] - x[:, b.node_id_of("a")]) / R_S
    after = t > T_REV
    qrr = float(-np.trapezoid(np.minimum(i[after], 0.0), t[after]))
    return t2 - t0, t2 - t1, qrr, float(i[after].min())


def recovery_scipy():
    from scipy.integrate import solve_ivp
    from scipy.optimize import brentq

    def source(t):
        return V_F if t < T_REV else -V_F

    def junction(t, q):
        # (V_s - v)/R = (tau*f(v) - q)/T_M + G_min*v, monotone in v.
        vs = source(t)

        def g(v):
            return (vs - v) / R_S - (TAU * I_S * math.expm1(v / N_VT) - q) / T_M - 1e-12 * v

        return brentq(g, -20.0, 1.2, xtol=1e-15)

    def rhs(t, y):
        q = y[0]
        v = junction(t, q)
        q_e = TAU * I_S * math.expm1(v / N_VT)
        return [q_e / T_M - q * (1.0 / TAU + 1.0 / T_M)]

    t0 = time.perf_counter()
    ts = np.arange(0.0, T_END_RR, DT_RR)
    sol = solve_ivp(rhs, (0.0, T_END_RR), [0.0], method="Radau", t_eval=ts, rtol=1e-8, atol=1e-16,
                    max_step=5e-9)
    wall = time.perf_counter() - t0
    i = np.array([(source(t) - junction(t, q)) / R_S for t, q in zip(sol.t, sol.y[0])])
    after = sol.t > T_REV
    qrr = float(-np.trapezoid(np.minimum(i[after], 0.0), sol.t[after]))
    return wall, qrr, float(i[after].min())


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    total, run_only, i_tx, samples = min((half_bridge_tarvex() for _ in range(repeats)), key=lambda r: r[0])
    print(f"half-bridge _tarvex : {samples} samples, total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms), "
          f"<I(L1)> = {i_tx:.5f} A")
    exe = find_ngspice()
    if exe is None:
        print("half-bridge ngspice : not installed, comparison skipped")
    else:
        wall, (i_ng,) = min(run_ngspice(exe, HB_NETLIST, ["iavg"])[:2] for _ in range(max(1, min(repeats, 2))))
        # i(VMID) is the current entering the source's positive terminal: the load current.
        print(f"half-bridge ngspice : total {wall * 1e3:8.1f} ms, <I(L1)> = {i_ng:.5f} A")
        print(f"half-bridge ratio   : ngspice / _tarvex = {wall / total:.2f}x; "
              f"mean currents differ by {abs(i_tx - i_ng):.2e} A")

    total, run_only, q_tx, peak_tx = min((recovery_tarvex() for _ in range(repeats)), key=lambda r: r[0])
    print(f"recovery _tarvex    : total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms), Qrr = {q_tx:.4e} C, "
          f"peak {peak_tx:.4f} A")
    try:
        wall, q_sp, peak_sp = recovery_scipy()
    except ImportError:
        print("recovery scipy      : not installed, comparison skipped")
        return
    print(f"recovery scipy      : total {wall * 1e3:8.1f} ms, Qrr = {q_sp:.4e} C, peak {peak_sp:.4f} A")
    print(f"recovery ratio      : scipy / _tarvex = {wall / total:.1f}x; Qrr differs by "
          f"{abs(q_tx - q_sp) / q_sp * 100:.3f} %, peak by {abs(peak_tx - peak_sp) / abs(peak_sp) * 100:.3f} %")


if __name__ == "__main__":
    main()
