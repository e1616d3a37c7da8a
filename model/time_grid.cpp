#include "model/time_grid.hpp"

#include <limits>
#include <stdexcept>

namespace kestrune {

TimeGrid make_time_grid(std::vector<double> times) {
    if (times.empty() || times.size() > 0xffffffffu) {
        throw std::length_error("a time grid holds 1 to 4294967295 times");
    }
    TimeGrid grid{};
    grid.last = times.back();
    // Four buckets a column, up to 2^22 of them, so that few buckets hold a time and none of
    // an evenly spaced grid holds two.
    const std::size_t count = std::min<std::size_t>(4 * times.size(), std::size_t{1} << 22);
    grid.top_bucket = static_cast<double>(count);
    grid.bucket_scale = grid.last > 0.0 ? grid.top_bucket / grid.last : 0.0;
    grid.times = std::move(times);
    grid.buckets.resize(count + 1);
    const auto columns = static_cast<std::uint32_t>(grid.times.size());
    std::uint32_t j = 0;
    for (std::uint32_t b = 0; b <= count; ++b) {
        while (j < columns && bucket_of(grid, grid.times[j]) < b) ++j;
        std::uint32_t end = j;
        while (end < columns && bucket_of(grid, grid.times[end]) == b) ++end;
        grid.buckets[b] = {end > j ? grid.times[j] : std::numeric_limits<double>::infinity(), j,
                           end - j > 1 ? 1u : 0u};
    }
    return grid;
}

}  // namespace kestrune
