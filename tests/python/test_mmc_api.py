"""MMC arm models from Python: ThevArm, the switching functions, the L0-L3 steps and their state arrays."""
import math

import numpy as np
import pytest

import _tarvex as tv


# ---- ThevArm --------------------------------------------------------------------------------------------------

def test_thev_arm_params_defaults_and_fields():
    p = tv.ThevArmParams(4, 1e-3)
    assert (p.n_sm, p.c_sm, p.r_on, p.dt, p.v_c_init) == (4, 1e-3, 0.001, 0.0, 0.0)
    p.dt = 2e-6
    assert p.dt == 2e-6
    with pytest.raises(TypeError):
        tv.ThevArmParams(-1, 1e-3)


def test_thev_arm_construction_errors():
    with pytest.raises(ValueError, match="^ThevArm: n_sm, c_sm and dt must all be positive$"):
        tv.ThevArm(tv.ThevArmParams(n_sm=4, c_sm=1e-3))  # dt defaults to 0
    with pytest.raises(ValueError, match="not a plausible arm"):
        tv.ThevArm(tv.ThevArmParams(1000001, 1e-3, dt=1e-6))
    with pytest.raises(ValueError, match="r_on must be positive"):
        tv.ThevArm(tv.ThevArmParams(4, 1e-3, r_on=0.0, dt=1e-6))


def test_thev_arm_run():
    arm = tv.ThevArm(tv.ThevArmParams(3, 1e-3, r_on=2e-3, dt=1e-6, v_c_init=10.0))
    assert arm.inserted == [0, 0, 0] and arm.v_c == [10.0] * 3
    assert arm.r_c == pytest.approx(5e-4)
    arm.set_v_c(1, 9.0)
    v = arm.v_c
    v[0] = 99.0  # a copy
    assert arm.v_c == [10.0, 9.0, 10.0] and arm.total_stored_voltage == 29.0

    r_eq, v_eq, changed = arm.pre_step(0.0, 1)
    assert arm.inserted == [0, 1, 0] and changed is True
    assert r_eq == pytest.approx(3 * 2e-3 + 5e-4) and v_eq == 9.0
    assert arm.pre_step(4.0, 1)[2] is False
    assert arm.v_c[1] == pytest.approx(9.0 + 4.0 * 5e-4)
    arm.finalize_step(4.0)
    folded = arm.v_c[1]
    assert folded == pytest.approx(9.0 + 3 * 4.0 * 5e-4)
    arm.pre_step(4.0, 1)  # the step finalize folded is not folded again
    assert arm.v_c[1] == folded

    with pytest.raises(ValueError, match=r"^ThevArm::pre_step: n_on = 4 exceeds n_sm = 3$"):
        arm.pre_step(1.0, 4)
    with pytest.raises(TypeError):
        arm.pre_step(1.0, -1)
    with pytest.raises(ValueError, match="^ThevArm::set_v_c: index out of range$"):
        arm.set_v_c(3, 1.0)


# ---- switching functions and L0/L1 ------------------------------------------------------------------------

def test_switching_functions_and_string_selectors():
    assert tv._cpp_ps_pwm_switching_function(0.5, 0.0, 4, 1.0) == 1
    assert tv._cpp_ps_pwm_switching_function(1.5, 0.0, 4, 1.0) == 3
    assert tv._cpp_ipd_switching_function(0.6, 0.25, 4, 1.0) == 2
    assert tv._cpp_ipd_switching_function(0.6, 0.0, 4, 1.0) == 3
    assert tv._cpp_ipd_switching_function(-0.6, 0.0, 4, 1.0, "full_bridge") == -3
    assert tv._cpp_ipd_switching_function(-0.6, 0.0, 4, 1.0, "half_bridge") == 0
    with pytest.raises(TypeError):
        tv._cpp_ipd_switching_function(-0.6, 0.0, 4, 1.0, tv.full_bridge)
    with pytest.raises(TypeError):
        tv._cpp_ps_pwm_switching_function(0.5, 0.0, 2**31, 1.0)


@pytest.mark.parametrize("fn, who", [(tv._cpp_ps_pwm_switching_function, "ps_pwm_switching_function"),
                                     (tv._cpp_ipd_switching_function, "ipd_switching_function")])
@pytest.mark.parametrize("args, name, value", [
    ((math.nan, 0.0, 1e3), "m_ref", "nan"),
    ((0.5, math.inf, 1e3), "t", "inf"),
    ((0.5, 0.0, -math.inf), "f_carrier", "-inf"),
])
def test_switching_functions_refuse_non_finite_arguments(fn, who, args, name, value):
    m_ref, t, f = args
    with pytest.raises(ValueError, match=f"^{who}: {name} must be finite \\(got {value}\\)$"):
        fn(m_ref, t, 4, f, "full_bridge")


def test_submodule_type_enum():
    assert int(tv._MmcSubmoduleType.full_bridge) == 1
    assert tv.half_bridge == tv._MmcSubmoduleType.half_bridge
    assert tv._MmcSubmoduleType(1) == tv.full_bridge


def test_average_and_multilevel_steps():
    v_next, v_b = tv._cpp_mmc_arm_average_step(100.0, 0.4, 10.0, 1e-4, 2e-3, r_p_inv=0.01)
    assert v_b == pytest.approx(40.0)
    assert v_next == pytest.approx(100.0 + 1e-4 * (4.0 - 1.0) / 2e-3)
    v_next, v_b, s_b = tv._cpp_mmc_arm_multilevel_step(100.0, 0.6, 10.0, 1e-4, 0.0, 4, 2e-3, 1.0,
                                                       modulation_scheme="ipd")
    assert s_b == 3 and v_b == pytest.approx(75.0)
    # m = 0.45 at t = 0: IPD inserts 2 of 4, PS-PWM 1; only the exact text selects IPD.
    assert tv._cpp_mmc_arm_multilevel_step(100.0, 0.45, 10.0, 1e-4, 0.0, 4, 2e-3, 1.0,
                                           modulation_scheme="ipd")[2] == 2
    assert tv._cpp_mmc_arm_multilevel_step(100.0, 0.45, 10.0, 1e-4, 0.0, 4, 2e-3, 1.0,
                                           modulation_scheme="ps_pwm")[2] == 1
    with pytest.raises(ValueError, match="^mmc_arm_average_step: dt must be > 0$"):
        tv._cpp_mmc_arm_average_step(100.0, 0.4, 10.0, 0.0, 2e-3)
    with pytest.raises(ValueError, match="^mmc_arm_multilevel_step: dt must be > 0$"):
        tv._cpp_mmc_arm_multilevel_step(100.0, 0.6, 10.0, -1.0, 0.0, 4, 2e-3, 1.0)


# ---- L2 and L3 state arrays -------------------------------------------------------------------------------

def l2_state(n):
    return (np.zeros(n, np.int8), np.zeros(n, np.int8), np.zeros(n), np.zeros(n))


def test_equivalent_step_updates_arrays_in_place_and_matches_l1_without_dead_time():
    n, dt = 6, 2e-5
    for sm_type, i_b in (("half_bridge", 30.0), ("full_bridge", -30.0)):
        s1, s2, until, toggled = l2_state(n)
        v2 = v1 = 500.0
        for k in range(400):
            t = k * dt
            m = 0.8 * math.sin(2 * math.pi * 50 * t) if sm_type == "full_bridge" else 0.5
            v2, vb2, s_w, s_u, s_n = tv._cpp_mmc_arm_equivalent_step(
                v2, s1, s2, until, toggled, m, i_b, dt, t, n, 1e-3, 1e3, 0.0, 0.0, sm_type=sm_type)
            v1, vb1, s_b = tv._cpp_mmc_arm_multilevel_step(v1, m, i_b, dt, t, n, 1e-3, 1e3, sm_type)
            assert s_u == 0 and (s_w - s_n if sm_type == "full_bridge" else s_w) == s_b
            assert vb2 == vb1 and v2 == v1
        assert s1.sum() + s2.sum() > 0  # the caller's arrays carry the gate state


def test_equivalent_step_dead_time_at_negative_times():
    s1, s2, until, toggled = l2_state(2)
    out = tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 1.0, 1.0, 1e-6, -1e-3, 2, 1e-3, 1e3,
                                          2e-6, 0.0, modulation_scheme="ipd")
    assert out[2:] == (0, 2, 0) and until.tolist() == [-1e-3 + 2e-6] * 2
    out = tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 1.0, 1.0, 1e-6, -1e-3 + 2e-6, 2, 1e-3,
                                          1e3, 2e-6, 0.0, modulation_scheme="ipd")
    assert out[2:] == (2, 0, 0) and s1.tolist() == [1, 1]


def test_detailed_step_in_place():
    v = np.array([3.0, 1.0, 4.0, 1.0])
    mask = np.zeros(4, np.int8)
    # m = 0.5 on 4 SMs at t = 0: PS-PWM count 1; a charging current picks the lowest voltage (lowest index).
    v_b, s_b = tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 4, 1e-3, 1.0)
    assert (v_b, s_b) == (1.0, 1)
    assert mask.tolist() == [0, 1, 0, 0]
    assert v.tolist() == [3.0, 3.0, 4.0, 1.0]
    tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, -2.0, 1e-3, 0.0, 4, 1e-3, 1.0, balancing="sort_and_select")
    assert mask.tolist() == [0, 0, 1, 0]  # sort-and-select: the highest voltage for a discharge
    tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, -2.0, 1e-3, 0.0, 4, 1e-3, 1.0, balancing="none")
    assert mask.tolist() == [1, 0, 0, 0]


def _l2(**kw):
    s1, s2, until, toggled = l2_state(4)
    return tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 0.5, 1.0, 1e-6, 0.0, 4, 1e-3, 1e3, 0.0,
                                           0.0, **kw), (s1, s2, until, toggled)


def _l3(**kw):
    v, mask = np.ones(4), np.zeros(4, np.int8)
    return tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 4, 1e-3, 1.0, **kw), (v, mask)


# A misspelt selector used to run the default silently (a full bridge as a half bridge, IPD as PS-PWM).
@pytest.mark.parametrize("call, who, arg, got, accepted", [
    (lambda: tv._cpp_ps_pwm_switching_function(0.5, 0.0, 4, 1.0, "fullbridge"), "_cpp_ps_pwm_switching_function",
     "sm_type", "fullbridge", ("half_bridge", "full_bridge")),
    (lambda: tv._cpp_ipd_switching_function(0.5, 0.0, 4, 1.0, "FULL_BRIDGE"), "_cpp_ipd_switching_function",
     "sm_type", "FULL_BRIDGE", ("half_bridge", "full_bridge")),
    (lambda: tv._cpp_mmc_arm_multilevel_step(1.0, 0.5, 1.0, 1e-4, 0.0, 4, 1e-3, 1.0, sm_type="half"),
     "_cpp_mmc_arm_multilevel_step", "sm_type", "half", ("half_bridge", "full_bridge")),
    (lambda: tv._cpp_mmc_arm_multilevel_step(1.0, 0.5, 1.0, 1e-4, 0.0, 4, 1e-3, 1.0, modulation_scheme="IPD"),
     "_cpp_mmc_arm_multilevel_step", "modulation_scheme", "IPD", ("ps_pwm", "ipd")),
    (lambda: _l2(modulation_scheme="pspwm"), "_cpp_mmc_arm_equivalent_step", "modulation_scheme", "pspwm",
     ("ps_pwm", "ipd")),
    (lambda: _l2(sm_type=""), "_cpp_mmc_arm_equivalent_step", "sm_type", "", ("half_bridge", "full_bridge")),
    (lambda: _l3(balancing="None"), "_cpp_mmc_arm_detailed_step", "balancing", "None", ("sort_and_select", "none")),
    (lambda: _l3(balancing="sort-and-select"), "_cpp_mmc_arm_detailed_step", "balancing", "sort-and-select",
     ("sort_and_select", "none")),
    (lambda: _l3(sm_type="full bridge"), "_cpp_mmc_arm_detailed_step", "sm_type", "full bridge",
     ("half_bridge", "full_bridge")),
    (lambda: _l3(modulation_scheme="IPD"), "_cpp_mmc_arm_detailed_step", "modulation_scheme", "IPD",
     ("ps_pwm", "ipd")),
], ids=["ps_sm", "ipd_sm", "l1_sm", "l1_scheme", "l2_scheme", "l2_sm_empty", "l3_balancing", "l3_balancing_dash",
        "l3_sm", "l3_scheme"])
def test_selectors_refuse_texts_they_do_not_know(call, who, arg, got, accepted):
    a, b = accepted
    with pytest.raises(ValueError, match=f'^{who}: {arg} must be "{a}" or "{b}" \\(got "{got}"\\)$'):
        call()


def test_selector_refusal_leaves_the_state_arrays_unchanged():
    # The arrays are only written once every argument has been read.
    v, mask = np.array([1.0, 2.0, 3.0, 4.0]), np.array([1, 0, 0, 1], np.int8)
    with pytest.raises(ValueError):
        tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 4, 1e-3, 1.0, balancing="None")
    assert v.tolist() == [1.0, 2.0, 3.0, 4.0] and mask.tolist() == [1, 0, 0, 1]
    s1, s2, until, toggled = l2_state(2)
    with pytest.raises(ValueError):
        tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 1.0, 1.0, 1e-6, 0.0, 2, 1e-3, 1e3, 0.0, 0.0,
                                        sm_type="FullBridge")
    assert s1.tolist() == s2.tolist() == [0, 0] and until.tolist() == toggled.tolist() == [0.0, 0.0]


def test_detailed_step_refuses_an_arm_without_submodules():
    v, mask = np.zeros(0), np.zeros(0, np.int8)
    with pytest.raises(ValueError, match=r"^mmc_arm_detailed_step: n_sm must be > 0 \(got 0\)$"):
        tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 0, 1e-3, 1.0)


@pytest.mark.parametrize("t, t_dead", [(1e3, 1e-17), (1e3, 5e-14), (-7.5, 1e-300), (2.0**60, 1.0)],
                         ids=["t1e3", "half_ulp", "negative_t", "huge_t"])
def test_equivalent_step_dead_time_below_the_resolution_at_t_ends_at_the_next_call(t, t_dead):
    # t + t_dead == t: the dead time would end at its own start, a state that never closed. It ends at the next
    # call instead, with the bits desired then (both SMs on at m = 1 under IPD).
    assert t + t_dead == t
    s1, s2, until, toggled = l2_state(2)
    out = tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 1.0, 1.0, 1e-6, t, 2, 1e-3, 1e3, t_dead,
                                          0.0, modulation_scheme="ipd")
    assert out[2:] == (0, 2, 0) and toggled.tolist() == [t, t]  # blocked: in its dead time
    for repeat in range(2):
        out = tv._cpp_mmc_arm_equivalent_step(10.0, s1, s2, until, toggled, 1.0, 1.0, 1e-6, t, 2, 1e-3, 1e3, t_dead,
                                              0.0, modulation_scheme="ipd")
        assert out[2:] == (2, 0, 0) and s1.tolist() == [1, 1] and s2.tolist() == [0, 0]


@pytest.mark.parametrize(
    "make_v, make_mask, error, match",
    [
        (lambda: np.ones(4, np.float32), lambda: np.zeros(4, np.int8), TypeError, "v_C_per_sm must be a float64"),
        (lambda: np.ones(4), lambda: np.zeros(4, np.int64), TypeError, "insertion_mask must be a int8"),
        (lambda: [1.0] * 4, lambda: np.zeros(4, np.int8), TypeError, None),
        (lambda: np.ones(8)[::2], lambda: np.zeros(4, np.int8), ValueError, "v_C_per_sm must be C-contiguous"),
        (lambda: np.ones(5), lambda: np.zeros(4, np.int8), ValueError, "^L3 state arrays must have length n_sm$"),
        (lambda: np.ones(4), lambda: np.zeros(4, np.int8)[:3], ValueError, "^L3 state arrays must have length n_sm$"),
    ],
)
def test_detailed_step_refuses_arrays_it_cannot_update(make_v, make_mask, error, match):
    v, mask = make_v(), make_mask()
    before = np.array(v, dtype=float).copy()
    with pytest.raises(error, match=match):
        tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 4, 1e-3, 1.0)
    np.testing.assert_array_equal(np.array(v, dtype=float), before)


def test_read_only_and_dt_errors_change_nothing():
    v = np.ones(4)
    mask = np.zeros(4, np.int8)
    mask.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        tv._cpp_mmc_arm_detailed_step(v, mask, 0.5, 2.0, 1e-3, 0.0, 4, 1e-3, 1.0)
    assert v.tolist() == [1.0] * 4

    s1, s2, until, toggled = l2_state(3)
    with pytest.raises(ValueError, match="^L2 state arrays must all have length n_sm$"):
        tv._cpp_mmc_arm_equivalent_step(1.0, s1, np.zeros(4, np.int8), until, toggled, 0.5, 1.0, 0.0, 0.0, 3,
                                        1e-3, 1e3, 0.0, 0.0)
    with pytest.raises(ValueError, match="^mmc_arm_equivalent_step: dt must be > 0$"):
        tv._cpp_mmc_arm_equivalent_step(1.0, s1, s2, until, toggled, 0.5, 1.0, 0.0, 0.0, 3, 1e-3, 1e3, 0.0, 0.0)
    until.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        tv._cpp_mmc_arm_equivalent_step(1.0, s1, s2, until, toggled, 0.5, 1.0, 1e-6, 0.0, 3, 1e-3, 1e3, 0.0, 0.0)
    with pytest.raises(TypeError, match="bit_s1 must be a int8"):
        tv._cpp_mmc_arm_equivalent_step(1.0, s1.astype(bool), s2, until, toggled, 0.5, 1.0, 1e-6, 0.0, 3, 1e-3,
                                        1e3, 0.0, 0.0)
    assert s1.tolist() == s2.tolist() == [0, 0, 0] and toggled.tolist() == [0.0] * 3
