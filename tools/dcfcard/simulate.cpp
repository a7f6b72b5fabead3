// simulate: the recorder's drive on an empty card, then the card checked as the next power-up
// would find it.
#include "simulate.hpp"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "card.hpp"
#include "output.hpp"
#include "recorder.hpp"

namespace dcfcard {
namespace {

void requireEmptyCard() {
    DIR *dir = opendir(DCF_ROOT);
    if (dir == nullptr)
        throw CardError(std::string("cannot read " DCF_ROOT ": ") + std::strerror(errno));
    std::string found;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "lost+found") found = name;
    }
    closedir(dir);
    if (!found.empty()) {
        throw CardError("the card at " DCF_ROOT " is not empty (it holds " + printable(found) +
                        "); simulate formats a blank card");
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

SimReport simulate(const SimOptions &options, const OutputFiles &files, std::ostream *title) {
    if (options.clipSeconds <= 0) throw CardError("a clip lasts at least one second");
    if (!(options.hours >= 0 && options.hours <= kMaxHours) ||
        !(options.parkingMinutes >= 0 && options.parkingMinutes <= kMaxParkingMinutes)) {
        char limits[96];
        std::snprintf(limits, sizeof limits, "a drive lasts 0 to %g hours, parking 0 to %g minutes",
                      kMaxHours, kMaxParkingMinutes);
        throw CardError(limits);
    }
    if (options.events > drivingClips(options)) {
        char hours[32];
        std::snprintf(hours, sizeof hours, "%g", options.hours);
        throw CardError("--events: " + std::to_string(options.events) +
                        " events need as many clips " + "of driving; --hours " + hours + " with " +
                        std::to_string(options.clipSeconds) + " s clips gives " +
                        std::to_string(drivingClips(options)));
    }
    requireEmptyCard();
    // Before the drive: a standard output that takes nothing ends the run at once.
    if (title != nullptr) {
        *title << reportTitle(options, cardSpace().total) << "\n";
        if (title == &std::cout) requireStandardOutputWritten();
    }
    SimReport report;
    auto start = std::chrono::steady_clock::now();
    StopOnSignal stopOnSignal;
    LibraryOutput library(files.log, options.logPath);
    try {
        recordDrive(options, report, library, std::cout);
        std::vector<CameraList> held = snapshot(DCF_CAM_NUM);
        DCF_UnMount();
        // What the next power-up sees: a fresh mount of the same card.
        mountCatalogue(DCF_CAM_NUM);
        report.check = checkCatalogue(DCF_CAM_NUM);
        std::vector<Finding> differences = compareCatalogues(held, snapshot(DCF_CAM_NUM));
        report.check.findings.insert(report.check.findings.end(), differences.begin(),
                                     differences.end());
        DCF_UnMount();
        report.libraryLines = library.lines();
    } catch (const OutputError &) {
        DCF_UnMount();
        GpsCloseNemaFile();
        throw;
    } catch (const CardError &e) {
        DCF_UnMount();
        GpsCloseNemaFile();
        std::string said = trimmed(library.text());
        library.end();
        throw CardError(std::string(e.what()) +
                            (said.empty() ? "" : "; the library said:\n" + printable(said, true)),
                        e.status);
    }
    library.end();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace dcfcard
