"""Diode turn-offs in the explicit event-driven run over a circuit builder: discontinuous conduction on the
numerical path (PWM sources, a b_extra_fn) and diodes whose voltage ties at V_th = 0, at default settings, checked
against the fixed-step run at a small step and against the exact path of the same circuit."""
import numpy as np
import pytest

import _tarvex as tv

PERIOD = 1e-5
T_END = 3e-4


def dcm_buck(source="pwm"):
    """48 V buck into 40 ohm at 25 % duty: the inductor current reaches zero every period. A PWM source whose two
    levels are equal is a constant 48 V that keeps every mode off the exact path."""
    b = tv.CircuitBuilder()
    if source == "pwm":
        b.add_pwm_voltage_source("V1", "in", "0", 48.0, 48.0, 1e3, 0.5)
    else:
        b.add_voltage_source("V1", "in", "0", 48.0)
    b.add_switch("S1", "in", "x", 1e4, 1e-9)
    b.add_diode("D1", "0", "x", 1e3, 1e-9, 0.0)
    b.add_inductor("L1", "x", "out", 10e-6)
    b.add_capacitor("C1", "out", "0", 47e-6)
    b.add_resistor("R1", "out", "0", 40.0)
    return b


def dcm_boost():
    """12 V boost into 200 ohm at 30 % duty, fed by a constant PWM source: discontinuous conduction."""
    b = tv.CircuitBuilder()
    b.add_pwm_voltage_source("V1", "in", "0", 12.0, 12.0, 1e3, 0.5)
    b.add_inductor("L1", "in", "x", 10e-6)
    b.add_switch("S1", "x", "0", 1e4, 1e-9)
    b.add_diode("D1", "x", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", 47e-6)
    b.add_resistor("R1", "out", "0", 200.0)
    return b


def snubbed(v_th=0.0):
    """Inverting buck-boost with an RC snubber at the switch node; the output capacitor starts at -25 V."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 20.0)
    b.add_switch("S1", "in", "x", 100.0, 1e-9)
    b.add_inductor("L1", "x", "0", 20e-6)
    b.add_diode("D1", "out", "x", 100.0, 1e-9, v_th)
    b.add_capacitor("C1", "out", "0", 100e-6, c0=-25.0)
    b.add_resistor("R1", "out", "0", 40.0)
    b.add_resistor("Rs", "x", "s", 220.0)
    b.add_capacitor("Cs", "s", "0", 1e-9)
    return b


def load_step(t):
    """0.2 A drawn out of node `out` (MNA row 2) from 150 us on."""
    return np.array([0.0, 0.0, 0.2 if t > 1.5e-4 else 0.0, 0.0, 0.0])


def engine_run(b, duty, x0, t_end=T_END, period=PERIOD, b_extra_fn=None, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    ad = tv._NativeCircuitBuilderAdapter(b, cache, b_extra_fn)
    pwm = tv.NativePwm2Switch(period, duty, b.graph.num_switches, True)
    return tv.run_ped_native_builder(ad, pwm, np.asarray(x0, float), t_end, **kw)


def fixed_run(b, duty, x0_by_name, dt, t_end=T_END, period=PERIOD, b_extra_fn=None):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    names = b.state_var_names()
    x0 = np.zeros(len(names))
    for name, v in x0_by_name.items():
        x0[names.index(name)] = v
    kw = {"b_extra_fn": b_extra_fn} if b_extra_fn is not None else {}
    r = tv.run_transient(cache=cache, graph=b.graph, pool=b.pool, opts=tv.SimulationOptions(0.0, t_end, dt),
                         switch_fn=tv.NativePwm2Switch(period, duty, b.graph.num_switches, True), initial_state=x0,
                         **kw)
    return r, names


def turn_offs(r):
    return np.array([e["t"] for e in r["event_log"] if e["name"].endswith(" turns OFF")])


def fixed_turn_offs(r, diode_branch):
    return np.array([e.t_estimated for e in r.commutation_events if e.branch_id == diode_branch and not e.new_state])


def at_engine_samples(fixed, names, engine, name):
    """The fixed-step trace of `name` interpolated at the engine's samples, and the engine's own values there."""
    t = np.asarray(fixed.times)
    return (np.interp(engine["times"], t, fixed.states[:, names.index(name)]),
            engine["states_full"][:, names.index(name)])


# The fixed-step run at 2 ns locates a diode event to within its step, so its event times and the states right
# after them carry an error of about one step (times) or one step's slope (di/dt = 4.8e6 A/s gives ~0.01 A).
DCM_CASES = {
    "buck, PWM source": (dcm_buck, 2, 0.25, [30.0, 0.0], None, 2e-9),
    "buck, b_extra_fn": (lambda: dcm_buck("dc"), 2, 0.25, [30.0, 0.0], load_step, 2e-9),
    "boost, PWM source": (dcm_boost, 3, 0.3, [20.0, 0.0], None, 2e-9),
}


@pytest.mark.parametrize("case", DCM_CASES.values(), ids=DCM_CASES.keys())
def test_dcm_on_the_numerical_path_matches_the_fixed_step_run(case):
    make, diode, duty, x0, b_extra_fn, dt = case
    r = engine_run(make(), duty, x0, b_extra_fn=b_extra_fn)
    b = make()
    fixed, names = fixed_run(b, duty, {"V(out)": x0[0]}, dt, b_extra_fn=b_extra_fn)
    offs, ref_offs = turn_offs(r), fixed_turn_offs(fixed, diode)
    assert len(offs) == round(T_END / PERIOD)  # one turn-off per period: discontinuous conduction throughout
    assert len(ref_offs) == len(offs)
    # The fixed step estimates a turn-off from the step it falls in (taken as backward-Euler halves): a few steps.
    np.testing.assert_allclose(offs, ref_offs, rtol=0, atol=4 * dt)
    v_ref, v = at_engine_samples(fixed, names, r, "V(out)")
    i_ref, i = at_engine_samples(fixed, names, r, "I(L1)")
    np.testing.assert_allclose(v, v_ref, rtol=0, atol=5e-3)
    np.testing.assert_allclose(i, i_ref, rtol=0, atol=0.03)
    assert abs(v.mean() - v_ref.mean()) < 2e-3
    assert r["n_reject"] < r["n_accept"] // 4


def test_dcm_numerical_path_agrees_with_the_exact_path_and_tightens_with_rtol():
    """The same buck from a DC source runs on exact modal steps: an independent answer for the numerical path."""
    exact = engine_run(dcm_buck("dc"), 0.25, [30.0, 0.0])
    assert exact["n_reject"] == 0
    for rtol, atol, tol_v, tol_t in [(1e-6, 1e-9, 2e-5, 1e-9), (1e-9, 1e-12, 1e-7, 1e-11)]:
        r = engine_run(dcm_buck(), 0.25, [30.0, 0.0], rtol=rtol, atol=atol)
        np.testing.assert_allclose(turn_offs(r), turn_offs(exact), rtol=0, atol=tol_t)
        np.testing.assert_allclose(r["states"][-1], exact["states"][-1], rtol=0, atol=tol_v)


@pytest.mark.parametrize("dt_max", [1e-5, 1e-6, 1e-7])
def test_snubbed_diode_at_zero_threshold_settles_at_every_dt_max(dt_max):
    r = engine_run(snubbed(), 0.3, [-25.0, 0.0, 0.0], t_end=1e-4, period=20e-6, dt_max=dt_max)
    b = snubbed()
    fixed, names = fixed_run(b, 0.3, {"V(out)": -25.0}, 1e-9, t_end=1e-4, period=20e-6)
    offs, ref_offs = turn_offs(r), fixed_turn_offs(fixed, 3)
    assert len(offs) == len(ref_offs) == 5
    np.testing.assert_allclose(offs, ref_offs, rtol=0, atol=5e-9)
    v_ref, v = at_engine_samples(fixed, names, r, "V(out)")
    i_ref, i = at_engine_samples(fixed, names, r, "I(L1)")
    np.testing.assert_allclose(v, v_ref, rtol=0, atol=1e-3)
    np.testing.assert_allclose(i, i_ref, rtol=0, atol=5e-3)
    # No diode turns back on right after its turn-off: every turn-on comes with the switch's turn-off edge.
    names_logged = [e["name"] for e in r["event_log"]]
    assert not any(n.endswith(" turns ON") for n in names_logged)


def test_raw_behaviour_without_projection_is_kept():
    """enable_event_projection=False keeps the raw explicit steps: the idle mode stalls the controller."""
    with pytest.raises(RuntimeError, match="consecutive rejections|no meaningful progress|chattering"):
        engine_run(dcm_buck(), 0.25, [30.0, 0.0], t_end=3e-5, enable_event_projection=False)
