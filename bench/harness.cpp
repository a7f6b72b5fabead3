#include "harness.hpp"

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <map>
#include <tuple>

namespace bench {
namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A duration with a unit that keeps three or four significant digits.
std::string duration(double seconds) {
    char buf[32];
    if (seconds >= 1) {
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f ns", seconds * 1e9);
    }
    return buf;
}

// The figure a row is held to, or 0 when none.
double figure(const Row &row) {
    switch (row.kind) {
        case Kind::Mount: return row.size >= 10000 ? 1.10 : 0;
        case Kind::Cycle: return 1.20;
        case Kind::Format: return 1.10;
        default: return 0;
    }
}

bool gated(Kind kind) {
    return kind == Kind::Mount || kind == Kind::Cycle || kind == Kind::Format;
}

constexpr double kGrowthFigure = 1.3;
constexpr double kGrossRatio = 2.0;
// Linear cost keeps the time per unit flat; quadratic cost multiplies it by the size factor
// (at least 5 between the sizes compared), so 3 leaves room for cache effects only.
constexpr double kGrossGrowth = 3.0;

}  // namespace

double now() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Sides g_sides = Sides::Both;

Timing compare(int reps, const Run &libSide, const Run &floorSide) {
    Run none = [] { return 0.0; };
    const Run &lib = g_sides == Sides::Floor ? none : libSide;
    const Run &floor = g_sides == Sides::Library ? none : floorSide;
    lib();
    floor();
    std::vector<double> libRuns, floorRuns;
    for (int r = 0; r < reps; ++r) {
        if (r % 2 == 0) {
            libRuns.push_back(lib());
            floorRuns.push_back(floor());
        } else {
            floorRuns.push_back(floor());
            libRuns.push_back(lib());
        }
    }
    return {median(libRuns), median(floorRuns)};
}

void Report::add(const Row &row) {
    rows_.push_back(row);
}

double Report::Growth::factor() const {
    return (large->t.lib / large->units) / (small->t.lib / small->units);
}

std::vector<Report::Growth> Report::growths() const {
    std::map<std::tuple<std::string, std::string>, std::vector<const Row *>> groups;
    for (const Row &row : rows_) {
        if (row.kind == Kind::Mount || row.kind == Kind::Cycle)
            groups[{row.scenario, row.variant}].push_back(&row);
    }
    std::vector<Growth> out;
    for (auto &[key, rows] : groups) {
        auto [lo, hi] = std::minmax_element(
            rows.begin(), rows.end(), [](const Row *a, const Row *b) { return a->size < b->size; });
        if ((*hi)->size >= 5 * (*lo)->size) out.push_back({*lo, *hi});
    }
    return out;
}

void Report::print(std::FILE *out) const {
    std::fprintf(out, "| scenario | variant | size | library | floor | ratio | library per %s | figure |\n",
                 "unit");
    std::fprintf(out, "|---|---|---:|---:|---:|---:|---:|---|\n");
    for (const Row &row : rows_) {
        double fig = figure(row);
        char check[32] = "";
        if (fig > 0)
            std::snprintf(check, sizeof check, "%s <= %.2f", row.t.ratio() <= fig ? "ok" : "MISS", fig);
        std::fprintf(out, "| %s | %s | %ld | %s | %s | %.3f | %s / %s | %s |\n", row.scenario.c_str(),
                     row.variant.c_str(), row.size, duration(row.t.lib).c_str(),
                     duration(row.t.floor).c_str(), row.t.ratio(),
                     duration(row.t.lib / row.units).c_str(), row.unit, check);
    }
    auto growth = growths();
    if (!growth.empty()) {
        std::fprintf(out, "\n| growth | variant | sizes | library per unit | floor per unit | figure |\n");
        std::fprintf(out, "|---|---|---:|---:|---:|---|\n");
        for (const Growth &g : growth) {
            double floorFactor =
                (g.large->t.floor / g.large->units) / (g.small->t.floor / g.small->units);
            std::fprintf(out, "| %s | %s | %ld -> %ld | x %.3f | x %.3f | %s <= %.1f |\n",
                         g.small->scenario.c_str(), g.small->variant.c_str(), g.small->size,
                         g.large->size, g.factor(), floorFactor,
                         g.factor() <= kGrowthFigure ? "ok" : "MISS", kGrowthFigure);
        }
    }
    if (hasMemory_) {
        std::fprintf(out, "\n| memory | records | record / chunk | peak heap | records' chunks | budget | figure |\n");
        std::fprintf(out, "|---|---:|---:|---:|---:|---:|---|\n");
        std::fprintf(out, "| mount | %ld | %ld / %ld B | %.1f MiB | %.1f MiB | %.1f MiB | %s |\n",
                     memory_.records, memory_.recordSize, memory_.chunk,
                     memory_.peakHeap / (1024.0 * 1024), memory_.peakRecords / (1024.0 * 1024),
                     memory_.budget / (1024.0 * 1024),
                     memory_.peakHeap <= memory_.budget ? "ok" : "MISS");
    }
    std::fflush(out);
}

int Report::grossRegressions(std::FILE *out) const {
    int failures = 0;
    for (const Row &row : rows_) {
        if (gated(row.kind) && row.t.ratio() > kGrossRatio) {
            std::fprintf(out, "REGRESSION: %s, %s, %ld: ratio %.2f > %.1f\n", row.scenario.c_str(),
                         row.variant.c_str(), row.size, row.t.ratio(), kGrossRatio);
            ++failures;
        }
    }
    for (const Growth &g : growths()) {
        if (g.factor() > kGrossGrowth) {
            std::fprintf(out, "REGRESSION: %s, %s: time per unit grows x %.2f from %ld to %ld\n",
                         g.small->scenario.c_str(), g.small->variant.c_str(), g.factor(),
                         g.small->size, g.large->size);
            ++failures;
        }
    }
    return failures;
}

void progress(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace bench
