// dcf_bench: the library against the system-call floor, on a private virtual card.
//
//   dcf_bench           the full run (several minutes)
//   dcf_bench --quick   smaller sizes, within a minute; exits 1 on a gross regression only
//   dcf_bench --only=mount,cycle,recycle,format,lookup,track,memory   a subset
//   dcf_bench --side=library|floor   run one side only, for a profile
//   dcf_bench --sizes=50000          only these sizes in the mount and cycle scenarios
//
// The table goes to standard output; progress to standard error. The library's own output
// lines go to /dev/null while it runs.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

DCF_DbInfo g_defaults[DCF_DB_NUM];

// Keeps the process on the CPU it started on, so that no run pays for a migration.
void pinToOneCpu() {
    int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Points standard output at /dev/null and returns a stream on the original one.
std::FILE *silenceStdout() {
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) fail("cannot redirect stdout");
    close(null);
    return fdopen(saved, "w");
}

bool wanted(const std::string &only, const char *name) {
    if (only.empty()) return true;
    std::string list = "," + only + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

void saveTable() {
    std::memcpy(g_defaults, g_sDB, sizeof g_defaults);
}

void restoreTable() {
    std::memcpy(g_sDB, g_defaults, sizeof g_defaults);
}

void configureCategories(bool subFiles, bool formatFree) {
    restoreTable();
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        g_sDB[db].formatFree = formatFree;
        g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = subFiles;
    }
}

void fail(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("dcf_bench: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(2);
}

}  // namespace bench

int main(int argc, char **argv) {
    using namespace bench;
    Options options;
    std::string only;
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
            only = argv[i] + 7;
        } else if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            for (char *p = argv[i] + 8; *p != '\0';) {
                char *end;
                long n = std::strtol(p, &end, 10);
                if (end == p || n <= 0) fail("bad --sizes");
                sizes.push_back(n);
                p = *end == ',' ? end + 1 : end;
            }
        } else if (std::strcmp(argv[i], "--side=library") == 0) {
            g_sides = Sides::Library;
        } else if (std::strcmp(argv[i], "--side=floor") == 0) {
            g_sides = Sides::Floor;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--quick] [--only=mount,cycle,recycle,format,lookup,track,memory]\n"
                "       [--side=library|floor] [--sizes=N,...]\n",
                argv[0]);
            return 2;
        }
    }
    if (options.quick) {
        options.mountSizes = {1000, 10000};
        options.cycleSizes = {1000, 10000};
        options.slotPools = {1000, 10000};
        options.listSize = 10000;
        options.memorySize = 10000;
    } else {
        options.mountSizes = {1000, 10000, 50000};
        options.cycleSizes = {1000, 50000};
        options.slotPools = {1000, 10000, 100000};
        options.listSize = 50000;
        options.memorySize = 50000;
    }
    if (!sizes.empty()) options.mountSizes = options.cycleSizes = sizes;

    enterPrivateNamespace();
    saveTable();
    pinToOneCpu();
    std::FILE *out = silenceStdout();
    const double start = now();

    Report report;
    if (wanted(only, "mount")) mountScenarios(options, report);
    if (wanted(only, "cycle")) cycleScenarios(options, report);
    if (wanted(only, "recycle")) recycleScenarios(options, report);
    if (wanted(only, "format")) formatScenario(options, report);
    if (wanted(only, "lookup")) lookupScenarios(options, report);
    if (wanted(only, "track")) trackScenarios(options, report);
    if (wanted(only, "memory")) memoryScenario(options, report);

    std::fprintf(out,
                 "dcf_bench%s: library / floor, medians of alternating runs; "
                 "sizeof(DCF_FileInfo) = %zu; %.0f s\n\n",
                 options.quick ? " --quick" : "", sizeof(DCF_FileInfo), now() - start);
    report.print(out);
    int failures = 0;
    if (options.quick) {
        failures = report.grossRegressions(out);
        std::fprintf(out, "\n%s\n", failures == 0 ? "no gross regression" : "GROSS REGRESSION");
    }
    std::fclose(out);
    return failures == 0 ? 0 : 1;
}
