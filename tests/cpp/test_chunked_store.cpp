// The engine's sample store: appends never move what is stored, rows stay contiguous, and draining hands every
// value over in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "engine/chunked_store.hpp"

namespace {

// Rows of widths that divide a chunk and widths that do not; enough rows to fill many chunks.
class ChunkedRows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkedRows, RowsStayWhereTheyWereWrittenAndReadBackInOrder) {
    const std::size_t width = GetParam();
    const std::size_t rows = 3 * (std::size_t{1} << 20) / (8 * width) + 17;  // over three mebibytes
    dsed::ChunkedStore<double> store;
    store.set_width(width);
    std::vector<double> row(width);
    std::vector<const double*> where;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < width; ++k) row[k] = static_cast<double>(r * width + k);
        store.append(row.data(), width);
        if (r % 997 == 0) where.push_back(store.row(r));
    }
    ASSERT_EQ(store.size(), rows * width);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* p = store.row(r);
        for (std::size_t k = 0; k < width; ++k) ASSERT_EQ(p[k], static_cast<double>(r * width + k)) << r;
    }
    for (std::size_t i = 0; i < where.size(); ++i) EXPECT_EQ(store.row(i * 997), where[i]);
    EXPECT_EQ(store.back(), static_cast<double>(rows * width - 1));
    EXPECT_EQ(store.to_vector().size(), rows * width);

    store.drop_before(rows * width / 2);  // what is after it stays readable
    EXPECT_EQ(store[rows * width - 1], static_cast<double>(rows * width - 1));
    std::vector<double> drained;
    store.drain([&](const double* p, std::size_t n) { drained.insert(drained.end(), p, p + n); });
    EXPECT_TRUE(store.empty());
    ASSERT_FALSE(drained.empty());
    // The drained values are the kept tail, in order.
    for (std::size_t i = 1; i < drained.size(); ++i) ASSERT_EQ(drained[i], drained[i - 1] + 1.0) << i;
    EXPECT_EQ(drained.back(), static_cast<double>(rows * width - 1));
}

INSTANTIATE_TEST_SUITE_P(Widths, ChunkedRows, ::testing::Values(1, 2, 3, 7, 1000, 300000));

}  // namespace
