#pragma once
// Complete state of a run at one instant, from which a later run resumes exactly.
#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace solver {

// Values per device in the flat history arrays.
inline constexpr std::size_t kHistoryValuesPerDevice = 2;
inline constexpr std::size_t kSaturableValuesPerDevice = 7;
inline constexpr std::size_t kCossValuesPerDevice = 3;
inline constexpr std::size_t kLauritzenValuesPerDevice = 2;
inline constexpr std::size_t kIgbtTailValuesPerDevice = 2;
inline constexpr std::size_t kPmsmValuesPerDevice = 9;

// Positions inside one saturable-inductor block that hold integers stored as doubles.
inline constexpr std::size_t kSaturableDirectionSlot = 5;
inline constexpr std::size_t kSaturableSubstepsSlot = 6;
inline constexpr double kMaxCoreSubsteps = 4096.0;
// The sub-step count of a block written by a saturable inductor without a hysteretic core, which has none to keep:
// it marks the block's kind, so that a snapshot never resumes a device of the other kind.
inline constexpr double kSaturableNoCoreMark = 0.0;

// Which kind of saturable inductor wrote a 7-value block. Snapshots written before the mark existed kept a
// core-less device's unused core state as H = 0, M = 0, direction 1 and 8 sub-steps: with a zero flux that block
// fits either kind (a core at rest at the origin reads the same); with a non-zero flux it is core-less, since a
// core at H = M = 0 holds no flux.
enum class SaturableBlockKind { Core, NoCore, Either };
SaturableBlockKind saturable_block_kind(const double* block) noexcept;

struct SolverSnapshot {
    double t = 0.0;
    Eigen::VectorXd x;
    std::vector<double> history;
    std::vector<bool> diode_on;
    std::vector<double> saturable_history;
    std::vector<double> coss_history;
    std::vector<double> lauritzen_history;
    std::vector<double> igbt_tail_history;
    std::vector<double> pmsm_history;
    bool valid = false;
    // The switch and diode mask of the last step whose event passes settled, which the fixed-step run compares
    // the next step's mask with to decide whether to damp it. After a breach it is older than diode_on. Empty
    // when the run does not damp, and in snapshots written before it was kept: the resumed run then takes the
    // schedule's mask at its start with diode_on.
    std::vector<bool> settled_mask;

    // Flat form: t, valid (0/1), then x, history, diode_on (0/1), saturable, coss, lauritzen, igbt_tail, pmsm
    // and settled_mask (0/1), each as its length followed by its values.
    std::vector<double> to_flat() const;
    // Inverse of to_flat; a form that ends after pmsm (written before settled_mask) leaves it empty. Refuses (std::invalid_argument, snapshot untouched) a non-finite value, a length
    // that is not a whole non-negative count or runs past the data, a device array that is not a whole number
    // of blocks, and trailing values. The integers of the core state are clamped as `sanitize` does.
    static SolverSnapshot from_flat(const double* values, std::size_t count);
    static SolverSnapshot from_flat(const std::vector<double>& values) { return from_flat(values.data(), values.size()); }

    // For snapshots filled field by field (unpickling): refuses non-finite values with std::invalid_argument and
    // clamps the integers kept as doubles in whole saturable blocks (direction to ±1, sub-step count to
    // [1, 4096], the core-less mark 0 kept) so that a later conversion to an integer is always defined.
    void sanitize();
};

}  // namespace solver
