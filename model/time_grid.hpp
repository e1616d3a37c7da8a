// The requested times of `simulate`, and where an event falls among them: column j holds the
// state at times[j], so an event at time e counts from the first column whose time is at or
// after e on. Finding that column costs one bucket lookup and one comparison, without a
// branch, whatever the spacing of the times; only a bucket that holds several times (times
// crowded far closer than their average spacing) searches further.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrune {

// A stretch of time of width 1 / TimeGrid::bucket_scale.
struct TimeBucket {
    double boundary;       // the time of column `first` if it lies in this bucket, else +inf
    std::uint32_t first;   // the first column whose time lies in this bucket or a later one
    std::uint32_t crowded; // 1 when the bucket holds more than one time
};

struct TimeGrid {
    std::vector<double> times;        // finite, non-negative, non-decreasing
    double last;                      // times.back(): events after it count nowhere
    double bucket_scale;              // buckets per unit of time
    double top_bucket;                // the number of buckets, as a double
    std::vector<TimeBucket> buckets;  // one more than top_bucket: the last holds `last` alone
};

// Requires at least one time and at most 2^32 - 1 of them.
TimeGrid make_time_grid(std::vector<double> times);

// The bucket of a time from 0 to grid.last; monotone in t, which is what makes the lookup
// exact: a time in an earlier bucket lies before t, one in a later bucket after it.
inline std::uint32_t bucket_of(const TimeGrid& grid, double t) {
    return static_cast<std::uint32_t>(std::min(t * grid.bucket_scale, grid.top_bucket));
}

// The first column whose time is at or after e, for 0 <= e <= grid.last.
inline std::uint32_t column_of(const TimeGrid& grid, double e) {
    const std::uint32_t b = bucket_of(grid, e);
    const TimeBucket& bucket = grid.buckets[b];
    const std::uint32_t j = bucket.first + (bucket.boundary < e ? 1u : 0u);
    if (__builtin_expect(bucket.crowded == 0, 1)) return j;
    const std::uint32_t end =
        b + 1 < grid.buckets.size() ? grid.buckets[b + 1].first
                                    : static_cast<std::uint32_t>(grid.times.size());
    return static_cast<std::uint32_t>(
        std::lower_bound(grid.times.data() + j, grid.times.data() + end, e) - grid.times.data());
}

}  // namespace kestrune
