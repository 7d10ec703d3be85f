/*
 * Carries the step-to-step state of three device families (charge-storing diodes, IGBT turn-off
 * tails and MNA-native PM machines) and turns it into Newton stamps. For the diode and the tail, a
 * refresh at h > 0 first rebuilds a linear companion (new charge = alpha*driver + beta) from the
 * stored charge and rate, then stamps the current that follows. update, capture_stage and
 * error_samples reuse that alpha and beta, so each relies on a refresh having run for the same
 * step and mode. The machine writes its flux equation straight onto its branch-current rows and
 * drives its speed and angle nodes. Each family gathers entries in stamps_ and flushes them into J
 * once per refresh.
 */
#include "solvers/history_semiconductors.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "circuit/dual.hpp"
#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"
#include "solvers/history.hpp"

namespace solver {

namespace {

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;

// Ground and unassigned nodes carry a negative index and have no residual row, so their share is
// dropped: r = -1 leaves F unchanged.
inline void add(VectorXd& F, std::int32_t r, double v) {
    if (r >= 0) F[r] += v;
}

// Checked before any record is written, so a wrong length restores nothing. For example, 3 diodes
// at 2 values each need 6 values, and 5 throws.
void check_flat_size(const char* family, std::size_t per_device, std::size_t devices, std::size_t given) {
    if (given != per_device * devices)
        throw std::invalid_argument(
            fmt::format("{}::from_flat: expected {} values but got {}", family, per_device * devices, given));
}

// A charge integrated by a companion Q_new = alpha*driver + beta (the diode's stored charge, the IGBT tail):
// its BDF2 rate at the step end, and its error sample scaled by s (1/time constant, into current units).
double bdf2_charge_rate(double q_stage, double q_new, double q, double h) noexcept {
    // The stage coefficient weights the new charge, K1 the stage charge and K2 the step-start
    // charge. Dividing by h gives the rate at the step end, which the next trapezoidal companion
    // reads back from the stored rate.
    return (kTrBdf2K1 * q_stage + kTrBdf2StageCoeff * q_new + kTrBdf2K2 * q) / h;
}

StageErrorSample charge_error_sample(double q, double q_rate, double q_stage, double q1, double h, double s) noexcept {
    // u is the length of the trapezoidal sub-interval. The second field is the stage-point rate
    // that the trapezoidal rule implies, from q_stage = q + u/2*(start rate + stage rate). The
    // third is the BDF2 end rate rebuilt from q1. Every field is multiplied by s.
    const double u = kTrBdf2Gamma * h;
    return StageErrorSample{q_rate * s, ((q_stage - q) * 2.0 / u - q_rate) * s,
                            (kTrBdf2StageCoeff * q1 + kTrBdf2K1 * q_stage + kTrBdf2K2 * q) / h * s, q * s, q1 * s};
}

// Flat form of a family holding two values per record (a charge and its rate).
template <class Record>
void pairs_to_flat(const std::vector<Record>& records, double Record::*a, double Record::*b,
                   std::vector<double>& out) {
    // The output is cleared first, so it holds exactly two values per record in record order.
    out.clear();
    out.reserve(2 * records.size());
    for (const Record& r : records) {
        out.push_back(r.*a);
        out.push_back(r.*b);
    }
}

template <class Record>
void pairs_from_flat(const char* family, std::vector<Record>& records, double Record::*a, double Record::*b,
                     const std::vector<double>& values) {
    check_flat_size(family, 2, records.size(), values.size());
    // Record k reads its pair from 2k and 2k+1, the layout pairs_to_flat writes.
    for (std::size_t k = 0; k < records.size(); ++k) {
        records[k].*a = values[2 * k];
        records[k].*b = values[2 * k + 1];
    }
}

// The branch's terminals; the pool has already placed the branch in the graph.
const topology::Branch& branch_of(const topology::Graph& graph, std::int32_t id) {
    return graph.branch(static_cast<std::size_t>(id));
}

}  // namespace

// ---------------------------------------------------------------- charge-storing diodes

LauritzenDiodeHistory::LauritzenDiodeHistory(const topology::Graph& graph, const pwl::DevicePool& pool) {
    // One record per listed branch, in the pool's order, which the flat form follows.
    records_.reserve(pool.lauritzen_diode_branches.size());
    for (const std::int32_t id : pool.lauritzen_diode_branches) {
        LauritzenDiodeRecord r;
        r.params = pool.lauritzen_diode_params(id);
        const topology::Branch& br = branch_of(graph, id);
        r.branch_id = id;
        // The branch's first node is taken as the anode, so the branch direction sets the diode's
        // polarity.
        r.anode = br.node_a;
        r.cathode = br.node_b;
        records_.push_back(r);
    }
}

void LauritzenDiodeHistory::init_from_state(const VectorXd& x) {
    for (LauritzenDiodeRecord& r : records_) {
        const double v = node_voltage(x, r.anode) - node_voltage(x, r.cathode);
        // Setting dq/dt = 0 in the charge law gives q = q_E*tau/(tau + T_M). With tau = T_M the
        // stored charge is half the equilibrium charge.
        r.q = models::LauritzenDiode::equilibrium_charge(v, r.params) * r.params.tau / (r.params.tau + r.params.T_M);
        r.q_rate = 0.0;
    }
}

double LauritzenDiodeHistory::refresh(const VectorXd& x, SpMat& J, VectorXd& F, double h, int mode) {
    if (records_.empty()) return 0.0;
    const bool stepped = h > 0.0;
    if (stepped) {
        for (LauritzenDiodeRecord& r : records_) {
            // The total decay rate of the stored charge. With tau = T_M = 1 it is 2.
            const double decay = 1.0 / r.params.tau + 1.0 / r.params.T_M;
            if (mode == kModeBdf2) {
                // From c/h*q_new + (K2*q + K1*q_stage)/h = q_E/T_M - decay*q_new, where c is the
                // stage coefficient. Solving for q_new gives alpha = (1/T_M)/g and the history
                // term beta.
                const double g = decay + kTrBdf2StageCoeff / h;
                r.alpha = (1.0 / r.params.T_M) / g;
                r.beta = -(kTrBdf2K2 * r.q + kTrBdf2K1 * r.q_stage) / h / g;
            } else {
                // From q_new = q + h/2*(q_rate + q_E/T_M - decay*q_new). With tau = T_M = 1 and h
                // = 0.2: f = 1.2, alpha = 0.1/1.2 ≈ 0.083 and beta = (0.1*q_rate + q)/1.2.
                const double f = decay * h / 2.0 + 1.0;
                r.alpha = h / (2.0 * r.params.T_M) / f;
                r.beta = (h / 2.0 * r.q_rate + r.q) / f;
            }
        }
    }
    double largest = 0.0;
    for (const LauritzenDiodeRecord& r : records_) {
        const pwl::LauritzenDiodeParams& p = r.params;
        const double v = node_voltage(x, r.anode) - node_voltage(x, r.cathode);
        const models::Dual1 i_d = models::ShockleyDiode::current_dual1(models::Dual1::variable(v, 0),
                                                                       models::LauritzenDiode::junction(p));
        // Without a step the charge sits at its steady state q_E*tau/(tau + T_M).
        const double alpha = stepped ? r.alpha : p.tau / (p.tau + p.T_M);
        const double beta = stepped ? r.beta : 0.0;
        // The diode current (q_E - q_new)/T_M, with q_new = alpha*tau*i_D + beta, splits into
        // tau*i_D*(1 - alpha)/T_M - beta/T_M. o is the factor on tau*i_D.
        const double o = (1.0 - alpha) / p.T_M;
        const double m = p.tau * i_d.v * o - beta / p.T_M + p.G_min * v;
        // alpha and beta are fixed within the refresh, so the conductance comes only from the
        // Shockley derivative and G_min.
        const double g_d = p.tau * i_d.d[0] * o + p.G_min;
        // The current is entered as a flow from anode to cathode, with equal and opposite entries
        // at the two terminals.
        add(F, r.anode, m);
        add(F, r.cathode, -m);
        stamps_.add_two_terminal(r.anode, r.cathode, g_d);
        largest = std::max(largest, std::fabs(m));
    }
    // One flush per refresh moves the entries of every record into J together.
    stamps_.flush(J);
    return largest;
}

void LauritzenDiodeHistory::update(const VectorXd& x, double h, int mode) {
    // Without a step the charge is left as it is. Otherwise the alpha and beta of the last refresh
    // are used, so a refresh must come first.
    if (records_.empty() || !(h > 0.0)) return;
    for (LauritzenDiodeRecord& r : records_) {
        const double v = node_voltage(x, r.anode) - node_voltage(x, r.cathode);
        const double q_e = models::LauritzenDiode::equilibrium_charge(v, r.params);
        // The same companion that the Newton iterations stamped, so the stored charge matches the
        // converged current.
        const double q_new = q_e * r.alpha + r.beta;
        if (mode == kModeBdf2)
            r.q_rate = bdf2_charge_rate(r.q_stage, q_new, r.q, h);
        else
            r.q_rate = q_e / r.params.T_M - (1.0 / r.params.tau + 1.0 / r.params.T_M) * q_new;
        r.q = q_new;
    }
}

// h is not used: the stage charge comes from the alpha and beta of the stage's last refresh.
void LauritzenDiodeHistory::capture_stage(const VectorXd& x_gamma, double) {
    for (LauritzenDiodeRecord& r : records_) {
        const double v = node_voltage(x_gamma, r.anode) - node_voltage(x_gamma, r.cathode);
        r.q_stage = models::LauritzenDiode::equilibrium_charge(v, r.params) * r.alpha + r.beta;
    }
}

void LauritzenDiodeHistory::error_samples(const VectorXd&, const VectorXd& x_end, double h,
                                          std::vector<StageErrorSample>& out) const {
    for (const LauritzenDiodeRecord& r : records_) {
        const double v = node_voltage(x_end, r.anode) - node_voltage(x_end, r.cathode);
        const double q1 = models::LauritzenDiode::equilibrium_charge(v, r.params) * r.alpha + r.beta;
        // Scaled by 1/T_M, since the diode current sees the charge divided by T_M.
        out.push_back(charge_error_sample(r.q, r.q_rate, r.q_stage, q1, h, 1.0 / r.params.T_M));
    }
}

void LauritzenDiodeHistory::to_flat(std::vector<double>& out) const {
    pairs_to_flat(records_, &LauritzenDiodeRecord::q, &LauritzenDiodeRecord::q_rate, out);
}

void LauritzenDiodeHistory::from_flat(const std::vector<double>& values) {
    pairs_from_flat("LauritzenDiodeHistory", records_, &LauritzenDiodeRecord::q, &LauritzenDiodeRecord::q_rate,
                    values);
}

// ---------------------------------------------------------------- IGBT tails

IgbtTailHistory::IgbtTailHistory(const topology::Graph& graph, const pwl::DevicePool& pool) {
    // No reserve here: devices without a tail are skipped, so there can be fewer records than
    // listed IGBTs, and the flat form follows only the records kept.
    for (const std::int32_t id : pool.igbt_level1_branches) {
        const pwl::IgbtLevel1Params& p = pool.igbt_level1_params(id);
        if (!(p.tau_tail > 0.0 && p.k_tail > 0.0)) continue;  // no tail (a NaN counts as none)
        IgbtTailRecord r;
        r.params = p;
        const topology::Branch& br = branch_of(graph, id);
        r.branch_id = id;
        r.collector = br.node_a;
        r.emitter = br.node_b;
        // The gate is a third terminal the pool supplies, beyond the branch's two nodes.
        r.gate = pool.igbt_level1_gate_node(id);
        records_.push_back(r);
    }
}

namespace {

models::Dual3 channel_current(const IgbtTailRecord& r, const VectorXd& x) noexcept {
    using models::Dual3;
    // Derivatives are seeded with respect to the collector (0), emitter (1) and gate (2) voltages,
    // so d[j] lines up with the terminal order in refresh.
    return models::IgbtLevel1::collector_current(Dual3::variable(node_voltage(x, r.collector), 0),
                                                 Dual3::variable(node_voltage(x, r.emitter), 1),
                                                 Dual3::variable(node_voltage(x, r.gate), 2), r.params);
}

// The share of the tail's extra current that flows at v_CE: 1 from the knee width up, 0 at v_CE <= 0, a C1
// cubic between. The device has no reverse conduction, so the tail (stored charge swept out by the collector
// field) cannot drive the collector below the emitter; above the knee width it is the plain tail. Returns the
// factor and its derivative with respect to v_CE.
std::pair<double, double> tail_share(double v_ce, double width) noexcept {
    // The negated test also sends a NaN voltage to zero share.
    if (!(v_ce > 0.0)) return {0.0, 0.0};
    if (v_ce >= width) return {1.0, 0.0};
    const double u = v_ce / width;
    // The cubic 3u² − 2u³ has value 0 and slope 0 at u = 0, and value 1 and slope 0 at u = 1. For
    // width 2 and v_CE = 1: u = 0.5, share 0.5, slope 6*0.5*0.5/2 = 0.75.
    return {u * u * (3.0 - 2.0 * u), 6.0 * u * (1.0 - u) / width};
}

}  // namespace

double IgbtTailHistory::tail_current(const IgbtTailRecord& r, const VectorXd& x) noexcept {
    return channel_current(r, x).v;
}

void IgbtTailHistory::init_from_state(const VectorXd& x) {
    for (IgbtTailRecord& r : records_) {
        // Setting dQ/dt = 0 in the tail law gives Q = k_tail*tau_tail*i_on.
        r.Q = tail_current(r, x) * r.params.k_tail * r.params.tau_tail;
        r.Q_rate = 0.0;
    }
}

double IgbtTailHistory::refresh(const VectorXd& x, SpMat& J, VectorXd& F, double h, int mode) {
    // A static solve stamps nothing and reports 0 injected.
    if (records_.empty() || !(h > 0.0)) return 0.0;
    for (IgbtTailRecord& r : records_) {
        const double tau = r.params.tau_tail, k = r.params.k_tail;
        if (mode == kModeBdf2) {
            // The BDF2 stage solved for Q_new, as for the diode, with 1/tau_tail as the decay and
            // k_tail on the driver.
            const double g = 1.0 / tau + kTrBdf2StageCoeff / h;
            r.alpha = k / g;
            r.beta = -(kTrBdf2K2 * r.Q + kTrBdf2K1 * r.Q_stage) / h / g;
        } else {
            const double f = h / (2.0 * tau) + 1.0;
            // From Q_new = Q + h/2*(Q_rate + k*i_on - Q_new/tau), so f = 1 + h/(2tau).
            r.alpha = h * k * 0.5 / f;
            // A step longer than 2·tau_tail rings the trapezoidal charge through zero (its decay factor
            // (1 - h/2tau)/(1 + h/2tau) is negative), and a negative charge drives current against a blocking
            // v_CE. The charge decays towards zero and no further: below 2·tau_tail this bound never acts.
            r.beta = std::max(0.0, (h * 0.5 * r.Q_rate + r.Q) / f);
        }
    }
    double largest = 0.0;
    for (const IgbtTailRecord& r : records_) {
        const models::Dual3 i_on = channel_current(r, x);
        // The extra current is -dQ/dt = Q_new/tau - k*i_on. With Q_new = alpha*i_on + beta, it is
        // i_on*(alpha/tau - k) + beta/tau, and o is the factor on i_on.
        const double o = r.alpha / r.params.tau_tail - r.params.k_tail;
        const double full = r.beta / r.params.tau_tail + i_on.v * o;
        const auto [share, d_share] =
            tail_share(node_voltage(x, r.collector) - node_voltage(x, r.emitter), r.params.v_knee);
        // Only the share at the present v_CE flows; the charge itself still decays whatever the
        // share.
        const double l = full * share;
        add(F, r.collector, l);
        add(F, r.emitter, -l);
        // d(full*share)/dv_j = share*o*di_on/dv_j + full*dshare/dv_CE*dv_CE/dv_j (v_CE = v_C - v_E).
        const std::array<std::int32_t, 3> terminals{{r.collector, r.emitter, r.gate}};
        // dv_CE with respect to each terminal: +1 collector, -1 emitter, 0 gate.
        const std::array<double, 3> dv_ce{{1.0, -1.0, 0.0}};
        // Rows are collector and emitter; columns are all three terminals, since the channel
        // current depends on the gate too.
        for (std::size_t j = 0; j < 3; ++j) {
            const double g = share * o * i_on.d[j] + full * d_share * dv_ce[j];
            stamps_.add(r.collector, terminals[j], g);
            stamps_.add(r.emitter, terminals[j], -g);
        }
        largest = std::max(largest, std::fabs(l));
    }
    stamps_.flush(J);
    return largest;
}

void IgbtTailHistory::update(const VectorXd& x, double h, int mode) {
    if (records_.empty() || !(h > 0.0)) return;
    for (IgbtTailRecord& r : records_) {
        const double i_on = tail_current(r, x);
        // Same companion as the last refresh, so a clamped beta carries into the stored charge.
        const double Q_new = i_on * r.alpha + r.beta;
        if (mode == kModeBdf2)
            r.Q_rate = bdf2_charge_rate(r.Q_stage, Q_new, r.Q, h);
        else
            r.Q_rate = i_on * r.params.k_tail - Q_new / r.params.tau_tail;
        r.Q = Q_new;
    }
}

void IgbtTailHistory::capture_stage(const VectorXd& x_gamma, double) {
    for (IgbtTailRecord& r : records_) r.Q_stage = tail_current(r, x_gamma) * r.alpha + r.beta;
}

void IgbtTailHistory::error_samples(const VectorXd&, const VectorXd& x_end, double h,
                                    std::vector<StageErrorSample>& out) const {
    for (const IgbtTailRecord& r : records_) {
        // Scaled by 1/tau_tail, the factor through which the charge reaches the collector current.
        const double Q1 = tail_current(r, x_end) * r.alpha + r.beta;
        out.push_back(charge_error_sample(r.Q, r.Q_rate, r.Q_stage, Q1, h, 1.0 / r.params.tau_tail));
    }
}

void IgbtTailHistory::to_flat(std::vector<double>& out) const {
    pairs_to_flat(records_, &IgbtTailRecord::Q, &IgbtTailRecord::Q_rate, out);
}

void IgbtTailHistory::from_flat(const std::vector<double>& values) {
    pairs_from_flat("IgbtTailHistory", records_, &IgbtTailRecord::Q, &IgbtTailRecord::Q_rate, values);
}

// ---------------------------------------------------------------- PM machines

namespace {

// Electrical angle, L(theta_e), dL/dtheta_e and the magnet linkages with their derivatives.
struct MachineAt {
    double theta_e = 0.0;
    // Entry (k, j) of L is at 3k+j, of dL at 9+3k+j and of d2L at 18+3k+j.
    std::array<double, 27> L{};  // L, dL, d2L, row-major
    std::array<double, 3> pm{}, dpm{};
};

MachineAt machine_at(const PmsmMnaRecord& r, const VectorXd& x) noexcept {
    MachineAt m;
    // The angle node's value times the pole pairs gives the electrical angle.
    m.theta_e = node_voltage(x, r.theta) * r.params.pole_pairs;
    m.L = models::PmsmMna::inductance_matrices(r.params, m.theta_e);
    // Phase b lags phase a by 2π/3 and phase c leads it by 2π/3.
    const std::array<double, 3> phi{{m.theta_e, m.theta_e - models::kTwoPiOver3, m.theta_e + models::kTwoPiOver3}};
    for (std::size_t k = 0; k < 3; ++k) {
        m.pm[k] = r.params.psi_pm * std::cos(phi[k]);
        // dpm is the derivative of each magnet linkage with respect to the electrical angle.
        m.dpm[k] = -r.params.psi_pm * std::sin(phi[k]);
    }
    return m;
}

}  // namespace

PmsmMnaHistory::PmsmMnaHistory(const topology::Graph& graph, const pwl::DevicePool& pool) {
    records_.reserve(pool.pmsm_mna_machines.size());
    for (const pwl::PmsmMnaMachine& machine : pool.pmsm_mna_machines) {
        PmsmMnaRecord r;
        r.branch = {{machine.branch_a, machine.branch_b, machine.branch_c}};
        for (std::size_t k = 0; k < 3; ++k) {
            const topology::Branch& br = branch_of(graph, r.branch[k]);
            r.phase_node[k] = br.node_a;
            r.current_index[k] = pool.branch_var_id_for_inductor(r.branch[k], graph);
            // The neutral is read from the third phase's second node.
            if (k == 2) r.neutral = br.node_b;
        }
        r.omega = machine.omega_node;
        r.theta = machine.theta_node;
        r.params = machine.params;
        const double psi = r.params.psi_pm;
        // The magnet linkages at zero angle with no current: psi*cos 0 = psi and psi*cos(±2π/3) =
        // -psi/2.
        r.lambda = {{psi, -0.5 * psi, -0.5 * psi}};
        records_.push_back(r);
    }
}

void PmsmMnaHistory::init_from_state(const VectorXd& x) {
    for (PmsmMnaRecord& r : records_) {
        const MachineAt m = machine_at(r, x);
        std::array<double, 3> i{};
        for (std::size_t k = 0; k < 3; ++k) i[k] = x[r.current_index[k]];
        for (std::size_t k = 0; k < 3; ++k) {
            double flux = m.pm[k];
            // Flux of phase k: its magnet linkage plus row k of L times the phase currents.
            for (std::size_t j = 0; j < 3; ++j) flux += m.L[3 * k + j] * i[j];
            r.lambda[k] = flux;
            r.current[k] = i[k];
            r.voltage[k] = node_voltage(x, r.phase_node[k]) - node_voltage(x, r.neutral);
            // From u = R_s*i + dλ/dt, the flux rate at x.
            r.flux_rate[k] = r.voltage[k] - r.params.R_s * r.current[k];
        }
    }
}

double PmsmMnaHistory::refresh(const VectorXd& x, SpMat& J, VectorXd& F, double h, int mode) {
    if (records_.empty()) return 0.0;
    if (!(h > 0.0))
        throw std::invalid_argument(
            "PmsmMnaHistory: an MNA-native machine needs a time step \xE2\x80\x94 without one its speed and angle "
            "have no equation; build the cache with the run's dt");
    // c is the weight of the new flux in the discrete derivative: 2/h for trapezoidal, stage
    // coefficient/h for BDF2.
    const double c = mode == kModeBdf2 ? kTrBdf2StageCoeff / h : 2.0 / h;
    double largest = 0.0;
    for (const PmsmMnaRecord& r : records_) {
        const MachineAt m = machine_at(r, x);
        const double p = r.params.pole_pairs;
        std::array<double, 3> i{};
        for (std::size_t k = 0; k < 3; ++k) i[k] = x[r.current_index[k]];
        for (std::size_t k = 0; k < 3; ++k) {
            const std::int32_t row = r.current_index[k];
            // W is the history part of the rate, so dλ/dt = c*flux + W. The trapezoidal form is
            // (2/h)(λ_new − λ_prev) − rate_prev.
            const double W = mode == kModeBdf2 ? (kTrBdf2K2 * r.lambda[k] + kTrBdf2K1 * r.lambda_stage[k]) / h
                                               : -r.flux_rate[k] - (2.0 / h) * r.lambda[k];
            double flux = m.pm[k], dflux = m.dpm[k];
            for (std::size_t j = 0; j < 3; ++j) {
                flux += m.L[3 * k + j] * i[j];
                // dflux is dλ_k/dθ_e = dpm_k + (row k of dL)·i.
                dflux += m.L[9 + 3 * k + j] * i[j];
            }
            const double u = node_voltage(x, r.phase_node[k]) - node_voltage(x, r.neutral);
            // The step matrix holds a placeholder on this diagonal (it keeps the base factorisable); it is taken
            // back out here, so the branch equation is the machine's alone.
            F[row] += u - r.params.R_s * i[k] - c * flux - W - pwl::kNonlinearPlaceholderDiag * i[k];
            stamps_.add(row, row, -pwl::kNonlinearPlaceholderDiag);
            stamps_.add(row, r.phase_node[k], 1.0);
            stamps_.add(row, r.neutral, -1.0);
            for (std::size_t j = 0; j < 3; ++j)
                stamps_.add(row, r.current_index[j], -c * m.L[3 * k + j] - (j == k ? r.params.R_s : 0.0));
            // Chain rule through θ_e = p*θ: dλ/dθ = p*dflux.
            stamps_.add(row, r.theta, -c * p * dflux);
            // The phase current leaves the phase node and enters the neutral.
            add(F, r.phase_node[k], i[k]);
            stamps_.add(r.phase_node[k], row, 1.0);
            add(F, r.neutral, -i[k]);
            stamps_.add(r.neutral, row, -1.0);
            // The largest flow reported is the largest phase-current magnitude.
            largest = std::max(largest, std::fabs(i[k]));
        }
        // [T_em, dT/di_a, dT/di_b, dT/di_c (= dlambda_k/dtheta_m), dT/dtheta_m]
        const std::array<double, 5> t = models::PmsmMna::torque_and_emf(r.params, m.theta_e, i);
        // Without a speed node there is no torque equation, and the angle row is skipped as well.
        if (r.omega >= 0) {
            // Net torque, electromagnetic minus load, enters the speed node with the same sign as
            // an injected current.
            F[r.omega] -= t[0] - r.params.T_load;
            for (std::size_t k = 0; k < 3; ++k) stamps_.add(r.omega, r.current_index[k], -t[1 + k]);
            if (r.theta >= 0) {
                stamps_.add(r.omega, r.theta, -t[4]);
                // The angle row gains -ω, so with the node's capacitor it integrates the speed.
                F[r.theta] -= x[r.omega];
                stamps_.add(r.theta, r.omega, -1.0);
            }
        }
    }
    stamps_.flush(J);
    return largest;
}

// Re-reading from the converged x also sets flux_rate to v - R_s*i at the step end, which the next
// trapezoidal W uses. h and mode play no part.
void PmsmMnaHistory::update(const VectorXd& x, double, int) { init_from_state(x); }

void PmsmMnaHistory::capture_stage(const VectorXd& x_gamma, double) {
    for (PmsmMnaRecord& r : records_) {
        const MachineAt m = machine_at(r, x_gamma);
        for (std::size_t k = 0; k < 3; ++k) {
            double flux = m.pm[k];
            // The flux law of refresh, evaluated with the stage currents.
            for (std::size_t j = 0; j < 3; ++j) flux += m.L[3 * k + j] * x_gamma[r.current_index[j]];
            r.lambda_stage[k] = flux;
        }
    }
}

void PmsmMnaHistory::error_samples(const VectorXd& x_gamma, const VectorXd& x_end, double,
                                   std::vector<StageErrorSample>& out) const {
    // dλ/dt = v − R_s·i at each point (the stage equations make it so).
    for (const PmsmMnaRecord& r : records_) {
        const MachineAt m = machine_at(r, x_end);
        for (std::size_t k = 0; k < 3; ++k) {
            // The diagonal entries 0, 4 and 8 are the self inductances.
            const double L = m.L[4 * k];
            // Phases with a self inductance that is not positive (NaN included) give no sample,
            // which avoids dividing by it.
            if (!(L > 0.0)) continue;
            const std::int32_t j = r.current_index[k];
            // The stage equations make dλ/dt equal v − R_s·i, so this is the flux rate at x.
            auto rate = [&](const VectorXd& x) {
                return node_voltage(x, r.phase_node[k]) - node_voltage(x, r.neutral) - r.params.R_s * x[j];
            };
            // Rates are divided by L to give current units; the values are the phase currents at
            // the step start and end.
            out.push_back(StageErrorSample{r.flux_rate[k] / L, rate(x_gamma) / L, rate(x_end) / L, r.current[k],
                                           x_end[j]});
        }
    }
}

void PmsmMnaHistory::to_flat(std::vector<double>& out) const {
    out.clear();
    // Nine values per machine, in blocks of lambda, current and voltage.
    out.reserve(9 * records_.size());
    for (const PmsmMnaRecord& r : records_) {
        out.insert(out.end(), r.lambda.begin(), r.lambda.end());
        out.insert(out.end(), r.current.begin(), r.current.end());
        out.insert(out.end(), r.voltage.begin(), r.voltage.end());
    }
}

void PmsmMnaHistory::from_flat(const std::vector<double>& values) {
    check_flat_size("PmsmMnaHistory", 9, records_.size(), values.size());
    for (std::size_t m = 0; m < records_.size(); ++m) {
        PmsmMnaRecord& r = records_[m];
        for (std::size_t k = 0; k < 3; ++k) {
            r.lambda[k] = values[9 * m + k];
            r.current[k] = values[9 * m + 3 + k];
            r.voltage[k] = values[9 * m + 6 + k];
            // Rebuilt so that a trapezoidal refresh right after a restore has its history rate.
            r.flux_rate[k] = r.voltage[k] - r.params.R_s * r.current[k];
        }
    }
}

// ---------------------------------------------------------------- factories

std::unique_ptr<DeviceHistory> make_lauritzen_diode_history(const topology::Graph& graph,
                                                            const pwl::DevicePool& pool) {
    // Every family is built even when its pool list is empty; refresh then returns 0 with no
    // stamps.
    return std::make_unique<LauritzenDiodeHistory>(graph, pool);
}

std::unique_ptr<DeviceHistory> make_pmsm_mna_history(const topology::Graph& graph, const pwl::DevicePool& pool) {
    return std::make_unique<PmsmMnaHistory>(graph, pool);
}

std::unique_ptr<DeviceHistory> make_igbt_tail_history(const topology::Graph& graph, const pwl::DevicePool& pool) {
    return std::make_unique<IgbtTailHistory>(graph, pool);
}

}  // namespace solver
