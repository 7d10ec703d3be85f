#pragma once
// Complete state of a run at one instant, from which a later run resumes exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>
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
    // The step grid of the run that wrote it: its step k ended at (double)k * dt + t_origin, and t is the end of
    // its step step_index. A run resumed at that time with that dt carries the grid on, so that its step times
    // are the ones an unbroken run has (a gate edge on the grid then falls on the same side of every step end).
    // The defaults describe a grid that starts at t_start = 0, which is what snapshots written before the grid
    // was kept, and snapshots built by hand, resume on.
    double t_origin = 0.0;
    std::uint64_t step_index = 0;
    // The switch mask of the last step of a run with the sub-step correction (only its gate bits are read): the
    // correction leaves a step alone whose gates differ from the step's before it, and a resumed run's first step
    // compares with these. Empty when the run did not correct sub-steps, and in snapshots written before it was
    // kept: the resumed run's first step then knows no gates before it and is not corrected.
    std::vector<bool> last_gates;

    // Flat form: t, valid (0/1), then x, history, diode_on (0/1), saturable, coss, lauritzen, igbt_tail, pmsm
    // and settled_mask (0/1), each as its length followed by its values, then t_origin and step_index, then
    // last_gates (0/1) as its length and values.
    std::vector<double> to_flat() const;
    // Inverse of to_flat; a form that ends after pmsm (written before settled_mask) leaves it empty, one that ends
    // after settled_mask (written before the grid) leaves the grid at its defaults, one that ends after the grid
    // (written before last_gates) leaves last_gates empty. Refuses (std::invalid_argument,
    // snapshot untouched) a non-finite value, a length that is not a whole non-negative count or runs past the
    // data, a device array that is not a whole number of blocks, a step index that is not a whole count below
    // 2^53, and trailing values. The integers of the core state are clamped as `sanitize` does.
    static SolverSnapshot from_flat(const double* values, std::size_t count);
    static SolverSnapshot from_flat(const std::vector<double>& values) { return from_flat(values.data(), values.size()); }

    // For snapshots filled field by field (unpickling): refuses non-finite values with std::invalid_argument and
    // clamps the integers kept as doubles in whole saturable blocks (direction to ±1, sub-step count to
    // [1, 4096], the core-less mark 0 kept) so that a later conversion to an integer is always defined.
    void sanitize();
};

// Largest step index a snapshot carries: beyond 2^53 a step count is not exact as a double.
inline constexpr double kMaxSnapshotStepIndex = 9007199254740992.0;

// Refuses (std::invalid_argument naming `where`) a snapshot whose diode flags are not one per piecewise-linear
// diode of the circuit to resume: it was written by a different circuit. Empty flags (a snapshot filled by hand
// without them) pass: the diodes then start off.
void require_snapshot_diodes(const SolverSnapshot& s, std::size_t diodes, std::string_view where);

}  // namespace solver
