"""Buck converter under a PI inductor-current loop run natively by a block chain: 48 V in, 50 kHz, 200 uH into
2 ohm, reference stepping from 4 A to 8 A at 4 ms.

The chain reads the inductor current from the state vector, runs a PI controller with output limits, a sawtooth
PWM comparator drives the switch through make_chain_switch_fn, and the reference step is built from blocks too
(time -> steep ramp -> limiter -> weighted sum). Nothing enters the interpreter during the run.

    python examples/pi_current_loop.py [plot.png]
"""
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402

R = tv.CxxInputRef
V_IN, F_SW, L, R_LOAD = 48.0, 50e3, 200e-6, 2.0
I_1, I_2, T_STEP = 4.0, 8.0, 4e-3
KP, KI = 0.05, 200.0  # duty per ampere, duty per ampere-second
DT = 200e-9
T_END = 8e-3


def build():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_switch("S1", "in", "sw", 1e3, 1e-9)
    b.add_diode("D1", "0", "sw", 1e2, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", L)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    return b


def controller(i_idx):
    c = tv.CxxBlockChain()
    # Reference: I_1 + (I_2 - I_1)·clamp((t - T_STEP)·1e9, 0, 1).
    c.add_sum(w0=1e9, w1=-1e9, a=R.time(), b=R.const_value(T_STEP), output="ramp")
    c.add_limiter(0.0, 1.0, R.channel("ramp"), "step")
    c.add_sum(w0=I_1, w1=I_2 - I_1, a=R.const_value(1.0), b=R.channel("step"), output="iref")
    c.add_pi_controller(KP, KI, 0.0, 0.95, R.channel("iref"), R.node_idx(i_idx), R.dt(), "duty")
    c.add_pwm_generator(F_SW, duty=R.channel("duty"), t=R.time(), output="gate")
    return c


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "pi_current_loop.png"
    b = build()
    g, p = b.graph, b.pool
    names = b.state_var_names()
    i_idx = names.index("I(L1)")
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)

    chain = controller(i_idx)
    steps = int(T_END / DT) + 1
    for name in ("iref", "duty"):
        chain.record_channel(name, steps)
    # Bit 0 is S1; the diode's bit is decided by the solver.
    switch_fn = tv.make_chain_switch_fn(chain, g.num_switches, [("gate", 0)])

    t0 = time.perf_counter()
    result = tv.run_transient_with_chain(cache, g, p, opts, switch_fn, chain, DT)
    run_time = time.perf_counter() - t0

    t = np.array(result.times)
    i_l = result.states[:, i_idx]
    t_ref, i_ref = chain.get_recording_times(), chain.get_channel_history("iref")
    period = int(round(1.0 / F_SW / DT))
    before = i_l[(t > T_STEP - 1e-3) & (t < T_STEP)].mean()
    after = i_l[-5 * period:].mean()
    print(f"{len(t)} steps in {run_time:.3f} s ({run_time / len(t) * 1e9:.0f} ns/step)")
    print(f"mean inductor current before the step {before:.3f} A (reference {I_1} A), "
          f"at the end {after:.3f} A (reference {I_2} A)")

    fig, (ax1, ax2) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    ax1.plot(t * 1e3, i_l, lw=0.6, label="inductor current")
    ax1.plot(t_ref * 1e3, i_ref, "k--", lw=1.2, label="reference")
    ax1.set_ylabel("inductor current I(L1) (A)")
    ax1.legend(loc="lower right")
    ax1.set_title("Buck converter, PI current loop in a native block chain")
    ax2.plot(t_ref * 1e3, chain.get_channel_history("duty"), lw=0.8)
    ax2.set_ylabel("duty (0..1)")
    ax2.set_xlabel("time (ms)")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to {out_png}")


if __name__ == "__main__":
    main()
