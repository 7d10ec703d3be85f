// Python surface of the magnetic devices: the CircuitBuilder adders for transformers and saturable inductors,
// and the two probes of the hysteretic core model (ja_replay, ja_evaluate).
#include "bindings/circuit_builder_magnetics.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/kernel_bindings.hpp"
#include "circuit/magnetics.hpp"

namespace py = pybind11;

namespace tarvex_kernel_bindings {

namespace {

using builder::CircuitBuilder;
using models::JilesAthertonCore;

// Adders return the builder itself; the cast finds its existing Python object.
constexpr auto kSelf = py::return_value_policy::reference;

using WindingItem = std::tuple<std::string, std::string, double>;
using SecondaryItem = std::tuple<std::string, std::string, double, double>;

// The probes' core: substeps_min 8 and substep_frac 0.25 are fixed.
JilesAthertonCore::Params core_params(double N, double Ae, double le, double lg, double Ms, double a, double alpha,
                                      double c, double k, double M0) {
    // The values go into Params by position: the geometry (N, Ae, le, lg), then the material (Ms,
    // a, alpha, c, k), then the fixed 8 and 0.25, then M0. Nearly all of them are doubles, so a
    // change to the order of the members of Params would shift values without any compile error.
    return JilesAthertonCore::Params{N, Ae, le, lg, Ms, a, alpha, c, k, 8, 0.25, M0};
}

// Runs a single core state through the trace sample by sample. At each sample it evaluates the
// core at that current, commits the evaluation with advance, and records H, M and B. Each output
// depends on every earlier sample because the state carries over. An empty trace gives three empty
// arrays.
py::tuple ja_replay(double N, double Ae, double le, double lg, double Ms, double a, double alpha, double c, double k,
                    double M0, const py::array_t<double, py::array::c_style | py::array::forcecast>& current) {
    const JilesAthertonCore::Params p = core_params(N, Ae, le, lg, Ms, a, alpha, c, k, M0);
    // Parameters are checked before the trace is touched, so bad geometry or material raises
    // before any work is done. ja_evaluate has no such check.
    p.validate("ja_replay");
    // A (n, 1) or (1, n) array is refused here rather than flattened, because shape(0) and the
    // flat reads below assume a single axis.
    if (current.ndim() != 1)
        throw std::invalid_argument(
            fmt::format("array has incorrect number of dimensions: {}; expected 1", current.ndim()));
    const auto m = static_cast<py::ssize_t>(current.shape(0));
    const double* in = current.data();
    // The field solve carries a non-finite current into every later sample of the trace.
    for (py::ssize_t j = 0; j < m; ++j)
        if (!std::isfinite(in[j]))
            throw std::invalid_argument(
                fmt::format("ja_replay: current[{}] must be finite (got {}); the core state carries it into every "
                            "later sample",
                            j, in[j]));
    // The three outputs are created uninitialised with m entries each. The loop below writes every
    // index, so none is returned unset.
    py::array_t<double> H(m), M(m), B(m);
    double* h = H.mutable_data();
    double* mm = M.mutable_data();
    double* b = B.mutable_data();
    // The replay always starts from H = 0 and M = M0, whatever the first current is. The substep
    // count of 8 matches the fixed substeps_min in core_params, and the direction starts at +1.
    JilesAthertonCore::State s;
    s.H = 0.0;
    s.M = M0;
    s.substeps = 8;
    s.direction = 1.0;
    for (py::ssize_t j = 0; j < m; ++j) {
        // evaluate only computes the trial values at the sample's current. advance then writes
        // them into s, so the next sample starts from this one's end state. Swapping or dropping
        // advance would leave every sample evaluated from the initial state.
        const JilesAthertonCore::Evaluation ev = JilesAthertonCore::evaluate(p, s, in[j]);
        JilesAthertonCore::advance(p, s, ev);
        // The values are read after advance, so each entry is the state at the end of its step, at
        // that sample's current.
        h[j] = s.H;
        mm[j] = s.M;
        // B = mu0 * (H + M). For example, H = 100 A/m and M = 1e5 A/m give about 1.2566e-6 *
        // 100100 ≈ 0.126 T.
        b[j] = models::kMu0 * (s.H + s.M);
    }
    return py::make_tuple(H, M, B);
}

// Builds one state from the caller's H_n, M_n, substep count and direction hint, and evaluates it
// once at current i. The state is local, so nothing persists between calls. Params are not
// validated here.
py::tuple ja_evaluate(double N, double Ae, double le, double lg, double Ms, double a, double alpha, double c,
                      double k, double H_n, double M_n, std::int64_t n_sub, double hint, double i) {
    // Only the four state and current arguments are checked for finiteness, and the error names
    // the failing one. Geometry and material values pass through unchecked.
    for (const auto& [arg, v] : {std::pair<const char*, double>{"H_n", H_n}, {"M_n", M_n}, {"hint", hint}, {"i", i}})
        if (!std::isfinite(v))
            throw std::invalid_argument(fmt::format("ja_evaluate: {} must be finite (got {})", arg, v));
    // M0 is given as 0 here because the starting magnetisation comes from M_n, set on the state
    // below.
    const JilesAthertonCore::Params p = core_params(N, Ae, le, lg, Ms, a, alpha, c, k, 0.0);
    JilesAthertonCore::State s;
    s.H = H_n;
    s.M = M_n;
    // The integration runs this many RK4 steps: kept within what the replay and the runs ever store.
    s.substeps = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(n_sub, 1, JilesAthertonCore::kMaxSubsteps));
    // The hint is written unchanged into the direction; the replay instead always starts with +1.
    s.direction = hint;
    const JilesAthertonCore::Evaluation ev = JilesAthertonCore::evaluate(p, s, i);
    // The Python tuple order is (H, M, lambda, L, dM_dH). Callers unpack it by position, so this
    // order is part of the interface.
    return py::make_tuple(ev.H, ev.M, ev.lambda, ev.L, ev.dM_dH);
}

}  // namespace

// Registers six adders on the class. Direct member bindings map the py::arg names onto the C++
// parameters by position. The lambdas repack Python tuples or flat values into the builder's own
// structs. Every adder returns the builder by reference, so calls can be chained from Python.
void def_magnetic_adders(CircuitBuilderClass& cls) {
    // The three py::arg names are matched to the member's parameters in order, so they must follow
    // its declaration.
    cls.def("add_inductor_coupling", &CircuitBuilder::add_inductor_coupling, kSelf,
            "Magnetically couple two existing linear inductors by name with coefficient k in [0, 1], as "
            "add_transformer does for the pair it creates. Both names must already name linear inductors; no "
            "branch is added. A pair couples once. k = 1 (perfect coupling) is accepted. Couplings whose inductance "
            "matrix no magnetic structure can have (not positive semi-definite: k12 = k13 = 1 with k23 < 1) are "
            "refused: at once when every pair of the set is given, otherwise by the run or sweep that uses them, "
            "where a pair never coupled has k = 0.",
            py::arg("name_a"), py::arg("name_b"), py::arg("k"));
    // The Python signature keeps the five material values flat. The lambda groups them into a
    // Material for the native adder, and supplies substeps_min = 8 and M0 = 0 when they are
    // omitted.
    cls.def(
        "add_hysteretic_core_inductor",
        [](CircuitBuilder& b, const std::string& name, const std::string& from_node, const std::string& to_node,
           double N, double Ae, double le, double lg, double Ms, double a, double alpha, double c, double k,
           std::int32_t substeps_min, double M0) -> CircuitBuilder& {
            // The field order Ms, a, alpha, c, k matches core_params. A ja_replay call with the
            // same numbers therefore uses the same material as the device.
            const JilesAthertonCore::Material material{Ms, a, alpha, c, k};
            return b.add_hysteretic_core_inductor(name, from_node, to_node, N, Ae, le, lg, material, substeps_min,
                                                  M0);
        },
        kSelf,
        "Jiles-Atherton hysteretic core INSIDE the Newton loop: N turns on a core (Ae [m^2], le [m], TOTAL gap lg "
        "[m]) of a material (Ms, a, alpha, c, k). The magnetisation is solved at the same time level as the "
        "current with its exact tangent in the Jacobian (no dummy source, no observer, no one-step lag); i(name) "
        "is the winding current, from which `ja_replay` replays the B-H trajectory.",
        py::arg("name"), py::arg("from_node"), py::arg("to_node"), py::arg("N"), py::arg("Ae"), py::arg("le"),
        py::arg("lg"), py::arg("Ms"), py::arg("a"), py::arg("alpha"), py::arg("c"), py::arg("k"),
        py::arg("substeps_min") = 8, py::arg("M0") = 0.0);
    // Each (from, to, L) tuple becomes one Winding, in list order. That order fixes the winding
    // index used for the k_matrix rows and for the branch names name + '.w' + k. The empty default
    // matrix is passed on unchanged.
    cls.def(
        "add_multi_winding_transformer",
        [](CircuitBuilder& b, const std::string& name, const std::vector<WindingItem>& windings,
           const std::vector<std::vector<double>>& k_matrix) -> CircuitBuilder& {
            // Reserving the exact size means the push_back loop below never reallocates.
            std::vector<CircuitBuilder::Winding> w;
            w.reserve(windings.size());
            for (const WindingItem& item : windings)
                w.push_back({std::get<0>(item), std::get<1>(item), std::get<2>(item)});
            return b.add_multi_winding_transformer(name, w, k_matrix);
        },
        kSelf,
        "N-winding LINEAR coupled-inductor transformer, no ceiling: windings = [(from, to, L), ...], k_matrix = "
        "N x N couplings in [0, 1] (upper triangle read; empty = 1 everywhere). A matrix that is given must give "
        "every pair above the diagonal. Perfect coupling (k = 1, the default) is accepted, as by add_transformer "
        "and add_inductor_coupling; couplings that cannot be realised (inductance matrix not positive "
        "semi-definite, e.g. k12 = k13 = 1 with k23 < 1) are refused by name; winding k becomes the branch named "
        "name + '.w' + k.",
        py::arg("name"), py::arg("windings"), py::arg("k_matrix") = std::vector<std::vector<double>>{});
    // Each (s_from, s_to, N_s, L_leak_s) tuple becomes one SaturableSecondary, in list order. That
    // order sets the secondary index k in name + '.s' + k.
    cls.def(
        "add_saturable_transformer_n",
        [](CircuitBuilder& b, const std::string& name, const std::string& p_from, const std::string& p_to,
           double N_p, double L_leak_p, const std::vector<SecondaryItem>& secondaries, double Ae, double le,
           double lg, double mu_r0, double B_sat) -> CircuitBuilder& {
            std::vector<CircuitBuilder::SaturableSecondary> s;
            s.reserve(secondaries.size());
            for (const SecondaryItem& item : secondaries)
                s.push_back({std::get<0>(item), std::get<1>(item), std::get<2>(item), std::get<3>(item)});
            return b.add_saturable_transformer_n(name, p_from, p_to, N_p, L_leak_p, s, Ae, le, lg, mu_r0, B_sat);
        },
        kSelf,
        "Saturable transformer with ANY number of secondaries: secondaries = [(s_from, s_to, N_s, L_leak_s), ...]. "
        "One gapped-core magnetising branch (name + '.m') on the primary and one ideal transformer per secondary "
        "(name + '.s' + k, turns ratio N_k/N_p); no limit on the number of windings.",
        py::arg("name"), py::arg("p_from"), py::arg("p_to"), py::arg("N_p"), py::arg("L_leak_p"),
        py::arg("secondaries"), py::arg("Ae"), py::arg("le"), py::arg("lg"), py::arg("mu_r0") = 2000.0,
        py::arg("B_sat") = 0.35);
    // A direct binding, so the fourteen py::arg names must follow the member's parameter order.
    // The defaults mu_r0 = 2000, B_sat = 0.35 and zero leakage apply only when Python omits them.
    cls.def("add_saturable_transformer", &CircuitBuilder::add_saturable_transformer, kSelf,
            "Saturable transformer on a gapped core: per-winding leakage + ideal n = N_s/N_p + ONE magnetising flux "
            "branch lambda(i) from geometry (N_p turns, Ae, le, TOTAL gap lg, mu_r0, B_sat = mu0*Ms), referred to "
            "the primary. i(name) is the secondary current and i(name + '.m') the magnetising current; below "
            "saturation the device equals `add_transformer` with L_p = L_leak_p + L_m, M = n*L_m, "
            "L_s = n^2*L_m + L_leak_s.",
            py::arg("name"), py::arg("p_from"), py::arg("p_to"), py::arg("s_from"), py::arg("s_to"), py::arg("N_p"),
            py::arg("N_s"), py::arg("Ae"), py::arg("le"), py::arg("lg"), py::arg("mu_r0") = 2000.0,
            py::arg("B_sat") = 0.35, py::arg("L_leak_p") = 0.0, py::arg("L_leak_s") = 0.0);
    // No defaults: all six arguments, including the ratio n, must be given.
    cls.def("add_ideal_transformer", &CircuitBuilder::add_ideal_transformer, kSelf,
            "Add an IDEAL transformer: v_s = n*v_p, i_p = -n*i_s, n = N_s/N_p. The secondary is the branch (i(name) "
            "is its current); the primary is a node pair that receives the reflected current. The device passes "
            "DC, so a magnetising inductance across the primary must be added when the real part has one.",
            py::arg("name"), py::arg("p_from"), py::arg("p_to"), py::arg("s_from"), py::arg("s_to"), py::arg("n"));
}

// Registers the three single-winding saturable inductor adders, all bound directly to builder
// members.
void def_saturable_inductor_adders(CircuitBuilderClass& cls) {
    // With L_0 = 10 µH, L_residual = 1 µH and I_sat = 5 A, the formula gives L(5 A) = 9/(1 + 1) +
    // 1 = 5.5 µH.
    cls.def("add_saturable_inductor", &CircuitBuilder::add_saturable_inductor, kSelf,
            "Add a V17 nonlinear saturable inductor: the small-signal inductance is L_0 at i=0 and drops smoothly "
            "toward L_residual as |i| \xE2\x86\x92 I_sat. lambda(i) = (L_0 - L_residual)*I_sat*atan(i/I_sat) + "
            "L_residual*i, so L(i) = (L_0 - L_residual)/(1 + (i/I_sat)^2) + L_residual. The device needs the Newton "
            "refresh: pass `enable_nonlinear_refresh=True` to run_transient or run_transient_trbdf2.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("L_0"), py::arg("I_sat"),
            py::arg("L_residual") = 0.0);
    // No defaults: the two knot arrays must be given.
    cls.def("add_saturable_inductor_table", &CircuitBuilder::add_saturable_inductor_table, kSelf,
            "Saturable inductor from a (i, lambda) table for i >= 0 starting at the origin, strictly increasing in "
            "both; odd-extended, monotone-cubic between knots, linear beyond the last. The same device as "
            "`add_saturable_inductor` with a tabulated law.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("i_knots"), py::arg("lambda_knots"));
    // knots defaults to 128 and sets how many table points the geometry sweep generates.
    cls.def("add_gapped_core_inductor", &CircuitBuilder::add_gapped_core_inductor, kSelf,
            "Saturable inductor on a gapped core from geometry: N turns, Ae [m^2], le [m], TOTAL gap lg [m], "
            "initial mu_r, B_sat [T] (= mu0*Ms, the datasheet value). lambda(i) is generated from Ampere's law by "
            "sweeping the core field through M = Ms*tanh(H/H0), with exact slopes.",
            py::arg("name"), py::arg("n_pos"), py::arg("n_neg"), py::arg("N"), py::arg("Ae"), py::arg("le"),
            py::arg("lg"), py::arg("mu_r0") = 2000.0, py::arg("B_sat") = 0.35, py::arg("knots") = 128);
}

// With L_p = 1 mH, L_s = 4 mH and k = 0.95, M = 0.95 * sqrt(4e-6) = 1.9 mH.
void def_transformer_adder(CircuitBuilderClass& cls) {
    cls.def("add_transformer", &CircuitBuilder::add_transformer, kSelf,
            "Add a two-winding linear transformer. Two coupled inductors (primary `p_from` -> `p_to`, secondary "
            "`s_from` -> `s_to`) with mutual inductance M = k*sqrt(L_p*L_s); k = 1 (the default) for ideal "
            "coupling, k in [0.9, 0.99] for realistic leakage.",
            py::arg("name"), py::arg("p_from"), py::arg("p_to"), py::arg("s_from"), py::arg("s_to"), py::arg("L_p"),
            py::arg("L_s"), py::arg("k") = 1.0);
}

// These two probes are defined on the module, not on CircuitBuilder, so they need no builder
// instance.
void register_magnetics_functions(py::module_& m) {
    // Returns a tuple of three float64 arrays of the trace's length, in the order (H, M, B).
    m.def("ja_replay", &ja_replay,
          "Replay the in-loop Jiles-Atherton device on a current trace with the kernel's own integrator; returns "
          "(H, M, B) arrays. The state update between samples is the one a transient run applies to a hysteretic "
          "inductor after each accepted step, so the replay reproduces the device's trajectory in a run driven by "
          "the same current samples.",
          py::arg("N"), py::arg("Ae"), py::arg("le"), py::arg("lg"), py::arg("Ms"), py::arg("a"), py::arg("alpha"),
          py::arg("c"), py::arg("k"), py::arg("M0"), py::arg("current"));
    // The substep count given here is clamped to [1, kMaxSubsteps] inside ja_evaluate.
    m.def("ja_evaluate", &ja_evaluate,
          "One in-loop Jiles-Atherton evaluation at a trial current from a given step-start state: (H, M, lambda, "
          "L, dM_dH). A probe for tests and diagnostics: the state is not advanced, and the parameters are not "
          "checked.",
          py::arg("N"), py::arg("Ae"), py::arg("le"), py::arg("lg"), py::arg("Ms"), py::arg("a"), py::arg("alpha"),
          py::arg("c"), py::arg("k"), py::arg("H_n"), py::arg("M_n"), py::arg("n_sub"), py::arg("hint"),
          py::arg("i"));
}

}  // namespace tarvex_kernel_bindings
