#pragma once
// Read-write fields of the small record classes. The binding library's own setter reports a value it cannot convert
// as "(): incompatible function arguments", naming neither the class nor the field; these name both and the type
// the field takes. They accept what the library's setter accepts (its converting pass).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "bindings/python_callbacks.hpp"

namespace tarvex_kernel_bindings {

// "a float", "an int from 0 to 4294967295", "a bool", "a str", or the Python class a field of class type takes.
template <class D>
std::string field_type_words() {
    if constexpr (std::is_same_v<D, bool>) {
        return "a bool";
    } else if constexpr (std::is_floating_point_v<D>) {
        return "a float";
    } else if constexpr (std::is_integral_v<D>) {
        return fmt::format("an int from {} to {}", std::numeric_limits<D>::min(), std::numeric_limits<D>::max());
    } else if constexpr (std::is_same_v<D, std::string>) {
        return "a str";
    } else {
        return "a " + pybind11::str(pybind11::type::of<D>().attr("__name__")).template cast<std::string>();
    }
}

// The getter of field `pm`, as the library's read-write field has it.
template <class C, class D>
auto field_getter(D C::*pm) {
    return [pm](const C& c) -> const D& { return c.*pm; };
}

// `value` as field `name` of `owner` takes it: what does not convert raises TypeError "{owner}.{name} takes {type},
// got {value's type} {value}".
template <class D>
D field_value(const std::string& owner, const char* name, pybind11::handle value) {
    pybind11::detail::make_caster<D> caster;
    if (!caster.load(value, true)) {
        PyErr_Clear();
        std::string shown;
        try {
            shown = pybind11::repr(value).cast<std::string>();
        } catch (pybind11::error_already_set&) {
            shown = "(whose repr failed)";  // the value's own error is not the one to report
        }
        if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
        raise_type_error(
            fmt::format("{}.{} takes {}, got {} {}", owner, name, field_type_words<D>(), py_type_name(value), shown));
    }
    // A copy: for a class, the caster refers to the Python object's own value, which is not to be moved from.
    return pybind11::detail::cast_op<D>(caster);
}

// The setter of field `name` (`pm`), naming the class, the field and the type when a value does not convert.
template <class C, class D>
auto field_setter(const char* name, D C::*pm) {
    return [pm, name](C& c, pybind11::handle value) {
        // The class's name is looked up only for the error: a value that converts costs one conversion.
        pybind11::detail::make_caster<D> caster;
        if (caster.load(value, true)) {
            c.*pm = pybind11::detail::cast_op<D>(caster);
            return;
        }
        PyErr_Clear();
        c.*pm = field_value<D>(pybind11::str(pybind11::type::of<C>().attr("__name__")), name, value);
    };
}

}  // namespace tarvex_kernel_bindings
