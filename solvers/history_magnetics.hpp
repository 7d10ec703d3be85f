#pragma once
// Device histories of the saturable inductors (arctangent law, flux table, gapped and hysteretic cores,
// saturable-transformer magnetising branches) and of the charge-based nonlinear capacitors. Both kinds are
// stamped only here: the base MNA matrices carry placeholders for them, and each Newton iteration of a step
// adds their companion equations through the family's refresh.
//
// A saturable inductor's branch equation is v = dλ/dt, discretised on the flux (trapezoidal:
// v_new = (2/h)(λ(i_new) − λ_prev) − v_prev), so the incremental inductance of the law at the trial current
// enters the Jacobian. A nonlinear capacitor injects the trapezoidal current of its charge law q(v).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/device_params.hpp"
#include "circuit/magnetics.hpp"
#include "solvers/device_history.hpp"

namespace solver {

struct SaturableInductorRecord {
    std::int32_t branch_id = -1;
    std::int32_t node_a = -1;
    std::int32_t node_b = -1;
    std::int32_t current_index = -1;  // state index of the branch current
    double i_prev = 0.0;              // current, branch voltage and flux linkage at the end of the last step
    double v_prev = 0.0;
    double lambda_prev = 0.0;
    double lambda_stage = 0.0;        // flux at the BDF2 stage point (mode 1)
    models::JilesAthertonCore::State core;        // step-start core state
    models::JilesAthertonCore::State core_stage;  // step-start core state of the BDF2 stage (mode 1)
    pwl::SaturableInductorParams params;          // shares the table and core with the pool
};

// Adds one device's branch equation and KCL contributions to J and F for a step of length h in `mode`
// (h <= 0: the static behaviour, a short); returns |i|.
double refresh_saturable_inductor(const SaturableInductorRecord& r, const Eigen::VectorXd& x, JacobianStamps& J,
                                  Eigen::VectorXd& F, double h, int mode);

class SaturableInductorHistory final
    : public DeviceHistoryFamily<SaturableInductorRecord, HistorySlot::Saturable, pwl::StoredKind::SaturableInductor> {
public:
    // One record per branch of the pool's saturable-inductor list. The pool's out_of_range errors propagate
    // (a listed branch without a SaturableInductor record or an inductor ordinal, or outside the graph).
    SaturableInductorHistory(const topology::Graph& graph, const pwl::DevicePool& pool);

    // The update with trapezoidal mode.
    void init_from_state(const Eigen::VectorXd& x) override;
    double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                   int mode) override;
    // Takes the current, voltage and flux at x; a core moves its state to the solved field (the step length
    // plays no part).
    void update(const Eigen::VectorXd& x, double h, int mode) override;
    // TR-BDF2: the flux at the stage current (a core evaluated from its step-start state, whose field and
    // magnetisation the BDF2 stage then starts from).
    void capture_stage(const Eigen::VectorXd& x_gamma, double h) override;
    // The flux's local error in current units (divided by the incremental inductance at the step end).
    void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                       std::vector<StageErrorSample>& out) const override;
    // Seven values per device: lambda_prev, i_prev, v_prev, H, M, direction, substeps.
    void to_flat(std::vector<double>& out) const override;
    // The sub-step count is truncated toward zero and kept within [1, 4096].
    void from_flat(const std::vector<double>& values) override;

private:
    Eigen::Index state_size_ = 0;
};

struct NonlinearCapacitorRecord {
    std::int32_t branch_id = -1;
    std::int32_t node_a = -1;
    std::int32_t node_b = -1;
    pwl::NonlinearCapacitorParams params;
    double v_prev = 0.0;  // branch voltage, charge and capacitor current at the end of the last step
    double q_prev = 0.0;
    double i_prev = 0.0;
};

// Stamps every record for a step of length h: nothing (and 0) when there are none or h <= 0. Mode 1 needs
// q_stage with one charge per record (std::invalid_argument otherwise). Returns the largest |d| injected.
double refresh_nonlinear_capacitors(const Eigen::VectorXd& x, JacobianStamps& J, Eigen::VectorXd& F,
                                    const std::vector<NonlinearCapacitorRecord>& records, double h, int mode,
                                    const std::vector<double>& q_stage);

class NonlinearCapacitorHistory final
    : public DeviceHistoryFamily<NonlinearCapacitorRecord, HistorySlot::Coss, pwl::StoredKind::NonlinearCapacitor> {
public:
    NonlinearCapacitorHistory(const topology::Graph& graph, const pwl::DevicePool& pool);

    void init_from_state(const Eigen::VectorXd& x) override;
    double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                   int mode) override;
    // Nothing unless h > 0. Mode 1 takes the BDF2 current of the step through q_stage.
    void update(const Eigen::VectorXd& x, double h, int mode) override;
    // TR-BDF2: the charges at the stage point, into q_stage.
    void capture_stage(const Eigen::VectorXd& x_gamma, double h) override;
    // The charge's local error in voltage units (divided by the capacitance at the step end).
    void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                       std::vector<StageErrorSample>& out) const override;
    // Three values per device: v_prev, q_prev, i_prev.
    void to_flat(std::vector<double>& out) const override;
    void from_flat(const std::vector<double>& values) override;

    // Charges at the BDF2 stage point, one per record, for refreshes in mode 1.
    std::vector<double> q_stage;

private:
    Eigen::Index state_size_ = 0;
};

std::unique_ptr<DeviceHistory> make_saturable_inductor_history(const topology::Graph& graph,
                                                               const pwl::DevicePool& pool);
std::unique_ptr<DeviceHistory> make_nonlinear_capacitor_history(const topology::Graph& graph,
                                                                 const pwl::DevicePool& pool);

}  // namespace solver
