// _MmcSubmoduleType, the two carrier switching functions and the L0 arm step from Python.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "bindings/kernel_bindings.hpp"
#include "bindings/mmc_arguments.hpp"
#include "control/mmc.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

// Exposes the submodule-type enum, the two carrier switching functions and the L0 average step.
void register_mmc_switching(py::module_& m) {
    // export_values also puts half_bridge and full_bridge on the module itself. The functions
    // below still take sm_type as text and parse it with submodule_type, not as this enum.
    py::enum_<mmc::SubmoduleType>(m, "_MmcSubmoduleType")
        .value("half_bridge", mmc::SubmoduleType::half_bridge)
        .value("full_bridge", mmc::SubmoduleType::full_bridge)
        .export_values();

    m.def(
        "_cpp_ps_pwm_switching_function",
        [](double m_ref, double t, std::int32_t n_sm, double f_carrier, const std::string& sm_type) {
            constexpr const char* who = "_cpp_ps_pwm_switching_function";
            // A text other than "half_bridge" or "full_bridge" raises invalid_argument naming this
            // function before the kernel runs.
            return mmc::ps_pwm_switching_function(m_ref, t, n_sm, f_carrier, mmc_args::submodule_type(who, sm_type));
        },
        "C++ hot path. PS-PWM switching function \xE2\x80\x94 returns the integer count of SMs to insert at time `t` "
        "given the modulation reference `m_ref`. Equivalent to `ps_pwm_switching_function` in tarvex/mmc.py.",
        py::arg("m_ref"), py::arg("t"), py::arg("n_sm"), py::arg("f_carrier"), py::arg("sm_type") = "half_bridge");
    m.def(
        "_cpp_ipd_switching_function",
        [](double m_ref, double t, std::int32_t n_sm, double f_carrier, const std::string& sm_type) {
            constexpr const char* who = "_cpp_ipd_switching_function";
            // Same parsing as the PS-PWM binding, so both switching functions accept and reject
            // the same sm_type texts.
            return mmc::ipd_switching_function(m_ref, t, n_sm, f_carrier, mmc_args::submodule_type(who, sm_type));
        },
        "C++ hot path. IPD (In-Phase Disposition) switching function. All N carriers share the same phase but sit "
        "at stacked DC offsets, so the output only switches between two adjacent levels per step. Cleaner spectrum "
        "than PS-PWM at small N.",
        py::arg("m_ref"), py::arg("t"), py::arg("n_sm"), py::arg("f_carrier"), py::arg("sm_type") = "half_bridge");
    m.def(
        "_cpp_mmc_arm_average_step",
        [](double v_C, double m_b, double i_b, double dt, double c_arm, double r_p_inv) {
            // L0 takes no selectors or arrays, so every argument goes straight to the kernel with
            // no checks here.
            const mmc::AverageStepResult r = mmc::mmc_arm_average_step(v_C, m_b, i_b, dt, c_arm, r_p_inv);
            return std::make_tuple(r.v_C_next, r.v_b);
        },
        "C++ hot path. L0 forward-Euler step. Returns `(v_C_next, v_b)`. Pass `r_p_inv = 1.0 / r_p` for the lossy "
        "variant; default 0.0 disables the leak term.",
        py::arg("v_C"), py::arg("m_b"), py::arg("i_b"), py::arg("dt"), py::arg("c_arm"), py::arg("r_p_inv") = 0.0);
}

}  // namespace tarvex_kernel_bindings
