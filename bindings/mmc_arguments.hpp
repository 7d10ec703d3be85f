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

// Each selector takes exactly one of its two texts: a misspelt one would otherwise run the default silently.
template <class E>
E selector(const char* who, const char* arg, const std::string& s, const char* first, E first_value,
           const char* second, E second_value) {
    if (s == first) return first_value;
    if (s == second) return second_value;
    throw std::invalid_argument(
        fmt::format("{}: {} must be \"{}\" or \"{}\" (got \"{}\")", who, arg, first, second, s));
}
inline mmc::SubmoduleType submodule_type(const char* who, const std::string& s) {
    return selector(who, "sm_type", s, "half_bridge", mmc::SubmoduleType::half_bridge, "full_bridge",
                    mmc::SubmoduleType::full_bridge);
}
inline mmc::ModulationScheme modulation_scheme(const char* who, const std::string& s) {
    return selector(who, "modulation_scheme", s, "ps_pwm", mmc::ModulationScheme::ps_pwm, "ipd",
                    mmc::ModulationScheme::ipd);
}
inline mmc::BalancingMode balancing_mode(const char* who, const std::string& s) {
    return selector(who, "balancing", s, "sort_and_select", mmc::BalancingMode::sort_and_select, "none",
                    mmc::BalancingMode::none);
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
