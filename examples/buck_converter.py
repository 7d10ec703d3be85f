"""Buck converter: 48 V in, 100 kHz at 25 % duty, 100 uH / 100 uF / 5 ohm, simulated for 20 ms.

Prints the average output voltage (and the continuous-conduction value it should match), the output ripple and
the run time, and writes a plot of the output voltage and the inductor current.

    python examples/buck_converter.py [plot.png]
"""
import sys
import time

import numpy as np

import _tarvex as tv
from _circuits import DUTY, F_SW, V_IN, build_buck, buck_ccm_output, plot_buck

DT = 100e-9
T_END = 20e-3


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "buck_converter.png"
    b = build_buck()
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
    expected = buck_ccm_output()

    print(f"steps:           {result.num_steps()}")
    print(f"run time:        {run_time * 1e3:.1f} ms")
    print(f"average V(out):  {average:.4f} V (continuous conduction predicts {expected:.4f} V)")
    print(f"output ripple:   {ripple * 1e3:.2f} mV peak-to-peak")
    print(f"inductor ripple: {np.ptp(i_l[steady]):.3f} A peak-to-peak around {i_l[steady].mean():.3f} A")

    plot_buck(t, v_out, i_l, expected, f"Buck converter, {V_IN:g} V in, {F_SW / 1e3:g} kHz, duty {DUTY:g}", out_png)


if __name__ == "__main__":
    main()
