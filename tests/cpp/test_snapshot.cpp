/*
 * Tests SolverSnapshot: its empty default, the round trip through to_flat and from_flat, copying,
 * moving and carrying it in a SimulationResult, the std::invalid_argument messages from_flat
 * raises for malformed flat data, the loading of shorter flat forms from earlier layouts, the
 * clamping of saturable core direction and sub-step values, and sanitize refusing non-finite
 * fields. sample_snapshot supplies a fully filled snapshot, expect_equal compares it field by
 * field, and from_flat_error turns a rejection into its message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/records.hpp"
#include "solvers/snapshot.hpp"

using solver::SolverSnapshot;

namespace {

// Every field differs from its default, so a field that to_flat or from_flat drops fails
// expect_equal. igbt_tail_history stays empty to cover an empty array in the middle of the form.
SolverSnapshot sample_snapshot() {
    SolverSnapshot s;
    s.t = 1.25e-3;
    s.x = (Eigen::VectorXd(3) << 1.0, -2.5, 3e-9).finished();
    // Four values, which is two whole 2-value blocks; three values would be refused.
    s.history = {0.1, 0.2, 0.3, 0.4};
    s.diode_on = {true, false, true};
    // One saturable inductor: flux, current, voltage, H, M, direction, sub-steps.
    s.saturable_history = {1e-4, 2.0, 0.5, 12.0, 3e5, -1.0, 16.0};
    s.coss_history = {10.0, 1e-9, 0.01};
    s.lauritzen_history = {1e-7, -2e-3};
    s.igbt_tail_history = {};
    s.pmsm_history = std::vector<double>(9, 0.25);
    s.valid = true;
    s.settled_mask = {false, true, true, false};
    s.t_origin = 2.5e-7;
    // The flat form cut before last_gates ends with this value, and FromFlatRejectsMalformedData
    // checks that.
    s.step_index = 4999;
    s.last_gates = {true, false, true, true};
    return s;
}

// Doubles are compared with exact equality, so a round trip must reproduce each value, including
// 3e-9, with no rounding.
void expect_equal(const SolverSnapshot& a, const SolverSnapshot& b) {
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(a.diode_on, b.diode_on);
    EXPECT_EQ(a.saturable_history, b.saturable_history);
    EXPECT_EQ(a.coss_history, b.coss_history);
    EXPECT_EQ(a.lauritzen_history, b.lauritzen_history);
    EXPECT_EQ(a.igbt_tail_history, b.igbt_tail_history);
    EXPECT_EQ(a.pmsm_history, b.pmsm_history);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.settled_mask, b.settled_mask);
    EXPECT_EQ(a.t_origin, b.t_origin);
    EXPECT_EQ(a.step_index, b.step_index);
    EXPECT_EQ(a.last_gates, b.last_gates);
}

// Only std::invalid_argument is caught, so any other exception fails the test. On acceptance the
// placeholder text contains none of the expected fragments, so the substring check fails.
std::string from_flat_error(const std::vector<double>& flat) {
    try {
        SolverSnapshot::from_flat(flat);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<accepted>";
}

}  // namespace

TEST(SolverSnapshot, DefaultIsEmptyAndInvalid) {
    const SolverSnapshot s;
    EXPECT_EQ(s.t, 0.0);
    EXPECT_EQ(s.x.size(), 0);
    EXPECT_TRUE(s.history.empty() && s.diode_on.empty() && s.saturable_history.empty() && s.pmsm_history.empty());
    EXPECT_FALSE(s.valid);
    // Its flat form: t, valid, then nine empty arrays, then the grid's origin and step index, then empty gates.
    EXPECT_EQ(s.to_flat(), std::vector<double>(14, 0.0));
    // The all-zero form must also load back to the default snapshot.
    expect_equal(SolverSnapshot::from_flat(s.to_flat()), s);
}

TEST(SolverSnapshot, FlatRoundTripAndCopies) {
    const SolverSnapshot s = sample_snapshot();
    const std::vector<double> flat = s.to_flat();
    // 2 for t and valid, 9 length counts, the values of each array (x 3, history 4, diode_on 3,
    // saturable 7, coss 3, lauritzen 2, igbt 0, pmsm 9, settled_mask 4), t_origin and step_index,
    // the gates count and 4 gates: 53 in all.
    EXPECT_EQ(flat.size(), 2 + 9 + 3 + 4 + 3 + 7 + 3 + 2 + 0 + 9 + 4 + 2 + 1 + 4u);
    expect_equal(SolverSnapshot::from_flat(flat), s);

    SolverSnapshot copy = s;
    expect_equal(copy, s);
    SolverSnapshot moved = std::move(copy);
    expect_equal(moved, s);

    // A result carries it by value.
    solver::SimulationResult r;
    // A default result holds an invalid snapshot.
    EXPECT_FALSE(r.final_snapshot.valid);
    r.final_snapshot = s;
    const solver::SimulationResult r2 = r;
    expect_equal(r2.final_snapshot, s);
}

TEST(SolverSnapshot, FromFlatRejectsMalformedData) {
    const std::vector<double> good = sample_snapshot().to_flat();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Offsets: 0 t, 1 valid, 2 len(x), 3..5 x, 6 len(history), ..., the saturable block after diode_on.
    const std::size_t x_len = 2, x0 = 3, hist_len = 6, diode_len = 11, sat_len = 15, sat0 = 16;
    // These guard the hard-coded offsets: if the layout moves, the test stops here instead of
    // overwriting the wrong slots.
    ASSERT_EQ(good[x_len], 3.0);
    ASSERT_EQ(good[hist_len], 4.0);
    ASSERT_EQ(good[diode_len], 3.0);
    ASSERT_EQ(good[sat_len], 7.0);

    struct Case {
        std::size_t pos;
        double value;
        const char* fragment;
    };
    // Each case overwrites one slot of the good form, and the message must contain the fragment.
    const Case cases[] = {
        {0, nan, "t at position 0 is not finite"},
        {x0 + 1, inf, "x[1] is not finite"},
        {x_len, 1e300, "length of x is 1e+300, not a whole count of at most the 50 values"},
        {x_len, -1.0, "length of x is -1, not a whole count"},
        {x_len, 2.5, "length of x is 2.5, not a whole count"},
        {x_len, nan, "length of x at position 2 is not finite"},
        {hist_len, 3.0, "history holds 3 values, not a whole number of 2-value blocks"},
        {sat_len, 6.0, "saturable_history holds 6 values, not a whole number of 7-value blocks"},
        {sat0 + 6, nan, "saturable_history[6] is not finite"},
    };
    for (const Case& c : cases) {
        std::vector<double> bad = good;
        bad[c.pos] = c.value;
        const std::string msg = from_flat_error(bad);
        EXPECT_NE(msg.find(c.fragment), std::string::npos) << "pos " << c.pos << ": " << msg;
        // rfind from position 0 checks that the message starts with the class name.
        EXPECT_EQ(msg.rfind("SolverSnapshot", 0), 0u) << msg;
    }

    // Dropping the last two gates leaves a count of 4 with only 2 values after it.
    std::vector<double> gates_cut(good.begin(), good.end() - 2);
    EXPECT_NE(from_flat_error(gates_cut).find("length of last_gates is 4, not a whole count of at most the 2"),
              std::string::npos);
    // The form before last_gates was kept ends at step_index.
    const std::vector<double> no_gates(good.begin(), good.end() - 5);
    ASSERT_EQ(no_gates.back(), 4999.0);
    // t_origin is present but step_index is not.
    std::vector<double> grid_cut(no_gates.begin(), no_gates.end() - 1);
    EXPECT_NE(from_flat_error(grid_cut).find("data ends before step_index"), std::string::npos);
    // A negative, fractional, very large or NaN step index must each be refused with a message
    // naming step_index.
    for (const double k : {-1.0, 2.5, 18014398509481984.0, nan}) {
        std::vector<double> bad = no_gates;
        bad.back() = k;
        EXPECT_NE(from_flat_error(bad).find("step_index"), std::string::npos) << k;
    }
    // This drops step_index, t_origin and one mask value, so the count of 4 meets 3 remaining
    // values.
    std::vector<double> settled_cut(no_gates.begin(), no_gates.end() - 3);
    EXPECT_NE(from_flat_error(settled_cut).find("length of settled_mask is 4, not a whole count of at most the 3"),
              std::string::npos);
    // Eight values back from no_gates: step_index, t_origin, the four mask values, its count and
    // the last pmsm value.
    std::vector<double> truncated(no_gates.begin(), no_gates.end() - 8);  // into pmsm_history
    EXPECT_NE(from_flat_error(truncated).find("length of pmsm_history is 9, not a whole count of at most the 8 values that remain"),
              std::string::npos);
    // Only t is present.
    std::vector<double> short_head(good.begin(), good.begin() + 1);
    EXPECT_NE(from_flat_error(short_head).find("data ends before valid"), std::string::npos);
    std::vector<double> trailing = good;
    trailing.push_back(0.0);
    // An extra value after the gates is refused, not ignored.
    EXPECT_NE(from_flat_error(trailing).find("1 trailing values"), std::string::npos);
    EXPECT_NE(from_flat_error({}).find("data ends before t"), std::string::npos);
}

// Flat forms written before last_gates was kept end after the step grid, those written before the grid after
// settled_mask, those written before the settled mask after pmsm_history: they load with the missing fields empty
// or at their defaults.
TEST(SolverSnapshot, FlatFormsOfEarlierVersionsLoad) {
    const SolverSnapshot s = sample_snapshot();
    std::vector<double> flat = s.to_flat();
    SolverSnapshot expected = s;
    // Drops the gates count and the four gates; the expected gates become empty.
    flat.resize(flat.size() - 1 - s.last_gates.size());
    expected.last_gates.clear();
    expect_equal(SolverSnapshot::from_flat(flat), expected);
    expected.t_origin = 0.0;
    expected.step_index = 0;
    // Drops t_origin and step_index, which load as 0. expected keeps its cleared gates, since each
    // cut builds on the last.
    flat.resize(flat.size() - 2);
    expect_equal(SolverSnapshot::from_flat(flat), expected);
    // Drops the mask count and its four values.
    flat.resize(flat.size() - 1 - s.settled_mask.size());
    expected.settled_mask.clear();
    expect_equal(SolverSnapshot::from_flat(flat), expected);
}

// By these cases, any negative direction becomes -1 and anything else becomes 1. Sub-steps are
// truncated (7.9 to 7) and held between 1 and 4096 (0.5 and -3 to 1, 1e300 to 4096), except that
// exactly 0 stays 0.
TEST(SolverSnapshot, CoreIntegersAreClamped) {
    struct Case { double direction, substeps, dir_out, sub_out; };
    const Case cases[] = {
        {1.0, 8.0, 1.0, 8.0},
        {-1.0, 4096.0, -1.0, 4096.0},
        {0.3, 7.9, 1.0, 7.0},
        {-1e300, 1e300, -1.0, 4096.0},
        {0.0, 0.5, 1.0, 1.0},
        // A sub-step count of exactly 0 marks a block written by a saturable inductor without a core.
        {0.0, 0.0, 1.0, 0.0},
        {5.0, -3.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SolverSnapshot s = sample_snapshot();
        // The all-zero second block shows that the clamp applies to each 7-value block at offsets
        // 7d+5 and 7d+6.
        s.saturable_history = {1e-4, 2.0, 0.5, 12.0, 3e5, c.direction, c.substeps,   // two devices
                               0.0, 0.0, 0.0, 0.0, 0.0, c.direction, c.substeps};
        const SolverSnapshot back = SolverSnapshot::from_flat(s.to_flat());
        for (std::size_t d = 0; d < 2; ++d) {
            EXPECT_EQ(back.saturable_history[7 * d + 5], c.dir_out) << c.direction;
            EXPECT_EQ(back.saturable_history[7 * d + 6], c.sub_out) << c.substeps;
        }
        EXPECT_EQ(back.saturable_history[3], 12.0);  // the other values are left alone

        // sanitize must clamp the same way from_flat does.
        SolverSnapshot direct = s;
        direct.sanitize();
        EXPECT_EQ(direct.saturable_history, back.saturable_history);
    }
}

TEST(SolverSnapshot, SanitizeRefusesNonFiniteFields) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SolverSnapshot s = sample_snapshot();
    // The sample passes unchanged, so only the later edits cause the throws.
    s.sanitize();
    s.t = std::numeric_limits<double>::infinity();
    EXPECT_THROW(s.sanitize(), std::invalid_argument);
    s = sample_snapshot();
    s.x[2] = nan;
    try {
        s.sanitize();
        FAIL() << "accepted a NaN state";
    } catch (const std::invalid_argument& e) {
        // The message names the field, the index and the value.
        EXPECT_EQ(std::string(e.what()),
                  "SolverSnapshot: x[2] is not finite (nan); a snapshot holds finite values only");
    }
    s = sample_snapshot();
    s.pmsm_history[8] = -std::numeric_limits<double>::infinity();
    EXPECT_THROW(s.sanitize(), std::invalid_argument);
    // An incomplete saturable block (left for the run to refuse) is not clamped or read past.
    s = sample_snapshot();
    s.saturable_history = {1.0, 2.0, 3.0, 4.0, 5.0, 0.5};
    s.sanitize();
    // The 0.5 in the direction slot is kept, not turned into 1.
    EXPECT_EQ(s.saturable_history, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 0.5}));
}
