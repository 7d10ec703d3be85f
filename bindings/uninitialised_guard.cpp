// An instance made by __new__ alone (or by a pickle stream that ends before its state) holds no native value.
// pybind11 lends such an instance freshly allocated, unconstructed memory the first time it is used (its type's
// operator_new hook, which nothing else calls), and every member then reads garbage. Each class of the module
// gets a hook that refuses instead, so any use of the instance, as self or as an argument, raises TypeError.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

// The hook gets only a size, so each class has a hook of its own that knows its name.
constexpr std::size_t kGuardSlots = 256;
std::array<std::string, kGuardSlots> g_guarded_names;

[[noreturn]] void raise_uninitialised(const std::string& qualified_name) {
    throw py::type_error(fmt::format(
        "{} object is not initialised: it was made by __new__ without __init__ (or by a pickle that ended "
        "before its state) and holds no value",
        qualified_name));
}

template <std::size_t I>
void* refuse_uninitialised(std::size_t) {
    raise_uninitialised(g_guarded_names[I]);
}

using OperatorNew = void* (*)(std::size_t);

template <std::size_t... I>
constexpr std::array<OperatorNew, sizeof...(I)> make_guards(std::index_sequence<I...>) {
    return {&refuse_uninitialised<I>...};
}

constexpr std::array<OperatorNew, kGuardSlots> kGuards = make_guards(std::make_index_sequence<kGuardSlots>{});

// A class registered again (by a second interpreter) keeps the slot its name already has.
OperatorNew guard_for(const std::string& name) {
    for (std::size_t k = 0; k < kGuardSlots; ++k) {
        if (g_guarded_names[k] == name) return kGuards[k];
        if (g_guarded_names[k].empty()) {
            g_guarded_names[k] = name;
            return kGuards[k];
        }
    }
    throw std::runtime_error(fmt::format("uninitialised-instance guard: more than {} classes", kGuardSlots));
}

std::string qualified_name(PyTypeObject* type) {
    const auto t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
    return py::str(t.attr("__module__")).cast<std::string>() + "." + py::str(t.attr("__qualname__")).cast<std::string>();
}

void guard(py::detail::type_info* tinfo, const std::string& module_name) {
    if (tinfo == nullptr || tinfo->type == nullptr) return;
    const auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(tinfo->type));
    if (!py::hasattr(type, "__module__") || py::str(type.attr("__module__")).cast<std::string>() != module_name)
        return;
    tinfo->operator_new = guard_for(qualified_name(tinfo->type));
    guard_instance_setup(tinfo);
}

}  // namespace

bool holds_no_value(py::handle src, const std::type_info& type) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(type);
    if (tinfo == nullptr || !PyObject_TypeCheck(src.ptr(), tinfo->type)) return false;
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(tinfo, false);
    // (A value_and_holder tests true only when its value is set.)
    return v_h.inst != nullptr && !v_h.holder_constructed() && v_h.value_ptr() == nullptr;
}

void refuse_if_uninitialised(py::handle src, const std::type_info& type) {
    if (holds_no_value(src, type)) raise_uninitialised(qualified_name(py::detail::get_type_info(type)->type));
}

void guard_uninitialised_instances(py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__")).cast<std::string>();
    std::vector<py::detail::type_info*> types;
    py::detail::with_internals([&](py::detail::internals& internals) {
        for (auto& entry : internals.registered_types_cpp) types.push_back(entry.second);
    });
    for (auto& entry : py::detail::get_local_internals().registered_types_cpp) types.push_back(entry.second);
    for (auto* tinfo : types) guard(tinfo, module_name);
}

}  // namespace tarvex_kernel_bindings
