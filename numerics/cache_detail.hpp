#pragma once
// Internals shared by the cache's translation units.
#include <cstddef>

#include <Eigen/Core>

namespace pwl::cache_detail {

// Slots of the metric counters, in CacheMetrics order.
enum Counter : std::size_t {
    kRank1Hits = 0,
    kMultiBitRank1Hits = 1,
    kFullRefactorHits = 2,
    kFallbacks = 3,
    kSegmentEvictions = 4,
    kEventHits = 5,
    kEventRefactors = 6,
    kEventBuilds = 7,
};

}  // namespace pwl::cache_detail
