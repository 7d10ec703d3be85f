/*
 * Checks and evaluates the magnetic models behind coupled and saturable inductors. For coupled
 * windings, require_realisable_couplings groups the pool's couplings into sets joined by shared
 * inductors, and coupled_inductance_matrix builds each set's symmetric matrix.
 * inductance_min_pivot eliminates that matrix to its smallest relative pivot, and
 * require_realisable_inductance turns a bad pivot into a refusal. FluxTable holds an odd λ(i)
 * curve as cubic Hermite knots, built from user points or from a gapped-core geometry. The
 * Jiles-Atherton evaluate reads a State without changing it and advance commits one Evaluation
 * into it, so trial evaluations can repeat before each advance.
 */
#include "circuit/magnetics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "circuit/pool.hpp"

namespace models {

// Formats one invalid_argument message from the context, parameter name, value and reason. The
// gapped-core and Jiles-Atherton range checks all throw through it.
void throw_parameter_error(std::string_view context, std::string_view parameter, double value,
                           std::string_view reason) {
    throw std::invalid_argument(fmt::format("{}: {} = {} \xE2\x80\x94 {}", context, parameter, value, reason));
}

namespace {

// Test for a whole number of turns: finite, positive and equal to its floor, so 10.5 or NaN fails.
bool positive_whole(double v) noexcept { return std::isfinite(v) && v > 0.0 && v == std::floor(v); }
bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

}  // namespace

// ---------------------------------------------------------------- coupled inductors

double inductance_min_pivot(std::vector<double> M, std::size_t n, double s, bool semidefinite) {
    // Works on its own by-value copy of M, eliminating column by column. It returns the smallest
    // pivot divided by the scale s, or 0 for an empty matrix.
    if (n == 0) return 0.0;
    // For a semidefinite matrix |M_mj|² <= M_jj·M_mm, so a pivot at rounding level leaves its column at about the
    // root of that level.
    const double zero_pivot = 1e-12 * s, zero_column = 1e-6 * s;
    double r = std::numeric_limits<double>::infinity();
    std::vector<double> column(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double d = M[j * n + j];
        // In semidefinite mode a pivot at rounding level is not eliminated. If an entry below it
        // is well above rounding, the 2x2 block [[d, c], [c, e]] it forms with that row's diagonal
        // is checked, and its smaller eigenvalue is returned. Example: windings of 1 H with k12 =
        // k13 = 1 and k23 = 0.5 reduce after the first pivot to d = 0, c = −0.5, e = 0. That gives
        // −0.5, and the set is refused.
        if (semidefinite && std::fabs(d) <= zero_pivot) {
            for (std::size_t m = j + 1; m < n; ++m) {
                const double c = M[m * n + j];
                if (std::fabs(c) > zero_column) {
                    const double e = M[m * n + m];
                    return std::min(r, 0.5 * (d + e - std::hypot(d - e, 2.0 * c)) / s);
                }
            }
            // A near-zero pivot whose column is also near zero is recorded, and its column is
            // skipped without elimination.
            r = std::min(r, d / s);
            continue;
        }
        r = std::min(r, d / s);
        // In definite mode, a non-positive pivot ends the walk; r already holds it.
        if (!(d > 0.0)) break;
        // Schur complement of the pivot, kept in the lower triangle (all that is read) and row by row against a
        // copy of the pivot's column: a winding count in the thousands stays a matter of seconds.
        for (std::size_t q = j + 1; q < n; ++q) column[q] = M[q * n + j];
        // Each row m subtracts l = M[m][j]/d times the saved column from its entries j+1..m, which
        // is the only part of the updated block read later.
        for (std::size_t m = j + 1; m < n; ++m) {
            const double l = column[m] / d;
            double* row = &M[m * n];
            for (std::size_t q = j + 1; q <= m; ++q) row[q] -= l * column[q];
        }
    }
    return r;
}

// Scales by the largest self-inductance so the thresholds are relative. Semidefinite mode accepts
// a smallest pivot down to −1e-12; definite mode needs a pivot above +1e-12.
void require_realisable_inductance(std::string_view context, const std::vector<double>& M, std::size_t n,
                                   bool semidefinite) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = std::max(s, M[j * n + j]);
    const double p = inductance_min_pivot(M, n, s, semidefinite);
    if (semidefinite ? p >= -1e-12 : p > 1e-12) return;
    throw std::invalid_argument(fmt::format(
        "{}: these couplings are not realisable \xE2\x80\x94 the inductance matrix is not positive {} (smallest "
        "relative pivot {:.3e}). Three windings with k12 = k13 = 1 and k23 < 1 is the classic case: a flux that "
        "links 1 with 2 and 1 with 3 completely must link 2 with 3 completely too. Lower the tight couplings or "
        "raise the loose one.",
        context, semidefinite ? "semi-definite" : "definite", p));
}

// Builds an n×n row-major matrix in set's order. Each diagonal entry is the pool's L for ids
// stored as Inductor, and 0 otherwise. Each coupling with both ends in set adds its clamped mutual
// to both mirrored entries, so repeated couplings of one pair add up. Couplings that reach outside
// set are ignored.
std::vector<double> coupled_inductance_matrix(const pwl::DevicePool& pool, const std::vector<std::int32_t>& set,
                                              const std::vector<pwl::InductorCoupling>& couplings) {
    const std::size_t n = set.size();
    std::unordered_map<std::int32_t, std::size_t> at;
    at.reserve(n);
    for (std::size_t j = 0; j < n; ++j) at.emplace(set[j], j);
    std::vector<double> M(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        M[j * n + j] = pool.contains(set[j]) && pool.kind_of(set[j]) == pwl::StoredKind::Inductor
                           ? pool.inductor_params(set[j]).L
                           : 0.0;
    // A coupling with an end outside this set is left out.
    for (const pwl::InductorCoupling& c : couplings) {
        const auto a = at.find(c.branch_a), b = at.find(c.branch_b);
        if (a == at.end() || b == at.end()) continue;
        const std::size_t i = a->second, j = b->second;
        M[i * n + j] += c.mutual();
        M[j * n + i] += c.mutual();
    }
    return M;
}

// Checks each group of three or more inductors joined by couplings for a positive semidefinite
// matrix. who prefixes every message.
void require_realisable_couplings(const topology::Graph& graph, const pwl::DevicePool& pool, std::string_view who) {
    const std::vector<pwl::InductorCoupling>& cs = pool.inductor_couplings;
    // The couplings at each inductor, so that each coupled set is walked once: a multi-winding transformer
    // stores a coupling for every pair of its windings.
    std::unordered_map<std::int32_t, std::vector<std::size_t>> at_inductor;
    // A coupling whose two ends are one id is listed only once under it.
    for (std::size_t c = 0; c < cs.size(); ++c) {
        at_inductor[cs[c].branch_a].push_back(c);
        if (cs[c].branch_b != cs[c].branch_a) at_inductor[cs[c].branch_b].push_back(c);
    }
    std::vector<bool> done(cs.size(), false);
    // Breadth-first search over couplings. Each new member's inductors pull in every coupling at
    // them not yet taken, so members ends as the whole connected group, and done keeps each
    // coupling in exactly one group.
    for (std::size_t first = 0; first < cs.size(); ++first) {
        if (done[first]) continue;
        // The couplings joined to this one through shared inductors; each inductor's couplings are walked once.
        std::vector<std::size_t> members{first};
        done[first] = true;
        std::unordered_map<std::int32_t, bool> walked;
        for (std::size_t k = 0; k < members.size(); ++k)
            for (const std::int32_t id : {cs[members[k]].branch_a, cs[members[k]].branch_b}) {
                if (!walked.emplace(id, true).second) continue;
                for (const std::size_t c : at_inductor[id])
                    if (!done[c]) {
                        done[c] = true;
                        members.push_back(c);
                    }
            }
        // Their inductors in the order the couplings were made.
        std::sort(members.begin(), members.end());
        // Because members is sorted, inductors are listed by first appearance in coupling order.
        // This fixes both the matrix order and the order of names in the message.
        std::vector<std::int32_t> set;
        std::unordered_map<std::int32_t, bool> in_set;
        for (const std::size_t c : members)
            for (const std::int32_t id : {cs[c].branch_a, cs[c].branch_b})
                if (in_set.emplace(id, true).second) set.push_back(id);
        // Two inductors and a coupling with k in [0, 1] always have a realisable matrix.
        if (set.size() < 3) continue;
        // Only this group's couplings enter its matrix.
        const std::size_t n = set.size();
        std::vector<pwl::InductorCoupling> own;
        own.reserve(members.size());
        for (const std::size_t c : members) own.push_back(cs[c]);
        const std::vector<double> M = coupled_inductance_matrix(pool, set, own);
        std::string names;
        for (const std::int32_t id : set) {
            const auto k = static_cast<std::size_t>(id);
            // The graph's name is used when the id indexes a non-empty entry; otherwise the branch
            // is shown as branch #id.
            const bool named = id >= 0 && k < graph.branch_names.size() && !graph.branch_names[k].empty();
            names += fmt::format("{}{}", names.empty() ? "" : ", ",
                                 named ? fmt::format("'{}'", graph.branch_names[k]) : fmt::format("branch #{}", id));
        }
        require_realisable_inductance(
            fmt::format("{}: the couplings among {} (a pair never coupled has k = 0)", who, names), M, n, true);
    }
}

// ---------------------------------------------------------------- flux table

FluxTable::FluxTable(std::vector<double> i, std::vector<double> lambda, std::string_view context,
                     double start_slope, double end_slope)
    : i_knots(std::move(i)), lambda_knots(std::move(lambda)) {
    // Validates the knots alone, because slopes do not exist yet.
    validate(context, false);
    // Needs the n ≥ 3 knots and strictly rising λ that validate has just enforced.
    init_slopes();
    if (start_slope > 0.0) slopes.front() = start_slope;
    if (end_slope > 0.0) slopes.back() = end_slope;
    // The tail is copied before limiting, so beyond the table it keeps the unlimited end slope.
    tail_slope = slopes.back();
    limit_slopes();
}

// with_slopes also checks the slopes vector and the tail; the constructor passes false.
void FluxTable::validate(std::string_view context, bool with_slopes) const {
    const std::size_t n = i_knots.size();
    if (lambda_knots.size() != n || (with_slopes && slopes.size() != n))
        throw std::invalid_argument(fmt::format("{}: {} current knots but {} flux knots{}.", context, n,
                                                lambda_knots.size(),
                                                with_slopes ? fmt::format(" and {} slopes", slopes.size()) : ""));
    if (n < 3)
        throw std::invalid_argument(fmt::format(
            "{}: a flux table needs at least 3 knots (got {}) \xE2\x80\x94 two define a line, which is a linear "
            "inductor; use add_inductor for that.",
            context, n));
    // λ(0) = 0 at i = 0 is what makes the odd extension that evaluate uses for negative currents
    // continuous.
    if (i_knots[0] != 0.0 || lambda_knots[0] != 0.0)
        throw std::invalid_argument(fmt::format(
            "{}: the first knot must be the origin (0, 0) \xE2\x80\x94 the table is extended as an odd function, "
            "\xCE\xBB(\xE2\x88\x92i) = \xE2\x88\x92\xCE\xBB(i), and a non-zero \xCE\xBB(0) would be a flux with no "
            "current to hold it (a permanent magnet, which this is not). Got ({}, {}).",
            context, i_knots[0], lambda_knots[0]));
    // Strict increase in both columns makes every secant positive, and init_slopes divides by the
    // secants.
    for (std::size_t k = 1; k < n; ++k) {
        if (!(std::isfinite(i_knots[k]) && i_knots[k] > i_knots[k - 1]))
            throw std::invalid_argument(fmt::format(
                "{}: current knots must be strictly increasing and finite; knot {} = {} follows {}.", context, k,
                i_knots[k], i_knots[k - 1]));
        if (!(std::isfinite(lambda_knots[k]) && lambda_knots[k] > lambda_knots[k - 1]))
            throw std::invalid_argument(fmt::format(
                "{}: flux knots must be strictly increasing \xE2\x80\x94 \xCE\xBB that falls or holds as i rises is "
                "a zero or NEGATIVE inductance, and Newton would converge on it. Knot {}: \xCE\xBB = {} follows "
                "\xCE\xBB = {} (i = {} \xE2\x86\x92 {}).",
                context, k, lambda_knots[k], lambda_knots[k - 1], i_knots[k - 1], i_knots[k]));
    }
    if (!with_slopes) return;
    for (std::size_t k = 0; k < n; ++k)
        if (!positive_finite(slopes[k]))
            throw std::invalid_argument(fmt::format(
                "{}: slope (inductance) at knot {} is {} \xE2\x80\x94 it must be positive and finite.", context, k,
                slopes[k]));
    if (!positive_finite(tail_slope))
        throw std::invalid_argument(fmt::format(
            "{}: the residual (tail) inductance is {} \xE2\x80\x94 it must be positive and finite; a saturated core "
            "is an air-core inductor, not a short.",
            context, tail_slope));
}

// Upper-bound binary search. It returns k with i_knots[k] <= x < i_knots[k+1], and 0 for x below
// the first knot. Example with knots {0, 1, 3}: x = 2 and x = 1 both return 1.
std::size_t FluxTable::segment_of(double x) const noexcept {
    // Number of knots <= x, minus one.
    std::size_t lo = 0, hi = i_knots.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (i_knots[mid] <= x) lo = mid + 1; else hi = mid;
    }
    return lo == 0 ? 0 : lo - 1;
}

void FluxTable::init_slopes() {
    const std::size_t n = i_knots.size();
    const auto& x = i_knots;
    const auto& y = lambda_knots;
    // h holds the segment widths and d the secant slopes; both are positive after validate.
    std::vector<double> h(n - 1), d(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        h[k] = x[k + 1] - x[k];
        d[k] = (y[k + 1] - y[k]) / h[k];
    }
    slopes.assign(n, 0.0);
    // Each interior slope is a width-weighted harmonic mean of the two neighbouring secants, so it
    // lies between them and is positive. With equal widths it is 2/(1/d0 + 1/d1): secants 1 and 3
    // give 1.5.
    for (std::size_t k = 1; k + 1 < n; ++k)
        slopes[k] = 3.0 * (h[k - 1] + h[k]) /
                    ((2.0 * h[k] + h[k - 1]) / d[k - 1] + (h[k] + 2.0 * h[k - 1]) / d[k]);
    // A shape-preserving end estimate; a non-positive one falls back to the secant.
    auto end_slope = [](double h0, double h1, double d0, double d1) {
        const double e = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
        // An end estimate above three times the end secant is capped there.
        if (e <= 0.0) return d0;
        if (e > 3.0 * d0) return 3.0 * d0;
        return e;
    };
    slopes[0] = end_slope(h[0], h[1], d[0], d[1]);
    // The last end reads segments n−2 and n−3, which is why at least three knots are needed.
    slopes[n - 1] = end_slope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
}

// Whenever a segment's slope pair (a, b), in secant units, lies outside the circle a² + b² = 9,
// both slopes are scaled back onto it. Being inside that circle is enough for a cubic Hermite
// segment to stay increasing. Segments run left to right, so a slope shrunk at knot k+1 is the one
// the next segment tests. max_ratio_sq keeps the worst ratio seen before limiting.
void FluxTable::limit_slopes() {
    max_ratio_sq = 0.0;
    limited_segments = 0;
    for (std::size_t k = 0; k + 1 < i_knots.size(); ++k) {
        const double d = (lambda_knots[k + 1] - lambda_knots[k]) / (i_knots[k + 1] - i_knots[k]);
        const double a = slopes[k] / d, b = slopes[k + 1] / d;
        const double s = a * a + b * b;
        max_ratio_sq = std::max(max_ratio_sq, s);
        if (s > 9.0) {
            // Example: a = b = 3 gives s = 18 and tau = 3/√18 ≈ 0.707, so both ratios become about
            // 2.12.
            const double tau = 3.0 / std::sqrt(s);
            slopes[k] = tau * a * d;
            slopes[k + 1] = tau * b * d;
            ++limited_segments;
        }
    }
}

// Evaluates at |i| and restores the sign on λ only, since the slope of an odd curve is even.
// Beyond the last knot, λ continues linearly with tail_slope.
std::pair<double, double> FluxTable::evaluate(double i) const noexcept {
    const double s = i >= 0.0 ? 1.0 : -1.0;
    const double x = std::fabs(i);
    const std::size_t n = i_knots.size();
    if (x >= i_knots[n - 1]) return {s * (lambda_knots[n - 1] + (x - i_knots[n - 1]) * tail_slope), tail_slope};
    const std::size_t k = segment_of(x);
    const double h = i_knots[k + 1] - i_knots[k];
    const double t = (x - i_knots[k]) / h;
    const double t2 = t * t, t3 = t2 * t;
    const double y0 = lambda_knots[k], y1 = lambda_knots[k + 1], m0 = slopes[k], m1 = slopes[k + 1];
    // Cubic Hermite basis on t in [0, 1], with the slopes scaled by the width h.
    const double lambda =
        (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * m0 + (3 * t2 - 2 * t3) * y1 + (t3 - t2) * h * m1;
    // Exact derivative of the same cubic with respect to i (dt/di = 1/h), so L matches λ inside
    // each segment.
    const double L = (6 * t2 - 6 * t) / h * y0 + (3 * t2 - 4 * t + 1) * m0 + (6 * t - 6 * t2) / h * y1 +
                     (3 * t2 - 2 * t) * m1;
    return {s * lambda, L};
}

// ---------------------------------------------------------------- gapped core

void validate_gapped_core(const GappedCoreGeometry& g, std::string_view context) {
    // The physical ranges are checked first, then bounds that catch millimetres entered as metres.
    if (!positive_whole(g.N)) throw_parameter_error(context, "N", g.N, "turns must be a positive integer");
    if (!(g.Ae > 0.0)) throw_parameter_error(context, "Ae", g.Ae, "core area must be > 0 m\xC2\xB2");
    if (!(g.le > 0.0)) throw_parameter_error(context, "le", g.le, "mean path length must be > 0 m");
    if (!(g.lg >= 0.0)) throw_parameter_error(context, "lg", g.lg, "gap length must be >= 0 m");
    if (!(std::isfinite(g.mu_r0) && g.mu_r0 > 1.0))
        throw_parameter_error(context, "mu_r0", g.mu_r0, "initial relative permeability must be > 1");
    if (!(g.B_sat > 0.0)) throw_parameter_error(context, "B_sat", g.B_sat, "saturation flux density must be > 0 T");
    if (g.knots < 8) throw_parameter_error(context, "knots", static_cast<double>(g.knots), "at least 8 knots");
    if (g.Ae > 0.01) throw_parameter_error(context, "Ae", g.Ae, "> 100 cm\xC2\xB2 \xE2\x80\x94 is this mm\xC2\xB2 typed as m\xC2\xB2?");
    if (g.le > 10.0) throw_parameter_error(context, "le", g.le, "> 10 m \xE2\x80\x94 is this mm typed as m?");
    if (g.le < g.lg) throw_parameter_error(context, "lg", g.lg, "gap longer than the core path \xE2\x80\x94 mm typed as m?");
    if (g.B_sat > 3.0) throw_parameter_error(context, "B_sat", g.B_sat, "> 3 T exceeds every known material");
}

// Uses the magnetisation M = Ms·tanh(H/H0) and takes one knot per field value H. The flux is λ =
// N·Ae·μ0·(H + M). By Ampère's law over core plus gap, where the gap field is B/μ0 = H + M, the
// current is i = ((H + M)·lg + H·le)/N.
FluxTable flux_table_from_gapped_core(const GappedCoreGeometry& g, std::string_view context) {
    validate_gapped_core(g, context);
    const double Ms = g.B_sat / kMu0;
    // This choice makes dM/dH at zero field equal to Ms/H0 = mu_r0 − 1.
    const double H0 = Ms / (g.mu_r0 - 1.0);
    double H_max = g.H_max;
    // Without a positive H_max, the range ends where (1 − tanh²)(mu_r0 − 1) has fallen to 0.01·(le
    // + lg)/le, found as H0·atanh(√b). The end is never below 3·H0. Flooring b at 0 and capping √b
    // below 1 keep atanh finite.
    if (!(H_max > 0.0)) {
        const double b = std::max(1.0 - 0.01 * (g.le + g.lg) / ((g.mu_r0 - 1.0) * g.le), 0.0);
        const double d = std::atanh(std::min(std::sqrt(b), 0.999999999999));
        H_max = H0 * std::max(d, 3.0);
    }
    FluxTable t;
    const auto n = static_cast<std::size_t>(g.knots);
    t.i_knots.resize(n);
    t.lambda_knots.resize(n);
    t.slopes.resize(n);
    // Knots are spaced evenly in H from 0, so knot 0 is the origin validate requires. Example:
    // knots = 8 gives a step of H_max/7.
    for (std::size_t j = 0; j < n; ++j) {
        const double H = static_cast<double>(j) * H_max / static_cast<double>(n - 1);
        const double th = std::tanh(H / H0);
        const double M = Ms * th;
        t.lambda_knots[j] = (H + M) * kMu0 * (g.Ae * g.N);
        t.i_knots[j] = ((H + M) * g.lg + H * g.le) / g.N;
        // The slope dλ/di comes from the core's differential reluctance in series with the gap's.
        const double mu_d = kMu0 * ((1.0 - th * th) * (g.mu_r0 - 1.0) + 1.0);
        t.slopes[j] = g.N * g.N * g.Ae / (g.le / mu_d + g.lg / kMu0);
    }
    // Air-core tail: setting μ_d = μ0 in the slope formula gives N²·μ0·Ae/(le + lg).
    t.tail_slope = g.N * g.N * kMu0 * g.Ae / (g.lg + g.le);
    // The computed slopes must pass full validation before limiting.
    t.validate(context, true);
    t.limit_slopes();
    return t;
}

// ---------------------------------------------------------------- Jiles-Atherton core

void JilesAthertonParams::validate(std::string_view context) const {
    // Ae, le and lg use the same unit-slip bounds as the gapped core.
    if (!positive_whole(N)) throw_parameter_error(context, "N", N, "turns must be a positive integer");
    if (!(Ae > 0.0 && Ae <= 0.01))
        throw_parameter_error(context, "Ae", Ae, "core area must be in (0, 100 cm\xC2\xB2] \xE2\x80\x94 mm\xC2\xB2 typed as m\xC2\xB2?");
    if (!(le > 0.0 && le <= 10.0))
        throw_parameter_error(context, "le", le, "path length must be in (0, 10 m] \xE2\x80\x94 mm typed as m?");
    if (!(lg >= 0.0 && lg <= le)) throw_parameter_error(context, "lg", lg, "gap must be in [0, le]");
    if (!positive_finite(Ms)) throw_parameter_error(context, "Ms", Ms, "saturation magnetisation must be > 0");
    if (!positive_finite(a)) throw_parameter_error(context, "a", a, "anhysteretic shape parameter must be > 0");
    if (!(std::isfinite(k) && k >= 0.0)) throw_parameter_error(context, "k", k, "pinning coefficient must be >= 0");
    if (!(c >= 0.0 && c <= 1.0)) throw_parameter_error(context, "c", c, "reversibility must be in [0, 1]");
    if (!(std::isfinite(alpha) && alpha >= 0.0))
        throw_parameter_error(context, "alpha", alpha, "mean-field coupling must be >= 0");
    // The anhysteretic slope at the origin is (Ms/3a)/(1 − α·Ms/3a), because L'(0) = 1/3. With
    // α·Ms >= 3a it becomes infinite or negative.
    if (alpha * Ms >= 3.0 * a)
        throw_parameter_error(context, "alpha", alpha,
                              "alpha\xC2\xB7Ms >= 3a: the anhysteretic slope at the origin is negative \xE2\x80\x94 "
                              "this parameter set is not a soft magnet");
    if (substeps_min < 1 || substeps_min > 1024)
        throw_parameter_error(context, "substeps_min", substeps_min, "must be in [1, 1024]");
    if (!(std::fabs(M0) <= Ms)) throw_parameter_error(context, "M0", M0, "|M0| must not exceed Ms");
    if (!(substep_frac > 0.0 && substep_frac <= 1.0))
        throw_parameter_error(context, "substep_frac", substep_frac, "must be in (0, 1]");
}

namespace {

// Langevin function coth x − 1/x and its derivative; the series about 0 where the closed forms cancel.
void langevin(double x, double& L, double& dL) noexcept {
    const double ax = std::fabs(x);
    if (ax < 0.3) {
        const double x2 = x * x;
        L = x * (1.0 / 3 + x2 * (-1.0 / 45 + x2 * (2.0 / 945 + x2 * (-1.0 / 4725 + x2 * (2.0 / 93555 +
            x2 * (-1382.0 / 638512875 + x2 * (4.0 / 18243225 + x2 * (-3617.0 / 162820783125))))))));
        dL = 1.0 / 3 + x2 * (-3.0 / 45 + x2 * (10.0 / 945 + x2 * (-7.0 / 4725 + x2 * (18.0 / 93555 +
             x2 * (-15202.0 / 638512875 + x2 * (52.0 / 18243225 + x2 * (-54255.0 / 162820783125)))))));
        return;
    }
    // Above |x| = 30, coth x equals ±1 in double precision and 1/sinh²x is negligible.
    if (ax > 30.0) {
        L = (x > 0 ? 1.0 : -1.0) - 1.0 / x;
        dL = 1.0 / (x * x);
        return;
    }
    const double sh = std::sinh(x);
    L = 1.0 / std::tanh(x) - 1.0 / x;
    dL = 1.0 / (x * x) - 1.0 / (sh * sh);
}

}  // namespace

// Slope of the magnetisation ODE at (H, M) for a sweep in direction ±1. The irreversible part is t
// = (M_an − M)/(k·direction − α·(M_an − M)). It applies only when M lags M_an in the sweep
// direction, is clipped at 0, and is set to 0 when its denominator is below max(k·1e-6, 1e-9). The
// reversible part is c·dMan/(1 − c·α·dMan), where dMan is dM_an/dHe. The blended result is never
// negative.
double JilesAthertonCore::dM_dH(const Material& m, double H, double M, double direction) noexcept {
    const double He = H + m.alpha * M;
    const double x = m.a > 0.0 ? He / m.a : 0.0;
    double L = 0.0, dL = 0.0;
    langevin(x, L, dL);
    const double M_an = m.Ms * L;
    const double dMan = m.a > 0.0 ? (m.Ms / m.a) * dL : 0.0;
    double t = 0.0;
    const double r = M_an - M;
    if (r * direction > 0.0) {
        const double q = m.k * direction - m.alpha * r;
        t = std::fabs(q) >= std::max(m.k * 1e-6, 1e-9) ? r / q : 0.0;
        t = std::max(t, 0.0);
    }
    const double w = 1.0 - m.c * m.alpha * dMan;
    const double rev = std::fabs(w) > 1e-12 ? m.c * dMan / w : m.c * dMan;
    return std::max((1.0 - m.c) * t + rev, 0.0);
}

// Integrates dM_dH from the stored (s.H, s.M) to H in s.substeps classical RK4 steps, keeping the
// stored direction and leaving s unchanged. If H equals s.H, s.M is returned. M is clamped to ±Ms
// after each step. Each step's start is recomputed from s.H rather than summed, so rounding does
// not drift. dMdH, when given, receives the ODE slope at the end point.
double JilesAthertonCore::magnetisation(const Params& p, const State& s, double H, double* dMdH) noexcept {
    const Material m = p.material();
    const double dir = s.direction >= 0.0 ? 1.0 : -1.0;
    double M = s.M;
    if (H != s.H) {
        const int n = std::max(s.substeps, 1);
        const double g = (H - s.H) / n;
        double h = s.H;
        for (int j = 0; j < n; ++j) {
            const double k1 = dM_dH(m, h, M, dir);
            const double k2 = dM_dH(m, h + 0.5 * g, M + 0.5 * g * k1, dir);
            const double k3 = dM_dH(m, h + 0.5 * g, M + 0.5 * g * k2, dir);
            const double k4 = dM_dH(m, h + g, M + g * k3, dir);
            M += g / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
            M = std::min(std::max(M, -m.Ms), m.Ms);
            h = s.H + (j + 1) * g;
        }
    }
    if (dMdH != nullptr) *dMdH = dM_dH(m, H, M, dir);
    return M;
}

// Solves current(H, M(H)) = i for H, starting from the stored field, by bracketing and then a
// safeguarded Newton iteration. The current law is the same Ampère relation as for the gapped
// core.
JilesAthertonCore::Evaluation JilesAthertonCore::evaluate(const Params& p, const State& s, double i) noexcept {
    const double N = p.N, lg = p.lg, le = p.le;
    auto current = [&](double H, double M) { return ((H + M) * lg + H * le) / N; };
    auto residual = [&](double H) { return current(H, magnetisation(p, s, H)) - i; };

    const double Hs = s.H;
    const double i0 = current(Hs, s.M);
    const bool falling = i < i0;
    // The first bracket width is the field a bare path of length le would need for the change in
    // current, plus 1e-9 so that a zero change still opens the bracket. The far end then doubles
    // its distance from s.H, up to 60 times, until the two residuals differ in sign.
    const double b = std::fabs(i - i0) * N / std::max(le, 1e-12) + 1e-9;
    double lo = falling ? Hs - b : Hs;
    double hi = falling ? Hs : Hs + b;
    double r_lo = residual(lo), r_hi = residual(hi);
    for (int e = 0; e < 60 && ((r_lo > 0) == (r_hi > 0)) && r_lo != 0 && r_hi != 0; ++e) {
        if (falling) {
            lo = Hs - 2.0 * (Hs - lo);
            r_lo = residual(lo);
        } else {
            hi = Hs + 2.0 * (hi - Hs);
            r_hi = residual(hi);
        }
    }

    // Newton starts at the far end and uses di/dH = ((1 + dM/dH)·lg + le)/N. A step that leaves
    // the open bracket is replaced by bisection. The bracket end whose residual has w's sign then
    // moves to w.
    double w = falling ? lo : hi;
    double dMdH = 0.0;
    double r_w = current(w, magnetisation(p, s, w, &dMdH)) - i;
    // Relative current tolerance of 1e-13. The loop also stops after 60 iterations or when the
    // bracket shrinks to rounding width.
    const double tol = (std::fabs(i0) + std::fabs(i) + 1e-9) * 1e-13;
    for (int it = 0; it < 60 && std::fabs(r_w) > tol; ++it) {
        w -= r_w / (((1.0 + dMdH) * lg + le) / N);
        if (!(w > lo && w < hi)) w = 0.5 * (lo + hi);
        r_w = current(w, magnetisation(p, s, w, &dMdH)) - i;
        if ((r_w > 0) != (r_lo > 0) && r_w != 0 && r_lo != 0) {
            hi = w;
        } else {
            lo = w;
            r_lo = r_w;
        }
        if (hi - lo <= (std::fabs(w) + 1.0) * 1e-15) break;
    }

    Evaluation ev;
    ev.H = w;
    ev.M = magnetisation(p, s, w);
    ev.lambda = N * p.Ae * kMu0 * (ev.M + ev.H);
    // Central difference of the path-integrated M, with step 1e-6·(|w − s.H| + a), clipped at 0.
    const double d = (std::fabs(w - Hs) + p.a) * 1e-6;
    ev.dM_dH = std::max((magnetisation(p, s, w + d) - magnetisation(p, s, w - d)) / (2.0 * d), 0.0);
    // L = dλ/di = (dλ/dH)/(di/dH) = N²·Ae·μ0·(1 + χ)/((1 + χ)·lg + le), where χ = dM/dH.
    ev.L = N * N * p.Ae * kMu0 * (1.0 + ev.dM_dH) / ((1.0 + ev.dM_dH) * lg + le);
    return ev;
}

// Commits an evaluation: the stored H and M become the evaluated ones. The direction follows the
// sign of the field change and is kept when the change is zero. The substep count for the next
// integration is ceil(2·|ΔH|/(substep_frac·a)), held within [max(substeps_min, 1), kMaxSubsteps],
// and NaN takes the lower bound. Example: ΔH = 50, a = 100 and substep_frac = 0.5 give 2.
void JilesAthertonCore::advance(const Params& p, State& s, const Evaluation& ev) noexcept {
    const double dH = ev.H - s.H;
    if (dH > 0.0) s.direction = 1.0;
    else if (dH < 0.0) s.direction = -1.0;
    const double lower = std::max(p.substeps_min, 1);
    double n = std::ceil(2.0 * std::fabs(dH) / std::max(1e-12, p.substep_frac * p.a));
    if (std::isnan(n)) n = lower;
    n = std::max(std::min(n, static_cast<double>(kMaxSubsteps)), lower);
    s.substeps = static_cast<std::int32_t>(n);
    s.H = ev.H;
    s.M = ev.M;
}

// ---------------------------------------------------------------- saturable inductor record

double saturable_flux_linkage(double i, const pwl::SaturableInductorParams& rec) noexcept {
    // Uses the flux table when one is set. Otherwise it uses the arctangent law, whose slope is
    // L_0 at zero current and tends to L_residual well beyond I_sat. The core pointer is not
    // consulted here.
    if (rec.flux_table) return rec.flux_table->evaluate(i).first;
    return (rec.L_0 - rec.L_residual) * rec.I_sat * std::atan(i / rec.I_sat) + rec.L_residual * i;
}

// Chooses the law from the record: the Jiles-Atherton core first, using the caller's state, then
// the flux table, then the arctangent law. In the last case L = (L_0 − L_residual)/(1 +
// (i/I_sat)²) + L_residual. Example: L_0 = 1 mH, L_residual = 0.1 mH and i = I_sat give 0.55 mH.
std::pair<double, double> saturable_flux_and_inductance(const pwl::SaturableInductorParams& rec,
                                                        const JilesAthertonCore::State& state, double i) noexcept {
    if (rec.core) {
        const JilesAthertonCore::Evaluation ev = JilesAthertonCore::evaluate(*rec.core, state, i);
        return {ev.lambda, ev.L};
    }
    if (rec.flux_table) return rec.flux_table->evaluate(i);
    const double u = i / rec.I_sat;
    return {saturable_flux_linkage(i, rec), (rec.L_0 - rec.L_residual) / (1.0 + u * u) + rec.L_residual};
}

}  // namespace models
