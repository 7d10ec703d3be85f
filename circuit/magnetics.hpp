#pragma once
// Physics of the saturable inductors: a tabulated flux curve with monotone cubic interpolation, the table of a
// gapped ferrite core built from its geometry, the hysteretic Jiles-Atherton core solved for its field inside
// the Newton loop, and the flux linkage and incremental inductance of a SaturableInductor record.
//
// Tables and core parameters are immutable once built and shared by reference count between records, their
// copies and the device histories. Every check throws std::invalid_argument whose message starts with the
// caller's context. The evaluations allocate nothing: they run for every device in every Newton iteration.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/device_params.hpp"

namespace pwl {
class DevicePool;
}
namespace topology {
struct Graph;
}

namespace models {

inline constexpr double kMu0 = 1.2566370614359173e-6;  // H/m

// Throws std::invalid_argument "{context}: {parameter} = {value} — {reason}".
[[noreturn]] void throw_parameter_error(std::string_view context, std::string_view parameter, double value,
                                        std::string_view reason);

// Smallest pivot, relative to s, of the LDLᵀ factorisation without pivoting of the symmetric n×n inductance
// matrix M (row-major). Definite: stops at the first pivot that is not positive. Semidefinite: a pivot within
// rounding of zero is passed over when the rest of its column is zero too (a perfectly coupled winding adds no
// flux of its own); a column that is not zero there makes the matrix indefinite, and the result is then the
// negative eigenvalue of the 2×2 block that shows it.
double inductance_min_pivot(std::vector<double> M, std::size_t n, double s, bool semidefinite);
// Throws std::invalid_argument "{context}: these couplings are not realisable — ..." unless M is positive
// definite (smallest relative pivot > 1e-12) or, with `semidefinite`, positive semi-definite (>= -1e-12).
void require_realisable_inductance(std::string_view context, const std::vector<double>& M, std::size_t n,
                                   bool semidefinite);
// The inductance matrix of the branches `set` (row-major, in that order): each inductor's L on the diagonal (0 for
// a branch that is not an inductor) and the mutual inductance of every coupling whose two ends are both in `set`.
std::vector<double> coupled_inductance_matrix(const pwl::DevicePool& pool, const std::vector<std::int32_t>& set,
                                              const std::vector<pwl::InductorCoupling>& couplings);
// The same test on every set of inductors that couplings join, with k = 0 for a pair never coupled: the
// inductance matrix the runs stamp. Sets of two are always realisable and are not assembled.
void require_realisable_couplings(const topology::Graph& graph, const pwl::DevicePool& pool, std::string_view who);

// λ(i) through knots (i_k, λ_k), both strictly increasing from the origin, as a monotone cubic Hermite curve;
// beyond the last knot a straight line of slope tail_slope. Negative currents use the odd extension
// λ(−i) = −λ(i).
struct FluxTable {
    std::vector<double> i_knots;       // A, strictly increasing, the first 0
    std::vector<double> lambda_knots;  // Wb, strictly increasing, the first 0
    std::vector<double> slopes;        // dλ/di at each knot (H), the Hermite tangents
    double tail_slope = 0.0;           // H, incremental inductance beyond the last knot
    double max_ratio_sq = 0.0;         // largest α² + β² the limiter met (diagnostic)
    std::uint64_t limited_segments = 0;  // segments whose slopes the limiter scaled (diagnostic)

    FluxTable() = default;
    // Validates the knots, computes the slopes, takes start_slope / end_slope for the first / last slope when
    // they are > 0, fixes tail_slope at the last slope and then runs the limiter (which may scale the last
    // slope but never tail_slope).
    FluxTable(std::vector<double> i_knots, std::vector<double> lambda_knots, std::string_view context,
              double start_slope = 0.0, double end_slope = 0.0);

    void validate(std::string_view context, bool with_slopes) const;
    // Index k of the knot interval [i_k, i_k+1) holding x; 0 below the first knot.
    std::size_t segment_of(double x) const noexcept;
    // Weighted-harmonic interior slopes and the shape-preserving end estimates.
    void init_slopes();
    // Fritsch-Carlson: scales the two slopes of any segment with α² + β² > 9 back onto that circle.
    void limit_slopes();
    // (λ, dλ/di) at current i.
    std::pair<double, double> evaluate(double i) const noexcept;
};

// Geometry of a gapped ferrite core, the input of flux_table_from_gapped_core.
struct GappedCoreGeometry {
    double N = 0;       // turns, a positive whole number
    double Ae = 0;      // m², core cross-section
    double le = 0;      // m, mean magnetic path length
    double lg = 0;      // m, total air gap
    double mu_r0 = 0;   // initial relative permeability
    double B_sat = 0;   // T, saturation flux density
    double H_max = 0;   // A/m, sweep limit of the field; 0 or less = automatic
    std::uint64_t knots = 0;
};

// Checks in order, each through throw_parameter_error: N, Ae, le, lg, mu_r0, B_sat, knots, then the
// unit-slip tests (Ae > 100 cm², le > 10 m, gap longer than the path, B_sat > 3 T). Non-finite values are
// refused by the first test of their parameter.
void validate_gapped_core(const GappedCoreGeometry& g, std::string_view context);
// The core magnetisation M(H) = Ms·tanh(H/H0) with Ms = B_sat/μ0, H0 = Ms/(mu_r0 − 1), sampled at `knots`
// fields from 0 to H_max; currents by Ampère's law through core and gap, exact slopes, and the air-core
// inductance of the saturated core as tail.
FluxTable flux_table_from_gapped_core(const GappedCoreGeometry& g, std::string_view context);

struct JilesAthertonMaterial {
    double Ms = 4e5;      // A/m, saturation magnetisation
    double a = 50.0;      // A/m, anhysteretic shape
    double alpha = 5e-5;  // mean-field coupling
    double c = 0.2;       // reversibility
    double k = 30.0;      // A/m, pinning
};

struct JilesAthertonParams {
    double N = 0, Ae = 0, le = 0, lg = 0;
    double Ms = 0, a = 0, alpha = 0, c = 0, k = 0;
    std::int32_t substeps_min = 8;  // lower bound of the integration sub-steps the histories choose
    double substep_frac = 0.25;     // field step per sub-step, as a fraction of a
    double M0 = 0.0;                // A/m, initial magnetisation

    JilesAthertonMaterial material() const noexcept { return {Ms, a, alpha, c, k}; }
    // The twelve checks of the core, in field order, through throw_parameter_error.
    void validate(std::string_view context) const;
};

struct JilesAthertonCore {
    using Material = JilesAthertonMaterial;
    using Params = JilesAthertonParams;

    // Step-start state kept by the time-domain histories.
    struct State {
        double H = 0.0;              // A/m
        double M = 0.0;              // A/m
        std::int32_t substeps = 8;   // RK4 sub-steps of the next integration; below 2 means 1
        double direction = 1.0;      // >= 0 rising, < 0 falling
    };

    struct Evaluation {
        double H = 0.0;       // solved field
        double M = 0.0;       // magnetisation at H
        double lambda = 0.0;  // N·Ae·μ0·(H + M)
        double L = 0.0;       // incremental inductance
        double dM_dH = 0.0;   // differential susceptibility, >= 0
    };

    // Differential susceptibility at (H, M) for the direction of travel (never negative).
    static double dM_dH(const Material& m, double H, double M, double direction) noexcept;
    // M at field H, integrated from the state by RK4 with the state's direction; M stays within [−Ms, Ms].
    // When dMdH is given it receives the susceptibility at the result.
    static double magnetisation(const Params& p, const State& s, double H, double* dMdH = nullptr) noexcept;
    // Solves the field whose terminal current ((H + M)·lg + H·le)/N equals i, starting from the state: a
    // bracket grown from the state's field, then safeguarded Newton. Never throws; after 60 expansions or 60
    // iterations it returns the best point reached.
    static Evaluation evaluate(const Params& p, const State& s, double i) noexcept;
    // Moves the state to an accepted evaluation: direction from the sign of the field change (kept when the
    // change is 0 or not a number), sub-steps ⌈2·|ΔH| / max(1e-12, substep_frac·a)⌉ limited to 4096 and raised
    // to max(substeps_min, 1), then H and M. The count is limited as a double before its conversion.
    static void advance(const Params& p, State& s, const Evaluation& ev) noexcept;
    // Largest sub-step count the state ever holds.
    static constexpr std::int32_t kMaxSubsteps = 4096;
};

// λ(i) of a SaturableInductor record without a core: its flux table, or the arctangent law
// λ = (L_0 − L_residual)·I_sat·atan(i/I_sat) + L_residual·i.
double saturable_flux_linkage(double i, const pwl::SaturableInductorParams& rec) noexcept;
// (λ, dλ/di) at i: the core's evaluation from the given step-start state when the record has a core, else
// the table or the arctangent law.
std::pair<double, double> saturable_flux_and_inductance(const pwl::SaturableInductorParams& rec,
                                                        const JilesAthertonCore::State& state, double i) noexcept;

}  // namespace models
