// The findings' remedies, said once each, and how a finding is added.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"

namespace dcfcard::checking {

// What to do about a finding; each remedy is said here once (the file system's check: card.hpp).
inline constexpr const char *kRepair = "dcfcard repair";
inline constexpr const char *kFormat = "dcfcard format";
inline constexpr const char *kDelete = "delete it";
inline constexpr const char *kDeleteOrMoveOff = "delete it, or move it off the card";
inline constexpr const char *kMountRemoves = "a mount removes it";
inline constexpr const char *kMountCreates = "a mount creates it";
inline constexpr const char *kFreshMount = "a fresh mount reads the card as it is";
inline constexpr const char *kReadAccess = "check the card with read access to it (as root)";

// On FAT32 and exFAT the mount removes debris only where its chain is sound and its own.
std::string checkThenDelete();

// Appends a finding; without a remedy of its own it gets its kind's.
void addFinding(std::vector<Finding> &to, Kind kind, const std::string &path, std::string text,
                std::string remedy = {});

// How to make `missing` slot files of `slotSize` bytes (0: the card does not show it).
std::string slotShortfallRemedy(std::size_t missing, uint64_t slotSize);

}  // namespace dcfcard::checking
