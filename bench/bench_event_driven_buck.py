"""Buck converter over 20 ms: the event-driven engine against the fixed-step trapezoidal run at 10 ns and
against ngspice, side by side in one run: wall time, steps, events and average output, each average compared
with the exact periodic-steady-state average (from the two modes' matrix exponentials).

The event-driven run crosses each switching interval in one exact modal step (DC input), locates every diode
commutation in continuous time and lands on every gate edge. Its samples (one per switching interval) are too
sparse for a trapezoid, so its average carries each stored state exactly through its interval; a second
event-driven run with dt_max = 100 ns only adds samples (the steps stay exact) and is averaged from them like
the fixed-step runs.

A second table runs a buck in discontinuous conduction (10 uH / 47 uF / 40 ohm, 48 V from a PWM source whose
two levels are equal, so every mode is integrated numerically and the diode's idle mode after each turn-off is
held on its quasi-steady value) over 2 ms: the event-driven run at its default tolerances and looser ones, the
fixed-step run at a ladder of steps (its diode events cost it first-order accuracy), and ngspice, each scored by
the error of V(out) at the end against the same circuit from a DC source on exact modal steps.

    PYTHONPATH=build/pyb python bench/bench_event_driven_buck.py [repeats]
"""
import sys
import time
import warnings

import numpy as np
from scipy.linalg import expm, solve

import _tarvex as tv
from ngspice_runner import (DUTY, T_SW, buck_netlist, build_buck, find_ngspice, gate_pulse, run_fixed_pwm,
                            run_ngspice)

T_END = 20e-3
AVG_FROM = 19e-3  # the last millisecond: the LC start-up transient (tau = 1 ms) is 1e-8 of itself by then
DT_TRAP = 10e-9
DT_NGSPICE = 100e-9


def mask(bits):
    m = tv.SwitchStateMask(2)
    m.set(0, bool(bits & 1))
    m.set(1, bool(bits & 2))
    return m


class Modes:
    """The two continuous-conduction modes: switch on (bits 01) for D·T, diode on (bits 10) for the rest."""

    def __init__(self):
        b = build_buck()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
        self.mats = {}
        for bits in (0b01, 0b10):
            ad.set_mask(mask(bits))
            self.mats[bits] = (ad.A_matrix(), ad.b_vector(0.0))
        self.n = self.mats[0b01][0].shape[0]
        self._cache = {}

    def flow(self, bits, dt):
        """exp of [A b 0; 0 0 0; e_out 0 0]·dt: on z = [x, 1, ∫v_out] it gives the state and the output's integral
        (the capacitor voltage is the first state: capacitors come before inductors)."""
        key = (bits, round(dt, 15))
        if key not in self._cache:
            A, bv = self.mats[bits]
            n = self.n
            M = np.zeros((n + 2, n + 2))
            M[:n, :n], M[:n, n], M[n + 1, 0] = A, bv, 1.0
            self._cache[key] = expm(M * dt)
        return self._cache[key]

    def mode_at(self, t):
        return 0b01 if (t / T_SW) % 1.0 < DUTY else 0b10

    def periodic_average(self):
        E = self.flow(0b10, (1 - DUTY) * T_SW) @ self.flow(0b01, DUTY * T_SW)
        n = self.n
        xs = solve(np.eye(n) - E[:n, :n], E[:n, n])
        return (E @ np.concatenate([xs, [1.0, 0.0]]))[n + 1] / T_SW

    def integrated_average(self, t, x):
        """Average output over the window from stored states alone, each interval carried exactly in its mode:
        for a run whose samples are too sparse for a trapezoid (one exact step per switching interval)."""
        sel = np.nonzero(t >= AVG_FROM - 1e-15)[0]
        total = 0.0
        for j0, j1 in zip(sel[:-1], sel[1:]):
            dt = t[j1] - t[j0]
            if dt <= 0:
                continue
            z = self.flow(self.mode_at(0.5 * (t[j0] + t[j1])), dt) @ np.concatenate([x[j0], [1.0, 0.0]])
            total += z[self.n + 1]
        return total / (t[sel[-1]] - t[sel[0]])


def window_average(t, v):
    sel = t >= AVG_FROM - 1e-15
    return float(np.trapezoid(v[sel], t[sel]) / (t[sel][-1] - t[sel][0]))


def run_ped(dt_max, modes=None):
    b = build_buck()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    pwm = tv.NativePwm2Switch(T_SW, DUTY, 2, True)
    t0 = time.perf_counter()
    r = tv.run_ped_native_builder(ad, pwm, np.zeros(2), T_END, dt_max=dt_max)
    wall = time.perf_counter() - t0
    avg = (modes.integrated_average(r["times"], r["states"]) if modes
           else window_average(r["times"], r["states"][:, 0]))
    return wall, r["n_accept"] + r["n_reject"], r["n_events"], avg, r["cpu_time_seconds"]


def run_auto():
    b = build_buck()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    pwm = tv.NativePwm2Switch(T_SW, DUTY, 2, True)  # bit 1 (the diode) conducts while the switch is off
    with warnings.catch_warnings():
        # The run warns that the schedule drives the diode: in continuous conduction the PWM's bit 1 is its state.
        warnings.simplefilter("ignore", RuntimeWarning)
        t0 = time.perf_counter()
        r = tv.run_auto_native_builder(ad, pwm, np.zeros(2), T_END, dt_max=1e-7, h_bdf2=1e-7)
        wall = time.perf_counter() - t0
    avg = window_average(r["times"], r["states"][:, 0])
    return wall, r["n_accept"] + r["n_reject"], r["n_events"], avg, r["cpu_time_seconds"]


def run_trap():
    b = build_buck()
    r, wall = run_fixed_pwm(b, DT_TRAP, T_END)
    t = np.array(r.times)
    v = r.states[:, b.state_var_names().index("V(out)")]
    return wall, r.num_steps(), len(r.commutation_events), window_average(t, v), None


def run_buck_ngspice(exe):
    netlist = buck_netlist("buck converter", f""".options method=trap
.tran {DT_NGSPICE:.6e} {T_END:.6e} 0 {DT_NGSPICE:.6e} uic
.meas tran vavg AVG v(out) FROM={AVG_FROM:.6e} TO={T_END:.6e}
""")
    wall, (v_avg,), _ = run_ngspice(exe, netlist, ["vavg"])
    return wall, v_avg


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    modes = Modes()
    ref = modes.periodic_average()
    rows = [
        ("event-driven, dt_max 10 us", min((run_ped(1e-5, modes) for _ in range(repeats)), key=lambda r: r[0])),
        ("event-driven, dt_max 100 ns", min((run_ped(1e-7) for _ in range(repeats)), key=lambda r: r[0])),
        ("automatic (BDF2/DP), 100 ns", min((run_auto() for _ in range(repeats)), key=lambda r: r[0])),
        ("trapezoidal, fixed 10 ns", min((run_trap() for _ in range(max(1, repeats - 1))), key=lambda r: r[0])),
    ]
    print(f"exact periodic steady state: <V(out)> = {ref:.7f} V")
    print("wall: the call from Python to the returned result; loop: the engine's own step loop")
    print(f"{'engine':32s} {'wall [ms]':>10s} {'loop [ms]':>10s} {'steps':>9s} {'events':>7s} {'<V(out)> [V]':>13s} "
          f"{'rel. error':>11s}")
    for name, (wall, steps, events, avg, loop) in rows:
        loop_s = f"{loop * 1e3:10.2f}" if loop is not None else f"{'':>10s}"
        print(f"{name:32s} {wall * 1e3:10.2f} {loop_s} {steps:9d} {events:7d} {avg:13.7f} {abs(avg - ref) / ref:11.2e}")
    ped_wall = rows[0][1][0]
    print(f"event-driven (10 us) vs trapezoidal 10 ns: {rows[3][1][0] / ped_wall:.0f}x faster")
    print(f"event-driven (100 ns samples) vs trapezoidal 10 ns: {rows[3][1][0] / rows[1][1][0]:.1f}x faster")
    exe = find_ngspice()
    if exe is None:
        print("ngspice: not installed, comparison skipped")
        return
    wall, v_ng = min(run_buck_ngspice(exe) for _ in range(max(1, min(repeats, 2))))
    print(f"{'ngspice (trap, 100 ns max step)':32s} {wall * 1e3:10.2f} {'':>10s} {'':>9s} {'':>7s} {v_ng:13.7f} "
          f"{abs(v_ng - ref) / ref:11.2e}")
    print(f"event-driven (10 us) vs ngspice: {wall / ped_wall:.0f}x faster; "
          f"(100 ns samples) {wall / rows[1][1][0]:.0f}x faster")


# ---- discontinuous conduction from a PWM source -----------------------------------------------------------------

DCM_T_END = 2e-3
DCM_L, DCM_C, DCM_R, DCM_G_SW, DCM_G_D = 10e-6, 47e-6, 40.0, 1e4, 1e3


def build_dcm_buck(source):
    b = tv.CircuitBuilder()
    if source == "pwm":
        b.add_pwm_voltage_source("V1", "in", "0", 48.0, 48.0, 1e3, 0.5)
    else:
        b.add_voltage_source("V1", "in", "0", 48.0)
    b.add_switch("S1", "in", "x", DCM_G_SW, 1e-9)
    b.add_diode("D1", "0", "x", DCM_G_D, 1e-9, 0.0)
    b.add_inductor("L1", "x", "out", DCM_L)
    b.add_capacitor("C1", "out", "0", DCM_C)
    b.add_resistor("R1", "out", "0", DCM_R)
    return b


def run_dcm_engine(source, **kw):
    b = build_dcm_buck(source)
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    pwm = tv.NativePwm2Switch(T_SW, DUTY, 2, True)
    t0 = time.perf_counter()
    r = tv.run_ped_native_builder(ad, pwm, np.zeros(2), DCM_T_END, **kw)
    wall = time.perf_counter() - t0
    return wall, r["n_accept"] + r["n_reject"], r["n_events"], r["states"][-1, 0]


def run_dcm_fixed(dt):
    b = build_dcm_buck("pwm")
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    pwm = tv.NativePwm2Switch(T_SW, DUTY, 2, True)
    t0 = time.perf_counter()
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, DCM_T_END, dt), pwm)
    wall = time.perf_counter() - t0
    return wall, r.num_steps(), len(r.commutation_events), float(r.states[-1, b.state_var_names().index("V(out)")])


def run_dcm_ngspice(exe, dt):
    netlist = f"""buck in discontinuous conduction
V1 in 0 DC 48
{gate_pulse()}S1 in x g 0 SWDCM
D1 0 x DDCM
L1 x out {DCM_L}
C1 out 0 {DCM_C}
R1 out 0 {DCM_R}
.model SWDCM SW(VT=0.5 VH=0 RON={1 / DCM_G_SW} ROFF=1e9)
.model DDCM D(IS=1e-6 N=0.01 RS={1 / DCM_G_D})
.options method=trap
.tran {dt:.6e} {DCM_T_END:.6e} 0 {dt:.6e} uic
.meas tran vend FIND v(out) AT={DCM_T_END:.6e}
.end
"""
    wall, (v_end,), _ = run_ngspice(exe, netlist, ["vend"])
    return wall, v_end


def dcm_main(repeats):
    ref = run_dcm_engine("dc", dt_max=1e-5)[3]  # exact modal steps between located events
    best = lambda f: min((f() for _ in range(repeats)), key=lambda r: r[0])  # noqa: E731
    rows = [(f"event-driven, rtol {rtol:g}", best(lambda: run_dcm_engine("pwm", rtol=rtol, atol=atol)))
            for rtol, atol in [(1e-6, 1e-9), (1e-4, 1e-7), (1e-3, 1e-6)]]
    rows += [(f"fixed step {dt * 1e9:g} ns", best(lambda: run_dcm_fixed(dt))) for dt in (1e-8, 1e-9, 1e-10)]
    print()
    print(f"discontinuous conduction, PWM source, {DCM_T_END * 1e3:g} ms: reference V(out)(end) = {ref:.9f} V "
          f"(DC source, exact steps)")
    print(f"{'run':32s} {'wall [ms]':>10s} {'steps':>9s} {'events':>7s} {'V(out)(end)':>13s} {'abs. error':>11s}")
    for name, (wall, steps, events, v) in rows:
        print(f"{name:32s} {wall * 1e3:10.2f} {steps:9d} {events:7d} {v:13.9f} {abs(v - ref):11.2e}")
    exe = find_ngspice()
    if exe is None:
        print("ngspice: not installed, comparison skipped")
        return
    for dt in (1e-8, 1e-9):
        wall, v = min(run_dcm_ngspice(exe, dt) for _ in range(max(1, min(repeats, 2))))
        print(f"{f'ngspice (trap, {dt * 1e9:g} ns max step)':32s} {wall * 1e3:10.2f} {'':>9s} {'':>7s} {v:13.9f} "
              f"{abs(v - ref):11.2e}")


if __name__ == "__main__":
    main()
    dcm_main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
