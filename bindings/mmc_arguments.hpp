#pragma once
// Argument handling shared by the MMC bindings: the string selectors and the state arrays updated in place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "control/mmc.hpp"

namespace tarvex_kernel_bindings::mmc_args {

// Each selector recognises one exact text; anything else is the default.
inline mmc::SubmoduleType submodule_type(const std::string& s) {
    return s == "full_bridge" ? mmc::SubmoduleType::full_bridge : mmc::SubmoduleType::half_bridge;
}
inline mmc::ModulationScheme modulation_scheme(const std::string& s) {
    return s == "ipd" ? mmc::ModulationScheme::ipd : mmc::ModulationScheme::ps_pwm;
}
inline mmc::BalancingMode balancing_mode(const std::string& s) {
    return s == "none" ? mmc::BalancingMode::none : mmc::BalancingMode::sort_and_select;
}

// A state array is updated in place, so it must be the caller's own memory: a C-contiguous array of exactly T.
// A converted copy would take the update and leave the caller's array stale.
template <class T>
void require_state_array(const pybind11::array& a, const char* who, const char* name, const char* dtype_name) {
    if (!a.dtype().equal(pybind11::dtype::of<T>()))
        throw pybind11::type_error(fmt::format("{}: {} must be a {} array (got dtype {}); it is updated in place, so "
                                               "a converted copy would not reach the caller",
                                               who, name, dtype_name, std::string(pybind11::str(a.dtype()))));
    if (!(a.flags() & pybind11::array::c_style))
        throw std::invalid_argument(fmt::format("{}: {} must be C-contiguous", who, name));
}

inline void require_writeable(const pybind11::array& a) {
    if (!a.writeable()) throw std::domain_error("array is not writeable");
}

template <class T>
T* data_of(pybind11::array& a) {
    return static_cast<T*>(a.mutable_data());
}

}  // namespace tarvex_kernel_bindings::mmc_args
