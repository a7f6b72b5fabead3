// dcfcard: format, inspect, check and simulate the memory card of a two-camera recorder with
// the library, on the card mounted at /mnt/mmc or on a private scratch card (--sandbox).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "card.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "simulate.hpp"
#include "units.hpp"

namespace {

using namespace dcfcard;

const char *const kSandboxHelp =
    "Work on a fresh private scratch card of SIZE (a tmpfs in a private mount namespace) "
    "instead of the card mounted at " DCF_ROOT;

// Where a command works: the scratch card it asks for, or the card that is mounted.
void prepareCard(const std::string &sandbox) {
    if (sandbox.empty()) {
        requireMountedCard();
        return;
    }
    uint64_t bytes = 0;
    try {
        bytes = parseSize(sandbox);
    } catch (const std::invalid_argument &e) {
        throw CardError(std::string("--sandbox: ") + e.what());
    }
    enterSandbox(bytes);
}

template <class T>
T parsedOr(const std::string &option, const std::string &text, T (*parse)(std::string_view)) {
    try {
        return parse(text);
    } catch (const std::invalid_argument &e) {
        throw CardError(option + ": " + e.what());
    }
}

void parseBitrates(const std::string &text, SimOptions &options) {
    for (const std::string &item : splitList(text)) {
        std::vector<std::string> parts = splitList(item, ':');
        if (parts.size() != 2) throw CardError("--bitrate: \"" + item + "\" is not CAM:RATE");
        int cam = parsedOr<int>("--bitrate", parts[0], parseCamera);
        options.bitrate[cam] = parsedOr<uint64_t>("--bitrate", parts[1], parseBitrate);
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "dcfcard: format, inspect, check and simulate the memory card of a two-camera "
        "recorder through the library."};
    app.require_subcommand(1);
    app.footer("Without --sandbox a command works on the card mounted at " DCF_ROOT
               " and refuses when nothing is mounted there.\n"
               "Exit status: 0 done and clean, 1 findings or a failed operation, 2 could not run "
               "(no card, bad arguments).");

    // format
    FormatOptions formatOptions;
    std::string formatSandbox, capacity;
    CLI::App *format = app.add_subcommand("format", "Lay out a blank card with DCF_Format");
    format->add_option(
        "--capacity", capacity,
        "Card capacity that sizes the slot pools, e.g. 32G (default: the card's size)");
    format->add_option("--cameras", formatOptions.cameras, "Cameras whose folders are made")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    format->add_option("--format-free", formatOptions.formatFree,
                       "Categories with preallocated slot files, e.g. Normal,Parking");
    format->add_option(
        "--sub-files", formatOptions.subFiles,
        "Cameras that keep sub files, CAT:CAM,... e.g. Normal:A,Event (both cameras)");
    format->add_option("--slot-size", formatOptions.slotSizes,
                       "Slot file sizes, CAT:CAM:SIZE,... e.g. Normal:A:100M,Normal:B:80M");
    format->add_option("--sandbox", formatSandbox, kSandboxHelp);

    // ls
    int lsCameras = 2;
    bool json = false;
    std::string lsSandbox;
    CLI::App *ls = app.add_subcommand("ls", "Mount and list the catalogue");
    ls->add_option("--cameras", lsCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    ls->add_flag("--json", json, "Print JSON instead of a table");
    ls->add_option("--sandbox", lsSandbox, kSandboxHelp);

    // dump
    int dumpCameras = 2;
    std::string dumpSandbox;
    CLI::App *dump = app.add_subcommand("dump", "Mount and print the library's DCF_DumpInfo");
    dump->add_option("--cameras", dumpCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    dump->add_option("--sandbox", dumpSandbox, kSandboxHelp);

    // check
    int checkCameras = 2;
    std::string checkSandbox;
    CLI::App *check = app.add_subcommand("check",
                                         "Mount and compare the catalogue with the card (exit 0 "
                                         "clean, 1 findings, 2 could not check)");
    check->add_option("--cameras", checkCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    check->add_option("--sandbox", checkSandbox, kSandboxHelp);

    // simulate
    SimOptions sim;
    std::string simSandbox = "1G", bitrates, subBitrate = "1M";
    bool onCard = false;
    CLI::App *simulateCmd = app.add_subcommand(
        "simulate", "Run a whole recorder on the library, report, then check the card");
    simulateCmd->add_option("--hours", sim.hours, "Hours of driving")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    simulateCmd->add_option("--clip", sim.clipSeconds, "Seconds per clip")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    simulateCmd->add_option("--bitrate", bitrates,
                            "Bit rates per camera, CAM:RATE,... (default A:12M,B:6M)");
    simulateCmd
        ->add_option("--sub-bitrate", subBitrate,
                     "Bit rate of each camera's sub stream; 0: no sub files")
        ->capture_default_str();
    simulateCmd->add_option("--events", sim.events, "Clips kept as events")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    simulateCmd->add_flag("--format-free", sim.formatFree,
                          "Record Normal into preallocated slot files");
    simulateCmd->add_option("--parking", sim.parkingMinutes, "Minutes of parking after the drive")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    simulateCmd->add_option("--seed", sim.seed, "Seed of clip sizes and event times")
        ->capture_default_str();
    simulateCmd->add_option("--log", sim.logPath, "Keep the library's output lines in FILE");
    CLI::Option *simSandboxOpt =
        simulateCmd->add_option("--sandbox", simSandbox, kSandboxHelp)->capture_default_str();
    simulateCmd
        ->add_flag("--on-card", onCard, "Run on the empty card mounted at " DCF_ROOT " instead")
        ->excludes(simSandboxOpt);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? kExitOk : kExitCannot;
    }

    try {
        if (*format) {
            if (!capacity.empty())
                formatOptions.capacity = parsedOr<uint64_t>("--capacity", capacity, parseSize);
            prepareCard(formatSandbox);
            return formatCard(formatOptions, std::cout, std::cerr);
        }
        if (*ls) {
            prepareCard(lsSandbox);
            return listCard(lsCameras, json, std::cout);
        }
        if (*dump) {
            prepareCard(dumpSandbox);
            return dumpCard(dumpCameras);
        }
        if (*check) {
            prepareCard(checkSandbox);
            return checkCard(checkCameras, std::cout, std::cerr);
        }
        if (*simulateCmd) {
            parseBitrates(bitrates, sim);
            sim.subBitrate = parsedOr<uint64_t>("--sub-bitrate", subBitrate, parseBitrate);
            prepareCard(onCard ? std::string() : simSandbox);
            sim.progress = isatty(STDOUT_FILENO) != 0;
            SimReport report = simulate(sim);
            printReport(sim, report, std::cout);
            return report.failed() ? kExitFindings : kExitOk;
        }
    } catch (const CardError &e) {
        std::cerr << "dcfcard " << app.get_subcommands().front()->get_name() << ": " << e.what()
                  << "\n";
        return e.status;
    } catch (const std::exception &e) {
        std::cerr << "dcfcard: " << e.what() << "\n";
        return kExitCannot;
    }
    return kExitCannot;
}
