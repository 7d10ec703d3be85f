#pragma once
// General ODE solvers for dx/dt = f(t, x), independent of circuits: users model plants and averaged converters
// as ODEs next to a circuit. This header holds the records both solvers share and the explicit Dormand-Prince
// 5(4) pair (seven stages, first-same-as-last, fifth-order propagation, error from the fourth-order weights).
//
// Contract shared with the Radau IIA solver:
// - The right-hand side must return a vector of len(x); a wrong length throws std::invalid_argument naming
//   both sizes. Errors thrown by the right-hand side propagate unchanged.
// - Options, times and the initial state are checked before the first evaluation (std::invalid_argument).
// - A non-finite value from the right-hand side, or a step whose new state is not finite, rejects the step like a
//   failed error test; at the start point, or when the step has shrunk below dt_min, it throws
//   std::runtime_error. No result ever holds NaN or inf.
// - rtol below kOdeRtolFloor is raised to it (as scipy does): no double can meet a smaller relative error, and
//   the solve would crawl to the step budget trying.
// - Step attempts are bounded by a fixed budget (kOdeStepBudget), whatever the first step. An interval that
//   needs more steps of dt_max than the budget allows is refused (std::invalid_argument) after the first step
//   is chosen, before any step is taken.
// - An empty state (n = 0) returns (t0, t_end) at once without calling f.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace solver {

using OdeRhsFn = std::function<Eigen::VectorXd(double t, const Eigen::VectorXd& x)>;

// Step attempts (accepted plus rejected) one solve may make before it gives up with "max_steps exceeded".
inline constexpr std::int64_t kOdeStepBudget = 10'000'000;
// Smallest relative tolerance a solve uses: 100 times the double epsilon, about 2.2e-14.
inline constexpr double kOdeRtolFloor = 100.0 * std::numeric_limits<double>::epsilon();

struct OdeOptions {
    double rtol = 1e-5;
    double atol = 1e-8;
    double dt_min = 1e-12;  // smallest step after an accepted step; a rejection below it fails the solve
    double dt_max = std::numeric_limits<double>::infinity();  // largest step after an accepted step; > 0
    double safety = 0.9;
    double growth_max = 5.0;
    double shrink_min = 0.2;
};

// Accepted points: t0 first, then the end of every accepted step.
struct OdeResult {
    std::vector<double> t;
    std::vector<double> x;  // row-major, one row of `dim` values per entry of t
    std::vector<double> h;  // accepted step lengths, one fewer than t
    std::int64_t dim = 0;
    std::int64_t n_accepted = 0;
    std::int64_t n_rejected = 0;
    std::int64_t n_f_evals = 0;

    std::size_t size() const noexcept { return t.size(); }
    Eigen::Map<const Eigen::VectorXd> state(std::size_t i) const {
        return Eigen::Map<const Eigen::VectorXd>(x.data() + i * static_cast<std::size_t>(dim), dim);
    }
    void clear() { *this = OdeResult(); }
    void store(double ti, const Eigen::VectorXd& xi);
};

// Butcher coefficient a(i, j) of the Dormand-Prince tableau (0 outside the strict lower triangle of 7x7).
double dopri5_stage_coefficient(int i, int j);
// b_j - b*_j, fifth-order weight minus embedded fourth-order weight, j = 0 .. 6 (0 outside).
double dopri5_error_coefficient(int j);

class DormandPrince5 {
public:
    // budget: step attempts before "max_steps exceeded" (tests lower it).
    DormandPrince5(OdeRhsFn f, const OdeOptions& opts, std::int64_t budget = kOdeStepBudget);

    // Integrates from t0 to t_end (> t0). dt_init <= 0 picks the first step from f(t0, x0).
    OdeResult solve(double t0, double t_end, const Eigen::VectorXd& x0, double dt_init) const;

private:
    OdeRhsFn f_;
    OdeOptions opts_;
    std::int64_t budget_;
};

namespace ode_detail {

// Throws std::invalid_argument "<who>: ..." for options no solve can honour (tolerances negative or both zero,
// dt_max <= 0, dt_min < 0 or above dt_max, safety/shrink_min outside (0, 1], growth_max < 1, non-finite values).
void check_options(const char* who, const OdeOptions& opts);
// The start of every solve: checks finite t0 < t_end, finite x0 and dt_init before any evaluation, then stores
// (t0, x0) in r. Returns true when nothing is left to do (an empty state: r then also holds (t_end, x0)).
bool begin_solve(const char* who, double t0, double t_end, const Eigen::VectorXd& x0, double dt_init, OdeResult& r);
// f(t, x), whose length must be n (std::invalid_argument naming both sizes otherwise).
Eigen::VectorXd call_rhs(const char* who, const OdeRhsFn& f, double t, const Eigen::VectorXd& x);
bool all_finite(const Eigen::VectorXd& v) noexcept;
// Step-size factor clamp shared by both controllers: err^(-1/order) scaled by safety, within the option limits.
double accept_factor(const OdeOptions& opts, double err, double order);
// Throws std::runtime_error when t + h no longer moves t (the step is below the resolution of t).
void check_step_resolves(const char* who, double t, double h);
// The options a solve uses: checked (check_options), with rtol raised to kOdeRtolFloor.
OdeOptions effective_options(const char* who, const OdeOptions& opts);
// Throws std::invalid_argument when the steps of at most dt_max that follow a first step h cannot reach t_end
// within the budget.
void check_step_count(const char* who, double t0, double t_end, double h, const OdeOptions& opts,
                      std::int64_t budget);
// The message of a solve that gave up at dt_min because values stayed non-finite near t.
std::string non_finite_message(const char* who, double t);

}  // namespace ode_detail

}  // namespace solver
