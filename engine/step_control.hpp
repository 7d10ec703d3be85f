#pragma once
// Numerical pieces shared by the event-driven simulators: the step-size controller of the explicit pair, dense
// output, the scalar event root finders and the stiffness test that picks an integrator per switch mode.
// Dense vectors and matrices of doubles throughout; nothing here allocates per step except where noted.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <Eigen/Core>

namespace dsed {

// Step-size controller of the 5(4) pair. Accepted steps use the classic PI gains scaled by the order
// (fac = err^-kI · prev^kP with kI = 0.7/5, kP = 0.4/5): an unscaled exponent of -1 on the current error
// overshoots on smooth problems and turns a third of the steps into rejections. A rejection shrinks with the
// steeper exponent kReject so a sharp source ramp is resolved within the rejection limit.
struct PIController {
    double rtol = 1e-6;
    double atol = 1e-9;
    double kI = 0.7 / 5.0;
    double kP = 0.4 / 5.0;
    double fac_min = 0.1;
    double fac_max = 5.0;
    double safety = 0.9;
    std::int32_t max_consecutive_rejections = 5;
    double prev_err = 1.0;
    std::int32_t n_consecutive_rejections = 0;
    double kReject = 0.7;

    struct Proposal {
        bool accepted = false;
        double h_new = 0.0;
    };

    // err: embedded error of the step (state units); x, y: states at the step's start and end; h: step tried.
    // Throws std::runtime_error on the sixth consecutive rejection. Caller keeps atol > 0 and err non-empty.
    Proposal propose(const Eigen::VectorXd& err, const Eigen::VectorXd& x, const Eigen::VectorXd& y, double h);
    // A new mode starts without controller memory.
    void reset_memory() noexcept {
        prev_err = 1.0;
        n_consecutive_rejections = 0;
    }
};

// RMS of err_i / (atol + rtol·max(|y_i|, |x_i|)).
double error_norm(const Eigen::VectorXd& err, const Eigen::VectorXd& x, const Eigen::VectorXd& y, double rtol,
                  double atol);

// Cubic Hermite interpolant of a step of length h at fraction theta (exact ends for theta <= 0 and >= 1).
Eigen::VectorXd hermite_interpolate_state(const Eigen::VectorXd& x0, const Eigen::VectorXd& x1,
                                          const Eigen::VectorXd& f0, const Eigen::VectorXd& f1, double h,
                                          double theta);

using ScalarFn = std::function<double(double)>;

// Illinois regula falsi on [a, b]; fa / fb replace g(a) / g(b) when given. std::invalid_argument when not
// bracketed, std::runtime_error after 30 evaluations.
double illinois(const ScalarFn& g, double a, double b, std::optional<double> fa, std::optional<double> fb,
                double tol);
// Bisection on [a, b]; std::invalid_argument when not bracketed, std::runtime_error after 60 evaluations.
double bisect_fallback(const ScalarFn& g, double a, double b, double tol);
// Illinois with the end values, bisection when Illinois gives up (the simulators' event search).
double find_event_root(const ScalarFn& g, double a, double b, double fa, double fb);

// Largest eigenvalue modulus: the full decomposition up to 64 states, power iteration on A² above.
double estimate_spectral_radius(const Eigen::MatrixXd& A);

class StiffnessDetector {
public:
    explicit StiffnessDetector(double threshold = 10.0) : stiffness_threshold(threshold) {}
    // Stiff when radius·dt_max > threshold; the radius is computed once per mode id.
    bool is_stiff(std::uint32_t mode_id, const Eigen::MatrixXd& A, double dt_max);
    std::size_t num_cached() const noexcept { return radius_.size(); }

    double stiffness_threshold;

private:
    std::unordered_map<std::uint32_t, double> radius_;
};

}  // namespace dsed
