// Builder operations for transformers and magnetic devices: the ideal transformer, coupled linear inductors
// (two-winding, N-winding, coupling of existing inductors), the saturable inductors of every kind and the
// saturable transformer composed of them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "circuit/builder.hpp"

namespace builder {

using topology::BranchKind;

namespace {

// get_or_create_node maps two names to one node exactly when they are equal or both name ground.
bool same_node(std::string_view a, std::string_view b) noexcept {
    // Equal spellings, or two different spellings of ground, count as one node. So a winding wired
    // between two ground aliases is caught as shorted, just like one wired between the same name
    // twice.
    return a == b || (is_ground_name(a) && is_ground_name(b));
}

// NaN and both infinities fail std::isfinite and raise std::invalid_argument naming the operation,
// the component and the argument. Finite values, including zero and negatives, pass and are left
// to the caller's own range checks.
void check_finite(std::string_view op, std::string_view name, std::string_view arg, double v) {
    if (!std::isfinite(v))
        throw std::invalid_argument(fmt::format("{}(\"{}\"): {} must be finite (got {}).", op, name, arg, v));
}

// True only for finite whole numbers above zero. 3.0 passes; 2.5 fails because floor gives 2; 0
// and NaN fail the comparison. Infinity is rejected by isfinite before floor, which would return
// it unchanged.
bool positive_whole(double v) noexcept { return std::isfinite(v) && v > 0.0 && v == std::floor(v); }

// The windings' inductance matrix: M_jm = sqrt(L_j·L_m)·k[min][max] clamped to [0, 1], 1 where not given.
std::vector<double> winding_matrix(const std::vector<double>& L, const std::vector<std::vector<double>>& k_matrix) {
    // n comes from L alone; k_matrix may be shorter or ragged and is read only where its rows
    // reach.
    const std::size_t n = L.size();
    // Only the upper triangle is read: kappa(2, 0) looks at k_matrix[0][2]. An out-of-range entry
    // yields 1, and a given value is clamped, so 1.3 becomes 1 and -0.2 becomes 0.
    auto kappa = [&](std::size_t j, std::size_t m) {
        const std::size_t r = std::min(j, m), c = std::max(j, m);
        if (r < k_matrix.size() && c < k_matrix[r].size()) return std::clamp(k_matrix[r][c], 0.0, 1.0);
        return 1.0;
    };
    // Row-major n×n storage: entry (j, m) sits at j·n + m. Example: L = {4e-3, 1e-3} with k[0][1]
    // = 0.5 puts sqrt(4e-6)·0.5 = 1e-3 at (0, 1) and (1, 0), and 4e-3 and 1e-3 on the diagonal.
    std::vector<double> M(n * n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t m = 0; m < n; ++m) M[j * n + m] = j == m ? L[j] : std::sqrt(L[j] * L[m]) * kappa(j, m);
    return M;
}

// The record of a gapped-core inductor: its table (built and checked under `context`) and the summary
// values I_sat (core field at 2·H0), L_0 (first slope) and L_residual (air-core tail).
pwl::SaturableInductorParams gapped_core_record(std::string_view context, const models::GappedCoreGeometry& g) {
    // The table is built and its geometry checked first, with any error carrying `context`. The
    // table is shared and const, so copies of the record point at one table.
    auto table = std::make_shared<const models::FluxTable>(models::flux_table_from_gapped_core(g, context));
    // Ms = B_sat/μ0 is the saturation magnetisation. H0 = Ms/(mu_r0 − 1) is the field scale set by
    // the initial relative permeability.
    const double Ms = g.B_sat / models::kMu0;
    const double H0 = Ms / (g.mu_r0 - 1.0);
    pwl::SaturableInductorParams rec;
    // Ampère's law around core and gap gives N·I = H_core·le + H_gap·lg. The core field is 2·H0,
    // and the gap field is that field plus the magnetisation tanh(2)·Ms; dividing by the N turns
    // gives the current.
    rec.I_sat = ((std::tanh(2.0) * Ms + 2.0 * H0) * g.lg + 2.0 * H0 * g.le) / g.N;
    // An empty slope list yields L_0 = 0 rather than reading past the end.
    rec.L_0 = table->slopes.empty() ? 0.0 : table->slopes.front();
    // The tail slope is the incremental inductance beyond the last knot, recorded as the air-core
    // value.
    rec.L_residual = table->tail_slope;
    rec.flux_table = std::move(table);
    return rec;
}

// The automatic sweep limit (H_max = 0).
models::GappedCoreGeometry gapped_geometry(double N, double Ae, double le, double lg, double mu_r0, double B_sat,
                                           std::uint64_t knots) {
    return models::GappedCoreGeometry{N, Ae, le, lg, mu_r0, B_sat, 0.0, knots};
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

void CircuitBuilder::check_ideal_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                             std::string_view s_from, std::string_view s_to, double n) const {
    // The test is a negated conjunction, so NaN, which fails every comparison, is rejected along
    // with zero, negatives and infinity.
    if (!(n > 0.0 && std::isfinite(n)))
        throw std::invalid_argument(fmt::format(
            "add_ideal_transformer(\"{}\"): turns ratio n = N_s/N_p must be a positive finite number (got {}). "
            "Reverse the secondary terminals for a polarity flip rather than passing a negative ratio.",
            name, n));
    // same_node treats ground aliases as one node, so two spellings of ground are refused here
    // too.
    if (same_node(p_from, p_to))
        throw std::invalid_argument(fmt::format(
            "add_ideal_transformer(\"{}\"): primary terminals are the same node '{}' \xE2\x80\x94 the primary would "
            "see zero voltage and the secondary would be pinned to zero.",
            name, p_from));
    // Both terminal checks throw before any node or branch exists.
    if (same_node(s_from, s_to))
        throw std::invalid_argument(
            fmt::format("add_ideal_transformer(\"{}\"): secondary terminals are the same node '{}'.", name, s_from));
}

void CircuitBuilder::create_ideal_transformer(std::string_view name, std::string_view p_from, std::string_view p_to,
                                              std::string_view s_from, std::string_view s_to, double n) {
    // get_or_create_node is called for each name; a name already in use gives back its existing
    // node.
    const std::int32_t pf = get_or_create_node(p_from), pt = get_or_create_node(p_to);
    const std::int32_t sf = get_or_create_node(s_from), st = get_or_create_node(s_to);
    // The transformer is stored as a Source-kind branch across the secondary nodes. Its pool entry
    // also holds the primary node pair and the ratio n. Nothing is checked here, so callers run
    // check_ideal_transformer and require_free_branch_name first.
    pool_.add_ideal_transformer(add_branch(name, sf, st, BranchKind::Source), pf, pt, n);
}

// Returns the branch id so the caller can record couplings against it. Like
// create_ideal_transformer, it performs no checks of its own.
std::int32_t CircuitBuilder::create_inductor(std::string_view name, std::string_view from, std::string_view to,
                                             double L) {
    const std::int32_t a = get_or_create_node(from), b = get_or_create_node(to);
    const std::int32_t id = add_branch(name, a, b, BranchKind::PassiveLinear);
    pool_.add_inductor(id, L);
    return id;
}

// Every saturable inductor kind, and the magnetising branch of the saturable transformer, is added
// here as a Nonlinear branch, with the record handed to the pool.
void CircuitBuilder::register_saturable_inductor(std::string_view name, std::string_view n_pos,
                                                 std::string_view n_neg, const pwl::SaturableInductorParams& record) {
    const std::int32_t a = get_or_create_node(n_pos), b = get_or_create_node(n_neg);
    pool_.add_saturable_inductor(add_branch(name, a, b, BranchKind::Nonlinear), record);
}

// ---------------------------------------------------------------- ideal and linear transformers

CircuitBuilder& CircuitBuilder::add_ideal_transformer(std::string_view name, std::string_view p_from,
                                                      std::string_view p_to, std::string_view s_from,
                                                      std::string_view s_to, double n) {
    static constexpr std::string_view op = "add_ideal_transformer";
    // All checks run before any mutation, with require_free_branch_name last before creation. A
    // rejected call therefore leaves nodes and branches unchanged.
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {p_from, p_to, s_from, s_to});
    check_ideal_transformer(name, p_from, p_to, s_from, s_to, n);
    require_free_branch_name(name);
    create_ideal_transformer(name, p_from, p_to, s_from, s_to, n);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_transformer(std::string_view name, std::string_view p_from,
                                                std::string_view p_to, std::string_view s_from,
                                                std::string_view s_to, double L_p, double L_s, double k) {
    // Unlike add_inductor_coupling, this method accepts k above 1 and leaves it to the clamp in
    // the mutual term.
    static constexpr std::string_view op = "add_transformer";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {p_from, p_to, s_from, s_to});
    // NaN fails this test; infinities pass it and are caught by check_finite below.
    if (!(L_p > 0.0 && L_s > 0.0))
        throw std::invalid_argument(fmt::format(
            "add_transformer(\"{}\"): L_p and L_s must be > 0 (got L_p={}, L_s={}); the mutual term "
            "M = k\xC2\xB7sqrt(L_p\xC2\xB7L_s) is NaN for non-positive inductances.",
            name, L_p, L_s));
    check_finite(op, name, "L_p", L_p);
    check_finite(op, name, "L_s", L_s);
    check_finite(op, name, "k", k);
    // The mutual term clamps k into [0, 1]: k above 1 is full coupling, but a negative k would silently leave the
    // windings uncoupled.
    if (k < 0.0)
        throw std::invalid_argument(fmt::format(
            "add_transformer(\"{}\"): k must be >= 0 (got {}); reverse one winding for a negative coupling.", name,
            k));
    // The windings become branches with the .p and .s suffixes. Both names are checked before any
    // node is created, so a name clash leaves the circuit untouched.
    const std::string p = suffixed(name, ".p"), s = suffixed(name, ".s");
    require_free_branch_names({p, s});
    const std::int32_t pf = get_or_create_node(p_from), pt = get_or_create_node(p_to);
    const std::int32_t sf = get_or_create_node(s_from), st = get_or_create_node(s_to);
    // Each winding is a plain inductor branch, and the coupling below refers to the two by branch
    // id.
    const std::int32_t a = add_branch(p, pf, pt, BranchKind::PassiveLinear);
    pool_.add_inductor(a, L_p);
    const std::int32_t b = add_branch(s, sf, st, BranchKind::PassiveLinear);
    pool_.add_inductor(b, L_s);
    // The coupling stores both ids, both inductances and k as given.
    pool_.add_inductor_coupling({a, b, L_p, L_s, k});
    return *this;
}

CircuitBuilder& CircuitBuilder::add_inductor_coupling(std::string_view name_a, std::string_view name_b, double k) {
    // k is checked before the names are looked up, and NaN fails the negated test. Here k above 1
    // is rejected, not clamped.
    require_idle("add_inductor_coupling");
    if (!(k >= 0.0 && k <= 1.0))
        throw std::invalid_argument(fmt::format(
            "add_inductor_coupling(\"{}\", \"{}\"): k must be in [0, 1] (got {}); reverse one winding for a "
            "negative coupling.",
            name_a, name_b, k));
    const std::int32_t a = branch_id_of(name_a), b = branch_id_of(name_b);
    // Two names that resolve to the same branch are refused.
    if (a == b)
        throw std::invalid_argument(
            fmt::format("add_inductor_coupling(\"{}\"): an inductor cannot be coupled to itself.", name_a));
    double L[2] = {0.0, 0.0};
    const std::int32_t ids[2] = {a, b};
    const std::string_view names[2] = {name_a, name_b};
    for (int j = 0; j < 2; ++j) {
        // Only branches stored as plain linear inductors qualify; anything else throws. The
        // inductance is read from the pool, so the coupling uses the L the inductor was added
        // with.
        if (!pool_.contains(ids[j]) || pool_.kind_of(ids[j]) != pwl::StoredKind::Inductor)
            throw std::invalid_argument(fmt::format(
                "add_inductor_coupling: '{}' is not a linear inductor. Only plain inductors can be magnetically "
                "coupled through this API; for a saturating core use the saturable transformer.",
                names[j]));
        L[j] = pool_.inductor_params(ids[j]).L;
        // The mutual inductance k·sqrt(L_a·L_b) is NaN for a negative inductance.
        if (!(L[j] > 0.0))
            throw std::invalid_argument(fmt::format(
                "add_inductor_coupling(\"{}\", \"{}\"): '{}' has L = {}; coupled inductances must be > 0, since the "
                "mutual term k\xC2\xB7sqrt(L_a\xC2\xB7L_b) is NaN otherwise.",
                name_a, name_b, names[j], L[j]));
    }
    const pwl::InductorCoupling coupling{a, b, L[0], L[1], k};
    const std::vector<pwl::InductorCoupling>& existing = pool_.inductor_couplings;
    // The lookup ignores order: A–B and B–A match the same stored coupling.
    auto coupling_of = [&](std::int32_t x, std::int32_t y) {
        return std::find_if(existing.begin(), existing.end(), [&](const pwl::InductorCoupling& c) {
            return (c.branch_a == x && c.branch_b == y) || (c.branch_a == y && c.branch_b == x);
        });
    };
    auto coupled = [&](std::int32_t x, std::int32_t y) { return coupling_of(x, y) != existing.end(); };
    // A pair that is already coupled is refused, and the message shows the existing k.
    if (const auto twin = coupling_of(a, b); twin != existing.end())
        throw std::invalid_argument(fmt::format(
            "add_inductor_coupling(\"{}\", \"{}\"): these inductors are already coupled (k = {}); a second "
            "coupling would add its mutual inductance to the first. Give the pair one coupling.",
            name_a, name_b, twin->k));
    // The inductors coupled pair-wise with each other and with both of this pair: a set whose every mutual
    // inductance is given, so that its matrix is final. A pair never coupled may still be coupled later, so a
    // set with gaps is not judged here.
    std::vector<std::int32_t> set{a, b};
    // Greedy growth over the stored couplings: a candidate joins only if it is coupled to every
    // member gathered so far. Example: with A–C, B–C and C–D stored and A–B being added, C joins
    // but D does not, since D has no coupling to A. A and B start the set because their coupling
    // is not stored yet.
    for (const pwl::InductorCoupling& c : existing)
        for (const std::int32_t cand : {c.branch_a, c.branch_b})
            if (std::find(set.begin(), set.end(), cand) == set.end() &&
                std::all_of(set.begin(), set.end(), [&](std::int32_t m) { return coupled(m, cand); }))
                set.push_back(cand);
    // The matrix is built from a copy that holds the new coupling, so the check sees it while the
    // pool does not.
    std::vector<pwl::InductorCoupling> with_this = existing;
    with_this.push_back(coupling);
    // The matrix covers only the gathered set. Passing true to the check accepts a semi-definite
    // matrix, as with perfect coupling.
    const std::vector<double> M = models::coupled_inductance_matrix(pool_, set, with_this);
    std::string members;
    // Builds the member list for the message, e.g. 'A', 'B', 'C'.
    for (std::int32_t id : set) members += fmt::format("{}'{}'", members.empty() ? "" : ", ", name_of(id));
    models::require_realisable_inductance(
        fmt::format("add_inductor_coupling(\"{}\", \"{}\") (coupled set {})", name_a, name_b, members), M,
        set.size(), true);
    // The coupling is committed only after the check passes; a throw leaves the pool's couplings
    // unchanged.
    pool_.add_inductor_coupling(coupling);
    return *this;
}

double CircuitBuilder::multi_winding_min_pivot(const std::vector<double>& L,
                                               const std::vector<std::vector<double>>& k_matrix) {
    // The largest winding inductance is the scale passed to the pivot test; an empty L leaves it
    // at 0.
    double s = 0.0;
    for (double v : L) s = std::max(s, v);
    // Builds the same matrix that add_multi_winding_transformer checks, with missing k entries
    // taken as 1, and hands it to models::inductance_min_pivot. No builder state is read.
    return models::inductance_min_pivot(winding_matrix(L, k_matrix), L.size(), s, false);
}

CircuitBuilder& CircuitBuilder::add_multi_winding_transformer(std::string_view name,
                                                              const std::vector<Winding>& windings,
                                                              const std::vector<std::vector<double>>& k_matrix) {
    static constexpr std::string_view op = "add_multi_winding_transformer";
    require_idle(op);
    check_name(op, "the component name", name);
    // Node names are checked before the winding count, so a bad name is reported first.
    for (const Winding& w : windings) check_node_names(op, {w.from, w.to});
    const std::size_t n = windings.size();
    if (n < 2)
        throw std::invalid_argument(fmt::format(
            "add_multi_winding_transformer(\"{}\"): a transformer has at least 2 windings (got {}).", name, n));
    std::vector<double> L;
    L.reserve(n);
    // Each inductance must be finite and positive. L collects them in winding order.
    for (const Winding& w : windings) {
        if (!(std::isfinite(w.L) && w.L > 0.0))
            throw std::invalid_argument(fmt::format(
                "add_multi_winding_transformer(\"{}\"): every winding inductance must be > 0 (got {}); pair-wise "
                "couplings use sqrt(L_i\xC2\xB7L_j), which is NaN for non-positive L.",
                name, w.L));
        L.push_back(w.L);
    }
    // Only upper-triangle entries that exist are range-checked. The bounds come from both n and
    // each row's length, so ragged rows are never read past their end.
    for (std::size_t i = 0; i < n && i < k_matrix.size(); ++i) {
        for (std::size_t j = i + 1; j < n && j < k_matrix[i].size(); ++j) {
            const double d = k_matrix[i][j];
            if (!(d >= 0.0 && d <= 1.0))
                throw std::invalid_argument(fmt::format(
                    "add_multi_winding_transformer(\"{}\"): k[{}][{}] = {} is outside [0, 1]; reverse a winding for "
                    "a negative coupling.",
                    name, i, j, d));
            // The mirrored entry is compared only where it exists and is non-zero. Example:
            // k[0][1] = 0.5 passes with k[1][0] = 0.5 or 0, but throws with k[1][0] = 0.4.
            if (j < k_matrix.size() && i < k_matrix[j].size()) {
                const double e = k_matrix[j][i];
                // A zero below the diagonal counts as not given.
                if (e != 0.0 && !(std::fabs(e - d) <= 1e-12))
                    throw std::invalid_argument(fmt::format(
                        "add_multi_winding_transformer(\"{}\"): the coupling matrix is not symmetric at ({}, {}): {} "
                        "vs {}.",
                        name, i, j, d, e));
            }
        }
    }
    // A matrix gives every pair above the diagonal, or nothing at all: a missing entry would couple its pair
    // with k = 1 without a word.
    if (!k_matrix.empty())
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (i >= k_matrix.size() || k_matrix[i].size() < n)
                throw std::invalid_argument(fmt::format(
                    "add_multi_winding_transformer(\"{}\"): k_matrix gives no k[{}][{}] (row {} has {} entries); "
                    "give k for every pair of the {} windings, or no matrix at all for k = 1 everywhere \xE2\x80\x94 "
                    "a missing entry would couple its pair with k = 1 without a word.",
                    name, i, n - 1, i, i < k_matrix.size() ? k_matrix[i].size() : 0, n));
    // Semi-definite, as for add_transformer and add_inductor_coupling: perfect coupling (k = 1, the default)
    // is realisable and runs.
    models::require_realisable_inductance(fmt::format("add_multi_winding_transformer(\"{}\")", name),
                                          winding_matrix(L, k_matrix), n, true);
    // Branch names are name.w0, name.w1 and so on, all checked before the first inductor is
    // created.
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t h = 0; h < n; ++h) {
        names.push_back(fmt::format("{}.w{}", name, h));
        require_free_branch_name(names.back());
    }
    std::vector<std::int32_t> ids;
    ids.reserve(n);
    // Windings become plain inductor branches in input order, so ids[h] matches windings[h] and
    // L[h].
    for (std::size_t h = 0; h < n; ++h) ids.push_back(create_inductor(names[h], windings[h].from, windings[h].to, L[h]));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            // With no matrix, every pair takes k = 1. When a matrix is given, the completeness
            // check above guarantees an entry for every pair.
            const double k = (i < k_matrix.size() && j < k_matrix[i].size()) ? k_matrix[i][j] : 1.0;
            // There is one coupling per pair, n·(n − 1)/2 in all: three windings give 0–1, 0–2 and
            // 1–2.
            pool_.add_inductor_coupling({ids[i], ids[j], L[i], L[j], k});
        }
    return *this;
}

// ---------------------------------------------------------------- saturable inductors

CircuitBuilder& CircuitBuilder::add_saturable_inductor(std::string_view name, std::string_view n_pos,
                                                       std::string_view n_neg, double L_0, double I_sat,
                                                       double L_residual) {
    static constexpr std::string_view op = "add_saturable_inductor";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {n_pos, n_neg});
    // NaN fails this test; positive infinity passes it and is caught by check_finite just below.
    if (!(I_sat > 0.0))
        throw std::invalid_argument(fmt::format(
            "add_saturable_inductor(\"{}\"): I_sat must be > 0 (got {}); the saturation ratio i_L/I_sat divides by "
            "zero otherwise and yields NaN.",
            name, I_sat));
    check_finite(op, name, "I_sat", I_sat);
    check_finite(op, name, "L_0", L_0);
    check_finite(op, name, "L_residual", L_residual);
    // Zero and negative L_0 are checked separately, each with its own message. A NaN L_0 never
    // gets here, because check_finite has already thrown.
    if (L_0 == 0.0)
        throw std::invalid_argument(fmt::format(
            "add_saturable_inductor(\"{}\"): L_0 must be non-zero (got 0); the branch equation v = d\xCE\xBB/dt "
            "cannot hold a current through an inductance of zero.",
            name));
    // λ(i) blends L_0 at small currents into L_residual at large ones: a negative end is a negative incremental
    // inductance, which stores energy by releasing it, so the run grows without bound.
    if (L_0 < 0.0)
        throw std::invalid_argument(fmt::format(
            "add_saturable_inductor(\"{}\"): L_0 must be > 0 (got {}); a negative inductance returns more energy "
            "than it stores and the run grows without bound.",
            name, L_0));
    // L_residual = 0 is accepted, so the incremental inductance may tend to zero at large
    // currents.
    if (L_residual < 0.0)
        throw std::invalid_argument(fmt::format(
            "add_saturable_inductor(\"{}\"): L_residual must be >= 0 (got {}); the incremental inductance tends to "
            "L_residual at large currents, and a negative one makes the run grow without bound.",
            name, L_residual));
    require_free_branch_name(name);
    // The record holds the three values plus two trailing members set to null; this call attaches
    // neither a table nor a core.
    register_saturable_inductor(name, n_pos, n_neg, {L_0, I_sat, L_residual, nullptr, nullptr});
    return *this;
}

CircuitBuilder& CircuitBuilder::add_saturable_inductor_table(std::string_view name, std::string_view n_pos,
                                                             std::string_view n_neg,
                                                             const std::vector<double>& i_knots,
                                                             const std::vector<double>& lambda_knots) {
    static constexpr std::string_view op = "add_saturable_inductor_table";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {n_pos, n_neg});
    const std::string context = fmt::format("add_saturable_inductor_table(\"{}\")", name);
    // The table constructor checks the knots and reports under `context`. It runs before the name
    // check, so bad data is reported ahead of a name clash.
    auto table = std::make_shared<const models::FluxTable>(i_knots, lambda_knots, context, 0.0, 0.0);
    require_free_branch_name(name);
    pwl::SaturableInductorParams rec;
    // The summary values are read off the table: L_0 is the first segment's slope, I_sat the last
    // current knot and L_residual the slope beyond the table.
    rec.L_0 = table->slopes.empty() ? 0.0 : table->slopes.front();
    rec.I_sat = table->i_knots.back();
    rec.L_residual = table->tail_slope;
    rec.flux_table = std::move(table);
    register_saturable_inductor(name, n_pos, n_neg, rec);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_gapped_core_inductor(std::string_view name, std::string_view n_pos,
                                                         std::string_view n_neg, double N, double Ae, double le,
                                                         double lg, double mu_r0, double B_sat,
                                                         std::uint64_t knots) {
    static constexpr std::string_view op = "add_gapped_core_inductor";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {n_pos, n_neg});
    // The record is built and the geometry checked before the name check, so nothing is created if
    // either throws.
    const pwl::SaturableInductorParams rec =
        gapped_core_record(fmt::format("add_gapped_core_inductor(\"{}\")", name),
                           gapped_geometry(N, Ae, le, lg, mu_r0, B_sat, knots));
    require_free_branch_name(name);
    register_saturable_inductor(name, n_pos, n_neg, rec);
    return *this;
}

CircuitBuilder& CircuitBuilder::add_hysteretic_core_inductor(std::string_view name, std::string_view from_node,
                                                             std::string_view to_node, double N, double Ae,
                                                             double le, double lg,
                                                             const models::JilesAthertonCore::Material& material,
                                                             std::int32_t substeps_min, double M0) {
    static constexpr std::string_view op = "add_hysteretic_core_inductor";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {from_node, to_node});
    auto core = std::make_shared<models::JilesAthertonCore::Params>(
        models::JilesAthertonCore::Params{N, Ae, le, lg, material.Ms, material.a, material.alpha, material.c,
                                          material.k, substeps_min, 0.25, M0});
    // validate reports under the call's context and runs before the name check, so bad parameters
    // create nothing.
    core->validate(fmt::format("add_hysteretic_core_inductor(\"{}\")", name));
    require_free_branch_name(name);
    // Small-signal summary: initial anhysteretic susceptibility, the inductance it gives, the air-core
    // inductance and the current at which the effective field reaches 3a.
    const double chi0 = material.Ms / (3.0 * material.a - material.alpha * material.Ms);
    // m = N²·Ae·μ0 is the common factor of every inductance below.
    const double m = N * N * Ae * models::kMu0;
    pwl::SaturableInductorParams rec;
    // The core has relative permeability 1 + chi0 in series with the gap: L_0 = m·(1 + chi0)/((1 +
    // chi0)·lg + le). With lg = 0 this reduces to μ0·(1 + chi0)·N²·Ae/le.
    rec.L_0 = m * (1.0 + chi0) / ((1.0 + chi0) * lg + le);
    // The same path with core permeability 1 gives m/(lg + le).
    rec.L_residual = m / (lg + le);
    // Ampère's law with a core field of 3a gives N·I = 3a·((1 + chi0)·lg + le). Example: N = 10,
    // le = 0.1, lg = 0 and a = 100 give I_sat = 3·100·0.1/10 = 3.
    rec.I_sat = 3.0 * material.a * ((1.0 + chi0) * lg + le) / N;
    rec.core = std::move(core);
    register_saturable_inductor(name, from_node, to_node, rec);
    return *this;
}

// ---------------------------------------------------------------- saturable transformer

CircuitBuilder& CircuitBuilder::add_saturable_transformer_n(std::string_view name, std::string_view p_from,
                                                            std::string_view p_to, double N_p, double L_leak_p,
                                                            const std::vector<SaturableSecondary>& secondaries,
                                                            double Ae, double le, double lg, double mu_r0,
                                                            double B_sat) {
    // The op name, and so the messages, are shared with the single-secondary wrapper.
    static constexpr std::string_view op = "add_saturable_transformer";
    require_idle(op);
    check_name(op, "the component name", name);
    check_node_names(op, {p_from, p_to});
    for (const SaturableSecondary& s : secondaries) check_node_names(op, {s.s_from, s.s_to});
    // N_p also sets the turns of the magnetising branch's gapped core and is the divisor of every
    // ratio.
    if (!positive_whole(N_p))
        throw std::invalid_argument(
            fmt::format("add_saturable_transformer(\"{}\"): N_p must be a positive integer (got {}).", name, N_p));
    if (secondaries.empty())
        throw std::invalid_argument(fmt::format(
            "add_saturable_transformer(\"{}\"): at least one secondary is needed; for a plain saturating choke use "
            "add_gapped_core_inductor.",
            name));
    // NaN fails this test. Zero means no primary leakage branch is made.
    if (!(L_leak_p >= 0.0))
        throw std::invalid_argument(fmt::format(
            "add_saturable_transformer(\"{}\"): primary leakage must be >= 0 (got {}).", name, L_leak_p));
    check_finite(op, name, "L_leak_p", L_leak_p);
    for (std::size_t k = 0; k < secondaries.size(); ++k) {
        const SaturableSecondary& s = secondaries[k];
        if (!positive_whole(s.N_s))
            throw std::invalid_argument(fmt::format(
                "add_saturable_transformer(\"{}\"): secondary {} turns must be a positive integer (got {}); reverse "
                "the terminals for a polarity flip.",
                name, k, s.N_s));
        if (!(s.L_leak_s >= 0.0))
            throw std::invalid_argument(fmt::format(
                "add_saturable_transformer(\"{}\"): secondary {} leakage must be >= 0 (got {}).", name, k, s.L_leak_s));
        check_finite(op, name, fmt::format("L_leak_s of secondary {}", k), s.L_leak_s);
    }

    // Names and the magnetising branch's record, all checked before anything exists.
    const std::string pm = fmt::format("{}.pm", name), lp = fmt::format("{}.lp", name);
    const std::string m = fmt::format("{}.m", name);
    // With primary leakage, the magnetising branch and every ideal-transformer primary sit between
    // the internal node name.pm and p_to, behind a leakage inductor from p_from. Without it, they
    // sit directly across p_from and p_to.
    const bool leak_p = L_leak_p > 0.0;
    const std::string_view mag_start = leak_p ? std::string_view(pm) : p_from;
    // The core record uses a fixed 128 knots and reports errors under the .m branch's name. Bad
    // geometry therefore throws before any name is checked.
    const pwl::SaturableInductorParams core = gapped_core_record(
        fmt::format("add_gapped_core_inductor(\"{}\")", m), gapped_geometry(N_p, Ae, le, lg, mu_r0, B_sat, 128));
    struct SecondaryNames {
        std::string xfmr, ls, sm;
    };
    std::vector<SecondaryNames> sec;
    sec.reserve(secondaries.size());
    // With one secondary, the ideal transformer takes the component's own name, with name.ls and
    // name.sm as its leakage names. With several, the names are indexed: the second secondary uses
    // name.s1, name.ls1 and name.sm1.
    const bool one = secondaries.size() == 1;
    for (std::size_t k = 0; k < secondaries.size(); ++k) {
        const SaturableSecondary& s = secondaries[k];
        SecondaryNames nm{one ? std::string(name) : fmt::format("{}.s{}", name, k),
                          one ? fmt::format("{}.ls", name) : fmt::format("{}.ls{}", name, k),
                          one ? fmt::format("{}.sm", name) : fmt::format("{}.sm{}", name, k)};
        // A secondary with leakage starts its transformer winding at the internal node, and the
        // leakage inductor lies between that node and s_from.
        const std::string_view sec_start = s.L_leak_s > 0.0 ? std::string_view(nm.sm) : std::string_view(s.s_from);
        // The ratio is N_s/N_p; N_p = 10 and N_s = 5 give 0.5. The primary nodes checked are the
        // magnetising branch's ends, so the same-node test applies to name.pm when there is
        // leakage.
        check_ideal_transformer(nm.xfmr, mag_start, p_to, sec_start, s.s_to, s.N_s / N_p);
        require_free_branch_name(nm.xfmr);
        // A leakage branch name is required only where that leakage exists. All names are checked
        // before any node or branch is made.
        if (s.L_leak_s > 0.0) require_free_branch_name(nm.ls);
        sec.push_back(std::move(nm));
    }
    if (leak_p) require_free_branch_name(lp);
    require_free_branch_name(m);

    // Creation starts only after every check, beginning with the primary leakage inductor from
    // p_from to the internal node.
    if (leak_p) {
        const std::int32_t a = get_or_create_node(p_from), b = get_or_create_node(pm);
        pool_.add_inductor(add_branch(lp, a, b, BranchKind::PassiveLinear), L_leak_p);
    }
    // The magnetising branch spans the same node pair as every transformer primary, so each ideal
    // transformer's primary is in parallel with it.
    register_saturable_inductor(m, mag_start, p_to, core);
    for (std::size_t k = 0; k < secondaries.size(); ++k) {
        const SaturableSecondary& s = secondaries[k];
        std::string_view sec_start = s.s_from;
        // The secondary leakage inductor runs from the internal node to s_from, and the
        // transformer's secondary then starts at the internal node.
        if (s.L_leak_s > 0.0) {
            const std::int32_t a = get_or_create_node(sec[k].sm), b = get_or_create_node(s.s_from);
            pool_.add_inductor(add_branch(sec[k].ls, a, b, BranchKind::PassiveLinear), s.L_leak_s);
            sec_start = sec[k].sm;
        }
        // Uses the same nodes and ratio that check_ideal_transformer accepted above.
        create_ideal_transformer(sec[k].xfmr, mag_start, p_to, sec_start, s.s_to, s.N_s / N_p);
    }
    return *this;
}

CircuitBuilder& CircuitBuilder::add_saturable_transformer(std::string_view name, std::string_view p_from,
                                                          std::string_view p_to, std::string_view s_from,
                                                          std::string_view s_to, double N_p, double N_s, double Ae,
                                                          double le, double lg, double mu_r0, double B_sat,
                                                          double L_leak_p, double L_leak_s) {
    // Wraps the two-winding form as a single secondary. Its branches are therefore name (the ideal
    // transformer), name.m, name.lp and name.ls, with internal nodes name.pm and name.sm.
    return add_saturable_transformer_n(name, p_from, p_to, N_p, L_leak_p,
                                       {SaturableSecondary{std::string(s_from), std::string(s_to), N_s, L_leak_s}},
                                       Ae, le, lg, mu_r0, B_sat);
}

}  // namespace builder
