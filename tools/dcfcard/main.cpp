// dcfcard: format, inspect, check and simulate the memory card of a two-camera recorder with
// the library, on the card mounted at /mnt/mmc or on a private scratch card (--sandbox).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "card.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "repair.hpp"
#include "simulate.hpp"
#include "units.hpp"

namespace {

using namespace dcfcard;

// Must hold the same names as the add_subcommand calls in main: the first word is looked up here
// before the parser sees it, so a command registered there but absent here would be refused as
// unknown.
const char *const kCommands[] = {"format", "ls", "dump", "check", "repair", "simulate"};

const char *const kSandboxHelp =
    "Work on a fresh private scratch card of SIZE (a tmpfs in a private mount namespace) "
    "instead of the card mounted at " DCF_ROOT;
const char *const kCardFooter =
    "Without --sandbox the command works on the card mounted at " DCF_ROOT
    " and refuses when nothing is mounted there.";
const char *const kStatusFooter =
    "Exit status: 0 done and clean, 1 findings or a failed operation, 2 could not run (no "
    "card, bad arguments, output that cannot be written).";

// Parse errors name the option and what it takes, as the parser of the value says.
template <class T>
CLI::Validator parsedBy(T (*parse)(std::string_view)) {
    // CLI11 takes an empty string as "accepted" and any other text as the error message. The
    // parsed value is dropped and the option keeps its text, so main parses it again once the
    // command is known.
    return CLI::Validator(
        [parse](std::string &text) {
            try {
                parse(text);
                return std::string();
            } catch (const std::invalid_argument &e) {
                return std::string(e.what());
            }
        },
        "");
}

// A finite decimal number from `low` to `high` (nan, inf and 1e300 are refused).
CLI::Validator numberIn(double low, double high, const char *what) {
    char range[96];
    std::snprintf(range, sizeof range, "%s from %g to %g", what, low, high);
    // The lambda outlives this function, so it captures a string copy and not the stack buffer.
    std::string description = range;
    return CLI::Validator(
        [low, high, description](std::string &text) {
            double value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The whole text must be used up, so "1h" fails although its "1" parses. isfinite is
            // needed for nan, which from_chars accepts and which would pass both range comparisons
            // because they are false for it.
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
                value < low || value > high) {
                return "not " + description + ": \"" + text + "\"";
            }
            return std::string();
        },
        "in [" + std::to_string(std::lround(low)) + " - " + std::to_string(std::lround(high)) +
            "]");
}

uint64_t parseSeed(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The empty test comes first because text[0] is read right after it. Trailing text as in "12x"
    // leaves `end` short of the end, and 18446744073709551616, one above the largest uint64_t,
    // sets ec.
    if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
        end != text.data() + text.size()) {
        throw std::invalid_argument("not a seed from 0 to 18446744073709551615: \"" +
                                    std::string(text) + "\"");
    }
    return value;
}

// CLI11 keeps a reference to `value` and writes to it during the parse, so the string must live
// until then. prepareCard finds the option by the name "--sandbox", so a command handed to it must
// have registered one.
void addSandbox(CLI::App *command, std::string &value) {
    command->add_option("--sandbox", value, kSandboxHelp)
        ->check(parsedBy(parseSize))
        ->type_name("SIZE");
}

// Where a command works: the scratch card it asks for (or `fallback`), or the mounted card.
void prepareCard(const CLI::App *command, const std::string &sandbox,
                 const std::string &fallback = {}) {
    // The count tells an option that was given from one left out. With neither the option nor a
    // fallback, the mounted card is used; in the other cases a scratch card is made, and a size
    // given by the user wins over the fallback.
    bool given = command->get_option("--sandbox")->count() > 0;
    if (!given && fallback.empty()) {
        requireMountedCard();
        return;
    }
    enterSandbox(parseSize(given ? sandbox : fallback));
}

// Each camera once, each with a rate: "A:12M,B:6M".
void parseBitrates(const std::string &text, SimOptions &options) {
    // Marks the cameras already met, so that "A:12M,A:6M" is an error and not a silent win for the
    // last rate. A camera that is not named keeps the rate already in options.
    bool seen[DCF_CAM_NUM] = {};
    try {
        for (const auto &parts : splitItems(text, 2, "CAM:RATE")) {
            // parts[1] is read below, so an item without exactly two parts has to stop here.
            if (parts.size() != 2)
                throw std::invalid_argument("\"" + parts[0] + "\" is not CAM:RATE");
            int cam = parseCamera(parts[0]);
            if (seen[cam]) throw std::invalid_argument("camera " + parts[0] + " is given twice");
            seen[cam] = true;
            options.bitrate[cam] = parseBitrate(parts[1]);
        }
    } catch (const std::invalid_argument &e) {
        // The parsers don't know which option their text came from. The rethrow adds the option
        // name and makes it a CardError, whose status main returns.
        throw CardError(std::string("--bitrate: ") + e.what());
    }
}

// Standard output must have taken everything: a table sent to a full disk is a failure.
int outputWritten(const std::string &command, int status) {
    // Cleared so that the message below reports an error of these flushes and not one left over
    // from earlier work.
    errno = 0;
    // std::cout goes first because, while synchronised with stdio, it hands its text to stdout,
    // which fflush then empties. ferror and the stream state also catch a write that failed
    // earlier, even when the last flush succeeds; errno may then be 0 and the message falls back
    // to "write error".
    std::cout.flush();
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout;
    // A failed write replaces the command's own status, even a 1 for findings, since the reader
    // did not get the full result.
    if (!failed) return status;
    std::cerr << "dcfcard " << command << ": cannot write the output: "
              << (errno != 0 ? std::strerror(errno) : "write error") << "\n";
    return kExitCannot;
}

bool isCommand(const std::string &word) {
    for (const char *name : kCommands) {
        if (word == name) return true;
    }
    return false;
}

std::string commandList() {
    std::string list;
    for (const char *name : kCommands) list += (list.empty() ? "" : ", ") + std::string(name);
    // "help" is added by hand because it is handled in main and is not in kCommands.
    return list + ", help";
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "dcfcard: format, inspect, check and simulate the memory card of a two-camera "
        "recorder through the library.",
        "dcfcard"};
    // Exactly one command must be given. The code after the parse relies on it when it takes the
    // front of get_subcommands().
    app.require_subcommand(1);
    app.set_version_flag("--version", "dcfcard " DCFCARD_VERSION);
    app.footer(
        std::string("Run 'dcfcard help COMMAND' or 'dcfcard COMMAND --help' for its options.\n") +
        kCardFooter + " simulate works on a private scratch card.\n" + kStatusFooter);

    // format
    FormatOptions formatOptions;
    // The options below are bound to these locals by reference and stay text until the command
    // runs; capacity is checked during the parse and converted afterwards.
    std::string formatSandbox, capacity, formatFree, subFiles, slotSizes;
    CLI::App *format = app.add_subcommand("format", "Lay out a blank card with DCF_Format");
    format
        ->add_option(
            "--capacity", capacity,
            "Card capacity that sizes the slot pools, e.g. 32G (default and most: the card's size)")
        ->check(parsedBy(parseSize))
        ->type_name("SIZE");
    // capture_default_str copies the variable's present value into the help text, so the default
    // must be set before this call.
    format->add_option("--cameras", formatOptions.cameras, "Cameras whose folders are made")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    // No check is attached to the three list options: their text goes unchanged to formatCard,
    // which throws CardError for what the library cannot work with.
    format
        ->add_option("--format-free", formatFree,
                     "Categories with preallocated slot files, e.g. Normal,Parking")
        ->type_name("CATS");
    format
        ->add_option("--sub-files", subFiles,
                     "Cameras that keep sub files, CAT:CAM,... e.g. Normal:A,Event:A (a category "
                     "alone: both)")
        ->type_name("CAT[:CAM],...");
    format
        ->add_option("--slot-size", slotSizes,
                     "Slot file sizes of format-free categories, CAT:CAM:SIZE,... e.g. "
                     "Normal:A:100M,Normal:B:80M")
        ->type_name("CAT:CAM:SIZE,...");
    format->add_flag("--quiet", formatOptions.quiet, "Print nothing unless something fails");
    addSandbox(format, formatSandbox);
    format->footer(std::string(kCardFooter) + "\n" + kStatusFooter);

    // ls
    int lsCameras = 2;
    bool json = false;
    std::string lsSandbox;
    CLI::App *ls = app.add_subcommand("ls", "Mount and list the catalogue");
    ls->add_option("--cameras", lsCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    ls->add_flag("--json", json, "Print JSON instead of a table");
    addSandbox(ls, lsSandbox);
    ls->footer(std::string(kCardFooter) + "\n" + kStatusFooter);

    // dump
    int dumpCameras = 2;
    std::string dumpSandbox;
    CLI::App *dump = app.add_subcommand("dump", "Mount and print the library's DCF_DumpInfo");
    dump->add_option("--cameras", dumpCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    addSandbox(dump, dumpSandbox);
    dump->footer(std::string(kCardFooter) + "\n" + kStatusFooter);

    // check
    int checkCameras = 2;
    bool checkQuiet = false;
    std::string checkSandbox;
    CLI::App *check = app.add_subcommand("check",
                                         "Mount and compare the catalogue with the card (exit 0 "
                                         "clean, 1 findings, 2 could not check)");
    check->add_option("--cameras", checkCameras, "Cameras to mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    check->add_flag("--quiet", checkQuiet, "Print the findings only, no notes and no summary");
    addSandbox(check, checkSandbox);
    check->footer(std::string(kCardFooter) +
                  "\nExit status: 0 clean, 1 findings, 2 could not check (no card, not "
                  "formatted, a folder that cannot be read, the mount failed).");

    // repair
    int repairCameras = 2;
    std::string repairSandbox;
    CLI::App *repair = app.add_subcommand(
        "repair", "Mend a card that the mount refuses, keeping every recording, then mount it");
    repair->add_option("--cameras", repairCameras, "Cameras to repair and mount")
        ->check(CLI::Range(1, 2))
        ->capture_default_str();
    addSandbox(repair, repairSandbox);
    repair->footer(std::string(kCardFooter) +
                   "\nExit status: 0 the card mounts, 1 it does not (or it is blank), 2 could not "
                   "run.");

    // simulate
    SimOptions sim;
    // Numbers with their own range or syntax are held as text so that the validators see exactly
    // what was typed. The defaults take the same conversion after the parse, so they must be valid
    // input too.
    std::string simSandbox, bitrates, subBitrate = "1M", seed = "1", hours = "1", parking = "15";
    bool onCard = false;
    CLI::App *simulateCmd = app.add_subcommand(
        "simulate", "Run a whole recorder on the library, report, then check the card");
    simulateCmd->add_option("--hours", hours, "Hours of driving")
        ->type_name("HOURS")
        ->check(numberIn(0, kMaxHours, "a number of hours"))
        ->capture_default_str();
    simulateCmd->add_option("--clip", sim.clipSeconds, "Seconds per clip")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    simulateCmd
        ->add_option("--bitrate", bitrates,
                     "Bit rates per camera, CAM:RATE,... (default A:12M,B:6M)")
        ->type_name("CAM:RATE,...");
    // "0" is a valid rate here and turns the sub files off.
    simulateCmd
        ->add_option("--sub-bitrate", subBitrate,
                     "Bit rate of each camera's sub stream; 0: no sub files")
        ->check(parsedBy(parseBitrate))
        ->type_name("RATE")
        ->capture_default_str();
    simulateCmd->add_option("--events", sim.events, "Clips kept as events")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    simulateCmd->add_flag("--format-free", sim.formatFree,
                          "Record Normal into preallocated slot files");
    simulateCmd->add_option("--parking", parking, "Minutes of parking after the drive")
        ->type_name("MINUTES")
        ->check(numberIn(0, kMaxParkingMinutes, "a number of minutes"))
        ->capture_default_str();
    simulateCmd->add_option("--seed", seed, "Seed of clip sizes and event times")
        ->check(parsedBy(parseSeed))
        ->type_name("SEED")
        ->capture_default_str();
    simulateCmd
        ->add_option("--log", sim.logPath,
                     "Keep the library's output lines in FILE (not on the card)")
        ->type_name("FILE");
    simulateCmd
        ->add_option("--report", sim.reportPath,
                     "Also write the report as one self-contained HTML page with charts")
        ->type_name("FILE.html");
    simulateCmd->add_flag("--quiet", sim.quiet,
                          "No progress and no report: only problem and finding lines");
    // Registered here and not through addSandbox because the help names a default size and the
    // option pointer is needed for the exclusion below.
    CLI::Option *simSandboxOpt =
        simulateCmd
            ->add_option("--sandbox", simSandbox, kSandboxHelp + std::string(" (default 1G)"))
            ->check(parsedBy(parseSize))
            ->type_name("SIZE");
    // Giving both --on-card and --sandbox is a parse error, so the code that prepares the card
    // never has to choose between them.
    simulateCmd
        ->add_flag("--on-card", onCard, "Run on the empty card mounted at " DCF_ROOT " instead")
        ->excludes(simSandboxOpt);
    simulateCmd->footer(
        "simulate works on a private 1 GiB scratch card unless given --sandbox SIZE, or "
        "--on-card for an empty card mounted at " DCF_ROOT
        ".\nCtrl-C stops the drive early: the report then covers what was recorded.\n"
        "Exit status: 0 done and clean, 1 problems or findings, 2 could not run, 130 "
        "interrupted by Ctrl-C.");

    // "dcfcard help [COMMAND]", and a plain word that names no command.
    char helpFlag[] = "--help";
    // Rewrites "dcfcard help format" as "dcfcard format --help", so both forms print the same
    // text. The flag is a char array because argv holds pointers to non-const char, and the list
    // ends in a null pointer as argv does.
    char *helpOfCommand[] = {argv[0], argc >= 3 ? argv[2] : nullptr, helpFlag, nullptr};
    // argc is set to the three words of the new list, so words after the command name are dropped.
    // The length test must precede the use of argv[2].
    if (argc >= 3 && std::string(argv[1]) == "help" && isCommand(argv[2])) {
        argc = 3;
        argv = helpOfCommand;
    } else if (argc >= 2 && argv[1][0] != '-' && !isCommand(argv[1])) {
        std::string word = argv[1];
        if (word == "help") {
            if (argc >= 3) {
                std::cerr << "dcfcard: unknown command '" << printable(argv[2]) << "' ("
                          << commandList() << ")\n";
                return kExitCannot;
            } else {
                std::cout << app.help();
            }
            return outputWritten("help", kExitOk);
        }
        std::cerr << "dcfcard: unknown command '" << printable(word) << "' (" << commandList()
                  << ")\n";
        return kExitCannot;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // CallForHelp and CallForVersion derive from ParseError in CLI11, so their handlers must
        // stand before the general one, or a request for help would be reported as an error.
        // app.exit prints the text, and outputWritten then makes sure it got out.
        return outputWritten("help", app.exit(e) == 0 ? kExitOk : kExitCannot);
    } catch (const CLI::CallForVersion &e) {
        app.exit(e);
        return outputWritten("--version", kExitOk);
    } catch (const CLI::ParseError &e) {
        // The command may have been recognised before the error, in which case its name goes into
        // the prefix: "dcfcard format: ...".
        std::vector<CLI::App *> chosen = app.get_subcommands();
        std::string command = chosen.empty() ? "" : " " + chosen.front()->get_name();
        std::string what = e.what();
        // Matches the parser's own wording in order to add the list of commands. If that wording
        // differs, its message is printed as it is.
        if (chosen.empty() && what == "A subcommand is required") {
            what = "a command is required (" + commandList() + "); try dcfcard --help";
        }
        std::cerr << "dcfcard" << command << ": " << printable(what) << "\n";
        return kExitCannot;
    }

    std::string name = app.get_subcommands().front()->get_name();
    try {
        // A subcommand converts to true when it was the one parsed, so one of these branches runs.
        if (*format) {
            // Only options that were given are copied, so the others stay empty optionals and
            // formatCard applies its defaults, such as the card's size for the capacity.
            if (format->get_option("--capacity")->count() > 0)
                formatOptions.capacity = parseSize(capacity);
            if (format->get_option("--format-free")->count() > 0)
                formatOptions.formatFree = formatFree;
            if (format->get_option("--sub-files")->count() > 0) formatOptions.subFiles = subFiles;
            if (format->get_option("--slot-size")->count() > 0) formatOptions.slotSizes = slotSizes;
            // Has to come before the command itself, as it settles which card is found at
            // DCF_ROOT.
            prepareCard(format, formatSandbox);
            // The argument is evaluated first: the command runs to its end and only then is the
            // output flushed and checked.
            return outputWritten(name, formatCard(formatOptions, std::cout, std::cerr));
        }
        if (*ls) {
            prepareCard(ls, lsSandbox);
            return outputWritten(name, listCard(lsCameras, json, std::cout));
        }
        if (*dump) {
            prepareCard(dump, dumpSandbox);
            return outputWritten(name, dumpCard(dumpCameras));
        }
        if (*check) {
            prepareCard(check, checkSandbox);
            return outputWritten(name, checkCard(checkCameras, checkQuiet, std::cout, std::cerr));
        }
        if (*repair) {
            prepareCard(repair, repairSandbox);
            return outputWritten(name, repairCard(repairCameras, std::cout, std::cerr));
        }
        if (*simulateCmd) {
            // Without the option, `bitrates` is empty and the rates already in `sim` stand.
            if (simulateCmd->get_option("--bitrate")->count() > 0) parseBitrates(bitrates, sim);
            sim.subBitrate = parseBitrate(subBitrate);
            // Only a rate the user typed is a conflict. The default of 1M passes together with
            // --format-free, and so does an explicit --sub-bitrate 0.
            if (sim.formatFree && sim.subBitrate > 0 &&
                simulateCmd->get_option("--sub-bitrate")->count() > 0) {
                throw CardError(
                    "--sub-bitrate: a --format-free run keeps no sub files (a category keeps slot "
                    "files or sub files, not both)");
            }
            sim.seed = parseSeed(seed);
            // stod alone would read "1h" as 1; numberIn has already refused such text, along with
            // values out of range.
            sim.hours = std::stod(hours);
            sim.parkingMinutes = std::stod(parking);
            // Opened before the scratch card hides /mnt: they stay where the user can read them.
            OutputFiles files = openOutputFiles(sim);
            // With --on-card the fallback is empty, which makes prepareCard require the mounted
            // card. Otherwise the run gets the --sandbox size, or 1G.
            prepareCard(simulateCmd, simSandbox, onCard ? std::string() : std::string("1G"));
            // Progress is shown only on a terminal, so a report sent to a file or a pipe holds no
            // progress output.
            sim.progress = !sim.quiet && isatty(STDOUT_FILENO) != 0;
            SimReport report = simulate(sim, files);
            printReport(sim, report, std::cout);
            writeHtmlReport(sim, report, files);
            // An interruption outranks problems and findings. `interrupted` holds the signal
            // number, so Ctrl-C (SIGINT, 2) gives 128 + 2 = 130, as shells report it.
            int status = report.interrupted != 0 ? 128 + report.interrupted
                         : report.failed()       ? kExitFindings
                                                 : kExitOk;
            return outputWritten(name, status);
        }
    } catch (const CardError &e) {
        std::cerr << "dcfcard " << name << ": " << e.what() << "\n";
        // A CardError brings its own exit status, while other exceptions end with kExitCannot
        // below.
        return e.status;
    } catch (const std::exception &e) {
        std::cerr << "dcfcard " << name << ": " << e.what() << "\n";
        return kExitCannot;
    }
    // Each branch above returns, so this is reached only when a registered command has no branch
    // of its own.
    return kExitCannot;
}
