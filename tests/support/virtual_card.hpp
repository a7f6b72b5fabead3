// The virtual card: each test process enters a private mount namespace and gets a fresh,
// size-limited tmpfs at /mnt/mmc (inside a tmpfs mounted over /mnt, so nothing of the machine's
// own /mnt is reachable). Nothing here ever runs outside such a namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DCF.h"

namespace dcftest {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Enters the namespace (once per process) and mounts a fresh card of `bytes`. Aborts the
// process when a private namespace cannot be made sure.
void enterVirtualCard(std::size_t bytes = 64 * kMiB);

// True when the card is a FAT image (the FAT test pass), false on tmpfs.
bool cardIsFat();

// Marks a test that depends on what only tmpfs does (symbolic links, 0700 folder modes, exact
// statfs sizes, per-user write bits) or only FAT does (attributes, case, slot order).
#define DCF_SKIP_ON_FAT(why)                                                 \
    do {                                                                     \
        if (::dcftest::cardIsFat()) GTEST_SKIP() << "tmpfs only: " << (why); \
    } while (0)
#define DCF_ONLY_ON_FAT(why)                                                \
    do {                                                                    \
        if (!::dcftest::cardIsFat()) GTEST_SKIP() << "FAT only: " << (why); \
    } while (0)

// Absolute path of a path relative to the card root ("" gives "/mnt/mmc").
std::string cardPath(const std::string &rel);

// Files on the card, by path relative to the root.
void makeDirs(const std::string &rel);  // mkdir -p, mode 0700
void writeFile(const std::string &rel, std::size_t bytes = 0, mode_t mode = 0644);
void writeText(const std::string &rel, const std::string &text);
std::string readText(const std::string &rel);
bool exists(const std::string &rel);  // lstat succeeds
void removeFile(const std::string &rel);
void makeSymlink(const std::string &target, const std::string &rel);
mode_t modeOf(const std::string &rel);
uint64_t allocatedBytes(const std::string &rel);           // st_blocks * 512
std::vector<std::string> listDir(const std::string &rel);  // sorted, without . and ..

// The folders and markers of a formatted card for the current g_sDB flags (as the format makes
// them, without slot files), plus GPSdata.
void layOutCard(int camNum = 2, bool withGpsFolder = true);

// Real faults.
void makeReadOnly(const std::string &rel);  // read-only bind mount of a file or folder ("" = card)
void removeCard();                          // unmount the card and remove /mnt/mmc
void fillCard();                            // write a filler file until the card is full

// Output of a call, captured from the process's stdout and stderr.
struct Captured {
    std::string out;
    std::string err;
};
Captured capture(const std::function<void()> &call);

// Restores g_sDB to the defaults it had at load (tests that change the table may call it).
void restoreDefaultTable();

// Base fixture: a fresh card per test.
class CardTest : public ::testing::Test {
  protected:
    virtual std::size_t cardBytes() const { return 64 * kMiB; }
    void SetUp() override;
    void TearDown() override;
};

}  // namespace dcftest
