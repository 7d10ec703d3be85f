"""The buck converter of buck_converter.py loaded from a YAML netlist (buck_converter.yaml) and run.

Prints the average output voltage next to the continuous-conduction value, as buck_converter.py does, and writes
a plot of the output voltage and the inductor current. The netlist may change the values; the names are those of
buck_converter.yaml (Vin, S1, D1, L1, Rload and node out), and the prediction uses the values the netlist gives.

    python examples/run_yaml.py [netlist.yaml] [plot.png]
"""
import os
import sys
import time

import numpy as np

import _tarvex as tv
from _circuits import plot_buck

# The gate drive is not part of the netlist: 100 kHz at 25 % duty on switch 0 (S1).
F_SW = 100e3
DUTY = 0.25


def buck_values(builder):
    """Input voltage, switch and diode on-resistances and load resistance, as loaded from the netlist."""
    params = {c["name"]: c["params"] for c in builder.components()}
    return (params["Vin"]["V"], 1.0 / params["S1"]["g_on"], 1.0 / params["D1"]["g_on"],
            params["Rload"]["R_ohms"])


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "buck_converter.yaml")
    out_png = sys.argv[2] if len(sys.argv) > 2 else "run_yaml.png"
    loaded = tv.load_yaml_file(path)
    b, opts = loaded.builder, loaded.options
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(opts.dt)
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, g.num_switches, True)

    t0 = time.perf_counter()
    result = tv.run_transient(cache, g, p, opts, pwm)
    run_time = time.perf_counter() - t0

    names = b.state_var_names()
    t = np.array(result.times)
    v_out = result.states[:, names.index("V(out)")]
    i_l = result.states[:, names.index("I(L1)")]
    steady = t >= 10e-3
    average = v_out[steady].mean()
    # Continuous conduction: D * Vin, less the switch and diode drops carrying the load current.
    v_in, r_switch, r_diode, r_load = buck_values(b)
    expected = DUTY * v_in / (1.0 + (DUTY * r_switch + (1.0 - DUTY) * r_diode) / r_load)

    print(f"netlist:         {path} ({b.num_branches} branches, {len(names)} unknowns)")
    print(f"steps:           {result.num_steps()}")
    print(f"run time:        {run_time * 1e3:.1f} ms")
    print(f"average V(out):  {average:.4f} V (continuous conduction predicts {expected:.4f} V)")
    print(f"output ripple:   {np.ptp(v_out[steady]) * 1e3:.2f} mV peak-to-peak")

    plot_buck(t, v_out, i_l, expected, f"Buck converter from {os.path.basename(path)}, {F_SW / 1e3:g} kHz, duty {DUTY:g}", out_png)


if __name__ == "__main__":
    main()
