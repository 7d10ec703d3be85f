// Single control blocks for controllers written in Python, and the input references that chain adders take.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bindings/kernel_bindings.hpp"
#include "control/blockchain.hpp"
#include "control/blocks.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using namespace blockchain;

py::tuple as_tuple(const std::array<double, 2>& v) { return py::make_tuple(v[0], v[1]); }
py::tuple as_tuple(const std::array<double, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); }

template <class T>
void no_op_reset(T&) {}

}  // namespace

void register_control_blocks(py::module_& m) {
    py::class_<Gain>(m, "CxxGain", "Gain block.")
        .def(py::init<>())
        .def_readwrite("k", &Gain::k)
        .def("update", &Gain::update, py::arg("x"))
        .def("reset", &no_op_reset<Gain>);

    py::class_<Subtract>(m, "CxxSubtract", "Subtract block.")
        .def(py::init<>())
        .def("update", &Subtract::update, py::arg("a"), py::arg("b"))
        .def("reset", &no_op_reset<Subtract>);

    py::class_<FirstOrderLowPass>(m, "CxxFirstOrderLowPass", "First-order IIR low-pass filter.")
        .def(py::init<>())
        .def_readwrite("tau", &FirstOrderLowPass::tau)
        .def_readwrite("y", &FirstOrderLowPass::y)
        .def("update", &FirstOrderLowPass::update, py::arg("input_value"), py::arg("dt"))
        .def("reset", &FirstOrderLowPass::reset);

    py::class_<PIController>(m, "CxxPIController", "PI controller with anti-windup (trapezoidal integration).")
        .def(py::init<>())
        .def_readwrite("Kp", &PIController::Kp)
        .def_readwrite("Ki", &PIController::Ki)
        .def_readwrite("output_min", &PIController::output_min)
        .def_readwrite("output_max", &PIController::output_max)
        .def_readwrite("integral", &PIController::integral)
        .def_readwrite("prev_error", &PIController::prev_error)
        .def("update", &PIController::update, py::arg("setpoint"), py::arg("measured"), py::arg("dt"))
        .def("reset", &PIController::reset);

    py::class_<PIDController>(m, "CxxPIDController", "PID controller with anti-windup and derivative filter.")
        .def(py::init<>())
        .def_readwrite("Kp", &PIDController::Kp)
        .def_readwrite("Ki", &PIDController::Ki)
        .def_readwrite("Kd", &PIDController::Kd)
        .def_readwrite("tau_d", &PIDController::tau_d)
        .def_readwrite("output_min", &PIDController::output_min)
        .def_readwrite("output_max", &PIDController::output_max)
        .def("update", &PIDController::update, py::arg("setpoint"), py::arg("measured"), py::arg("dt"))
        .def("reset", &PIDController::reset);

    py::class_<PwmGenerator>(m, "CxxPwmGenerator", "PWM generator (sawtooth comparator, 0/1 output).")
        .def(py::init<>())
        .def_readwrite("frequency", &PwmGenerator::frequency)
        .def_readwrite("phase", &PwmGenerator::phase)
        .def("update", &PwmGenerator::update, py::arg("duty"), py::arg("t"))
        .def("reset", &no_op_reset<PwmGenerator>);

    py::class_<Limiter>(m, "CxxLimiter", "Hard-clamp limiter.")
        .def(py::init<>())
        .def_readwrite("min_v", &Limiter::min_v)
        .def_readwrite("max_v", &Limiter::max_v)
        .def("update", &Limiter::update, py::arg("x"))
        .def("reset", &no_op_reset<Limiter>);

    py::class_<Integrator>(m, "CxxIntegrator", "Integrator with clamp.")
        .def(py::init<>())
        .def_readwrite("gain", &Integrator::gain)
        .def_readwrite("output_min", &Integrator::output_min)
        .def_readwrite("output_max", &Integrator::output_max)
        .def_readwrite("y", &Integrator::y)
        .def("update", &Integrator::update, py::arg("x"), py::arg("dt"))
        .def("reset", &Integrator::reset);

    py::class_<ClarkeTransform>(m, "CxxClarkeTransform", "Clarke transform (abc \xE2\x86\x92 \xCE\xB1\xCE\xB2" "0).")
        .def(py::init<>())
        .def(
            "update", [](const ClarkeTransform&, double a, double b, double c) { return as_tuple(clarke(a, b, c)); },
            py::arg("a"), py::arg("b"), py::arg("c"))
        .def("reset", &no_op_reset<ClarkeTransform>);

    py::class_<ParkTransform>(m, "CxxParkTransform", "Park transform (\xCE\xB1\xCE\xB2 \xE2\x86\x92 dq).")
        .def(py::init<>())
        .def(
            "update",
            [](const ParkTransform&, double alpha, double beta, double theta) {
                return as_tuple(park(alpha, beta, theta));
            },
            py::arg("alpha"), py::arg("beta"), py::arg("theta"))
        .def("reset", &no_op_reset<ParkTransform>);

    py::class_<InverseParkTransform>(m, "CxxInverseParkTransform",
                                     "Inverse Park transform (dq \xE2\x86\x92 \xCE\xB1\xCE\xB2).")
        .def(py::init<>())
        .def(
            "update",
            [](const InverseParkTransform&, double d, double q, double theta) {
                return as_tuple(inverse_park(d, q, theta));
            },
            py::arg("d"), py::arg("q"), py::arg("theta"))
        .def("reset", &no_op_reset<InverseParkTransform>);

    py::class_<SpaceVectorModulator>(m, "CxxSpaceVectorModulator",
                                     "Centred space-vector modulator (\xCE\xB1\xCE\xB2 \xE2\x86\x92 3 duty cycles).")
        .def(py::init<>())
        .def_readwrite("v_dc", &SpaceVectorModulator::v_dc)
        .def(
            "update",
            [](const SpaceVectorModulator& s, double v_alpha, double v_beta) {
                return as_tuple(s.update(v_alpha, v_beta));
            },
            py::arg("v_alpha"), py::arg("v_beta"))
        .def("reset", &no_op_reset<SpaceVectorModulator>);

    py::class_<PLL>(m, "CxxPLL", "Phase-locked loop on \xCE\xB1\xCE\xB2 (cross-product phase detector, PI on q).")
        .def(py::init<>())
        .def_readwrite("f_nominal", &PLL::f_nominal)
        .def_readwrite("Kp", &PLL::Kp)
        .def_readwrite("Ki", &PLL::Ki)
        .def_readwrite("theta", &PLL::theta)
        .def_readwrite("omega", &PLL::omega)
        .def_readwrite("integral", &PLL::integral)
        .def(
            "update",
            [](PLL& p, double v_alpha, double v_beta, double dt) { return as_tuple(p.update(v_alpha, v_beta, dt)); },
            py::arg("v_alpha"), py::arg("v_beta"), py::arg("dt"))
        .def("reset", &PLL::reset);
}

void register_input_ref(py::module_& m) {
    py::class_<InputRef>(m, "CxxInputRef", "Where to read a block input each step.")
        .def_static("const_value", &InputRef::const_value, py::arg("v"))
        .def_static("channel", &InputRef::channel, py::arg("name"))
        .def_static("node", &InputRef::node, py::arg("name"))
        .def_static("node_idx", &InputRef::node_index, "Build a pre-resolved Node InputRef \xE2\x80\x94 skips name lookup.",
                    py::arg("idx"))
        .def_static("time", &InputRef::time)
        .def_static("dt", &InputRef::dt);
}

}  // namespace tarvex_kernel_bindings
