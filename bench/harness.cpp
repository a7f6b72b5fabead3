/*
 * Times library code against a floor of bare calls and turns the times into Markdown tables and a
 * count of failures. compare() reduces repeated runs to medians in a Timing, Report::add stores
 * the row that carries it, and print() and grossRegressions() work out ratios and growth from the
 * stored rows, so both belong after the last add. The two judge differently: a MISS in a printed
 * table adds nothing to the count that grossRegressions() returns, which rests on looser limits.
 */
#include "harness.hpp"

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <map>
#include <tuple>

namespace bench {
namespace {

// Takes its own copy because sorting reorders it. An even count averages the two middle values, so
// {9, 1, 4, 2} gives 3. The vector must not be empty, as the even branch reads v[n / 2 - 1].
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
    // A result of 0 leaves the figure cell blank in print(). Mount rows below 10000 recordings get
    // that, yet grossRegressions() still checks them through gated().
    switch (row.kind) {
        case Kind::Mount:
            return row.size >= 10000 ? 1.10 : 0;
        case Kind::Cycle:
            return 1.20;
        case Kind::Format:
            return 1.10;
        case Kind::Track:
            return 1.30;
        default:
            return 0;
    }
}

bool gated(Kind kind) {
    return kind == Kind::Mount || kind == Kind::Cycle || kind == Kind::Format ||
           kind == Kind::Track;
}

// Sets only the ok or MISS of the growth table; the two kGross limits decide failure. A format row
// at ratio 1.5 therefore prints MISS against 1.10 but is no regression.
constexpr double kGrowthFigure = 1.3;
constexpr double kGrossRatio = 2.0;
// Linear cost keeps the time per unit flat; quadratic cost multiplies it by the size factor
// (at least 5 between the sizes compared), so 3 leaves room for cache effects only.
constexpr double kGrossGrowth = 3.0;

}  // namespace

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Sides g_sides = Sides::Both;

// Needs reps of at least 1, since median() cannot take an empty list.
Timing compare(int reps, const Run &libSide, const Run &floorSide, const Run *refSide) {
    // Fills the place of a side that g_sides leaves out, so index 0 stays the library, 1 the floor
    // and 2 the reference. A floor of 0 then makes ratio() return 0 instead of dividing by zero.
    const Run none = [] { return 0.0; };
    std::vector<const Run *> sides = {g_sides == Sides::Floor ? &none : &libSide,
                                      g_sides == Sides::Library ? &none : &floorSide};
    if (refSide != nullptr) sides.push_back(g_sides == Sides::Library ? &none : refSide);
    std::vector<std::vector<double>> runs(sides.size());
    for (const Run *side : sides) (*side)();
    for (int r = 0; r < reps; ++r) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // With three sides, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Times are filed
            // under s, not i, so the rotation never mixes sides.
            std::size_t s = (i + static_cast<std::size_t>(r)) % sides.size();
            runs[s].push_back((*sides[s])());
        }
    }
    Timing t;
    t.lib = median(runs[0]);
    t.floor = median(runs[1]);
    if (refSide != nullptr) t.ref = median(runs[2]);
    return t;
}

void Report::add(const Row &row) {
    rows_.push_back(row);
}

// Above 1 means a unit costs more at the larger size: 1000 units in 0.1 s and 10000 in 2 s give
// 0.2 ms against 0.1 ms, a factor of 2.
double Report::Growth::factor() const {
    return (large->t.lib / large->units) / (small->t.lib / small->units);
}

// The results point into rows_, so a later add(), which may move the rows, invalidates them. Both
// callers build a fresh list and drop it before returning.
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
        // Only the smallest and largest sizes of a group are compared, and only when far enough
        // apart: 1000 with 5000 qualifies, 1000 with 4000 does not.
        if ((*hi)->size >= 5 * (*lo)->size) out.push_back({*lo, *hi});
    }
    return out;
}

void Report::print(std::FILE *out) const {
    // One table per scenario, in the order the scenarios ran.
    std::vector<std::string> scenarios;
    // A linear search keeps the order of first appearance, which a sorted set would lose.
    for (const Row &row : rows_) {
        if (std::find(scenarios.begin(), scenarios.end(), row.scenario) == scenarios.end())
            scenarios.push_back(row.scenario);
    }
    for (const std::string &scenario : scenarios) {
        bool withRef = false;
        const char *unit = "";
        for (const Row &row : rows_) {
            if (row.scenario != scenario) continue;
            // One row with a reference widens the whole scenario's table. Rows without one then
            // show 0.0 ns and 0.000, which keeps the column count equal to the header's.
            withRef = withRef || row.t.ref > 0;
            unit = row.unit;
        }
        std::fprintf(out, "| %s | size | library | floor | ratio |%s library per %s | figure |\n",
                     scenario.c_str(), withRef ? " floor + records | ratio to it |" : "", unit);
        std::fprintf(out, "|---|---:|---:|---:|---:|%s---:|---|\n", withRef ? "---:|---:|" : "");
        for (const Row &row : rows_) {
            if (row.scenario != scenario) continue;
            double fig = figure(row);
            char check[32] = "";
            if (fig > 0) {
                std::snprintf(check, sizeof check, "%s <= %.2f",
                              row.t.ratio() <= fig ? "ok" : "MISS", fig);
            }
            std::string ref;
            if (withRef) {
                char buf[64];
                std::snprintf(buf, sizeof buf, " %s | %.3f |", duration(row.t.ref).c_str(),
                              row.t.refRatio());
                ref = buf;
            }
            std::fprintf(out, "| %s | %ld | %s | %s | %.3f |%s %s | %s |\n", row.variant.c_str(),
                         row.size, duration(row.t.lib).c_str(), duration(row.t.floor).c_str(),
                         row.t.ratio(), ref.c_str(), duration(row.t.lib / row.units).c_str(),
                         check);
        }
        std::fprintf(out, "\n");
    }
    auto growth = growths();
    if (!growth.empty()) {
        std::fprintf(out,
                     "| growth | variant | sizes | library per unit | floor per unit | figure |\n");
        std::fprintf(out, "|---|---|---:|---:|---:|---|\n");
        for (const Growth &g : growth) {
            // Printed beside the library's factor for comparison only: if the floor grows as much,
            // the machine rather than the library may explain it. The verdict uses the library's
            // factor alone.
            double floorFactor =
                (g.large->t.floor / g.large->units) / (g.small->t.floor / g.small->units);
            std::fprintf(out, "| %s | %s | %ld -> %ld | x %.3f | x %.3f | %s <= %.1f |\n",
                         g.small->scenario.c_str(), g.small->variant.c_str(), g.small->size,
                         g.large->size, g.factor(), floorFactor,
                         g.factor() <= kGrowthFigure ? "ok" : "MISS", kGrowthFigure);
        }
        std::fprintf(out, "\n");
    }
    if (hasMemory_) {
        std::fprintf(out,
                     "| memory | records | record / chunk | peak heap | records' chunks | budget | "
                     "figure |\n");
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
        // The limit itself passes: a ratio of exactly 2.0 is not counted.
        if (gated(row.kind) && row.t.ratio() > kGrossRatio) {
            std::fprintf(out, "REGRESSION: %s, %s, %ld: ratio %.2f > %.1f\n", row.scenario.c_str(),
                         row.variant.c_str(), row.size, row.t.ratio(), kGrossRatio);
            ++failures;
        }
    }
    // A row already counted for its ratio can be counted again here through its group's growth, so
    // the result is a number of findings, not of rows.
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

// Adds the newline itself, so formats come without one.
void progress(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace bench
