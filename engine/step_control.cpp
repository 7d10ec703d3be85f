/*
 * Implements the header's numerics: a weighted RMS error norm that drives a stateful PI step-size
 * controller, cubic Hermite dense output, two bracketed scalar root finders chained so bisection
 * takes over when Illinois runs out of iterations, and a spectral-radius estimate cached per mode
 * id for the stiffness test. PIController carries prev_err and the rejection count between calls,
 * so propose must be called once per attempted step, in order, with reset_memory between modes.
 */
#include "engine/step_control.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

namespace dsed {

double error_norm(const Eigen::VectorXd& err, const Eigen::VectorXd& x, const Eigen::VectorXd& y, double rtol,
                  double atol) {
    const Eigen::Index n = err.size();
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // The scale uses the larger of the start and end magnitudes: atol 1e-9, rtol 1e-6, |x|=2,
        // |y|=3 gives sc ≈ 3e-6.
        const double sc = atol + rtol * std::max(std::abs(y[i]), std::abs(x[i]));
        const double r = err[i] / sc;
        s += r * r;
    }
    return std::sqrt(s / static_cast<double>(n));
}

PIController::Proposal PIController::propose(const Eigen::VectorXd& err, const Eigen::VectorXd& x,
                                             const Eigen::VectorXd& y, double h) {
    const double en = error_norm(err, x, y, rtol, atol);
    if (en <= 1.0) {  // a NaN norm fails this test and is rejected
        // The floor keeps pow finite when the error is exactly zero; the clamp to fac_max then
        // caps the growth.
        const double m = std::max(en, 1e-12);
        // Example: en=0.5 with prev_err=1 gives fac = 2^0.14 ≈ 1.10, so h_new ≈ 0.9·1.10·h ≈
        // 0.99h.
        double fac = std::pow(1.0 / m, kI) * std::pow(prev_err, kP);
        fac = std::clamp(fac, fac_min, fac_max);
        // Clamping the stored error bounds the next prev_err^kP factor between about 0.83 and 1.
        prev_err = std::clamp(en, 0.1, 1.0);
        n_consecutive_rejections = 0;
        return {true, safety * fac * h};
    }
    ++n_consecutive_rejections;
    // The counter is cleared only by an accepted step or reset_memory.
    if (n_consecutive_rejections > max_consecutive_rejections)
        throw std::runtime_error(fmt::format("PIController: {} consecutive rejections (last err={:.3e}, h={:.3e})",
                                             n_consecutive_rejections, en, h));
    // NaN compares false everywhere: std::max keeps fac_min, so the step shrinks by the largest factor.
    const double shrink = std::max(fac_min, safety * std::pow(en, -kReject));
    // The min keeps a rejected step from growing even if safety is configured above 1.
    return {false, h * std::min(1.0, shrink)};
}

Eigen::VectorXd hermite_interpolate_state(const Eigen::VectorXd& x0, const Eigen::VectorXd& x1,
                                          const Eigen::VectorXd& f0, const Eigen::VectorXd& f1, double h,
                                          double theta) {
    if (theta <= 0.0) return x0;
    if (theta >= 1.0) return x1;
    const double t2 = theta * theta, t3 = t2 * theta;
    // At theta=0.5 the weights are 0.5 on each state, +h/8 on f0 and −h/8 on f1.
    return (2 * t3 - 3 * t2 + 1) * x0 + (t3 - 2 * t2 + theta) * h * f0 + (3 * t2 - 2 * t3) * x1 +
           (t3 - t2) * h * f1;
}

double illinois(const ScalarFn& g, double a, double b, std::optional<double> fa_in, std::optional<double> fb_in,
                double tol) {
    double fa = fa_in ? *fa_in : g(a);
    double fb = fb_in ? *fb_in : g(b);
    if (fa * fb > 0) throw std::invalid_argument("illinois: root not bracketed (same sign at endpoints)");
    if (fa == 0) return a;
    if (fb == 0) return b;
    // When the same end is replaced twice in a row, the value at the stale end is halved, which
    // pulls the next secant point toward it.
    int side = 0;  // +1: the last update replaced a, -1: it replaced b
    for (int it = 0; it < 30; ++it) {
        // fa and fb have opposite signs and neither is zero here, so the denominator cannot
        // vanish.
        const double c = (fb * a - fa * b) / (fb - fa);
        const double gc = g(c);
        if (std::abs(gc) < tol || std::abs(b - a) < tol) return c;
        if (gc * fb < 0) {
            a = c;
            fa = gc;
            if (side == +1) fb *= 0.5;
            side = +1;
        } else {
            b = c;
            fb = gc;
            if (side == -1) fa *= 0.5;
            side = -1;
        }
    }
    throw std::runtime_error("illinois: did not converge after max_iter iterations");
}

double bisect_fallback(const ScalarFn& g, double a, double b, double tol) {
    double fa = g(a);
    const double fb = g(b);
    if (fa * fb > 0) throw std::invalid_argument("bisect_fallback: root not bracketed");
    for (int it = 0; it < 60; ++it) {
        const double m = 0.5 * (a + b);
        const double gm = g(m);
        if (std::abs(gm) < tol || std::abs(b - a) < tol) return m;
        // fb is never needed again; only fa's sign decides which half keeps the sign change.
        if (gm * fa < 0) {
            b = m;
        } else {
            a = m;
            fa = gm;
        }
    }
    throw std::runtime_error("bisect_fallback: did not converge");
}

double find_event_root(const ScalarFn& g, double a, double b, double fa, double fb) {
    try {
        return illinois(g, a, b, fa, fb, 1e-10);
    } catch (const std::runtime_error&) {
        return bisect_fallback(g, a, b, 1e-10);
    }
}

double estimate_spectral_radius(const Eigen::MatrixXd& A) {
    const Eigen::Index n = A.rows();
    if (n == 0) return 0.0;
    if (n <= 64) {
        // false skips the eigenvectors; only the moduli are needed.
        Eigen::EigenSolver<Eigen::MatrixXd> es(A, false);
        if (es.info() != Eigen::Success) {
            // Fall back to the iteration below rather than trusting a partial spectrum.
        } else {
            double r = 0.0;
            for (Eigen::Index i = 0; i < n; ++i) {
                const auto l = es.eigenvalues()[i];
                r = std::max(r, std::hypot(l.real(), l.imag()));
            }
            return r;
        }
    }
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::uint64_t p = static_cast<std::uint64_t>(i) * 2654435761ull;
        // The deterministic start vector has entries in [1, 1.37), so the estimate is
        // reproducible.
        v[i] = 1.0 + 0.37 * (static_cast<double>(p % 65536ull) / 65536.0);
    }
    const double vn = v.norm();
    if (vn > 0) v /= vn;
    double prev = 0.0;
    Eigen::VectorXd w(n), u(n);
    for (int k = 0;; ++k) {
        // Two products per pass make this power iteration on A²; the square root of the growth
        // gives |λ|.
        w.noalias() = A * v;
        u.noalias() = A * w;
        const double G = u.norm();
        // Zero or non-finite growth returns the last estimate, which is 0 on the first pass.
        if (!(G > 0) || !std::isfinite(G)) return prev;
        const double rho = std::sqrt(G / v.norm());
        // Converged means the relative change is at most 2% after at least six passes; the loop
        // stops after forty.
        const bool converged = k > 4 && 0.02 * std::abs(rho) >= std::abs(rho - prev);
        v = u / G;
        prev = rho;
        if (converged || k >= 39) return rho;
    }
}

bool StiffnessDetector::is_stiff(std::uint32_t mode_id, const Eigen::MatrixXd& A, double dt_max) {
    auto it = radius_.find(mode_id);
    // A later call with a different A under the same id reuses the cached radius.
    if (it == radius_.end()) it = radius_.emplace(mode_id, estimate_spectral_radius(A)).first;
    // Example: radius 1000 and dt_max 0.02 give 20 > 10, so the mode counts as stiff.
    return it->second * dt_max > stiffness_threshold;
}

}  // namespace dsed
