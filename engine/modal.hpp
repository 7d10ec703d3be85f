#pragma once
// Exact propagation of a linear mode dz/dt = M·z + u over a step of any length through the eigen-decomposition
// of M: z(dt) = e^(M·dt)·z + dt·φ1(M·dt)·u, evaluated in modal coordinates. Used by the explicit event-driven
// simulator when a mode's inputs are constant or sinusoidal.
#include <complex>
#include <vector>

#include <Eigen/Core>

namespace dsed {

struct ModalBasis {
    bool valid = false;
    Eigen::MatrixXcd V;      // eigenvectors as columns
    Eigen::MatrixXcd V_inv;  // inverse of V
    Eigen::VectorXcd eigenvalues;
    // A state whose row of M is empty never changes but by its input: it is kept out of the decomposition, V and
    // V_inv being the identity there. Where such states feed others (their columns of M are not empty), the feed
    // is carried as an input, in modal coordinates: M = V·(diag(eigenvalues) + coupling)·V_inv, so dz/dt gets
    // coupling·z beside the forcing. Empty when nothing is fed.
    Eigen::MatrixXcd coupling;
};

// Never throws for numerical reasons: a failed decomposition or a defective matrix gives valid = false.
ModalBasis build_modal_basis(const Eigen::MatrixXd& M);

// w += coupling·z: the modal forcing w = V_inv·u with the feed of the constant states at z = V_inv·x added.
void add_constant_state_feed(const ModalBasis& basis, const Eigen::VectorXcd& z, Eigen::VectorXcd& w);

// φ1(μ) = (e^μ − 1)/μ, from expm1 so that small |μ| keeps full precision (cubic series below |μ| = 1e-6).
std::complex<double> phi1(std::complex<double> mu);

// Exact solution of dz/dt = M·z + u over dt from x; requires a valid basis. Writes the real part into out.
void propagate_modal(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXd& u, double dt,
                     Eigen::VectorXd& out);
Eigen::VectorXd propagate_modal(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXd& u,
                                double dt);

// Work vectors of repeated propagations (no allocation once sized).
struct ModalScratch {
    Eigen::VectorXcd a, b, y, c, d;
};
// The same with the forcing already in modal coordinates (w = V_inv·u, constant for a mode).
void propagate_modal_coords(const ModalBasis& basis, const Eigen::VectorXd& x, const Eigen::VectorXcd& w, double dt,
                            Eigen::VectorXd& out, ModalScratch& s);

// A mode split at a decay rate: the modes decaying faster than `rate` are held on their quasi-steady value, so an
// explicit integrator only sees the slow ones. With b(t) the mode's source vector, x = y + F·b(t) and
// dy/dt = A_slow·y + P_slow·b(t), where y = P_slow·x is the slow part of x. Formed from the slow and fast
// eigenpairs separately: A·P_slow would mix a fast eigenvalue's size with the projector's rounding.
struct SlowSplit {
    bool active = false;  // a valid basis with at least one fast and one slow mode
    double rate = 0.0;
    Eigen::MatrixXd A_slow, P_slow, F;
};
SlowSplit build_slow_split(const ModalBasis& basis, double rate);

// Longest exact step that keeps every oscillation below a quarter of its period per step, so that a predicate
// cannot cross twice inside one step unseen. +inf for a basis without oscillating modes.
double modal_step_limit(const ModalBasis& basis);

}  // namespace dsed
