#pragma once
// Implicit simulators of the switched state equations dx/dt = A·x + b(t), for modes too stiff for the explicit
// pair: PEDSimulatorBDF2 steps with a fixed h (shortened only to land on gate edges): an L-stable one-step start
// after every mask change, then variable-step BDF2, so a shortened step stays second order instead of feeding the
// equal-step formula a step of another length. A switch source that announces no edges is polled every tenth of
// h (EdgeFinder), and the steps end at the polls. PEDSimulatorAuto chooses per mode between BDF2 (stiff) and
// Dormand-Prince (otherwise) by the stiffness test and decides again after every gate edge. Only gate edges are
// events here. Like the explicit run, both start, restart after an edge and go on after every step from the current
// sums that the mode's node groups tied only through inductors fix. System and switch-source requirements: see
// ped_common.hpp.
//
// run checks its inputs first (std::invalid_argument: h_fixed, h_bdf2, dt_init, dt_max or atol <= 0,
// store_every 0, an x0 of the wrong length, a t_end that is not finite or that the steps, or the polls of a
// source without edges, cannot reach within the cap; a t_end <= 0 gives sample 0 alone) and ends with
// std::runtime_error on the step cap, a non-finite BDF2 step, three consecutive non-finite Dormand-Prince steps,
// the controller's rejection limit, or steps whose pace can no longer reach t_end within the cap (ProgressGuard).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <Eigen/LU>
#include <fmt/format.h>

#include "engine/ped_common.hpp"
#include "engine/ped_simulator.hpp"
#include "engine/step_control.hpp"

namespace dsed {

// After a run's start or a mask change, the steps taken by a one-step method before BDF2 takes over. The jump into
// the new mode leaves a fast transient, and BDF2 weights its previous point by −ω²/(1+2ω): a history point that
// still held the jump would carry up to 1/(3 + 2|h·λ|) of it past the new equilibrium. Two one-step steps leave
// BDF2 a history without the jump.
constexpr int kOneStepStartSteps = 2;

// History and factors of the steps of one mode.
struct Bdf2State {
    bool has_prev = false;
    int start_steps_left = kOneStepStartSteps;
    Eigen::VectorXd prev;  // x at the start of the last step
    double prev_h = 0.0;   // length of the last step
    double cached_h = 0.0;
    double cached_beta = 0.0;
    bool has_factor = false;
    Eigen::PartialPivLU<Eigen::MatrixXd> factor;  // of I − β·h·A
    double one_step_h = 0.0;
    bool has_one_step_factor = false;
    Eigen::PartialPivLU<Eigen::MatrixXcd> one_step_factor;  // of I − α·h·A, α = (1 + i)/2
    Eigen::VectorXd rhs;                                     // scratch of the step's right-hand side
    Eigen::VectorXcd one_step_rhs;
    std::uint64_t n_factorisations = 0;

    void reset() noexcept {
        has_prev = false;
        start_steps_left = kOneStepStartSteps;
        cached_h = 0.0;
        has_factor = false;
        has_one_step_factor = false;
    }
};

// Largest step ratio h_n / h_{n-1} for which variable-step BDF2 stays zero-stable (1 + √2), with a margin;
// a longer step after a short one restarts without history.
constexpr double kBdf2MaxRatio = 2.0;

// One step of length h from (t, x) for the mode's matrix A: variable-step BDF2 with ω = h / h_prev,
//   y − (1+ω)²/(1+2ω)·x + ω²/(1+2ω)·x_prev = (1+ω)/(1+2ω)·h·(A·y + b(t+h)),
// or, for the start steps after a run's start or a mask change and for a long step after a short one, the
// one-step method of the (0, 2) Padé approximant of the exponential,
//   (I − h·A + (h·A)²/2)·y = x + h·(b(t) + b(t+h))/2 − (h²/2)·A·b(t),
// second order like BDF2. Both are L-stable, and the one-step gain 1/(1 − z + z²/2) is positive on the whole
// negative axis: a mode far faster than h is damped at once, without the overshoot of a trapezoidal start (gain
// near −1: a capacitor charged through a switch rises to twice the source, and an edge that isolates it keeps
// that) or the first-order error of backward Euler. Its matrix is (I − α·h·A)(I − ᾱ·h·A), α = (1 + i)/2, and
// by partial fractions y = Re[(I − α·h·A)⁻¹·((1 − i)·(x + h·(b(t) + b(t+h))/2) + i·h·b(t))]: one complex solve,
// as well conditioned as a backward-Euler step, where forming (h·A)² would square the stiffness. Each factor is
// kept while h (and ω) stay the same.
template <class System>
void bdf2_step(System& sys, const Eigen::MatrixXd& A, double t, const Eigen::VectorXd& x, double h, Bdf2State& st,
               Eigen::VectorXd& b0, Eigen::VectorXd& b1, Eigen::VectorXd& y) {
    const Eigen::Index n = x.size();
    if (A.rows() != n || A.cols() != n)
        throw std::invalid_argument(fmt::format("bdf2_step: A is {}x{} but the state has {} entries", A.rows(),
                                                A.cols(), n));
    const double omega =
        st.start_steps_left == 0 && st.has_prev && h / st.prev_h <= kBdf2MaxRatio ? h / st.prev_h : 0.0;
    if (st.start_steps_left > 0) --st.start_steps_left;
    if constexpr (System::kNative) sys.note_state(x);
    sys.b_vector(t + h, b1);
    if (omega > 0.0) {
        const double beta = (1 + omega) / (1 + 2 * omega);
        if (!st.has_factor || st.cached_h != h || st.cached_beta != beta) {
            st.factor.compute(Eigen::MatrixXd::Identity(n, n) - (beta * h) * A);
            st.has_factor = true;
            st.cached_h = h;
            st.cached_beta = beta;
            ++st.n_factorisations;
        }
        const double a1 = (1 + omega) * (1 + omega) / (1 + 2 * omega);
        const double a2 = omega * omega / (1 + 2 * omega);
        st.rhs = a1 * x - a2 * st.prev + (beta * h) * b1;
        y = st.factor.solve(st.rhs);
    } else {
        const std::complex<double> alpha(0.5, 0.5);
        if (!st.has_one_step_factor || st.one_step_h != h) {
            st.one_step_factor.compute(Eigen::MatrixXcd::Identity(n, n) - (alpha * h) * A.cast<std::complex<double>>());
            st.has_one_step_factor = true;
            st.one_step_h = h;
            ++st.n_factorisations;
        }
        sys.b_vector(t, b0);
        st.rhs = x + (0.5 * h) * (b0 + b1);
        st.one_step_rhs = std::complex<double>(1.0, -1.0) * st.rhs.cast<std::complex<double>>() +
                          std::complex<double>(0.0, h) * b0.cast<std::complex<double>>();
        y = st.one_step_factor.solve(st.one_step_rhs).real();
    }
    st.prev = x;
    st.prev_h = h;
    st.has_prev = true;
}

// The step from t toward the boundary tb, at most h. A boundary before t_end that lies within rounding of a full
// step is reached by the full step (the landing check then takes the edge), so that equal steps keep their
// factor.
inline double step_toward(double t, double tb, double t_end, double h) {
    const double d = tb - t;
    if (d < h && tb < t_end && h - d <= 0.5 * time_tolerance(tb)) return h;
    return std::min(d, h);
}

template <class System, class SwitchSource>
class PEDSimulatorBDF2 {
public:
    using Mask = typename System::Mask;
    PEDSimulatorBDF2(System& system, SwitchSource switch_source) : sys_(system), sw_(std::move(switch_source)) {}

    double h_fixed = 1e-6;
    std::uint64_t store_every = 1;
    ShouldContinueFn should_continue;

    PedRunResult<Mask> run(const Eigen::VectorXd& x0, double t_end) {
        constexpr const char* who = "PEDSimulatorBDF2";
        require_positive_step(who, "h_fixed", h_fixed);
        require_store_every(who, store_every);
        require_end_time(who, t_end);
        require_initial_state(who, x0);
        // A schedule that announces no edges is polled every tenth of h_fixed, and the steps end at the polls.
        const bool polled = !announces_edges(sw_);
        const double poll = polled ? 0.1 * h_fixed : h_fixed;
        if (polled)
            require_reachable_end_polled(who, t_end, "h_fixed", "0.1*h_fixed", poll);
        else
            require_reachable_end(who, t_end, "h_fixed", h_fixed);
        const Clock::time_point clock0 = Clock::now();
        PedRunResult<Mask> res;
        Eigen::VectorXd x = x0, y, b0, b1;
        double t = 0.0;
        Bdf2State st;
        ProgressGuard progress;
        progress.start(t_end);
        EdgeFinder<Mask> edges;
        sys_.set_mask(sw_.gate(0.0));
        require_state_length(who, "x0", x0.size(), sys_.n_state());
        // The same consistent start as the explicit run: the mode's inductor ties hold from sample 0 on.
        restore_inductor_ties(sys_, x);
        res.state_size = x0.size();
        res.store(0.0, x, sys_.current_mask());
        std::uint64_t stored = 0;
        StallGuard stall;
        while (t < t_end && (!should_continue || should_continue())) {
            if (res.n_accept > kMaxSteps) throw std::runtime_error("PEDSimulatorBDF2: exceeded max-step cap");
            const double tb = std::min(t_end, edges.next(sw_, t, t_end, 0.1 * h_fixed, System::same_mask));
            const double d = step_toward(t, tb, t_end, h_fixed);
            if (d <= 0.0) {  // h_fixed > 0 and t < t_end: tb <= t is an edge
                stall.check(who, t, tb);
                handle_gate_event(tb, x, st, edges, res);
                t = tb;
                continue;
            }
            stall.reset();
            // Steps shorter than h_fixed are cut by gate edges.
            progress.check(res.n_accept, t, [&](bool) {
                throw_stuck(who, progress, res.n_accept, t, polled ? kPollCause : kEdgeCause);
            });
            bdf2_step(sys_, sys_.A_matrix_ref(), t, x, d, st, b0, b1, y);
            if (!y.allFinite())
                throw std::runtime_error(fmt::format(
                    "PEDSimulator (BDF2): step produced NaN/Inf at t={:.9g}, h_fixed={:.3e}. Common root causes:\n"
                    "  (1) the LTI A matrix for the current switch mask is singular or ill-conditioned;\n"
                    "  (2) a Python b_extra_fn (e.g. motor / control observer) returned NaN;\n"
                    "  (3) a switch_fn returned a mask whose dynamics blow up.\n"
                    "Workarounds: try the fixed-step run_transient (SimulationOptions.enable_newton_lm = True "
                    "damps rank-deficient Jacobians); switch to the adaptive run_ped_native_builder or "
                    "run_auto_native_builder (run_ped_native / run_auto_native for a Python system), whose "
                    "variable step shrinks around stiff regions; shrink h_fixed; or audit b_extra_fn / switch_fn "
                    "for NaN-producing branches.",
                    t, d));
            t += d;
            x.swap(y);
            restore_inductor_ties(sys_, x);
            ++res.n_accept;
            if (tb < t_end && lands_on(t, tb)) handle_gate_event(tb, x, st, edges, res);
            if (++stored % store_every == 0) res.store(t, x, sys_.current_mask());
        }
        if (res.times.back() != t) res.store(t, x, sys_.current_mask());
        res.cpu_time_seconds = seconds_since(clock0);
        n_factorisations = st.n_factorisations;
        return res;
    }

    std::uint64_t n_factorisations = 0;  // of the last run (tests)

private:
    void handle_gate_event(double t, Eigen::VectorXd& x, Bdf2State& st, EdgeFinder<Mask>& edges,
                           PedRunResult<Mask>& res) {
        const Mask old = sys_.current_mask();
        const Mask next = sw_.gate(probe_after(t));
        if (System::same_mask(next, old)) return edges.unchanged(next);
        sys_.set_mask(next);
        restore_inductor_ties(sys_, x);
        st.reset();
        res.log_event(EventLogEntry<Mask>{t, "gate_edge", 0, old, next, -1});
        ++res.n_events;
    }

    System& sys_;
    SwitchSource sw_;
};

template <class System, class SwitchSource>
class PEDSimulatorAuto {
public:
    using Mask = typename System::Mask;
    PEDSimulatorAuto(System& system, SwitchSource switch_source, double stiffness_threshold = 10.0)
        : detector(stiffness_threshold), sys_(system), sw_(std::move(switch_source)) {}

    PIController controller;
    StiffnessDetector detector;
    double dt_init = 1e-9;
    double dt_max = 1e-5;
    double h_bdf2 = 1e-6;
    std::uint64_t store_every = 1;
    ShouldContinueFn should_continue;

    PedRunResult<Mask> run(const Eigen::VectorXd& x0, double t_end) {
        constexpr const char* who = "PEDSimulatorAuto";
        require_positive_step(who, "dt_init", dt_init);
        require_positive_step(who, "dt_max", dt_max);
        require_positive_step(who, "h_bdf2", h_bdf2);
        // NaN would compare false and silently send every mode to the explicit pair.
        if (!(detector.stiffness_threshold >= 0.0))
            throw std::invalid_argument(fmt::format("{}: stiffness_threshold must be >= 0 (got {})", who,
                                                    detector.stiffness_threshold));
        require_store_every(who, store_every);
        require_tolerances(who, controller.rtol, controller.atol);
        require_end_time(who, t_end);
        require_initial_state(who, x0);
        // Without announced edges every step ends at a poll, a tenth of dt_max on.
        const bool polled = !announces_edges(sw_);
        if (polled)
            require_reachable_end_polled(who, t_end, "dt_max", "0.1*dt_max", 0.1 * dt_max);
        else
            require_reachable_end(who, t_end, h_bdf2 > dt_max ? "h_bdf2" : "dt_max", std::max(h_bdf2, dt_max));
        const Clock::time_point clock0 = Clock::now();
        ProgressGuard progress;
        progress.start(t_end);
        EdgeFinder<Mask> edges;
        PedRunResult<Mask> res;
        Eigen::VectorXd x = x0, y, b0, b1;
        const Eigen::Index n = x0.size();
        Dopri5Work w;
        w.resize(n);
        double t = 0.0, h = dt_init;
        Bdf2State st;
        std::uint64_t nonfinite = 0, stored = 0;
        bool edge_bound = false;  // the last step was cut short by a gate edge
        StallGuard stall;
        sys_.set_mask(sw_.gate(0.0));
        require_state_length(who, "x0", n, sys_.n_state());
        restore_inductor_ties(sys_, x);
        bool stiff = decide();
        // A mode that is not stiff takes Dormand-Prince steps of at most dt_max: a run that starts in one is refused
        // when those cannot reach t_end within the cap (the check above allows for steps of h_bdf2).
        if (!stiff && !polled) require_reachable_end(who, t_end, "dt_max", dt_max);
        res.state_size = n;
        res.store(0.0, x, sys_.current_mask());

        auto redecide = [&] {
            const bool s2 = decide();
            if (stiff && !s2) h = dt_init;
            stiff = s2;
        };
        auto edge_event = [&](double tb) {
            handle_gate_event(tb, stiff ? 1 : 0, x, st, w, edges, res);
            redecide();
        };
        while (t < t_end && (!should_continue || should_continue())) {
            if (res.n_accept + res.n_reject > kMaxSteps)
                throw std::runtime_error("PEDSimulatorAuto: exceeded max-step cap");
            const double tb = std::min(t_end, edges.next(sw_, t, t_end, 0.1 * dt_max, System::same_mask));
            double step = 0.0;
            if (tb > t) stall.reset();
            const std::uint64_t steps = res.n_accept + res.n_reject;
            progress.check(steps, t, [&](bool) {
                throw_stuck(who, progress, steps, t,
                            polled ? kPollCause : stiff || edge_bound ? kEdgeCause : kStiffCause);
            });
            if (stiff) {
                const double d = step_toward(t, tb, t_end, h_bdf2);
                if (d <= 0.0) {
                    stall.check(who, t, tb);
                    edge_event(tb);
                    t = tb;
                    continue;
                }
                bdf2_step(sys_, sys_.A_matrix_ref(), t, x, d, st, b0, b1, y);
                ++res.n_bdf2_steps;
                if (!y.allFinite())
                    throw std::runtime_error(fmt::format(
                        "PEDSimulator (auto/BDF2): step produced NaN/Inf at t={:.9g}, h_fixed={:.3e}. Try the "
                        "fixed-step run_transient, the Dormand-Prince-only run_ped_native_builder (run_ped_native "
                        "for a Python system), shrink h_bdf2, or audit b_extra_fn / switch_fn for NaN-producing "
                        "branches.",
                        t, d));
                step = d;
                edge_bound = d < h_bdf2;
            } else {
                const double H = std::min({h, dt_max, tb - t});
                if (H <= 0.0) {
                    if (tb > t) throw_collapsed(who, h, t);
                    stall.check(who, t, tb);
                    edge_event(tb);
                    t = tb;
                    continue;
                }
                dopri5_step(sys_, t, x, H, w);
                if (!w.y.allFinite() || !w.err.allFinite()) {
                    w.k1_cached = false;
                    ++nonfinite;
                    ++res.n_reject;
                    if (nonfinite >= 3)
                        throw std::runtime_error(fmt::format(
                            "PEDSimulator (auto/RK45): step produced NaN/Inf for 3 consecutive iterations at t={:.9g}, "
                            "h={:.3e}. Try the fixed-step run_transient (more robust on multi-stage switched "
                            "topologies), shrink dt_max, or audit your switch_fn / b_extra_fn for NaN-producing "
                            "branches.",
                            t, H));
                    h = std::max(1e-18, 0.1 * H);
                    continue;
                }
                nonfinite = 0;
                const PIController::Proposal p = controller.propose(w.err, x, w.y, H);
                if (!p.accepted) {
                    w.k1_cached = false;
                    ++res.n_reject;
                    h = p.h_new;
                    continue;
                }
                ++res.n_rk45_steps;
                y.swap(w.y);
                w.k[0].swap(w.k[6]);
                w.k1_cached = true;
                edge_bound = H == tb - t;
                h = p.h_new;
                step = H;
            }
            t += step;
            x.swap(y);
            if (restore_inductor_ties(sys_, x)) w.k1_cached = false;
            ++res.n_accept;
            if (tb < t_end && lands_on(t, tb)) edge_event(tb);
            if (++stored % store_every == 0) res.store(t, x, sys_.current_mask());
        }
        if (res.times.back() != t) res.store(t, x, sys_.current_mask());
        res.cpu_time_seconds = seconds_since(clock0);
        return res;
    }

private:
    bool decide() {
        const std::uint32_t id = sys_.mode_id_of(sys_.current_mask());
        return detector.is_stiff(id, sys_.A_matrix_ref(), dt_max);
    }
    void handle_gate_event(double t, std::int32_t integrator_used, Eigen::VectorXd& x, Bdf2State& st,
                           Dopri5Work& w, EdgeFinder<Mask>& edges, PedRunResult<Mask>& res) {
        const Mask old = sys_.current_mask();
        const Mask next = sw_.gate(probe_after(t));
        if (System::same_mask(next, old)) return edges.unchanged(next);
        sys_.set_mask(next);
        restore_inductor_ties(sys_, x);
        w.k1_cached = false;
        st.reset();
        controller.reset_memory();
        res.log_event(EventLogEntry<Mask>{t, "gate_edge", 0, old, next, integrator_used});
        ++res.n_events;
    }

    System& sys_;
    SwitchSource sw_;
};

}  // namespace dsed
