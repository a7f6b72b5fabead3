// A small harness: library and floor run alternately, each run timing only its own work, and
// the medians go into one table with the ratio library / floor.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Monotonic seconds.
double now();

// One measured side: it does its own untimed preparation and returns the seconds of the timed
// part.
using Run = std::function<double()>;

struct Timing {
    double lib = 0;    // median seconds per run
    double floor = 0;  // median seconds per run
    double ref = 0;    // median seconds per run of the optional reference, 0 when none
    double ratio() const { return floor > 0 ? lib / floor : 0; }
    double refRatio() const { return ref > 0 ? lib / ref : 0; }
};

// Which sides compare() runs; a profile of one side leaves the other out.
enum class Sides { Both, Library, Floor };
extern Sides g_sides;

// One warm-up of each side, then `reps` rounds; from round to round the order of the sides
// rotates, so that none always inherits another's cache state. The reference, where given, is
// a third side: the floor plus work that any implementation must do beyond system calls.
Timing compare(int reps, const Run &lib, const Run &floor, const Run *ref = nullptr);

enum class Kind { Mount, Cycle, Format, Lookup, Protect, Track };

struct Row {
    Kind kind;
    std::string scenario;  // "mount", "cycle", ...
    std::string variant;   // what distinguishes rows of one scenario, size excluded
    long size;             // recordings per folder, list length or slot pairs
    double units;          // units per run (recordings, cycles, calls)
    const char *unit;      // what one unit is
    Timing t;
};

struct Memory {
    long records = 0;
    long recordSize = 0;     // bytes of a recording's heap block
    long chunk = 0;          // what the allocator takes for one record
    double peakHeap = 0;     // bytes, whole heap (allocator statistics), above the start
    double peakRecords = 0;  // bytes, blocks handed out through the seam, chunk sizes
    double budget = 0;       // bytes allowed
};

class Report {
  public:
    void add(const Row &row);
    void setMemory(const Memory &memory) {
        memory_ = memory;
        hasMemory_ = true;
    }
    // Prints the table, the growth lines and the checks against the figures.
    void print(std::FILE *out) const;
    // Gross regressions only: a ratio above 2 (mount, cycle, format) or growth per unit that
    // looks quadratic. Returns the number of failures and prints each.
    int grossRegressions(std::FILE *out) const;

  private:
    struct Growth {
        const Row *small;
        const Row *large;
        double factor() const;
    };
    std::vector<Growth> growths() const;
    std::vector<Row> rows_;
    Memory memory_;
    bool hasMemory_ = false;
};

// Progress lines on standard error.
void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
