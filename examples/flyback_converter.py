"""Flyback converter: 24 V in, 100 kHz at 40 % duty, a coupled-inductor transformer (L_p = 200 uH, n = N_s/N_p = 0.5,
k = 0.99), a switch with an RC snubber across it, an output diode, 100 uF and a 10 ohm load, run to steady state.

Prints the average output voltage against the ideal continuous-conduction relation D/(1 - D) * n * V_in (the leakage
inductance, the snubber and the on-resistances keep the real output a few per cent below it), the ripple and the
run time, and writes a plot of the output voltage and of the magnetising and winding currents.

    python examples/flyback_converter.py [plot.png]
"""
import math
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402

V_IN = 24.0
F_SW = 100e3
DUTY = 0.4
L_P = 200e-6
N_RATIO = 0.5           # N_s / N_p
L_S = N_RATIO ** 2 * L_P
K = 0.99                # 1 % of the primary inductance is leakage
C_OUT, R_LOAD = 100e-6, 10.0
R_SWITCH = 10e-3        # switch on-resistance
R_DIODE = 10e-3         # output diode on-resistance (threshold 0)
R_SNUB, C_SNUB = 100.0, 2.2e-9  # takes the leakage energy when the switch opens
DT = 20e-9
T_END = 10e-3


def build():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    # Primary in -> d; the secondary is wound the other way round (0 -> x), so the diode blocks while the switch
    # conducts and the stored energy flows to the output when it opens.
    b.add_transformer("T1", "in", "d", "0", "x", L_P, L_S, K)
    b.add_switch("S1", "d", "0", 1.0 / R_SWITCH, 1e-9)
    b.add_resistor("Rsnub", "d", "snub", R_SNUB)
    b.add_capacitor("Csnub", "snub", "0", C_SNUB)
    b.add_diode("D1", "x", "out", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_capacitor("Cout", "out", "0", C_OUT)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    return b


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "flyback_converter.png"
    b = build()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    # A quarter-step offset keeps every gate edge away from a sample time.
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)
    opts.store_every = 5
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True)

    t0 = time.perf_counter()
    result = tv.run_transient(cache, g, p, opts, pwm)
    run_time = time.perf_counter() - t0

    names = b.state_var_names()
    t = np.array(result.times)
    v_out = result.states[:, names.index("V(out)")]
    i_p = result.states[:, names.index("I(T1.p)")]
    i_s = result.states[:, names.index("I(T1.s)")]
    # Flux linkage of the primary over L_p: the current that would carry the core's flux alone.
    i_mag = i_p + K * math.sqrt(L_S / L_P) * i_s
    steady = t >= T_END - 2e-3   # the output filter (R*C = 1 ms) has settled
    average = v_out[steady].mean()
    ideal = DUTY / (1.0 - DUTY) * N_RATIO * V_IN

    print(f"steps:            {round(T_END / DT)} ({result.num_steps()} samples recorded)")
    print(f"run time:         {run_time * 1e3:.1f} ms")
    print(f"average V(out):   {average:.4f} V (ideal D/(1-D)*n*Vin = {ideal:.4f} V, "
          f"{100.0 * (average / ideal - 1.0):+.2f} %)")
    print(f"output ripple:    {np.ptp(v_out[steady]) * 1e3:.2f} mV peak-to-peak")
    print(f"magnetising curr: {i_mag[steady].min():.3f} .. {i_mag[steady].max():.3f} A (continuous conduction: "
          f"{'yes' if i_mag[steady].min() > 0 else 'no'})")

    fig, (ax_v, ax_i) = plt.subplots(2, 1, figsize=(9, 6))
    ax_v.plot(t * 1e3, v_out, lw=0.6)
    ax_v.axhline(ideal, color="k", ls="--", lw=0.8, label=f"ideal {ideal:.3f} V")
    ax_v.set_ylabel("V(out) [V]")
    ax_v.set_xlabel("time [ms]")
    ax_v.legend(loc="lower right")
    last = t >= T_END - 3.0 / F_SW   # three switching periods
    ax_i.plot(t[last] * 1e6, i_mag[last], label="magnetising (primary-referred)")
    ax_i.plot(t[last] * 1e6, i_p[last], lw=0.8, label="primary winding")
    ax_i.plot(t[last] * 1e6, i_s[last], lw=0.8, label="secondary winding")
    ax_i.set_ylabel("current [A]")
    ax_i.set_xlabel("time [us]")
    ax_i.legend(loc="upper right", fontsize="small")
    fig.suptitle(f"Flyback converter, {V_IN:g} V in, {F_SW / 1e3:g} kHz, duty {DUTY:g}, n = {N_RATIO:g}")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to {out_png}")


if __name__ == "__main__":
    main()
