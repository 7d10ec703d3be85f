#include "numerics/refresh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "circuit/dual.hpp"
#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"

namespace pwl {

using topology::Branch;
using topology::BranchKind;
using topology::Graph;
using SpMatD = Eigen::SparseMatrix<double>;

namespace {

// Stamps read x by node index and write J and residual by row, so all three must match the circuit.
void check_sizes(const char* where, const Eigen::VectorXd& x, const SpMatD& J, const Eigen::VectorXd& residual,
                 const Graph& graph, const DevicePool& pool) {
    const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
    if (x.size() != n)
        throw std::invalid_argument(
            fmt::format("{}: state vector has {} entries but the circuit has {} unknowns", where, x.size(), n));
    if (J.rows() != n || J.cols() != n)
        throw std::invalid_argument(fmt::format("{}: Jacobian is {}x{} but the circuit has {} unknowns", where,
                                                J.rows(), J.cols(), n));
    if (residual.size() != n)
        throw std::invalid_argument(
            fmt::format("{}: residual has {} entries but the circuit has {} unknowns", where, residual.size(), n));
}

inline double volt(const Eigen::VectorXd& x, std::int32_t node) { return node >= 0 ? x[node] : 0.0; }

using Triplets = std::vector<Eigen::Triplet<double>>;

// Current i flows from p through the device to q; ctrl[k] is the node whose voltage seeded partial k.
// Jacobian entries are collected as triplets: Newton rebuilds J every iteration, and building it in one pass
// avoids scattered insertions that move a large matrix's storage around.
template <std::size_t N>
void stamp_device(Triplets& J, Eigen::VectorXd& residual, std::int32_t p, std::int32_t q,
                  const std::array<std::int32_t, N>& ctrl, const models::Dual<N>& i) {
    if (p >= 0) residual[p] += i.v;
    if (q >= 0) residual[q] -= i.v;
    for (std::size_t k = 0; k < N; ++k) {
        const std::int32_t c = ctrl[k];
        if (c < 0) continue;
        if (p >= 0) J.emplace_back(p, c, i.d[k]);
        if (q >= 0) J.emplace_back(q, c, -i.d[k]);
    }
}

// Visits the Nonlinear branches whose record is of type P, in branch-id order, passing the record. One record
// lookup per branch; a branch without a record raises the pool's kind_of error.
template <class P, class Fn>
double for_each_device(const Graph& graph, const DevicePool& pool, Fn&& fn) {
    double largest = 0.0;
    for (const Branch& br : graph.branches) {
        if (br.kind != BranchKind::Nonlinear) continue;
        const DeviceParams* rec = pool.records.find(br.id);
        if (!rec) (void)pool.kind_of(br.id);  // throws
        const P* params = std::get_if<P>(rec);
        if (!params) continue;
        largest = std::max(largest, std::abs(fn(br, *params)));
    }
    return largest;
}

// Two-terminal devices: the law takes the anode and cathode voltages seeded (1, 0) and (0, 1).
template <class P, class Law>
double two_terminal(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
                    const DevicePool& pool, Law&& law) {
    return for_each_device<P>(graph, pool, [&](const Branch& br, const P& p) {
        const auto va = models::Dual2::variable(volt(x, br.node_a), 0);
        const auto vc = models::Dual2::variable(volt(x, br.node_b), 1);
        const models::Dual2 i = law(va, vc, p);
        stamp_device<2>(J, residual, br.node_a, br.node_b, {br.node_a, br.node_b}, i);
        return i.v;
    });
}

// Gated devices: the law takes (v_a, v_b, v_gate) seeded (1,0,0), (0,1,0), (0,0,1). The gate node comes from
// the pool's side table and is checked against the graph before x is read there.
template <class P, class Law>
double gated(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
             const DevicePool& pool, std::int32_t (DevicePool::*gate_of)(std::int32_t) const, const char* where,
             Law&& law) {
    return for_each_device<P>(graph, pool, [&](const Branch& br, const P& p) {
        const std::int32_t g = checked_side_node(graph, (pool.*gate_of)(br.id), br.id, where);
        const auto va = models::Dual3::variable(volt(x, br.node_a), 0);
        const auto vb = models::Dual3::variable(volt(x, br.node_b), 1);
        const auto vg = models::Dual3::variable(volt(x, g), 2);
        const models::Dual3 i = law(va, vb, vg, p);
        stamp_device<3>(J, residual, br.node_a, br.node_b, {br.node_a, br.node_b, g}, i);
        return i.v;
    });
}

double nonlinear_diodes(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
                        const DevicePool& pool) {
    return two_terminal<NonlinearDiodeParams>(
        x, J, residual, graph, pool,
        [](const models::Dual2& va, const models::Dual2& vc, const NonlinearDiodeParams& p) {
            return models::IdealDiode::current(va, vc, p);
        });
}

double shockley_diodes(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
                       const DevicePool& pool) {
    // The assembled law, breakdown included; it carries no current at zero bias.
    return two_terminal<ShockleyDiodeParams>(
        x, J, residual, graph, pool,
        [](const models::Dual2& va, const models::Dual2& vc, const ShockleyDiodeParams& p) {
            return models::ShockleyDiode::device_current(va, vc, p);
        });
}

double igbts(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
             const DevicePool& pool) {
    return gated<IgbtLevel1Params>(
        x, J, residual, graph, pool, &DevicePool::igbt_level1_gate_node, "DevicePool::igbt_level1_gate_node",
        [](const models::Dual3& vC, const models::Dual3& vE, const models::Dual3& vG, const IgbtLevel1Params& p) {
            return models::IgbtLevel1::collector_current(vC, vE, vG, p);
        });
}

double mosfets(const Eigen::VectorXd& x, Triplets& J, Eigen::VectorXd& residual, const Graph& graph,
               const DevicePool& pool) {
    // Symmetric device: drain and source exchange roles when v_DS < 0 and the current reverses.
    return gated<MosfetLevel1Params>(
        x, J, residual, graph, pool, &DevicePool::mosfet_level1_gate_node, "DevicePool::mosfet_level1_gate_node",
        [](const models::Dual3& vD, const models::Dual3& vS, const models::Dual3& vG, const MosfetLevel1Params& p) {
            return models::MosfetLevel1::current(vD, vS, vG, p);
        });
}

using FamilyCore = double (*)(const Eigen::VectorXd&, Triplets&, Eigen::VectorXd&, const Graph&, const DevicePool&);

double run_family(const char* where, FamilyCore core, const Eigen::VectorXd& x, SpMatD& J,
                  Eigen::VectorXd& residual, const Graph& graph, const DevicePool& pool) {
    check_sizes(where, x, J, residual, graph, pool);
    Triplets t;
    const double m = core(x, t, residual, graph, pool);
    add_triplets(J, t);
    return m;
}

}  // namespace

double refresh_nonlinear_diodes(const Eigen::VectorXd& x, SpMatD& J, Eigen::VectorXd& residual, const Graph& graph,
                                const DevicePool& pool) {
    return run_family("refresh_nonlinear_diodes", nonlinear_diodes, x, J, residual, graph, pool);
}

double refresh_igbt_level1(const Eigen::VectorXd& x, SpMatD& J, Eigen::VectorXd& residual, const Graph& graph,
                           const DevicePool& pool) {
    return run_family("refresh_igbt_level1", igbts, x, J, residual, graph, pool);
}

double refresh_shockley_diodes(const Eigen::VectorXd& x, SpMatD& J, Eigen::VectorXd& residual, const Graph& graph,
                               const DevicePool& pool) {
    return run_family("refresh_shockley_diodes", shockley_diodes, x, J, residual, graph, pool);
}

double refresh_mosfet_level1(const Eigen::VectorXd& x, SpMatD& J, Eigen::VectorXd& residual, const Graph& graph,
                             const DevicePool& pool) {
    return run_family("refresh_mosfet_level1", mosfets, x, J, residual, graph, pool);
}

NonlinearRefreshFn make_combined_diode_mosfet_refresh() {
    return [](const Eigen::VectorXd& x, SpMatD& J, Eigen::VectorXd& residual, const Graph& graph,
              const DevicePool& pool) -> double {
        const auto n = static_cast<Eigen::Index>(pool.state_size(graph));
        if (x.size() != n)
            throw std::invalid_argument(
                fmt::format("make_combined_diode_mosfet_refresh: state vector has {} entries but the circuit has {} "
                            "unknowns",
                            x.size(), n));
        // The refresh replaces J and residual, so a caller's wrongly sized buffers are simply re-sized.
        if (J.rows() != n || J.cols() != n) J.resize(n, n);
        if (residual.size() != n) residual.resize(n);
        residual.setZero();
        // Per-thread scratch: one refresh instance may serve several solvers on different threads.
        thread_local Triplets t;
        t.clear();
        double m = nonlinear_diodes(x, t, residual, graph, pool);
        m = std::max(m, igbts(x, t, residual, graph, pool));
        m = std::max(m, shockley_diodes(x, t, residual, graph, pool));
        m = std::max(m, mosfets(x, t, residual, graph, pool));
        // Replaces every stored entry; dimensions stay.
        J.setFromTriplets(t.begin(), t.end());
        return m;
    };
}

const NonlinearRefreshFn null_refresh = [](const Eigen::VectorXd&, SpMatD&, Eigen::VectorXd&, const Graph&,
                                           const DevicePool&) -> double { return 0.0; };

}  // namespace pwl
