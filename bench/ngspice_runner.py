"""What the benchmarks share: driving ngspice in batch mode, and the 48 V -> 12 V buck they compare on.

run_ngspice writes a netlist into a scratch folder, runs `ngspice -b` on it and reads the `.meas` results back;
it raises RuntimeError with the tail of ngspice's output when ngspice fails or a measure is missing. The buck is
built in the same element order everywhere (its state order follows), and its fixed-step run starts a quarter
step in, which keeps the gate edges off the sample grid (no rounding-decided duty).
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

import _tarvex as tv

VIN, DUTY, F_SW = 48.0, 0.25, 100e3
T_SW = 1.0 / F_SW
R_SW, R_DIODE, L, C, R_LOAD = 1e-3, 0.1, 100e-6, 100e-6, 5.0

# ngspice's stand-ins for the PWL switch and diode: a sharp diode with the PWL diode's on-resistance (a few mV of
# knee instead of a silicon drop).
SWITCH_DIODE_MODELS = f""".model SWMOD SW(VT=0.5 VH=0 RON={R_SW} ROFF=1e9)
.model DMOD D(IS=1e-6 N=0.01 RS={R_DIODE})
"""


def find_ngspice():
    """The ngspice program, or None where it is not installed (the benchmarks then skip the comparison)."""
    return shutil.which("ngspice")


def gate_pulse(duty=DUTY, t_sw=T_SW):
    """The switch's gate drive, node g: 1 V for duty*t_sw of every period (1 ns edges)."""
    return f"Vg g 0 PULSE(0 1 0 1n 1n {duty * t_sw - 1e-9:.6e} {t_sw:.6e})\n"


def buck_netlist(title, analysis, inductor=f"L1 sw out {L}\n", r_load=R_LOAD):
    """The buck for ngspice: title, source, gate, switch, diode, `inductor` (lines between sw and out), output
    capacitor and load, the switch and diode models, then `analysis` (options, .tran, .meas lines) and .end."""
    return f"""{title}
Vin in 0 DC {VIN}
{gate_pulse()}S1 in sw g 0 SWMOD
D1 0 sw DMOD
{inductor}C1 out 0 {C}
Rload out 0 {r_load}
{SWITCH_DIODE_MODELS}{analysis}.end
"""


def run_ngspice(exe, netlist, measures):
    """Runs `netlist` with ngspice in batch mode; returns (wall seconds, [value of each of `measures`], output)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "circuit.cir")
        with open(path, "w") as f:
            f.write(netlist)
        t0 = time.perf_counter()
        proc = subprocess.run([exe, "-b", path], capture_output=True, text=True, cwd=tmp, check=False)
        wall = time.perf_counter() - t0
    out = proc.stdout + proc.stderr
    found = [re.search(rf"^\s*{name}\s*=\s*([-+0-9.eE]+)", out, re.MULTILINE) for name in measures]
    if proc.returncode != 0 or any(m is None for m in found):
        raise RuntimeError(f"ngspice failed (exit {proc.returncode}):\n{out[-2000:]}")
    return wall, [float(m.group(1)) for m in found], out


def buck_analytic(vin=VIN, duty=DUTY, r_load=R_LOAD):
    """The continuous-conduction average output with the switch and diode resistances."""
    return duty * vin / (1.0 + (duty * R_SW + (1.0 - duty) * R_DIODE) / r_load)


def build_buck(add_inductor=None, r_load=R_LOAD):
    """The buck as a CircuitBuilder; `add_inductor(b)` adds the choke L1 from sw to out (default: linear L)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", VIN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SW, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    if add_inductor is None:
        b.add_inductor("L1", "sw", "out", L)
    else:
        add_inductor(b)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", r_load)
    return b


def run_fixed_pwm(b, dt, t_end, t_sw=T_SW, duty=DUTY):
    """The fixed-step trapezoidal run of `b`, its switch driven by a PWM with the complementary diode; returns
    (result, wall seconds of the run alone)."""
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(0.25 * dt, 0.25 * dt + t_end, dt)
    pwm = tv.NativePwm2Switch(t_sw, duty, g.num_switches, True)
    t0 = time.perf_counter()
    r = tv.run_transient(cache, g, p, opts, pwm)
    return r, time.perf_counter() - t0
