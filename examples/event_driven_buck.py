"""Buck converter through the event-driven engine's automatic simulator: 48 V in, 100 kHz at 25 % duty,
100 uH / 100 uF / 5 ohm, simulated for 20 ms.

The automatic simulator integrates each switch mode with Dormand-Prince or, when the mode is stiff, with BDF2,
and lands on every gate edge of the native PWM object. Without diode tracking in this simulator, the PWM object
drives the freewheeling diode's bit itself (on while the switch is off), which is exact in continuous
conduction. Prints the average output against the continuous-conduction value and the run's counters, and
writes a plot of the output voltage over the whole run and of the last switching periods with the events marked.

    python examples/event_driven_buck.py [plot.png]
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402
from _circuits import DUTY, F_SW, V_IN, build_buck, buck_ccm_output  # noqa: E402

T_END = 20e-3


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "event_driven_buck.png"
    b = build_buck()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    adapter = tv._NativeCircuitBuilderAdapter(b, cache)
    pwm = tv.NativePwm2Switch(1.0 / F_SW, DUTY, b.graph.num_switches, True)
    # dt_max bounds the steps between edges (and so the sample spacing of the plot).
    r = tv.run_auto_native_builder(adapter, pwm, np.zeros(2), T_END, dt_max=2e-7)

    t = r["times"]
    names = b.state_var_names()
    v_out = r["states_full"][:, names.index("V(out)")]
    i_l = r["states_full"][:, names.index("I(L1)")]
    steady = t >= 10e-3  # the LC start-up ringing (time constant 1 ms) is long gone
    average = np.trapezoid(v_out[steady], t[steady]) / (t[steady][-1] - t[steady][0])
    expected = buck_ccm_output()
    edges = np.array([e["t"] for e in r["event_log"]])

    print(f"steps:           {r['n_accept']} accepted ({r['n_rk45_steps']} Dormand-Prince, "
          f"{r['n_bdf2_steps']} BDF2), {r['n_reject']} rejected")
    print(f"events:          {r['n_events']} gate edges")
    print(f"run time:        {r['cpu_time_seconds'] * 1e3:.1f} ms")
    print(f"average V(out):  {average:.5f} V (continuous conduction predicts {expected:.5f} V)")

    fig, (ax_all, ax_zoom) = plt.subplots(2, 1, figsize=(9, 6.5))
    ax_all.plot(t * 1e3, v_out, lw=0.6)
    ax_all.axhline(expected, color="k", ls="--", lw=0.8, label=f"predicted average {expected:.3f} V")
    ax_all.set_xlabel("time [ms]")
    ax_all.set_ylabel("V(out) [V]")
    ax_all.legend(loc="lower right")

    window = t >= T_END - 3.0 / F_SW
    ax_zoom.plot(t[window] * 1e6, v_out[window], color="tab:blue", lw=1.0, label="V(out)")
    for k, te in enumerate(edges[edges >= T_END - 3.0 / F_SW]):
        ax_zoom.axvline(te * 1e6, color="0.4", lw=0.8, ls=":", label="gate edge" if k == 0 else None)
    ax_zoom.set_xlabel("time [\u00b5s]")
    ax_zoom.set_ylabel("V(out) [V]")
    ax_i = ax_zoom.twinx()
    ax_i.plot(t[window] * 1e6, i_l[window], color="tab:red", lw=0.8, label="I(L1)")
    ax_i.set_ylabel("I(L1) [A]")
    lines = ax_zoom.get_legend_handles_labels()
    lines_i = ax_i.get_legend_handles_labels()
    ax_zoom.legend(lines[0] + lines_i[0], lines[1] + lines_i[1], loc="upper right", fontsize=8)
    fig.suptitle(f"Event-driven buck (automatic simulator), {V_IN:g} V in, {F_SW / 1e3:g} kHz, duty {DUTY:g}")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to {out_png}")


if __name__ == "__main__":
    main()
