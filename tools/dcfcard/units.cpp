/*
 * Turns command line text into numbers and ids, and numbers back into report text. The two number
 * parsers share one routine and differ only in unit base and in whether a byte suffix is accepted;
 * list options pass through one splitter that keeps empty pieces, so that its caller can reject
 * them. Text that does not parse ends in std::invalid_argument quoting the input. No function here
 * keeps state between calls.
 */
#include "units.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "DCF.h"

namespace dcfcard {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A decimal number with an optional fraction, then a unit suffix scaled by `base`.
uint64_t parseScaled(std::string_view text, double base, bool allowBytesSuffix, const char *what) {
    // Builds the exception without throwing it, so each check below throws the same message with
    // the whole input in it.
    auto bad = [&] {
        return std::invalid_argument("not a " + std::string(what) + ": \"" + std::string(text) +
                                     "\"");
    };
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan". NaN passes the test for negatives, so isfinite has to
    // catch it before the cast.
    if (ec != std::errc() || value < 0 || !std::isfinite(value)) throw bad();
    std::string unit = lower(std::string_view(end, text.data() + text.size() - end));
    // "1.5GiB" leaves "gib" here, is cut to "g" and gives 1.5 * 1024^3 = 1610612736. A bare "5iB"
    // has no scale letter and is refused, while "5B" is 5 bytes.
    if (allowBytesSuffix && unit.size() >= 2 && unit.substr(unit.size() - 2) == "ib") {
        unit.resize(unit.size() - 2);
        if (unit.empty()) throw bad();
    } else if (allowBytesSuffix && !unit.empty() && unit.back() == 'b') {
        unit.pop_back();
    }
    double scale = 1;
    if (unit == "k") {
        scale = base;
    } else if (unit == "m") {
        scale = base * base;
    } else if (unit == "g") {
        scale = base * base * base;
    } else if (unit == "t") {
        scale = base * base * base * base;
    } else if (!unit.empty()) {
        throw bad();
    }
    double bytes = std::round(value * scale);
    // As a double this limit rounds up to 2^64, the first value that no longer fits; >= keeps it
    // from the cast, which would be undefined.
    if (bytes >= 18446744073709551615.0) throw bad();
    return static_cast<uint64_t>(bytes);
}

}  // namespace

uint64_t parseSize(std::string_view text) {
    return parseScaled(text, 1024, true, "size");
}

uint64_t parseBitrate(std::string_view text) {
    // With no byte suffix allowed, "12M" gives 12000000 but "12Mb" throws.
    return parseScaled(text, 1000, false, "bit rate");
}

std::string humanBytes(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside the table: larger values stay in TiB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

int parseCategory(std::string_view text) {
    std::string name = lower(text);
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        if (name == lower(g_sDB[db].folderName) || name == lower(g_sDB[db].prefix) ||
            name == std::to_string(db)) {
            // Tested after the match, so Share gets its own message instead of "unknown category".
            if (db == DCF_DB_SHARE) {
                throw std::invalid_argument("category Share is never formatted or mounted");
            }
            return db;
        }
    }
    throw std::invalid_argument("unknown category \"" + std::string(text) +
                                "\" (Normal, Event, Photo or Parking)");
}

int parseCamera(std::string_view text) {
    std::string name = lower(text);
    if (name == "a" || name == "0") return 0;
    if (name == "b" || name == "1") return 1;
    throw std::invalid_argument("unknown camera \"" + std::string(text) + "\" (A or B)");
}

std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        // Tested after the push, so there is at least one piece: "" gives one empty piece, and
        // "a," gives "a" and an empty one.
        if (end == text.size()) return pieces;
        start = end + 1;
    }
}

std::vector<std::vector<std::string>> splitItems(std::string_view text, std::size_t maxParts,
                                                 const char *form) {
    std::vector<std::vector<std::string>> items;
    for (const std::string &item : splitList(text)) {
        std::vector<std::string> parts = splitList(item, ':');
        bool emptyPart =
            std::any_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty(); });
        // An empty list needs no check of its own: it arrives as one item with one empty part.
        if (emptyPart || parts.size() > maxParts) {
            throw std::invalid_argument("\"" + item + "\" is not " + form);
        }
        items.push_back(std::move(parts));
    }
    return items;
}

std::string plural(long long count, std::string_view noun) {
    return std::string(noun) + (count == 1 ? "" : "s");
}

std::string counted(long long count, std::string_view noun) {
    return std::to_string(count) + " " + plural(count, noun);
}

std::string hoursMinutes(double seconds) {
    auto total = static_cast<long>(seconds);
    char text[48];
    // Fractions are cut off and, from one hour on, seconds are dropped: 3936 s gives "1h05m".
    std::snprintf(text, sizeof text, "%ldh%02ldm", total / 3600, total / 60 % 60);
    // Under an hour the seconds count: 36 s of driving are not shown as none.
    if (total < 3600 && total % 60 != 0) {
        std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "%02lds",
                      total % 60);
    }
    return text;
}

}  // namespace dcfcard
