#include "engine/modal.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

namespace dsed {

namespace {
// 1-norm condition number above which exact steps would lose more digits than the explicit pair's tolerance.
constexpr double kMaxBasisCondition = 1e8;
ModalBasis decompose(const Eigen::MatrixXd& M);
}  // namespace

ModalBasis build_modal_basis(const Eigen::MatrixXd& M) {
    if (M.rows() == 0 || M.rows() != M.cols()) return ModalBasis{};
    // A state with an empty row is a constant of the mode (a current that a tie holds at its value), changed only
    // by its input. Kept out of the decomposition: a repeated eigenvalue 0 with another constant state would leave
    // two nearly parallel eigenvectors, and where it feeds a slow mode its eigenvector, -M_ll⁻¹·(its column), is
    // nearly parallel to that mode's. Its feed into the others is carried as an input instead (`coupling`).
    const Eigen::Index n = M.rows();
    std::vector<Eigen::Index> live, constant;
    for (Eigen::Index k = 0; k < n; ++k) (M.row(k).isZero(0.0) ? constant : live).push_back(k);
    if (constant.empty()) return decompose(M);
    const auto m = static_cast<Eigen::Index>(live.size());
    Eigen::MatrixXd R(m, m);
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < m; ++j) R(i, j) = M(live[static_cast<std::size_t>(i)], live[static_cast<std::size_t>(j)]);
    ModalBasis r = m > 0 ? decompose(R) : ModalBasis{};
    if (m > 0 && !r.valid) return r;
    ModalBasis basis;
    basis.V = Eigen::MatrixXcd::Zero(n, n);
    basis.V_inv = Eigen::MatrixXcd::Zero(n, n);
    basis.eigenvalues = Eigen::VectorXcd::Zero(n);
    for (std::size_t c = 0; c < constant.size(); ++c) {
        const Eigen::Index col = m + static_cast<Eigen::Index>(c);
        basis.V(constant[c], col) = 1.0;
        basis.V_inv(col, constant[c]) = 1.0;
    }
    for (Eigen::Index i = 0; i < m; ++i) {
        basis.eigenvalues[i] = r.eigenvalues[i];
        for (Eigen::Index j = 0; j < m; ++j) {
            basis.V(live[static_cast<std::size_t>(i)], j) = r.V(i, j);
            basis.V_inv(j, live[static_cast<std::size_t>(i)]) = r.V_inv(j, i);
        }
    }
    // coupling(j, m + c) = (V_inv of the live block · the live part of the constant state's column)_j.
    Eigen::VectorXd feed(m);
    for (std::size_t c = 0; c < constant.size(); ++c) {
        for (Eigen::Index i = 0; i < m; ++i) feed[i] = M(live[static_cast<std::size_t>(i)], constant[c]);
        if (feed.isZero(0.0)) continue;
        if (basis.coupling.size() == 0) basis.coupling = Eigen::MatrixXcd::Zero(n, n);
        basis.coupling.col(m + static_cast<Eigen::Index>(c)).head(m) = r.V_inv * feed.cast<std::complex<double>>();
    }
    if (!basis.coupling.allFinite()) return ModalBasis{};
    basis.valid = true;
    return basis;
}

void add_constant_state_feed(const ModalBasis& basis, const Eigen::VectorXcd& z, Eigen::VectorXcd& w) {
    if (basis.coupling.size() != 0) w.noalias() += basis.coupling * z;
}

namespace {

ModalBasis decompose(const Eigen::MatrixXd& M) {
    ModalBasis basis;
    Eigen::EigenSolver<Eigen::MatrixXd> es(M, true);
    if (es.info() != Eigen::Success) return basis;
    Eigen::MatrixXcd V = es.eigenvectors();
    Eigen::FullPivLU<Eigen::MatrixXcd> lu(V);
    if (lu.rank() != V.rows() || lu.rank() != V.cols()) return basis;
    basis.V_inv = lu.inverse();
    basis.V = std::move(V);
    basis.eigenvalues = es.eigenvalues();
    if (!basis.V.allFinite() || !basis.V_inv.allFinite()) return ModalBasis{};
    // The rank test alone passes a Jordan block (its two computed eigenvectors differ by rounding, a pivot just
    // above the threshold); propagating through such a basis would lose every digit, so refuse ill-conditioned V.
    const double cond =
        basis.V.cwiseAbs().colwise().sum().maxCoeff() * basis.V_inv.cwiseAbs().colwise().sum().maxCoeff();
    if (!(cond <= kMaxBasisCondition)) return ModalBasis{};
    basis.valid = true;
    return basis;
}

std::complex<double> phi2(std::complex<double> mu) {
    // (e^μ − 1 − μ)/μ² cancels for small |μ|: its series Σ μ^k/(k+2)! there (below 1e-17 relative at |μ| = 0.5).
    if (std::hypot(mu.real(), mu.imag()) < 0.5) {
        std::complex<double> term = 0.5, sum = 0.5;
        for (int k = 1; k <= 16; ++k) {
            term *= mu / static_cast<double>(k + 2);
            sum += term;
        }
        return sum;
    }
    return (phi1(mu) - 1.0) / mu;
}

}  // namespace

std::complex<double> phi1(std::complex<double> mu) {
    if (std::hypot(mu.real(), mu.imag()) < 1e-6) return 1.0 + mu / 2.0 + mu * mu / 6.0 + mu * mu * mu / 24.0;
    // expm1(a + ib) = expm1(a)·cos b − 2·sin²(b/2) + i·e^a·sin b: no cancellation for small a or b.
    const double a = mu.real(), b = mu.imag();
    const double s = std::sin(0.5 * b);
    const std::complex<double> em1(std::expm1(a) * std::cos(b) - 2.0 * s * s, std::exp(a) * std::sin(b));
    return em1 / mu;
}

void propagate_modal(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXd& u, double dt,
                     Eigen::VectorXd& out) {
    const Eigen::VectorXcd w = basis.V_inv * u.cast<std::complex<double>>();
    ModalScratch s;
    propagate_modal_coords(basis, x, w, dt, out, s);
}

Eigen::VectorXd propagate_modal(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXd& u,
                                double dt) {
    Eigen::VectorXd out;
    propagate_modal(basis, x, u, dt, out);
    return out;
}

void propagate_modal_coords(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXcd& w, double dt,
                            Eigen::VectorXd& out, ModalScratch& s) {
    s.a = x.cast<std::complex<double>>();
    s.b.noalias() = basis.V_inv * s.a;
    s.y.resize(s.b.size());
    if (basis.coupling.size() == 0) {
        for (Eigen::Index i = 0; i < s.b.size(); ++i) {
            const std::complex<double> mu = basis.eigenvalues[i] * dt;
            s.y[i] = std::exp(mu) * s.b[i] + dt * phi1(mu) * w[i];
        }
    } else {
        // The constant states feed coupling·z, and grow by their own input w at most linearly, so the feed is
        // a constant plus a ramp: dt·φ1 and dt²·φ2 of the mode carry them exactly.
        s.c.noalias() = basis.coupling * s.b;
        s.d.noalias() = basis.coupling * w;
        for (Eigen::Index i = 0; i < s.b.size(); ++i) {
            const std::complex<double> mu = basis.eigenvalues[i] * dt;
            s.y[i] = std::exp(mu) * s.b[i] + dt * phi1(mu) * (w[i] + s.c[i]) + dt * dt * phi2(mu) * s.d[i];
        }
    }
    s.a.noalias() = basis.V * s.y;
    out = s.a.real();
}

double modal_step_limit(const ModalBasis& basis) {
    double wmax = 0.0;
    for (Eigen::Index i = 0; i < basis.eigenvalues.size(); ++i)
        wmax = std::max(wmax, std::abs(basis.eigenvalues[i].imag()));
    if (!(wmax > 0.0)) return std::numeric_limits<double>::infinity();
    return 0.25 * (2.0 * M_PI / wmax);
}

SlowSplit build_slow_split(const ModalBasis& basis, double rate) {
    SlowSplit s;
    s.rate = rate;
    if (!basis.valid || !(rate > 0.0)) return s;
    const Eigen::VectorXcd& lambda = basis.eigenvalues;
    const Eigen::Index n = lambda.size();
    Eigen::Index n_fast = 0;
    for (Eigen::Index j = 0; j < n; ++j) n_fast += lambda[j].real() < -rate ? 1 : 0;
    if (n_fast == 0 || n_fast == n) return s;
    Eigen::MatrixXcd VL(n, n), VP(n, n), VF(n, n);  // V scaled column-wise by λ, by 1 (slow only), by -1/λ (fast)
    for (Eigen::Index j = 0; j < n; ++j) {
        const bool fast = lambda[j].real() < -rate;
        VL.col(j) = fast ? Eigen::VectorXcd::Zero(n) : Eigen::VectorXcd(basis.V.col(j) * lambda[j]);
        VP.col(j) = fast ? Eigen::VectorXcd::Zero(n) : Eigen::VectorXcd(basis.V.col(j));
        VF.col(j) = fast ? Eigen::VectorXcd(basis.V.col(j) * (-1.0 / lambda[j])) : Eigen::VectorXcd::Zero(n);
    }
    s.A_slow = (VL * basis.V_inv).real();
    s.P_slow = (VP * basis.V_inv).real();
    s.F = (VF * basis.V_inv).real();
    if (basis.coupling.size() != 0) {
        // The constant states are slow and y holds them unchanged; their feed C (M's columns of them) enters the
        // fast part's quasi-steady value, x = y + F·(b + C·y), which stays x = y + F·b with y = (P_slow + F·C)·x,
        // and the slow part's input: dy/dt = (A_slow + P_slow·C)·y + (P_slow + F·C)·b (C·F = 0, C·A_slow = 0).
        const Eigen::MatrixXd C = (basis.V * basis.coupling * basis.V_inv).real();
        s.A_slow += s.P_slow * C;
        s.P_slow += s.F * C;
    }
    s.active = s.A_slow.allFinite() && s.P_slow.allFinite() && s.F.allFinite();
    return s;
}

}  // namespace dsed
