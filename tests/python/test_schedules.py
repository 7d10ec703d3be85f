"""Switch schedules from Python: the native schedule objects, the makers and the leg-index record."""
import math
import re
import warnings

import numpy as np
import pytest

import _tarvex as tv

TWO_PI = 2.0 * math.pi


def bits(mask):
    return [mask.get(i) for i in range(mask.size)]


def on_bits(mask):
    return {i for i in range(mask.size) if mask.get(i)}


# ---------------------------------------------------------------------------------------------------------
# NativePwm2Switch

@pytest.mark.parametrize(
    "D, hs_first, t, expected",
    [
        (0.25, True, 1e-5, [True, False]),
        (0.25, True, 5e-5, [False, True]),
        (0.25, True, 1.1e-4, [True, False]),  # second period
        (0.5, False, 1e-5, [False, True]),
        (0.5, False, 6e-5, [True, False]),
        (0.0, True, 0.0, [False, True]),  # D = 0: always `second` for t >= 0
        (0.0, True, 9.99e-5, [False, True]),
        (1.0, True, 9.99e-5, [True, False]),  # D = 1: always `first`
        (1.0, True, 3.5e-4, [True, False]),
    ],
)
def test_pwm2_mask_at_time(D, hs_first, t, expected):
    pwm = tv.NativePwm2Switch(1e-4, D, 2, hs_first)
    m = pwm(t)
    assert isinstance(m, tv.SwitchStateMask) and m.size == 2
    assert bits(m) == expected


def test_pwm2_default_and_wide_masks():
    pwm = tv.NativePwm2Switch(T_sw=1e-4, D=0.25, n_switches=130)
    assert pwm.T_sw == 1e-4 and pwm.D == 0.25
    assert on_bits(pwm(1e-5)) == {0} and pwm(1e-5).size == 130
    assert on_bits(pwm(5e-5)) == {1}
    # Each call returns a new mask: changing it does not change the schedule.
    m = pwm(1e-5)
    m.set(7, True)
    assert on_bits(pwm(1e-5)) == {0}


def test_pwm2_attributes_are_read_only():
    pwm = tv.NativePwm2Switch(1e-4, 0.25, 2)
    with pytest.raises(AttributeError):
        pwm.T_sw = 2e-4
    with pytest.raises(AttributeError):
        pwm.D = 0.5
    with pytest.raises(AttributeError):
        pwm.anything = 1


@pytest.mark.parametrize(
    "t, expected",
    [
        (0.0, 2.5e-5),
        (1e-5, 2.5e-5),
        (2.5e-5, 1e-4),  # on an edge: the following one
        (5e-5, 1e-4),
        (1e-4, 1.25e-4),
        (3.7e-4, 4e-4),
    ],
)
def test_pwm2_next_edge_after(t, expected):
    pwm = tv.NativePwm2Switch(1e-4, 0.25, 2)
    assert pwm.next_edge_after(t) == pytest.approx(expected, rel=1e-12, abs=1e-20)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1e-4, 0.25, 1), "NativePwm2Switch: need at least 2 switches in mask"),
        ((-1.0, 7.0, 1), "NativePwm2Switch: need at least 2 switches in mask"),  # first check wins
        ((1e-4, 0.25, -5), "NativePwm2Switch: need at least 2 switches in mask"),  # refused before any allocation
        ((1e-4, 1.5, 2), "NativePwm2Switch: duty must be in [0, 1]"),
        ((1e-4, -0.1, 2), "NativePwm2Switch: duty must be in [0, 1]"),
        ((1e-4, float("nan"), 2), "NativePwm2Switch: duty must be in [0, 1]"),
        ((0.0, 0.5, 2), "NativePwm2Switch: T_sw must be positive"),
        ((-1e-4, 0.5, 2), "NativePwm2Switch: T_sw must be positive"),
    ],
)
def test_pwm2_construction_errors(args, message):
    with pytest.raises(ValueError) as info:
        tv.NativePwm2Switch(*args)
    assert str(info.value) == message


def test_pwm2_argument_conversion():
    with pytest.raises(TypeError):
        tv.NativePwm2Switch(1e-4, 0.5, 2**31)  # outside signed 32 bits
    with pytest.raises(TypeError):
        tv.NativePwm2Switch(1e-4, 0.5, 2.0)  # ints refuse floats


# ---------------------------------------------------------------------------------------------------------
# NativeMultiMaskPwm

def masks_with_bits(width, *bit_sets):
    out = []
    for bs in bit_sets:
        m = tv.SwitchStateMask(width)
        for b in bs:
            m.set(b, True)
        out.append(m)
    return out


def test_multi_mask_windows():
    # Three-level leg: P (bits 0,1), O (1,2), N (2,3).
    masks = masks_with_bits(4, {0, 1}, {1, 2}, {2, 3})
    pwm = tv.NativeMultiMaskPwm(1e-4, [0.25, 0.5, 1.0], masks)
    assert pwm.T_sw == 1e-4
    table = [(0.0, {0, 1}), (2.4e-5, {0, 1}), (2.6e-5, {1, 2}), (4.9e-5, {1, 2}), (5.1e-5, {2, 3}),
             (9.9e-5, {2, 3}), (1.01e-4, {0, 1}), (1.3e-4, {1, 2})]
    for t, expected in table:
        assert on_bits(pwm(t)) == expected, t
    # The object copied the masks: changing the caller's list afterwards does nothing.
    masks[0].set(3, True)
    assert on_bits(pwm(0.0)) == {0, 1}


def test_multi_mask_last_boundary_reaches_period_end():
    masks = masks_with_bits(2, {0}, {1})
    pwm = tv.NativeMultiMaskPwm(1e-4, [0.5, 0.8], masks)
    assert on_bits(pwm(9e-5)) == {1}  # 0.9 of the period: still the last window
    assert pwm.next_edge_after(6e-5) == pytest.approx(1e-4, rel=1e-12)


def test_multi_mask_masks_of_mixed_widths_build_and_keep_their_widths():
    masks = masks_with_bits(2, {0}) + masks_with_bits(5, {4})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pwm = tv.NativeMultiMaskPwm(1.0, [0.5, 1.0], masks)
    first, second = pwm(0.2), pwm(0.7)
    assert (first.size, on_bits(first)) == (2, {0})
    assert (second.size, on_bits(second)) == (5, {4})
    # Inside a combined schedule each window adds its own bits.
    combined = tv.make_combined_switch_fn(5, [pwm])
    assert on_bits(combined(1.2)) == {0} and on_bits(combined(1.7)) == {4}
    # A run still compares every mask with its circuit.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_switch("S0", "in", "a", 1e3, 1e-9)
    b.add_switch("S1", "a", "0", 1e3, 1e-9)
    b.add_resistor("R1", "a", "0", 1.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(0.1)
    with pytest.raises(ValueError, match="^run_transient: switch_fn"):
        tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1.0, 0.1), pwm)


@pytest.mark.parametrize(
    "T_sw, bounds, n_masks, message",
    [
        (0.0, [1.0], 1, "NativeMultiMaskPwm: T_sw must be positive"),
        (-1.0, [0.0], 3, "NativeMultiMaskPwm: T_sw must be positive"),
        # Length is checked before any boundary is looked at.
        (1e-4, [0.0, 2.0], 3, "NativeMultiMaskPwm: phase_boundaries and masks must have the same length"),
        (1e-4, [], 0, "NativeMultiMaskPwm: need at least one mask"),
        (1e-4, [0.0, 1.0], 2, "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1]."),
        (1e-4, [0.5, 1.2], 2, "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1]."),
        (1e-4, [0.5, 0.5, 1.0], 3,
         "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1]."),
        (1e-4, [0.6, 0.3], 2, "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1]."),
        (1e-4, [float("nan")], 1,
         "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1]."),
    ],
)
def test_multi_mask_construction_errors(T_sw, bounds, n_masks, message):
    masks = [tv.SwitchStateMask(2) for _ in range(n_masks)]
    with pytest.raises(ValueError) as info:
        tv.NativeMultiMaskPwm(T_sw, bounds, masks)
    assert str(info.value) == message


def test_multi_mask_conversion_errors():
    with pytest.raises(TypeError):
        tv.NativeMultiMaskPwm(1e-4, [1.0], [3])
    with pytest.raises(TypeError):
        tv.NativeMultiMaskPwm(1e-4, ["x"], [tv.SwitchStateMask(2)])


@pytest.mark.parametrize(
    "t, expected",
    [(0.0, 0.25e-4), (0.25e-4, 0.5e-4), (0.3e-4, 0.5e-4), (0.5e-4, 1e-4), (0.99e-4, 1e-4), (1e-4, 1.25e-4)],
)
def test_multi_mask_next_edge_after(t, expected):
    pwm = tv.NativeMultiMaskPwm(1e-4, [0.25, 0.5, 1.0], masks_with_bits(2, {0}, {1}, set()))
    assert pwm.next_edge_after(t) == pytest.approx(expected, rel=1e-12, abs=1e-20)


def test_multi_mask_next_edge_is_strictly_after_t_where_rounding_lands_on_t():
    # floor(49e-4 / 1e-4) is 48, so every candidate of that period is at or before t; the answer is the
    # next boundary, half a period on.
    pwm = tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], masks_with_bits(2, {0}, {1}))
    t = 49e-4
    edge = pwm.next_edge_after(t)
    assert edge > t
    assert edge == pytest.approx(49.5e-4, rel=1e-12)


def pwm2_edges(T, D, t):
    """Edges of a two-switch PWM after t, from exact rational arithmetic on the period grid."""
    k = math.floor(t / T) - 1
    return sorted(c for j in range(k, k + 4) for c in (j * T, j * T + D * T) if c > t + 1e-15)


@pytest.mark.parametrize("T", [1e-4, 1 / 3e4, 2e-6])
def test_next_edge_is_always_strictly_after_t_and_the_nearest(T):
    D = 0.3
    pwm2 = tv.NativePwm2Switch(T, D, 2)
    multi = tv.NativeMultiMaskPwm(T, [D, 1.0], masks_with_bits(2, {0}, {1}))
    # Times on, just before and just after every edge of the first 400 periods.
    ts = []
    for k in range(400):
        for c in (k * T, k * T + D * T):
            ts += [c, math.nextafter(c, -1.0), math.nextafter(c, 1.0), c + 0.1 * T]
    for t in ts:
        expected = pwm2_edges(T, D, t)[0]
        for obj in (pwm2, multi):
            e = obj.next_edge_after(t)
            assert e > t, (obj, t)
            assert e == pytest.approx(expected, rel=1e-9), (obj, t)


def test_next_edge_far_from_origin_still_moves_forward():
    pwm2 = tv.NativePwm2Switch(1e-4, 0.5, 2)
    multi = tv.NativeMultiMaskPwm(1e-4, [0.5, 1.0], masks_with_bits(2, {0}, {1}))
    for t in (1e12, 3.3e15):
        assert pwm2.next_edge_after(t) > t
        assert multi.next_edge_after(t) > t


def test_negative_time_is_not_wrapped():
    # fmod of a negative time is negative, so it falls in the first window.
    pwm2 = tv.NativePwm2Switch(1e-4, 0.25, 2)
    assert on_bits(pwm2(-8e-5)) == {0}
    multi = tv.NativeMultiMaskPwm(1e-4, [0.25, 1.0], masks_with_bits(2, {0}, {1}))
    assert on_bits(multi(-8e-5)) == {0}


# ---------------------------------------------------------------------------------------------------------
# Makers

def test_pwm_switch_fn_window_and_phase():
    f = tv.make_pwm_switch_fn(1000.0, 0.3, 2, 4)
    for t, on in [(0.0, True), (0.2e-3, True), (0.4e-3, False), (0.99e-3, False), (1.1e-3, True)]:
        m = f(t)
        assert m.size == 4
        assert on_bits(m) == ({2} if on else set()), t
    g = tv.make_pwm_switch_fn(1000.0, 0.3, 0, 1, phase=0.5e-3)
    assert [g(t).get(0) for t in (0.0, 0.2e-3, 0.6e-3, 0.79e-3, 0.81e-3)] == [False, False, True, True, False]
    assert all(tv.make_pwm_switch_fn(1000.0, 1.5, 0, 1)(t).get(0) for t in np.linspace(0, 2e-3, 17))
    assert not any(tv.make_pwm_switch_fn(1000.0, -0.5, 0, 1)(t).get(0) for t in np.linspace(0, 2e-3, 17))


def test_pwm_switch_fn_duty_average():
    f = tv.make_pwm_switch_fn(5000.0, 0.37, 0, 1)
    ts = (np.arange(20000) + 0.5) / 20000 * 1e-3  # five periods, midpoint sampling
    assert np.mean([f(t).get(0) for t in ts]) == pytest.approx(0.37, abs=1e-4)


ALL_OFF_MAKERS = [
    lambda: tv.make_pwm_switch_fn(0.0, 0.5, 0, 4),
    lambda: tv.make_dead_time_pwm_pair_fn(-1.0, 0.5, 0, 1, 4, 1e-6),
    lambda: tv.make_spwm_pair_fn(0.0, 50.0, 0.8, 0, 1, 4, 1e-6),
    lambda: tv.make_three_phase_spwm_fn(0.0, 50.0, 0.8, tv.ThreePhaseLegIndices(0, 1, 2, 3, 0, 1), 4, 0.0),
    lambda: tv.make_phase_shift_full_bridge_fn(-5.0, 1.0, 0, 1, 2, 3, 4, 0.0),
]


@pytest.mark.parametrize("make", ALL_OFF_MAKERS)
def test_non_positive_frequency_gives_all_off(make):
    f = make()
    for t in (-1.0, -3e-4, 0.0, 1e-7, 0.5, 12.0):
        m = f(t)
        assert m.size == 4 and not on_bits(m)


def dead_time_pair(T, duty, d, t, phase=0.0):
    """Reference from the switching instants: HS on in [0, duty*T - d), LS in [duty*T, T - d)."""
    d = max(0.0, min(d, T / 2))
    ph = (t - phase) % T
    if ph < duty * T - d:
        return {0}
    if duty * T <= ph < T - d:
        return {1}
    return set()


@pytest.mark.parametrize("duty, dead", [(0.4, 1e-5), (0.5, 0.0), (0.7, -3e-6), (0.5, 5e-4), (0.2, 3e-4)])
def test_dead_time_pair(duty, dead):
    T = 1e-3
    f = tv.make_dead_time_pwm_pair_fn(1000.0, duty, 0, 1, 2, dead, phase=1e-4)
    ts = (np.arange(4000) + 0.37) / 4000 * 2e-3
    for t in ts:
        got = on_bits(f(t))
        assert got != {0, 1}  # never shoot-through
        assert got == dead_time_pair(T, duty, dead, t, phase=1e-4), t
    if dead <= 0.0:
        # Exactly complementary.
        assert all(len(on_bits(f(t))) == 1 for t in ts)
    if dead >= T / 2 and duty == 0.5:
        assert not any(on_bits(f(t)) for t in ts)


def test_dead_time_pair_duty_loss():
    # Each switch loses one dead time per period.
    T, duty, d = 1e-4, 0.6, 2e-6
    f = tv.make_dead_time_pwm_pair_fn(1 / T, duty, 3, 1, 5, d)
    ts = (np.arange(50000) + 0.5) / 50000 * (10 * T)
    hs = np.mean([f(t).get(3) for t in ts])
    ls = np.mean([f(t).get(1) for t in ts])
    assert hs == pytest.approx(duty - d / T, abs=1e-4)
    assert ls == pytest.approx(1 - duty - d / T, abs=1e-4)


def spwm_duty(M, phase_rad):
    return 0.5 + 0.5 * max(-1.0, min(1.0, M * math.sin(phase_rad)))


@pytest.mark.parametrize("M", [0.0, 0.5, 0.9])
def test_spwm_pair_tracks_the_sine(M):
    fc, fm, d = 200e3, 50.0, 0.0
    f = tv.make_spwm_pair_fn(fc, fm, M, 0, 1, 2, d)
    T = 1 / fc
    for t0 in (0.0, 2e-3, 5e-3, 13e-3):
        # Over one carrier period the reference hardly moves: HS duty = 0.5 + 0.5*M*sin.
        k0 = round(t0 / T)
        ts = (k0 + (np.arange(2000) + 0.5) / 2000) * T
        hs = np.mean([f(t).get(0) for t in ts])
        ls = np.mean([f(t).get(1) for t in ts])
        assert hs == pytest.approx(spwm_duty(M, TWO_PI * fm * (k0 + 0.5) * T), abs=2e-3)
        assert hs + ls == pytest.approx(1.0, abs=1e-12)


def bessel_j(n, x):
    # J_n(x) = (1/pi) * integral over [0, pi] of cos(n tau - x sin tau); the midpoint rule is spectrally accurate.
    tau = (np.arange(4096) + 0.5) * (math.pi / 4096)
    return float(np.mean(np.cos(n * tau - x * np.sin(tau))))


def test_spwm_carrier_is_a_sawtooth_with_first_sidebands():
    # Trailing-edge modulation: the high side turns on at the start of every carrier period. For a gate that is 1
    # while the carrier phase is below D(t) = (1 + M sin(w_m t)) / 2, the line at f_c has amplitude
    # (1 + J_0(pi M)) / pi and the lines at f_c +- f_m have J_1(pi M) / pi, which sine-triangle (double-edge)
    # PWM cancels; that triangle gate is built here from its definition. Lines are DFT bins over 1 / f_m.
    fc, fm, M = 2e3, 100.0, 0.8
    f = tv.make_spwm_pair_fn(fc, fm, M, 0, 1, 2, 0.0)
    n = 20000  # samples over 20 carrier periods, mid-sample
    t = (np.arange(n) + 0.5) / (n * fm)
    gate = np.array([f(x).get(0) for x in t], dtype=float)
    duty = 0.5 + 0.5 * M * np.sin(TWO_PI * fm * t)
    phase = (t * fc) % 1.0
    triangle = (np.where(phase < 0.5, 2 * phase, 2 - 2 * phase) < duty).astype(float)

    def line(g, freq):
        return abs(np.mean(g * np.exp(-2j * np.pi * freq * t))) * 2

    assert all(f(k / fc + 1e-9).get(0) for k in range(20))
    assert line(gate, fm) == pytest.approx(0.5 * M, rel=1e-3)
    assert line(gate, fc) == pytest.approx((1 + bessel_j(0, math.pi * M)) / math.pi, rel=1e-3)
    for side in (fc - fm, fc + fm):
        assert line(gate, side) == pytest.approx(bessel_j(1, math.pi * M) / math.pi, rel=2e-3)  # 0.157
        assert line(triangle, side) < 1e-3


def test_spwm_pair_overmodulation_and_dead_band():
    fc, fm, d = 10e3, 50.0, 2e-6
    T = 1 / fc
    f = tv.make_spwm_pair_fn(fc, fm, 2.0, 0, 1, 2, d, modulation_phase=math.pi / 2)
    # Near the sine peak M*sin > 1: HS on for the whole period except the dead band at its end.
    ts = (np.arange(1000) + 0.5) / 1000 * T
    got = [on_bits(f(t)) for t in ts]
    for t, g in zip(ts, got):
        assert g == ({0} if t < T - d else set())


def test_spwm_phases_are_keyword_safe():
    fc, fm = 20e3, 50.0
    a = tv.make_spwm_pair_fn(fc, fm, 0.8, 0, 1, 2, 0.0, carrier_phase=1e-5, modulation_phase=0.3)
    b = tv.make_spwm_pair_fn(fc, fm, 0.8, 0, 1, 2, 0.0, 1e-5, 0.3)
    c = tv.make_spwm_pair_fn(fc, fm, 0.8, 0, 1, 2, 0.0, 0.3, 1e-5)
    ts = np.linspace(0, 4e-3, 997)
    assert all(a(t) == b(t) for t in ts)
    assert any(a(t) != c(t) for t in ts)


def three_phase_reference(fc, fm, M, legs, n, d, mod_phase, car_phase, t):
    """Sine-triangle comparison per leg, written from the switching rule."""
    T = 1 / fc
    d = max(0.0, min(d, T / 2))
    ph = (t - car_phase) % T
    out = set()
    theta = TWO_PI * fm * t + mod_phase
    for k, (hs, ls) in enumerate([(legs.hs_a, legs.ls_a), (legs.hs_b, legs.ls_b), (legs.hs_c, legs.ls_c)]):
        s = max(-1.0, min(1.0, M * math.sin(theta - k * TWO_PI / 3)))
        tau = (0.5 * s + 0.5) * T
        if ph < tau - d:
            out.add(hs)
        elif tau <= ph < T - d:
            out.add(ls)
    return out


def test_three_phase_spwm_matches_the_switching_rule():
    legs = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    args = (9e3, 60.0, 0.85, legs, 6, 3e-6, 0.4, 1e-5)
    f = tv.make_three_phase_spwm_fn(*args)
    rng = np.random.default_rng(7)
    for t in rng.uniform(0, 1 / 60, 3000):
        assert on_bits(f(t)) == three_phase_reference(*args, t), t
        got = on_bits(f(t))
        for hs, ls in ((0, 1), (2, 3), (4, 5)):
            assert not (hs in got and ls in got)


def test_three_phase_spwm_line_duties_sum_to_zero():
    # Average HS duty per leg over a carrier period is 0.5 + 0.5*M*sin(theta - k*120deg); the three sum to 1.5.
    legs = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    fc, fm, M = 100e3, 50.0, 0.7
    f = tv.make_three_phase_spwm_fn(fc, fm, M, legs, 6, 0.0)
    T = 1 / fc
    k0 = 333
    ts = (k0 + (np.arange(4000) + 0.5) / 4000) * T
    theta = TWO_PI * fm * (k0 + 0.5) * T
    duties = [np.mean([f(t).get(i) for t in ts]) for i in (0, 2, 4)]
    for k, duty in enumerate(duties):
        assert duty == pytest.approx(0.5 + 0.5 * M * math.sin(theta - k * TWO_PI / 3), abs=2e-3)
    assert sum(duties) == pytest.approx(1.5, abs=5e-3)


def test_three_phase_shared_index_is_or_of_the_legs():
    shared = tv.ThreePhaseLegIndices(0, 1, 0, 3, 4, 5)
    sep = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    f = tv.make_three_phase_spwm_fn(9e3, 60.0, 0.85, shared, 6, 0.0)
    g = tv.make_three_phase_spwm_fn(9e3, 60.0, 0.85, sep, 6, 0.0)
    for t in np.linspace(0, 1 / 60, 1201):
        ref = on_bits(g(t))
        expected = {0 if b == 2 else b for b in ref}
        assert on_bits(f(t)) == expected


def test_phase_shift_full_bridge():
    fs, d = 100e3, 1e-7
    T = 1 / fs
    args = (0, 1, 2, 3, 4, d)
    base = tv.make_phase_shift_full_bridge_fn(fs, 0.0, *args)
    ts = (np.arange(2000) + 0.3) / 2000 * (3 * T)
    for t in ts:
        got = on_bits(base(t))
        ph = t % T
        leg_a = {0} if ph < T / 2 - d else ({1} if T / 2 <= ph < T - d else set())
        assert got & {0, 1} == leg_a
        assert {b - 2 for b in got & {2, 3}} == leg_a  # phi = 0: identical legs
    anti = tv.make_phase_shift_full_bridge_fn(fs, math.pi, *args)
    for t in ts:
        got = on_bits(anti(t))
        assert not ({0, 2} <= got) and not ({1, 3} <= got)  # phi = pi: legs in anti-phase
    for a, b in [(-math.pi / 2, 3 * math.pi / 2), (TWO_PI, 0.0), (5 * math.pi, math.pi)]:
        fa = tv.make_phase_shift_full_bridge_fn(fs, a, *args)
        fb = tv.make_phase_shift_full_bridge_fn(fs, b, *args)
        assert all(on_bits(fa(t)) == on_bits(fb(t)) for t in ts[::7])


def test_phase_shift_delay():
    # Leg B lags leg A by phi/(2 pi) * T.
    fs, phi = 50e3, math.pi / 3
    T = 1 / fs
    f = tv.make_phase_shift_full_bridge_fn(fs, phi, 0, 1, 2, 3, 4, 0.0)
    delay = phi / TWO_PI * T
    for t in (np.arange(500) + 0.5) / 500 * T:
        assert f(t + delay).get(2) == f(t).get(0)


def test_combined_switch_fn():
    f = tv.make_pwm_switch_fn(1000.0, 0.5, 0, 4)
    g = tv.make_pwm_switch_fn(1000.0, 0.5, 3, 4, phase=0.5e-3)
    both = tv.make_combined_switch_fn(4, [f, None, g])
    assert on_bits(both(0.1e-3)) == {0} and on_bits(both(0.6e-3)) == {3}
    only_f = tv.make_combined_switch_fn(4, [f, None])
    assert on_bits(only_f(0.1e-3)) == {0} and only_f(0.1e-3).size == 4
    assert not on_bits(tv.make_combined_switch_fn(4, [])(0.0))


def test_combined_switch_fn_width_rules():
    def wide(t):
        m = tv.SwitchStateMask(200)
        for b in (1, 5, 64, 130, 199):
            m.set(b, True)
        return m

    def narrow(t):
        m = tv.SwitchStateMask(2)
        m.set(0, True)
        return m

    for n, expected in [(3, {0, 1}), (6, {0, 1, 5}), (65, {0, 1, 5, 64}), (131, {0, 1, 5, 64, 130}),
                        (300, {0, 1, 5, 64, 130, 199})]:
        m = tv.make_combined_switch_fn(n, [wide, narrow])(0.0)
        assert m.size == n and on_bits(m) == expected


def test_combined_switch_fn_python_errors():
    class Boom(Exception):
        pass

    def bad(t):
        raise Boom("sub-schedule failed")

    comb = tv.make_combined_switch_fn(2, [bad])
    with pytest.raises(Boom, match="sub-schedule failed"):
        comb(0.0)
    with pytest.raises(TypeError):
        tv.make_combined_switch_fn(2, [5])
    with pytest.raises(TypeError, match=r"^make_combined_switch_fn: fns\[0\] returned str, expected SwitchStateMask$"):
        tv.make_combined_switch_fn(2, [lambda t: "not a mask"])(0.0)


@pytest.mark.parametrize(
    "make",
    [
        lambda: tv.make_pwm_switch_fn(1000.0, 0.5, 4, 4),
        lambda: tv.make_pwm_switch_fn(0.0, 0.5, 4, 4),  # checked also when the schedule is all-off
        lambda: tv.make_dead_time_pwm_pair_fn(1000.0, 0.5, 0, 2, 2, 0.0),
        lambda: tv.make_dead_time_pwm_pair_fn(1000.0, 0.5, 9, 0, 2, 0.0),
        lambda: tv.make_spwm_pair_fn(1e4, 50.0, 0.5, 0, 2, 2, 0.0),
        lambda: tv.make_three_phase_spwm_fn(1e4, 50.0, 0.5, tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 6), 6, 0.0),
        lambda: tv.make_phase_shift_full_bridge_fn(1e5, 0.0, 0, 1, 2, 4, 4, 0.0),
        lambda: tv.make_pwm_switch_fn(1000.0, 0.5, 0, 0),
    ],
)
def test_makers_check_switch_indices_when_made(make):
    with pytest.raises(IndexError, match="out of range for a mask of width"):
        make()


@pytest.mark.parametrize(
    "make",
    [
        lambda n: tv.make_pwm_switch_fn(1000.0, 0.5, 0, n),
        lambda n: tv.make_pwm_switch_fn(0.0, 0.5, 0, n),
        lambda n: tv.make_combined_switch_fn(n, []),
        lambda n: tv.make_three_phase_spwm_fn(1e4, 50.0, 0.5, tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5), n, 0.0),
    ],
)
def test_makers_refuse_widths_no_circuit_can_have(make):
    # Branch ids are 32-bit; a wider mask would only be a huge allocation on every call.
    with pytest.raises(ValueError, match="exceeds the largest possible circuit"):
        make(2**31)


def test_makers_refuse_negative_indices_and_counts():
    with pytest.raises(TypeError):
        tv.make_pwm_switch_fn(1000.0, 0.5, -1, 4)
    with pytest.raises(TypeError):
        tv.make_pwm_switch_fn(1000.0, 0.5, 0, -4)
    with pytest.raises(TypeError):
        tv.make_three_phase_spwm_fn(1e4, 50.0, 0.5, (0, 1, 2, 3, 4, 5), 6, 0.0)


def test_maker_docstrings_and_signature():
    doc = tv.make_pwm_switch_fn.__doc__
    assert doc.splitlines()[0].endswith(
        "-> collections.abc.Callable[[typing.SupportsFloat | typing.SupportsIndex], _tarvex.SwitchStateMask]")
    assert "phase: typing.SupportsFloat | typing.SupportsIndex = 0.0" in doc
    assert "at 50 %% duty each" in tv.make_phase_shift_full_bridge_fn.__doc__
    assert "legs: _tarvex.ThreePhaseLegIndices" in tv.make_three_phase_spwm_fn.__doc__
    assert tv.NativePwm2Switch.next_edge_after.__doc__.endswith(
        "Return the next gate-edge time strictly greater than `t`.\n")


# ---------------------------------------------------------------------------------------------------------
# ThreePhaseLegIndices

def test_leg_indices_record():
    legs = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    assert [legs.hs_a, legs.ls_a, legs.hs_b, legs.ls_b, legs.hs_c, legs.ls_c] == [0, 1, 2, 3, 4, 5]
    legs.hs_a = 7
    assert legs.hs_a == 7
    with pytest.raises(TypeError):
        legs.hs_a = -1
    with pytest.raises(TypeError):
        tv.ThreePhaseLegIndices(0, 1, 2, 3, 4)
    with pytest.raises(TypeError):
        tv.ThreePhaseLegIndices()
    kw = tv.ThreePhaseLegIndices(hs_a=5, ls_a=4, hs_b=3, ls_b=2, hs_c=1, ls_c=0)
    assert kw.ls_c == 0 and kw.hs_a == 5


# ---------------------------------------------------------------------------------------------------------
# Native objects inside a run

def buck(v_in=10.0):
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "gnd", v_in)
    b.add_switch("S_hs", "in", "sw", 1e3, 1e-9)
    b.add_switch("S_ls", "sw", "gnd", 1e3, 1e-9)
    b.add_inductor("L", "sw", "out", 100e-6)
    b.add_capacitor("C", "out", "gnd", 100e-6)
    b.add_resistor("R", "out", "gnd", 2.0)
    return b


def run_buck(b, switch_fn, t_end, dt):
    if not hasattr(tv, "run_transient") or not hasattr(tv, "SimulationOptions"):
        pytest.skip("the transient run is not registered in this build")
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    opts = tv.SimulationOptions()
    opts.t_start = 0.0
    opts.t_end = t_end
    opts.dt = dt
    return tv.run_transient(cache, b.graph, b.pool, opts, switch_fn)


def test_native_pwm_runs_like_the_python_schedule_and_averages_to_duty():
    T, D, dt = 1e-5, 0.4, 1e-7
    b = buck()
    native = run_buck(b, tv.NativePwm2Switch(T, D, 2), 3e-3, dt)

    hs, ls = tv.SwitchStateMask(2), tv.SwitchStateMask(2)
    hs.set(0, True)
    ls.set(1, True)
    python = run_buck(b, lambda t: hs if math.fmod(t / T, 1.0) < D else ls, 3e-3, dt)
    np.testing.assert_array_equal(np.asarray(native.states), np.asarray(python.states))

    # Settled buck: mean output = duty * Vin, less the 1 mOhm switch drop against the 2 Ohm load. The duty is
    # the share of steps that ran with the high side on (whole steps, so it is quantised to dt / T).
    times = np.asarray(native.times)
    out = np.asarray(native.states)[:, b.node_id_of("out")]
    tail = times >= 2e-3
    duty = np.mean([math.fmod(t / T, 1.0) < D for t in times[tail]])
    assert abs(duty - D) <= 2 * dt / T
    assert out[tail].mean() == pytest.approx(duty * 10.0 * 2.0 / 2.001, rel=2e-3)


def test_native_multi_mask_runs_like_the_python_schedule():
    T, dt = 1e-5, 1e-7
    b = buck()
    hs, ls, dead = tv.SwitchStateMask(2), tv.SwitchStateMask(2), tv.SwitchStateMask(2)
    hs.set(0, True)
    ls.set(1, True)
    multi = tv.NativeMultiMaskPwm(T, [0.3, 0.35, 1.0], [hs, dead, ls])

    def python(t):
        f = math.fmod(t / T, 1.0)
        return hs if f < 0.3 else (dead if f < 0.35 else ls)

    a = run_buck(b, multi, 5e-4, dt)
    p = run_buck(b, python, 5e-4, dt)
    np.testing.assert_array_equal(np.asarray(a.states), np.asarray(p.states))


# ---------------------------------------------------------------------------------------------------------
# The makers' schedules inside runs: a run evaluates them only where their mask may change (fixed step) and
# steps onto their edges (event-driven engine), with the masks of an evaluation at every step.

def carrier(x, T):
    ph = math.fmod(x, T)
    return ph + T if ph < 0.0 else ph


def half_bridge_bits(ph, tau, d, T, hs, ls):
    if ph < tau - d:
        return {hs}
    if tau <= ph < T - d:
        return {ls}
    return set()


# The switching rules in the schedules' own floating-point operations, evaluated from scratch at every t.
def ref_pwm(f, duty, idx, phase):
    T = 1.0 / f

    def bits_at(t):
        y = (t - phase) / T
        frac = y - math.trunc(y)
        if frac < 0.0:
            frac += 1.0
        return {idx} if duty > frac else set()
    return bits_at


def ref_pair(f, duty, hs, ls, dead, phase):
    T = 1.0 / f
    d = max(0.0, min(dead, T / 2.0))
    return lambda t: half_bridge_bits(carrier(t - phase, T), duty * T, d, T, hs, ls)


def ref_spwm(fc, fm, M, legs, dead, car_phase, mod_phase):
    T = 1.0 / fc
    d = max(0.0, min(dead, T / 2.0))
    omega = 6.283185307179586 * fm
    lags = (0.0, 2.0943951023931953, 4.1887902047863905)

    def bits_at(t):
        ph = carrier(t - car_phase, T)
        theta = omega * t + mod_phase
        out = set()
        for (hs, ls), lag in zip(legs, lags):
            s = max(-1.0, min(1.0, M * math.sin(theta - lag)))
            out |= half_bridge_bits(ph, (0.5 * s + 0.5) * T, d, T, hs, ls)
        return out
    return bits_at


def ref_bridge(f, shift, a_hs, a_ls, b_hs, b_ls, dead, car_phase):
    T = 1.0 / f
    d = max(0.0, min(dead, T / 2.0))
    phi = math.fmod(shift, TWO_PI)
    if phi < 0.0:
        phi += TWO_PI
    delay = (T / 6.283185307179586) * phi
    return lambda t: (half_bridge_bits(carrier(t - car_phase, T), T / 2.0, d, T, a_hs, a_ls)
                      | half_bridge_bits(carrier(t - car_phase - delay, T), T / 2.0, d, T, b_hs, b_ls))


F = 1e5  # 100 steps of 1e-7 s per period: edges on the step grid (duty 0.5, no phases) and between steps
LEGS = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
MAKER_RUN_CASES = [
    ("pwm", lambda: tv.make_pwm_switch_fn(F, 0.5, 0, 6), ref_pwm(F, 0.5, 0, 0.0)),
    ("pwm phase", lambda: tv.make_pwm_switch_fn(F, 0.37, 3, 6, phase=0.31 / F), ref_pwm(F, 0.37, 3, 0.31 / F)),
    ("pair", lambda: tv.make_dead_time_pwm_pair_fn(F, 0.5, 0, 1, 6, 0.0), ref_pair(F, 0.5, 0, 1, 0.0, 0.0)),
    ("pair dead time", lambda: tv.make_dead_time_pwm_pair_fn(F, 0.43, 4, 5, 6, 0.033 / F, phase=0.2 / F),
     ref_pair(F, 0.43, 4, 5, 0.033 / F, 0.2 / F)),
    ("spwm", lambda: tv.make_spwm_pair_fn(F, 2e3, 0.9, 0, 1, 6, 0.02 / F, carrier_phase=0.1 / F,
                                          modulation_phase=0.3),
     ref_spwm(F, 2e3, 0.9, [(0, 1)], 0.02 / F, 0.1 / F, 0.3)),
    ("spwm overmodulated", lambda: tv.make_spwm_pair_fn(F, 3e3, 1.7, 2, 3, 6, 0.0),
     ref_spwm(F, 3e3, 1.7, [(2, 3)], 0.0, 0.0, 0.0)),
    ("three-phase", lambda: tv.make_three_phase_spwm_fn(F, 1e3, 0.8, LEGS, 6, 0.01 / F, modulation_phase=0.2,
                                                        carrier_phase=0.05 / F),
     ref_spwm(F, 1e3, 0.8, [(0, 1), (2, 3), (4, 5)], 0.01 / F, 0.05 / F, 0.2)),
    ("bridge", lambda: tv.make_phase_shift_full_bridge_fn(F, 1.0, 0, 1, 2, 3, 6, 0.02 / F),
     ref_bridge(F, 1.0, 0, 1, 2, 3, 0.02 / F, 0.0)),
    ("bridge negative shift", lambda: tv.make_phase_shift_full_bridge_fn(F, -2.5, 2, 3, 4, 5, 6, 0.0, 0.3 / F),
     ref_bridge(F, -2.5, 2, 3, 4, 5, 0.0, 0.3 / F)),
    ("combined", lambda: tv.make_combined_switch_fn(6, [tv.make_pwm_switch_fn(F, 0.3, 0, 6), None,
                                                         tv.make_dead_time_pwm_pair_fn(F, 0.6, 2, 3, 6, 0.0, 0.45 / F),
                                                         tv.NativePwm2Switch(1 / F, 0.25, 6, False)]),
     lambda t: (ref_pwm(F, 0.3, 0, 0.0)(t) | ref_pair(F, 0.6, 2, 3, 0.0, 0.45 / F)(t)
                | ({1} if math.fmod(t / (1 / F), 1.0) < 0.25 else {0}))),
]


def six_switch_rcs():
    """Six switches, each feeding its own RC from one source: every bit of every step's mask shows in a state."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 10.0)
    for k in range(6):
        b.add_switch(f"S{k}", "in", f"n{k}", 1e3, 1e-9)
        b.add_resistor(f"R{k}", f"n{k}", f"c{k}", 10.0 * (k + 1))
        b.add_capacitor(f"C{k}", f"c{k}", "0", 1e-7)
    return b


@pytest.mark.parametrize("t_start", [0.0, 0.25e-7, 1.0 + 0.37e-7, 1e3])
@pytest.mark.parametrize("name, make, ref", MAKER_RUN_CASES, ids=[c[0] for c in MAKER_RUN_CASES])
def test_maker_schedules_run_with_the_masks_of_their_switching_rule(name, make, ref, t_start):
    # A run skips evaluations while a schedule's mask holds; a hold that reached past a change would run a step
    # with a stale mask, and the states would part from a run that evaluates the rule at every step.
    b = six_switch_rcs()
    dt, steps = 1e-7, 1500
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_start + steps * dt, dt)
    masks = {}

    def reference(t):
        on = frozenset(ref(t))
        if on not in masks:
            masks[on] = tv.SwitchStateMask(6)
            for i in on:
                masks[on].set(i, True)
        return masks[on]

    made = tv.run_transient(cache, b.graph, b.pool, opts, make())
    rule = tv.run_transient(cache, b.graph, b.pool, opts, reference)
    assert made.num_steps() == rule.num_steps() >= steps
    np.testing.assert_array_equal(np.asarray(made.states), np.asarray(rule.states))
    assert len(masks) > 1  # the schedule switched inside the run


def boost():
    """Boost from 12 V: L 10 µH, switch S1 (bit 0), diode D1 (bit 1) to C 100 µF ‖ 50 Ω. At 100 kHz and duty
    0.4 the inductor current runs dry in every period (discontinuous conduction)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "0", 12.0)
    b.add_inductor("L1", "in", "sw", 10e-6)
    b.add_switch("S1", "sw", "0", 1e3, 1e-9)
    b.add_diode("D1", "sw", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "0", 100e-6)
    b.add_resistor("RL", "out", "0", 50.0)
    return b


def engine_run(runner, sched, t_end=2e-3):
    b = boost()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool))
    x0 = np.array([12.0, 0.0])
    if runner == "ped":
        return tv.run_ped_native_builder(ad, sched, x0, t_end)
    if runner == "bdf2":
        return tv.run_bdf2_native_builder(ad, sched, x0, t_end, 5e-8)
    return tv.run_auto_native_builder(ad, sched, x0, t_end)


T_BOOST, D_BOOST = 1e-5, 0.4
# The last column: how closely the states agree at samples of the same time (the gate edges among them). Edges
# computed alike give the same run to rounding. A maker's edge lies where its own mask has changed, up to an ulp
# from the object's where the two evaluations round apart (the dead-time pair's carrier position wraps an ulp
# after the object's phase), and the phase-shifted part of the combined schedule places its edges within 1e-19 s
# of the object's: the automatic run's step control may then place a sample inside a switching interval
# elsewhere (an accepted step where the other run rejected one), which moves the states sampled there by up to
# 1e-3 of themselves, while the samples both runs share agree to 1e-8.
ENGINE_CASES = [
    # The event-driven run tracks the diode itself; bit 1 of the object's second mask is left to it.
    ("ped", lambda: tv.NativePwm2Switch(T_BOOST, D_BOOST, 2, True),
     lambda: tv.make_pwm_switch_fn(1 / T_BOOST, D_BOOST, 0, 2), 1e-12),
    # The others do not: both schedules drive bit 1 as the complement (a synchronous boost).
    ("auto", lambda: tv.NativePwm2Switch(T_BOOST, D_BOOST, 2, True),
     lambda: tv.make_dead_time_pwm_pair_fn(1 / T_BOOST, D_BOOST, 0, 1, 2, 0.0), 1e-8),
    ("auto", lambda: tv.NativePwm2Switch(T_BOOST, D_BOOST, 2, True),
     lambda: tv.make_combined_switch_fn(2, [tv.make_pwm_switch_fn(1 / T_BOOST, D_BOOST, 0, 2),
                                            tv.make_pwm_switch_fn(1 / T_BOOST, 1 - D_BOOST, 1, 2,
                                                                  phase=D_BOOST * T_BOOST)]), 1e-8),
    ("bdf2", lambda: tv.NativePwm2Switch(T_BOOST, D_BOOST, 2, True),
     lambda: tv.make_dead_time_pwm_pair_fn(1 / T_BOOST, D_BOOST, 0, 1, 2, 0.0), 1e-12),
]


# The schedule drives a diode's bit in the BDF2 and automatic runs: expected here.
@pytest.mark.filterwarnings("ignore:.*drives the bits of the piecewise-linear diodes:RuntimeWarning")
@pytest.mark.parametrize("runner, native, made, rtol", ENGINE_CASES)
def test_engine_steps_onto_maker_edges_as_onto_the_native_objects(runner, native, made, rtol):
    # Without edges the engine polls the schedule every tenth of dt_max: ten times the steps, and gate edges
    # found only on the polling grid.
    a, b = engine_run(runner, native()), engine_run(runner, made())
    assert (a["n_accept"], a["n_reject"], a["n_events"]) == (b["n_accept"], b["n_reject"], b["n_events"])
    np.testing.assert_allclose([e["t"] for e in b["event_log"]], [e["t"] for e in a["event_log"]], rtol=0,
                               atol=1e-17)
    same = np.abs(b["times"] - a["times"]) <= 1e-15
    assert same[[0, -1]].all()
    np.testing.assert_allclose(b["states"][same], a["states"][same], rtol=rtol, atol=rtol)
    np.testing.assert_allclose(b["states"], a["states"], rtol=1e-3, atol=1e-3)
    assert sum(e["name"] == "gate_edge" for e in b["event_log"]) >= 2 * 200 - 1  # every edge of 200 periods


def test_maker_schedules_answer_next_edge_after():
    T = 1e-4
    pwm = tv.make_pwm_switch_fn(1 / T, 0.25, 0, 2)
    native = tv.NativePwm2Switch(T, 0.25, 2)
    for t in (0.0, 1e-5, 2.5e-5, 5e-5, 1e-4, 3.7e-4):
        assert pwm.next_edge_after(t) == native.next_edge_after(t)
    # Dead band edges: high side off at 0.4T - d, low side on at 0.4T, off at T - d, high side on at T.
    pair = tv.make_dead_time_pwm_pair_fn(1 / T, 0.4, 0, 1, 2, 0.05 * T)
    edges, t = [], 0.0
    for _ in range(5):
        t = pair.next_edge_after(t)
        edges.append(t)
    np.testing.assert_allclose(edges, np.array([0.35, 0.4, 0.95, 1.0, 1.35]) * T, rtol=1e-12)
    # A Python callable inside a combined schedule hides its edges: no edge is claimed.
    opaque = tv.make_combined_switch_fn(2, [pwm, lambda t: tv.SwitchStateMask(2)])
    assert math.isinf(opaque.next_edge_after(0.0))
    assert tv.make_combined_switch_fn(2, [pwm, None]).next_edge_after(1e-5) == native.next_edge_after(1e-5)


# Just before a phase origin the carrier position (or the PWM phase) is a tiny negative remainder whose wrap rounds
# to a whole period; it is the end of the period before, and the mask is that of the period's end.
P0 = 1e-4  # phase origin; T = 1 ms, so a few ulps of P0 are below half an ulp of T
LATE_IN_PERIOD_CASES = [
    ("pwm duty 1", lambda: tv.make_pwm_switch_fn(1e3, 1.0, 0, 2, phase=P0), {0}),
    ("pair", lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, 0.0, P0), {1}),
    ("spwm", lambda: tv.make_spwm_pair_fn(1e3, 50.0, 0.8, 0, 1, 2, 0.0, carrier_phase=P0), {1}),
    ("three-phase", lambda: tv.make_three_phase_spwm_fn(1e3, 50.0, 0.8, LEGS, 6, 0.0, carrier_phase=P0), {1, 3, 5}),
    ("bridge", lambda: tv.make_phase_shift_full_bridge_fn(1e3, 0.0, 0, 1, 2, 3, 4, 0.0, P0), {1, 3}),
]


@pytest.mark.parametrize("ulps", [1, 3, 7, 1000])
@pytest.mark.parametrize("name, make, expected", LATE_IN_PERIOD_CASES, ids=[c[0] for c in LATE_IN_PERIOD_CASES])
def test_just_before_the_phase_origin_is_the_end_of_a_period(name, make, expected, ulps):
    t = P0 - ulps * math.ulp(P0)
    assert on_bits(make()(t)) == expected


def edge_lateness(f, t, e, samples=32):
    """How far e lies past the first change of f's mask after t + 1e-15 (the margin next_edge_after skips): the
    mask sampled up to just before e, and a change found bisected to adjacent doubles; 0 when there is none."""
    lo = math.nextafter(t + 1e-15, math.inf)
    if not lo < e:
        return 0.0
    before = bits(f(lo))
    prev = lo
    for s in list(np.linspace(lo, e, samples + 1)[1:-1]) + [math.nextafter(e, -math.inf)]:
        if bits(f(s)) != before:
            a, b = prev, s
            while a < a + 0.5 * (b - a) < b:
                mid = a + 0.5 * (b - a)
                if bits(f(mid)) == before:
                    a = mid
                else:
                    b = mid
            return e - b
        prev = s
    return 0.0


# (carrier frequency, modulation frequency / carrier frequency, modulation index, dead time / T). From a ratio of
# about 0.16 (at index 1) the reference moves as fast as half the carrier: the edges come from holds there.
SPWM_EDGE_CASES = [
    (1e4, 0.005, 0.8, 0.0), (1e4, 0.05, 1.0, 0.013), (3.3e3, 0.12, 1.0, 0.0), (2e4, 0.17, 1.0, 0.013),
    (1e4, 0.3, 0.8, 0.0), (3.3e3, 0.3, 0.8, 0.013), (2e4, 0.5, 1.0, 0.0), (1e4, 0.7, 0.9, 0.02),
    (3.3e3, 1.0, 1.0, 0.013), (1e4, 1.0, 0.8, 0.0),
]


@pytest.mark.parametrize("three_phase", [False, True], ids=["pair", "three-phase"])
@pytest.mark.parametrize("fc, ratio, M, dead", SPWM_EDGE_CASES)
def test_spwm_edges_are_never_after_the_first_change_of_the_mask(fc, ratio, M, dead, three_phase):
    # Followed as a run follows them: each query at the edge found last, where a step by a fixed floor once
    # passed the next change by up to a millionth of a period.
    T = 1.0 / fc
    if three_phase:
        f = tv.make_three_phase_spwm_fn(fc, ratio * fc, M, LEGS, 6, dead * T, modulation_phase=0.3,
                                        carrier_phase=0.37 * T)
    else:
        f = tv.make_spwm_pair_fn(fc, ratio * fc, M, 0, 1, 2, dead * T, carrier_phase=0.37 * T, modulation_phase=0.3)
    t, queries = 0.123 * T, 0
    while t < 6 * T:
        e = f.next_edge_after(t)
        assert e > t
        # The fixed edges are placed by formula, to the rounding of the carrier position.
        assert edge_lateness(f, t, e) <= 4 * math.ulp(e), (t, e)
        t, queries = e, queries + 1
        assert queries < 5000  # holds move on by more than a rounding step


def test_engine_reports_a_bad_part_or_width_of_a_maker_schedule():
    calls = []

    def late_int(t):  # a part that turns bad inside the run, where the engine calls it natively
        calls.append(t)
        return 3 if len(calls) > 5 else tv.SwitchStateMask(2)

    cases = [
        (tv.make_combined_switch_fn(2, [tv.make_pwm_switch_fn(1e5, 0.4, 0, 2), late_int]), TypeError,
         r"^make_combined_switch_fn: fns\[1\] returned int, expected SwitchStateMask$"),
        (tv.make_pwm_switch_fn(1e5, 0.4, 0, 3), ValueError,
         r"^run_ped_native_builder: switch_fn: mask width 3 does not match the circuit's switch count 2"),
    ]
    for sched, error, message in cases:
        with pytest.raises(error, match=message):
            engine_run("ped", sched, t_end=1e-4)
    assert len(calls) > 5


# A dead time over half a period is clamped to T/2, and one switch may take both turns of a leg (its bit is on
# whenever either device's rule turns it on). Both build; as both are likely slips they say what was done in a
# RuntimeWarning. A caller's own T/2 that rounds an ulp above the maker's is no slip.
HALF_US = math.nextafter(0.5e-3, 1.0)
SHARED_LEGS = tv.ThreePhaseLegIndices(0, 1, 2, 3, 4, 4)
LENIENT_MAKER_CASES = [
    ("pair over T/2", lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, 0.6e-3),
     ref_pair(1e3, 0.5, 0, 1, 0.6e-3, 0.0),
     r"^make_dead_time_pwm_pair_fn: dead_time 0.0006 s is longer than half a period \(T/2 = 0.0005 s at 1000 Hz\) "
     r"and is clamped to T/2; both devices stay off for the whole period$"),
    ("pair over T/2 at duty 0.8", lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.8, 0, 1, 2, 1e-3),
     ref_pair(1e3, 0.8, 0, 1, 1e-3, 0.0),
     r"clamped to T/2; the high side is then on for 30 % and the low side for 0 % of each period$"),
    ("pair an ulp over T/2", lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, 2, HALF_US),
     ref_pair(1e3, 0.5, 0, 1, HALF_US, 0.0), None),
    ("pair on one switch", lambda: tv.make_dead_time_pwm_pair_fn(1e3, 0.3, 1, 1, 2, 1e-5),
     ref_pair(1e3, 0.3, 1, 1, 1e-5, 0.0),
     r"^make_dead_time_pwm_pair_fn: hs_switch_idx and ls_switch_idx are both 1; that switch takes both devices' "
     r"turns: it is on whenever either device of the leg would be, and off only during the dead times$"),
    ("spwm over T/2", lambda: tv.make_spwm_pair_fn(1e4, 50.0, 0.8, 0, 1, 2, 1e-4),
     ref_spwm(1e4, 50.0, 0.8, [(0, 1)], 1e-4, 0.0, 0.0),
     r"^make_spwm_pair_fn: dead_time 0.0001 s is longer than half a period \(T/2 = 5e-05 s at 10000 Hz\) and is "
     r"clamped to T/2; a leg then has one device on for \|s\|/2 of each carrier period .* at most 40 %"),
    ("spwm on one switch", lambda: tv.make_spwm_pair_fn(1e4, 50.0, 0.8, 1, 1, 2, 0.0),
     ref_spwm(1e4, 50.0, 0.8, [(1, 1)], 0.0, 0.0, 0.0),
     r"^make_spwm_pair_fn: hs_switch_idx and ls_switch_idx are both 1; .* so with no dead time it stays on "
     r"throughout$"),
    ("three-phase over T/2", lambda: tv.make_three_phase_spwm_fn(1e4, 50.0, 0.0, LEGS, 6, 2e-4),
     ref_spwm(1e4, 50.0, 0.0, [(0, 1), (2, 3), (4, 5)], 2e-4, 0.0, 0.0),
     r"^make_three_phase_spwm_fn: dead_time 0.0002 s .* clamped to T/2; with modulation_index 0 both devices of "
     r"every leg stay off for the whole period$"),
    ("three-phase leg on one switch", lambda: tv.make_three_phase_spwm_fn(1e4, 50.0, 0.9, SHARED_LEGS, 6, 2e-6),
     ref_spwm(1e4, 50.0, 0.9, [(0, 1), (2, 3), (4, 4)], 2e-6, 0.0, 0.0),
     r"^make_three_phase_spwm_fn: legs.hs_c and legs.ls_c are both 4; "),
    ("bridge over T/2", lambda: tv.make_phase_shift_full_bridge_fn(1e5, 1.0, 0, 1, 2, 3, 4, 6e-6),
     ref_bridge(1e5, 1.0, 0, 1, 2, 3, 6e-6, 0.0),
     r"^make_phase_shift_full_bridge_fn: dead_time 6e-06 s .* clamped to T/2; all four devices stay off for the "
     r"whole period$"),
    ("bridge leg on one switch", lambda: tv.make_phase_shift_full_bridge_fn(1e5, 1.0, 0, 1, 3, 3, 4, 1e-7),
     ref_bridge(1e5, 1.0, 0, 1, 3, 3, 1e-7, 0.0),
     r"^make_phase_shift_full_bridge_fn: leg_b_hs_idx and leg_b_ls_idx are both 3; "),
]


@pytest.mark.parametrize("name, make, ref, warning", LENIENT_MAKER_CASES, ids=[c[0] for c in LENIENT_MAKER_CASES])
def test_makers_clamp_long_dead_times_and_let_one_switch_take_both_turns(name, make, ref, warning):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn = make()
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    if warning is None:
        assert said == []
    else:
        assert len(said) == 1 and re.search(warning, said[0]), said
    T = 1.0 / {"pair": 1e3, "spwm": 1e4, "three-phase": 1e4, "bridge": 1e5}[name.split()[0]]
    # Over a modulation period of the sine-triangle makers, and forty of the others'.
    for t in np.linspace(0.0, 0.02 if "spwm" in name or "three" in name else 40 * T, 8001)[:-1] + 0.123 * T / 7:
        assert on_bits(fn(t)) == ref(t), (name, t)
