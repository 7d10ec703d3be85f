/*
 * Keeps the step-to-step history of saturable inductors (with or without a hysteretic core) and of
 * nonlinear capacitors, and stamps their discretised branch laws into the Newton residual and
 * Jacobian. Each history class builds one record per pool-listed branch at construction. refresh
 * stamps the current iterate. capture_stage stores the TR-BDF2 intermediate-stage state, and the
 * BDF2 mode of refresh and update reads it. update rolls the accepted step end into the
 * previous-step values, and error_samples gives three-point samples for step-size control. to_flat
 * and from_flat turn the records into fixed-size blocks of doubles in one shared order.
 */
#include "solvers/history_magnetics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"
#include "solvers/history.hpp"
#include "solvers/snapshot.hpp"

namespace solver {

namespace {

// Checking both ends before the size_t cast keeps a negative id from wrapping into a huge index.
const topology::Branch& listed_branch(const topology::Graph& graph, std::int32_t id, const char* where) {
    if (id < 0 || static_cast<std::size_t>(id) >= graph.num_branches())
        throw std::out_of_range(fmt::format("{}: listed branch {} is not in the graph ({} branches); the graph and "
                                            "the pool must come from the same circuit",
                                            where, id, graph.num_branches()));
    return graph.branches[static_cast<std::size_t>(id)];
}

// A two-terminal record's branch id and terminals, from its listed branch.
template <class Record>
void place_on_branch(Record& r, const topology::Graph& graph, std::int32_t id, const char* where) {
    r.branch_id = id;
    const topology::Branch& br = listed_branch(graph, id, where);
    r.node_a = br.node_a;
    r.node_b = br.node_b;
}

// Histories read x by index: a vector of another length is a caller's mistake, never a read past its end.
void check_state(const Eigen::VectorXd& x, Eigen::Index n, const char* where) {
    if (x.size() != n)
        throw std::invalid_argument(
            fmt::format("{}: state vector has {} entries but the circuit has {} unknowns", where, x.size(), n));
}

// A refresh writes J and F by state index as well.
void check_refresh_args(const Eigen::VectorXd& x, const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& F,
                        Eigen::Index n, const char* where) {
    check_state(x, n, where);
    // J must be square n×n and F must have n entries, the same n as the state vector.
    if (J.rows() != n || J.cols() != n || F.size() != n)
        throw std::invalid_argument(fmt::format("{}: Jacobian is {}x{} and residual has {} entries but the circuit "
                                                "has {} unknowns",
                                                where, J.rows(), J.cols(), F.size(), n));
}

// Positive when node a is above node b. This matches the stamps below, which add +i at node a and
// −i at node b.
double branch_voltage(const Eigen::VectorXd& x, std::int32_t a, std::int32_t b) noexcept {
    return node_voltage(x, a) - node_voltage(x, b);
}

}  // namespace

// ---------------------------------------------------------------- saturable inductors

SaturableInductorHistory::SaturableInductorHistory(const topology::Graph& graph, const pwl::DevicePool& pool)
    : state_size_(static_cast<Eigen::Index>(pool.state_size(graph))) {
    records_.clear();
    for (std::int32_t id : pool.saturable_inductor_branches) {
        SaturableInductorRecord r;
        r.params = pool.saturable_inductor_params(id);
        place_on_branch(r, graph, id, "SaturableInductorHistory");
        r.current_index = pool.branch_var_id_for_inductor(id, graph);
        // A core starts at its M0 with the minimum sub-step count, and the stage state starts as
        // the same copy. lambda_prev is the flux linkage N·Ae·μ0·M0 carried by that magnetisation.
        if (r.params.core) {
            const models::JilesAthertonCore::Params& c = *r.params.core;
            r.core.M = c.M0;
            r.core.substeps = c.substeps_min;
            r.core_stage = r.core;
            r.lambda_prev = c.N * c.Ae * models::kMu0 * c.M0;
        }
        records_.push_back(std::move(r));
    }
}

// The inductor current is its own unknown at index k: KCL rows gain +i at node a and −i at node b,
// and row k holds the branch equation. Returns |i| so the caller can take the largest over all
// devices.
double refresh_saturable_inductor(const SaturableInductorRecord& r, const Eigen::VectorXd& x, JacobianStamps& J,
                                  Eigen::VectorXd& F, double h, int mode) {
    const std::int32_t k = r.current_index;
    const double i = x[k];
    const double v = branch_voltage(x, r.node_a, r.node_b);
    if (r.node_a >= 0) F[r.node_a] += i;
    if (r.node_b >= 0) F[r.node_b] -= i;
    J.add(k, r.node_a, 1.0);
    J.add(r.node_a, k, 1.0);
    J.add(k, r.node_b, -1.0);
    J.add(r.node_b, k, -1.0);
    // !(h > 0) also sends a NaN step down the static path, where row k becomes v = 0.
    if (!(h > 0.0)) {
        // Static solve: the inductor is a short.
        F[k] += v;
        return std::fabs(i);
    }
    // The flux and incremental inductance at the iterate's current come from the stage core state
    // in BDF2 mode and from the step-start state otherwise.
    const auto [lambda, L] =
        models::saturable_flux_and_inductance(r.params, mode == kModeBdf2 ? r.core_stage : r.core, i);
    double c, d;
    // The branch law v = dλ/dt is written as v = c·λ + d. Trapezoidal: (v + v_prev)/2 = (λ −
    // λ_prev)/h gives c = 2/h and d = −v_prev − c·λ_prev. For example, h = 1e-6 with λ_prev =
    // v_prev = 0 gives v = 2e6·λ.
    if (mode == kModeBdf2) {
        c = kTrBdf2StageCoeff / h;
        d = (kTrBdf2K1 * r.lambda_stage + kTrBdf2K2 * r.lambda_prev) / h;
    } else {
        c = 2.0 / h;
        d = -r.v_prev - c * r.lambda_prev;
    }
    F[k] += v - c * lambda - d;
    // Since L = dλ/di, the derivative of −c·λ in row k is −c·L. The ±1 node couplings are already
    // stamped above.
    J.add(k, k, -c * L);
    return std::fabs(i);
}

// Reuses update with h = 0 (update ignores h), so the previous current, voltage and flux come from
// x, and a core advances from its current state.
void SaturableInductorHistory::init_from_state(const Eigen::VectorXd& x) { update(x, 0.0, kModeTrapezoidal); }

double SaturableInductorHistory::refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J,
                                         Eigen::VectorXd& F, double h, int mode) {
    // Stamps build up in stamps_ across all records and are written into J by one flush.
    check_refresh_args(x, J, F, state_size_, "SaturableInductorHistory::refresh");
    double largest = 0.0;
    for (const SaturableInductorRecord& r : records_)
        largest = std::max(largest, refresh_saturable_inductor(r, x, stamps_, F, h, mode));
    stamps_.flush(J);
    return largest;
}

// Only this accepted-step path advances the core state. refresh only reads it, so rejected Newton
// iterates leave the core untouched.
void SaturableInductorHistory::update(const Eigen::VectorXd& x, double, int mode) {
    check_state(x, state_size_, "SaturableInductorHistory::update");
    for (SaturableInductorRecord& r : records_) {
        const double i = x[r.current_index];
        r.i_prev = i;
        r.v_prev = branch_voltage(x, r.node_a, r.node_b);
        if (r.params.core) {
            const models::JilesAthertonCore::Evaluation ev = models::JilesAthertonCore::evaluate(
                *r.params.core, mode == kModeBdf2 ? r.core_stage : r.core, i);
            models::JilesAthertonCore::advance(*r.params.core, r.core, ev);
            r.lambda_prev = ev.lambda;
        } else {
            r.lambda_prev = models::saturable_flux_linkage(i, r.params);
        }
    }
}

// The core is evaluated from the step-start state at the stage current. BDF2 refresh and update
// then continue from this stage field and magnetisation.
void SaturableInductorHistory::capture_stage(const Eigen::VectorXd& x_gamma, double) {
    check_state(x_gamma, state_size_, "SaturableInductorHistory::capture_stage");
    for (SaturableInductorRecord& r : records_) {
        const double i = x_gamma[r.current_index];
        if (r.params.core) {
            const models::JilesAthertonCore::Evaluation ev =
                models::JilesAthertonCore::evaluate(*r.params.core, r.core, i);
            r.lambda_stage = ev.lambda;
            r.core_stage = r.core;  // the step start's sub-step count and direction
            r.core_stage.H = ev.H;
            r.core_stage.M = ev.M;
        } else {
            r.lambda_stage = models::saturable_flux_linkage(i, r.params);
        }
    }
}

// Skips a device whose inductance is zero, negative or NaN, because dividing by it would make the
// sample meaningless. L is taken at the end current from the stage core state.
void SaturableInductorHistory::error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double,
                                             std::vector<StageErrorSample>& out) const {
    // dλ/dt is the branch voltage at each point (the stage equations make it so); over the incremental inductance
    // it weighs like a linear inductor's current.
    for (const SaturableInductorRecord& r : records_) {
        const double i1 = x_end[r.current_index];
        const double L = models::saturable_flux_and_inductance(r.params, r.core_stage, i1).second;
        if (!(L > 0.0)) continue;
        out.push_back(StageErrorSample{r.v_prev / L, branch_voltage(x_gamma, r.node_a, r.node_b) / L,
                                       branch_voltage(x_end, r.node_a, r.node_b) / L, r.i_prev, i1});
    }
}

// Seven values per device in a fixed order that from_flat reads back. The core fields are written
// for core-less devices too, so every block has the same size.
void SaturableInductorHistory::to_flat(std::vector<double>& out) const {
    out.clear();
    out.reserve(records_.size() * 7);
    for (const SaturableInductorRecord& r : records_) {
        // A device without a core has no sub-steps to keep: its count 0 marks the block's kind.
        const double substeps = r.params.core ? static_cast<double>(r.core.substeps) : solver::kSaturableNoCoreMark;
        out.insert(out.end(), {r.lambda_prev, r.i_prev, r.v_prev, r.core.H, r.core.M, r.core.direction, substeps});
    }
}

void SaturableInductorHistory::from_flat(const std::vector<double>& values) {
    // The snapshot must hold seven values per record, the layout that to_flat writes.
    check_flat_length(values.size(), records_.size(), 7, "SaturableInductorHistory::from_flat: expected ",
                      " per saturable / gapped-core / hysteretic-core inductor or saturable-transformer magnetising "
                      "branch) but got ",
                      " \xE2\x80\x94 this snapshot belongs to a different circuit, or to a Tarvex that did not carry "
                      "saturable-inductor state.");
    // Every block must come from a device of the same kind: a core's field and magnetisation read as a core-less
    // law's state (or the reverse) continue the run from a state it never had. Checked for all blocks first, so
    // that a refusal changes nothing.
    for (std::size_t d = 0; d < records_.size(); ++d) {
        const SaturableInductorRecord& r = records_[d];
        const double* b = values.data() + 7 * d;
        const bool has_core = r.params.core != nullptr;
        const solver::SaturableBlockKind kind = solver::saturable_block_kind(b);
        // A block whose kind is Either fits any device. Otherwise a Core block must go to a device
        // with a core, and a core-less block to one without. For example, a Core block for a
        // core-less device throws.
        if (kind == solver::SaturableBlockKind::Either || (kind == solver::SaturableBlockKind::Core) == has_core)
            continue;
        throw std::invalid_argument(fmt::format(
            "SaturableInductorHistory::from_flat: block {} of the snapshot was written by {}, but device {} of this "
            "circuit (branch #{}) is {} \xE2\x80\x94 this snapshot belongs to a different circuit.",
            d, has_core ? "a saturable inductor without a hysteretic core" : "a hysteretic-core inductor", d,
            r.branch_id, has_core ? "a hysteretic-core inductor" : "a saturable inductor without a hysteretic core"));
    }
    const double* v = values.data();
    for (SaturableInductorRecord& r : records_) {
        r.lambda_prev = v[0];
        r.i_prev = v[1];
        r.v_prev = v[2];
        r.core.H = v[3];
        r.core.M = v[4];
        r.core.direction = v[5];
        // Limited before the conversion, so that any value converts to a defined count.
        double n = std::trunc(v[6]);
        // The negated test also catches NaN, so NaN, zero and the core-less mark all restore as
        // one sub-step. The result is then capped at kMaxSubsteps.
        if (!(n >= 1.0)) n = 1.0;
        n = std::min(n, static_cast<double>(models::JilesAthertonCore::kMaxSubsteps));
        r.core.substeps = static_cast<std::int32_t>(n);
        v += 7;
    }
}

// Returns the history through the common DeviceHistory interface, and the inductor factory below
// does the same.
std::unique_ptr<DeviceHistory> make_saturable_inductor_history(const topology::Graph& graph,
                                                               const pwl::DevicePool& pool) {
    return std::make_unique<SaturableInductorHistory>(graph, pool);
}

// ---------------------------------------------------------------- nonlinear capacitors

NonlinearCapacitorHistory::NonlinearCapacitorHistory(const topology::Graph& graph, const pwl::DevicePool& pool)
    : state_size_(static_cast<Eigen::Index>(pool.state_size(graph))) {
    records_.clear();
    for (std::int32_t id : pool.nonlinear_capacitor_branches) {
        NonlinearCapacitorRecord r;
        r.params = pool.nonlinear_capacitor_params(id);
        place_on_branch(r, graph, id, "NonlinearCapacitorHistory");
        // The charge at zero volts stands as the previous charge until init_from_state sets it
        // from a real state.
        r.q_prev = models::NonlinearCapacitor::charge(0.0, r.params);
        records_.push_back(r);
    }
}

void NonlinearCapacitorHistory::init_from_state(const Eigen::VectorXd& x) {
    check_state(x, state_size_, "NonlinearCapacitorHistory::init_from_state");
    for (NonlinearCapacitorRecord& r : records_) {
        const double v = branch_voltage(x, r.node_a, r.node_b);
        r.v_prev = v;
        // A capacitor in a static operating point carries no current, so the trapezoidal current
        // history starts at zero.
        r.i_prev = 0.0;
        r.q_prev = models::NonlinearCapacitor::charge(v, r.params);
    }
}

double refresh_nonlinear_capacitors(const Eigen::VectorXd& x, JacobianStamps& J, Eigen::VectorXd& F,
                                    const std::vector<NonlinearCapacitorRecord>& records, double h, int mode,
                                    const std::vector<double>& q_stage) {
    // An empty device list or a static solve stamps nothing, so each capacitor is an open circuit
    // at DC.
    if (records.empty() || !(h > 0.0)) return 0.0;
    if (mode == kModeBdf2 && q_stage.size() != records.size())
        throw std::invalid_argument(
            "refresh_nonlinear_capacitors: the BDF2 stage needs Q at the stage point, one per device");
    double largest = 0.0;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const NonlinearCapacitorRecord& r = records[k];
        const double v = branch_voltage(x, r.node_a, r.node_b);
        const double q = models::NonlinearCapacitor::charge(v, r.params);
        const double C = models::NonlinearCapacitor::capacitance(v, r.params);
        double d, c;
        // d is the branch current from a to b, and c is its derivative dd/dv. Trapezoidal: (i +
        // i_prev)/2 = (q − q_prev)/h gives i = (2/h)(q − q_prev) − i_prev. For example, q = 1e-9
        // with q_prev = i_prev = 0 and h = 1e-6 gives d = 2e-3 A.
        if (mode == kModeBdf2) {
            d = (kTrBdf2K1 * q_stage[k] + kTrBdf2StageCoeff * q + kTrBdf2K2 * r.q_prev) / h;
            c = C * kTrBdf2StageCoeff / h;
        } else {
            d = (q - r.q_prev) * (2.0 / h) - r.i_prev;
            c = C * 2.0 / h;
        }
        if (r.node_a >= 0) F[r.node_a] += d;
        if (r.node_b >= 0) F[r.node_b] -= d;
        // Stamps c as the two-terminal conductance between a and b, the Newton slope of d.
        J.add_two_terminal(r.node_a, r.node_b, c);
        largest = std::max(largest, std::fabs(d));
    }
    return largest;
}

double NonlinearCapacitorHistory::refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J,
                                          Eigen::VectorXd& F, double h, int mode) {
    check_refresh_args(x, J, F, state_size_, "NonlinearCapacitorHistory::refresh");
    const double largest = refresh_nonlinear_capacitors(x, stamps_, F, records_, h, mode, q_stage);
    // The step matrix holds a placeholder conductance at each terminal (it keeps the base factorisable); take it
    // back out, so the device is its charge law and nothing else.
    if (h > 0.0)
        for (const NonlinearCapacitorRecord& r : records_)
            for (const std::int32_t n : {r.node_a, r.node_b})
                if (n >= 0) {
                    // Removes the placeholder's current (its diagonal times the node voltage) from
                    // the residual and its diagonal from the Jacobian. This runs only for h > 0,
                    // the same case in which the charge law is stamped.
                    F[n] -= pwl::kNonlinearPlaceholderDiag * x[n];
                    stamps_.add(n, n, -pwl::kNonlinearPlaceholderDiag);
                }
    stamps_.flush(J);
    return largest;
}

void NonlinearCapacitorHistory::update(const Eigen::VectorXd& x, double h, int mode) {
    // A static solve leaves the capacitor history unchanged.
    if (!(h > 0.0)) return;
    check_state(x, state_size_, "NonlinearCapacitorHistory::update");
    if (mode == kModeBdf2 && q_stage.size() != records_.size())
        throw std::invalid_argument(
            "NonlinearCapacitorHistory::update: the BDF2 stage needs Q at the stage point, one per device");
    for (std::size_t k = 0; k < records_.size(); ++k) {
        NonlinearCapacitorRecord& r = records_[k];
        const double v = branch_voltage(x, r.node_a, r.node_b);
        const double q = models::NonlinearCapacitor::charge(v, r.params);
        r.v_prev = v;
        // i_prev is recomputed with the same expressions refresh uses for d, so the next step's
        // current history matches the equations that were solved.
        if (mode == kModeBdf2)
            r.i_prev = (kTrBdf2StageCoeff * q + kTrBdf2K1 * q_stage[k] + kTrBdf2K2 * r.q_prev) / h;
        else
            r.i_prev = (2.0 / h) * (q - r.q_prev) - r.i_prev;
        // q_prev is overwritten last because both current expressions above read its old value.
        r.q_prev = q;
    }
}

void NonlinearCapacitorHistory::capture_stage(const Eigen::VectorXd& x_gamma, double) {
    check_state(x_gamma, state_size_, "NonlinearCapacitorHistory::capture_stage");
    // Sizing q_stage to the record count is what lets the BDF2 checks in refresh and update pass.
    q_stage.resize(records_.size());
    for (std::size_t k = 0; k < records_.size(); ++k) {
        const NonlinearCapacitorRecord& r = records_[k];
        q_stage[k] = models::NonlinearCapacitor::charge(branch_voltage(x_gamma, r.node_a, r.node_b), r.params);
    }
}

void NonlinearCapacitorHistory::error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                                              std::vector<StageErrorSample>& out) const {
    // dq/dt at the three points, over the capacitance at the step end: weighed like a linear capacitor's voltage.
    const double u = kTrBdf2Gamma * h;
    for (const NonlinearCapacitorRecord& r : records_) {
        const double v1 = branch_voltage(x_end, r.node_a, r.node_b);
        const double C = models::NonlinearCapacitor::capacitance(v1, r.params);
        // Skips a device whose capacitance at the step end is zero, negative or NaN.
        if (!(C > 0.0)) continue;
        const double qg = models::NonlinearCapacitor::charge(branch_voltage(x_gamma, r.node_a, r.node_b), r.params);
        const double q1 = models::NonlinearCapacitor::charge(v1, r.params);
        out.push_back(StageErrorSample{r.i_prev / C, ((qg - r.q_prev) * 2.0 / u - r.i_prev) / C,
                                       (kTrBdf2StageCoeff * q1 + kTrBdf2K1 * qg + kTrBdf2K2 * r.q_prev) / h / C,
                                       r.v_prev, v1});
    }
}

void NonlinearCapacitorHistory::to_flat(std::vector<double>& out) const {
    out.clear();
    out.reserve(records_.size() * 3);
    // Three values per device: previous voltage, charge and current.
    for (const NonlinearCapacitorRecord& r : records_) out.insert(out.end(), {r.v_prev, r.q_prev, r.i_prev});
}

void NonlinearCapacitorHistory::from_flat(const std::vector<double>& values) {
    // Every capacitor block has the same layout, so a length check is the only shape check needed.
    check_flat_length(values.size(), records_.size(), 3, "NonlinearCapacitorHistory::from_flat: expected ",
                      " per device) but got ");
    const double* v = values.data();
    for (NonlinearCapacitorRecord& r : records_) {
        r.v_prev = v[0];
        r.q_prev = v[1];
        r.i_prev = v[2];
        v += 3;
    }
}

std::unique_ptr<DeviceHistory> make_nonlinear_capacitor_history(const topology::Graph& graph,
                                                                const pwl::DevicePool& pool) {
    return std::make_unique<NonlinearCapacitorHistory>(graph, pool);
}

}  // namespace solver
