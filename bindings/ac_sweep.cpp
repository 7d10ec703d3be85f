// The small-signal AC sweep in Python: MnaSweepKernelResult and run_mna_sweep_kernel.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "bindings/python_callbacks.hpp"
#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/ac_sweep.hpp"
#include "numerics/cancelled.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// The frequencies are held three times over a sweep (the argument's copy, the result's list and the complex
// transfer values beside it): a list too long for the memory the process has left is refused with its length
// before any of them is made.
constexpr std::uint64_t kBytesPerPoint = 2 * sizeof(double) + sizeof(std::complex<double>);

[[noreturn]] void throw_sweep_memory_error(const std::string& message) { throw_named_memory_error(message); }

void require_sweep_memory(const py::handle& freqs) {
    const Py_ssize_t len = PyObject_Length(freqs.ptr());
    if (len < 0) {
        PyErr_Clear();  // not a sized sequence: the conversion names it
        return;
    }
    const auto points = static_cast<std::uint64_t>(len);
    std::string bound;
    const std::uint64_t room = solver::process_memory_room(&bound);
    if (points <= room / kBytesPerPoint) return;
    throw_sweep_memory_error(
        fmt::format("run_mna_sweep_kernel: a sweep over {} frequencies needs {:.4g} bytes ({} per point), more than "
                    "the {} bytes this process can have ({}); sweep the list in shorter pieces",
                    points, static_cast<double>(points) * kBytesPerPoint, kBytesPerPoint, room, bound));
}

// Memory that ran out all the same (another thread took it meanwhile) is named with the sweep's length: the list
// read, or the sequence's own length while it is being read. An iterator with no length is named as such.
[[noreturn]] void throw_sweep_out_of_memory(const py::handle& freqs, std::int64_t points) {
    if (points < 0) {
        const Py_ssize_t len = PyObject_Length(freqs.ptr());
        if (len < 0) {
            PyErr_Clear();
            throw_sweep_memory_error(fmt::format(
                "run_mna_sweep_kernel: memory ran out reading the frequencies from a {} of no known length ({} bytes "
                "per point); pass a shorter list",
                py_type_name(freqs), kBytesPerPoint));
        }
        points = len;
    }
    const auto n = static_cast<std::uint64_t>(points);
    throw_sweep_memory_error(fmt::format(
        "run_mna_sweep_kernel: memory ran out during a sweep over {} frequencies, which needs {:.4g} bytes ({} per "
        "point); sweep the list in shorter pieces",
        n, static_cast<double>(n) * kBytesPerPoint, kBytesPerPoint));
}

// A sequence of numbers, or a one-dimensional array. A column or matrix array would otherwise be read element by
// element through each row's scalar conversion; finiteness is the kernel's check.
std::vector<double> frequencies_from(const py::handle& freqs) {
    if (py::isinstance<py::array>(freqs)) {
        const auto arr = py::reinterpret_borrow<py::array>(freqs);
        if (arr.ndim() != 1)
            throw py::value_error(fmt::format(
                "run_mna_sweep_kernel: freqs must be one-dimensional, got an array with {} dimensions", arr.ndim()));
    }
    require_sweep_memory(freqs);
    py::detail::make_caster<std::vector<double>> caster;
    if (py::isinstance<py::str>(freqs) || py::isinstance<py::bytes>(freqs) || !caster.load(freqs, true))
        throw py::type_error(fmt::format("run_mna_sweep_kernel: freqs must be a sequence of numbers (Hz), got {}",
                                         py::str(py::type::of(freqs).attr("__name__")).cast<std::string>()));
    return py::detail::cast_op<std::vector<double>&&>(std::move(caster));
}

// () -> bool read as the binding library reads a bool (1 true, None false): a false ends the sweep with
// _CxxCancelled, so a callback that forgot its `return` cannot go unnoticed. What has no truth value raises
// CallbackTypeError.
analysis::ShouldContinueFn sweep_should_continue(const py::object& fn) {
    if (fn.is_none()) return {};
    return [ref = GilSafeRef(fn)]() -> bool {
        py::gil_scoped_acquire lock;
        const py::object out = ref.handle()();
        py::detail::make_caster<bool> caster;
        if (!caster.load(out, true))
            raise_callback_type_error(
                fmt::format("should_continue returned {}, expected bool", py_type_name(out)));
        return py::detail::cast_op<bool>(caster);
    };
}

void bind_mna_sweep_kernel_result(py::module_& m) {
    using R = analysis::MnaSweepResult;
    py::class_<R>(m, "MnaSweepKernelResult",
                  "Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex.")
        .def_property_readonly(
            "freqs", [](const R& r) { return float_list(r.freqs, "MnaSweepKernelResult.freqs", "frequencies"); },
            "The sweep's frequencies in Hz.")
        .def_property_readonly(
            "H", [](const R& r) { return float_list(r.H, "MnaSweepKernelResult.H", "transfer values"); },
            "The complex transfer function at each frequency: the output node's voltage per unit of the input.");
}

void bind_run_mna_sweep_kernel(py::module_& m) {
    m.def(
        "run_mna_sweep_kernel",
        [](const topology::Graph& graph, const pwl::DevicePool& pool, const topology::SwitchStateMask& mask,
           const py::object& freqs, std::int32_t input_state_idx, std::int32_t output_node_idx,
           const CallableOrNone<bool()>& should_continue) {
            std::int64_t points = -1;  // not read yet
            try {
                const std::vector<double> f = frequencies_from(freqs);
                points = static_cast<std::int64_t>(f.size());
                // should_continue runs Python code during the sweep; the circuit must not change under it.
                const pwl::PoolUseGuard hold_pool(pool);
                return analysis::run_mna_sweep(graph, pool, mask, f, input_state_idx, output_node_idx,
                                               with_interrupt_poll(sweep_should_continue(should_continue.obj)));
            } catch (const solver::SampleMemoryError&) {
                throw;  // named already
            } catch (const std::bad_alloc&) {
                throw_sweep_out_of_memory(freqs, points);
            } catch (py::error_already_set& e) {
                // The interpreter's own MemoryError while the frequencies are read into the list (an iterator's
                // values); one from should_continue during the sweep is the callback's and passes unchanged.
                if (points >= 0 || !e.matches(PyExc_MemoryError)) throw;
                throw_sweep_out_of_memory(freqs, points);
            }
        },
        "Direct kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with "
        "parallel freqs/H arrays.\nOptional `should_continue` is invoked between frequency\npoints; raises "
        "_CxxCancelled when it returns False.",
        py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("freqs"), py::arg("input_state_idx"),
        py::arg("output_node_idx"), py::arg("should_continue") = py::none());
}

}  // namespace

void register_ac_sweep(py::module_& m) {
    bind_mna_sweep_kernel_result(m);
    bind_run_mna_sweep_kernel(m);
}

}  // namespace tarvex_kernel_bindings
