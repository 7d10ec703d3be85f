"""Converters at a fixed step: _tarvex against ngspice (batch mode, trapezoidal integration), side by side.

Three cases: the 48 V buck over 20 ms at 100 ns, and the same buck and an independent 12 V -> ~30 V boost over
5 ms at 10 ns with every sample recorded (500,000 steps each). Prints both wall times, their ratio and both
average outputs. ngspice is optional: without the `ngspice` program only the _tarvex half runs.

    PYTHONPATH=build/pyb python bench/bench_vs_ngspice.py [repeats]

Each side runs `repeats` times (default 3), taking turns with the other; the best time of each is compared.
"""
import sys
import time

import numpy as np

import _tarvex as tv
from ngspice_runner import (R_DIODE, R_SW, SWITCH_DIODE_MODELS, buck_analytic, buck_netlist, build_buck,
                            find_ngspice, gate_pulse, run_fixed_pwm, run_ngspice)


class Buck:
    name = "buck 48 V -> 12 V"
    DUTY, F_SW = 0.25, 100e3

    def build(self):
        return build_buck()

    def analytic(self):
        return buck_analytic()

    def netlist(self, analysis):
        return buck_netlist(self.name, analysis)


class Boost:
    name = "boost 12 V -> 30 V"
    VIN, DUTY, F_SW, L, C, R_LOAD = 12.0, 0.6, 100e3, 50e-6, 47e-6, 20.0

    def build(self):
        b = tv.CircuitBuilder()
        b.add_voltage_source("Vin", "in", "0", self.VIN)
        b.add_switch("S1", "sw", "0", 1.0 / R_SW, 1e-9)
        b.add_diode("D1", "sw", "out", 1.0 / R_DIODE, 1e-9, 0.0)
        b.add_inductor("L1", "in", "sw", self.L)
        b.add_capacitor("C1", "out", "0", self.C)
        b.add_resistor("Rload", "out", "0", self.R_LOAD)
        return b

    def analytic(self):
        # Continuous conduction with the switch and diode resistances: the input current is Vout/(R(1-D)).
        d = self.DUTY
        r_eq = (d * R_SW + (1.0 - d) * R_DIODE) / ((1.0 - d) ** 2 * self.R_LOAD)
        return self.VIN / (1.0 - d) / (1.0 + r_eq)

    def netlist(self, analysis):
        return f"""{self.name}
{gate_pulse(self.DUTY, 1.0 / self.F_SW)}Vin in 0 DC {self.VIN}
S1 sw 0 g 0 SWMOD
D1 sw out DMOD
L1 in sw {self.L}
C1 out 0 {self.C}
Rload out 0 {self.R_LOAD}
{SWITCH_DIODE_MODELS}{analysis}.end
"""


def run_tarvex(conv, dt, t_end):
    """Everything from an empty builder to the result, as a script would do it."""
    t0 = time.perf_counter()
    b = conv.build()
    r, run_only = run_fixed_pwm(b, dt, t_end, 1.0 / conv.F_SW, conv.DUTY)
    total = time.perf_counter() - t0
    t = np.array(r.times)
    v_out = r.states[t >= t_end / 2, b.state_var_names().index("V(out)")]
    return total, run_only, float(v_out.mean()), r.num_steps(), len(r.times)


def run_conv_ngspice(exe, conv, dt, t_end):
    analysis = f""".options method=trap
.tran {dt:.6e} {t_end:.6e} 0 {dt:.6e} uic
.meas tran vavg AVG v(out) FROM={t_end / 2:.6e} TO={t_end:.6e}
"""
    wall, (v_avg,), _ = run_ngspice(exe, conv.netlist(analysis), ["vavg"])
    return wall, v_avg


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    exe = find_ngspice()
    for conv, dt, t_end in ((Buck(), 100e-9, 20e-3), (Buck(), 10e-9, 5e-3), (Boost(), 10e-9, 5e-3)):
        print(f"== {conv.name}, dt = {dt * 1e9:.0f} ns, {t_end * 1e3:.0f} ms, every sample recorded")
        # The two sides take turns, so a machine whose speed drifts over seconds slows both alike; each keeps its
        # best time.
        runs, spice = [], []
        for _ in range(repeats):
            runs.append(run_tarvex(conv, dt, t_end))
            if exe is not None:
                spice.append(run_conv_ngspice(exe, conv, dt, t_end))
        total, run_only, v_tx, steps, samples = min(runs, key=lambda r: r[0])
        print(f"_tarvex : {steps} steps ({samples} samples), total {total * 1e3:8.1f} ms (run {run_only * 1e3:.1f} ms"
              f", {run_only / steps * 1e9:.1f} ns/step), <V(out)> = {v_tx:.5f} V")
        print(f"analytic: <V(out)> = {conv.analytic():.5f} V (continuous conduction with the switch and diode drops)")
        if exe is None:
            print("ngspice : not installed, comparison skipped")
            continue
        wall, v_ng = min(spice)
        print(f"ngspice : total {wall * 1e3:8.1f} ms ({wall / steps * 1e9:.0f} ns/step), <V(out)> = {v_ng:.5f} V")
        print(f"speed-up: {wall / total:.1f}x (run alone {wall / run_only:.1f}x); "
              f"averages differ by {abs(v_tx - v_ng) / abs(v_ng) * 100:.3f} %")


if __name__ == "__main__":
    main()
