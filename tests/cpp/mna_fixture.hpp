/*
 * Builds small MNA test circuits by hand. Each Circuit method adds one graph branch of the
 * matching kind, then the pool record for that branch id, and returns the id. Resistors,
 * capacitors and inductors are PassiveLinear branches; sources and controlled sources are Source
 * branches; switches and PWL diodes are Switch branches; the device models are Nonlinear. The kind
 * therefore decides which counts, such as num_switches, a device enters. n() and mask() read the
 * finished circuit, and the free functions turn assembled sparse matrices into forms a test can
 * compare.
 */
#pragma once
// Small circuit fixture for the MNA tests: a graph and a pool filled branch by branch, so each test states
// exactly which branches and records exist.
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "circuit/pool.hpp"
#include "circuit/topology.hpp"

namespace mna_test {

using topology::BranchKind;

struct Circuit {
    topology::Graph g;
    pwl::DevicePool p;

    std::int32_t node(std::string name = "") { return g.add_node(std::move(name)); }
    // The graph assigns the id, and the pool records below are keyed by it.
    std::int32_t branch(std::int32_t a, std::int32_t b, BranchKind k, std::string name = "") {
        return g.add_branch(a, b, k, std::move(name));
    }

    std::int32_t resistor(std::int32_t a, std::int32_t b, double G, std::string name = "") {
        const auto id = branch(a, b, BranchKind::PassiveLinear, std::move(name));
        p.add_resistor(id, G);
        return id;
    }
    std::int32_t capacitor(std::int32_t a, std::int32_t b, double C, std::string name = "") {
        const auto id = branch(a, b, BranchKind::PassiveLinear, std::move(name));
        p.add_capacitor(id, C);
        return id;
    }
    std::int32_t inductor(std::int32_t a, std::int32_t b, double L, std::string name = "") {
        const auto id = branch(a, b, BranchKind::PassiveLinear, std::move(name));
        p.add_inductor(id, L);
        return id;
    }
    std::int32_t vsource(std::int32_t a, std::int32_t b, double V, std::string name = "") {
        const auto id = branch(a, b, BranchKind::Source, std::move(name));
        p.add_voltage_source(id, V);
        return id;
    }
    std::int32_t isource(std::int32_t a, std::int32_t b, double I, std::string name = "") {
        const auto id = branch(a, b, BranchKind::Source, std::move(name));
        p.add_current_source(id, I);
        return id;
    }
    // Switches and PWL diodes are both Switch branches, so each one takes a bit of the masks built
    // by mask().
    std::int32_t sw(std::int32_t a, std::int32_t b, double g_on, double g_off, std::string name = "") {
        const auto id = branch(a, b, BranchKind::Switch, std::move(name));
        p.add_switch(id, g_on, g_off);
        return id;
    }
    std::int32_t pwl_diode(std::int32_t a, std::int32_t b, double g_on, double g_off, std::string name = "") {
        const auto id = branch(a, b, BranchKind::Switch, std::move(name));
        // The threshold is fixed at 0.7 for every PWL diode built here.
        p.add_diode(id, g_on, g_off, 0.7);
        return id;
    }
    // The branch spans the output nodes; the controlling nodes go only to the pool record, so they
    // add no branch.
    std::int32_t vcvs(std::int32_t in_p, std::int32_t in_n, std::int32_t out_p, std::int32_t out_n, double gain) {
        const auto id = branch(out_p, out_n, BranchKind::Source);
        p.add_vcvs(id, in_p, in_n, gain);
        return id;
    }
    std::int32_t ideal_transformer(std::int32_t p_from, std::int32_t p_to, std::int32_t s_from, std::int32_t s_to,
                                   double n) {
        // Likewise, the branch is the secondary side, and the primary nodes reach only the pool
        // record.
        const auto id = branch(s_from, s_to, BranchKind::Source);
        p.add_ideal_transformer(id, p_from, p_to, n);
        return id;
    }
    std::int32_t mosfet_l1(std::int32_t d, std::int32_t s, std::int32_t gate, const pwl::MosfetLevel1Params& mp,
                           std::string name = "") {
        const auto id = branch(d, s, BranchKind::Nonlinear, std::move(name));
        p.add_mosfet_level1(id, gate, mp);
        return id;
    }
    std::int32_t igbt_l1(std::int32_t c, std::int32_t e, std::int32_t gate, const pwl::IgbtLevel1Params& ip) {
        const auto id = branch(c, e, BranchKind::Nonlinear);
        p.add_igbt_level1(id, gate, ip);
        return id;
    }
    std::int32_t smooth_diode(std::int32_t a, std::int32_t c, const pwl::NonlinearDiodeParams& dp) {
        const auto id = branch(a, c, BranchKind::Nonlinear);
        p.add_nonlinear_diode(id, dp);
        return id;
    }
    std::int32_t shockley(std::int32_t a, std::int32_t c, const pwl::ShockleyDiodeParams& sp) {
        const auto id = branch(a, c, BranchKind::Nonlinear);
        p.add_shockley_diode(id, sp);
        return id;
    }

    // The state size that the pool derives from this graph, which is the length of a state vector.
    std::size_t n() const { return p.state_size(g); }
    topology::SwitchStateMask mask(std::uint64_t bits = 0) const {
        topology::SwitchStateMask m(g.num_switches());
        // Copies the low bits of `bits` onto switches in order, stopping at num_switches or at 64.
        // For example, bits = 0b101 on three switches turns on switches 0 and 2 and sets switch 1
        // off.
        for (std::uint64_t i = 0; i < m.num_switches && i < 64; ++i) m.set(i, (bits >> i) & 1u);
        return m;
    }
};

inline Eigen::MatrixXd dense(const Eigen::SparseMatrix<double>& M) { return Eigen::MatrixXd(M); }

// Stored entries (explicit zeros included) as (row, col) pairs, column-major.
inline std::vector<std::pair<int, int>> pattern(const Eigen::SparseMatrix<double>& M) {
    std::vector<std::pair<int, int>> out;
    // Walks the stored entries column by column, so entries kept as explicit zeros appear too, and
    // the order follows the storage.
    for (int j = 0; j < M.outerSize(); ++j)
        for (Eigen::SparseMatrix<double>::InnerIterator it(M, j); it; ++it)
            out.emplace_back(static_cast<int>(it.row()), static_cast<int>(it.col()));
    return out;
}

// Solves A·x = -b (the assemblies' sign convention) with a dense LU, as an independent check.
inline Eigen::VectorXd solve_mna(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b) {
    // Negates b because the assemblies keep the source terms on the same side as A·x. The matrix
    // is converted to dense for full-pivot LU, so this suits only small systems.
    return Eigen::MatrixXd(A).fullPivLu().solve(-b);
}

}  // namespace mna_test
