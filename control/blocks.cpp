/*
 * Implements the update rules of the control blocks declared in blocks.hpp, plus one step factory
 * per block that puts it into a chain. Each factory first runs a check_block overload where the
 * block has one. It then hands make_block_step four things: the shared block, an array of input
 * references in a fixed order, the output channel names, and a lambda that maps the input array
 * onto the block's update and writes the output array. Stateless blocks pass no_reset as their
 * reset callable, so it does nothing. Stateful ones pass a lambda that calls their own reset() to
 * clear integrals, filter memories and first-sample flags.
 */
#include "control/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "control/block_checks.hpp"

namespace blockchain {

namespace {
// Full turn, half turn, sqrt(3)/2 and sqrt(3), used by the angle wrap, the PLL and the Clarke and
// modulator projections.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfSqrt3 = 0.8660254037844386;
constexpr double kSqrt3 = 1.7320508075688772;

// Reset callable for blocks whose output depends only on the current inputs and parameters, so
// there is no state to clear.
template <class B>
void no_reset(B&) {}

// Fixed-size arrays the step lambdas read and fill; N matches the number of input references or
// output names given beside it.
template <std::size_t N>
using In = std::array<double, N>;

// Parameters a chain block runs on: a NaN or infinite gain or time constant, or a smoothing factor above 1, would
// only show mid-run as NaN, a frozen output or a growing oscillation. A time constant or smoothing factor of 0 or
// less means unfiltered, so it stays accepted.
void check_gains(std::string_view where, std::initializer_list<std::pair<const char*, double>> gains) {
    for (const auto& [name, v] : gains) require_finite(where, name, v);
}

// Each overload names the block in its error and lists the parameters update() multiplies or adds;
// output limits are not listed, so the infinite default limits stay allowed.
void check_block(const Gain& g) { check_gains("Gain", {{"k", g.k}}); }
void check_block(const Sum& s) { check_gains("Sum", {{"w0", s.w0}, {"w1", s.w1}, {"w2", s.w2}}); }
void check_block(const PIController& c) { check_gains("PIController", {{"Kp", c.Kp}, {"Ki", c.Ki}}); }
void check_block(const PIDController& c) {
    check_gains("PIDController", {{"Kp", c.Kp}, {"Ki", c.Ki}, {"Kd", c.Kd}});
    // tau_d goes through require_finite alone, since a value of 0 or less selects the raw
    // derivative in update().
    require_finite("PIDController", "tau_d", c.tau_d);
}
// Only finiteness is required: a tau of 0 or less makes update() pass the input straight through.
void check_block(const FirstOrderLowPass& f) { require_finite("FirstOrderLowPass", "tau", f.tau); }
void check_block(const Integrator& i) { check_gains("Integrator", {{"gain", i.gain}}); }
// filter_alpha is the weight each raw slope gets in y; 0.25 moves y a quarter of the way per step.
// A NaN fails isfinite, so it is refused too.
void check_block(const Differentiator& d) {
    if (!(std::isfinite(d.filter_alpha) && d.filter_alpha <= 1.0))
        throw std::invalid_argument(fmt::format(
            "Differentiator: filter_alpha must be finite and <= 1 (0 or less unfiltered, 1 the raw derivative), "
            "got {}",
            d.filter_alpha));
}
void check_block(const PwmGenerator& p) { check_gains("PwmGenerator", {{"phase", p.phase}}); }
// f_nominal sets the free-running omega of 2*pi*f_nominal, so 50 gives about 314.16 rad/s before
// any correction.
void check_block(const PLL& p) { check_gains("PLL", {{"f_nominal", p.f_nominal}, {"Kp", p.Kp}, {"Ki", p.Ki}}); }

}  // namespace

// Abs, Neg, Sqrt and Pow2 read only a. An op outside the enum gives 0, as do division by exactly 0
// and the root of a negative; a NaN a fails a >= 0 in Sqrt and also gives 0.
double MathBlock::eval(double a, double b) const noexcept {
    switch (op) {
        case Add: return a + b;
        case Sub: return a - b;
        case Mul: return a * b;
        case Div: return b == 0.0 ? 0.0 : a / b;
        case Abs: return std::fabs(a);
        case Neg: return -a;
        case Sqrt: return a >= 0.0 ? std::sqrt(a) : 0.0;
        case Pow2: return a * a;
        default: return 0.0;
    }
}

// Trapezoidal integration: the integral grows by Ki*dt times the mean of this and the previous
// error, so Ki=2, dt=0.1 and errors 1 then 3 add 0.4. prev_error advances even when the integral
// is held.
double PIController::update(double setpoint, double measured, double dt) noexcept {
    const double e = setpoint - measured;
    const double candidate = integral + Ki * dt * 0.5 * (e + prev_error);
    double u = Kp * e + candidate;
    if ((u > output_max && e > 0.0) || (u < output_min && e < 0.0))
        u = Kp * e + integral;  // conditional anti-windup: keep the integral
    else
        integral = candidate;
    prev_error = e;
    // Clamping comes last, so when the held integral still leaves u past a limit, the output is
    // cut here.
    return clamp_to(u, output_min, output_max);
}

// Forward Euler integral on the error. The derivative is taken on the measurement, not the error,
// so a setpoint jump gives no derivative kick; it is subtracted through Kd. The first call after
// construction or reset has no previous measurement, so D is 0. A dt of 0 or less also gives D 0
// and leaves d_filtered unchanged.
double PIDController::update(double setpoint, double measured, double dt) noexcept {
    const double e = setpoint - measured;
    const double candidate = integral + e * Ki * dt;
    double D = 0.0;
    if (!first && dt > 0.0) {
        const double raw = (measured - prev_measured) / dt;
        if (tau_d > 0.0) {
            // With tau_d=0.01 and dt=0.01 the weight is 0.5, so d_filtered moves halfway to the
            // raw slope each step.
            d_filtered = d_filtered + dt / (tau_d + dt) * (raw - d_filtered);
            D = d_filtered;
        } else {
            D = raw;
        }
    }
    first = false;
    prev_measured = measured;
    const double u = Kp * e + candidate - Kd * D;
    const double y = clamp_to(u, output_min, output_max);
    // Conditional integration: the new integral is kept when the output is unclamped, or when the
    // clamp works against the error. For example, clamped at the top (u-y>0) with a negative error
    // keeps it, but clamped at the top with a positive error holds the old one. A NaN u fails both
    // tests and leaves the integral untouched.
    if (y == u || (u - y) * e <= 0.0) integral = candidate;
    return y;
}

// Backward-Euler first-order lag: tau=0.9 and dt=0.1 give a weight of 0.1, so y covers a tenth of
// the gap to the input per call and never overshoots while both are positive.
double FirstOrderLowPass::update(double input_value, double dt) noexcept {
    // A NaN dt or tau counts as positive, so it propagates rather than passing the input through.
    if (!(dt <= 0.0) && !(tau <= 0.0))
        y = y + dt / (tau + dt) * (input_value - y);
    else
        y = input_value;
    return y;
}

// Forward Euler step clamped on every call, so the stored y is itself limited and saturation
// leaves no excess to unwind. Once y is NaN, the clamp passes it, and it stays NaN until reset.
double Integrator::update(double x, double dt) noexcept {
    y = clamp_to(y + x * gain * dt, output_min, output_max);
    return y;
}

// The first sample, and any call with dt of 0 or less, only records x and returns 0 because no
// slope can be formed. Such a call also clears first. Unfiltered calls return the raw slope and
// leave y as it was.
double Differentiator::step(double x, double dt) noexcept {
    if (first || dt <= 0.0) {
        prev_x = x;
        first = false;
        return 0.0;
    }
    const double raw = (x - prev_x) / dt;
    prev_x = x;
    if (filter_alpha > 0.0) {
        y = y + filter_alpha * (raw - y);
        return y;
    }
    return raw;
}

// Callers pass only non-finite samples; a NaN goes to n_nan, and otherwise the sign tells +inf
// from -inf. A leaving sample was counted when it entered, so the decrement matches an earlier
// increment.
void MovingAverageFilter::count(double x, bool entering) noexcept {
    std::size_t& n = std::isnan(x) ? n_nan : (x > 0.0 ? n_pos_inf : n_neg_inf);
    n = entering ? n + 1 : n - 1;
}

// Adds the finite samples oldest first in the same x + sum order as step, then sets churn to
// magnitude, so the churn budget starts over. The non-finite counters are left as they are.
void MovingAverageFilter::resum() noexcept {
    sum = 0.0;
    magnitude = 0.0;
    for (const double v : buffer)
        if (std::isfinite(v)) {
            sum = v + sum;
            magnitude += std::fabs(v);
        }
    churn = magnitude;
}

double MovingAverageFilter::step(double x) {
    // The running sum loses about one rounding of the largest magnitude it carried per operation; a fresh sum is
    // due when that could reach ~2^-30 of the window's own magnitude (at the earliest after 2^22 window lengths
    // of steady input, at once when a huge sample leaves).
    constexpr double kMaxChurn = 4194304.0;  // 2^22
    // The new sample enters before the oldest leaves, so the buffer briefly holds window+1
    // entries.
    buffer.push_back(x);
    if (std::isfinite(x)) {
        sum = x + sum;
        magnitude += std::fabs(x);
        churn += std::fabs(x);
    } else {
        count(x, true);
    }
    // A removal costs as much rounding as an addition, so churn grows here too rather than
    // shrinking.
    if (buffer.size() > window) {
        const double old = buffer.front();
        buffer.pop_front();
        if (std::isfinite(old)) {
            sum -= old;
            magnitude -= std::fabs(old);
            churn += std::fabs(old);
        } else {
            count(old, false);
        }
    }
    // Also while finite samples overflow the sums: a fresh sum ends that as soon as they leave.
    if (!std::isfinite(magnitude) || !(churn <= kMaxChurn * magnitude)) resum();
    const double n = static_cast<double>(buffer.size());
    // Non-finite samples decide first: any NaN, or +inf and -inf together, give NaN, and a single
    // sign of infinity gives that infinity. Only when every sample is finite is the mean taken, so
    // n then equals the finite count.
    if (n_nan > 0 || (n_pos_inf > 0 && n_neg_inf > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (n_pos_inf > 0) return std::numeric_limits<double>::infinity();
    if (n_neg_inf > 0) return -std::numeric_limits<double>::infinity();
    return sum / n;
}

// The carrier is a sawtooth rising from 0 to 1 over each period of 1/frequency, shifted by phase
// periods. Example: frequency 1e5, phase 0.25 and t 5e-6 give fmod(7.5e-6, 1e-5)/1e-5 = 0.75, so
// duty 0.8 outputs 1. fmod keeps the sign of its first argument, so a negative shifted time gives
// a carrier in (-1, 0].
double PwmGenerator::update(double duty, double t) const noexcept {
    const double T = 1.0 / frequency;
    const double carrier = std::fmod(T * phase + t, T) / T;
    return duty > carrier ? 1.0 : 0.0;
}

std::array<double, 3> SpaceVectorModulator::update(double v_alpha, double v_beta) const noexcept {
    const double va = v_alpha;
    const double vb = kHalfSqrt3 * v_beta - 0.5 * v_alpha;
    const double vc = -0.5 * v_alpha - kHalfSqrt3 * v_beta;
    const double offset = -(std::max({va, vb, vc}) + std::min({va, vb, vc})) * 0.5;
    const double g = v_dc > 0.0 ? 1.0 / v_dc : 0.0;
    return {clamp_to((va + offset) * g + 0.5, 0.0, 1.0), clamp_to((vb + offset) * g + 0.5, 0.0, 1.0),
            clamp_to((vc + offset) * g + 0.5, 0.0, 1.0)};
}

// Amplitude-invariant form: a balanced a=1, b=c=-0.5 gives alpha 1, beta 0 and zero 0; the third
// output is the plain mean of the phases.
std::array<double, 3> clarke(double a, double b, double c) noexcept {
    return {(2.0 * a - b - c) / 3.0, (b - c) / kSqrt3, (a + b + c) / 3.0};
}

// Adds the zero component back to every phase, so clarke of this result returns alpha, beta and
// zero unchanged.
std::array<double, 3> inverse_clarke(double alpha, double beta, double zero) noexcept {
    return {alpha + zero, kHalfSqrt3 * beta - 0.5 * alpha + zero, -0.5 * alpha - kHalfSqrt3 * beta + zero};
}

// Rotates by -theta into the frame turning with theta: a unit vector at angle theta maps to d=1,
// q=0.
std::array<double, 2> park(double alpha, double beta, double theta) noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return {alpha * c + beta * s, beta * c - alpha * s};
}

// Rotates by +theta, undoing park for the same theta.
std::array<double, 2> inverse_park(double d, double q, double theta) noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return {d * c - q * s, d * s + q * c};
}

// Example: 3.5 rad becomes 3.5-2pi ≈ -2.78 in one turn. 20 rad is still outside after one turn
// (≈13.72); fmod then gives ≈1.15, already inside.
double wrap_angle(double theta) noexcept {
    // One whole turn covers every angle a running loop produces, with the plain subtraction's rounding.
    if (theta > kPi) theta -= kTwoPi;
    else if (theta < -kPi) theta += kTwoPi;
    if (theta > kPi || theta < -kPi) {
        // Many turns away (or infinite): fmod ends in one step where a turn-by-turn loop would not.
        theta = std::fmod(theta, kTwoPi);
        // fmod leaves a value in (-2pi, 2pi), so one more whole turn always lands it in range.
        if (theta > kPi) theta -= kTwoPi;
        else if (theta < -kPi) theta += kTwoPi;
    }
    return theta;
}

// err equals the q output of park at theta, i.e. amplitude times the sine of the input's angle
// minus theta. It drives a PI correction on top of 2*pi*f_nominal. The new omega moves theta by
// forward Euler, the angle is wrapped, and frequency is omega/2pi. Example: with zero err and
// integral and f_nominal 50, theta advances about 0.0314 rad per 1e-4 s.
std::array<double, 3> PLL::update(double v_alpha, double v_beta, double dt) noexcept {
    const double err = std::cos(theta) * v_beta - std::sin(theta) * v_alpha;
    integral = integral + err * Ki * dt;
    omega = err * Kp + kTwoPi * f_nominal + integral;
    theta = wrap_angle(theta + omega * dt);
    return {theta, omega, omega / kTwoPi};
}

// Validation runs before b is moved into make_block_step, while the pointer is still valid.
StepResetPair make_gain_step(std::shared_ptr<Gain> b, InputRef x, std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 1>{std::move(x)}, std::array<std::string, 1>{std::move(output)},
        [](Gain& g, const In<1>& v, In<1>& y) { y[0] = g.update(v[0]); }, no_reset<Gain>);
}

// Subtract holds no parameters, so there is nothing to validate.
StepResetPair make_subtract_step(std::shared_ptr<Subtract> b, InputRef a, InputRef bb, std::string output) {
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(a), std::move(bb)},
        std::array<std::string, 1>{std::move(output)},
        [](Subtract& s, const In<2>& v, In<1>& y) { y[0] = s.update(v[0], v[1]); }, no_reset<Subtract>);
}

// The weighted sum is computed inline with w1*v1 added to w0*v0 before w2*v2. With the default w2
// of 0, a finite third input contributes nothing.
StepResetPair make_sum_step(std::shared_ptr<Sum> b, InputRef a, InputRef bb, InputRef c, std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(a), std::move(bb), std::move(c)},
        std::array<std::string, 1>{std::move(output)},
        [](Sum& s, const In<3>& v, In<1>& y) { y[0] = (s.w1 * v[1] + s.w0 * v[0]) + s.w2 * v[2]; }, no_reset<Sum>);
}

// Both inputs are wired even for one-operand ops; only Add, Sub, Mul and Div read the second.
StepResetPair make_math_block_step(std::shared_ptr<MathBlock> b, InputRef a, InputRef bb, std::string output) {
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(a), std::move(bb)},
        std::array<std::string, 1>{std::move(output)},
        [](MathBlock& m, const In<2>& v, In<1>& y) { y[0] = m.eval(v[0], v[1]); }, no_reset<MathBlock>);
}

// Inputs go to update as setpoint, measured, dt; reset clears the integral and previous error.
StepResetPair make_pi_controller_step(std::shared_ptr<PIController> b, InputRef setpoint, InputRef measured,
                                      InputRef dt, std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(setpoint), std::move(measured), std::move(dt)},
        std::array<std::string, 1>{std::move(output)},
        [](PIController& c, const In<3>& v, In<1>& y) { y[0] = c.update(v[0], v[1], v[2]); },
        [](PIController& c) { c.reset(); });
}

StepResetPair make_pid_controller_step(std::shared_ptr<PIDController> b, InputRef setpoint, InputRef measured,
                                       InputRef dt, std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(setpoint), std::move(measured), std::move(dt)},
        std::array<std::string, 1>{std::move(output)},
        [](PIDController& c, const In<3>& v, In<1>& y) { y[0] = c.update(v[0], v[1], v[2]); },
        [](PIDController& c) { c.reset(); });
}

StepResetPair make_first_order_lpf_step(std::shared_ptr<FirstOrderLowPass> b, InputRef input_value, InputRef dt,
                                        std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(input_value), std::move(dt)},
        std::array<std::string, 1>{std::move(output)},
        [](FirstOrderLowPass& f, const In<2>& v, In<1>& y) { y[0] = f.update(v[0], v[1]); },
        [](FirstOrderLowPass& f) { f.reset(); });
}

StepResetPair make_integrator_step(std::shared_ptr<Integrator> b, InputRef x, InputRef dt, std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(x), std::move(dt)},
        std::array<std::string, 1>{std::move(output)},
        [](Integrator& f, const In<2>& v, In<1>& y) { y[0] = f.update(v[0], v[1]); },
        [](Integrator& f) { f.reset(); });
}

// The chain's reset clears first, so the sample after it again yields 0.
StepResetPair make_differentiator_step(std::shared_ptr<Differentiator> b, InputRef x, InputRef dt,
                                       std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(x), std::move(dt)},
        std::array<std::string, 1>{std::move(output)},
        [](Differentiator& f, const In<2>& v, In<1>& y) { y[0] = f.step(v[0], v[1]); },
        [](Differentiator& f) { f.reset(); });
}

StepResetPair make_limiter_step(std::shared_ptr<Limiter> b, InputRef x, std::string output) {
    return make_block_step(
        std::move(b), std::array<InputRef, 1>{std::move(x)}, std::array<std::string, 1>{std::move(output)},
        [](Limiter& l, const In<1>& v, In<1>& y) { y[0] = l.update(v[0]); }, no_reset<Limiter>);
}

StepResetPair make_moving_average_step(std::shared_ptr<MovingAverageFilter> b, InputRef x, std::string output) {
    return make_block_step(
        std::move(b), std::array<InputRef, 1>{std::move(x)}, std::array<std::string, 1>{std::move(output)},
        [](MovingAverageFilter& f, const In<1>& v, In<1>& y) { y[0] = f.step(v[0]); },
        [](MovingAverageFilter& f) { f.reset(); });
}

StepResetPair make_pwm_generator_step(std::shared_ptr<PwmGenerator> b, InputRef duty, InputRef t,
                                      std::string output) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(duty), std::move(t)},
        std::array<std::string, 1>{std::move(output)},
        [](PwmGenerator& p, const In<2>& v, In<1>& y) { y[0] = p.update(v[0], v[1]); }, no_reset<PwmGenerator>);
}

// One call fills all three outputs from update's array, in a, b, c order.
StepResetPair make_svm_step(std::shared_ptr<SpaceVectorModulator> b, InputRef v_alpha, InputRef v_beta,
                            std::string output_a, std::string output_b, std::string output_c) {
    return make_block_step(
        std::move(b), std::array<InputRef, 2>{std::move(v_alpha), std::move(v_beta)},
        std::array<std::string, 3>{std::move(output_a), std::move(output_b), std::move(output_c)},
        [](SpaceVectorModulator& m, const In<2>& v, In<3>& y) { y = m.update(v[0], v[1]); },
        no_reset<SpaceVectorModulator>);
}

// The block object has no fields; the lambda ignores it and calls the free function.
StepResetPair make_clarke_step(std::shared_ptr<ClarkeTransform> b, InputRef a, InputRef bb, InputRef c,
                               std::string output_alpha, std::string output_beta, std::string output_zero) {
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(a), std::move(bb), std::move(c)},
        std::array<std::string, 3>{std::move(output_alpha), std::move(output_beta), std::move(output_zero)},
        [](ClarkeTransform&, const In<3>& v, In<3>& y) { y = clarke(v[0], v[1], v[2]); },
        no_reset<ClarkeTransform>);
}

StepResetPair make_inverse_clarke_step(std::shared_ptr<InverseClarkeTransform> b, InputRef alpha, InputRef beta,
                                       InputRef zero, std::string output_a, std::string output_b,
                                       std::string output_c) {
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(alpha), std::move(beta), std::move(zero)},
        std::array<std::string, 3>{std::move(output_a), std::move(output_b), std::move(output_c)},
        [](InverseClarkeTransform&, const In<3>& v, In<3>& y) { y = inverse_clarke(v[0], v[1], v[2]); },
        no_reset<InverseClarkeTransform>);
}

StepResetPair make_park_step(std::shared_ptr<ParkTransform> b, InputRef alpha, InputRef beta, InputRef theta,
                             std::string output_d, std::string output_q) {
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(alpha), std::move(beta), std::move(theta)},
        std::array<std::string, 2>{std::move(output_d), std::move(output_q)},
        [](ParkTransform&, const In<3>& v, In<2>& y) { y = park(v[0], v[1], v[2]); }, no_reset<ParkTransform>);
}

StepResetPair make_inverse_park_step(std::shared_ptr<InverseParkTransform> b, InputRef d, InputRef q,
                                     InputRef theta, std::string output_alpha, std::string output_beta) {
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(d), std::move(q), std::move(theta)},
        std::array<std::string, 2>{std::move(output_alpha), std::move(output_beta)},
        [](InverseParkTransform&, const In<3>& v, In<2>& y) { y = inverse_park(v[0], v[1], v[2]); },
        no_reset<InverseParkTransform>);
}

// Reset puts theta, omega and the integral back to 0, so the loop restarts from angle 0.
StepResetPair make_pll_step(std::shared_ptr<PLL> b, InputRef v_alpha, InputRef v_beta, InputRef dt,
                            std::string output_theta, std::string output_omega, std::string output_freq) {
    check_block(*b);
    return make_block_step(
        std::move(b), std::array<InputRef, 3>{std::move(v_alpha), std::move(v_beta), std::move(dt)},
        std::array<std::string, 3>{std::move(output_theta), std::move(output_omega), std::move(output_freq)},
        [](PLL& p, const In<3>& v, In<3>& y) { y = p.update(v[0], v[1], v[2]); }, [](PLL& p) { p.reset(); });
}

}  // namespace blockchain
