#pragma once
// Device histories of the charge-storing (Lauritzen) diodes, the IGBT turn-off tails and the MNA-native PM
// machines: the state these devices carry from step to step, the Newton stamps that use it, and the flat forms
// that snapshots keep. They take part in a run only through the DeviceHistory hook (device_history.hpp).
//
// Conventions shared by the three families: v(n) is x[n] for a node and 0 for ground; mode 0 is the
// trapezoidal rule, mode 1 the BDF2 stage of TR-BDF2; a refresh adds to J and F (never clears them) and
// returns the largest flow it injected. Records follow the pool's device lists, which is also the order of
// the flat forms. Construction propagates the pool's std::out_of_range for a listed branch of another kind;
// from_flat refuses a wrong length with std::invalid_argument and then changes nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/device_params.hpp"
#include "circuit/topology.hpp"
#include "solvers/device_history.hpp"

namespace pwl {
class DevicePool;
}

namespace solver {

// ---- charge-storing diodes ----
// dq_M/dt = q_E(v)/T_M - q_M*(1/tau + 1/T_M), q_E = tau * i_D(v); diode current (q_E - q_M)/T_M + G_min*v.
struct LauritzenDiodeRecord {
    std::int32_t branch_id = -1, anode = -1, cathode = -1;
    pwl::LauritzenDiodeParams params;
    double q = 0.0;        // stored charge at the end of the last step
    double q_rate = 0.0;   // its time derivative
    double q_stage = 0.0;  // charge at the BDF2 stage point
    double beta = 0.0;     // companion of the last refresh: q_new = alpha*q_E(v) + beta
    double alpha = 0.0;
};

class LauritzenDiodeHistory final
    : public DeviceHistoryFamily<LauritzenDiodeRecord, HistorySlot::Lauritzen, pwl::StoredKind::LauritzenDiode> {
public:
    LauritzenDiodeHistory(const topology::Graph& graph, const pwl::DevicePool& pool);

    // The steady state at x: q = q_E(v)*tau/(tau + T_M), q_rate = 0.
    void init_from_state(const Eigen::VectorXd& x) override;
    // h <= 0 stamps the steady-state law tau/(tau + T_M)*i_D(v) + G_min*v (a static solve keeps no charge).
    double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                   int mode) override;
    // Applies the coefficients of the last refresh to the step's final voltages. Nothing unless h > 0.
    void update(const Eigen::VectorXd& x, double h, int mode) override;
    // TR-BDF2: the stored charge at the stage point, from the companion of the stage's last refresh.
    void capture_stage(const Eigen::VectorXd& x_gamma, double h) override;
    // The stored charge's local error in current units (over T_M, as the diode current sees it).
    void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                       std::vector<StageErrorSample>& out) const override;
    // Two values per device: q, q_rate.
    void to_flat(std::vector<double>& out) const override;
    void from_flat(const std::vector<double>& values) override;
};

// ---- IGBT turn-off tails ----
// dQ/dt = k_tail*i_on - Q/tau_tail; the collector-emitter current gains -dQ/dt, so a steady on-state adds
// nothing and the charge left at turn-off decays as the tail. The gain flows only into a positive v_CE: it fades
// to 0 over the knee width v_knee as v_CE falls to 0 and is 0 below (the device never delivers power), while
// the charge decays all the same. Only devices with tau_tail > 0 and k_tail > 0.
struct IgbtTailRecord {
    std::int32_t branch_id = -1, collector = -1, emitter = -1, gate = -1;
    pwl::IgbtLevel1Params params;
    double Q = 0.0;
    double Q_rate = 0.0;
    double Q_stage = 0.0;
    double beta = 0.0;  // companion of the last refresh: Q_new = alpha*i_on + beta
    double alpha = 0.0;
};

// No stored kind: the channel current is the caller's refresh's; this family only adds the tail.
class IgbtTailHistory final : public DeviceHistoryFamily<IgbtTailRecord, HistorySlot::IgbtTail> {
public:
    IgbtTailHistory(const topology::Graph& graph, const pwl::DevicePool& pool);

    // The channel current of the level-1 law at x.
    static double tail_current(const IgbtTailRecord& r, const Eigen::VectorXd& x) noexcept;

    // Q = k_tail*tau_tail*i_on (the steady on-state charge), Q_rate = 0.
    void init_from_state(const Eigen::VectorXd& x) override;
    // h <= 0: a static solve sees the steady state, where the tail adds nothing.
    double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                   int mode) override;
    void update(const Eigen::VectorXd& x, double h, int mode) override;
    // TR-BDF2: the tail charge at the stage point, from the companion of the stage's last refresh.
    void capture_stage(const Eigen::VectorXd& x_gamma, double h) override;
    // The tail charge's local error in current units (over tau_tail).
    void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                       std::vector<StageErrorSample>& out) const override;
    // Two values per device: Q, Q_rate.
    void to_flat(std::vector<double>& out) const override;
    void from_flat(const std::vector<double>& values) override;
};

// ---- MNA-native PM machines ----
// Per phase u = R_s*i + d(lambda)/dt with lambda = L(theta_e)*i + pm(theta_e); the torque is injected into the
// speed node (capacitor J) and the angle node integrates the speed through its 1 F capacitor.
struct PmsmMnaRecord {
    std::array<std::int32_t, 3> branch{{-1, -1, -1}};
    std::array<std::int32_t, 3> phase_node{{-1, -1, -1}};
    std::int32_t neutral = -1;
    std::array<std::int32_t, 3> current_index{{-1, -1, -1}};
    std::int32_t omega = -1, theta = -1;
    pwl::PmsmMnaParams params;
    std::array<double, 3> lambda{};
    std::array<double, 3> current{};
    std::array<double, 3> voltage{};
    std::array<double, 3> flux_rate{};  // voltage - R_s*current
    std::array<double, 3> lambda_stage{};
};

class PmsmMnaHistory final : public DeviceHistoryFamily<PmsmMnaRecord, HistorySlot::Pmsm, pwl::StoredKind::PmsmMna> {
public:
    PmsmMnaHistory(const topology::Graph& graph, const pwl::DevicePool& pool);

    // Flux linkages, currents and voltages at x (after a step, or from an initial state).
    void init_from_state(const Eigen::VectorXd& x) override;
    // h <= 0 throws std::invalid_argument: without a step the speed and angle have no equation, so a static
    // solve cannot place the machine.
    double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                   int mode) override;
    void update(const Eigen::VectorXd& x, double h, int mode) override;
    // TR-BDF2: the phase flux linkages at the stage point.
    void capture_stage(const Eigen::VectorXd& x_gamma, double h) override;
    // The phase fluxes' local errors in current units (over each phase's self inductance at the step end).
    void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                       std::vector<StageErrorSample>& out) const override;
    // Nine values per machine: lambda a, b, c; current a, b, c; voltage a, b, c.
    void to_flat(std::vector<double>& out) const override;
    // Also restores flux_rate = voltage - R_s*current.
    void from_flat(const std::vector<double>& values) override;
};

// Factories for the run's family list (each family is left out by the run when it has no device).
std::unique_ptr<DeviceHistory> make_lauritzen_diode_history(const topology::Graph& graph,
                                                            const pwl::DevicePool& pool);
std::unique_ptr<DeviceHistory> make_pmsm_mna_history(const topology::Graph& graph, const pwl::DevicePool& pool);
std::unique_ptr<DeviceHistory> make_igbt_tail_history(const topology::Graph& graph, const pwl::DevicePool& pool);

}  // namespace solver
