// Sizes, bit rates, category and camera names as the command line writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dcfcard {

// "1048576", "512M", "1.5G", "32GiB", "64k": bytes, suffixes K, M, G, T in powers of 1024 (an
// optional "B" or "iB" may follow). Throws std::invalid_argument with a readable message.
uint64_t parseSize(std::string_view text);

// "12M", "800k", "6000000": bits per second, suffixes k, M, G in powers of 1000.
uint64_t parseBitrate(std::string_view text);

// "1.5 GiB", "980.0 MiB", "512 B".
std::string humanBytes(uint64_t bytes);

// "pair" for 1, "pairs" for any other count: the plural is the noun and an "s".
std::string plural(long long count, std::string_view noun);
// "1 pair", "0 pairs".
std::string counted(long long count, std::string_view noun);

// "1h05m" of a number of seconds; under an hour with the seconds where they are not 0:
// "0h00m36s".
std::string hoursMinutes(double seconds);

// Category id of "Normal", "event", "PAR" (prefix) or "4"; throws for an unknown name or for
// Share, which is never formatted or mounted.
int parseCategory(std::string_view text);

// Camera index of "A", "b", "0" or "1"; throws otherwise.
int parseCamera(std::string_view text);

// Splits "a,b,c" into its pieces, empty ones included.
std::vector<std::string> splitList(std::string_view text, char separator = ',');

// The items of a list option and their parts: "Normal:A:100M,Event" gives {Normal, A, 100M} and
// {Event}. Throws std::invalid_argument for an empty list, item or part ("Normal::A", "A:",
// "Normal,,Event") and for an item of more than `maxParts` parts.
std::vector<std::vector<std::string>> splitItems(std::string_view text, std::size_t maxParts,
                                                 const char *form);

}  // namespace dcfcard
