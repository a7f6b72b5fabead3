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
#include <sstream>
#include <string>
#include <type_traits>

#include "card.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "output.hpp"
#include "repair.hpp"
#include "simulate.hpp"
#include "units.hpp"

namespace {

using namespace dcfcard;

// Turns the command line into one call of a command function, and that call's result into the
// process's exit status. main declares the options with their validators, answers leading unknown
// options, unknown commands and the word help before the parser runs, then reports parse errors in
// its own wording. After a successful parse the chosen branch converts its text values, prepares
// the mounted or scratch card, and only then runs the command. Failures from that point on arrive
// as exceptions in main, and outputWritten can still replace the status when standard output did
// not take everything.
const char *const kCommands[] = {"format", "ls", "dump", "check", "repair", "simulate"};

const char *const kSandboxHelp =
    "Work on a fresh private scratch card of SIZE (a tmpfs in a private mount namespace) "
    "instead of the card mounted at " DCF_ROOT;
const char *const kCamerasHelp = "Cameras to mount: 1 or 2 (default 2)";
const char *const kCardFooter =
    "Without --sandbox the command works on the card mounted at " DCF_ROOT
    " and refuses when nothing is mounted there.";
const char *const kStatusFooter =
    "Exit status: 0 done and clean, 1 findings or a failed operation, 2 could not run (no "
    "card, bad arguments, output that cannot be written).";

// Parse errors name the option and what it takes, as the parser of the value says.
template <class T>
CLI::Validator parsedBy(T (*parse)(std::string_view)) {
    // The validator only tries the parser and drops its result, so the option keeps its text and
    // the same parser runs again where the value is used. It catches only std::invalid_argument,
    // so a parser given here has to report bad text that way. The empty description keeps the help
    // column down to the option's type_name.
    return CLI::Validator(
        [parse](std::string &text) {
            try {
                parse(text);
                // To CLI11 an empty string means that the value is accepted; a string with text in
                // it is the error message.
                return std::string();
            } catch (const std::invalid_argument &e) {
                return std::string(e.what());
            }
        },
        "");
}

// A decimal number from `low` to `high`, `what` in the message: finite (nan, inf and 1e300 are
// refused), and whole where T is an integer type (1.5 is refused).
template <class T>
CLI::Validator numberIn(T low, T high, const char *what) {
    // The range text is built once, when the option is declared, and the lambda keeps its own
    // copy. For numberIn(1, 2, "a number of cameras") and the value 3 the message is: not a number
    // of cameras from 1 to 2: "3".
    std::ostringstream range;
    range << what << " from " << low << " to " << high;
    return CLI::Validator(
        [low, high, description = range.str()](std::string &text) {
            T value{};
            // from_chars stops at the first character it cannot use, so success alone does not
            // prove that the whole text is a number: for an int, "1.5" yields 1 and leaves ".5".
            // Comparing `end` with the end of the text refuses such remainders. Empty text fails
            // through `ec`.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            bool finite = true;
            // from_chars also reads "nan" and "inf". A NaN is neither below `low` nor above
            // `high`, so without this test it would pass the range check.
            if constexpr (std::is_floating_point_v<T>) finite = std::isfinite(value);
            if (ec != std::errc() || end != text.data() + text.size() || !finite || value < low ||
                value > high) {
                return "not " + description + ": \"" + text + "\"";
            }
            return std::string();
        },
        "");
}

// The parser's complaint about the command line, in the tool's own words: the option first,
// then what is wrong with it.
std::string inOwnWords(const CLI::ParseError &e, const CLI::App *command) {
    // The option's name is cut out of the parser's message text, so each case below depends on
    // that wording. A message that does not match the expected shape falls through and is returned
    // unchanged.
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        // The parser lists the words it did not expect last first.
        std::string first = what.substr(what.rfind(' ') + 1);
        // A leading dash decides the wording: "--bogus" becomes unknown option '--bogus', while
        // "extra" becomes unexpected argument 'extra'.
        return (first[0] == '-' ? "unknown option '" : "unexpected argument '") + first + "'";
    }
    if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
        // "Could not convert: --quiet = x", for a switch given a value.
        std::size_t colon = what.find(": "), equals = what.find(" = ");
        // In "Could not convert: --quiet = x" the colon is at 17 and " = " at 26, so the option is
        // the 26 - 17 - 2 = 7 characters from 19, and the value starts at 29. The test that
        // `equals` comes after `colon` keeps that length from wrapping around.
        if (colon != std::string::npos && equals != std::string::npos && equals > colon) {
            return what.substr(colon + 2, equals - colon - 2) + ": takes no value, not \"" +
                   what.substr(equals + 3) + "\"";
        }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        std::string option = what.substr(0, what.find(':'));
        // The lookup gives null instead of throwing when the text before the colon is no option of
        // this command. The wording for a missing value needs the option's type name, so it is
        // used only when the lookup succeeds.
        const CLI::Option *given = command->get_option_no_throw(option);
        if (what.find(" missing") != std::string::npos && given != nullptr) {
            return option + ": no value given (" + option + " " + given->get_type_name() + ")";
        }
        if (what.find("At Most") != std::string::npos) return option + ": given more than once";
    }
    return what;
}

// An output file as given: any name but the empty one, which names no file.
std::string_view fileName(std::string_view text) {
    // The text is returned unchanged only because parsedBy needs a function that takes the text
    // and returns a value; the refusal of the empty name is the real work.
    if (text.empty()) throw std::invalid_argument("not a file name: \"\"");
    return text;
}

// Serves twice: as the validator of --seed during the parse, and in main to turn the accepted
// text, or the default "1", into the number.
uint64_t parseSeed(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The limit in the message is the largest 64-bit value, 2^64 - 1. One more sets `ec` to out of
    // range, and "12x" stops at the x, so `end` falls short of the end of the text.
    if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
        end != text.data() + text.size()) {
        throw std::invalid_argument("not a seed from 0 to 18446744073709551615: \"" +
                                    std::string(text) + "\"");
    }
    return value;
}

// The option writes into `value` during the parse, so the string must live at least until then.
// prepareCard looks the option up by name, so each command passed to it must have been through
// this function first.
void addSandbox(CLI::App *command, std::string &value) {
    command->add_option("--sandbox", value, kSandboxHelp)
        ->check(parsedBy(parseSize))
        ->type_name("SIZE");
}

// The recorder's configuration as format, check and repair take it: options, or a file.
struct ConfigInput {
    // The raw option texts. An empty string here does not tell whether the option was given;
    // configurationOf asks the parser's count for that.
    std::string file, formatFree, subFiles, slotSizes, shares;
};

const char *const kConfigFooter =
    "A configuration file holds lines \"key = value\" with the keys format-free, sub-files, "
    "slot-size and share, which take the values of the options of those names; '#' starts a "
    "comment line, and an option on the command line wins over its key in the file.";

// Only the file name is checked during the parse. The four value options are taken as plain text,
// just like values from a configuration file, so an error in them shows up after parsing as a
// CardError rather than as a parse error.
void addConfiguration(CLI::App *command, ConfigInput &input) {
    command
        ->add_option("--config", input.file,
                     "Read the recorder's configuration from FILE (see below)")
        ->check(parsedBy(fileName))
        ->type_name("FILE");
    command
        ->add_option("--format-free", input.formatFree,
                     "Categories with preallocated slot files, e.g. Normal,Parking")
        ->type_name("CATS");
    command
        ->add_option("--sub-files", input.subFiles,
                     "Cameras that keep sub files, CAT:CAM,... e.g. Normal:A,Event:A (a category "
                     "alone: both)")
        ->type_name("CAT[:CAM],...");
    command
        ->add_option("--slot-size", input.slotSizes,
                     "Slot file sizes of format-free categories, CAT:CAM:SIZE,... e.g. "
                     "Normal:A:100M,Normal:B:80M")
        ->type_name("CAT:CAM:SIZE,...");
    command
        ->add_option("--share", input.shares,
                     "Percent of the card for each category's slot pool, CAT:PERCENT,... "
                     "(default Normal:70,Event:10,Photo:1,Parking:0)")
        ->type_name("CAT:PERCENT,...");
}

// The configuration given to a command: its options, then the file for what they leave out.
Configuration configurationOf(const CLI::App *command, const ConfigInput &input) {
    Configuration config;
    // The count decides, not the text, so an option given with an empty value still becomes a
    // setting and is judged like any other. The option's name is stored as the source, which
    // starts the complaints about that value.
    auto take = [&](const char *option, const std::string &value, std::optional<Setting> &to) {
        if (command->get_option(option)->count() > 0) to = Setting{value, option};
    };
    take("--format-free", input.formatFree, config.formatFree);
    take("--sub-files", input.subFiles, config.subFiles);
    take("--slot-size", input.slotSizes, config.slotSizes);
    take("--share", input.shares, config.shares);
    // Read once the options are in place, because readConfigFile leaves settings that are already
    // present alone. With --share on the command line and both share and slot-size in the file,
    // only slot-size is taken from the file.
    if (command->get_option("--config")->count() > 0) readConfigFile(input.file, config);
    return config;
}

// The configuration given to a command, its values checked before the card is touched.
Configuration checkedConfiguration(const CLI::App *command, const ConfigInput &input, int cameras) {
    Configuration config = configurationOf(command, input);
    // With no setting given, g_sDB is left as it is and the command receives a configuration whose
    // given() is false, which tells it to take the mode from the card.
    if (config.given()) configureTable(config, cameras);
    return config;
}

// Where a command works: the scratch card it asks for (or `fallback`), or the mounted card.
void prepareCard(const CLI::App *command, const std::string &sandbox,
                 const std::string &fallback = {}) {
    bool given = command->get_option("--sandbox")->count() > 0;
    // There are three outcomes: --sandbox gives a scratch card of its size, no --sandbox but a
    // fallback gives one of the fallback's size, and neither demands a mounted card. Only simulate
    // passes a fallback, so the other commands never move to a scratch card unasked.
    if (!given && fallback.empty()) {
        requireMountedCard();
        return;
    }
    enterSandbox(parseSize(given ? sandbox : fallback));
}

// Each camera once, each with a rate: "A:12M,B:6M".
void parseBitrates(const std::string &text, SimOptions &options) {
    // Indexed by camera to catch repeats: "A:12M,A:6M" fails at its second item. A camera that the
    // text does not name keeps the rate already in `options`. Rates are stored item by item, so a
    // failure may leave some of them changed; the exception then ends the run.
    bool seen[DCF_CAM_NUM] = {};
    try {
        for (const auto &parts : splitItems(text, 2, "CAM:RATE")) {
            if (parts.size() != 2)
                throw std::invalid_argument("\"" + parts[0] + "\" is not CAM:RATE");
            int cam = parseCamera(parts[0]);
            if (seen[cam]) throw std::invalid_argument("camera " + parts[0] + " is given twice");
            seen[cam] = true;
            options.bitrate[cam] = parseBitrate(parts[1]);
            // Zero is refused here but allowed for --sub-bitrate, where it means that no sub files
            // are kept.
            if (options.bitrate[cam] == 0) {
                throw std::invalid_argument("camera " + parts[0] +
                                            " at 0 bit/s writes clips of no data, which the "
                                            "card holds as empty recordings; give a rate above 0");
            }
        }
    } catch (const std::invalid_argument &e) {
        // Rethrown with the option's name in front, since this runs after the parse, where CLI11
        // no longer adds it. main then prints it behind the command's name and takes the exit
        // status from the CardError.
        throw CardError(std::string("--bitrate: ") + e.what());
    }
}

// Standard output must have taken everything: a table sent to a full disk is a failure.
int outputWritten(const std::string &command, int status) {
    // Callers pass the command's result as `status`, so the command has finished printing before
    // this check begins. Lost output overrides whatever status came in, even success, and the
    // message goes to standard error because standard output is what failed.
    try {
        requireStandardOutputWritten();
        return status;
    } catch (const OutputError &e) {
        std::cerr << "dcfcard " << command << ": " << e.what() << "\n";
        return kExitCannot;
    }
}

// An option before the command that the tool does not know, or null.
const char *unknownLeadingOption(int argc, char **argv) {
    // Looks only at the words before the first one without a dash: "--quiet ls" returns "--quiet",
    // while in "ls --bogus" the scan stops at once and the parser deals with --bogus.
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        std::string word = argv[i];
        if (word != "-h" && word != "--help" && word != "--version") return argv[i];
    }
    return nullptr;
}

// main refuses a first word that is not in kCommands, apart from help, before the parser sees it.
// A new subcommand therefore needs an entry there as well as its add_subcommand call.
bool isCommand(const std::string &word) {
    for (const char *name : kCommands) {
        if (word == name) return true;
    }
    return false;
}

// Gives "format, ls, dump, check, repair, simulate, help". The last is added by hand because main
// answers it itself and it is no entry of kCommands.
std::string commandList() {
    std::string list;
    for (const char *name : kCommands) list += (list.empty() ? "" : ", ") + std::string(name);
    return list + ", help";
}

}  // namespace

// The options are bound to local variables of this function, which the parse fills and the
// branches at the end read. The order matters: declare everything, deal with help and unknown
// words, parse, then run the one chosen command.
int main(int argc, char **argv) {
    CLI::App app{
        "dcfcard: format, inspect, check and simulate the memory card of a two-camera "
        "recorder through the library.",
        "dcfcard"};
    // Exactly one subcommand is required, so after a successful parse the list of chosen
    // subcommands has a front to take the name from.
    app.require_subcommand(1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.set_version_flag("--version", "dcfcard " DCFCARD_VERSION);
    app.footer(
        std::string("Run 'dcfcard help COMMAND' or 'dcfcard COMMAND --help' for its options.\n") +
        kCardFooter + " simulate works on a private scratch card.\n" + kStatusFooter);

    // format
    FormatOptions formatOptions;
    // Capacity and sandbox size stay text here. The parse only validates them; parseSize converts
    // them in the format branch and in prepareCard.
    std::string formatSandbox, capacity;
    ConfigInput formatConfig;
    CLI::App *format = app.add_subcommand("format", "Lay out a blank card with DCF_Format");
    format
        ->add_option(
            "--capacity", capacity,
            "Card capacity that sizes the slot pools, e.g. 32G (default and most: the card's size)")
        ->check(parsedBy(parseSize))
        ->type_name("SIZE");
    format
        ->add_option("--cameras", formatOptions.cameras,
                     "Cameras whose folders are made: 1 or 2 (default 2)")
        ->check(numberIn(1, 2, "a number of cameras"))
        ->type_name("N");
    addConfiguration(format, formatConfig);
    format->add_flag("--quiet", formatOptions.quiet, "Print nothing unless something fails");
    addSandbox(format, formatSandbox);
    format->footer(std::string(kConfigFooter) + "\n" + kCardFooter + "\n" + kStatusFooter);

    // ls
    int lsCameras = 2;
    bool json = false;
    std::string lsSandbox;
    CLI::App *ls = app.add_subcommand("ls", "Mount and list the catalogue");
    ls->add_option("--cameras", lsCameras, kCamerasHelp)
        ->check(numberIn(1, 2, "a number of cameras"))
        ->type_name("N");
    ls->add_flag("--json", json, "Print JSON instead of a table");
    addSandbox(ls, lsSandbox);
    ls->footer(std::string(kCardFooter) + "\n" + kStatusFooter);

    // dump
    int dumpCameras = 2;
    std::string dumpSandbox;
    CLI::App *dump = app.add_subcommand(
        "dump", "Mount and print the catalogue as the library's DCF_DumpInfo does, every category");
    dump->add_option("--cameras", dumpCameras, kCamerasHelp)
        ->check(numberIn(1, 2, "a number of cameras"))
        ->type_name("N");
    addSandbox(dump, dumpSandbox);
    dump->footer(std::string(kCardFooter) + "\n" + kStatusFooter);

    // check
    int checkCameras = 2;
    bool checkQuiet = false;
    bool checkJson = false;
    std::string checkSandbox;
    ConfigInput checkConfig;
    CLI::App *check = app.add_subcommand("check",
                                         "Mount and compare the catalogue with the card (exit 0 "
                                         "clean, 1 findings, 2 could not check)");
    check->add_option("--cameras", checkCameras, kCamerasHelp)
        ->check(numberIn(1, 2, "a number of cameras"))
        ->type_name("N");
    check->add_flag("--quiet", checkQuiet, "Print the findings only, no notes and no summary");
    check->add_flag("--json", checkJson,
                    "Print JSON instead: findings and notes with kind, path, text and remedy");
    addConfiguration(check, checkConfig);
    addSandbox(check, checkSandbox);
    check->footer(std::string("Given the recorder's configuration, check also names what on the "
                              "card contradicts it. ") +
                  kConfigFooter + "\n" + kCardFooter +
                  "\nIt changes nothing on the card. Exit status: 0 clean, 1 findings (a blank "
                  "card too), 2 could not check (no card, a folder that cannot be read, the "
                  "mount failed).");

    // repair
    int repairCameras = 2;
    std::string repairSandbox;
    ConfigInput repairConfig;
    CLI::App *repair = app.add_subcommand(
        "repair", "Mend a card that the mount refuses, keeping every recording, then mount it");
    repair
        ->add_option("--cameras", repairCameras, "Cameras to repair and mount: 1 or 2 (default 2)")
        ->check(numberIn(1, 2, "a number of cameras"))
        ->type_name("N");
    addConfiguration(repair, repairConfig);
    addSandbox(repair, repairSandbox);
    repair->footer(std::string("Without the recorder's configuration, repair puts back only what "
                               "the card proves: a lost marker or category folder waits for the "
                               "configuration. ") +
                   kConfigFooter + "\n" + kCardFooter +
                   "\nExit status: 0 the card mounts, 1 it does not (or it is blank), 2 could not "
                   "run.");

    // simulate
    SimOptions sim;
    // The defaults are texts too, so they pass through the same conversions as given values.
    // `bitrates` has none: without --bitrate, the rates already in `sim` stand.
    std::string simSandbox, bitrates, subBitrate = "1M", seed = "1", hours = "1", parking = "15";
    bool onCard = false;
    CLI::App *simulateCmd = app.add_subcommand(
        "simulate", "Run a whole recorder on the library, report, then check the card");
    // The 0.0 makes numberIn work on double, so a fraction such as 1.5 is accepted here, while the
    // whole-number options refuse it.
    simulateCmd->add_option("--hours", hours, "Hours of driving, 0 to 8760 (default 1)")
        ->type_name("HOURS")
        ->check(numberIn(0.0, kMaxHours, "a number of hours"));
    simulateCmd->add_option("--clip", sim.clipSeconds, "Seconds per clip, 1 to 3600 (default 60)")
        ->check(numberIn(1, 3600, "a number of seconds"))
        ->type_name("SECONDS");
    simulateCmd
        ->add_option("--bitrate", bitrates,
                     "Bit rates per camera, CAM:RATE,... (default A:12M,B:6M)")
        ->type_name("CAM:RATE,...");
    simulateCmd
        ->add_option("--sub-bitrate", subBitrate,
                     "Bit rate of each camera's sub stream; 0: no sub files (default 1M)")
        ->check(parsedBy(parseBitrate))
        ->type_name("RATE");
    simulateCmd
        ->add_option("--events", sim.events,
                     "Clips kept as events, each with a photo, 0 to 100000 (default 3)")
        ->check(numberIn(0, 100000, "a number of events"))
        ->type_name("N");
    simulateCmd->add_flag("--format-free", sim.formatFree,
                          "Record Normal into preallocated slot files");
    simulateCmd
        ->add_option("--parking", parking,
                     "Minutes of parking after the drive, 0 to 43200 (default 15)")
        ->type_name("MINUTES")
        ->check(numberIn(0.0, kMaxParkingMinutes, "a number of minutes"));
    simulateCmd->add_option("--seed", seed, "Seed of clip sizes and event times (default 1)")
        ->check(parsedBy(parseSeed))
        ->type_name("SEED");
    simulateCmd
        ->add_option("--log", sim.logPath,
                     "Keep the library's output lines in FILE (not on the card)")
        ->check(parsedBy(fileName))
        ->type_name("FILE");
    simulateCmd
        ->add_option("--report", sim.reportPath,
                     "Also write the report as one self-contained HTML page with charts")
        ->check(parsedBy(fileName))
        ->type_name("FILE.html");
    simulateCmd->add_flag("--quiet", sim.quiet,
                          "No progress and no report: only problem and finding lines");
    simulateCmd->add_option("--sandbox", simSandbox, kSandboxHelp + std::string(" (default 1G)"))
        ->check(parsedBy(parseSize))
        ->type_name("SIZE");
    simulateCmd->add_flag("--on-card", onCard,
                          "Run on the empty card mounted at " DCF_ROOT
                          " instead (not with --sandbox)");
    simulateCmd->footer(
        "simulate works on a private 1 GiB scratch card unless given --sandbox SIZE, or "
        "--on-card for an empty card mounted at " DCF_ROOT
        ".\nCtrl-C stops the drive early: the report then covers what was recorded.\n"
        "Exit status: 0 done and clean, 1 problems or findings, 2 could not run, 130 "
        "interrupted by Ctrl-C.");

    // The tool's word for them in the help.
    for (CLI::App *command : app.get_subcommands({})) command->group("Commands");

    // "dcfcard help [COMMAND]", and a plain word that names no command.
    char helpFlag[] = "--help";
    // Rewrites "dcfcard help check" as "dcfcard check --help", so both forms print the same text
    // through the parser. `helpFlag` is an array because argv holds pointers to writable
    // characters.
    char *helpOfCommand[] = {argv[0], argc >= 3 ? argv[2] : nullptr, helpFlag, nullptr};
    if (const char *option = unknownLeadingOption(argc, argv)) {
        std::cerr << "dcfcard: unknown option '" << printable(option) << "'; try dcfcard --help\n";
        return kExitCannot;
    }
    // Setting argc to 3 matches the rewritten array and drops any words after the command's name.
    if (argc >= 3 && std::string(argv[1]) == "help" && isCommand(argv[2])) {
        argc = 3;
        argv = helpOfCommand;
    } else if (argc >= 2 && argv[1][0] != '-' && !isCommand(argv[1])) {
        auto unknownCommand = [](const char *word) {
            std::cerr << "dcfcard: unknown command '" << printable(word) << "' (" << commandList()
                      << ")\n";
            return kExitCannot;
        };
        // "frmat" and "help frmat" both end in the complaint about frmat; only "help" and "help
        // help" reach the general help below.
        if (std::string(argv[1]) != "help") return unknownCommand(argv[1]);
        // "help" alone or of itself: the tool's own help.
        if (argc >= 3 && std::string(argv[2]) != "help") return unknownCommand(argv[2]);
        std::cout << app.help();
        return outputWritten("help", kExitOk);
    }

    try {
        // CLI11 reports requests for help and for the version as exceptions derived from
        // ParseError, so their handlers must stand before the general one, or they would be
        // printed as errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // app.exit prints the help text and runs while the argument is evaluated, so outputWritten
        // checks the output after it has been produced.
        return outputWritten("help", app.exit(e) == 0 ? kExitOk : kExitCannot);
    } catch (const CLI::CallForVersion &e) {
        app.exit(e);
        return outputWritten("--version", kExitOk);
    } catch (const CLI::ParseError &e) {
        // Holds the command the parser had recognised before it failed, and is empty when the
        // error came before one. The name is given a leading space so that the message starts
        // "dcfcard check:" with a command and "dcfcard:" without.
        std::vector<CLI::App *> chosen = app.get_subcommands();
        std::string command = chosen.empty() ? "" : " " + chosen.front()->get_name();
        std::string what = inOwnWords(e, chosen.empty() ? &app : chosen.front());
        // Reached by running the tool with no arguments. The comparison is with CLI11's own
        // sentence, which inOwnWords passes through unchanged.
        if (chosen.empty() && what == "A subcommand is required") {
            what = "a command is required (" + commandList() + "); try dcfcard --help";
        }
        std::cerr << "dcfcard" << command << ": " << printable(what) << "\n";
        return kExitCannot;
    }

    // Taken outside the try block so that both handlers below can name the command.
    std::string name = app.get_subcommands().front()->get_name();
    try {
        // Converting a CLI::App to bool tells whether that subcommand was parsed, so exactly one
        // of these branches runs.
        if (*format) {
            // Without the option `capacity` is empty, which is no size to parse; the default in
            // formatOptions then stays.
            if (format->get_option("--capacity")->count() > 0)
                formatOptions.capacity = parseSize(capacity);
            // The configuration file is read before prepareCard, since a scratch card would hide a
            // file that lies below /mnt. Unlike check and repair, this branch does not call
            // configureTable itself but hands the settings on to formatCard.
            formatOptions.config = configurationOf(format, formatConfig);
            prepareCard(format, formatSandbox);
            return outputWritten(name, formatCard(formatOptions, std::cout, std::cerr));
        }
        if (*ls) {
            prepareCard(ls, lsSandbox);
            return outputWritten(name, listCard(lsCameras, json, std::cout));
        }
        if (*dump) {
            prepareCard(dump, dumpSandbox);
            return outputWritten(name, dumpCard(dumpCameras, std::cout));
        }
        if (*check) {
            Configuration config = checkedConfiguration(check, checkConfig, checkCameras);
            prepareCard(check, checkSandbox);
            // --json wins when --quiet is given as well.
            CheckOutput output = checkJson    ? CheckOutput::Json
                                 : checkQuiet ? CheckOutput::FindingsOnly
                                              : CheckOutput::Full;
            return outputWritten(name,
                                 checkCommand(checkCameras, output, std::cout, std::cerr, config));
        }
        if (*repair) {
            Configuration config = checkedConfiguration(repair, repairConfig, repairCameras);
            prepareCard(repair, repairSandbox);
            return outputWritten(name, repairCard(repairCameras, config, std::cout, std::cerr));
        }
        if (*simulateCmd) {
            // This refusal and the conversions after it come before openOutputFiles, so bad
            // arguments end the run before an output file is opened or a card prepared.
            if (onCard && simulateCmd->get_option("--sandbox")->count() > 0) {
                throw CardError(
                    "--on-card: not with --sandbox: the one runs on the card mounted "
                    "at " DCF_ROOT ", the other on a private scratch card");
            }
            if (simulateCmd->get_option("--bitrate")->count() > 0) parseBitrates(bitrates, sim);
            sim.subBitrate = parseBitrate(subBitrate);
            // Only a sub bitrate that was asked for conflicts. With --format-free alone the
            // default of 1M is still in `sim.subBitrate` and raises no error, and an explicit 0
            // agrees with keeping no sub files.
            if (sim.formatFree && sim.subBitrate > 0 &&
                simulateCmd->get_option("--sub-bitrate")->count() > 0) {
                throw CardError(
                    "--sub-bitrate: a --format-free run keeps no sub files (a category keeps slot "
                    "files or sub files, not both)");
            }
            sim.seed = parseSeed(seed);
            sim.hours = std::stod(hours);
            sim.parkingMinutes = std::stod(parking);
            // Opened before the scratch card hides /mnt: they stay where the user can read them.
            OutputFiles files = openOutputFiles(sim);
            // The empty fallback is what makes --on-card work: with no --sandbox either,
            // prepareCard then requires the mounted card. Otherwise the size is that of --sandbox,
            // or 1G.
            prepareCard(simulateCmd, simSandbox, onCard ? std::string() : std::string("1G"));
            // Progress is shown only when standard output is a terminal, so a redirected report
            // does not collect progress lines.
            sim.progress = !sim.quiet && isatty(STDOUT_FILENO) != 0;
            SimReport report = simulate(sim, files, sim.quiet ? nullptr : &std::cout);
            printReport(sim, report, std::cout);
            writeHtmlReport(sim, report, files);
            // An interruption takes precedence over findings and follows the shell's convention of
            // 128 plus the signal number: Ctrl-C sends SIGINT, which is 2, giving 130. Only an
            // uninterrupted run is judged by report.failed().
            int status = report.interrupted != 0 ? 128 + report.interrupted
                         : report.failed()       ? kExitFindings
                                                 : kExitOk;
            return outputWritten(name, status);
        }
    } catch (const CardError &e) {
        std::cerr << "dcfcard " << name << ": " << e.what() << "\n";
        // A CardError brings its own exit status, while other exceptions end in kExitCannot below.
        return e.status;
    } catch (const std::exception &e) {
        std::cerr << "dcfcard " << name << ": " << e.what() << "\n";
        return kExitCannot;
    }
    // Not reached while every subcommand declared above has its branch, because the parse succeeds
    // only with one of them chosen.
    return kExitCannot;
}
