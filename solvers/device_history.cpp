/*
 * Builds a circuit's device-history families, maps each family to its snapshot array, and runs a
 * step's combined refresh. make_device_histories creates the families. chain_order borrows them in
 * ranked order. ChainedRefresh walks that order after the inner refresh: each family adds its
 * stamps on top, and the largest injected flow is returned.
 */
#include "solvers/device_history.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"
#include "solvers/history.hpp"
#include "solvers/history_magnetics.hpp"
#include "solvers/history_semiconductors.hpp"
#include "solvers/snapshot.hpp"

namespace solver {

// Saturable, Coss, Lauritzen and IgbtTail return their own arrays; Pmsm breaks out of the switch,
// as does any value outside the enumerators, and both land on pmsm_history.
std::vector<double>& snapshot_slot(SolverSnapshot& s, HistorySlot slot) {
    switch (slot) {
        case HistorySlot::Saturable: return s.saturable_history;
        case HistorySlot::Coss: return s.coss_history;
        case HistorySlot::Lauritzen: return s.lauritzen_history;
        case HistorySlot::IgbtTail: return s.igbt_tail_history;
        case HistorySlot::Pmsm: break;
    }
    return s.pmsm_history;
}

// Reuses the mutable overload and binds its reference back to const, so s is only read.
const std::vector<double>& snapshot_slot(const SolverSnapshot& s, HistorySlot slot) {
    return snapshot_slot(const_cast<SolverSnapshot&>(s), slot);
}

namespace {

// Rank 5, for a value outside the enumerators, places it after every named family.
int history_chain_rank(HistorySlot slot) noexcept {
    switch (slot) {
        case HistorySlot::Coss: return 0;
        case HistorySlot::Lauritzen: return 1;
        case HistorySlot::Pmsm: return 2;
        case HistorySlot::IgbtTail: return 3;
        case HistorySlot::Saturable: return 4;
    }
    return 5;
}

}  // namespace

std::vector<DeviceHistory*> chain_order(const std::vector<std::unique_ptr<DeviceHistory>>& families) {
    std::vector<DeviceHistory*> chain;
    chain.reserve(families.size());
    for (const auto& family : families) chain.push_back(family.get());
    // stable_sort keeps construction order among equal ranks, so Saturable, Coss, Lauritzen, Pmsm,
    // IgbtTail becomes Coss, Lauritzen, Pmsm, IgbtTail, Saturable: only the saturable inductors
    // move, from first to last.
    std::stable_sort(chain.begin(), chain.end(), [](const DeviceHistory* a, const DeviceHistory* b) {
        return history_chain_rank(a->slot()) < history_chain_rank(b->slot());
    });
    return chain;
}

void JacobianStamps::flush(Eigen::SparseMatrix<double>& J) {
    pwl::add_triplets(J, t_);
    // clear() keeps the vector's capacity, so the next refresh collects into the same storage.
    t_.clear();
}

void check_flat_length(std::size_t got, std::size_t devices, std::size_t per_device, const char* head,
                       const char* middle, const char* tail) {
    if (got == devices * per_device) return;
    // With devices 3, per_device 2 and got 5 the message is head + "6 values (" + "2" + middle +
    // "5" + tail.
    throw std::invalid_argument(std::string(head) + std::to_string(devices * per_device) + " values (" +
                                std::to_string(per_device) + middle + std::to_string(got) + tail);
}

double ChainedRefresh::operator()(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F,
                                  const topology::Graph& graph, const pwl::DevicePool& pool) const {
    double r = 0.0;
    // Without an inner refresh, the families, which never clear, start from a J of the same size
    // with no stored entries and an F of J.rows() zeros, and r starts at 0.
    if (*inner) {
        r = (*inner)(x, J, F, graph, pool);
    } else {
        J.setZero();
        F.setZero(J.rows());
    }
    for (DeviceHistory* family : *chain) r = std::max(r, family->refresh(x, J, F, *h, *mode));
    return r;
}

namespace {

using Factory = std::unique_ptr<DeviceHistory> (*)(const topology::Graph&, const pwl::DevicePool&);

// The families, in construction order (saturable inductors, nonlinear capacitors, charge-storing diodes,
// machines, IGBT tails). A family joins the runs by adding its factory here.
const std::vector<Factory>& factories() {
    static const std::vector<Factory> list{
        make_saturable_inductor_history,
        make_nonlinear_capacitor_history,
        make_lauritzen_diode_history,
        make_pmsm_mna_history,
        make_igbt_tail_history,
    };
    return list;
}

}  // namespace

std::vector<std::unique_ptr<DeviceHistory>> make_device_histories(const topology::Graph& graph,
                                                                  const pwl::DevicePool& pool) {
    std::vector<std::unique_ptr<DeviceHistory>> out;
    for (Factory make : factories()) {
        std::unique_ptr<DeviceHistory> family = make(graph, pool);
        // A factory may return null or a family without devices; neither joins the run.
        if (family && family->size() > 0) out.push_back(std::move(family));
    }
    return out;
}

}  // namespace solver
