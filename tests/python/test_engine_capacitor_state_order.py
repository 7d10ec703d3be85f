"""The builder runs take x0 and return `states` in one fixed order, whatever way the state extraction's capacitor
forest hangs the capacitors: a capacitor to ground reads its other node, one between two nodes the node later in
state_var_names() minus the earlier. A capacitor that hangs from the later node (a link capacitor below a
Y-capacitor to ground) once read the other way round, so a run started from the documented x0 began with that
capacitor's voltage reversed."""
import math

import numpy as np
import pytest

import _tarvex as tv


def rc_network(caps, nodes):
    """caps: (name, node_a, node_b, C); nodes in the order they are made. A resistor from every node to ground and
    one across each capacitor."""
    b = tv.CircuitBuilder()
    for i, n in enumerate(nodes):
        b.add_resistor(f"Rg{n}", n, "0", 1e3 * (i + 1))
    for name, a, c, cap in caps:
        b.add_capacitor(name, a, c, cap)
        b.add_resistor("Rx" + name, a, c, 2.2e3)
    return b


def documented_x0(b, caps, v):
    """x0 from node voltages v (dict) by the documented rule."""
    names = b.state_var_names()
    x0 = []
    for _, a, c, _ in caps:
        if a == "0" or c == "0":
            x0.append(v[c if a == "0" else a])
        else:
            first, later = sorted((a, c), key=lambda n: names.index(f"V({n})"))
            x0.append(v[later] - v[first])
    return np.array(x0)


# Node voltages the runs start from, in the order the nodes are made; each network has a capacitor whose
# forest parent is its later node.
NETWORKS = [
    # link capacitor P-M below a Y-capacitor from M to ground (the totem-pole board)
    ([("Co", "P", "M", 1e-6), ("Cy", "M", "0", 4.7e-9)], {"P": 164.6, "M": -164.7}),
    # the same with the Y-capacitor added the other way round and first
    ([("Cy", "0", "M", 2.2e-9), ("Co", "P", "M", 1e-6)], {"P": 12.0, "M": -3.0}),
    # a floating chain a-z-m made in the order a, m, z: the group hangs from a, so C2 hangs from z, the later node
    ([("C1", "a", "z", 1e-6), ("C2", "z", "m", 2e-6)], {"a": 5.0, "m": -7.0, "z": 1.5}),
    # a lone floating capacitor and a capacitor to ground added as (ground, node)
    ([("Cf", "x", "y", 1e-6), ("Cg", "0", "y", 3e-6)], {"x": 9.0, "y": 4.0}),
]


@pytest.mark.parametrize("caps, v", NETWORKS)
def test_builder_runs_start_from_the_documented_order_and_follow_the_fixed_step(caps, v):
    b = rc_network(caps, list(v))
    names = b.state_var_names()
    x0 = documented_x0(b, caps, v)
    t_end = 2e-3
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    r = tv.run_ped_native_builder(ad, lambda t: tv.SwitchStateMask(b.graph.num_switches), x0, t_end,
                                  rtol=1e-10, atol=1e-12, dt_max=1e-5, enable_event_projection=False)
    full = np.asarray(r["states_full"])

    def cap_voltages(row):  # each capacitor's voltage as its state should read it, from the node voltages
        return documented_x0(b, caps, {n: row[names.index(f"V({n})")] for n in v})

    np.testing.assert_allclose(cap_voltages(full[0]), x0, rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(np.asarray(r["states"])[0], x0)
    np.testing.assert_allclose(np.asarray(r["states"])[-1], cap_voltages(full[-1]), rtol=1e-9, atol=1e-9)
    # Against the fixed step from the same full state (a floating group's level is not a state).
    dt = 1e-7
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build_lazy(dt)
    f = np.asarray(tv.run_transient(c, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, dt),
                                    lambda t: tv.SwitchStateMask(b.graph.num_switches),
                                    initial_state=full[0]).states)
    np.testing.assert_allclose(cap_voltages(full[-1]), cap_voltages(f[-1]), rtol=1e-4, atol=1e-4)


def totem_pole(y_cap, r_load):
    """Totem-pole PFC at 60 Hz, 60 kHz with a fixed on-time, switch + body diode per position, a slow diode leg and
    a Y-capacitor from the negative rail to the grounded neutral."""
    vpk, fl, duty = 120 * math.sqrt(2), 60.0, 0.25
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("Vs", "l", "0", 0.0, vpk, fl, 0.0)
    b.add_inductor("L", "l", "sw", 150e-6)
    b.add_switch("Sh", "sw", "P", 20.0, 1e-9)
    b.add_diode("Bh", "sw", "P", 50.0, 1e-9, 0.0)
    b.add_switch("Sl", "sw", "M", 20.0, 1e-9)
    b.add_diode("Bl", "M", "sw", 50.0, 1e-9, 0.0)
    b.add_diode("Dh", "0", "P", 50.0, 1e-9, 0.0)
    b.add_diode("Dl", "M", "0", 50.0, 1e-9, 0.0)
    b.add_capacitor("Co", "P", "M", 100e-6)
    b.add_resistor("RL", "P", "M", r_load)
    b.add_capacitor("Cy", "M", "0", y_cap)
    n, ih, il = b.graph.num_switches, b.switch_index_of("Sh"), b.switch_index_of("Sl")
    bounds, masks = [], []
    for k in range(1000):
        m = tv.SwitchStateMask(n)
        m.set(il if k < 500 else ih, True)
        bounds += [(k + 0.3) / 1000, (k + 0.3 + duty) / 1000]
        masks += [tv.SwitchStateMask(n), m]
    return b, tv.NativeMultiMaskPwm(1 / fl, bounds + [1.0], masks + [tv.SwitchStateMask(n)])


# A board charged to 329 V: the engine once started it at -329 V (the link capacitor read reversed) and ended two
# line cycles ~12 % low.
@pytest.mark.parametrize("y_cap, r_load", [(2.2e-9, 1200.0), (22e-9, 600.0)])
def test_totem_pole_with_a_y_capacitor_matches_the_fixed_step(y_cap, r_load):
    b, sw = totem_pole(y_cap, r_load)
    names = b.state_var_names()
    vp, vm, t_end = 164.6, -164.7, 1 / 60.0
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    ad.set_mask(tv.SwitchStateMask(b.graph.num_switches))
    r = tv.run_ped_native_builder(ad, sw, np.array([vm - vp, vm, 0.0]), t_end, dt_max=1 / 60e3 / 100)
    e = np.asarray(r["states_full"])
    full0 = np.zeros(len(names))
    full0[names.index("V(P)")], full0[names.index("V(M)")] = vp, vm
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build_lazy(20e-9)
    f = np.asarray(tv.run_transient(c, b.graph, b.pool, tv.SimulationOptions(0.0, t_end, 20e-9), sw,
                                    initial_state=full0).states)

    def v_out(s, j):
        return s[j, names.index("V(P)")] - s[j, names.index("V(M)")]

    assert v_out(e, 0) == pytest.approx(vp - vm, abs=0.05)
    assert v_out(e, -1) == pytest.approx(v_out(f, -1), rel=1e-4)
