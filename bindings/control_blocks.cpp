// Single control blocks for controllers written in Python, and the input references that chain adders take.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bindings/fields.hpp"
#include "bindings/kernel_bindings.hpp"
#include "control/blockchain.hpp"
#include "control/blocks.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using namespace blockchain;

// The two overloads turn the std::array results of the transforms, the modulator and the PLL into
// Python tuples of two or three floats.
py::tuple as_tuple(const std::array<double, 2>& v) { return py::make_tuple(v[0], v[1]); }
py::tuple as_tuple(const std::array<double, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); }

// Gives stateless blocks a reset that does nothing. With it, every exposed block has the same
// update and reset pair, and a Python controller can reset any of them the same way.
template <class T>
void no_op_reset(T&) {}

}  // namespace

// Exposes each block as a default-constructed Cxx-prefixed class. Parameters and state fields are
// read and written through field_getter and field_setter. Writable state such as y, integral or
// theta lets a controller preload or inspect a block between steps.
void register_control_blocks(py::module_& m) {
    // Stateless: update depends only on k and x.
    py::class_<Gain>(m, "CxxGain", "Gain block.")
        .def(py::init<>())
        .def_property("k", field_getter(&Gain::k),
                      field_setter("k", &Gain::k), "The gain (default 1).")
        .def("update", &Gain::update, "Return k·x.", py::arg("x"))
        .def("reset", &no_op_reset<Gain>, "Does nothing: the block holds no state.");

    // Stateless: returns a - b, so the argument order decides the sign.
    py::class_<Subtract>(m, "CxxSubtract", "Subtract block.")
        .def(py::init<>())
        .def("update", &Subtract::update, "Return a - b.", py::arg("a"), py::arg("b"))
        .def("reset", &no_op_reset<Subtract>, "Does nothing: the block holds no state.");

    // With tau = 1 ms and dt = 0.1 ms, the factor is 1e-4 / 1.1e-3 ≈ 0.0909. A step input of 1
    // from y = 0 therefore gives y ≈ 0.0909 after one update.
    py::class_<FirstOrderLowPass>(m, "CxxFirstOrderLowPass", "First-order IIR low-pass filter.")
        .def(py::init<>())
        .def_property("tau", field_getter(&FirstOrderLowPass::tau),
                      field_setter("tau", &FirstOrderLowPass::tau), "Time constant in seconds (default 1).")
        .def_property("y", field_getter(&FirstOrderLowPass::y),
                      field_setter("y", &FirstOrderLowPass::y), "The output (the filter's state).")
        .def("update", &FirstOrderLowPass::update,
             "Advance by dt seconds: y += dt / (tau + dt) · (input_value - y), and return y. With dt <= 0 or "
             "tau <= 0 the output is the input.",
             py::arg("input_value"), py::arg("dt"))
        .def("reset", &FirstOrderLowPass::reset, "Set y to 0.");

    // Example: with Ki = 100, dt = 0.01, prev_error = 0 and e = 1, the integral grows by 100 *
    // 0.01 * (1 + 0) / 2 = 0.5. integral and prev_error are the block's state; both are writable
    // and both are cleared by reset.
    py::class_<PIController>(m, "CxxPIController", "PI controller with anti-windup (trapezoidal integration).")
        .def(py::init<>())
        .def_property("Kp", field_getter(&PIController::Kp),
                      field_setter("Kp", &PIController::Kp), "Proportional gain (output per unit of error).")
        .def_property("Ki", field_getter(&PIController::Ki),
                      field_setter("Ki", &PIController::Ki), "Integral gain (output per unit of error and second).")
        .def_property("output_min", field_getter(&PIController::output_min),
                      field_setter("output_min", &PIController::output_min), "Lower output limit (default -inf).")
        .def_property("output_max", field_getter(&PIController::output_max),
                      field_setter("output_max", &PIController::output_max), "Upper output limit (default +inf).")
        .def_property("integral", field_getter(&PIController::integral),
                      field_setter("integral", &PIController::integral), "The integral term (state).")
        .def_property("prev_error", field_getter(&PIController::prev_error),
                      field_setter("prev_error", &PIController::prev_error), "The previous step's error (state).")
        .def("update", &PIController::update,
             "Advance by dt seconds with error e = setpoint - measured and return Kp·e + integral clamped to the "
             "limits. The integral grows by Ki·dt·(e + prev_error)/2, except while the output is beyond a limit "
             "and the error pushes further (anti-windup).",
             py::arg("setpoint"), py::arg("measured"), py::arg("dt"))
        .def("reset", &PIController::reset, "Set the integral and the previous error to 0.");

    // Unlike the PI block, the integral and derivative history are not exposed as properties. From
    // Python, reset is therefore the only way to clear them.
    py::class_<PIDController>(m, "CxxPIDController", "PID controller with anti-windup and derivative filter.")
        .def(py::init<>())
        .def_property("Kp", field_getter(&PIDController::Kp),
                      field_setter("Kp", &PIDController::Kp), "Proportional gain.")
        .def_property("Ki", field_getter(&PIDController::Ki),
                      field_setter("Ki", &PIDController::Ki), "Integral gain (per second).")
        .def_property("Kd", field_getter(&PIDController::Kd),
                      field_setter("Kd", &PIDController::Kd), "Derivative gain (seconds), acting on the measurement.")
        .def_property("tau_d", field_getter(&PIDController::tau_d),
                      field_setter("tau_d", &PIDController::tau_d),
                      "Time constant of the derivative's first-order filter in seconds (0: unfiltered).")
        .def_property("output_min", field_getter(&PIDController::output_min),
                      field_setter("output_min", &PIDController::output_min), "Lower output limit (default -inf).")
        .def_property("output_max", field_getter(&PIDController::output_max),
                      field_setter("output_max", &PIDController::output_max), "Upper output limit (default +inf).")
        .def("update", &PIDController::update,
             "Advance by dt seconds and return Kp·e + integral - Kd·d(measured)/dt clamped to the limits, with "
             "e = setpoint - measured. The integral (Ki·e·dt per step) is held while the output is clamped and "
             "the error pushes further. The first step has no derivative term.",
             py::arg("setpoint"), py::arg("measured"), py::arg("dt"))
        .def("reset", &PIDController::reset, "Clear the integral and the derivative's history.");

    // Stateless: the output depends only on duty, t and the two settings. At 100 kHz the period is
    // 10 µs, so with duty = 0.3 and phase 0 the output is 1 for the first 3 µs of each period.
    py::class_<PwmGenerator>(m, "CxxPwmGenerator", "PWM generator (sawtooth comparator, 0/1 output).")
        .def(py::init<>())
        .def_property("frequency", field_getter(&PwmGenerator::frequency),
                      field_setter("frequency", &PwmGenerator::frequency), "Carrier frequency in Hz (default 100 kHz).")
        .def_property("phase", field_getter(&PwmGenerator::phase),
                      field_setter("phase", &PwmGenerator::phase),
                      "Carrier shift as a fraction of one period (0..1): the carrier at t is that of t + phase·T.")
        .def("update", &PwmGenerator::update,
             "Return 1.0 while duty exceeds the rising sawtooth carrier at time t (seconds), else 0.0: with "
             "phase 0 the output is on for the first duty·T of each period.",
             py::arg("duty"), py::arg("t"))
        .def("reset", &no_op_reset<PwmGenerator>, "Does nothing: the block holds no state.");

    // Stateless. A NaN input is returned as NaN rather than clamped.
    py::class_<Limiter>(m, "CxxLimiter", "Hard-clamp limiter.")
        .def(py::init<>())
        .def_property("min_v", field_getter(&Limiter::min_v),
                      field_setter("min_v", &Limiter::min_v), "Lower limit (default -inf).")
        .def_property("max_v", field_getter(&Limiter::max_v),
                      field_setter("max_v", &Limiter::max_v), "Upper limit (default +inf).")
        .def("update", &Limiter::update, "Return x clamped to [min_v, max_v] (NaN passes).", py::arg("x"))
        .def("reset", &no_op_reset<Limiter>, "Does nothing: the block holds no state.");

    // With gain = 1, x = 2 and dt = 0.1, one update from y = 0 gives y = 0.2, unless the limits
    // clamp it.
    py::class_<Integrator>(m, "CxxIntegrator", "Integrator with clamp.")
        .def(py::init<>())
        .def_property("gain", field_getter(&Integrator::gain),
                      field_setter("gain", &Integrator::gain), "Gain on the input (default 1).")
        .def_property("output_min", field_getter(&Integrator::output_min),
                      field_setter("output_min", &Integrator::output_min), "Lower output limit (default -inf).")
        .def_property("output_max", field_getter(&Integrator::output_max),
                      field_setter("output_max", &Integrator::output_max), "Upper output limit (default +inf).")
        .def_property("y", field_getter(&Integrator::y),
                      field_setter("y", &Integrator::y), "The output (the integrator's state).")
        .def("update", &Integrator::update,
             "Advance by dt seconds: y = clamp(y + gain·x·dt) (forward Euler), and return y.", py::arg("x"),
             py::arg("dt"))
        .def("reset", &Integrator::reset, "Set y to 0.");

    // update ignores the bound object and calls the free function clarke. With a = 1 and b = c =
    // -0.5, it returns alpha = 1, beta = 0 and zero = 0.
    py::class_<ClarkeTransform>(m, "CxxClarkeTransform", "Clarke transform (abc \xE2\x86\x92 \xCE\xB1\xCE\xB2" "0).")
        .def(py::init<>())
        .def(
            "update", [](const ClarkeTransform&, double a, double b, double c) { return as_tuple(clarke(a, b, c)); },
            "Return (alpha, beta, zero), amplitude-invariant: alpha = (2a - b - c)/3, beta = (b - c)/sqrt(3), "
            "zero = (a + b + c)/3.",
            py::arg("a"), py::arg("b"), py::arg("c"))
        .def("reset", &no_op_reset<ClarkeTransform>, "Does nothing: the block holds no state.");

    // Stateless, like Clarke. With alpha = 1, beta = 0 and theta = pi/2, it gives d = 0 and q =
    // -1.
    py::class_<ParkTransform>(m, "CxxParkTransform", "Park transform (\xCE\xB1\xCE\xB2 \xE2\x86\x92 dq).")
        .def(py::init<>())
        .def(
            "update",
            [](const ParkTransform&, double alpha, double beta, double theta) {
                return as_tuple(park(alpha, beta, theta));
            },
            "Return (d, q) = (alpha·cos(theta) + beta·sin(theta), beta·cos(theta) - alpha·sin(theta)); theta in "
            "radians (electrical).",
            py::arg("alpha"), py::arg("beta"), py::arg("theta"))
        .def("reset", &no_op_reset<ParkTransform>, "Does nothing: the block holds no state.");

    // Inverts Park. With d = 1, q = 0 and theta = pi/2, it gives alpha = 0 and beta = 1, the
    // vector rotated back.
    py::class_<InverseParkTransform>(m, "CxxInverseParkTransform",
                                     "Inverse Park transform (dq \xE2\x86\x92 \xCE\xB1\xCE\xB2).")
        .def(py::init<>())
        .def(
            "update",
            [](const InverseParkTransform&, double d, double q, double theta) {
                return as_tuple(inverse_park(d, q, theta));
            },
            "Return (alpha, beta) = (d·cos(theta) - q·sin(theta), d·sin(theta) + q·cos(theta)); theta in "
            "radians (electrical).",
            py::arg("d"), py::arg("q"), py::arg("theta"))
        .def("reset", &no_op_reset<InverseParkTransform>, "Does nothing: the block holds no state.");

    // The lambda takes the block by const reference, because update reads only v_dc. For a zero
    // vector, every phase voltage and the offset are 0, so all three duties are 0.5.
    py::class_<SpaceVectorModulator>(m, "CxxSpaceVectorModulator",
                                     "Centred space-vector modulator (\xCE\xB1\xCE\xB2 \xE2\x86\x92 3 duty cycles).")
        .def(py::init<>())
        .def_property("v_dc", field_getter(&SpaceVectorModulator::v_dc),
                      field_setter("v_dc", &SpaceVectorModulator::v_dc), "DC-link voltage in volts (default 1).")
        .def(
            "update",
            [](const SpaceVectorModulator& s, double v_alpha, double v_beta) {
                return as_tuple(s.update(v_alpha, v_beta));
            },
            "Return the three leg duties (a, b, c) in 0..1 for the voltage vector (v_alpha, v_beta) in volts: "
            "the phase voltages plus the min-max zero-sequence offset, divided by v_dc, plus 0.5, clamped.",
            py::arg("v_alpha"), py::arg("v_beta"))
        .def("reset", &no_op_reset<SpaceVectorModulator>, "Does nothing: the block holds no state.");

    // update takes the PLL by non-const reference because it advances theta, omega and the
    // integral. With zero error and integral, omega is 2·pi·50 ≈ 314.16 rad/s at the default
    // centre frequency.
    py::class_<PLL>(m, "CxxPLL", "Phase-locked loop on \xCE\xB1\xCE\xB2 (cross-product phase detector, PI on q).")
        .def(py::init<>())
        .def_property("f_nominal", field_getter(&PLL::f_nominal),
                      field_setter("f_nominal", &PLL::f_nominal), "Centre frequency in Hz (default 50).")
        .def_property("Kp", field_getter(&PLL::Kp),
                      field_setter("Kp", &PLL::Kp),
                      "Proportional gain on the phase error, rad/s per volt (default 50).")
        .def_property("Ki", field_getter(&PLL::Ki),
                      field_setter("Ki", &PLL::Ki), "Integral gain on the phase error, rad/s² per volt (default 500).")
        .def_property("theta", field_getter(&PLL::theta),
                      field_setter("theta", &PLL::theta), "Estimated angle in radians, wrapped to [-pi, pi] (state).")
        .def_property("omega", field_getter(&PLL::omega),
                      field_setter("omega", &PLL::omega), "Estimated angular frequency in rad/s (state).")
        .def_property("integral", field_getter(&PLL::integral),
                      field_setter("integral", &PLL::integral), "The integral term in rad/s (state).")
        .def(
            "update",
            [](PLL& p, double v_alpha, double v_beta, double dt) { return as_tuple(p.update(v_alpha, v_beta, dt)); },
            "Advance by dt seconds and return (theta, omega, frequency in Hz). The phase error is "
            "cos(theta)·v_beta - sin(theta)·v_alpha; omega = 2·pi·f_nominal + Kp·error + integral.",
            py::arg("v_alpha"), py::arg("v_beta"), py::arg("dt"))
        .def("reset", &PLL::reset, "Set theta, omega and the integral to 0.");
}

// Exposes only static factories, one per kind of input source. A node reference made by name must
// be resolved with bind_nodes before the run. The Python name node_idx is bound to node_index and
// takes a state-vector position directly, so it needs no binding step.
void register_input_ref(py::module_& m) {
    py::class_<InputRef>(m, "CxxInputRef", "Where to read a block input each step.")
        .def_static("const_value", &InputRef::const_value, "A constant input `v`.", py::arg("v"))
        .def_static("channel", &InputRef::channel, "The chain channel `name`, as written by an earlier block.",
                    py::arg("name"))
        .def_static("node", &InputRef::node, "The voltage of node `name`; resolve the names with "
                    "`chain.bind_nodes(builder.node_id_of)` before the run.",
                    py::arg("name"))
        .def_static("node_idx", &InputRef::node_index, "Build a pre-resolved Node InputRef \xE2\x80\x94 skips name lookup. "
                    "`idx` is the position in the state vector (as in state_var_names()).",
                    py::arg("idx"))
        .def_static("time", &InputRef::time, "The run's time in seconds.")
        .def_static("dt", &InputRef::dt, "The chain's step in seconds.");
}

}  // namespace tarvex_kernel_bindings
