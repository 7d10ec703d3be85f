#pragma once
// The circuit builder: named add_* operations that create nodes, branches and pool records, plus the
// names, aliases and initial conditions through which the rest of the simulator speaks about a circuit.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "circuit/magnetics.hpp"
#include "circuit/models.hpp"
#include "circuit/pool.hpp"
#include "circuit/preflight.hpp"
#include "circuit/topology.hpp"

namespace builder {

// 64-bit FNV-1a over the bytes of a name.
struct NameHash {
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

class CircuitBuilder {
public:
    struct Alias {
        bool is_branch = false;  // true: stands for a branch name; false: for a node name
        std::string target;      // stored verbatim, resolved on lookup
    };

    struct DeviceInfo {
        std::string name;
        std::string kind;                    // BranchKind text: passive, source, switch, nonlinear, unknown
        std::vector<std::string> terminals;  // names of node_a and node_b; "gnd" for ground
    };

    template <class V>
    using NameMap = std::unordered_map<std::string, V, NameHash>;

    CircuitBuilder() = default;
    CircuitBuilder(CircuitBuilder&&) noexcept = default;
    CircuitBuilder& operator=(CircuitBuilder&&) noexcept = default;
    CircuitBuilder(const CircuitBuilder&) = delete;
    CircuitBuilder& operator=(const CircuitBuilder&) = delete;

    // Every operation below that changes the graph or the pool (the adders, get_or_create_node when it creates,
    // add_branch, the update_* calls, run_preflight when it inserts ties) refuses with std::runtime_error
    // "{op}: the circuit is in use by a running simulation; ..." while a run holds the pool (pool().in_use()),
    // and then changes nothing. Reads, aliases and initial conditions stay allowed: a run reads none of them.

    // ---------------- nodes and branches ----------------
    // -1 for "gnd", "GND", "0"; the existing id; otherwise a new node. Refuses names that are not UTF-8.
    std::int32_t get_or_create_node(std::string_view name);
    // Appends a branch; a non-empty name must be unused (std::invalid_argument otherwise) and valid UTF-8.
    std::int32_t add_branch(std::string_view name, std::int32_t node_a, std::int32_t node_b,
                            topology::BranchKind kind);
    std::int32_t num_branches() const noexcept { return static_cast<std::int32_t>(graph_.num_branches()); }

    const topology::Graph& graph() const noexcept { return graph_; }
    const pwl::DevicePool& pool() const noexcept { return pool_; }
    // Writable pool for value updates (parametric refactorisation); the topology stays fixed.
    pwl::DevicePool& pool() noexcept { return pool_; }

    // ---------------- lookup ----------------
    // Empty for nameless or unknown ids.
    std::string_view name_of(std::int32_t branch_id) const noexcept;
    // Canonical branch names first, then branch aliases (followed link by link, cycles refused).
    // std::out_of_range "CircuitBuilder::branch_id_of: component name \"{}\" was never registered".
    std::int32_t branch_id_of(std::string_view name) const;
    std::int32_t branch_index_of(std::string_view name) const { return branch_id_of(name); }
    // -1 for the ground names, then node names, then node aliases. Never creates a node.
    std::int32_t node_id_of(std::string_view name) const;
    // Bit of a Switch branch in a SwitchStateMask; std::out_of_range for other kinds, and branch_id_of's for an
    // unknown name (followed by the switches there are).
    std::int32_t switch_index_of(std::string_view name) const;
    // Exactly one of node / branch non-empty.
    void set_alias(std::string_view human_name, std::string_view node, std::string_view branch);
    static std::string node_position_hint(std::int32_t node_id) { return node_id == -1 ? "ground" : "internal"; }

    const NameMap<std::int32_t>& node_ids() const noexcept { return node_ids_; }
    const NameMap<Alias>& aliases() const noexcept { return aliases_; }
    const std::unordered_map<std::int32_t, double>& initial_values() const noexcept { return initial_values_; }

    // ---------------- initial conditions and labels ----------------
    void set_initial(std::string_view name, double value);
    // Length state_size. Inductor and source values go to their current entries. Capacitor values seed node
    // voltages so that V(node_a) - V(node_b) = value, propagated from ground along capacitors with values;
    // a group of such capacitors that never touches ground is referenced to 0 at node_b of its lowest-id
    // capacitor. Everything else is 0.
    Eigen::VectorXd initial_state() const;
    // V(<node>) / V(n<i>), then Is(<branch>) for source currents and I(<branch>) for inductor currents.
    std::vector<std::string> state_var_names() const;
    // Named branches in id order.
    std::vector<DeviceInfo> devices() const;

    // ---------------- value updates (name -> pool update; topology and ordinals unchanged) ----------------
    void update_resistor_R(std::string_view name, double R);
    void update_inductor_L(std::string_view name, double L);
    void update_capacitor_C(std::string_view name, double C);
    void update_voltage_source_V(std::string_view name, double V);

    // ---------------- sources, passives, switch-level devices ----------------
    // Every adder validates all its arguments (names, values, free branch names) before it creates any node
    // or branch, so a refused call leaves the builder unchanged.
    CircuitBuilder& add_resistor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                 double R_ohms);
    CircuitBuilder& add_capacitor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                  double C_farads, std::optional<double> c0 = std::nullopt);
    CircuitBuilder& add_inductor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                 double L_henries, std::optional<double> i0 = std::nullopt);
    CircuitBuilder& add_voltage_source(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                       double V);
    CircuitBuilder& add_current_source(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                       double I);
    CircuitBuilder& add_pwm_voltage_source(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                           double v_high, double v_low, double frequency, double duty,
                                           double phase = 0.0);
    CircuitBuilder& add_sine_voltage_source(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                            double v_dc, double v_amplitude, double frequency, double phase = 0.0);
    CircuitBuilder& add_pulse_voltage_source(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                             double v_initial, double v_pulsed, double t_start, double pulse_width,
                                             double period = 0.0, double rise_time = 0.0, double fall_time = 0.0);
    CircuitBuilder& add_vcvs(std::string_view name, std::string_view in_pos, std::string_view in_neg,
                             std::string_view out_pos, std::string_view out_neg, double gain);
    CircuitBuilder& add_op_amp_ideal(std::string_view name, std::string_view in_pos, std::string_view in_neg,
                                     std::string_view out, double gain = 100000.0);
    CircuitBuilder& add_diode(std::string_view name, std::string_view anode, std::string_view cathode, double g_on,
                              double g_off, double V_th = 0.0);
    // R_d > 0 and kappa > 0 are required (the blend divides by both).
    CircuitBuilder& add_nonlinear_diode(std::string_view name, std::string_view anode, std::string_view cathode,
                                        const models::IdealDiode::Params& params);
    CircuitBuilder& add_switch(std::string_view name, std::string_view n_pos, std::string_view n_neg, double g_on,
                               double g_off);
    CircuitBuilder& add_mosfet(std::string_view name, std::string_view drain, std::string_view source,
                               double R_on = 0.001, double R_off = 1e9, bool body_diode = true, double V_F = 0.7);
    // Switch drain -> source, then diode "<name>_body" source -> drain (its mask bit follows the switch's).
    CircuitBuilder& add_mosfet_with_body_diode(std::string_view name, std::string_view drain,
                                               std::string_view source, double R_on = 0.001, double R_off = 1e9,
                                               double V_F = 0.7, double g_on_diode = 1000.0,
                                               double g_off_diode = 1e-9);
    CircuitBuilder& add_igbt(std::string_view name, std::string_view collector, std::string_view emitter,
                             double R_on = 0.01, double R_off = 1e9);

    // ---------------- transformers and magnetic devices ----------------
    // (coupled and ideal transformers, saturable and hysteretic inductors: their own source file)
    // Like the adders above, each checks every value, terminal pair and branch name it will use before it
    // creates anything; a refusal is std::invalid_argument naming the device and the argument.
    struct Winding {
        std::string from;
        std::string to;
        double L = 0.0;  // henries
    };
    struct SaturableSecondary {
        std::string s_from;
        std::string s_to;
        double N_s = 0.0;       // turns
        double L_leak_s = 0.0;  // henries
    };

    // Secondary branch `name` s_from -> s_to with v_s = n·v_p; the primary node pair receives the reflected
    // current. n must be positive and finite; the two terminals of a side must be different nodes.
    CircuitBuilder& add_ideal_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                          std::string_view s_from, std::string_view s_to, double n);
    // Inductors "<name>.p" and "<name>.s" coupled with k (stored as given; the mutual inductance clamps it).
    CircuitBuilder& add_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                    std::string_view s_from, std::string_view s_to, double L_p, double L_s,
                                    double k = 1.0);
    // Couples two existing linear inductors; an unknown name raises the out_of_range error of branch_id_of.
    CircuitBuilder& add_inductor_coupling(std::string_view name_a, std::string_view name_b, double k);
    // Windings "<name>.w0", ".w1", ...; only the upper triangle of k_matrix is read, a missing entry is 1.
    // Couplings whose inductance matrix is not positive definite are refused.
    CircuitBuilder& add_multi_winding_transformer(std::string_view name, const std::vector<Winding>& windings,
                                                  const std::vector<std::vector<double>>& k_matrix);
    // Smallest pivot of the LDLᵀ factorisation of the windings' inductance matrix, relative to the largest L
    // (stops at the first pivot that is not positive); 0 for no windings.
    static double multi_winding_min_pivot(const std::vector<double>& L,
                                          const std::vector<std::vector<double>>& k_matrix);
    // λ = (L_0 − L_residual)·I_sat·atan(i/I_sat) + L_residual·i.
    CircuitBuilder& add_saturable_inductor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                           double L_0, double I_sat, double L_residual = 0.0);
    CircuitBuilder& add_saturable_inductor_table(std::string_view name, std::string_view n_pos,
                                                 std::string_view n_neg, const std::vector<double>& i_knots,
                                                 const std::vector<double>& lambda_knots);
    CircuitBuilder& add_gapped_core_inductor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                             double N, double Ae, double le, double lg, double mu_r0 = 2000.0,
                                             double B_sat = 0.35, std::uint64_t knots = 128);
    CircuitBuilder& add_hysteretic_core_inductor(std::string_view name, std::string_view from_node,
                                                 std::string_view to_node, double N, double Ae, double le, double lg,
                                                 const models::JilesAthertonCore::Material& material,
                                                 std::int32_t substeps_min = 8, double M0 = 0.0);
    // Gapped-core magnetising branch "<name>.m" (behind the primary leakage "<name>.lp" when L_leak_p > 0) and
    // one ideal transformer per secondary spanning it.
    CircuitBuilder& add_saturable_transformer_n(std::string_view name, std::string_view p_from,
                                                std::string_view p_to, double N_p, double L_leak_p,
                                                const std::vector<SaturableSecondary>& secondaries, double Ae,
                                                double le, double lg, double mu_r0 = 2000.0, double B_sat = 0.35);
    CircuitBuilder& add_saturable_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                              std::string_view s_from, std::string_view s_to, double N_p, double N_s,
                                              double Ae, double le, double lg, double mu_r0 = 2000.0,
                                              double B_sat = 0.35, double L_leak_p = 0.0, double L_leak_s = 0.0);

    // ---------------- smooth semiconductors, nonlinear capacitor, machine ----------------
    // (level-1 MOSFET / IGBT, Shockley and Lauritzen diodes, nonlinear capacitor, PMSM: their own source file)
    // Each refuses (std::invalid_argument naming the device and the argument) any non-finite value, the
    // model's own parameter checks, and any branch name it would create that is already in use, before it
    // creates a node or a branch.
    // Drain -> source Nonlinear branch; the gate is a voltage reference without current. kappa > 0 (the blend
    // divides by it). With the body diode: "<name>_body", a piecewise-linear diode source -> drain.
    CircuitBuilder& add_mosfet_level1(std::string_view name, std::string_view drain, std::string_view source,
                                      std::string_view gate, double K, double V_T, double lambda_ = 0.02,
                                      double kappa = 15.0, bool with_body_diode = true);
    // Collector -> emitter Nonlinear branch; "<name>_fwd" (emitter -> collector diode) with with_fwd. The
    // turn-off tail needs tau_tail > 0 and k_tail in (0, 1) together.
    CircuitBuilder& add_igbt_level1(std::string_view name, std::string_view collector, std::string_view emitter,
                                    std::string_view gate, double V_CE_sat = 1.5, double R_CE_sat = 0.05,
                                    double V_T = 5.0, double kappa = 10.0, double v_knee = 0.01,
                                    bool with_fwd = false, double tau_tail = 0.0, double k_tail = 0.0);
    CircuitBuilder& add_shockley_diode(std::string_view name, std::string_view anode, std::string_view cathode,
                                       double I_S = 1e-12, double n = 1.0, double V_T = 0.025852,
                                       double G_min = 1e-12, double BV = 0.0);
    CircuitBuilder& add_lauritzen_diode(std::string_view name, std::string_view anode, std::string_view cathode,
                                        double I_S = 1e-12, double n = 1.0, double V_T = 0.025852,
                                        double tau = 1e-7, double T_M = 1e-8, double G_min = 1e-12);
    CircuitBuilder& add_nonlinear_capacitor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                            double C0, double V0, double m = 0.5, double v_floor = -0.9);
    // Phases "<name>_a/_b/_c" (phase -> neutral, inductor unknowns), "<name>_J" (omega_node -> ground, C = J,
    // initial value omega0), "<name>_B" (conductance B, only when B > 0), "<name>_theta" (theta_node -> ground,
    // 1 F, initial value theta0). The speed and angle nodes must be two distinct non-ground nodes that are not
    // phase or neutral nodes.
    CircuitBuilder& add_pmsm_mna(std::string_view name, std::string_view phase_a, std::string_view phase_b,
                                 std::string_view phase_c, std::string_view neutral, std::string_view omega_node,
                                 std::string_view theta_node, double R_s, double L_d, double L_q, double psi_pm,
                                 double pole_pairs, double J, double B = 0.0, double T_load = 0.0, double L_0 = 0.0,
                                 double omega0 = 0.0, double theta0 = 0.0);

    // ---------------- topology preflight ----------------
    // Finds subnets without a voltage reference and, unless options.auto_regularize is false, ties each to
    // ground through options.tie_resistance ohms. std::invalid_argument for a tie resistance that is not
    // positive and finite, or a name prefix that is not UTF-8.
    pwl::PreflightReport run_preflight(const pwl::PreflightOptions& options = pwl::PreflightOptions{});

private:
    // Shared argument checks, also for the adders in the other builder sources. Each throws
    // std::invalid_argument; `op` is the adder's name. Names must be valid UTF-8.
    static void check_name(std::string_view op, std::string_view what, std::string_view name);
    // Throws the pool's in-use refusal under the name `op`.
    void require_idle(std::string_view op) const { pool_.require_idle(op); }
    // A resistance must be non-zero and finite, and so must its conductance 1/R, which goes into the matrices.
    static void check_resistance(std::string_view op, std::string_view name, std::string_view arg, double R);
    // Each value finite (pwl::checks::require_finite), in the order given.
    static void require_finite_values(std::string_view op, std::string_view name,
                                      std::initializer_list<std::pair<std::string_view, double>> values);
    // A two-state diode: on conductance > 0, off conductance >= 0, threshold finite.
    static void check_diode_values(std::string_view op, std::string_view name, std::string_view on_arg, double g_on,
                                   std::string_view off_arg, double g_off, std::string_view threshold_arg,
                                   double threshold);
    // Throws the duplicate-name error of add_branch for the first non-empty name already in use.
    void require_free_branch_names(std::initializer_list<std::string_view> names) const;
    void require_free_branch_name(std::string_view name) const;
    // Branch id + name for composite names ("<name>_body").
    static std::string suffixed(std::string_view name, std::string_view suffix);
    // Every node name of a call is valid UTF-8.
    static void check_node_names(std::string_view op, std::initializer_list<std::string_view> nodes);
    void record_initial(std::int32_t branch_id, double value) { initial_values_[branch_id] = value; }
    // Shared body of the two-terminal adders: checks the names, creates n_pos then n_neg and appends the branch.
    // Callers run their value checks first, so a refused call leaves nothing behind.
    std::int32_t add_two_terminal(std::string_view op, std::string_view name, std::string_view n_pos,
                                  std::string_view n_neg, topology::BranchKind kind);

    // Magnetic adders' shared pieces (builder_magnetics.cpp).
    void check_ideal_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                 std::string_view s_from, std::string_view s_to, double n) const;
    void create_ideal_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                  std::string_view s_from, std::string_view s_to, double n);
    std::int32_t create_inductor(std::string_view name, std::string_view from, std::string_view to, double L);
    // Creates the nodes and the Nonlinear branch of a saturable inductor whose record passed its checks.
    void register_saturable_inductor(std::string_view name, std::string_view n_pos, std::string_view n_neg,
                                     const pwl::SaturableInductorParams& record);

    // Follow aliases link by link; false when the chain ends at an unregistered name or comes back to a name
    // already visited, with `last` the last name looked up.
    bool resolve_branch(std::string_view name, std::int32_t& id, std::string& last) const;
    bool resolve_node(std::string_view name, std::int32_t& id, std::string& last) const;

    topology::Graph graph_;
    pwl::DevicePool pool_;
    NameMap<std::int32_t> node_ids_;
    pwl::IdMap<std::string> branch_names_by_id_;
    NameMap<std::int32_t> branch_ids_by_name_;
    std::unordered_map<std::int32_t, double> initial_values_;
    NameMap<Alias> aliases_;
};

// True for "gnd", "GND" and "0".
inline bool is_ground_name(std::string_view name) noexcept { return name == "gnd" || name == "GND" || name == "0"; }

}  // namespace builder
