"""Diode buck converter through the event-driven engine's explicit simulator: 48 V in, 100 kHz at 25 % duty,
100 uH / 100 uF / 5 ohm, simulated for 20 ms, and compared with the fixed-step run of the same circuit.

run_ped_native_builder tracks the piecewise-linear freewheeling diode itself: it turns on when its voltage
reaches the threshold and off when its current falls to zero, each located as an event. So the start-up, where
the inductor current falls to zero within a period (discontinuous conduction), is that of the real diode
circuit: the current never goes negative. Between events each mode is stepped exactly (DC source). Prints the
event counts, the average output against the continuous-conduction value and against the fixed-step run, the
first undershoot of both runs and their largest difference, and writes a plot of the output voltage over the
whole run and a zoom on the start-up's diode turn-offs with the events marked.

The difference between the two runs is the fixed-step run's: it falls in proportion to the fixed step (6.4e-3 V
at 20 ns, 3.2e-3 V at 10 ns, 1.6e-3 V at 5 ns), largest in the fast rise of the first 0.2 ms, where each
commutation step of the fixed-step run is first-order accurate. The run times printed are each run's own: the
event-driven run's CPU time as it reports it, and the wall time of the fixed-step reference.

    python examples/event_driven_buck.py [plot.png]
"""
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402
from _circuits import DUTY, F_SW, V_IN, build_buck, buck_ccm_output  # noqa: E402

T_END = 20e-3
DT_FIXED = 10e-9  # fixed-step reference: 1000 steps per switching period


def engine_run():
    b = build_buck()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    adapter = tv._NativeCircuitBuilderAdapter(b, cache)
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, b.graph.num_switches, True)
    # x0 in the adapter's order, capacitor voltages then inductor currents: [V(C1), I(L1)]. dt_max bounds the
    # exact steps between events (and so the sample spacing of the plot).
    return b, tv.run_ped_native_builder(adapter, pwm, np.zeros(2), T_END, dt_max=2e-7)


def fixed_run():
    b = build_buck()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(DT_FIXED)
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, b.graph.num_switches, True)
    # Started a quarter step late so that no gate edge lands on a sample time: from t = 0 the applied duty would
    # vary by one step from period to period (the edges are quantised to the grid).
    t0 = 0.25 * DT_FIXED
    return tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(t0, t0 + T_END, DT_FIXED), pwm)


def average(t, v, t_from):
    keep = t >= t_from
    return np.trapezoid(v[keep], t[keep]) / (t[keep][-1] - t[keep][0])


def first_undershoot(t, v):
    """The first local minimum after the first overshoot of the output."""
    peak = np.argmax(v[t < 2e-3])
    return v[peak:][t[peak:] < 4e-3].min()


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "event_driven_buck.png"
    b, r = engine_run()
    names = b.state_var_names()
    t = r["times"]
    v_out = r["states_full"][:, names.index("V(out)")]
    i_l = r["states_full"][:, names.index("I(L1)")]
    started = time.perf_counter()
    ref = fixed_run()
    fixed_seconds = time.perf_counter() - started
    t_ref = np.asarray(ref.times)
    v_ref = ref.states[:, names.index("V(out)")]

    expected = buck_ccm_output()
    avg, avg_ref = average(t, v_out, 10e-3), average(t_ref, v_ref, 10e-3)  # start-up ringing (1 ms) long gone
    kinds = [e["name"].rsplit(" ", 2)[-2:] for e in r["event_log"]]
    n_on = sum(k == ["turns", "ON"] for k in kinds)
    n_off = sum(k == ["turns", "OFF"] for k in kinds)
    events = r["event_log"]

    print(f"steps:            {r['n_accept']} accepted, {r['n_reject']} rejected")
    print(f"events:           {r['n_events']} ({r['n_events'] - n_on - n_off} gate edges, {n_on} located diode "
          f"turn-ons, {n_off} diode turn-offs: discontinuous conduction during start-up; the diode turns on within "
          f"the switch's turn-off edges)")
    print(f"run time:         {r['cpu_time_seconds'] * 1e3:.1f} ms event-driven ({r['n_accept']} steps); "
          f"{fixed_seconds * 1e3:.1f} ms fixed step ({len(t_ref) - 1} steps of {DT_FIXED * 1e9:g} ns)")
    print(f"min I(L1):        {i_l.min():.3e} A (a diode blocks reverse current)")
    print(f"first undershoot: {first_undershoot(t, v_out):.4f} V (fixed step: {first_undershoot(t_ref, v_ref):.4f} V)")
    print(f"average V(out):   {avg:.5f} V (fixed step: {avg_ref:.5f} V; continuous conduction predicts "
          f"{expected:.5f} V)")
    print(f"max |difference|: {np.max(np.abs(np.interp(t, t_ref, v_ref) - v_out)):.2e} V against the fixed step, "
          f"at the engine's samples (the fixed-step run's error, in proportion to its step)")

    fig, (ax_all, ax_zoom) = plt.subplots(2, 1, figsize=(9, 6.5))
    ax_all.plot(t_ref * 1e3, v_ref, color="0.6", lw=1.6, label=f"fixed step ({DT_FIXED * 1e9:g} ns)")
    ax_all.plot(t * 1e3, v_out, lw=0.6, label="event-driven")
    ax_all.axhline(expected, color="k", ls="--", lw=0.8, label=f"predicted average {expected:.3f} V")
    ax_all.set_xlabel("time [ms]")
    ax_all.set_ylabel("V(out) [V]")
    ax_all.legend(loc="lower right")

    # The start-up's discontinuous conduction: the inductor current falls to zero and the diode turns off.
    offs = np.array([e["t"] for e in events if e["name"].endswith("turns OFF")])
    t_a, t_b = (offs[0] - 2.0 / F_SW, offs[-1] + 2.0 / F_SW) if len(offs) else (0.0, 3.0 / F_SW)
    window = (t >= t_a) & (t <= t_b)
    ax_zoom.plot(t[window] * 1e3, v_out[window], color="tab:blue", lw=1.0, label="V(out)")
    for k, te in enumerate(offs):
        ax_zoom.axvline(te * 1e3, color="0.4", lw=0.6, ls=":", label="diode turns off" if k == 0 else None)
    ax_zoom.set_xlabel("time [ms]")
    ax_zoom.set_ylabel("V(out) [V]")
    ax_i = ax_zoom.twinx()
    ax_i.plot(t[window] * 1e3, i_l[window], color="tab:red", lw=0.8, label="I(L1)")
    ax_i.axhline(0.0, color="tab:red", lw=0.5, ls="--")
    ax_i.set_ylabel("I(L1) [A]")
    lines = ax_zoom.get_legend_handles_labels()
    lines_i = ax_i.get_legend_handles_labels()
    ax_zoom.legend(lines[0] + lines_i[0], lines[1] + lines_i[1], loc="upper right", fontsize=8)
    fig.suptitle(f"Event-driven diode buck, {V_IN:g} V in, {F_SW / 1e3:g} kHz, duty {DUTY:g}")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to {out_png}")


if __name__ == "__main__":
    main()
