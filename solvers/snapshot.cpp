/*
 * Converts a SolverSnapshot to and from a flat vector of doubles and checks that what it holds is
 * finite. to_flat writes t and valid, then each array behind its length stored as a double, the
 * bit vectors as 0/1 values, and last t_origin, step_index and last_gates. from_flat reads them
 * back in the same order through FlatReader, which checks every length and value against what
 * remains. The trailing settled_mask, t_origin/step_index and last_gates groups are optional on
 * read, so a shorter form still loads with those fields at their defaults. Both from_flat and
 * sanitize end by clamping the saturable blocks' direction and substep values.
 */
#include "solvers/snapshot.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string_view>

namespace solver {

namespace {

// Writes the length prefix, then the values; the length is stored as a double, which is exact for
// counts below 2^53, and FlatReader::count reads it back.
void append_array(std::vector<double>& out, const double* v, std::size_t n) {
    out.push_back(static_cast<double>(n));
    out.insert(out.end(), v, v + n);
}

// Throws on the first non-finite entry, naming the field and its index; n = 0 always passes.
void check_finite(const double* v, std::size_t n, std::string_view field) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            throw std::invalid_argument(
                fmt::format("SolverSnapshot: {}[{}] is not finite ({}); a snapshot holds finite values only", field, i,
                            v[i]));
}

// Only whole blocks are touched, so a trailing partial block is left as it is. Direction becomes
// exactly -1 or 1: zero, positive values and NaN all go to 1, since NaN < 0 is false.
void clamp_core_integers(std::vector<double>& sat) {
    const std::size_t blocks = sat.size() / kSaturableValuesPerDevice;
    for (std::size_t d = 0; d < blocks; ++d) {
        double& dir = sat[d * kSaturableValuesPerDevice + kSaturableDirectionSlot];
        dir = dir < 0.0 ? -1.0 : 1.0;
        double& sub = sat[d * kSaturableValuesPerDevice + kSaturableSubstepsSlot];
        // The no-core mark is kept as it is. Any other substep value is truncated toward zero and
        // held within [1, kMaxCoreSubsteps]: for example, 3.7 becomes 3, 0.5 becomes 0 and then 1,
        // and NaN becomes 1 because !(NaN >= 1) holds.
        if (sub == kSaturableNoCoreMark) continue;
        sub = std::trunc(sub);
        if (!(sub >= 1.0)) sub = 1.0;
        if (sub > kMaxCoreSubsteps) sub = kMaxCoreSubsteps;
    }
}

// Walks the flat form; every read is checked against what is left.
class FlatReader {
public:
    FlatReader(const double* v, std::size_t n) : v_(v), n_(n) {}

    // Each scalar and each length prefix passes through here, so a NaN or inf in any of them is
    // refused along with its position.
    double scalar(std::string_view what) {
        if (pos_ >= n_)
            throw std::invalid_argument(
                fmt::format("SolverSnapshot::from_flat: data ends before {} (length {})", what, n_));
        const double x = v_[pos_];
        if (!std::isfinite(x))
            throw std::invalid_argument(
                fmt::format("SolverSnapshot::from_flat: {} at position {} is not finite ({})", what, pos_, x));
        ++pos_;
        return x;
    }

    // A length prefix: a whole non-negative count no larger than what remains, and a multiple of block.
    std::size_t count(std::string_view what, std::size_t block) {
        const double c = scalar(fmt::format("length of {}", what));
        // remaining is taken after the prefix is consumed, so a length can claim at most the
        // values that follow it. Comparing as doubles before the cast keeps a huge or fractional
        // count from wrapping in size_t; for example, a length of 4 with 3 values left throws.
        const std::size_t remaining = n_ - pos_;
        if (c < 0.0 || c != std::floor(c) || c > static_cast<double>(remaining))
            throw std::invalid_argument(fmt::format(
                "SolverSnapshot::from_flat: length of {} is {}, not a whole count of at most the {} values that "
                "remain",
                what, c, remaining));
        const auto k = static_cast<std::size_t>(c);
        // block is the per-device value count, so a history ending in a partial device is refused;
        // block = 1 accepts any count.
        if (k % block != 0)
            throw std::invalid_argument(fmt::format(
                "SolverSnapshot::from_flat: {} holds {} values, not a whole number of {}-value blocks", what, k,
                block));
        return k;
    }

    std::vector<double> array(std::string_view what, std::size_t block) {
        const std::size_t k = count(what, block);
        check_finite(v_ + pos_, k, what);
        // Copies out of the caller's buffer, so the snapshot keeps no pointer into it.
        std::vector<double> out(v_ + pos_, v_ + pos_ + k);
        pos_ += k;
        return out;
    }

    std::vector<bool> bits(std::string_view what) {
        const std::vector<double> values = array(what, 1);
        std::vector<bool> out;
        out.reserve(values.size());
        // Any nonzero value, not only 1.0, reads as true.
        for (double b : values) out.push_back(b != 0.0);
        return out;
    }

    bool at_end() const noexcept { return pos_ == n_; }

    // Called after the last optional group, so any values left after last_gates raise an error
    // instead of being ignored.
    void finish() const {
        if (pos_ != n_)
            throw std::invalid_argument(fmt::format(
                "SolverSnapshot::from_flat: {} trailing values after the last field", n_ - pos_));
    }

private:
    const double* v_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace

// The no-core mark decides at once. With H and M both zero, a nonzero lambda still means no core,
// while lambda 0 with direction 1 and 8 substeps gives Either. Every other block is Core.
SaturableBlockKind saturable_block_kind(const double* block) noexcept {
    const double lambda = block[0], H = block[3], M = block[4];
    const double direction = block[kSaturableDirectionSlot], substeps = block[kSaturableSubstepsSlot];
    if (substeps == kSaturableNoCoreMark) return SaturableBlockKind::NoCore;
    if (H == 0.0 && M == 0.0) {
        if (lambda != 0.0) return SaturableBlockKind::NoCore;
        if (direction == 1.0 && substeps == 8.0) return SaturableBlockKind::Either;
    }
    return SaturableBlockKind::Core;
}

std::vector<double> SolverSnapshot::to_flat() const {
    std::vector<double> out;
    const auto xs = static_cast<std::size_t>(x.size());
    // The reserve matches the writes below: 2 for t and valid, 9 length prefixes, 2 for t_origin
    // and step_index, and 1 for the length of last_gates, plus all the array and bit values.
    out.reserve(2 + 9 + 2 + xs + history.size() + diode_on.size() + saturable_history.size() + coss_history.size() +
                lauritzen_history.size() + igbt_tail_history.size() + pmsm_history.size() +
                settled_mask.size() + 1 + last_gates.size());
    out.push_back(t);
    out.push_back(valid ? 1.0 : 0.0);
    append_array(out, x.data(), xs);
    append_array(out, history.data(), history.size());
    out.push_back(static_cast<double>(diode_on.size()));
    for (bool b : diode_on) out.push_back(b ? 1.0 : 0.0);
    append_array(out, saturable_history.data(), saturable_history.size());
    append_array(out, coss_history.data(), coss_history.size());
    append_array(out, lauritzen_history.data(), lauritzen_history.size());
    append_array(out, igbt_tail_history.data(), igbt_tail_history.size());
    append_array(out, pmsm_history.data(), pmsm_history.size());
    out.push_back(static_cast<double>(settled_mask.size()));
    for (bool b : settled_mask) out.push_back(b ? 1.0 : 0.0);
    out.push_back(t_origin);
    // step_index is written as a double, which is exact up to 2^53, the same bound from_flat
    // enforces when reading it back.
    out.push_back(static_cast<double>(step_index));
    out.push_back(static_cast<double>(last_gates.size()));
    for (bool b : last_gates) out.push_back(b ? 1.0 : 0.0);
    return out;
}

SolverSnapshot SolverSnapshot::from_flat(const double* values, std::size_t count) {
    FlatReader in(values, count);
    SolverSnapshot s;
    s.t = in.scalar("t");
    s.valid = in.scalar("valid") != 0.0;
    {
        std::vector<double> xv = in.array("x", 1);
        // The map wraps the temporary vector, and the assignment copies it into s.x before xv goes
        // out of scope.
        s.x = Eigen::Map<const Eigen::VectorXd>(xv.data(), static_cast<Eigen::Index>(xv.size()));
    }
    s.history = in.array("history", kHistoryValuesPerDevice);
    s.diode_on = in.bits("diode_on");
    s.saturable_history = in.array("saturable_history", kSaturableValuesPerDevice);
    s.coss_history = in.array("coss_history", kCossValuesPerDevice);
    s.lauritzen_history = in.array("lauritzen_history", kLauritzenValuesPerDevice);
    s.igbt_tail_history = in.array("igbt_tail_history", kIgbtTailValuesPerDevice);
    s.pmsm_history = in.array("pmsm_history", kPmsmValuesPerDevice);
    // Each optional group is read only while values remain; a form that ends earlier leaves the
    // remaining fields at their defaults.
    if (!in.at_end()) s.settled_mask = in.bits("settled_mask");
    if (!in.at_end()) {
        s.t_origin = in.scalar("t_origin");
        const double k = in.scalar("step_index");
        // Negative, fractional and oversized values are refused before the cast, so a value such
        // as 1e300 never reaches the conversion to uint64.
        if (k < 0.0 || k != std::floor(k) || k > kMaxSnapshotStepIndex)
            throw std::invalid_argument(fmt::format(
                "SolverSnapshot::from_flat: step_index is {}, not a whole count of at most 2^53", k));
        s.step_index = static_cast<std::uint64_t>(k);
    }
    if (!in.at_end()) s.last_gates = in.bits("last_gates");
    in.finish();
    // Clamping runs after finish, so a malformed form is refused before any value is changed.
    clamp_core_integers(s.saturable_history);
    return s;
}

void require_snapshot_diodes(const SolverSnapshot& s, std::size_t diodes, std::string_view where) {
    // An empty diode_on is accepted for any circuit; otherwise its count must equal the circuit's
    // diode count, so 3 entries against 4 diodes throws.
    if (s.diode_on.empty() || s.diode_on.size() == diodes) return;
    throw std::invalid_argument(fmt::format(
        "{}(resume_from=...): the snapshot's diode_on has {} entries but this circuit has {} piecewise-linear "
        "diodes — it belongs to a different circuit.",
        where, s.diode_on.size(), diodes));
}

// Applies the finiteness checks from_flat makes to a snapshot built in memory. The bit vectors,
// valid and step_index are skipped because their types cannot hold a non-finite value.
void SolverSnapshot::sanitize() {
    if (!std::isfinite(t))
        throw std::invalid_argument(fmt::format("SolverSnapshot: t is not finite ({})", t));
    check_finite(x.data(), static_cast<std::size_t>(x.size()), "x");
    check_finite(history.data(), history.size(), "history");
    check_finite(saturable_history.data(), saturable_history.size(), "saturable_history");
    check_finite(coss_history.data(), coss_history.size(), "coss_history");
    check_finite(lauritzen_history.data(), lauritzen_history.size(), "lauritzen_history");
    check_finite(igbt_tail_history.data(), igbt_tail_history.size(), "igbt_tail_history");
    check_finite(pmsm_history.data(), pmsm_history.size(), "pmsm_history");
    if (!std::isfinite(t_origin))
        throw std::invalid_argument(fmt::format("SolverSnapshot: t_origin is not finite ({})", t_origin));
    // Unlike the checks above, this step changes the snapshot: direction and substep values are
    // rewritten in place.
    clamp_core_integers(saturable_history);
}

}  // namespace solver
