"""dopri5_solve and radau_iia3_solve: the result dict, defaults, callback conversion and errors, the lock."""
import math

import numpy as np
import pytest

import _tarvex as tv
from conftest import assert_runs_without_the_lock

SOLVERS = [
    pytest.param(tv.dopri5_solve, "DormandPrince5", id="dopri5"),
    pytest.param(tv.radau_iia3_solve, "RadauIIA3", id="radau"),
]


def decay(t, x):
    return -x


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_decay_result_dict(solve, who):
    r = solve(decay, 0.0, 1.0, [1.0])
    assert list(r) == ["t", "x", "n_accepted", "n_rejected", "n_f_evals"]
    t, x = r["t"], r["x"]
    assert t.dtype == np.float64 and x.dtype == np.float64 and x.flags.c_contiguous
    assert t.shape == (r["n_accepted"] + 1,) and x.shape == (t.size, 1)
    assert t[0] == 0.0 and t[-1] == 1.0 and x[0, 0] == 1.0
    assert np.all(np.diff(t) > 0)
    assert x[-1, 0] == pytest.approx(math.exp(-1.0), abs=1e-4)
    assert isinstance(r["n_f_evals"], int) and r["n_f_evals"] > 0 and r["n_rejected"] >= 0


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_callback_protocol(solve, who):
    seen = []

    def f(t, x):
        assert type(t) is float
        assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (2,)
        seen.append(x)
        out = [x[1], -x[0]]  # a list converts like an array
        x[:] = 1e9  # the solver hands out a copy: this must not reach it
        return out

    r = solve(f, 0.0, 1.0, np.array([1.0, 0.0]))
    assert len({id(a) for a in seen}) == len(seen)
    np.testing.assert_allclose(r["x"][-1], [math.cos(1.0), -math.sin(1.0)], atol=1e-4)


def test_dopri5_counts_calls_without_the_first_step_estimate():
    calls = []

    def f(t, x):
        calls.append(t)
        return -x

    r = tv.dopri5_solve(f, 0.0, 1.0, [1.0])
    assert len(calls) == r["n_f_evals"] + 1
    calls.clear()
    r = tv.dopri5_solve(f, 0.0, 1.0, [1.0], dt_init=0.1)
    assert len(calls) == r["n_f_evals"]


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_dt_max_and_dt_init_conventions(solve, who):
    a = solve(decay, 0.0, 2.0, [1.0], dt_max=0.0)
    b = solve(decay, 0.0, 2.0, [1.0], dt_max=-1.0)
    np.testing.assert_array_equal(a["t"], b["t"])
    capped = solve(decay, 0.0, 2.0, [1.0], dt_max=0.05)
    assert np.diff(capped["t"])[1:].max() <= 0.05 * (1 + 1e-12)
    auto0 = solve(decay, 0.0, 2.0, [1.0], dt_init=0.0)
    np.testing.assert_array_equal(auto0["t"], a["t"])
    # A first step that is not positive, NaN included, is the automatic one; only +inf has no meaning.
    for dt_init in (math.nan, -math.inf):
        np.testing.assert_array_equal(solve(decay, 0.0, 2.0, [1.0], dt_init=dt_init)["t"], a["t"])
    with pytest.raises(ValueError, match=rf"^{who}: dt_init must be finite \(got inf\)$"):
        solve(decay, 0.0, 2.0, [1.0], dt_init=math.inf)
    # A first step longer than the span is clipped to it.
    long_first = solve(decay, 0.0, 2.0, [1.0], dt_init=50.0)
    assert long_first["t"][-1] == 2.0
    assert long_first["x"][-1, 0] == pytest.approx(math.exp(-2.0), abs=1e-4)


def test_radau_takes_large_steps_on_a_stiff_decay():
    lam = -1e6
    r = tv.radau_iia3_solve(lambda t, x: lam * x, 0.0, 1.0, [1.0])
    d = tv.dopri5_solve(lambda t, x: lam * x, 0.0, 0.01, [1.0])
    assert np.diff(r["t"]).max() > 1e-2
    assert abs(r["x"][-1, 0]) < 1e-8
    # On a hundredth of the span the explicit pair already needs far more steps than Radau on all of it.
    assert d["n_accepted"] > 10 * r["n_accepted"]


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_empty_state(solve, who):
    r = solve(lambda t, x: pytest.fail("f called"), 0.0, 3.0, np.zeros(0))
    assert r["t"].tolist() == [0.0, 3.0] and r["x"].shape == (2, 0)


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_argument_errors(solve, who):
    def never(t, x):
        pytest.fail("f called")

    with pytest.raises(ValueError, match=f"^{who}: t_end must be > t_start$"):
        solve(never, 1.0, 1.0, [1.0])
    with pytest.raises(ValueError, match="x0"):
        solve(never, 0.0, 1.0, [math.nan])
    with pytest.raises(ValueError, match="rtol and atol"):
        solve(never, 0.0, 1.0, [1.0], rtol=0.0, atol=0.0)
    with pytest.raises(TypeError):
        solve(3.0, 0.0, 1.0, [1.0])
    with pytest.raises(TypeError):
        solve(never, 0.0, 1.0, "abc")


def test_radau_newton_limit_is_checked():
    with pytest.raises(ValueError, match="newton_max_iter"):
        tv.radau_iia3_solve(decay, 0.0, 1.0, [1.0], newton_max_iter=0)


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_bad_return_values(solve, who):
    with pytest.raises(ValueError, match=f"^{who}: the right-hand side returned 3 values for a state of 2$"):
        solve(lambda t, x: np.zeros(3), 0.0, 1.0, [1.0, 2.0])
    for bad, name in (("no vector", "str"), (1.0, "float"), (None, "NoneType"), (np.zeros((2, 2)), "ndarray")):
        with pytest.raises(TypeError, match=f"^{who}: the right-hand side must return a 1-D sequence of floats "
                                            rf"\(got {name}\)$"):
            solve(lambda t, x: bad, 0.0, 1.0, [1.0])
    with pytest.raises(RuntimeError, match="non-finite"):
        solve(lambda t, x: x * math.nan if t > 0.5 else -x, 0.0, 1.0, [1.0])


@pytest.mark.parametrize("solve, who", SOLVERS)
@pytest.mark.parametrize("x0, f, refused", [
    ([0.5 + 2j], decay, r"^{name}: x0 holds complex values with a non-zero imaginary part \(list of complex128\), "
                        r"expected a real float64 vector$"),
    (np.array([0.5 + 1e-300j]), decay, r"^{name}: x0 holds complex values with a non-zero imaginary part"),
    ([1.0], lambda t, x: -x + 1j, r"^{who}: the right-hand side f returned complex values with a non-zero "
                                  r"imaginary part \(numpy.ndarray of complex128\), expected real floats$"),
    ([1.0], lambda t, x: [complex(-x[0], math.nan)], r"^{who}: the right-hand side f returned complex values"),
    (np.array([1.0 + 0j]), decay, None),
    ([1.0], lambda t, x: -x + 0j, None),
], ids=["x0 2j", "x0 1e-300j", "f 1j", "f nan j", "x0 0j", "f 0j"])
def test_imaginary_parts_are_refused_naming_the_argument_or_the_callback(solve, who, x0, f, refused):
    # Before, both lost the imaginary parts with only NumPy's ComplexWarning; zero imaginary parts convert.
    if refused is None:
        np.testing.assert_array_equal(solve(f, 0.0, 1.0, x0)["x"], solve(decay, 0.0, 1.0, [1.0])["x"])
        return
    error = tv.CallbackTypeError if "{who}" in refused else TypeError
    with pytest.raises(error, match=refused.format(name=solve.__name__, who=who)):
        solve(f, 0.0, 1.0, x0)


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_callback_exception_passes_through_unchanged(solve, who):
    class Boom(Exception):
        pass

    raised = Boom("tenth call")
    calls = [0]

    def f(t, x):
        calls[0] += 1
        if calls[0] == 10:
            raise raised
        return -x

    with pytest.raises(Boom) as info:
        solve(f, 0.0, 1.0, [1.0])
    assert info.value is raised and calls[0] == 10


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_solve_releases_the_interpreter_lock(solve, who):
    # Between evaluations the solver computes without the lock: a thread that only needs the lock for a few
    # bytecodes at a time keeps ticking. A 150-state system makes each Radau step's 300x300 LU the bulk of the
    # work; the explicit pair runs long enough on many cheap steps.
    n = 150
    rates = -np.linspace(1.0, 2.0, n)

    def f(t, x):
        return rates * x

    def run():
        if solve is tv.radau_iia3_solve:
            solve(f, 0.0, 5.0, np.ones(n), rtol=1e-7, atol=1e-10)
        else:
            solve(f, 0.0, 50.0, np.ones(n), rtol=1e-10, atol=1e-12, dt_max=0.01)

    assert_runs_without_the_lock(run)


# Inputs that used to return inf silently or run for tens of seconds: each stops at once with a clear error.
OVERFLOW = "the state or the right-hand side turns non-finite near t = 1.79"


@pytest.mark.parametrize("solve, who", SOLVERS)
@pytest.mark.parametrize("f, t_end, kwargs, error, message", [
    # x(t) = 1e308 t leaves the doubles at t = 1.797...; the overflowing state used to pass the error test.
    pytest.param(lambda t, x: np.array([1e308]), 10.0, {}, RuntimeError, OVERFLOW, id="state-overflows"),
    pytest.param(lambda t, x: -x, 10.0, {"dt_max": 1e-7}, ValueError,
                 r"reaching t_end takes at least [\d.]+e\+0[78] steps of dt_max = 1e-07, more than the step budget "
                 r"of 10000000", id="count-over-budget"),
    # A first step over the whole interval needs no step of dt_max at all.
    pytest.param(lambda t, x: 0.0 * x, 1e3, {"dt_max": 1e-7, "dt_init": 1e3}, None, None,
                 id="one-first-step-suffices"),
])
def test_hopeless_solves_stop_at_once(solve, who, f, t_end, kwargs, error, message):
    if error is None:
        r = solve(f, 0.0, t_end, [1.0], **kwargs)
        assert r["t"][-1] == t_end and np.all(np.isfinite(r["x"]))
        return
    with pytest.raises(error, match=f"^{who}: {message}"):
        solve(f, 0.0, t_end, [0.0], **kwargs)


@pytest.mark.parametrize("solve, who", SOLVERS)
def test_relative_tolerance_below_the_floor_is_raised_to_it(solve, who):
    # rtol = 0 with atol = 1e-300 cannot be met by any double; the solve runs at rtol = 100 eps instead and
    # tracks exp(-t) far more closely than the default tolerances do.
    r = solve(decay, 0.0, 10.0, [1.0], rtol=0.0, atol=1e-300)
    assert r["t"][-1] == 10.0
    assert r["x"][-1, 0] == pytest.approx(math.exp(-10.0), rel=1e-9)
    assert r["n_accepted"] < 100_000
