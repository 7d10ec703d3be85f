"""Induction-motor drive: a 400 V two-level inverter with 5 kHz sinusoidal PWM (sawtooth carrier) at 50 Hz feeds a 4-pole
squirrel-cage machine that starts from standstill against a load torque of 8 N·m.

The circuit carries each phase's stator resistance, leakage inductance and a back-EMF source; the machine block
in the chain reads the phase currents, runs the rotor-flux and shaft models, writes the back-EMFs into the source
vector and publishes speed, torque and slip. A thermal block turns the stator copper loss of phase a into the
temperature of a small RC heat-sink network in the same circuit.

Prints the means over the last 0.2 s, each against its reference: the torque against the load plus friction, the
slip against the steady-state equivalent circuit at the inverter's fundamental (M·V_dc/2 per phase), the copper
loss of phase a against R_s·I_rms² of the simulated current, and the heat-sink rise against R_th times that
loss. Writes a plot of the speed and the phase currents.

    python examples/motor_drive.py [plot.png]
"""
import math
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _tarvex as tv  # noqa: E402

R = tv.CxxInputRef
V_DC, F_CARRIER, F_OUT, M_INDEX = 400.0, 5e3, 50.0, 0.9
POLE_PAIRS, RS, LS, LR, LM, RR = 2, 0.5, 0.05, 0.05, 0.048, 0.4
SIGMA_LS = LS - LM * LM / LR
J, B_FRICTION, T_LOAD = 0.01, 1e-3, 8.0
RTH, CTH = 0.5, 0.02  # heat sink: K/W and J/K, modelled as volts per ampere and farads
DT = 2e-6
T_END = 0.8
T_AVG = 0.2  # the means are taken over the last T_AVG seconds


def equivalent_circuit_slip():
    """Slip at which the steady-state per-phase equivalent circuit (R_s, leakages L_s - L_m and L_r - L_m,
    magnetising L_m, R_r/s) fed with the PWM fundamental M·V_dc/2 gives the load torque plus friction."""
    ws = 2 * math.pi * F_OUT
    v_rms = M_INDEX * V_DC / 2.0 / math.sqrt(2.0)

    def excess_torque(s):
        z_r, z_m = RR / s + 1j * ws * (LR - LM), 1j * ws * LM
        i_s = v_rms / (RS + 1j * ws * (LS - LM) + z_r * z_m / (z_r + z_m))
        i_r = i_s * z_m / (z_r + z_m)
        t_em = 3 * POLE_PAIRS / ws * abs(i_r) ** 2 * RR / s
        return t_em - (T_LOAD + B_FRICTION * (1.0 - s) * ws / POLE_PAIRS)

    lo, hi = 1e-9, 0.2  # motoring below breakdown: the torque excess rises with the slip here
    for _ in range(100):
        mid = 0.5 * (lo + hi)
        lo, hi = (lo, mid) if excess_torque(mid) > 0 else (mid, hi)
    return 0.5 * (lo + hi)


def build():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vdc", "dc", "0", V_DC)
    for ph in "abc":  # switch order: hs_a, ls_a, hs_b, ls_b, hs_c, ls_c
        b.add_switch(f"S{ph}h", "dc", ph, 1e3, 1e-9)
        b.add_switch(f"S{ph}l", ph, "0", 1e3, 1e-9)
    for ph in "abc":
        b.add_resistor(f"Rs{ph}", ph, f"{ph}1", RS)
        b.add_inductor(f"L{ph}", f"{ph}1", f"{ph}2", SIGMA_LS)
        b.add_voltage_source(f"E{ph}", f"{ph}2", "n", 0.0)  # back-EMF, set by the machine block
    b.add_resistor("Rth", "tj", "0", RTH)
    b.add_capacitor("Cth", "tj", "0", CTH)
    return b


def main():
    out_png = sys.argv[1] if len(sys.argv) > 1 else "motor_drive.png"
    b = build()
    g, p = b.graph, b.pool
    names = b.state_var_names()
    i_idx = [names.index(f"I(L{ph})") for ph in "abc"]
    e_rows = [p.branch_var_id_for_source(b.branch_id_of(f"E{ph}"), g) for ph in "abc"]

    chain = tv.CxxBlockChain()
    chain.add_induction_motor(J, B_FRICTION, T_LOAD, RS, LS, RR, LR, LM, POLE_PAIRS, i_idx, e_rows, "omega",
                              "theta", torque_channel="torque", slip_channel="slip")
    chain.add_resistive_power_injection(RS, R.node_idx(i_idx[0]), b.node_id_of("tj"), "p_loss")
    steps = int(T_END / DT) + 1
    for name in ("omega", "torque", "slip", "p_loss"):
        chain.record_channel(name, steps)

    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    legs = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    spwm = tv.make_three_phase_spwm_fn(F_CARRIER, F_OUT, M_INDEX, legs, g.num_switches, 0.0)
    b_extra = chain.make_b_extra_fn(p.state_size(g))

    opts = tv.SimulationOptions(0.25 * DT, 0.25 * DT + T_END, DT)
    opts.store_every = 5

    t0 = time.perf_counter()
    result = tv.run_transient_with_chain(cache, g, p, opts, spwm, chain, DT, b_extra_fn=b_extra)
    run_time = time.perf_counter() - t0

    t = np.array(result.times)
    currents = result.states[:, i_idx]
    t_rec = chain.get_recording_times()
    rpm = chain.get_channel_history("omega") * 60.0 / (2 * math.pi)
    last, last_rec = t >= T_END - T_AVG, t_rec >= T_END - T_AVG
    mean = {name: chain.get_channel_history(name)[last_rec].mean() for name in ("omega", "torque", "slip", "p_loss")}
    i_rms = math.sqrt(np.mean(currents[last, 0] ** 2))
    rise = result.states[last, b.node_id_of("tj")].mean()
    print(f"{steps} steps in {run_time:.2f} s ({run_time / steps * 1e6:.2f} us/step)")
    print(f"means over the last {T_AVG:g} s:")
    print(f"  speed          {mean['omega'] * 60.0 / (2 * math.pi):8.1f} rpm  (synchronous "
          f"{60 * F_OUT / POLE_PAIRS:.0f} rpm)")
    print(f"  torque         {mean['torque']:8.3f} N·m  (load plus friction T_load + B·omega = "
          f"{T_LOAD + B_FRICTION * mean['omega']:.3f} N·m)")
    print(f"  slip           {mean['slip']:8.5f}      (equivalent circuit {equivalent_circuit_slip():.5f})")
    print(f"  copper loss a  {mean['p_loss']:8.2f} W    (R_s·I_rms² = {RS * i_rms ** 2:.2f} W, I_rms = {i_rms:.3f} A)")
    print(f"  heat-sink rise {rise:8.2f} K    (R_th·P = {RTH * mean['p_loss']:.2f} K)")

    fig, (ax1, ax2) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    ax1.plot(t_rec, rpm, lw=1.0)
    ax1.set_ylabel("speed (rpm)")
    ax1.set_title(f"Induction motor on a sinusoidal-PWM inverter, started against {T_LOAD:g} N\u00b7m")
    for k, ph in enumerate("abc"):
        ax2.plot(t, currents[:, k], lw=0.5, label=f"i_{ph}")
    ax2.set_ylabel("phase current (A)")
    ax2.set_xlabel("time (s)")
    ax2.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to {out_png}")


if __name__ == "__main__":
    main()
