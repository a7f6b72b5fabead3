/*
 * Collects call durations in nanoseconds under a name and turns them into one row per name, in
 * name order, with the median, 99th percentile and maximum in microseconds. A name enters the map
 * together with its first sample, so no row is computed from an empty list.
 */
#include "latency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dcfcard {
namespace {

// Nearest-rank percentile of sorted samples.
int64_t percentile(const std::vector<int64_t> &sorted, double p) {
    // With 10 samples, p = 50 gives rank 5 (index 4) and p = 99 gives ceil(9.9) = 10 (index 9).
    // The clamp bounds are valid only for a non-empty vector.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

void Latencies::add(const char *name, std::chrono::steady_clock::duration elapsed) {
    samples_[name].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

std::vector<Latencies::Row> Latencies::rows() const {
    std::vector<Row> rows;
    for (const auto &[name, samples] : samples_) {
        std::vector<int64_t> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        rows.push_back({name, sorted.size(), percentile(sorted, 50) / 1000.0,
                        percentile(sorted, 99) / 1000.0, sorted.back() / 1000.0});
    }
    return rows;
}

void Latencies::print(std::ostream &out) const {
    char line[160];
    std::snprintf(line, sizeof line, "  %-32s %8s %12s %12s %12s\n", "library call", "calls",
                  "median us", "p99 us", "max us");
    out << line;
    for (const Row &r : rows()) {
        std::snprintf(line, sizeof line, "  %-32s %8zu %12.1f %12.1f %12.1f\n", r.name.c_str(),
                      r.calls, r.medianMicros, r.p99Micros, r.maxMicros);
        out << line;
    }
}

}  // namespace dcfcard
