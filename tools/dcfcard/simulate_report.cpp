// What a simulation leaves besides the card: the log and the page it writes, and the report
// in text.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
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

// The file that writing `path` opens or creates, every link followed: the folder resolved, then
// a link in the last component read in turn, whose target need not exist yet (an open would
// create it there). Throws CardError with the reason when the folder cannot be resolved.
std::string landingPath(const char *option, const std::string &path, int hops = 0) {
    auto refused = [&](int error) {
        return CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(error));
    };
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) throw refused(errno);
    std::string where = std::string(resolved) == "/" ? "/" + last : resolved + ("/" + last);
    char target[PATH_MAX];
    ssize_t length = readlink(where.c_str(), target, sizeof target - 1);
    if (length < 0) return where;
    if (hops >= 40) throw refused(ELOOP);
    std::string link(target, static_cast<std::size_t>(length));
    return landingPath(option, link.front() == '/' ? link : std::string(resolved) + "/" + link,
                       hops + 1);
}

// Whether a path, its links followed, lies on the card.
bool onCard(const std::string &landing) {
    return landing == DCF_ROOT || landing.rfind(DCF_ROOT "/", 0) == 0;
}

// One output of the run, opened for writing but not emptied yet. Refused on the card, its links
// followed: a scratch card vanishes with the command, and the card simulated on must hold
// nothing but what the recorder makes.
int openOutputFile(const char *option, const std::string &path) {
    if (onCard(landingPath(option, path))) {
        throw CardError(std::string(option) + " " + printable(path) +
                        ": the file would lie on the card; keep it elsewhere");
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(errno));
    }
    return fd;
}

// Whether two open files are one file (a hard link, two names of one device).
bool sameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A file is emptied for its new content; a device or a pipe is left as it is.
void empty(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ftruncate(fd, 0);
}

}  // namespace

OutputFiles openOutputFiles(const SimOptions &options) {
    OutputFiles files;
    bool both = !options.logPath.empty() && !options.reportPath.empty();
    auto clash = [&] {
        return CardError("--report " + printable(options.reportPath) + ": the same file as --log " +
                         printable(options.logPath) + "; give each output a file of its own");
    };
    // Compared before either is opened, so that a refusal creates nothing; then as files, for
    // two names of one file (a hard link, /dev/stdout).
    if (both &&
        landingPath("--log", options.logPath) == landingPath("--report", options.reportPath)) {
        throw clash();
    }
    if (!options.logPath.empty()) files.log = openOutputFile("--log", options.logPath);
    if (!options.reportPath.empty()) files.report = openOutputFile("--report", options.reportPath);
    if (both && sameFile(files.log, files.report)) throw clash();
    for (int fd : {files.log, files.report}) {
        if (fd >= 0) empty(fd);
    }
    // The page's first bytes now: an output that takes nothing (/dev/full) ends the run before
    // the drive, not after it.
    if (files.report >= 0) startHtmlReport(options, files);
    return files;
}

std::string reportTitle(const SimOptions &options, uint64_t cardBytes) {
    return "dcfcard simulate: " + hoursMinutes(options.hours * 3600) + " of driving, " +
           hoursMinutes(options.parkingMinutes * 60) + " of parking, " +
           std::to_string(options.clipSeconds) + " s clips, seed " + std::to_string(options.seed) +
           ", card " + humanBytes(cardBytes) + (options.formatFree ? ", Normal format-free" : "");
}

std::vector<std::string> reportHeading(const SimOptions &options, const SimReport &r) {
    std::vector<std::string> lines{reportTitle(options, r.cardBytes)};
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
    row("clips recorded", counted(r.clipPairs, "pair") + " (" + counted(r.clipFiles, "file") +
                              "), " + humanBytes(r.bytesWritten) + " written");
    row("clips deleted", counted(r.deleted, "recording") +
                             (options.formatFree ? " (turned back into slot files or removed)"
                                                 : " (loop recording)"));
    row("kept as events",
        counted(r.events, "pair") +
            (options.formatFree ? ", protected in Normal (no event move in format-free mode)"
                                : ", protected and moved to Event"));
    row("photos", std::to_string(r.photos));
    row("clips not recorded", std::to_string(r.skipped) + (r.skipped > 0 ? " (no room left)" : ""));
    row("lowest free space", humanBytes(r.lowestFree));
    std::string catalogue;
    for (int db : kCardCategories) {
        catalogue += (catalogue.empty() ? "" : ", ") + categoryFolder(db) + " " +
                     std::to_string(r.recordingsAtEnd[db]);
    }
    catalogue += " recordings";
    if (options.formatFree) catalogue += ", " + counted(r.slotFilesAtEnd, "slot file");
    row("catalogue at the end", catalogue + ", " + humanBytes(r.usedAtEnd) + " used");
    row("library output", counted(r.libraryLines, "line") +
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
    std::vector<std::string> heading = reportHeading(options, r);
    for (std::size_t i = 1; i < heading.size(); ++i) out << heading[i] << "\n";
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
