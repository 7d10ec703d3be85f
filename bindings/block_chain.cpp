// CxxBlockChain: the native block chain in Python, its control-block adders, and make_chain_switch_fn, whose
// callable a run recognises and evaluates without the interpreter.
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/block_chain.hpp"
#include "bindings/kernel_bindings.hpp"
#include "bindings/memory_errors.hpp"
#include "bindings/python_callbacks.hpp"
#include "bindings/schedule_adapters.hpp"
#include "control/block_checks.hpp"
#include "control/blockchain.hpp"
#include "control/blocks.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using namespace blockchain;
using Ref = const InputRef&;
using Name = const std::string&;

// The callables a chain hands to Python, each with a reference that keeps its chain alive. Called from Python
// they refuse while a run holds the chain (the read-only ones except from that run's own callbacks); a run given
// one of them holds the chain and evaluates it natively instead (RunChainHolds). The event-driven runs, which step
// no chain, refuse them (chain_callable_maker).
struct ChainSwitchFn {
    // The schedule reads the chain's channels. chain_owner keeps the chain's Python object alive
    // for as long as this callable exists.
    ChainSwitchSchedule schedule;
    py::object chain_owner;
};
// dt is the step given to make_step_observer; the runs build their own observer from it in
// step_observer_of.
struct ChainStepObserver {
    BlockChain* chain;
    double dt;
    py::object chain_owner;
};
// fn comes from the chain's make_b_extra_fn and is called directly, both from Python and by a run.
struct ChainSourceVector {
    BlockChain* chain;
    BlockChain::BExtraFn fn;
    py::object chain_owner;
};

// Evaluates the chain's channels in place during a run, which holds the chain for its whole duration.
class ChainScheduleAdapter {
public:
    // Points into the schedule stored in the Python object. Holding owner keeps that object, and
    // so the schedule and its chain, alive for as long as any copy of the adapter exists.
    ChainScheduleAdapter(const ChainSwitchSchedule* schedule, py::handle owner) : schedule_(schedule), owner_(owner) {}
    topology::SwitchStateMask operator()(double t) const { return (*schedule_)(t); }

private:
    const ChainSwitchSchedule* schedule_;
    GilSafeRef owner_;
};

// Takes a copy first: making the array may run Python code (a garbage collection), and with it other threads,
// which may start a run that grows the recording; `copy` is read right after the in-use check, with nothing
// between that could let them in.
py::array_t<double> to_array(std::vector<double> copy) {
    // The array is created with the copy's length, and the values are then written into it.
    py::array_t<double> a(static_cast<py::ssize_t>(copy.size()));
    std::copy(copy.begin(), copy.end(), a.mutable_data());
    return a;
}

// An op's position in names is its code: "add" is 0 and "sqrt" is 6. Any other string raises
// before a block is made.
std::uint8_t math_op_of(const std::string& op) {
    static const char* const names[] = {"add", "sub", "mul", "div", "abs", "neg", "sqrt", "pow2"};
    for (std::uint8_t i = 0; i < 8; ++i)
        if (op == names[i]) return i;
    throw std::runtime_error(fmt::format(
        "CxxBlockChain.add_math_block: unknown MathBlock op: {}; op is one of 'add', 'sub', 'mul', 'div', 'abs', "
        "'neg', 'sqrt', 'pow2'",
        op));
}

// A range that would pin a block's output to one bound: refused when the block is added, since mid-run it only
// shows as that pinned output.
void require_ordered(const char* where, const char* lo_name, double lo, const char* hi_name, double hi) {
    // Written as !(lo <= hi), so a NaN in either bound is refused too. lo = 1, hi = 0 is refused,
    // while lo == hi is accepted.
    if (!(lo <= hi))
        throw std::invalid_argument(
            fmt::format("{}: {} ({}) must not exceed {} ({})", where, lo_name, lo, hi_name, hi));
}

// Default-constructs the block, then sets each listed double member through its pointer-to-member
// in list order. Members that are not listed keep their defaults.
template <class Block>
std::shared_ptr<Block> block_with(std::initializer_list<std::pair<double Block::*, double>> fields) {
    auto b = std::make_shared<Block>();
    for (const auto& [field, value] : fields) (*b).*field = value;
    return b;
}

void bind_methods(ChainClass& cls) {
    cls.def(py::init<>())
        .def(
            "size",
            [](const BlockChain& c) {
                // Read-only calls are allowed when no run holds the chain, or from inside the
                // holding run's own callbacks.
                c.require_idle_or_held_here("CxxBlockChain.size");
                return c.size();
            },
            "Number of blocks in the chain.")
        .def("reset", &BlockChain::reset,
             "Reset every block's state (integrals, filters, machine states) to its start value.")
        .def(
            "get_channel",
            [](const BlockChain& c, const std::string& name) {
                c.require_idle_or_held_here("CxxBlockChain.get_channel");
                return c.get_channel(name);
            },
            "Current value of channel `name` (the last value a block wrote, or set_channel's).", py::arg("name"))
        .def("set_channel", &BlockChain::set_channel,
             "Set channel `name` to `value`, e.g. a reference the chain reads but no block writes.",
             py::arg("name"), py::arg("value"))
        .def("bind_nodes", &BlockChain::bind_nodes, "Resolve every InputRef::Node by calling node_id_of(name).",
             py::arg("node_id_of"))
        .def(
            "make_step_observer",
            [](py::object self, double dt) {
                // self is kept as a Python object, so the returned callable holds a reference to
                // its chain.
                auto* chain = self.cast<BlockChain*>();
                chain->require_idle_or_held_here("CxxBlockChain.make_step_observer");
                (void)chain->make_step_observer(dt);  // refuses a dt the blocks cannot integrate over
                return ChainStepObserver{chain, dt, std::move(self)};
            },
            "Return a step_observer(t, x) callable that the kernel uses to invoke the chain each step.",
            py::arg("dt"))
        .def(
            "make_b_extra_fn",
            [](py::object self, std::size_t state_size) {
                auto* chain = self.cast<BlockChain*>();
                chain->require_idle_or_held_here("CxxBlockChain.make_b_extra_fn");
                // The injection function is built first; index problems against state_size are
                // then reported as warnings and do not stop the call.
                ChainSourceVector fn{chain, chain->make_b_extra_fn(state_size), std::move(self)};
                runtime_warnings(chain->check_indices("BlockChain::make_b_extra_fn", state_size));
                return fn;
            },
            "Return a b_extra_fn(t) callable for run_transient. Use together with make_step_observer when the chain "
            "has motor blocks that inject back-EMF / current values per step.",
            py::arg("state_size"))
        .def(
            "record_channel",
            [](BlockChain& c, const std::string& name, std::size_t reserve_n) {
                // The reservation's size in bytes, at 8 per value, is computed in long double so
                // that a huge reserve_n cannot wrap around.
                const long double bytes = 8.0L * static_cast<long double>(reserve_n);
                making("CxxBlockChain.record_channel",
                       fmt::format("room for {} values of channel '{}'", reserve_n, name), bytes,
                       [&] { c.record_channel(name, reserve_n); });
            },
             "Register a channel name for per-step logging. After the run returns, fetch the trace via "
             "get_channel_history(name).",
             py::arg("name"), py::arg("reserve_n") = 0)
        .def(
            "get_channel_history",
            [](const BlockChain& c, const std::string& name) {
                c.require_idle_or_held_here("CxxBlockChain.get_channel_history");
                // A name that was never registered gives an empty vector, and so an empty array.
                const auto it = c.recordings.find(name);
                // to_array takes its argument by value, so the recording is copied here, directly
                // after the in-use check.
                return to_array(it == c.recordings.end() ? std::vector<double>() : it->second);
            },
            "Return the recorded history of `name` as a 1-D numpy array. Returns an empty array if the channel "
            "wasn't registered via record_channel().",
            py::arg("name"))
        .def(
            "get_recording_times",
            [](const BlockChain& c) {
                c.require_idle_or_held_here("CxxBlockChain.get_recording_times");
                return to_array(c.recording_times);
            },
            "Return the parallel time vector \xE2\x80\x94 one entry per recorded step. Same length as each channel "
            "history.")
        .def("clear_recordings", &BlockChain::clear_recordings,
             "Clear all recorded histories (keeps the registered names). Call between simulations to get a fresh "
             "trace.")
        .def("set_b_extra", &BlockChain::set_b_extra,
             "Diagnostic \xE2\x80\x94 directly set a b_extra entry. Most users should add motor blocks instead.",
             py::arg("idx"), py::arg("value"));
}

void bind_control_adders(ChainClass& cls) {
    // The default for the optional inputs (add_sum's c, add_inverse_clarke's zero): a constant 0.
    const InputRef zero = InputRef::const_value(0.0);
    cls.def(
           "add_gain",
           [](BlockChain& c, double k, Ref x, Name output) {
               append_block(c, make_gain_step(block_with<Gain>({{&Gain::k, k}}), x, output));
           },
           "Append a gain: output = k·x.",
           py::arg("k"), py::arg("x"), py::arg("output"))
        .def(
            "add_subtract",
            [](BlockChain& c, Ref a, Ref b, Name output) {
                append_block(c, make_subtract_step(std::make_shared<Subtract>(), a, b, output));
            },
            "Append a subtraction: output = a - b.",
            py::arg("a"), py::arg("b"), py::arg("output"))
        .def(
            "add_sum",
            [](BlockChain& c, double w0, double w1, double w2, Ref a, Ref b, Ref cc, Name output) {
                // With the defaults w0 = w1 = 1, w2 = 0 and c = 0, add_sum(a, b, output) yields a
                // + b.
                append_block(c, make_sum_step(block_with<Sum>({{&Sum::w0, w0}, {&Sum::w1, w1}, {&Sum::w2, w2}}), a,
                                              b, cc, output));
            },
            "Append a weighted sum: output = w0·a + w1·b + w2·c.",
            py::arg("w0") = 1.0, py::arg("w1") = 1.0, py::arg("w2") = 0.0, py::arg("a"), py::arg("b"),
            py::arg("c") = zero, py::arg("output"))
        .def(
            "add_math_block",
            [](BlockChain& c, const std::string& op, Ref a, Ref b, Name output) {
                auto m = std::make_shared<MathBlock>();
                // An unknown op raises here, before anything is appended to the chain.
                m->op = math_op_of(op);
                append_block(c, make_math_block_step(std::move(m), a, b, output));
            },
            "Append an arithmetic block: output = op(a, b), where op is one of 'add' (a + b), 'sub' (a - b), "
            "'mul' (a·b), 'div' (a / b; 0 when b = 0), 'abs' (|a|), 'neg' (-a), 'sqrt' (sqrt(a); 0 for a < 0) "
            "or 'pow2' (a²); the one-input operations ignore b.",
            py::arg("op"), py::arg("a"), py::arg("b"), py::arg("output"))
        .def(
            "add_pi_controller",
            [](BlockChain& c, double Kp, double Ki, double lo, double hi, Ref setpoint, Ref measured, Ref dt,
               Name output) {
                // The bounds are checked before the block is built, so a refused range leaves the
                // chain unchanged.
                require_ordered("add_pi_controller", "output_min", lo, "output_max", hi);
                auto pi = block_with<PIController>({{&PIController::Kp, Kp},
                                                    {&PIController::Ki, Ki},
                                                    {&PIController::output_min, lo},
                                                    {&PIController::output_max, hi}});
                append_block(c, make_pi_controller_step(std::move(pi), setpoint, measured, dt, output));
            },
            "Append a PI controller (as CxxPIController.update): error = setpoint - measured, output clamped to "
            "[output_min, output_max] with anti-windup, trapezoidal integral; `dt` is usually CxxInputRef.dt().",
            py::arg("Kp"), py::arg("Ki"), py::arg("output_min"), py::arg("output_max"), py::arg("setpoint"),
            py::arg("measured"), py::arg("dt"), py::arg("output"))
        .def(
            "add_pid_controller",
            [](BlockChain& c, double Kp, double Ki, double Kd, double tau_d, double lo, double hi, Ref setpoint,
               Ref measured, Ref dt, Name output) {
                // Same bound check as the PI controller; tau_d and Kd are passed through unchecked
                // here.
                require_ordered("add_pid_controller", "output_min", lo, "output_max", hi);
                auto pid = block_with<PIDController>({{&PIDController::Kp, Kp},
                                                      {&PIDController::Ki, Ki},
                                                      {&PIDController::Kd, Kd},
                                                      {&PIDController::tau_d, tau_d},
                                                      {&PIDController::output_min, lo},
                                                      {&PIDController::output_max, hi}});
                append_block(c, make_pid_controller_step(std::move(pid), setpoint, measured, dt, output));
            },
            "Append a PID controller (as CxxPIDController.update): derivative on the measurement, filtered with "
            "time constant tau_d seconds (0: unfiltered), output clamped to [output_min, output_max] with "
            "anti-windup.",
            py::arg("Kp"), py::arg("Ki"), py::arg("Kd"), py::arg("tau_d"), py::arg("output_min"),
            py::arg("output_max"), py::arg("setpoint"), py::arg("measured"), py::arg("dt"), py::arg("output"))
        .def(
            "add_first_order_lpf",
            [](BlockChain& c, double tau, Ref input_value, Ref dt, Name output) {
                append_block(c, make_first_order_lpf_step(block_with<FirstOrderLowPass>({{&FirstOrderLowPass::tau, tau}}),
                                                          input_value, dt, output));
            },
            "Append a first-order low-pass filter with time constant tau seconds (as "
            "CxxFirstOrderLowPass.update).",
            py::arg("tau"), py::arg("input_value"), py::arg("dt"), py::arg("output"))
        .def(
            "add_integrator",
            [](BlockChain& c, double gain, double lo, double hi, Ref x, Ref dt, Name output) {
                // An integrator whose output_min exceeds output_max is refused with both values
                // named.
                require_ordered("add_integrator", "output_min", lo, "output_max", hi);
                auto integ = block_with<Integrator>(
                    {{&Integrator::gain, gain}, {&Integrator::output_min, lo}, {&Integrator::output_max, hi}});
                append_block(c, make_integrator_step(std::move(integ), x, dt, output));
            },
            "Append an integrator: output = clamp(output + gain·x·dt) to [output_min, output_max], starting at "
            "0.",
            py::arg("gain"), py::arg("output_min"), py::arg("output_max"), py::arg("x"), py::arg("dt"),
            py::arg("output"))
        .def(
            "add_differentiator",
            [](BlockChain& c, double filter_alpha, Ref x, Ref dt, Name output) {
                append_block(c, make_differentiator_step(
                                    block_with<Differentiator>({{&Differentiator::filter_alpha, filter_alpha}}), x, dt,
                                    output));
            },
            "Append a differentiator: (x - previous x) / dt, 0 on the first step; with filter_alpha in (0, 1] "
            "the output moves by filter_alpha of the way to that difference each step (0: unfiltered).",
            py::arg("filter_alpha"), py::arg("x"), py::arg("dt"), py::arg("output"))
        .def(
            "add_limiter",
            [](BlockChain& c, double min_v, double max_v, Ref x, Name output) {
                require_ordered("add_limiter", "min_v", min_v, "max_v", max_v);
                append_block(c, make_limiter_step(block_with<Limiter>({{&Limiter::min_v, min_v}, {&Limiter::max_v, max_v}}),
                                                  x, output));
            },
            "Append a limiter: output = x clamped to [min_v, max_v].",
            py::arg("min_v"), py::arg("max_v"), py::arg("x"), py::arg("output"))
        .def(
            "add_moving_average",
            [](BlockChain& c, std::size_t window, Ref x, Name output) {
                // Refuses 0 before the block exists, since the average divides by the number of
                // samples it holds.
                if (window == 0)
                    throw std::invalid_argument(
                        "add_moving_average: window must be >= 1 (got 0); the average divides by the samples it holds");
                auto avg = std::make_shared<MovingAverageFilter>();
                avg->window = window;
                append_block(c, make_moving_average_step(std::move(avg), x, output));
            },
            "Append a moving average: output = mean of the last `window` samples of x (of the samples so far "
            "while fewer).",
            py::arg("window"), py::arg("x"), py::arg("output"))
        .def(
            "add_pwm_generator",
            [](BlockChain& c, double frequency, double phase, Ref duty, Ref t, Name output) {
                // 0 has a meaning (an infinite period: the output stays 0); a negative rate has none.
                require_non_negative("add_pwm_generator", "frequency", frequency);
                // A phase outside 0..1 is not checked here.
                auto pwm = block_with<PwmGenerator>({{&PwmGenerator::frequency, frequency}, {&PwmGenerator::phase, phase}});
                append_block(c, make_pwm_generator_step(std::move(pwm), duty, t, output));
            },
            "Append a PWM generator: output 1.0 while duty exceeds a rising sawtooth carrier of `frequency` Hz, "
            "else 0.0, so it is on for the first duty·T of each period (T = 1/frequency). `phase` shifts the "
            "carrier by that fraction of a period (0..1). `t` is usually CxxInputRef.time(); drive a switch "
            "from the output with make_chain_switch_fn.",
            py::arg("frequency"), py::arg("phase") = 0.0, py::arg("duty"), py::arg("t"), py::arg("output"))
        .def(
            "add_svm",
            [](BlockChain& c, double v_dc, Ref v_alpha, Ref v_beta, Name a, Name b, Name cc) {
                // 0 or less has a meaning: every duty 0.5.
                require_finite("add_svm", "v_dc", v_dc);
                // v_dc has only been required to be finite, so 0 and negative values reach the
                // block.
                append_block(c, make_svm_step(block_with<SpaceVectorModulator>({{&SpaceVectorModulator::v_dc, v_dc}}),
                                              v_alpha, v_beta, a, b, cc));
            },
            "Append a space-vector modulator: from the voltage vector (v_alpha, v_beta) in volts, the three leg "
            "duties in 0..1, with min-max zero-sequence injection: duty_k = (v_k + offset) / v_dc + 0.5, "
            "clamped, where v_k are the phase voltages of the inverse Clarke transform and offset = -(max + "
            "min)/2.",
            py::arg("v_dc"), py::arg("v_alpha"), py::arg("v_beta"), py::arg("output_a"), py::arg("output_b"),
            py::arg("output_c"))
        .def(
            "add_clarke",
            [](BlockChain& c, Ref a, Ref b, Ref cc, Name alpha, Name beta, Name zero_out) {
                append_block(c, make_clarke_step(std::make_shared<ClarkeTransform>(), a, b, cc, alpha, beta, zero_out));
            },
            "Append a Clarke transform, amplitude-invariant: alpha = (2a - b - c)/3, beta = (b - c)/sqrt(3), "
            "zero = (a + b + c)/3.",
            py::arg("a"), py::arg("b"), py::arg("c"), py::arg("output_alpha"), py::arg("output_beta"),
            py::arg("output_zero"))
        .def(
            "add_inverse_clarke",
            [](BlockChain& c, Ref alpha, Ref beta, Ref z, Name a, Name b, Name cc) {
                append_block(c, make_inverse_clarke_step(std::make_shared<InverseClarkeTransform>(), alpha, beta, z, a,
                                                         b, cc));
            },
            "Append an inverse Clarke transform (amplitude-invariant): a = alpha + zero, b = -alpha/2 + "
            "beta·sqrt(3)/2 + zero, c = -alpha/2 - beta·sqrt(3)/2 + zero.",
            py::arg("alpha"), py::arg("beta"), py::arg("zero") = zero, py::arg("output_a"), py::arg("output_b"),
            py::arg("output_c"))
        .def(
            "add_park",
            [](BlockChain& c, Ref alpha, Ref beta, Ref theta, Name d, Name q) {
                append_block(c, make_park_step(std::make_shared<ParkTransform>(), alpha, beta, theta, d, q));
            },
            "Append a Park transform: d = alpha·cos(theta) + beta·sin(theta), q = beta·cos(theta) - "
            "alpha·sin(theta), theta in electrical radians.",
            py::arg("alpha"), py::arg("beta"), py::arg("theta"), py::arg("output_d"), py::arg("output_q"))
        .def(
            "add_inverse_park",
            [](BlockChain& c, Ref d, Ref q, Ref theta, Name alpha, Name beta) {
                append_block(c, make_inverse_park_step(std::make_shared<InverseParkTransform>(), d, q, theta, alpha,
                                                       beta));
            },
            "Append an inverse Park transform: alpha = d·cos(theta) - q·sin(theta), beta = d·sin(theta) + "
            "q·cos(theta), theta in electrical radians.",
            py::arg("d"), py::arg("q"), py::arg("theta"), py::arg("output_alpha"), py::arg("output_beta"))
        .def(
            "add_pll",
            [](BlockChain& c, double f_nominal, double Kp, double Ki, Ref v_alpha, Ref v_beta, Ref dt, Name theta,
               Name omega, Name freq) {
                // f_nominal, Kp and Ki are passed on unchecked.
                auto pll = block_with<PLL>({{&PLL::f_nominal, f_nominal}, {&PLL::Kp, Kp}, {&PLL::Ki, Ki}});
                append_block(c, make_pll_step(std::move(pll), v_alpha, v_beta, dt, theta, omega, freq));
            },
            "Append a phase-locked loop on (v_alpha, v_beta) (as CxxPLL.update): writes the angle in radians "
            "(wrapped to [-pi, pi]), the angular frequency in rad/s and the frequency in Hz; f_nominal in Hz.",
            py::arg("f_nominal"), py::arg("Kp"), py::arg("Ki"), py::arg("v_alpha"), py::arg("v_beta"), py::arg("dt"),
            py::arg("output_theta"), py::arg("output_omega"), py::arg("output_freq"));
}

}  // namespace

// Gives the maker's name for any of the three chain callables and nullptr for anything else.
const char* chain_callable_maker(py::handle obj) {
    if (py::isinstance<ChainSwitchFn>(obj)) return "make_chain_switch_fn";
    if (py::isinstance<ChainSourceVector>(obj)) return "make_b_extra_fn";
    if (py::isinstance<ChainStepObserver>(obj)) return "make_step_observer";
    return nullptr;
}

// Keeps one guard per distinct chain, compared by address. A chain passed both as switch_fn and as
// step_observer is therefore held only once. The guards stay in guards_ for the life of this
// object.
void RunChainHolds::hold(const BlockChain& chain, const char* where) {
    for (const auto& g : guards_)
        if (&g->chain() == &chain) return;
    guards_.push_back(std::make_unique<ChainUseGuard>(chain, where));
}

// Any other object returns false and nothing is held.
bool RunChainHolds::hold_switch_fn_chain(const py::object& obj, const char* where) {
    if (!py::isinstance<ChainSwitchFn>(obj)) return false;
    hold(obj.cast<const ChainSwitchFn*>()->schedule.chain(), where);
    return true;
}

// A NaN resumed_start means the run is not resuming. The observer is built from
// make_step_observer(o->dt) at hold time. It captures a reference to obj, so the chain outlives
// the run's copy of the observer.
bool RunChainHolds::step_observer_of(const py::object& obj, const char* where, solver::StepObserverFn& out,
                                     double resumed_start) {
    if (!py::isinstance<ChainStepObserver>(obj)) return false;
    const auto* o = obj.cast<const ChainStepObserver*>();
    hold(*o->chain, where);
    out = resumed_chain_observer(
        *o->chain,
        [fn = o->chain->make_step_observer(o->dt), owner = GilSafeRef(obj)](double t, const Eigen::VectorXd& x) {
            fn(t, x);
        },
        !std::isnan(resumed_start), resumed_start);
    return true;
}

solver::StepObserverFn resumed_chain_observer(const blockchain::BlockChain& chain, solver::StepObserverFn step,
                                              bool resumed, double t_start) {
    // A wrapper is added only when a resumed run starts exactly where the chain last stepped. Only
    // the first call is then checked. With t_start = 1e-3, a first call at t = 1e-3 is skipped,
    // because the chain has already stepped that time; any later call passes through.
    if (!resumed || chain.last_stepped_t != t_start) return step;
    return [step = std::move(step), t_start, first = true](double t, const Eigen::VectorXd& x) mutable {
        if (std::exchange(first, false) && t == t_start) return;
        step(t, x);
    };
}

// Copies the injection function and keeps a reference to obj so that its chain stays alive.
bool RunChainHolds::source_vector_of(const py::object& obj, const char* where, solver::BExtraFn& out) {
    if (!py::isinstance<ChainSourceVector>(obj)) return false;
    const auto* s = obj.cast<const ChainSourceVector*>();
    hold(*s->chain, where);
    out = [fn = s->fn, owner = GilSafeRef(obj)](double t) { return fn(t); };
    return true;
}

bool RunChainHolds::switch_schedule_of(const py::object& obj, std::uint64_t width, const char* where,
                                       solver::SwitchScheduleFn& out) {
    // Any other object returns false, and out is left untouched.
    if (!py::isinstance<ChainSwitchFn>(obj)) return false;
    const auto* fn = obj.cast<const ChainSwitchFn*>();
    // The width is checked before the chain is held, so a mismatched width throws without leaving
    // a guard behind.
    topology::check_mask_width(topology::SwitchStateMask(fn->schedule.num_switches()), width, where);
    hold(fn->schedule.chain(), where);
    // The adapter keeps a pointer to the schedule inside obj and a reference to obj itself, which
    // keeps that pointer valid.
    out = ChainScheduleAdapter(&fn->schedule, obj);
    return true;
}

void RunChainHolds::check_indices(const char* where, std::size_t state_size) const {
    // Each held chain's index problems against state_size are reported as warnings.
    for (const auto& g : guards_) runtime_warnings(g->chain().check_indices(where, state_size));
}

namespace {

// A class whose objects come only from this file's makers: not one of the module's names. The module's reference
// was the type's only one; this one lives as long as the process.
template <class T>
void hide_class(py::module_& m, const py::class_<T>& cls, const char* name) {
    // Being a function-local static inside a template, this gives one reference per T, created
    // once and never released. It keeps the type object alive after its module attribute is
    // deleted.
    static const py::object* const keep_type = new py::object(cls);
    (void)keep_type;
    // With the name gone, Python code cannot construct these objects directly; the ones handed out
    // still work.
    py::delattr(m, name);
}

void bind_chain_callables(py::module_& m) {
    // What make_chain_switch_fn, make_step_observer and make_b_extra_fn return: callable like functions, and
    // recognised by the runs, which hold the chain and evaluate them without the interpreter.
    py::class_<ChainSwitchFn> sw(m, "_ChainSwitchFn", "switch_fn(t) over the channels of a CxxBlockChain.");
    sw.def(
        "__call__",
        [](const ChainSwitchFn& f, double t) {
            // Refused while another run holds the chain; allowed from that run's own callbacks.
            f.schedule.chain().require_idle_or_held_here("CxxBlockChain switch_fn");
            return f.schedule(t);
        },
        py::arg("t"));
    hide_class(m, sw, "_ChainSwitchFn");

    py::class_<ChainStepObserver> obs(m, "_ChainStepObserver", "step_observer(t, x) running a CxxBlockChain.");
    obs.def(
        "__call__",
        [](const ChainStepObserver& o, double t, const py::object& x_arg) {
            static constexpr const char* kWhere = "CxxBlockChain step observer";
            // x is converted before the guard is taken, so a bad x raises without holding the
            // chain.
            const Eigen::VectorXd x = real_vector(x_arg, "CxxBlockChain step observer: x");
            // Held for the call: a run of the chain started meanwhile (while a block calls into Python) is refused.
            const ChainUseGuard hold(*o.chain, kWhere);
            // Indices are checked against the length of each x given, on every call.
            runtime_warnings(o.chain->check_indices(kWhere, static_cast<std::size_t>(x.size())));
            o.chain->observe(t, o.dt, x);
        },
        py::arg("t"), py::arg("x"));
    hide_class(m, obs, "_ChainStepObserver");

    py::class_<ChainSourceVector> src(m, "_ChainSourceVector", "b_extra_fn(t) of a CxxBlockChain's injections.");
    src.def(
        "__call__",
        [](const ChainSourceVector& s, double t) {
            // The same in-use check as the other read-only callables, then the injection vector at
            // t.
            s.chain->require_idle_or_held_here("CxxBlockChain b_extra_fn");
            return s.fn(t);
        },
        py::arg("t"));
    hide_class(m, src, "_ChainSourceVector");
}

}  // namespace

void register_block_chain(py::module_& m) {
    ChainClass cls(m, "CxxBlockChain",
                   "Native block chain executor. Build via add_<block>(...) methods, bind nodes, then pass "
                   "make_step_observer(dt) to run_transient(step_observer=...), or run it with "
                   "run_transient_with_chain. While a run holds the chain, the run's own callbacks may read it "
                   "(get_channel, size, the make_* callables, and copies from get_channel_history and "
                   "get_recording_times) and set_channel; changes to its structure (add_*, reset, bind_nodes, "
                   "record_channel, clear_recordings, set_b_extra) and every call from another thread are refused "
                   "with 'in use'.");
    // Methods and adders are added to the class before the hidden callable types and the maker are
    // registered.
    bind_methods(cls);
    bind_control_adders(cls);
    add_plant_adders(cls);

    bind_chain_callables(m);

    m.def(
        "make_chain_switch_fn",
        [](const BlockChain& chain, std::uint64_t num_switches,
           std::vector<std::pair<std::string, std::int32_t>> mapping) {
            // Refused while another thread's run holds the chain.
            chain.require_idle_or_held_here("make_chain_switch_fn");
            // The chain's own Python object, kept alive by the callable.
            py::object owner = py::cast(&chain, py::return_value_policy::reference);
            // The schedule holds the chain and the switch mapping; the callable carries the owner
            // reference.
            return ChainSwitchFn{ChainSwitchSchedule(chain, num_switches, std::move(mapping)), std::move(owner)};
        },
        "Build a switch_fn(t) that sets bit `idx` ON when `chain.channels[channel_name] > 0.5`. `mapping` is a list "
        "of (channel_name, switch_idx) pairs.",
        py::arg("chain"), py::arg("num_switches"), py::arg("mapping"));
}

}  // namespace tarvex_kernel_bindings
