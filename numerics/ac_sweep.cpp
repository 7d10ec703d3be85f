#include "numerics/ac_sweep.hpp"
#include "numerics/index_error.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "circuit/magnetics.hpp"
#include "circuit/pool.hpp"
#include "numerics/diagnostics.hpp"
#include "numerics/sparse.hpp"
#include "numerics/stamps.hpp"

namespace analysis {

using cplx = std::complex<double>;
using topology::Branch;
using topology::BranchKind;
using topology::Graph;
using topology::SwitchStateMask;
using ComplexMatrix = Eigen::SparseMatrix<cplx>;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Devices whose reactance lives only in their Newton refresh: the sweep would see their inductor current as a
// short (the DC stamp) or their capacitance as an open at every frequency.
const char* reactance_without_model(pwl::StoredKind kind) noexcept {
    switch (kind) {
        case pwl::StoredKind::SaturableInductor: return "saturable inductor";
        case pwl::StoredKind::NonlinearCapacitor: return "nonlinear capacitor";
        case pwl::StoredKind::PmsmMna: return "machine winding";
        default: return nullptr;
    }
}

void refuse_unmodelled_reactance(const Graph& graph, const pwl::DevicePool& pool) {
    for (const Branch& br : graph.branches) {
        if (br.kind != BranchKind::Nonlinear) continue;
        if (const char* what = reactance_without_model(pool.kind_of(br.id)))
            throw std::runtime_error(fmt::format(
                "run_mna_sweep: {} is a {}, whose reactance the small-signal sweep has no model for: it would act "
                "as a short or an open at every frequency and the response would be wrong. Replace it with a "
                "linear inductor or capacitor at its small-signal value for the sweep.",
                pwl::branch_label(graph, br.id), what));
    }
}

void check_freqs(const std::vector<double>& freqs) {
    for (std::size_t k = 0; k < freqs.size(); ++k)
        if (!std::isfinite(freqs[k]))
            throw std::invalid_argument(
                fmt::format("run_mna_sweep: freqs[{}] is {:.9g}; every frequency must be finite", k, freqs[k]));
}

}  // namespace

ComplexMatrix assemble_reactive_matrix(const Graph& graph, const pwl::DevicePool& pool) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    std::vector<Eigen::Triplet<cplx>> t;
    t.reserve(4 * graph.num_branches() + 2 * pool.inductor_couplings.size());
    auto add = [&](std::int32_t r, std::int32_t c, double v) {
        if (r >= 0 && c >= 0) t.emplace_back(r, c, cplx(v, 0.0));
    };
    for (const Branch& br : graph.branches) {
        if (br.kind != BranchKind::PassiveLinear) continue;
        const pwl::StoredKind kind = pool.kind_of(br.id);
        if (kind == pwl::StoredKind::Capacitor) {
            const double C = pool.capacitor_params(br.id).C;
            add(br.node_a, br.node_a, C);
            add(br.node_b, br.node_b, C);
            add(br.node_a, br.node_b, -C);
            add(br.node_b, br.node_a, -C);
        } else if (kind == pwl::StoredKind::Inductor) {
            const std::int32_t k = pool.branch_var_id_for_inductor(br.id, graph);
            add(k, k, -pool.inductor_params(br.id).L);
        }
    }
    // Mutual terms with the sign of the self terms: the winding equations read v = L·di/dt + M·di'/dt.
    for (const pwl::InductorCoupling& cp : pool.inductor_couplings) {
        const std::int32_t i = pool.branch_var_id_for_inductor(cp.branch_a, graph);
        const std::int32_t j = pool.branch_var_id_for_inductor(cp.branch_b, graph);
        const double M = pwl::coupling_mutual_inductance(pool, cp);
        add(i, j, -M);
        add(j, i, -M);
    }
    ComplexMatrix C(n, n);
    C.setFromTriplets(t.begin(), t.end());
    C.makeCompressed();
    return C;
}

MnaSweepResult run_mna_sweep(const Graph& graph, const pwl::DevicePool& pool, const SwitchStateMask& mask,
                             const std::vector<double>& freqs, std::int32_t input_state_idx,
                             std::int32_t output_node_idx, const ShouldContinueFn& should_continue) {
    // The pairing check DC makes: another circuit's pool would be read through this graph's branches.
    pwl::require_same_circuit(graph, pool, "run_mna_sweep");
    topology::check_mask_width(mask, graph.num_switches(), "run_mna_sweep");
    check_freqs(freqs);

    pwl::SpMat G;
    Eigen::VectorXd b_unused;
    pwl::assemble_dc_mna(graph, pool, mask, G, b_unused, 0.0, 0.0, 1.0);
    G.makeCompressed();
    const auto n = static_cast<std::int64_t>(G.rows());
    if (n <= 0) throw std::runtime_error("run_mna_sweep: empty MNA matrix");
    for (const auto& [what, idx] : {std::pair<const char*, std::int32_t>{"input_state_idx", input_state_idx},
                                    {"output_node_idx", output_node_idx}})
        if (idx < 0 || idx >= n)
            throw analysis::IndexOutOfRange(fmt::format(
                "run_mna_sweep: input/output index out of range: {} is {}, outside [0, {}) (the circuit's MNA state)",
                what, idx, n));
    refuse_unmodelled_reactance(graph, pool);
    // A set of couplings whose inductance matrix is indefinite is an active network, not a transformer.
    models::require_realisable_couplings(graph, pool, "run_mna_sweep");

    // Z = G + j·C on the union pattern: the real part of each entry is its conductance, the imaginary part its
    // reactive coefficient, so Y(ω) is filled entry by entry without re-assembly.
    const ComplexMatrix C = assemble_reactive_matrix(graph, pool);
    ComplexMatrix Z = ComplexMatrix(G.cast<cplx>()) + cplx(0.0, 1.0) * C;
    Z.makeCompressed();
    ComplexMatrix Y = Z;

    MnaSweepResult result;
    result.freqs = freqs;
    result.H.assign(freqs.size(), cplx(0.0, 0.0));
    if (freqs.empty()) return result;

    sparse::VectorT<cplx> u = sparse::VectorT<cplx>::Zero(n), x(n);
    u[input_state_idx] = cplx(1.0, 0.0);
    const cplx* z = Z.valuePtr();
    cplx* y = Y.valuePtr();
    const Eigen::Index nnz = Z.nonZeros();

    // The pattern is the same at every frequency: one ordering and symbolic analysis serve the whole sweep.
    sparse::TarvexSparseLuSolverT<cplx> lu;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        check_cancelled(should_continue, "run_mna_sweep", static_cast<std::int32_t>(k));
        const double w = freqs[k] * kTwoPi;
        for (Eigen::Index p = 0; p < nnz; ++p) y[p] = cplx(z[p].real(), w * z[p].imag());
        if (!lu.is_analyzed() && !lu.analyze(Y))
            throw std::runtime_error(fmt::format(
                "run_mna_sweep: complex symbolic analysis (Tarvex) failed at f={:.9g}", freqs[k]));
        // Values change, the pattern does not: refactorise on the kept pivots, and pivot afresh only when they no
        // longer hold (or at the first frequency).
        if (!lu.refactor_numeric(Y) && !lu.factorize(Y))
            throw std::runtime_error(fmt::format(
                "run_mna_sweep: complex numeric factorisation (Tarvex) failed at f={:.9g}{}", freqs[k],
                lu.numerically_failed() ? " — matrix is numerically singular" : ""));
        lu.solve(u, x);
        const cplx h = x[output_node_idx];
        if (!std::isfinite(h.real()) || !std::isfinite(h.imag()))
            throw std::runtime_error(fmt::format(
                "run_mna_sweep: the response at f={:.9g} is not finite; Y is too close to singular there", freqs[k]));
        result.H[k] = h;
    }
    return result;
}

}  // namespace analysis
