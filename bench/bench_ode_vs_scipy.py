"""The two general ODE solvers against scipy.integrate.solve_ivp on the same Python right-hand side.

1. dopri5_solve against RK45 (the same Dormand-Prince 5(4) pair) on Euler's rigid-body equations, a non-stiff
   3-state system, over a sweep of tolerances.
2. radau_iia3_solve against scipy's Radau (order 5) on Van der Pol with mu = 500 at engineering tolerance
   (rtol 1e-4), over a sweep of tolerances.

For each run: wall time (best of `repeats`), accepted steps, calls of f (counted in f itself, so the
Jacobian's finite differences are included for both) and the error at t_end against a tight reference
(DOP853, and LSODA with the analytic Jacobian for Van der Pol). "Equal accuracy" compares our run with scipy's time interpolated (log-log) at our error.

    PYTHONPATH=build/test python bench/bench_ode_vs_scipy.py [repeats]
"""
import math
import sys
import time

import numpy as np
from scipy.integrate import odeint, solve_ivp

import _tarvex as tv


class Counted:
    def __init__(self, f):
        self.f = f
        self.calls = 0

    def __call__(self, t, x):
        self.calls += 1
        return self.f(t, x)


def rigid_body(t, y):
    return np.array([y[1] * y[2], -y[0] * y[2], -0.51 * y[0] * y[1]])


MU = 500.0


def vdp(t, y):
    return np.array([y[1], MU * (1.0 - y[0] * y[0]) * y[1] - y[0]])


def vdp_jac(y, t):
    return [[0.0, 1.0], [-2.0 * MU * y[0] * y[1] - 1.0, MU * (1.0 - y[0] * y[0])]]


def best_of(repeats, run):
    best = math.inf
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t0)
    return best, out


def rel_err(x, ref):
    return float(np.max(np.abs(x - ref) / np.maximum(np.abs(ref), 1e-3)))


def ours(solve, f, t_end, x0, rtol, atol, repeats):
    def run():
        c = Counted(f)
        r = solve(c, 0.0, t_end, x0, rtol=rtol, atol=atol, **getattr(solve, "extra", lambda rtol: {})(rtol))
        return r, c.calls

    wall, (r, calls) = best_of(repeats, run)
    return wall, r["n_accepted"], calls, r["x"][-1]


def scipy_run(method, f, t_end, x0, rtol, atol, repeats):
    def run():
        c = Counted(f)
        s = solve_ivp(c, (0.0, t_end), x0, method=method, rtol=rtol, atol=atol)
        assert s.success, s.message
        return s, c.calls

    wall, (s, calls) = best_of(repeats, run)
    return wall, s.t.size - 1, calls, s.y[:, -1]


def interp_time_at(err, rows):
    """scipy's wall time at error `err`, interpolated in log-log between its sweep points."""
    pts = sorted((math.log(e), math.log(w)) for _, w, _, _, e in rows if e > 0)
    le = math.log(err)
    if le <= pts[0][0]:
        return None
    for (e0, w0), (e1, w1) in zip(pts, pts[1:]):
        if e0 <= le <= e1:
            return math.exp(w0 + (w1 - w0) * (le - e0) / (e1 - e0))
    return None


def sweep(title, ours_solve, scipy_method, f, t_end, x0, ref, rtols, atol_of, repeats, goal):
    print(f"\n{title}")
    print(f"{'solver':<18}{'rtol':>8}{'wall ms':>10}{'steps':>8}{'f calls':>9}{'rel err':>11}")
    ours_rows, scipy_rows = [], []
    for rtol in rtols:
        w, n, c, x = ours(ours_solve, f, t_end, x0, rtol, atol_of(rtol), repeats)
        ours_rows.append((rtol, w, n, c, rel_err(x, ref)))
        w, n, c, x = scipy_run(scipy_method, f, t_end, x0, rtol, atol_of(rtol), repeats)
        scipy_rows.append((rtol, w, n, c, rel_err(x, ref)))
        for name, row in ((ours_solve.__name__, ours_rows[-1]), (scipy_method, scipy_rows[-1])):
            print(f"{name:<18}{row[0]:>8.0e}{1e3 * row[1]:>10.2f}{row[2]:>8d}{row[3]:>9d}{row[4]:>11.2e}")
    print("at equal accuracy (scipy's time interpolated at our error):")
    for rtol, w, _, _, e in ours_rows:
        ws = interp_time_at(e, scipy_rows)
        if ws is None:
            print(f"  rtol {rtol:.0e}: our error {e:.2e} is outside scipy's sweep")
        else:
            print(f"  rtol {rtol:.0e}: error {e:.2e}  ours {1e3 * w:.2f} ms  scipy {1e3 * ws:.2f} ms  "
                  f"speed-up {ws / w:.1f}x (goal {goal}x)")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3

    x0 = np.array([0.0, 1.0, 1.0])
    t_end = 60.0
    ref = solve_ivp(rigid_body, (0.0, t_end), x0, method="DOP853", rtol=1e-13, atol=1e-13).y[:, -1]
    sweep("Non-stiff: rigid body (3 states), t in [0, 60]: dopri5_solve vs RK45",
          tv.dopri5_solve, "RK45", rigid_body, t_end, x0, ref, [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9],
          lambda r: 1e-3 * r, repeats, 3)

    x0 = np.array([2.0, 0.0])
    t_end = 1000.0
    ref = odeint(lambda y, t: vdp(t, y), x0, [0.0, t_end], Dfun=vdp_jac, rtol=1e-12, atol=1e-12, mxstep=10**6)[-1]
    sweep(f"Stiff: Van der Pol mu = {MU:g}, t in [0, {t_end:g}]: radau_iia3_solve vs scipy Radau",
          tv.radau_iia3_solve, "Radau", vdp, t_end, x0, ref, [1e-3, 1e-4, 1e-5, 1e-6, 1e-7],
          lambda r: 1e-2 * r, repeats, 2)

    # The default Newton tolerance (1e-8) is far below these rtols; a Newton tolerance of rtol / 100 keeps the
    # accuracy and saves iterations.
    def radau_newton_tol(*args, **kwargs):
        return tv.radau_iia3_solve(*args, **kwargs)

    radau_newton_tol.__name__ = "radau (ntol r/100)"
    radau_newton_tol.extra = lambda rtol: {"newton_tol": 1e-2 * rtol}
    sweep("Stiff: the same with newton_tol = rtol / 100",
          radau_newton_tol, "Radau", vdp, t_end, x0, ref, [1e-3, 1e-4, 1e-5, 1e-6, 1e-7],
          lambda r: 1e-2 * r, repeats, 2)


if __name__ == "__main__":
    main()
