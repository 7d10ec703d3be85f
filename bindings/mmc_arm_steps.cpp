// The L1 to L3 MMC arm steps from Python; L2 and L3 update the caller's state arrays in place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "bindings/kernel_bindings.hpp"
#include "bindings/mmc_arguments.hpp"
#include "control/mmc.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using mmc_args::data_of;
using mmc_args::require_state_array;
using mmc_args::require_writeable;

// Validates the caller's four state arrays, then hands the kernel raw pointers into them, so the
// kernel's writes land in the caller's own buffers. The checks run in this order: dtype and
// contiguity, then length, then the selector texts, then writability.
py::tuple equivalent_step(double v_C, py::array bit_s1, py::array bit_s2, py::array in_dead_time_until,
                          py::array last_toggle_time, double m_ref, double i_b, double dt, double t, std::int32_t n_sm,
                          double c_arm, double f_carrier, double t_dead, double t_min, double r_p_inv,
                          const std::string& modulation_scheme, const std::string& sm_type) {
    // Errors from the checks below carry this Python-visible name.
    constexpr const char* who = "_cpp_mmc_arm_equivalent_step";
    // A float32, int16 or strided array is refused here instead of being converted, because a copy
    // would take the kernel's writes.
    require_state_array<std::int8_t>(bit_s1, who, "bit_s1", "int8");
    require_state_array<std::int8_t>(bit_s2, who, "bit_s2", "int8");
    require_state_array<double>(in_dead_time_until, who, "in_dead_time_until", "float64");
    require_state_array<double>(last_toggle_time, who, "last_toggle_time", "float64");
    // All four arrays must hold exactly n_sm elements. An array's size is never negative, so a
    // negative n_sm always fails here. n_sm = 0 with four empty arrays passes.
    for (const py::array* a : {&bit_s1, &bit_s2, &in_dead_time_until, &last_toggle_time})
        if (a->size() != static_cast<py::ssize_t>(n_sm))
            throw std::invalid_argument("L2 state arrays must all have length n_sm");
    // The selectors are parsed before any array is checked for writability, so a misspelt text
    // raises invalid_argument even when the arrays are also read-only.
    const mmc::ModulationScheme scheme = mmc_args::modulation_scheme(who, modulation_scheme);
    const mmc::SubmoduleType type = mmc_args::submodule_type(who, sm_type);
    // Writability is checked last, just before the kernel writes. std::domain_error reaches Python
    // as ValueError.
    for (const py::array* a : {&last_toggle_time, &in_dead_time_until, &bit_s2, &bit_s1}) require_writeable(*a);
    const mmc::EquivalentStepResult r = mmc::mmc_arm_equivalent_step(
        v_C, data_of<std::int8_t>(bit_s1), data_of<std::int8_t>(bit_s2), data_of<double>(in_dead_time_until),
        data_of<double>(last_toggle_time), m_ref, i_b, dt, t, n_sm, c_arm, f_carrier, t_dead, t_min, r_p_inv, scheme,
        type);
    // The tuple order here must stay in step with the return description registered for this
    // function below.
    return py::make_tuple(v_C, r.v_b, r.s_w, r.s_u, r.s_n);
}

// The L3 counterpart of equivalent_step, with two state arrays (per-SM capacitor voltages and the
// insertion mask) and the same order of checks.
py::tuple detailed_step(py::array v_C_per_sm, py::array insertion_mask, double m_ref, double i_b, double dt, double t,
                        std::int32_t n_sm, double c_sm, double f_carrier, const std::string& sm_type,
                        const std::string& balancing, double r_p_inv_per_sm, const std::string& modulation_scheme) {
    constexpr const char* who = "_cpp_mmc_arm_detailed_step";
    require_state_array<double>(v_C_per_sm, who, "v_C_per_sm", "float64");
    require_state_array<std::int8_t>(insertion_mask, who, "insertion_mask", "int8");
    // Both arrays are checked together, so the message does not say which one has the wrong
    // length.
    if (v_C_per_sm.size() != static_cast<py::ssize_t>(n_sm) || insertion_mask.size() != static_cast<py::ssize_t>(n_sm))
        throw std::invalid_argument("L3 state arrays must have length n_sm");
    // When more than one selector is misspelt, sm_type is reported first, then balancing, then
    // modulation_scheme.
    const mmc::SubmoduleType type = mmc_args::submodule_type(who, sm_type);
    const mmc::BalancingMode mode = mmc_args::balancing_mode(who, balancing);
    const mmc::ModulationScheme scheme = mmc_args::modulation_scheme(who, modulation_scheme);
    // Both arrays are written by the kernel, so both must be writeable before any pointer is
    // taken.
    require_writeable(insertion_mask);
    require_writeable(v_C_per_sm);
    const mmc::DetailedStepResult r =
        mmc::mmc_arm_detailed_step(data_of<double>(v_C_per_sm), data_of<std::int8_t>(insertion_mask), m_ref, i_b, dt,
                                   t, n_sm, c_sm, f_carrier, type, mode, r_p_inv_per_sm, scheme);
    // Only the scalar results are returned. The per-SM state reaches the caller through the two
    // arrays.
    return py::make_tuple(r.v_b, r.s_b);
}

}  // namespace

// Registers the three arm-step levels. L1 takes only scalars and returns the next capacitor
// voltage. L2 and L3 write their state arrays in place.
void register_mmc_arm_steps(py::module_& m) {
    m.def(
        "_cpp_mmc_arm_multilevel_step",
        [](double v_C, double m_ref, double i_b, double dt, double t, std::int32_t n_sm, double c_arm,
           double f_carrier, const std::string& sm_type, double r_p_inv, const std::string& modulation_scheme) {
            constexpr const char* who = "_cpp_mmc_arm_multilevel_step";
            // The two selectors are parsed as arguments of one call, and C++ leaves their
            // evaluation order unspecified. When both texts are bad, which error is raised is
            // therefore not fixed.
            const mmc::MultilevelStepResult r =
                mmc::mmc_arm_multilevel_step(v_C, m_ref, i_b, dt, t, n_sm, c_arm, f_carrier,
                                             mmc_args::submodule_type(who, sm_type), r_p_inv,
                                             mmc_args::modulation_scheme(who, modulation_scheme));
            // The std::tuple is converted to a Python tuple of three elements.
            return std::make_tuple(r.v_C_next, r.v_b, r.s_b);
        },
        "C++ hot path. L1 multilevel forward-Euler step. Returns `(v_C_next, v_b, s_b)` where `s_b` is the integer "
        "switching count for this step (PS-PWM or IPD).",
        py::arg("v_C"), py::arg("m_ref"), py::arg("i_b"), py::arg("dt"), py::arg("t"), py::arg("n_sm"),
        py::arg("c_arm"), py::arg("f_carrier"), py::arg("sm_type") = "half_bridge", py::arg("r_p_inv") = 0.0,
        py::arg("modulation_scheme") = "ps_pwm");
    // Registered by function pointer. pybind11 checks at compile time that the 17 py::arg entries
    // match the 17 parameters, so adding a parameter needs a matching py::arg in the same
    // position.
    m.def("_cpp_mmc_arm_equivalent_step", &equivalent_step,
          "C++ hot path. L2 SM-equivalent forward-Euler step (dead-time + min-pulse-width). State arrays are mutated "
          "in place: bit_s1 and bit_s2 must be C-contiguous int8 arrays, in_dead_time_until and last_toggle_time "
          "C-contiguous float64 arrays, each of n_sm elements. Returns `(v_C_next, v_b, s_w, s_u, s_n)` where "
          "``s_n`` counts negatively-inserted SMs (full-bridge only).",
          py::arg("v_C"), py::arg("bit_s1"), py::arg("bit_s2"), py::arg("in_dead_time_until"),
          py::arg("last_toggle_time"), py::arg("m_ref"), py::arg("i_b"), py::arg("dt"), py::arg("t"), py::arg("n_sm"),
          py::arg("c_arm"), py::arg("f_carrier"), py::arg("t_dead"), py::arg("t_min"), py::arg("r_p_inv") = 0.0,
          py::arg("modulation_scheme") = "ps_pwm", py::arg("sm_type") = "half_bridge");
    // modulation_scheme comes last here, after r_p_inv_per_sm, while in the L2 binding it precedes
    // sm_type. Positional callers must follow each function's own order.
    m.def("_cpp_mmc_arm_detailed_step", &detailed_step,
          "C++ hot path. L3 detailed per-SM forward-Euler step. `v_C_per_sm` and `insertion_mask` are mutated in "
          "place (a C-contiguous float64 and int8 array of n_sm elements). Returns `(v_b, s_b)`.",
          py::arg("v_C_per_sm"), py::arg("insertion_mask"), py::arg("m_ref"), py::arg("i_b"), py::arg("dt"),
          py::arg("t"), py::arg("n_sm"), py::arg("c_sm"), py::arg("f_carrier"), py::arg("sm_type") = "half_bridge",
          py::arg("balancing") = "sort_and_select", py::arg("r_p_inv_per_sm") = 0.0,
          py::arg("modulation_scheme") = "ps_pwm");
}

}  // namespace tarvex_kernel_bindings
