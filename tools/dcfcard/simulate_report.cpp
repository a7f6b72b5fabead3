// What a simulation leaves besides the card: the log and the page it writes, and the report
// in text.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card.hpp"
#include "output.hpp"
#include "simulate.hpp"
#include "units.hpp"

namespace dcfcard {

OutputFiles::OutputFiles(OutputFiles &&other) noexcept : log(other.log), report(other.report) {
    other.log = other.report = -1;
}

OutputFiles::~OutputFiles() {
    if (log >= 0) close(log);
    if (report >= 0) close(report);
}

namespace {

// An output file of the run, refused on the card: a scratch card vanishes with the command,
// and the card simulated on must hold nothing but what the recorder makes.
int openOutputFile(const char *option, const std::string &path) {
    std::string folder =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        throw CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(errno));
    }
    std::string where = resolved;
    if (where == DCF_ROOT || where.rfind(DCF_ROOT "/", 0) == 0) {
        throw CardError(std::string(option) + " " + printable(path) +
                        ": the file would lie on the card; keep it elsewhere");
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

OutputFiles openOutputFiles(const SimOptions &options) {
    OutputFiles files;
    if (!options.logPath.empty()) files.log = openOutputFile("--log", options.logPath);
    if (!options.reportPath.empty()) files.report = openOutputFile("--report", options.reportPath);
    return files;
}

std::vector<std::string> reportHeading(const SimOptions &options, const SimReport &r) {
    std::vector<std::string> lines;
    lines.push_back("dcfcard simulate: " + hoursMinutes(options.hours * 3600) + " of driving, " +
                    hoursMinutes(options.parkingMinutes * 60) + " of parking, " +
                    std::to_string(options.clipSeconds) + " s clips, seed " +
                    std::to_string(options.seed) + ", card " + humanBytes(r.cardBytes) +
                    (options.formatFree ? ", Normal format-free" : ""));
    if (r.interrupted != 0) {
        lines.push_back(std::string("interrupted by ") +
                        (r.interrupted == SIGINT ? "Ctrl-C" : "a signal") + " after " +
                        hoursMinutes(r.endMinute * 60) + " of " +
                        hoursMinutes(options.hours * 3600 + options.parkingMinutes * 60) +
                        ": the report covers what was recorded until then");
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> reportRows(const SimOptions &options,
                                                            const SimReport &r) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto row = [&](const char *label, std::string value) {
        rows.emplace_back(label, std::move(value));
    };
    row("clips recorded", std::to_string(r.clipPairs) + " pairs (" + std::to_string(r.clipFiles) +
                              " files), " + humanBytes(r.bytesWritten) + " written");
    row("clips deleted",
        std::to_string(r.deleted) + (options.formatFree
                                         ? " recordings (turned back into slot files or removed)"
                                         : " recordings (loop recording)"));
    row("kept as events",
        std::to_string(r.events) +
            (options.formatFree ? " pairs, protected in Normal (no event move in format-free mode)"
                                : " pairs, protected and moved to Event"));
    row("photos", std::to_string(r.photos));
    row("clips not recorded", std::to_string(r.skipped) + (r.skipped > 0 ? " (no room left)" : ""));
    row("lowest free space", humanBytes(r.lowestFree));
    std::string catalogue;
    for (int db : kCardCategories) {
        catalogue += (catalogue.empty() ? "" : ", ") + categoryFolder(db) + " " +
                     std::to_string(r.recordingsAtEnd[db]);
    }
    catalogue += " recordings";
    if (options.formatFree) catalogue += ", " + std::to_string(r.slotFilesAtEnd) + " slot files";
    row("catalogue at the end", catalogue + ", " + humanBytes(r.usedAtEnd) + " used");
    row("library output", std::to_string(r.libraryLines) + " lines" +
                              (options.logPath.empty() ? " (use --log FILE to keep them)"
                                                       : " in " + printable(options.logPath)));
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", r.seconds);
    row("took", took);
    return rows;
}

void printReport(const SimOptions &options, const SimReport &r, std::ostream &out) {
    if (options.quiet) {
        for (const std::string &p : r.problems) out << "problem: " << printable(p) << "\n";
        printCheck(r.check, out, true);
        return;
    }
    for (const std::string &line : reportHeading(options, r)) out << line << "\n";
    char line[512];
    for (const auto &[label, value] : reportRows(options, r)) {
        std::snprintf(line, sizeof line, "  %-22s %s\n", label.c_str(), value.c_str());
        out << line;
    }
    out << "\n";
    r.latencies.print(out);
    out << "\n";
    for (const std::string &p : r.problems) out << "problem: " << printable(p) << "\n";
    printCheck(r.check, out);
}

}  // namespace dcfcard
