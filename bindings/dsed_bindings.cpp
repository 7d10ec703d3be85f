// Python face of the event-driven engine: three runs over a Python system object, the native circuit adapter
// class, and three runs over such an adapter that release the interpreter lock for the whole run. Every run
// returns a dict of NumPy arrays, counters and the event log.
#include "bindings/dsed_bindings.hpp"

#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/block_chain.hpp"
#include "bindings/native_schedule.hpp"
#include "bindings/python_callbacks.hpp"
#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "control/schedules.hpp"
#include "engine/bdf2_simulators.hpp"
#include "engine/circuit_adapter.hpp"
#include "engine/diode_tracking.hpp"
#include "engine/ped_simulator.hpp"
#include "numerics/cache.hpp"
#include "numerics/diagnostics.hpp"
#include "solvers/history.hpp"
#include "solvers/records.hpp"

namespace py = pybind11;

namespace tarvex_dsed_bindings {

namespace {

using tarvex_kernel_bindings::py_type_name;
using tarvex_kernel_bindings::raise_callback_type_error;
using tarvex_kernel_bindings::InterruptPoll;
using topology::SwitchStateMask;

// ---- Checked conversions of callback results and arguments -----------------------------------------------------

// The type of obj, with the shape of an array ("numpy.ndarray of shape (2, 3)").
std::string describe(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return py_type_name(obj);
    const auto a = py::reinterpret_borrow<py::array>(obj);
    std::string shape;
    for (py::ssize_t i = 0; i < a.ndim(); ++i) shape += fmt::format("{}{}", i ? ", " : "", a.shape(i));
    if (a.ndim() == 1) shape += ",";
    const std::string dtype = py::str(a.dtype()).cast<std::string>();
    return fmt::format("{} of shape ({}){}", py_type_name(obj), shape,
                       dtype == "float64" ? "" : " and dtype " + dtype);
}

// obj as T (a float64 vector or matrix), or nothing. A string is refused (NumPy would read it as an array of
// characters), and so are complex values (the conversion would keep only their real parts).
template <class T>
std::optional<T> try_load_array(py::handle obj) {
    py::detail::make_caster<T> caster;
    const py::array values = tarvex_kernel_bindings::numeric_array_of(obj);
    if (tarvex_kernel_bindings::holds_complex(values) || !values || !caster.load(values, true)) return {};
    return py::detail::cast_op<T>(std::move(caster));
}

// A callback's result as T, or CallbackTypeError "{what} returned {type}, expected {expected}".
template <class T>
T callback_array(py::handle obj, const std::string& what, const char* expected) {
    std::optional<T> v = try_load_array<T>(obj);
    if (!v) raise_callback_type_error(fmt::format("{} returned {}, expected {}", what, describe(obj), expected));
    return std::move(*v);
}

// An argument as T, or TypeError "{what} is {type}, expected {expected}".
template <class T>
T argument_array(py::handle obj, const std::string& what, const char* expected) {
    std::optional<T> v = try_load_array<T>(obj);
    if (!v)
        tarvex_kernel_bindings::raise_conversion_type_error(
            obj, fmt::format("{} is {}, expected {}", what, describe(obj), expected));
    return std::move(*v);
}

Eigen::VectorXd initial_state(const py::object& x0, const char* who) {
    return argument_array<Eigen::VectorXd>(x0, fmt::format("{}: x0", who), "a 1-D float64 vector");
}

// The next gate edge a Python next_edge_after returned: a real number; a non-finite one (inf, nan) means that no
// edge is known, and the run polls the schedule.
double edge_time(const py::object& out, const std::string& what) {
    if (!PyFloat_Check(out.ptr()) && !PyLong_Check(out.ptr()) && !PyObject_HasAttrString(out.ptr(), "__float__"))
        raise_callback_type_error(
            fmt::format("{} returned {}, expected a float (inf when no edge is known)", what, py_type_name(out)));
    const double v = PyFloat_AsDouble(out.ptr());
    if (v == -1.0 && PyErr_Occurred()) {  // __float__ raised or returned a non-float
        PyErr_Clear();
        raise_callback_type_error(
            fmt::format("{} returned {}, which does not convert to a float", what, py_type_name(out)));
    }
    return v;
}

// ---- Warnings -------------------------------------------------------------------------------------------------

// Issues a RuntimeWarning (an exception when warnings are errors). Needs the interpreter lock.
void runtime_warning(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// The block chains whose callables a run is given. The engine steps no chain: each callable is called like any
// other and reads the chain's channels and injections as they stand, which a run says once. The chain of a switch
// function or source vector is held for the run (ChainUseGuard): other threads are refused, and the run's own
// callbacks may read it and set channels but not change its structure. (A combined schedule's chain part checks
// that the chain is idle or held by this thread at each call.)
class ChainCallables {
public:
    // obj is what the run `who` takes as `name`.
    void add(const py::object& obj, const char* who, const char* name) {
        const char* maker = tarvex_kernel_bindings::chain_callable_maker(obj);
        if (maker != nullptr) {
            const std::string where = fmt::format("{}: {}", who, name);
            dsed::CircuitAdapter::BExtraFn unused;
            if (!holds_.hold_switch_fn_chain(obj, where.c_str())) holds_.source_vector_of(obj, where.c_str(), unused);
        } else if (const auto* s = tarvex_kernel_bindings::as_native_schedule(obj); s != nullptr && s->reads_chain()) {
            maker = "make_combined_switch_fn, with a part from make_chain_switch_fn";
        } else {
            return;
        }
        found_ += fmt::format("{}{} (from {})", found_.empty() ? "" : ", ", name, maker);
    }
    void warn(const char* who) const {
        if (found_.empty()) return;
        runtime_warning(fmt::format(
            "{}: a block chain's callable is given as {}. The event-driven engine steps no block chain, so it reads "
            "the chain's channels and injections as they stand (set_channel, or another run). To step the chain "
            "with the circuit, use run_transient_with_chain, or run_transient with chain.make_step_observer(dt).",
            who, found_));
    }

private:
    tarvex_kernel_bindings::RunChainHolds holds_;
    std::string found_;
};

// ---- Python system ---------------------------------------------------------------------------------------------

// A mask of a Python run as the run keeps it: the object as the schedule or the system gave it (handed to set_mask
// and shown in the event log) and its value then, a copy that later changes to the object cannot reach. Masks are
// compared, and modes told apart, by that value: a schedule that returns one object changed in place would
// otherwise compare every mask with itself and lose its edges.
struct PyMask {
    py::object obj;
    py::object value;
};

// system.name; one the system lacks raises AttributeError naming the run, the argument and every method it needs.
py::object method_of(const py::object& system, const char* name, const char* who) {
    PyObject* fn = PyObject_GetAttrString(system.ptr(), name);
    if (fn != nullptr) return py::reinterpret_steal<py::object>(fn);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_SetString(PyExc_AttributeError,
                    fmt::format("{}: system is {}, which has no {}; a system has the methods A_matrix(), b_vector(t), "
                                "rhs(t, x), current_mask() and set_mask(mask)",
                                who, py_type_name(system), name)
                        .c_str());
    throw py::error_already_set();
}

// A Python object with A_matrix, b_vector, rhs, current_mask and set_mask; masks are opaque Python objects. Every
// result is checked against the state size (the length of x0) on every call. Runs hold the interpreter lock.
class PythonSystem {
public:
    using Mask = PyMask;
    static constexpr bool kNative = false;

    PythonSystem(const py::object& system, const char* who, ChainCallables& chains)
        : A_fn_(method_of(system, "A_matrix", who)),
          b_fn_(method_of(system, "b_vector", who)),
          rhs_fn_(method_of(system, "rhs", who)),
          current_fn_(method_of(system, "current_mask", who)),
          set_fn_(method_of(system, "set_mask", who)),
          who_(who) {
        const std::pair<const char*, const py::object*> methods[] = {
            {"system.A_matrix", &A_fn_}, {"system.b_vector", &b_fn_}, {"system.rhs", &rhs_fn_},
            {"system.current_mask", &current_fn_}, {"system.set_mask", &set_fn_}};
        for (const auto& [name, fn] : methods) chains.add(*fn, who, name);
    }
    // The length of x0, against which every result is checked; set before the run.
    void set_state_size(Eigen::Index n) { n_ = n; }

    void set_mask(const PyMask& m) {
        set_fn_(m.obj);
        held_ = m;
    }
    PyMask current_mask() { return kept(current_fn_()); }
    // A mask the schedule returned. When it is the very object the system holds and the call changed it in place,
    // the system is given a copy of the value it held, so that polls ahead of time do not move its gates.
    PyMask gate(py::object obj) {
        PyMask m = kept(std::move(obj));
        if (held_.obj && m.obj.is(held_.obj) && !same_value(m.value, held_.value)) {
            PyMask restored{copy_of(held_.value), held_.value};
            set_fn_(restored.obj);
            held_ = std::move(restored);
        }
        return m;
    }
    Eigen::Index n_state() const { return n_; }
    void rhs(double t, const Eigen::VectorXd& x, Eigen::VectorXd& out) {
        py::array_t<double> xa(n_);
        std::copy(x.data(), x.data() + n_, xa.mutable_data());
        out = callback_array<Eigen::VectorXd>(rhs_fn_(t, xa), fmt::format("{}: system.rhs", who_),
                                              "a 1-D float64 array");
        check_length("rhs", out.size());
    }
    void b_vector(double t, Eigen::VectorXd& out) {
        out = callback_array<Eigen::VectorXd>(b_fn_(t), fmt::format("{}: system.b_vector", who_),
                                              "a 1-D float64 array");
        check_length("b_vector", out.size());
    }
    const Eigen::MatrixXd& A_matrix_ref() {
        A_ = callback_array<Eigen::MatrixXd>(A_fn_(), fmt::format("{}: system.A_matrix()", who_),
                                             "a 2-D float64 array");
        if (A_.rows() != n_ || A_.cols() != n_)
            throw std::invalid_argument(fmt::format("{}: system.A_matrix() returned a {}x{} matrix, expected {}x{} "
                                                    "(the length of x0)",
                                                    who_, A_.rows(), A_.cols(), n_, n_));
        return A_;
    }
    // Masks are equal when their values are: the same object, Python ==, or numpy.array_equal where either is a
    // NumPy array (whose == compares element by element). A comparison that raises cannot tell a gate change from
    // none (every poll would log an event and add a mode): TypeError naming the mask types.
    static bool same_mask(const PyMask& a, const PyMask& b) { return same_value(a.value, b.value); }
    // A dense id per distinct mask value, in order of first sight. Hashable masks are looked up by hash (of the
    // object, which holds its value as it is handed over), the others (lists, NumPy arrays, objects whose __hash__
    // raises) among themselves; within either, by value, so that a fresh object equal to a known mask is that mode.
    // Only errors that are no Exception (Ctrl-C's KeyboardInterrupt, SystemExit) leave the run from a __hash__.
    std::uint32_t mode_id_of(const PyMask& m) {
        const Py_hash_t key = PyObject_Hash(m.obj.ptr());
        std::vector<std::pair<py::object, std::uint32_t>>* bucket = &unhashable_;
        if (key == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            bucket = &modes_[key];
        }
        for (const auto& [value, id] : *bucket)
            if (same_value(value, m.value)) return id;
        bucket->emplace_back(m.value, next_id_);
        return next_id_++;
    }
    // The object to show for m where the run hands its masks back: the caller's own while it still holds the
    // value it had, else that value.
    static py::object shown(const PyMask& m) {
        if (m.obj.is(m.value)) return m.obj;
        const int r = compare(m.obj, m.value);
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        }
        return r == 1 ? m.obj : m.value;
    }

private:
    void check_length(const char* what, Eigen::Index got) const {
        if (got != n_)
            throw std::invalid_argument(fmt::format("{}: system.{} returned {} entries, expected {} (the length of x0)",
                                                    who_, what, got, n_));
    }

    // obj with its value: the value kept for obj last time when obj still holds it (schedules and systems return
    // the same few objects over and over), the last value kept when a new obj equals it (or a new copy of the same
    // gates would be kept with every sample), else a new one.
    PyMask kept(py::object obj) {
        for (const PyMask* k : {&last_, &held_})
            if (k->obj && obj.is(k->obj) && same_value(obj, k->value)) {
                last_ = {std::move(obj), k->value};
                return last_;
            }
        py::object value = last_.obj && same_value(obj, last_.value) ? last_.value : value_of(obj);
        last_ = {std::move(obj), std::move(value)};
        return last_;
    }

    py::object A_fn_, b_fn_, rhs_fn_, current_fn_, set_fn_;
    Eigen::Index n_ = 0;
    const char* who_;
    Eigen::MatrixXd A_;
    std::unordered_map<Py_hash_t, std::vector<std::pair<py::object, std::uint32_t>>> modes_;
    std::vector<std::pair<py::object, std::uint32_t>> unhashable_;
    std::uint32_t next_id_ = 0;
    PyMask held_;  // the mask last given to set_mask
    PyMask last_;  // the mask last kept

    static py::handle array_equal() {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fn;
        return fn.call_once_and_store_result([] { return py::module_::import("numpy").attr("array_equal"); })
            .get_stored();
    }
    static py::handle deepcopy() {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fn;
        return fn.call_once_and_store_result([] { return py::module_::import("copy").attr("deepcopy"); })
            .get_stored();
    }
    static bool is_native_mask(py::handle m) {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
        const py::handle mask_type =
            type.call_once_and_store_result([] { return py::object(py::type::of<SwitchStateMask>()); }).get_stored();
        return Py_TYPE(m.ptr()) == reinterpret_cast<PyTypeObject*>(mask_type.ptr()) &&
               !tarvex_kernel_bindings::holds_no_value(m, typeid(SwitchStateMask));
    }
    // A NumPy array itself (not a subclass, whose == may differ) of plain values.
    static bool is_plain_array(py::handle m) {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
        const py::handle ndarray =
            type.call_once_and_store_result([] { return py::module_::import("numpy").attr("ndarray"); })
                .get_stored();
        return Py_TYPE(m.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()) &&
               py::reinterpret_borrow<py::array>(m).dtype().kind() != 'O';
    }
    // Whether a plain array holds NaN (a scan where its values are contiguous doubles or floats).
    static bool holds_nan(const py::array& a) {
        const char kind = a.dtype().kind();
        if (kind != 'f' && kind != 'c') return false;
        const auto n = static_cast<std::size_t>(a.size());
        if ((a.flags() & py::array::c_style) != 0 && kind == 'f' && a.itemsize() == 8) {
            const auto* v = static_cast<const double*>(a.data());
            return std::any_of(v, v + n, [](double x) { return std::isnan(x); });
        }
        if ((a.flags() & py::array::c_style) != 0 && kind == 'f' && a.itemsize() == 4) {
            const auto* v = static_cast<const float*>(a.data());
            return std::any_of(v, v + n, [](float x) { return std::isnan(x); });
        }
        return !equal_values(a, a);
    }
    // Equal without a call into Python: two native masks of the same bits, or two plain arrays of the same type,
    // shape and bytes (which holds no NaN where it is a kept value). False says nothing.
    static bool plainly_equal(py::handle a, py::handle b) {
        if (is_native_mask(a) && is_native_mask(b))
            return topology::same_mask(a.cast<const SwitchStateMask&>(), b.cast<const SwitchStateMask&>());
        if (!is_plain_array(a) || !is_plain_array(b)) return false;
        const auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
        if (x.ndim() != y.ndim() || !x.dtype().equal(y.dtype())) return false;
        for (py::ssize_t i = 0; i < x.ndim(); ++i)
            if (x.shape(i) != y.shape(i)) return false;
        if ((x.flags() & py::array::c_style) == 0 || (y.flags() & py::array::c_style) == 0) return false;
        return std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.nbytes())) == 0;
    }
    static bool is_atom(PyObject* p) {
        return p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) ||
               PyBytes_CheckExact(p) || PyBool_Check(p);
    }
    // A tuple of atoms and of such tuples, at any depth: it cannot change, so it is its own copy. Walked without
    // recursion, each tuple once: deepcopy would find the same, but recurses in Python and fails on a nesting a
    // few hundred deep, which the runs take (require_finite_nesting bounds it). Nothing runs Python code here.
    static bool is_tuple_of_atoms(PyObject* p) {
        if (!PyTuple_CheckExact(p)) return false;
        std::vector<PyObject*> todo{p};
        std::unordered_set<PyObject*> seen;
        while (!todo.empty()) {
            PyObject* t = todo.back();
            todo.pop_back();
            if (!seen.insert(t).second) continue;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
                PyObject* item = PyTuple_GET_ITEM(t, i);
                if (PyTuple_CheckExact(item))
                    todo.push_back(item);
                else if (!is_atom(item))
                    return false;
            }
        }
        return true;
    }
    // A copy of m that changes to m cannot reach: m itself where it cannot change (an int, a string, a tuple of
    // such) or where its identity is its value (a type with object's ==). Any other mask that cannot be copied is
    // refused: kept as itself, a change made to it in place would compare equal and be lost.
    py::object copy_of(const py::object& m) const {
        PyObject* p = m.ptr();
        if (is_atom(p) || is_tuple_of_atoms(p)) return m;
        if (is_native_mask(m)) return py::cast(SwitchStateMask(m.cast<const SwitchStateMask&>()));
        if (is_plain_array(m)) return m.attr("copy")();
        PyObject* c = PyObject_CallOneArg(deepcopy().ptr(), p);
        if (c != nullptr) return py::reinterpret_steal<py::object>(c);
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;  // KeyboardInterrupt and the like pass through
        if (Py_TYPE(p)->tp_richcompare == PyBaseObject_Type.tp_richcompare) return m;
        py::raise_from(e, PyExc_TypeError,
                       fmt::format("{}: a mask of type {} cannot be copied ({}); the run keeps a copy of each mask to "
                                   "see a change made to the object in place: return masks that copy.deepcopy can "
                                   "copy (a SwitchStateMask, a tuple, an int or a NumPy array)",
                                   who_, py_type_name(m), error_text(e))
                           .c_str());
        throw py::error_already_set();
    }
    // The value of m, to compare later masks against: a copy of it, or m itself where no copy compares equal to it
    // (an object that is only equal to itself: its identity is its value). A mask that is unequal to a copy of
    // itself (one holding NaN) is refused: two polls of the same gates would never compare equal.
    py::object value_of(const py::object& m) const {
        if (is_native_mask(m)) return copy_of(m);
        if (is_plain_array(m)) {
            if (holds_nan(py::reinterpret_borrow<py::array>(m))) refuse_irreflexive(m);
            return copy_of(m);
        }
        require_finite_nesting(m);
        const py::object c = copy_of(m);
        const bool equal = c.is(m) || equal_values(c, m);
        // A copied tuple or list shares its floats with m, and their == takes an element for equal to itself by
        // identity: look inside.
        if (!equal || c.is(m) || PyTuple_Check(m.ptr()) || PyList_Check(m.ptr())) refuse_irreflexive(m);
        return equal ? c : m;
    }
    // Tuples and lists nested in m, walked without recursion: one that holds itself, or a nesting deeper than
    // kMaxNesting, is refused. Copying, comparing and hashing such a mask recurse on the C stack, as deep as it
    // goes (a tuple's hash without any bound).
    static constexpr std::size_t kMaxNesting = 1000;
    void require_finite_nesting(const py::object& m) const {
        if (!PyTuple_Check(m.ptr()) && !PyList_Check(m.ptr())) return;
        // The path from m down, each container with the index of its next item. Nothing runs Python code during
        // the walk, so the borrowed items stay alive.
        std::vector<std::pair<PyObject*, Py_ssize_t>> path{{m.ptr(), 0}};
        std::unordered_set<PyObject*> on_path{m.ptr()};
        std::unordered_map<PyObject*, std::size_t> height;  // containers walked: their nesting below and with them
        const auto refuse = [&](const char* why) {
            throw py::type_error(fmt::format(
                "{}: a mask of type {} {}; the runs copy and compare masks: return masks of a few flat values (a "
                "SwitchStateMask, a tuple, an int or a NumPy array of bits)",
                who_, py_type_name(m), why));
        };
        const auto too_deep = [&] {
            refuse(fmt::format("nests tuples or lists more than {} levels deep", kMaxNesting).c_str());
        };
        while (!path.empty()) {
            auto& [box, next] = path.back();
            const Py_ssize_t size = PyTuple_Check(box) ? PyTuple_GET_SIZE(box) : PyList_GET_SIZE(box);
            if (next == size) {
                std::size_t h = 1;
                for (Py_ssize_t i = 0; i < size; ++i) {
                    PyObject* item = PyTuple_Check(box) ? PyTuple_GET_ITEM(box, i) : PyList_GET_ITEM(box, i);
                    if (const auto it = height.find(item); it != height.end()) h = std::max(h, it->second + 1);
                }
                height[box] = h;
                on_path.erase(box);
                path.pop_back();
                continue;
            }
            PyObject* item = PyTuple_Check(box) ? PyTuple_GET_ITEM(box, next) : PyList_GET_ITEM(box, next);
            ++next;
            if (!PyTuple_Check(item) && !PyList_Check(item)) continue;
            if (const auto it = height.find(item); it != height.end()) {
                if (path.size() + it->second > kMaxNesting) too_deep();
                continue;
            }
            if (on_path.count(item) != 0) refuse("holds itself");
            if (path.size() >= kMaxNesting) too_deep();
            on_path.insert(item);
            path.emplace_back(item, 0);
        }
    }
    static bool same_value(const py::object& a, const py::object& b) {
        return a.is(b) || plainly_equal(a, b) || equal_values(a, b);
    }
    // "ValueError: message" of a fetched error, without the traceback.
    // An error whose str() raises in turn is shown by its type: the message is about the mask, not that error.
    static std::string error_text(const py::error_already_set& e) {
        const std::string type = py::str(e.type().attr("__name__"));
        std::string what;
        try {
            what = py::str(e.value());
        } catch (py::error_already_set& failed) {
            if (!failed.matches(PyExc_Exception)) throw;
        }
        return what.empty() ? type : type + ": " + what;
    }
    // Python == (numpy.array_equal for arrays), without the identity shortcut: 1 or 0, or -1 with the error set.
    static int compare(py::handle a, py::handle b) {
        PyObject* out = py::isinstance<py::array>(a) || py::isinstance<py::array>(b)
                            ? PyObject_CallFunctionObjArgs(array_equal().ptr(), a.ptr(), b.ptr(), nullptr)
                            : PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
        const int r = out == nullptr ? -1 : PyObject_IsTrue(out);
        Py_XDECREF(out);
        return r;
    }
    static bool equal_values(const py::object& a, const py::object& b) {
        const int r = compare(a, b);
        if (r < 0) refuse_uncomparable(a, b);
        return r == 1;
    }
    // A value unequal to itself, alone or inside a tuple or list (whose == takes an element for equal to itself by
    // identity only): two polls of the same gates would never compare equal. Walked without recursion, each
    // container once (a mask that holds itself is refused before); the items are held, since == may run code.
    static bool irreflexive(const py::object& m) {
        std::vector<py::object> todo{m};
        std::vector<py::object> held;  // the containers walked, alive while their ids are in `seen`
        std::unordered_set<PyObject*> seen;
        while (!todo.empty()) {
            const py::object v = std::move(todo.back());
            todo.pop_back();
            if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr())) {
                if (!equal_values(v, v)) return true;
                continue;
            }
            if (!seen.insert(v.ptr()).second) continue;
            held.push_back(v);
            for (const py::handle item : v) todo.push_back(py::reinterpret_borrow<py::object>(item));
        }
        return false;
    }
    static void refuse_irreflexive(const py::object& m) {
        if (!irreflexive(m)) return;
        throw py::value_error(fmt::format(
            "PythonSystem: the mask {} ({}) is not equal to itself (does it hold NaN?); the runs compare masks to "
            "tell a gate change from none, and this one would be a new mode at every poll: return masks of "
            "definite values (a SwitchStateMask, a tuple, an int or a NumPy array of bits)",
            py::repr(m).cast<std::string>(), py_type_name(m)));
    }
    [[noreturn]] static void refuse_uncomparable(const py::object& a, const py::object& b) {
        py::error_already_set e;
        if (!e.matches(PyExc_Exception)) throw e;  // KeyboardInterrupt and the like pass through
        py::raise_from(e, PyExc_TypeError,
                       fmt::format("PythonSystem: masks of type {} and {} do not compare with == ({}); the runs "
                                   "compare masks to tell a gate change from none: return masks that compare by value "
                                   "(a SwitchStateMask, a tuple, an int or a NumPy array)",
                                   py_type_name(a), py_type_name(b), error_text(e))
                           .c_str());
        throw py::error_already_set();
    }
};

// switch_fn(t) -> mask object, with its next_edge_after(t) when it has one; `what` names switch_fn in errors.
// Needs the interpreter lock.
class PythonSwitchFn {
public:
    PythonSwitchFn(py::object fn, const std::string& what)
        : fn_(std::move(fn)), edge_what_(what + ".next_edge_after") {
        if (py::hasattr(fn_, "next_edge_after")) next_ = fn_.attr("next_edge_after");
    }
    py::object gate(double t) const { return fn_(t); }
    bool knows_edges() const noexcept { return static_cast<bool>(next_); }
    double next_edge_after(double t) const {
        if (!next_) return std::numeric_limits<double>::infinity();
        return edge_time(next_(t), edge_what_);
    }

private:
    py::object fn_;
    py::object next_;
    std::string edge_what_;
};

// The switch source of the runs over a Python system: its masks as the system keeps them.
class KeptSwitchFn {
public:
    KeptSwitchFn(PythonSwitchFn fn, PythonSystem& system) : fn_(std::move(fn)), system_(&system) {}
    PyMask gate(double t) const { return system_->gate(fn_.gate(t)); }
    bool knows_edges() const noexcept { return fn_.knows_edges(); }
    double next_edge_after(double t) const { return fn_.next_edge_after(t); }

private:
    PythonSwitchFn fn_;
    PythonSystem* system_;
};

// ---- Switch source of the builder runs -------------------------------------------------------------------------

// Native schedule objects run without the interpreter; any other callable is called with the lock taken per
// call. Built and destroyed with the lock held.
class SwitchSource {
public:
    SwitchSource(const py::object& fn, std::uint64_t width, const char* where) : width_(width), where_(where) {
        if (tarvex_kernel_bindings::native_schedule_of(fn, width, where, native_))
            edges_ = sources::edge_schedule_of(native_);
        else
            py_.emplace(fn, where);
    }
    SwitchStateMask gate(double t) const {
        if (native_) return native_(t);
        py::gil_scoped_acquire lock;
        SwitchStateMask m = tarvex_kernel_bindings::returned_mask(py_->gate(t), where_);
        topology::check_mask_width(m, width_, where_);
        return m;
    }
    bool knows_edges() const noexcept { return edges_ != nullptr || (py_ && py_->knows_edges()); }
    double next_edge_after(double t) const {
        if (edges_) return edges_->next_edge_after(t);
        if (!py_ || !py_->knows_edges()) return std::numeric_limits<double>::infinity();
        py::gil_scoped_acquire lock;
        return py_->next_edge_after(t);
    }

private:
    solver::SwitchScheduleFn native_;
    const sources::EdgeSchedule* edges_ = nullptr;  // inside native_ (shared, immutable)
    std::optional<PythonSwitchFn> py_;               // any other callable
    std::uint64_t width_;
    const char* where_;
};

// ---- Results ---------------------------------------------------------------------------------------------------

py::object mask_to_py(const SwitchStateMask& m) { return py::cast(m); }
py::object mask_to_py(const PyMask& m) { return PythonSystem::shown(m); }

// The result of a long run takes seconds to convert: its pieces are converted between looks for pending signals,
// so that Ctrl-C stops the conversion as it stops the run (the KeyboardInterrupt drops the result).
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}
constexpr std::size_t kRowsBetweenLooks = 4096;

// The values as an array of the given shape, moved a chunk (a mebibyte) at a time: each chunk is freed once
// copied, so that neither the copy nor the release of gigabytes keeps a signal waiting.
py::array_t<double> array_of(dsed::ChunkedStore<double>& values, std::vector<py::ssize_t> shape) {
    py::array_t<double> a(std::move(shape));
    double* p = a.mutable_data();
    values.drain([&](const double* chunk, std::size_t n) {
        p = std::copy(chunk, chunk + n, p);
        check_signals();
    });
    return a;
}

// Takes the samples out of r.
template <class Mask>
py::dict result_dict(dsed::PedRunResult<Mask>& r, bool with_auto_counters) {
    const auto ns = static_cast<py::ssize_t>(r.num_samples());
    const auto nc = static_cast<py::ssize_t>(ns > 0 ? r.state_size : 0);
    py::array_t<double> times = array_of(r.times, {ns});
    py::array_t<double> states = array_of(r.states, {ns, nc});
    py::dict d;
    d["times"] = times;
    d["states"] = states;
    d["n_accept"] = py::int_(r.n_accept);
    d["n_reject"] = py::int_(r.n_reject);
    d["n_events"] = py::int_(r.n_events);
    if (with_auto_counters) {
        d["n_rk45_steps"] = py::int_(r.n_rk45_steps);
        d["n_bdf2_steps"] = py::int_(r.n_bdf2_steps);
    }
    d["cpu_time_seconds"] = py::float_(r.cpu_time_seconds);
    // Thousands of entries in a switching run: the keys are made once, and each entry is filled in place.
    const py::str k_t("t"), k_name("name"), k_type("predicate_type"), k_integrator("integrator_used"),
        k_old("old_mask"), k_new("new_mask");
    py::list log(r.event_log.size());
    std::size_t i = 0;
    for (const auto& e : r.event_log) {
        py::dict ed;
        ed[k_t] = py::float_(e.t);
        ed[k_name] = py::str(e.name);
        ed[k_type] = py::int_(e.predicate_type);
        if (with_auto_counters) ed[k_integrator] = py::int_(e.integrator_used);
        ed[k_old] = mask_to_py(e.old_mask);
        ed[k_new] = mask_to_py(e.new_mask);
        log[i++] = std::move(ed);
        if (i % kRowsBetweenLooks == 0) check_signals();
    }
    d["event_log"] = log;
    return d;
}

// Written row by row into the array, which is made once the first row gives the width; the masks are freed as
// the rows pass them.
py::array_t<double> states_full(dsed::CircuitAdapter& ad, dsed::PedRunResult<SwitchStateMask>& r) {
    py::array_t<double> a;
    double* p = nullptr;
    const bool any = ad.for_each_full_state(r, [&](std::size_t j, const Eigen::VectorXd& full) {
        if (j == 0) {
            a = py::array_t<double>({static_cast<py::ssize_t>(r.num_samples()), static_cast<py::ssize_t>(full.size())});
            p = a.mutable_data();
        }
        p = std::copy(full.data(), full.data() + full.size(), p);
        if ((j + 1) % kRowsBetweenLooks == 0) {
            r.masks.drop_before(j);  // row j + 1 compares its mask with mask j
            check_signals();
        }
    });
    return any ? a : py::array_t<double>(0);
}

// Freeing the gigabytes a long run stored takes longer than a stop may: on a thread of its own. Only for values
// that hold no Python object.
template <class T>
void release_in_background(T&& value) {
    auto owned = std::make_unique<std::decay_t<T>>(std::move(value));
    try {
        std::thread([v = std::move(owned)]() mutable { v.reset(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: freed here, with the lambda that held it.
    }
}

// ---- The adapter as Python holds it ----------------------------------------------------------------------------

// With the b_extra_fn object it was made with: a run holds the chain of a block chain's callable there.
struct PyCircuitAdapter : dsed::CircuitAdapter {
    PyCircuitAdapter(builder::CircuitBuilder& b, pwl::PwlStateSpaceCache& cache, BExtraFn fn, py::object fn_obj)
        : dsed::CircuitAdapter(b.graph(), b.pool(), cache, std::move(fn)), b_extra_obj(std::move(fn_obj)) {}

    py::object b_extra_obj;
};

// ---- Memory ----------------------------------------------------------------------------------------------------

// The longest step of each run and the arguments that set it: a switch source that announces no edges ends every
// step at a poll, a tenth of that step on.
template <class S, class W>
std::pair<double, const char*> longest_step(const dsed::PEDSimulator<S, W>& sim, bool polled) {
    return {polled ? 0.1 * sim.dt_max : sim.dt_max, "dt_max"};
}
template <class S, class W>
std::pair<double, const char*> longest_step(const dsed::PEDSimulatorBDF2<S, W>& sim, bool polled) {
    return {polled ? 0.1 * sim.h_fixed : sim.h_fixed, "h_fixed"};
}
template <class S, class W>
std::pair<double, const char*> longest_step(const dsed::PEDSimulatorAuto<S, W>& sim, bool polled) {
    if (polled) return {0.1 * sim.dt_max, "dt_max"};
    return {std::max(sim.dt_max, sim.h_bdf2), "dt_max or h_bdf2"};
}

std::uint64_t mask_bytes(const SwitchStateMask& m) {
    return sizeof(SwitchStateMask) + (m.num_words > 2 ? 8 * m.num_words : 0);
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// What a run's samples take: each stored sample holds its time, its state and its mask, and the arrays the run
// returns them in (times, states and, for a builder run, the full states) are made while the stored samples are
// still held. A run nothing but Ctrl-C ends stores at least one sample per store_every steps of the longest step:
// refused before the first step when those cannot fit.
class StoreMemory {
public:
    StoreMemory(const char* who, std::uint64_t width, std::uint64_t stored_per_sample,
                std::uint64_t returned_per_sample, std::uint64_t least, const char* step, bool polled,
                bool per_mode_matrices, std::uint64_t unknowns)
        : who_(who), width_(width), stored_(stored_per_sample), returned_(returned_per_sample), least_(least),
          per_mode_(per_mode_matrices), unknowns_(unknowns),
          remedy_(fmt::format("it stores at least one sample per store_every steps of at most {}{}: raise store_every "
                              "or {}, or shorten t_end",
                              polled ? "a tenth of " : "", step, step)) {}

    void require() const {
        solver::require_store_memory(who_, least_, static_cast<std::int64_t>(width_),
                                     saturating_product(least_, stored_ + returned_),
                                     "with their times, masks and the arrays they are returned in", remedy_.c_str());
    }
    [[noreturn]] void ran_out_storing(const dsed::StoreMemoryError& e) const {
        throw solver::SampleMemoryError(fmt::format(
            "{}: memory ran out {} at t = {}, after {} samples of {} values each ({} bytes with their times and "
            "masks) and {} events; {}",
            who_, e.event ? "logging the event" : "storing the sample", e.t, e.samples, width_,
            saturating_product(e.samples, stored_), e.events,
            e.event ? "the run logs every gate edge and diode commutation: shorten t_end" : remedy_.c_str()));
    }
    // The store names its own failures (ran_out_storing): this one is the run's working memory; a builder run's
    // is chiefly the dense matrices it keeps for every switch state it visits, a Python system's is its own.
    [[noreturn]] void ran_out_in_run() const {
        if (!per_mode_)
            throw solver::SampleMemoryError(fmt::format(
                "{}: memory ran out in the run's working memory for its {} states, not in its samples; the {} "
                "samples it stores at the least take {} bytes with their times, masks and the arrays they are "
                "returned in",
                who_, width_, least_, saturating_product(least_, stored_ + returned_)));
        // Extracting a switch state's equations works on dense matrices over all the circuit's unknowns; where
        // those far outnumber the states, that is what ran out, not the states' own matrices.
        if (unknowns_ > 2 * width_)
            throw solver::SampleMemoryError(fmt::format(
                "{}: memory ran out in the run's working matrices, not in its samples: extracting the equations of "
                "each switch state it visits takes dense {}-by-{} matrices over the circuit's {} unknowns ({} bytes "
                "each), while its state has only {} value(s); the {} samples it stores at the least take {} "
                "bytes with their times, masks and the arrays they are returned in. For a circuit of this many nodes "
                "use run_transient, whose sparse factors grow with the circuit's connections",
                who_, unknowns_, unknowns_, unknowns_, saturating_product(8 * unknowns_, unknowns_), width_, least_,
                saturating_product(least_, stored_ + returned_)));
        throw solver::SampleMemoryError(fmt::format(
            "{}: memory ran out in the run's working matrices, not in its samples: it keeps dense {}-by-{} matrices "
            "({} bytes each) for every switch state it visits; the {} samples it stores at the least take {} bytes "
            "with their times, masks and the arrays they are returned in. For a circuit of this many states use "
            "run_transient, whose sparse factors grow with the circuit's connections",
            who_, width_, width_, saturating_product(8 * width_, width_), least_,
            saturating_product(least_, stored_ + returned_)));
    }
    [[noreturn]] void ran_out_returning(std::uint64_t samples) const {
        throw solver::SampleMemoryError(fmt::format(
            "{}: memory ran out making the arrays of the {} samples of {} values each the run stored ({} bytes with "
            "their times, masks and the arrays); {}",
            who_, samples, width_, saturating_product(samples, stored_ + returned_), remedy_));
    }
    // sim.run(x0, t_end), with memory that runs out named.
    template <class Sim>
    auto run(Sim& sim, const Eigen::VectorXd& x0, double t_end) const {
        try {
            return sim.run(x0, t_end);
        } catch (const dsed::StoreMemoryError& e) {
            ran_out_storing(e);
        } catch (const std::bad_alloc&) {
            ran_out_in_run();
        }
    }
    // Runs the conversion `make`; memory that runs out there (a NumPy array, a C++ buffer) is named.
    template <class Make>
    auto returning(std::uint64_t samples, Make&& make) const {
        try {
            return make();
        } catch (const std::bad_alloc&) {
            ran_out_returning(samples);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_MemoryError)) throw;
            ran_out_returning(samples);
        }
    }

private:
    const char* who_;
    std::uint64_t width_;
    std::uint64_t stored_;
    std::uint64_t returned_;
    std::uint64_t least_;
    bool per_mode_;  // a builder run: dense matrices for every switch state it visits
    std::uint64_t unknowns_;  // a builder run's circuit unknowns, over which each extraction works densely
    std::string remedy_;
};

// The memory of sim's run from x0 to t_end, whose masks take mask_size bytes each and whose samples are returned
// with full_width more values each.
template <class Sim>
StoreMemory store_memory(const char* who, const Sim& sim, const Eigen::VectorXd& x0, double t_end, bool polled,
                         std::uint64_t mask_size, std::uint64_t full_width, bool builder) {
    const auto [step, step_name] = longest_step(sim, polled);
    const auto n = static_cast<std::uint64_t>(x0.size());
    return StoreMemory(who, n, 8 * (1 + n) + mask_size, 8 * (1 + n + full_width),
                       dsed::least_stored_samples(t_end, step, sim.store_every), step_name, polled, builder,
                       full_width);
}

// ---- Runs ------------------------------------------------------------------------------------------------------

using PyPed = dsed::PEDSimulator<PythonSystem, KeptSwitchFn>;
using PyBdf2 = dsed::PEDSimulatorBDF2<PythonSystem, KeptSwitchFn>;
using PyAuto = dsed::PEDSimulatorAuto<PythonSystem, KeptSwitchFn>;
using NatPed = dsed::PEDSimulator<dsed::CircuitAdapter, SwitchSource>;
using NatBdf2 = dsed::PEDSimulatorBDF2<dsed::CircuitAdapter, SwitchSource>;
using NatAuto = dsed::PEDSimulatorAuto<dsed::CircuitAdapter, SwitchSource>;

// The settings every adaptive run (explicit and automatic) takes.
template <class Sim>
void set_adaptive(Sim& sim, double rtol, double atol, double dt_init, double dt_max, std::uint64_t store_every) {
    sim.controller.rtol = rtol;
    sim.controller.atol = atol;
    sim.dt_init = dt_init;
    sim.dt_max = dt_max;
    sim.store_every = store_every;
}

// A run over a Python system, holding the chains of its callables; configure(sim) sets the run's settings.
template <class Sim, class Configure, class... SimArgs>
py::dict run_python(const char* who, const py::object& system, const py::object& switch_fn, const py::object& x0_arg,
                    double t_end, bool auto_counters, Configure configure, SimArgs... sim_args) {
    const std::string switch_what = fmt::format("{}: switch_fn", who);
    ChainCallables chains;
    chains.add(switch_fn, who, "switch_fn");
    PythonSystem sys(system, who, chains);
    const Eigen::VectorXd x0 = initial_state(x0_arg, who);
    sys.set_state_size(x0.size());
    PythonSwitchFn switches(switch_fn, switch_what);
    const bool polled = !dsed::announces_edges(switches);
    Sim sim(sys, KeptSwitchFn(std::move(switches), sys), sim_args...);
    configure(sim);
    chains.warn(who);
    const StoreMemory memory = store_memory(who, sim, x0, t_end, polled, sizeof(PyMask), 0, false);
    memory.require();
    dsed::PedRunResult<PyMask> r = memory.run(sim, x0, t_end);
    return memory.returning(r.num_samples(), [&] { return result_dict(r, auto_counters); });
}

py::dict run_ped_native(const py::object& system, const py::object& switch_fn, const py::object& x0_arg, double t_end,
                        double rtol, double atol, double dt_init, double dt_max, std::uint64_t store_every) {
    return run_python<PyPed>("run_ped_native", system, switch_fn, x0_arg, t_end, false, [&](PyPed& sim) {
        set_adaptive(sim, rtol, atol, dt_init, dt_max, store_every);
    });
}

py::dict run_bdf2_native(const py::object& system, const py::object& switch_fn, const py::object& x0_arg,
                         double t_end, double h_fixed, std::uint64_t store_every) {
    return run_python<PyBdf2>("run_bdf2_native", system, switch_fn, x0_arg, t_end, false, [&](PyBdf2& sim) {
        sim.h_fixed = h_fixed;
        sim.store_every = store_every;
    });
}

py::dict run_auto_native(const py::object& system, const py::object& switch_fn, const py::object& x0_arg,
                         double t_end, double rtol, double atol, double dt_init, double dt_max, double h_bdf2,
                         double stiffness_threshold, std::uint64_t store_every) {
    return run_python<PyAuto>(
        "run_auto_native", system, switch_fn, x0_arg, t_end, true,
        [&](PyAuto& sim) {
            set_adaptive(sim, rtol, atol, dt_init, dt_max, store_every);
            sim.h_bdf2 = h_bdf2;
        },
        stiffness_threshold);
}

// The BDF2 and automatic runs decide no diode: each piecewise-linear diode conducts exactly while the schedule
// sets its bit. Said once per run, naming them.
void warn_schedule_driven_diodes(const char* who, const dsed::CircuitAdapter& ad) {
    const solver::DiodeEventState diodes(ad.graph(), ad.pool());
    if (diodes.empty()) return;
    std::string names;
    for (const solver::DiodeEventEntry& e : diodes.entries())
        names += fmt::format("{}{}", names.empty() ? "" : ", ", pwl::branch_label(ad.graph(), e.branch_id));
    runtime_warning(fmt::format(
        "{}: switch_fn drives the bits of the piecewise-linear diodes {}; this run decides no diode, so each "
        "conducts exactly while switch_fn sets its bit, in either direction. run_ped_native_builder, or the "
        "fixed-step run_transient, turns them on and off by their voltage and current.",
        who, names));
}

// A run over the builder adapter: the adapter, then the chains of the run's callables, held before any check reads
// them; the run itself goes without the interpreter lock, holding the circuit so that no adder changes it
// meanwhile. configure(sim) sets the run's settings.
template <class Sim, class Configure, class... SimArgs>
py::dict run_builder(const char* who, PyCircuitAdapter& ad, const py::object& switch_fn, const py::object& x0_arg,
                     double t_end, bool auto_counters, Configure configure, SimArgs... sim_args) {
    const dsed::AdapterUseGuard<dsed::CircuitAdapter> hold(ad);
    const std::string switch_where = fmt::format("{}: switch_fn", who);  // kept by the switch source
    ChainCallables chains;
    chains.add(switch_fn, who, "switch_fn");
    chains.add(ad.b_extra_obj, who, "the adapter's b_extra_fn");
    SwitchSource switches(switch_fn, ad.graph().num_switches(), switch_where.c_str());
    const bool polled = !dsed::announces_edges(switches);
    const Eigen::VectorXd x0 = initial_state(x0_arg, who);
    Sim sim(ad, std::move(switches), sim_args...);
    configure(sim);
    chains.warn(who);
    const StoreMemory memory =
        store_memory(who, sim, x0, t_end, polled, mask_bytes(SwitchStateMask(ad.graph().num_switches())),
                     static_cast<std::uint64_t>(ad.pool().state_size(ad.graph())), true);
    memory.require();
    // Ctrl-C ends the run as a stop request does, so that its samples are released off the caller's path.
    std::exception_ptr interrupt;
    sim.should_continue = [&interrupt, poll = InterruptPoll({})]() mutable {
        try {
            return poll();
        } catch (...) {
            interrupt = std::current_exception();
            return false;
        }
    };
    dsed::PedRunResult<SwitchStateMask> r;
    {
        const pwl::PoolUseGuard hold_pool(ad.pool());
        py::gil_scoped_release unlocked;
        r = memory.run(sim, x0, t_end);
    }
    try {
        if (interrupt) std::rethrow_exception(interrupt);
        const std::uint64_t samples = r.num_samples();
        py::array_t<double> full = memory.returning(samples, [&] { return states_full(ad, r); });
        py::dict d = memory.returning(samples, [&] { return result_dict(r, auto_counters); });
        d["states_full"] = full;
        return d;
    } catch (...) {
        release_in_background(std::move(r));
        throw;
    }
}

py::dict run_ped_native_builder(PyCircuitAdapter& ad, const py::object& switch_fn, const py::object& x0_arg,
                                double t_end, double rtol, double atol, double dt_init, double dt_max,
                                std::uint64_t store_every, bool enable_event_projection) {
    return run_builder<NatPed>("run_ped_native_builder", ad, switch_fn, x0_arg, t_end, false, [&](NatPed& sim) {
        set_adaptive(sim, rtol, atol, dt_init, dt_max, store_every);
        sim.enable_event_projection = enable_event_projection;
        dsed::install_diode_tracking(sim, ad);
    });
}

py::dict run_bdf2_native_builder(PyCircuitAdapter& ad, const py::object& switch_fn, const py::object& x0_arg,
                                 double t_end, double h_fixed, std::uint64_t store_every) {
    static constexpr const char* who = "run_bdf2_native_builder";
    return run_builder<NatBdf2>(who, ad, switch_fn, x0_arg, t_end, false, [&](NatBdf2& sim) {
        sim.h_fixed = h_fixed;
        sim.store_every = store_every;
        warn_schedule_driven_diodes(who, ad);
    });
}

py::dict run_auto_native_builder(PyCircuitAdapter& ad, const py::object& switch_fn, const py::object& x0_arg,
                                 double t_end, double rtol, double atol, double dt_init, double dt_max, double h_bdf2,
                                 double stiffness_threshold, std::uint64_t store_every) {
    static constexpr const char* who = "run_auto_native_builder";
    return run_builder<NatAuto>(
        who, ad, switch_fn, x0_arg, t_end, true,
        [&](NatAuto& sim) {
            set_adaptive(sim, rtol, atol, dt_init, dt_max, store_every);
            sim.h_bdf2 = h_bdf2;
            warn_schedule_driven_diodes(who, ad);
        },
        stiffness_threshold);
}

// The adapter's queries while a run uses it would move the run's mask and entry under it; the reads that move
// nothing (read_only) stay open to the run's own callbacks.
template <class A>
A& require_idle(A& a, const char* op, bool read_only = false) {
    if (read_only ? a.in_use_elsewhere() : a.in_use())
        throw std::runtime_error(fmt::format("_NativeCircuitBuilderAdapter.{}: the adapter is in use by a running "
                                             "simulation; call it between runs, not during one",
                                             op));
    return a;
}

std::unique_ptr<PyCircuitAdapter> make_adapter(builder::CircuitBuilder& b, pwl::PwlStateSpaceCache& cache,
                                               const py::object& b_extra_fn) {
    dsed::CircuitAdapter::BExtraFn fn;
    if (!b_extra_fn.is_none()) {
        if (!PyCallable_Check(b_extra_fn.ptr()))
            throw py::type_error("_NativeCircuitBuilderAdapter: b_extra_fn must be callable or None");
        fn = [f = b_extra_fn](double t) {
            py::gil_scoped_acquire lock;
            return callback_array<Eigen::VectorXd>(f(t), "_NativeCircuitBuilderAdapter: b_extra_fn",
                                                   "a 1-D float64 vector");
        };
    }
    return std::make_unique<PyCircuitAdapter>(b, cache, std::move(fn), b_extra_fn);
}

}  // namespace

// What every run says of switch_fn.
#define SWITCH_FN_NOTE                                                                                               \
    " switch_fn must be a function of t alone: a run also calls it at times before earlier calls, to locate a gate " \
    "change between two polls by bisection. A block chain's callable (make_chain_switch_fn, make_b_extra_fn) is "    \
    "called like any other and reads the chain as it stands: the engine steps no chain (RuntimeWarning)."

// What every builder run reads in x0 and returns.
#define X0_ORDER                                                                                                    \
    "\n\nx0 is the initial state in the adapter's order (its n_state entries): one voltage per linear capacitor "  \
    "in the order the capacitors were added (for a capacitor to ground, the voltage of its other node whichever "   \
    "way round it was added; between two nodes, the voltage of the node later in state_var_names() minus the "      \
    "earlier one), then one current per linear inductor in the order the inductors were added (flowing from "       \
    "n_pos to n_neg). Times are in seconds; simulated time starts at 0, and a t_end <= 0 returns sample 0 alone.\n\n" \
    "Returns a dict: times (1-D array, s), states (the adapter's states per sample, in x0's order), states_full "   \
    "(every entry of the builder's state_var_names() per sample: node voltages and branch currents), n_accept and " \
    "n_reject (steps), n_events (gate edges and diode commutations), cpu_time_seconds, and event_log (one dict per " \
    "event: t, name, predicate_type, old_mask, new_mask). A sample is recorded after every step (every "            \
    "store_every-th): "

// How the BDF2 steps begin.
#define BDF2_START                                                                                                   \
    " The BDF2 steps of each mask (and of the run) begin with two one-step steps that are L-stable and second "    \
    "order like BDF2: a mode far faster than the step is damped at once rather than reflected past its new "     \
    "equilibrium."

// How the adaptive builder runs space their samples.
#define ADAPTIVE_SAMPLES                                                                                             \
    "a step ends at the next gate edge or after dt_max, whichever comes first (after 0.1·dt_max for a switch_fn "   \
    "without next_edge_after), so dt_max (default 1e-5 s) also sets the output spacing: 0.1 ms of a 100 kHz PWM "  \
    "gives 21 samples. Lower dt_max for a finer output."

void init_module(py::module_& m) {
    m.def("run_ped_native", &run_ped_native,
          "Event-driven run (Dormand-Prince 5(4) with a PI step controller, landing on every gate edge) over a "
          "Python system object with A_matrix(), b_vector(t), rhs(t, x), current_mask() and set_mask(mask); "
          "switch_fn(t) gives the mask (masks compare with ==, NumPy arrays by value; a mask unequal to itself, "
          "one holding NaN, is a ValueError). The run keeps a copy of each mask's value, so switch_fn may return "
          "one object changed in place: when a poll changes the object the system holds, set_mask is given a "
          "copy of the mask in force, and the event log shows each mask as it was at its event. Returns a dict "
          "with times, states, n_accept, n_reject, n_events, cpu_time_seconds and event_log (as "
          "run_ped_native_builder, without states_full). Simulated time starts at 0; a t_end <= 0 returns sample "
          "0 alone." SWITCH_FN_NOTE,
          py::arg("system"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("rtol") = 1e-6,
          py::arg("atol") = 1e-9, py::arg("dt_init") = 1e-9, py::arg("dt_max") = 1e-5, py::arg("store_every") = 1);
    m.def("run_bdf2_native", &run_bdf2_native,
          "Event-driven run with fixed-step implicit BDF2 over a Python system object (as run_ped_native): steps "
          "of h_fixed seconds, shortened only to land on gate edges." BDF2_START " A switch_fn without "
          "next_edge_after is polled every 0.1·h_fixed, and its steps end at the polls. "
          "Returns a dict with times, states, n_accept, n_reject, n_events, cpu_time_seconds and event_log."
          SWITCH_FN_NOTE,
          py::arg("system"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("h_fixed") = 1e-6,
          py::arg("store_every") = 1);
    m.def("run_auto_native", &run_auto_native,
          "Event-driven run over a Python system object (as run_ped_native) choosing per mode: BDF2 (step "
          "h_bdf2) where the mode is stiff (spectral radius times dt_max above stiffness_threshold), Dormand-Prince "
          "elsewhere." BDF2_START " Returns the dict of run_ped_native plus n_rk45_steps and n_bdf2_steps."
          SWITCH_FN_NOTE,
          py::arg("system"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("rtol") = 1e-6,
          py::arg("atol") = 1e-9, py::arg("dt_init") = 1e-9, py::arg("dt_max") = 1e-5, py::arg("h_bdf2") = 1e-6,
          py::arg("stiffness_threshold") = 10.0, py::arg("store_every") = 1);

    using Ad = PyCircuitAdapter;
    py::class_<Ad>(m, "_NativeCircuitBuilderAdapter",
                   "Switched LTI view dx/dt = A(mask)·x + b(t) of a CircuitBuilder circuit, for the native "
                   "event-driven runs (run_ped_native_builder and the others ending in _builder). "
                   "_NativeCircuitBuilderAdapter(builder, cache, b_extra_fn=None): the cache needs no build; "
                   "b_extra_fn(t) adds a source vector (a block chain's make_b_extra_fn gives the chain's injections as they "
                   "stand: the runs step no chain). The state "
                   "x holds one voltage per linear capacitor, then one current per linear inductor (see "
                   "run_ped_native_builder for the order and signs). Keeps the builder and the cache alive.")
        .def(py::init(&make_adapter), py::arg("builder"), py::arg("cache"), py::arg("b_extra_fn") = py::none(),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def(
            "set_mask",
            [](Ad& a, const SwitchStateMask& m) {
                require_idle(a, "set_mask");
                a.set_mask(m);
            },
            "Set the active mask. Subsequent A_matrix / b_vector / rhs queries resolve against this mask (cached "
            "lazily).",
            py::arg("mask"), py::pos_only())
        .def(
            "current_mask", [](const Ad& a) { return require_idle(a, "current_mask", true).current_mask(); },
            "Return the currently-active mask.")
        .def(
            "A_matrix", [](Ad& a) { return require_idle(a, "A_matrix").A_matrix(); },
            "Continuous-time A matrix for the active mask.")
        .def(
            "b_vector", [](Ad& a, double t) { return require_idle(a, "b_vector").b_vector(t); },
            "Continuous-time b vector at time `t` (DC + sine + PWM + pulse + user-supplied overlay).", py::arg("t"))
        .def(
            "rhs",
            [](Ad& a, double t, const py::object& x) {
                require_idle(a, "rhs");
                return a.rhs(t, argument_array<Eigen::VectorXd>(x, "_NativeCircuitBuilderAdapter.rhs: x",
                                                                "a 1-D float64 vector"));
            },
            "Continuous-time RHS: dx/dt = A\xC2\xB7x + b(t).", py::arg("t"), py::arg("x"))
        .def_property_readonly(
            "n_state", [](Ad& a) { return require_idle(a, "n_state").n_state(); },
            "Number of continuous-time state variables for the currently-active mask: one per linear capacitor, "
            "then one per linear inductor (the length and order of x0 for the builder runs). Triggers a mask "
            "resolution if not already cached, so a mask must be set first (RuntimeError 'current_mask not set' "
            "otherwise).")
        .def_property_readonly(
            "has_dynamic_sources", [](const Ad& a) { return a.has_dynamic_sources; },
            "Whether any time-varying source is present. Determined once at construction by probing "
            "compute_*_b_extra.")
        .def_property_readonly(
            "num_cached_masks", [](const Ad& a) { return require_idle(a, "num_cached_masks", true).num_cached_masks(); },
            "Number of distinct masks resolved (and thus cached) so far. Useful for tests + diagnostics.");

    m.def("run_ped_native_builder", &run_ped_native_builder,
          "Event-driven run over a _NativeCircuitBuilderAdapter, without the interpreter in the inner loop: "
          "exact steps between events for DC and sine sources, Dormand-Prince 5(4) steps to rtol/atol otherwise. "
          "switch_fn(t) drives the switches (a native schedule such as NativePwm2Switch gives its gate edges, "
          "which the run lands on). The run tracks the piecewise-linear diodes itself: each turns on when its "
          "voltage reaches V_th and off when its current falls to zero, located as events, and every event "
          "projects the state onto the new mode's slow manifold (enable_event_projection=False keeps the state "
          "as it is). Modes that decay faster than 100/dt_max are held at their quasi-steady value between "
          "events (unless slower modes would carry a state back within their decay), so a diode's idle mode "
          "after a turn-off (discontinuous conduction) costs no tiny steps."
          SWITCH_FN_NOTE X0_ORDER ADAPTIVE_SAMPLES,
          py::arg("adapter"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("rtol") = 1e-6,
          py::arg("atol") = 1e-9, py::arg("dt_init") = 1e-9, py::arg("dt_max") = 1e-5, py::arg("store_every") = 1,
          py::arg("enable_event_projection") = true);
    m.def("run_bdf2_native_builder", &run_bdf2_native_builder,
          "Event-driven run with fixed-step implicit BDF2 over a _NativeCircuitBuilderAdapter: steps of h_fixed "
          "seconds, shortened only to land on gate edges." BDF2_START " Tracks no diodes: the diode bits of the mask are those switch_fn "
          "returns, and a circuit with piecewise-linear diodes gets a RuntimeWarning naming them (the explicit "
          "run_ped_native_builder decides them)." SWITCH_FN_NOTE X0_ORDER
          "a step ends at the next gate edge or after h_fixed, whichever comes first (a switch_fn without "
          "next_edge_after is polled every 0.1·h_fixed and its steps end at the polls), so h_fixed (default 1e-6 s) "
          "also sets the output spacing.",
          py::arg("adapter"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("h_fixed") = 1e-6,
          py::arg("store_every") = 1);
    m.def("run_auto_native_builder", &run_auto_native_builder,
          "Event-driven run over a _NativeCircuitBuilderAdapter choosing per mode between Dormand-Prince and "
          "BDF2 (step h_bdf2 where the mode is stiff: spectral radius times dt_max above stiffness_threshold); "
          "the dict also holds n_rk45_steps and n_bdf2_steps." BDF2_START " "
          "Tracks no diodes: the diode bits of the mask are those switch_fn returns, and a circuit with "
          "piecewise-linear diodes gets a RuntimeWarning naming them (the explicit run_ped_native_builder decides "
          "them)." SWITCH_FN_NOTE X0_ORDER
          "a step ends at the next gate edge or after dt_max in a mode that Dormand-Prince integrates (h_bdf2 in "
          "a stiff one), whichever comes first (a switch_fn without next_edge_after is polled every 0.1·dt_max), "
          "so these steps also set the output spacing.",
          py::arg("adapter"), py::arg("switch_fn"), py::arg("x0"), py::arg("t_end"), py::arg("rtol") = 1e-6,
          py::arg("atol") = 1e-9, py::arg("dt_init") = 1e-9, py::arg("dt_max") = 1e-5, py::arg("h_bdf2") = 1e-6,
          py::arg("stiffness_threshold") = 10.0, py::arg("store_every") = 1);
}

#undef ADAPTIVE_SAMPLES
#undef BDF2_START
#undef X0_ORDER
#undef SWITCH_FN_NOTE

}  // namespace tarvex_dsed_bindings
