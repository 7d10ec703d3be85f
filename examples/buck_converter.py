"""Buck converter: 48 V in, 100 kHz at 25 % duty, 100 uH / 100 uF / 5 ohm, simulated for 20 ms.

Prints the average output voltage (and the continuous-conduction value it should match), the output ripple and
the run time, and writes a plot of the output voltage and the inductor current.

    python examples/buck_converter.py [plot.png]
"""
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402

V_IN = 48.0
F_SW = 100e3
DUTY = 0.25
L, C, R_LOAD = 100e-6, 100e-6, 5.0
R_SWITCH = 1e-3   # on-resistance of the high-side switch
R_DIODE = 0.1     # on-resistance of the piecewise-linear freewheeling diode
DT = 100e-9
T_END = 20e-3


def build():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SWITCH, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    return b


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "buck_converter.png"
    b = build()
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)  # only the switch states the run visits get factorised
    # The grid starts a quarter step late so that no gate edge lands exactly on a sample time.
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)
    # Switch 0 (S1) conducts for the first DUTY of each period; the diode's bit is decided by the solver.
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True)

    t0 = time.perf_counter()
    result = tv.run_transient(cache, g, p, opts, pwm)
    run_time = time.perf_counter() - t0

    names = b.state_var_names()
    t = np.array(result.times)
    v_out = result.states[:, names.index("V(out)")]
    i_l = result.states[:, names.index("I(L1)")]
    steady = t >= 10e-3  # the LC start-up ringing (time constant 1 ms) is long gone
    average = v_out[steady].mean()
    ripple = np.ptp(v_out[steady])
    # Continuous conduction: D * Vin, less the switch and diode drops carrying the load current.
    expected = DUTY * V_IN / (1.0 + (DUTY * R_SWITCH + (1.0 - DUTY) * R_DIODE) / R_LOAD)

    print(f"steps:           {result.num_steps()}")
    print(f"run time:        {run_time * 1e3:.1f} ms")
    print(f"average V(out):  {average:.4f} V (continuous conduction predicts {expected:.4f} V)")
    print(f"output ripple:   {ripple * 1e3:.2f} mV peak-to-peak")
    print(f"inductor ripple: {np.ptp(i_l[steady]):.3f} A peak-to-peak around {i_l[steady].mean():.3f} A")

    fig, (ax_v, ax_i) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    ax_v.plot(t * 1e3, v_out, lw=0.6)
    ax_v.axhline(expected, color="k", ls="--", lw=0.8, label=f"predicted average {expected:.3f} V")
    ax_v.set_ylabel("V(out) [V]")
    ax_v.legend(loc="lower right")
    ax_i.plot(t * 1e3, i_l, lw=0.3, color="tab:red")
    ax_i.set_ylabel("I(L1) [A]")
    ax_i.set_xlabel("time [ms]")
    fig.suptitle(f"Buck converter, {V_IN:g} V in, {F_SW / 1e3:g} kHz, duty {DUTY:g}")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to  {out_png}")


if __name__ == "__main__":
    main()
