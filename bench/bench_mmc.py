"""MMC arm steps at 400 submodules: the _cpp_* functions against a NumPy implementation of the same step.

For each level L0-L3: microseconds per arm step (the median of many single calls, as a Python control loop makes
them), and one full 50 Hz cycle at dt = 10 us (2000 steps) with PS-PWM at 150 Hz per carrier. Also
ThevArm.pre_step at 400 SMs. Prints both times and their ratio; each NumPy step is checked against ours on the
way.

    PYTHONPATH=build/test python bench/bench_mmc.py
"""
import math
import time

import numpy as np

import _tarvex as tv

N_SM = 400
C_SM, C_ARM = 5e-3, 5e-3 / 400
DT, F_CARRIER, T_DEAD, T_MIN = 10e-6, 150.0, 2e-6, 0.0
STEPS_PER_CYCLE = 2000  # 50 Hz at 10 us


def reference(t):
    w = 2 * math.pi * 50 * t
    return 0.5 - 0.45 * math.cos(w), 100.0 + 300.0 * math.cos(w)


def tri(x):
    phi = x - np.floor(x)
    return 2.0 * np.minimum(phi, 1.0 - phi)


OFFSETS = np.arange(N_SM) / N_SM


def np_ps_count(m, t):
    m = min(max(m, 0.0), 1.0)
    return int(np.count_nonzero(m > tri(OFFSETS + t * F_CARRIER)))


def np_l0(v_C, m, i_b):
    return v_C + DT * (m * i_b) / C_ARM, m * v_C


def np_l1(v_C, m, i_b, t):
    s = np_ps_count(m, t)
    q = s / N_SM
    return v_C + DT * (q * i_b) / C_ARM, q * v_C, s


def np_l2(v_C, s1, s2, until, toggled, m, i_b, t):
    m = min(max(m, 0.0), 1.0)
    on = m > tri(OFFSETS + t * F_CARRIER)
    w1, w2 = on.astype(np.int8), (~on).astype(np.int8)
    dead = (toggled < until) & (until <= toggled + T_DEAD)
    done = dead & (t >= until)
    change = ~dead & ((s1 != w1) | (s2 != w2)) & ~((T_MIN > 0) & (T_MIN > t - toggled))
    s1[done], s2[done], until[done] = w1[done], w2[done], -np.inf
    s1[change], s2[change], toggled[change], until[change] = 0, 0, t, t + T_DEAD
    s_w = int(np.count_nonzero(s1))
    s_n = int(np.count_nonzero((s1 == 0) & (s2 != 0)))
    s_u = N_SM - s_w - s_n
    q = (s_w + (s_u if i_b > 0 else 0)) / N_SM
    return v_C + DT * q * i_b / C_ARM, q * v_C, s_w, s_u, s_n


def np_l3(v, mask, m, i_b, t):
    s = np_ps_count(m, t)
    mask[:] = 0
    if s >= N_SM:
        mask[:] = 1
    elif s > 0:
        order = np.argsort(v, kind="stable")
        mask[order[:s] if i_b >= 0 else order[-s:]] = 1
    v_b = float(mask @ v)
    v += DT * (mask * i_b) / C_SM
    return v_b, s


def per_call_us(fn, calls=3000):
    times = np.empty(calls)
    for k in range(calls):
        t0 = time.perf_counter()
        fn(k)
        times[k] = time.perf_counter() - t0
    return 1e6 * float(np.median(times))


def cycle_ms(fn):
    t0 = time.perf_counter()
    for k in range(STEPS_PER_CYCLE):
        fn(k)
    return 1e3 * (time.perf_counter() - t0)


class Levels:
    """Both implementations of every level, stepping their own state; step k uses the reference at t = k dt."""

    def __init__(self):
        self.v0 = self.v0_np = self.v1 = self.v1_np = self.v2 = self.v2_np = 1.0e3
        self.l2 = [np.zeros(N_SM, np.int8), np.zeros(N_SM, np.int8), np.zeros(N_SM), np.zeros(N_SM)]
        self.l2_np = [a.copy() for a in self.l2]
        rng = np.random.default_rng(1)
        self.v3 = 2.5e3 + rng.uniform(-5.0, 5.0, N_SM)
        self.v3_np = self.v3.copy()
        self.mask = np.zeros(N_SM, np.int8)
        self.mask_np = np.zeros(N_SM, np.int8)

    def ours(self, level):
        def step(k):
            t = k * DT
            m, i_b = reference(t)
            if level == 0:
                self.v0, _ = tv._cpp_mmc_arm_average_step(self.v0, m, i_b, DT, C_ARM)
            elif level == 1:
                self.v1, _, _ = tv._cpp_mmc_arm_multilevel_step(self.v1, m, i_b, DT, t, N_SM, C_ARM, F_CARRIER)
            elif level == 2:
                self.v2 = tv._cpp_mmc_arm_equivalent_step(self.v2, *self.l2, m, i_b, DT, t, N_SM, C_ARM, F_CARRIER,
                                                          T_DEAD, T_MIN)[0]
            else:
                tv._cpp_mmc_arm_detailed_step(self.v3, self.mask, m, i_b, DT, t, N_SM, C_SM, F_CARRIER)
        return step

    def numpy(self, level):
        def step(k):
            t = k * DT
            m, i_b = reference(t)
            if level == 0:
                self.v0_np, _ = np_l0(self.v0_np, m, i_b)
            elif level == 1:
                self.v1_np, _, _ = np_l1(self.v1_np, m, i_b, t)
            elif level == 2:
                self.v2_np = np_l2(self.v2_np, *self.l2_np, m, i_b, t)[0]
            else:
                np_l3(self.v3_np, self.mask_np, m, i_b, t)
        return step

    def agree(self, level):
        if level == 0:
            return math.isclose(self.v0, self.v0_np, rel_tol=1e-9)
        if level == 1:
            return math.isclose(self.v1, self.v1_np, rel_tol=1e-9)
        if level == 2:
            return math.isclose(self.v2, self.v2_np, rel_tol=1e-9)
        return np.allclose(self.v3, self.v3_np, rtol=1e-12) and np.array_equal(self.mask, self.mask_np)


def main():
    print(f"MMC arm, {N_SM} SMs, dt = {DT * 1e6:g} us, PS-PWM {F_CARRIER:g} Hz carriers")
    print(f"{'level':<22}{'ours us/step':>14}{'numpy us/step':>15}{'ratio':>8}{'ours ms/cycle':>15}"
          f"{'numpy ms/cycle':>16}{'ratio':>8}")
    names = ["L0 average", "L1 multilevel", "L2 SM-equivalent", "L3 detailed (sort)"]
    for level, name in enumerate(names):
        # One cycle each, in lockstep, so the two states can be compared; then the per-call medians.
        lv = Levels()
        ours_cycle = cycle_ms(lv.ours(level))
        numpy_cycle = cycle_ms(lv.numpy(level))
        assert lv.agree(level), f"{name}: the NumPy step disagrees"
        ours_call = per_call_us(lv.ours(level))
        numpy_call = per_call_us(lv.numpy(level))
        print(f"{name:<22}{ours_call:>14.2f}{numpy_call:>15.2f}{numpy_call / ours_call:>7.1f}x"
              f"{ours_cycle:>15.2f}{numpy_cycle:>16.2f}{numpy_cycle / ours_cycle:>7.1f}x")

    arm = tv.ThevArm(tv.ThevArmParams(N_SM, C_SM, dt=DT, v_c_init=2.5e3))
    for i in range(N_SM):
        arm.set_v_c(i, 2.5e3 + 5.0 * math.sin(1.3 * i))

    def thev(k):
        m, i_b = reference(k * DT)
        arm.pre_step(i_b, int(round(m * N_SM)))

    print(f"{'ThevArm.pre_step':<22}{per_call_us(thev):>14.2f}{'':>15}{'':>8}{cycle_ms(thev):>15.2f}")


if __name__ == "__main__":
    main()
