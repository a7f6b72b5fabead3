// simulate: a whole recorder on the real library on an empty card, its report, and the check of
// the card as the next power-up finds it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "latency.hpp"

namespace dcfcard {

// The longest drive and parking phase a run takes: a year, a month.
inline constexpr double kMaxHours = 8760;
inline constexpr double kMaxParkingMinutes = 43200;

struct SimOptions {
    double hours = 1.0;                             // driving
    int clipSeconds = 60;                           // length of one clip
    uint64_t bitrate[2] = {12'000'000, 6'000'000};  // bits per second, camera A and B
    uint64_t subBitrate = 1'000'000;  // the sub stream of each camera; 0: no sub files
    int events = 3;                   // clips kept as events while driving
    bool formatFree = false;          // Normal works with preallocated slot files
    double parkingMinutes = 15;       // parking phase after the drive
    uint64_t seed = 1;
    std::string logPath;     // where the library's output lines go ("" = discarded)
    std::string reportPath;  // the report as an HTML page ("" = none)
    bool progress = false;   // draw a progress bar on the original standard output
    bool quiet = false;      // report only problems and findings, warn about nothing
};

// The files a run writes besides standard output, opened before the run enters its scratch
// card, so that they are written where the user can read them afterwards. Closed on destruction.
struct OutputFiles {
    int log = -1;
    int report = -1;
    OutputFiles() = default;
    OutputFiles(OutputFiles &&other) noexcept;
    OutputFiles &operator=(OutputFiles &&) = delete;
    ~OutputFiles();
};
// Opens --log and --report for writing, empties them and writes the page's first bytes. Throws
// CardError for a path on the card, links followed (a scratch card vanishes with the command; a
// card to simulate on must stay empty), for one file named for both, or for one that cannot be
// opened; OutputError for one that cannot be written.
OutputFiles openOutputFiles(const SimOptions &options);

// The state of the card after each clip pair, for the charts of the HTML page.
struct Sample {
    double minute = 0;  // simulated time since the start of the drive
    uint64_t freeBytes = 0;
    long recordings[DCF_DB_NUM] = {};
    long deleted = 0;  // loop deletions so far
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
    int interrupted = 0;               // the signal that ended the drive early, 0 when it ran out
    long clipsPlanned = 0;             // clip pairs the drive and parking phase were to record
    long eventsPlanned = 0;            // events the drive was to keep
    double drivingMinutes = 0;         // simulated time at which parking began
    double endMinute = 0;              // simulated time at which the run ended
    std::vector<Sample> timeline;      // one sample per clip pair tried
    std::vector<double> eventMinutes;  // events kept
    std::vector<double> lostEventMinutes;  // events whose clip found no room
    bool failed() const { return !problems.empty() || !check.findings.empty(); }
};

// Formats the empty card mounted at /mnt/mmc, records on it, unmounts and checks it; the
// report's title goes to `title`, when given, before the drive. Ctrl-C (SIGINT) or SIGTERM ends
// the drive early: the card is still unmounted and checked and the report covers what was done.
// Throws CardError when the options or the card do not allow a run (a card that is not empty or
// cannot be formatted or mounted), OutputError when the log or the title cannot be written.
SimReport simulate(const SimOptions &options, const OutputFiles &files = {},
                   std::ostream *title = nullptr);

// The report's first line: what the run is, on which card.
std::string reportTitle(const SimOptions &options, uint64_t cardBytes);
// The report's first lines, the title first, and its rows of label and value: the text and the page
// show the same.
std::vector<std::string> reportHeading(const SimOptions &options, const SimReport &report);
std::vector<std::pair<std::string, std::string>> reportRows(const SimOptions &options,
                                                            const SimReport &report);

// The report after its title, then the check; with options.quiet only problem and finding
// lines.
void printReport(const SimOptions &options, const SimReport &report, std::ostream &out);

// The page's fixed opening into files.report, written as soon as it is opened: an output that
// takes nothing fails before the drive. Throws OutputError when it cannot be written.
void startHtmlReport(const SimOptions &options, const OutputFiles &files);
// The rest of the report as one self-contained HTML page (inline SVG charts, no script, nothing
// fetched) into files.report, when --report was given. Throws OutputError when it cannot be
// written.
void writeHtmlReport(const SimOptions &options, const SimReport &report, const OutputFiles &files);
// The page itself.
std::string htmlReport(const SimOptions &options, const SimReport &report);

}  // namespace dcfcard
