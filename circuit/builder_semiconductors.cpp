// Adders of the devices that the Newton refresh and the device histories evaluate with the smooth laws of
// models.hpp: level-1 MOSFET and IGBT, Shockley and Lauritzen diodes, the charge-based nonlinear capacitor and
// the MNA-native PM machine. Every check (values, names, free branch names) runs before the first node exists,
// so a refused call leaves the builder as it was.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "circuit/builder.hpp"

namespace builder {

using topology::BranchKind;

namespace {

// Diode the level-1 transistors put anti-parallel (body diode, freewheeling diode).
constexpr double kAntiParallelGOn = 1000.0;
// These give the on conductance, off conductance and threshold voltage, passed in that order to
// pool_.add_diode. The MOSFET body diode and the IGBT freewheeling diode both use them.
constexpr double kAntiParallelGOff = 1e-9;
constexpr double kAntiParallelVth = 0.5;
// Limit current of the exponential laws: far above any operating current, it only keeps trial points finite.
constexpr double kJunctionLimitCurrent = 1e6;

}  // namespace

// The checks run in order: builder state, component name, node names, finite values, kappa > 0,
// then both branch names together. Nodes are created only after all of them pass. The channel is a
// Nonlinear branch from drain to source, stored with the gate node index and the parameters.
// with_body_diode adds a Switch diode branch, named suffixed(name, "_body"), from source to drain.
CircuitBuilder& CircuitBuilder::add_mosfet_level1(std::string_view name, std::string_view drain,
                                                  std::string_view source, std::string_view gate, double K,
                                                  double V_T, double lambda_, double kappa, bool with_body_diode) {
    static constexpr std::string_view op = "add_mosfet_level1";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {drain, source, gate});
    require_finite_values(op, name, {{"K", K}, {"V_T", V_T}, {"lambda_", lambda_}, {"kappa", kappa}});
    // Written negated so that NaN also fails.
    if (!(kappa > 0))
        throw std::invalid_argument(fmt::format(
            "{}(\"{}\"): kappa must be > 0 (got {}); it is the sharpness of the cut-off and triode/saturation "
            "blends (1/V), and the current law divides by it.",
            op, name, kappa));
    const std::string body = suffixed(name, "_body");
    // The second slot is an empty view when no body diode is requested.
    require_free_branch_names({name, with_body_diode ? std::string_view(body) : std::string_view()});

    // Node creation starts here, after every refusal this function makes.
    const std::int32_t d = get_or_create_node(drain), s = get_or_create_node(source);
    const std::int32_t g = get_or_create_node(gate);
    pool_.add_mosfet_level1(add_branch(name, d, s, BranchKind::Nonlinear), g,
                            pwl::MosfetLevel1Params{K, V_T, lambda_, kappa});
    if (with_body_diode)
        pool_.add_diode(add_branch(body, s, d, BranchKind::Switch), kAntiParallelGOn, kAntiParallelGOff,
                        kAntiParallelVth);
    return *this;
}

// Built like the MOSFET: a Nonlinear branch from collector to emitter carrying the gate index,
// plus, with with_fwd, an anti-parallel Switch diode from emitter to collector. The range checks
// come before the finiteness check, and the negated tests on R_CE_sat and v_knee refuse NaN as
// well.
CircuitBuilder& CircuitBuilder::add_igbt_level1(std::string_view name, std::string_view collector,
                                                std::string_view emitter, std::string_view gate, double V_CE_sat,
                                                double R_CE_sat, double V_T, double kappa, double v_knee,
                                                bool with_fwd, double tau_tail, double k_tail) {
    static constexpr std::string_view op = "add_igbt_level1";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {collector, emitter, gate});
    if (!(R_CE_sat > 0))
        throw std::invalid_argument(fmt::format(
            "add_igbt_level1(\"{}\"): R_CE_sat must be > 0 (got {}); a zero/negative on-state resistance divides by "
            "zero in the IGBT current law and yields NaN.",
            name, R_CE_sat));
    if (tau_tail < 0)
        throw std::invalid_argument(fmt::format(
            "add_igbt_level1(\"{}\"): tau_tail must be >= 0 (got {}); it is the turn-off tail's time constant, and 0 "
            "disables the tail.",
            name, tau_tail));
    if (k_tail < 0 || k_tail >= 1)
        throw std::invalid_argument(fmt::format(
            "add_igbt_level1(\"{}\"): k_tail must be in [0, 1) (got {}); it is the FRACTION of on-state current that "
            "continues as tail after the channel cuts off, so 1 would mean the channel carries nothing at all.",
            name, k_tail));
    // The tail needs both values or neither. tau_tail = 1e-6 with k_tail = 0 is refused; both 0
    // gives no tail, and both positive sets one.
    if ((tau_tail > 0) != (k_tail > 0))
        throw std::invalid_argument(fmt::format(
            "add_igbt_level1(\"{}\"): tau_tail and k_tail must be set together (got tau_tail={}, k_tail={}). A tail "
            "needs both how long it lasts and how big it starts; setting one alone models no tail at all, silently.",
            name, tau_tail, k_tail));
    if (!(v_knee > 0))
        throw std::invalid_argument(fmt::format(
            "add_igbt_level1(\"{}\"): v_knee must be > 0 (got {}); it is the width of the collector knee that "
            "enforces I_C >= 0, and at zero the model conducts in reverse \xE2\x80\x94 which a minority-carrier device "
            "cannot do.",
            name, v_knee));
    require_finite_values(op, name,
                          {{"V_CE_sat", V_CE_sat}, {"R_CE_sat", R_CE_sat}, {"V_T", V_T}, {"kappa", kappa},
                           {"v_knee", v_knee}, {"tau_tail", tau_tail}, {"k_tail", k_tail}});
    const std::string fwd = suffixed(name, "_fwd");
    require_free_branch_names({name, with_fwd ? std::string_view(fwd) : std::string_view()});

    const std::int32_t c = get_or_create_node(collector), e = get_or_create_node(emitter);
    const std::int32_t g = get_or_create_node(gate);
    pool_.add_igbt_level1(add_branch(name, c, e, BranchKind::Nonlinear), g,
                          pwl::IgbtLevel1Params{V_CE_sat, R_CE_sat, V_T, kappa, v_knee, tau_tail, k_tail});
    if (with_fwd)
        pool_.add_diode(add_branch(fwd, e, c, BranchKind::Switch), kAntiParallelGOn, kAntiParallelGOff,
                        kAntiParallelVth);
    return *this;
}

// The model's own validate runs first, then the finiteness check. add_two_terminal, which creates
// the nodes and the branch, is called only after both.
CircuitBuilder& CircuitBuilder::add_shockley_diode(std::string_view name, std::string_view anode,
                                                   std::string_view cathode, double I_S, double n, double V_T,
                                                   double G_min, double BV) {
    static constexpr std::string_view op = "add_shockley_diode";
    require_idle(op);
    check_name(op, "the component name", name);
    models::ShockleyDiode::validate(I_S, n, V_T, G_min, BV);
    require_finite_values(op, name, {{"I_S", I_S}, {"n", n}, {"V_T", V_T}, {"G_min", G_min}, {"BV", BV}});
    pool_.add_shockley_diode(add_two_terminal(op, name, anode, cathode, BranchKind::Nonlinear),
                             pwl::ShockleyDiodeParams{I_S, n, V_T, G_min, kJunctionLimitCurrent, BV});
    return *this;
}

CircuitBuilder& CircuitBuilder::add_lauritzen_diode(std::string_view name, std::string_view anode,
                                                    std::string_view cathode, double I_S, double n, double V_T,
                                                    double tau, double T_M, double G_min) {
    static constexpr std::string_view op = "add_lauritzen_diode";
    require_idle(op);
    check_name(op, "the component name", name);
    // The record is built first, so validate checks exactly what will be stored, including the
    // limit current.
    const pwl::LauritzenDiodeParams p{I_S, n, V_T, tau, T_M, G_min, kJunctionLimitCurrent};
    models::LauritzenDiode::validate(p);
    require_finite_values(op, name,
                          {{"I_S", I_S}, {"n", n}, {"V_T", V_T}, {"tau", tau}, {"T_M", T_M}, {"G_min", G_min}});
    // The branch is added first, and its returned id keys the record.
    const std::int32_t id = add_two_terminal(op, name, anode, cathode, BranchKind::Nonlinear);
    pool_.add_lauritzen_diode(id, p);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_nonlinear_capacitor(std::string_view name, std::string_view n_pos,
                                                        std::string_view n_neg, double C0, double V0, double m,
                                                        double v_floor) {
    static constexpr std::string_view op = "add_nonlinear_capacitor";
    require_idle(op);
    check_name(op, "the component name", name);
    const pwl::NonlinearCapacitorParams p{C0, V0, m, v_floor};
    // Only std::invalid_argument from the model is caught, and it is rethrown with the operation
    // and component name in front; any other exception passes through unchanged.
    try {
        models::NonlinearCapacitor::validate(p);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(fmt::format("add_nonlinear_capacitor(\"{}\"): {}", name, e.what()));
    }
    require_finite_values(op, name, {{"C0", C0}, {"V0", V0}, {"m", m}, {"v_floor", v_floor}});
    pool_.add_nonlinear_capacitor(add_two_terminal(op, name, n_pos, n_neg, BranchKind::Nonlinear), p);
    return *this;
}

// Electrical part: three Nonlinear branches, one from each phase node to the shared neutral,
// registered with the pool as one machine. Mechanical part: the speed is the voltage of
// omega_node, held by a capacitor of value J to ground, plus a resistor of value B when B > 0. The
// angle is the voltage of theta_node, held by a 1 F capacitor. J, B, omega0 and theta0 become
// branch elements and never enter PmsmMnaParams.
CircuitBuilder& CircuitBuilder::add_pmsm_mna(std::string_view name, std::string_view phase_a,
                                             std::string_view phase_b, std::string_view phase_c,
                                             std::string_view neutral, std::string_view omega_node,
                                             std::string_view theta_node, double R_s, double L_d, double L_q,
                                             double psi_pm, double pole_pairs, double J, double B, double T_load,
                                             double L_0, double omega0, double theta0) {
    static constexpr std::string_view op = "add_pmsm_mna";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {phase_a, phase_b, phase_c, neutral, omega_node, theta_node});
    // Written negated so that NaN is refused too.
    if (!(J > 0))
        throw std::invalid_argument(fmt::format(
            "add_pmsm_mna(\"{}\"): J must be > 0 (got {}); it is the capacitor on the omega node, and a zero inertia "
            "leaves that node with no dynamic and no pivot.",
            name, J));
    // B = 0 is allowed; then no damping branch is added and its name is not reserved.
    if (B < 0) throw std::invalid_argument(fmt::format("add_pmsm_mna(\"{}\"): B must be >= 0 (got {}).", name, B));
    const pwl::PmsmMnaParams p{R_s, L_d, L_q, L_0, psi_pm, pole_pairs, T_load};
    // The model validates the electrical and load parameters before any of the node checks below.
    models::PmsmMna::validate(p);
    require_finite_values(op, name,
                          {{"R_s", R_s}, {"L_d", L_d}, {"L_q", L_q}, {"psi_pm", psi_pm}, {"J", J}, {"B", B},
                           {"T_load", T_load}, {"L_0", L_0}, {"omega0", omega0}, {"theta0", theta0}});
    // Speed and angle are node voltages of their own: on ground they would vanish, on one node or on a winding
    // node they would be summed with another quantity.
    for (const auto& [arg, node] : {std::pair{"omega_node", omega_node}, std::pair{"theta_node", theta_node}}) {
        if (is_ground_name(node))
            throw std::invalid_argument(fmt::format(
                "add_pmsm_mna(\"{}\"): {} must not be ground (got \"{}\"); its voltage is the machine's {}.", name,
                arg, node, std::string_view(arg) == "omega_node" ? "speed" : "angle"));
        for (std::string_view electrical : {phase_a, phase_b, phase_c, neutral})
            if (node == electrical)
                throw std::invalid_argument(fmt::format(
                    "add_pmsm_mna(\"{}\"): {} \"{}\" is also a phase or neutral node; the mechanical nodes must be "
                    "nodes of their own.",
                    name, arg, node));
    }
    // Runs after the ground and winding loop, so a name that is both repeated and a winding node
    // reports the winding clash first.
    if (omega_node == theta_node)
        throw std::invalid_argument(fmt::format(
            "add_pmsm_mna(\"{}\"): omega_node and theta_node must differ (both \"{}\"); one carries the speed, the "
            "other the angle.",
            name, omega_node));
    const std::string na = suffixed(name, "_a"), nb = suffixed(name, "_b"), nc = suffixed(name, "_c");
    const std::string nJ = suffixed(name, "_J"), nB = suffixed(name, "_B"), nth = suffixed(name, "_theta");
    require_free_branch_names({na, nb, nc, nJ, B > 0 ? std::string_view(nB) : std::string_view(), nth});

    // The neutral is created first and shared by all three phase branches.
    const std::int32_t n = get_or_create_node(neutral);
    pwl::PmsmMnaMachine machine;
    machine.branch_a = add_branch(na, get_or_create_node(phase_a), n, BranchKind::Nonlinear);
    machine.branch_b = add_branch(nb, get_or_create_node(phase_b), n, BranchKind::Nonlinear);
    machine.branch_c = add_branch(nc, get_or_create_node(phase_c), n, BranchKind::Nonlinear);
    machine.omega_node = get_or_create_node(omega_node);
    machine.theta_node = get_or_create_node(theta_node);
    machine.params = p;
    // The machine is registered before its mechanical branches are added.
    pool_.add_pmsm_mna(machine);

    const std::int32_t j = add_branch(nJ, machine.omega_node, topology::Graph::ground(), BranchKind::PassiveLinear);
    pool_.add_capacitor(j, J);
    // omega0 is recorded as the starting value of the J capacitor branch.
    record_initial(j, omega0);
    if (B > 0) pool_.add_resistor(add_branch(nB, machine.omega_node, topology::Graph::ground(),
                                             BranchKind::PassiveLinear),
                                  B);
    const std::int32_t th =
        add_branch(nth, machine.theta_node, topology::Graph::ground(), BranchKind::PassiveLinear);
    // With C = 1, a current into theta_node equals the rate of change of its voltage, so theta0 is
    // recorded as that branch's starting value.
    pool_.add_capacitor(th, 1.0);
    record_initial(th, theta0);
    return *this;
}

}  // namespace builder
