// The benchmark scenarios. Each builds its card, runs the library and its floor side by side
// and adds its rows to the report.
#pragma once

#include <cstdlib>
#include <vector>

#include "harness.hpp"

namespace bench {

struct Options {
    bool quick = false;
    // Sizes (recordings per folder) of the mount and cycle scenarios.
    std::vector<long> mountSizes;
    std::vector<long> cycleSizes;
    std::vector<long> slotPools;  // slot files per camera of the recycle scenario
    long listSize = 0;            // list length of the lookup scenario
    long memorySize = 0;
    int reps(long size) const { return quick ? 5 : (size <= 1000 ? 15 : 7); }
};

// The category table as it was at load, saved before any scenario changes it.
void saveTable();
void restoreTable();
// Every mounted category: sub files for both cameras, format-free or not.
void configureCategories(bool subFiles, bool formatFree);

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

void mountScenarios(const Options &options, Report &report);
void cycleScenarios(const Options &options, Report &report);
void recycleScenarios(const Options &options, Report &report);
void formatScenario(const Options &options, Report &report);
void lookupScenarios(const Options &options, Report &report);
void trackScenarios(const Options &options, Report &report);
void memoryScenario(const Options &options, Report &report);

}  // namespace bench
