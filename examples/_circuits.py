"""The buck converter shared by the examples: 48 V in, 100 uH / 100 uF / 5 ohm, driven at 100 kHz and 25 % duty.

S1 (switch 0) is the high-side switch and D1 the piecewise-linear freewheeling diode.
"""
import _tarvex as tv

V_IN = 48.0
F_SW = 100e3
DUTY = 0.25
L, C, R_LOAD = 100e-6, 100e-6, 5.0
R_SWITCH = 1e-3   # on-resistance of the high-side switch
R_DIODE = 0.1     # on-resistance of the freewheeling diode


def build_buck():
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", V_IN)
    b.add_switch("S1", "in", "sw", 1.0 / R_SWITCH, 1e-9)
    b.add_diode("D1", "0", "sw", 1.0 / R_DIODE, 1e-9, 0.0)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "0", C)
    b.add_resistor("Rload", "out", "0", R_LOAD)
    return b


def buck_ccm_output():
    """Average output in continuous conduction, with the switch and diode drops taken as resistive."""
    return DUTY * V_IN / (1.0 + (DUTY * R_SWITCH + (1.0 - DUTY) * R_DIODE) / R_LOAD)


def plot_buck(t, v_out, i_l, expected, title, out_png):
    """Writes the output voltage (with the predicted average) over the inductor current, against time in ms."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_v, ax_i) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    ax_v.plot(t * 1e3, v_out, lw=0.6)
    ax_v.axhline(expected, color="k", ls="--", lw=0.8, label=f"predicted average {expected:.3f} V")
    ax_v.set_ylabel("V(out) [V]")
    ax_v.legend(loc="lower right")
    ax_i.plot(t * 1e3, i_l, lw=0.3, color="tab:red")
    ax_i.set_ylabel("I(L1) [A]")
    ax_i.set_xlabel("time [ms]")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(out_png, dpi=120)
    print(f"plot written to  {out_png}")
