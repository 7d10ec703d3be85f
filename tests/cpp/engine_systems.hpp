/*
 * Supplies a dense switched linear system and a lambda-driven switch source for the engine tests.
 * DenseSystem holds one Mode per mask, and set_mask selects which one is active. Every query
 * (n_state, b_vector, rhs, A_matrix_ref) throws std::runtime_error until a mask with a mode has
 * been set. Counters record how often rhs and set_mask run, so tests can check how much work the
 * engine did.
 */
#pragma once
// Abstract switched linear systems for the engine tests: modes given as dense matrices and input functions,
// masks as plain integers, switch sources from lambdas.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>

namespace engine_test {

struct DenseSystem {
    using Mask = std::uint64_t;
    static constexpr bool kNative = false;

    struct Mode {
        Eigen::MatrixXd A;
        std::function<void(double, Eigen::VectorXd&)> b;  // b(t), written into the vector (already sized)
    };
    std::map<Mask, Mode> modes;
    Mask mask = 0;
    bool has_mask = false;
    std::uint64_t rhs_calls = 0;
    std::uint64_t set_mask_calls = 0;

    // Adding a mode for a mask that already has one replaces it.
    void add_mode(Mask m, Eigen::MatrixXd A, std::function<void(double, Eigen::VectorXd&)> b) {
        modes[m] = Mode{std::move(A), std::move(b)};
    }
    const Mode& active() const {
        auto it = modes.find(mask);
        if (!has_mask || it == modes.end()) throw std::runtime_error("DenseSystem: no such mode");
        return it->second;
    }
    void set_mask(const Mask& m) {
        mask = m;
        has_mask = true;
        ++set_mask_calls;
    }
    Mask current_mask() const { return mask; }
    Eigen::Index n_state() const { return active().A.rows(); }
    // The vector is sized and zeroed first, so a mode with an empty b has zero input.
    void b_vector(double t, Eigen::VectorXd& out) const {
        const Mode& m = active();
        out.setZero(m.A.rows());
        if (m.b) m.b(t, out);
    }
    // Computes out = b(t) + A·x. out must not be x, since the product is written into it without a
    // temporary.
    void rhs(double t, const Eigen::VectorXd& x, Eigen::VectorXd& out) {
        ++rhs_calls;
        const Mode& m = active();
        b_vector(t, out);
        out.noalias() += m.A * x;
    }
    const Eigen::MatrixXd& A_matrix_ref() const { return active().A; }
    static bool same_mask(const Mask& a, const Mask& b) { return a == b; }
    // Ids are dense and follow the order in which masks are first asked for: masks 5, 2, 5 get 0,
    // 1, 0.
    std::uint32_t mode_id_of(const Mask& m) {
        auto it = ids.find(m);
        if (it == ids.end()) it = ids.emplace(m, static_cast<std::uint32_t>(ids.size())).first;
        return it->second;
    }
    std::map<Mask, std::uint32_t> ids;
};

struct LambdaSwitch {
    std::function<std::uint64_t(double)> gate_fn;
    std::function<double(double)> edge_fn;  // empty: no edge oracle
    std::uint64_t gate(double t) const { return gate_fn(t); }
    double next_edge_after(double t) const {
        return edge_fn ? edge_fn(t) : std::numeric_limits<double>::infinity();
    }
};

// Constant mask without edges.
inline LambdaSwitch constant_switch(std::uint64_t m = 0) { return LambdaSwitch{[m](double) { return m; }, {}}; }

// Square wave between masks 1 (first duty·T of each period) and 0, with its edges announced.
inline LambdaSwitch square_switch(double T, double duty) {
    LambdaSwitch s;
    s.gate_fn = [T, duty](double t) -> std::uint64_t {
        double f = t / T;
        f -= std::floor(f);
        return f < duty ? 1u : 0u;
    };
    // Returns the first candidate past t among duty·T into this period, the next period start, and
    // duty·T into the next period. For example, T = 1, duty 0.25, t = 0.25 skips 0.25 and returns
    // 1.0.
    s.edge_fn = [T, duty](double t) {
        const double k = std::floor(t / T);
        for (double c : {k * T + duty * T, (k + 1) * T, (k + 1) * T + duty * T})
            if (c > t + 1e-15) return c;
        return (k + 2) * T;
    };
    return s;
}

inline Eigen::MatrixXd mat1(double a) { return Eigen::MatrixXd::Constant(1, 1, a); }

}  // namespace engine_test
