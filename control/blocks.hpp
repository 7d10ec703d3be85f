#pragma once
// Control blocks of a block chain: arithmetic, filters, controllers, transforms, modulators and a PLL. Each is a
// plain record of parameters and state; its step factory wraps it for a chain (see blockchain.hpp). A block's
// output in a chain and its update() agree. No block's update checks its parameters or throws: non-finite inputs
// propagate as NaN, division by zero in MathBlock and negative square roots give 0. The step factories refuse
// (std::invalid_argument naming the block and parameter) the parameters a block would run to NaN or nonsense on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "control/blockchain.hpp"

namespace blockchain {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Above hi gives hi, else below lo gives lo, else the value (NaN passes).
inline double clamp_to(double v, double lo, double hi) noexcept {
    if (v > hi) return hi;
    if (v < lo) return lo;
    return v;
}

struct Gain {
    double k = 1.0;
    double update(double x) const noexcept { return k * x; }
};

struct Subtract {
    double update(double a, double b) const noexcept { return a - b; }
};

struct Sum {
    double w0 = 1.0, w1 = 1.0, w2 = 0.0;
};

struct MathBlock {
    enum Op : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Abs = 4, Neg = 5, Sqrt = 6, Pow2 = 7 };
    std::uint8_t op = Add;
    double eval(double a, double b) const noexcept;
};

struct PIController {
    double Kp = 0.0, Ki = 0.0, output_min = -kInf, output_max = kInf;
    double integral = 0.0, prev_error = 0.0;
    double update(double setpoint, double measured, double dt) noexcept;
    void reset() noexcept { integral = 0.0; prev_error = 0.0; }
};

struct PIDController {
    double Kp = 0.0, Ki = 0.0, Kd = 0.0, tau_d = 0.0, output_min = -kInf, output_max = kInf;
    double integral = 0.0, prev_measured = 0.0, d_filtered = 0.0;
    bool first = true;
    double update(double setpoint, double measured, double dt) noexcept;
    void reset() noexcept { integral = 0.0; prev_measured = 0.0; d_filtered = 0.0; first = true; }
};

struct FirstOrderLowPass {
    double tau = 1.0;
    double y = 0.0;
    double update(double input_value, double dt) noexcept;
    void reset() noexcept { y = 0.0; }
};

struct Integrator {
    double gain = 1.0, output_min = -kInf, output_max = kInf;
    double y = 0.0;
    double update(double x, double dt) noexcept;
    void reset() noexcept { y = 0.0; }
};

struct Differentiator {
    double filter_alpha = 0.0;
    double prev_x = 0.0, y = 0.0;
    bool first = true;
    double step(double x, double dt) noexcept;
    void reset() noexcept { prev_x = 0.0; y = 0.0; first = true; }
};

struct Limiter {
    double min_v = -kInf, max_v = kInf;
    double update(double x) const noexcept { return clamp_to(x, min_v, max_v); }
};

// A running sum over the window. It keeps exactly the running sum's output while the window holds finite,
// moderate values, and recovers once a bad sample leaves: non-finite samples are counted apart from the sum, and the
// sum is taken afresh from the buffer when the magnitudes that went through it since the last fresh sum dwarf the
// window's (the running sum has lost its digits, as after a 1e20 among ones).
struct MovingAverageFilter {
    std::size_t window = 1;
    std::deque<double> buffer;
    double sum = 0.0;  // of the finite samples in the buffer
    double step(double x);
    void reset() noexcept {
        buffer.clear();
        sum = 0.0;
        magnitude = 0.0;
        churn = 0.0;
        n_pos_inf = n_neg_inf = n_nan = 0;
    }

private:
    double magnitude = 0.0;  // running sum of |x| over the finite samples in the buffer
    double churn = 0.0;      // |x| of every addition and removal since the sum was last taken afresh
    std::size_t n_pos_inf = 0, n_neg_inf = 0, n_nan = 0;
    void count(double x, bool entering) noexcept;  // a non-finite sample
    void resum() noexcept;
};

struct PwmGenerator {
    double frequency = 1e5;
    double phase = 0.0;  // carrier shift as a fraction of one period
    double update(double duty, double t) const noexcept;
};

struct SpaceVectorModulator {
    double v_dc = 1.0;
    std::array<double, 3> update(double v_alpha, double v_beta) const noexcept;
};

struct ClarkeTransform {};
struct InverseClarkeTransform {};
struct ParkTransform {};
struct InverseParkTransform {};

std::array<double, 3> clarke(double a, double b, double c) noexcept;
std::array<double, 3> inverse_clarke(double alpha, double beta, double zero) noexcept;
std::array<double, 2> park(double alpha, double beta, double theta) noexcept;
std::array<double, 2> inverse_park(double d, double q, double theta) noexcept;

struct PLL {
    double f_nominal = 50.0, Kp = 50.0, Ki = 500.0;
    double theta = 0.0, omega = 0.0, integral = 0.0;
    // (theta, omega, frequency)
    std::array<double, 3> update(double v_alpha, double v_beta, double dt) noexcept;
    void reset() noexcept { theta = 0.0; omega = 0.0; integral = 0.0; }
};

// Angle into [-pi, pi] by whole turns; terminates for huge angles (inf and NaN give NaN).
double wrap_angle(double theta) noexcept;

// Step factories: block by shared pointer, inputs in the listed order, output channel names.
StepResetPair make_gain_step(std::shared_ptr<Gain> b, InputRef x, std::string output);
StepResetPair make_subtract_step(std::shared_ptr<Subtract> b, InputRef a, InputRef bb, std::string output);
StepResetPair make_sum_step(std::shared_ptr<Sum> b, InputRef a, InputRef bb, InputRef c, std::string output);
StepResetPair make_math_block_step(std::shared_ptr<MathBlock> b, InputRef a, InputRef bb, std::string output);
StepResetPair make_pi_controller_step(std::shared_ptr<PIController> b, InputRef setpoint, InputRef measured,
                                      InputRef dt, std::string output);
StepResetPair make_pid_controller_step(std::shared_ptr<PIDController> b, InputRef setpoint, InputRef measured,
                                       InputRef dt, std::string output);
StepResetPair make_first_order_lpf_step(std::shared_ptr<FirstOrderLowPass> b, InputRef input_value, InputRef dt,
                                        std::string output);
StepResetPair make_integrator_step(std::shared_ptr<Integrator> b, InputRef x, InputRef dt, std::string output);
StepResetPair make_differentiator_step(std::shared_ptr<Differentiator> b, InputRef x, InputRef dt,
                                       std::string output);
StepResetPair make_limiter_step(std::shared_ptr<Limiter> b, InputRef x, std::string output);
StepResetPair make_moving_average_step(std::shared_ptr<MovingAverageFilter> b, InputRef x, std::string output);
StepResetPair make_pwm_generator_step(std::shared_ptr<PwmGenerator> b, InputRef duty, InputRef t,
                                      std::string output);
StepResetPair make_svm_step(std::shared_ptr<SpaceVectorModulator> b, InputRef v_alpha, InputRef v_beta,
                            std::string output_a, std::string output_b, std::string output_c);
StepResetPair make_clarke_step(std::shared_ptr<ClarkeTransform> b, InputRef a, InputRef bb, InputRef c,
                               std::string output_alpha, std::string output_beta, std::string output_zero);
StepResetPair make_inverse_clarke_step(std::shared_ptr<InverseClarkeTransform> b, InputRef alpha, InputRef beta,
                                       InputRef zero, std::string output_a, std::string output_b,
                                       std::string output_c);
StepResetPair make_park_step(std::shared_ptr<ParkTransform> b, InputRef alpha, InputRef beta, InputRef theta,
                             std::string output_d, std::string output_q);
StepResetPair make_inverse_park_step(std::shared_ptr<InverseParkTransform> b, InputRef d, InputRef q,
                                     InputRef theta, std::string output_alpha, std::string output_beta);
StepResetPair make_pll_step(std::shared_ptr<PLL> b, InputRef v_alpha, InputRef v_beta, InputRef dt,
                            std::string output_theta, std::string output_omega, std::string output_freq);

}  // namespace blockchain
