// dopri5_solve and radau_iia3_solve: the general ODE solvers over a Python right-hand side. The solve runs
// without the interpreter lock; each evaluation of f takes it for the call only.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string>

#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "bindings/python_callbacks.hpp"
#include "solvers/ode_dopri5.hpp"
#include "solvers/ode_radau.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// The right-hand side as the solvers call it. It borrows f: the binding's own reference keeps f alive for the
// whole solve, and a borrowed pointer can be copied without the lock.
class PythonRhs {
public:
    PythonRhs(PyObject* f, const char* who) noexcept : f_(f), who_(who) {}

    Eigen::VectorXd operator()(double t, const Eigen::VectorXd& x) const {
        py::gil_scoped_acquire locked;
        // A fresh copy each call: whatever f does to its argument stays out of the solver. Made through the
        // array API directly, since this runs for every evaluation of f.
        const auto& api = py::detail::npy_api::get();
        Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(x.size())};
        auto xa = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
            api.PyArray_Type_, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), 1, dims, nullptr,
            nullptr, 0, nullptr));
        if (!xa) throw py::error_already_set();
        if (x.size() > 0) std::memcpy(xa.mutable_data(), x.data(), sizeof(double) * static_cast<std::size_t>(x.size()));
        py::object tf = py::reinterpret_steal<py::object>(PyFloat_FromDouble(t));
        if (!tf) throw py::error_already_set();
        PyObject* args[2] = {tf.ptr(), xa.ptr()};
        py::object r = py::reinterpret_steal<py::object>(PyObject_Vectorcall(f_, args, 2, nullptr));
        if (!r) throw py::error_already_set();
        // The common case, a 1-D float64 array, is copied directly; anything else goes through the
        // dense-vector conversion (lists, columns, other dtypes).
        if (py::isinstance<py::array_t<double>>(r)) {
            const auto a = py::reinterpret_borrow<py::array>(r);
            if (a.ndim() == 1 && (a.flags() & py::array::c_style)) {
                Eigen::VectorXd v(a.shape(0));
                if (v.size() > 0) std::memcpy(v.data(), a.data(), sizeof(double) * static_cast<std::size_t>(v.size()));
                return v;
            }
        }
        // Complex values convert only where every imaginary part is zero, as the state vectors the runs take.
        const py::array values = numeric_array_of(r);
        const py::object real = real_values_of(r, values);
        if (!real)
            raise_callback_type_error(fmt::format("{}: the right-hand side f returned complex values with a non-zero "
                                                  "imaginary part{}, expected real floats",
                                                  who_, complex_type_of(r, values)));
        py::detail::make_caster<Eigen::VectorXd> vector;
        if (!vector.load(real, true))
            raise_callback_type_error(
                fmt::format("{}: the right-hand side must return a 1-D sequence of floats (got {})", who_,
                            py::str(py::type::handle_of(r).attr("__name__")).cast<std::string>()));
        return py::detail::cast_op<Eigen::VectorXd>(std::move(vector));
    }

private:
    PyObject* f_;
    const char* who_;
};

solver::OdeOptions ode_options(double rtol, double atol, double dt_min, double dt_max, double safety,
                               double growth_max, double shrink_min) {
    solver::OdeOptions o;
    o.rtol = rtol;
    o.atol = atol;
    o.dt_min = dt_min;
    o.dt_max = dt_max <= 0.0 ? std::numeric_limits<double>::infinity() : dt_max;
    o.safety = safety;
    o.growth_max = growth_max;
    o.shrink_min = shrink_min;
    return o;
}

py::dict result_dict(const solver::OdeResult& r) {
    const auto n = static_cast<py::ssize_t>(r.size());
    const auto d = static_cast<py::ssize_t>(r.dim);
    py::array_t<double> t(n);
    py::array_t<double> x({n, d});
    if (n > 0) std::memcpy(t.mutable_data(), r.t.data(), sizeof(double) * r.t.size());
    if (!r.x.empty()) std::memcpy(x.mutable_data(), r.x.data(), sizeof(double) * r.x.size());
    py::dict out;
    out["t"] = std::move(t);
    out["x"] = std::move(x);
    out["n_accepted"] = r.n_accepted;
    out["n_rejected"] = r.n_rejected;
    out["n_f_evals"] = r.n_f_evals;
    return out;
}

// `per_state` bytes per state and `per_square` per state squared: what the solver holds while it steps, beside
// the two samples it returns at the least. Memory that runs out is named with them.
template <class Solver>
py::dict run_solver(const char* who, const Solver& s, double t0, double t_end, const Eigen::VectorXd& x0,
                    double dt_init, long double per_state, long double per_square) {
    const auto n = static_cast<long double>(x0.size());
    const long double bytes = per_state * n + per_square * n * n;
    const std::string what = fmt::format("the working arrays of {} states", x0.size());
    require_room(who, what, bytes);
    solver::OdeResult r;
    try {
        py::gil_scoped_release unlocked;
        r = s.solve(t0, t_end, x0, dt_init);
    } catch (const solver::SampleMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_named_memory_error(fmt::format(
            "{}: memory ran out solving {} states, after its working arrays ({:.4g} bytes) and the samples it "
            "stores (8 bytes per state and sample); solve fewer states or a shorter interval",
            who, x0.size(), static_cast<double>(bytes)));
    }
    return making(who, fmt::format("the arrays of the {} samples of {} states", r.size(), r.dim),
                  8.0L * static_cast<long double>(r.size()) * (1.0L + static_cast<long double>(r.dim)),
                  [&] { return result_dict(r); });
}

py::dict dopri5_solve(const py::function& f, double t0, double t_end, const py::object& x0, double rtol,
                      double atol, double dt_min, double dt_max, double safety, double growth_max, double shrink_min,
                      double dt_init) {
    const solver::DormandPrince5 s(PythonRhs(f.ptr(), "DormandPrince5"),
                                   ode_options(rtol, atol, dt_min, dt_max, safety, growth_max, shrink_min));
    // Seven stages and four more vectors; two samples.
    return run_solver("dopri5_solve", s, t0, t_end, real_vector(x0, "dopri5_solve: x0"), dt_init, 8.0L * (7 + 4 + 2),
                      0.0L);
}

py::dict radau_iia3_solve(const py::function& f, double t0, double t_end, const py::object& x0, double rtol,
                          double atol, double dt_min, double dt_max, double safety, double growth_max,
                          double shrink_min, int newton_max_iter, double newton_tol, double dt_init) {
    const solver::RadauIIA3 s(PythonRhs(f.ptr(), "RadauIIA3"), solver::OdeJacobianFn(),
                              ode_options(rtol, atol, dt_min, dt_max, safety, growth_max, shrink_min), newton_max_iter,
                              newton_tol);
    // Two Jacobians, the Newton matrix of the two stages and its factors (2n x 2n each); about twenty vectors.
    return run_solver("radau_iia3_solve", s, t0, t_end, real_vector(x0, "radau_iia3_solve: x0"), dt_init, 8.0L * 20,
                      8.0L * (2 + 4 + 4));
}

}  // namespace

// What both solvers do with requests no double can honour.
#define ODE_LIMITS                                                                                                  \
    "An rtol below 100 machine epsilons (2.2e-14) is raised to that floor, as scipy does. An interval that needs "  \
    "more steps of dt_max than the step budget (10,000,000 attempts) allows is refused with ValueError before "    \
    "stepping; a state or f(t, x) that turns non-finite and stays so down to dt_min raises RuntimeError."

void register_ode_solvers(py::module_& m) {
    m.def("dopri5_solve", &dopri5_solve,
          "Dormand-Prince 5(4) embedded adaptive Runge-Kutta solver. Solves dx/dt = f(t, x) from t0 to t_end. "
          "Returns a dict with t, x, n_accepted, n_rejected, n_f_evals. The solve runs without the interpreter "
          "lock; the Python callable f(t, x) is invoked with the lock taken again around each evaluation. "
          ODE_LIMITS,
          py::arg("f"), py::arg("t0"), py::arg("t_end"), py::arg("x0"), py::arg("rtol") = 1e-5,
          py::arg("atol") = 1e-8, py::arg("dt_min") = 1e-12, py::arg("dt_max") = 0.0, py::arg("safety") = 0.9,
          py::arg("growth_max") = 5.0, py::arg("shrink_min") = 0.2, py::arg("dt_init") = -1.0);
    m.def("radau_iia3_solve", &radau_iia3_solve,
          "Radau IIA(3) implicit Runge-Kutta solver. L-stable, order 3 \xE2\x80\x94 designed for stiff ODEs. "
          "2-stage Newton block per step + step-doubling error estimate. Solves dx/dt = f(t, x) from t0 to t_end "
          "and returns a dict with t, x, n_accepted, n_rejected, n_f_evals. The solve runs without the interpreter "
          "lock; the Python callable f(t, x) is invoked with the lock taken again around each evaluation. "
          ODE_LIMITS,
          py::arg("f"), py::arg("t0"), py::arg("t_end"), py::arg("x0"), py::arg("rtol") = 1e-5,
          py::arg("atol") = 1e-8, py::arg("dt_min") = 1e-12, py::arg("dt_max") = 0.0, py::arg("safety") = 0.9,
          py::arg("growth_max") = 5.0, py::arg("shrink_min") = 0.2, py::arg("newton_max_iter") = 8,
          py::arg("newton_tol") = 1e-8, py::arg("dt_init") = -1.0);
}

#undef ODE_LIMITS

}  // namespace tarvex_kernel_bindings
