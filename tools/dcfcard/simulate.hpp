// A whole recorder on the real library: loop recording with both cameras, GPS tracks, sub
// files, events, photos and a parking phase, on simulated time.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "check.hpp"
#include "latency.hpp"

namespace dcfcard {

struct SimOptions {
    double hours = 1.0;                             // driving
    int clipSeconds = 60;                           // length of one clip
    uint64_t bitrate[2] = {12'000'000, 6'000'000};  // bits per second, camera A and B
    uint64_t subBitrate = 1'000'000;  // the sub stream of each camera; 0: no sub files
    int events = 3;                   // clips kept as events while driving
    bool formatFree = false;          // Normal works with preallocated slot files
    double parkingMinutes = 15;       // parking phase after the drive
    uint64_t seed = 1;
    std::string logPath;    // where the library's output lines go ("" = discarded)
    bool progress = false;  // draw a progress bar on the original standard output
};

struct SimReport {
    long clipPairs = 0;  // clip pairs recorded (both cameras)
    long clipFiles = 0;  // files of those, main files only
    uint64_t bytesWritten = 0;
    long deleted = 0;  // recordings deleted (or turned back into slot files)
    long events = 0;   // clip pairs kept as events
    long photos = 0;
    long skipped = 0;  // clip pairs that found no room
    uint64_t lowestFree = 0;
    uint64_t cardBytes = 0;
    long recordingsAtEnd[DCF_DB_NUM] = {};
    long slotFilesAtEnd = 0;
    uint64_t usedAtEnd = 0;
    long libraryLines = 0;
    double seconds = 0;                 // wall time of the run
    std::vector<std::string> problems;  // library results a recorder would not expect
    CheckResult check;  // the card checked after the run, plus catalogue differences
    Latencies latencies;
    bool failed() const { return !problems.empty() || !check.findings.empty(); }
};

// Formats the empty card mounted at /mnt/mmc, records on it, unmounts and checks it. Throws
// CardError when the card is not empty or cannot be formatted or mounted.
SimReport simulate(const SimOptions &options);

// The report, then the check.
void printReport(const SimOptions &options, const SimReport &report, std::ostream &out);

}  // namespace dcfcard
