// The virtual card: each test process enters a private mount namespace and gets a fresh,
// size-limited tmpfs at /mnt/mmc (inside a tmpfs mounted over /mnt, so nothing of the machine's
// own /mnt is reachable). Nothing here ever runs outside such a namespace.
//
// FAT passes (run by tests/fat/run in a machine whose kernel has the drivers): with
// DCF_TEST_FAT=fat32 (or 1) the card is a fresh FAT32 image of the asked size instead
// (mkfs.vfat -F 32), with DCF_TEST_FAT=exfat a fresh exFAT image (mkfs.exfat); both have
// 4 KiB clusters unless asked otherwise, so small files take the same room as on tmpfs. The image
// is made in $DCF_TEST_FAT_DIR (default /tmp) and loop-mounted at /mnt/mmc with kFatDefaultMask.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DCF.h"

namespace dcftest {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Enters the namespace (once per process) and mounts a fresh card of `bytes`, on a FAT card with
// clusters of clusterKiB. Aborts the process when a private namespace cannot be made sure.
void enterVirtualCard(std::size_t bytes = 64 * kMiB, unsigned clusterKiB = 4);

// True when the card is a FAT32 or exFAT image (a FAT test pass), false on tmpfs.
bool cardIsFat();
// True when the card is an exFAT image (the exFAT pass).
bool cardIsExfat();
// What a keep-size reservation of bytes holds on this card while the file's inode is cached:
// bytes, or nothing on exFAT, whose driver has no such reservation.
uint64_t heldReservation(uint64_t bytes);

// Mount options of a FAT32 or exFAT card (both drivers take the same masks). kFatDefaultMask is the
// driver's usual mask made explicit: files show 0755, or 0555 with the read-only attribute, and the
// owner-write bit stands for that attribute. kFatAllWrite is how many recorders mount their card,
// so that every process may write: every file shows all write bits, and clearing the owner-write
// bit alone cannot be represented (the driver answers such a chmod with success and changes
// nothing).
inline constexpr const char *kFatDefaultMask = "umask=022";
inline constexpr const char *kFatAllWrite = "umask=000";

// FAT pass: unmounts the card and mounts its image again, with fatOptions when given (else the
// options in force), so that nothing of the card stays in memory: the next look at it reads what
// is on the image, as after the card was taken out and put back. Nothing on the card may be open
// (close the GPS stream first) or bound over it. On tmpfs, whose files live only in memory, it
// does nothing.
void remountCard(const char *fatOptions = nullptr);

// FAT pass: the card as a power cut leaves it. What the driver wrote back so far stays (the card
// is synced first, as a recorder does before the power goes); nothing of it is left in memory,
// and nothing the driver would do at an unmount (such as releasing reservations) happens. On tmpfs
// it does nothing.
void cutPowerToCard();

// FAT pass: the card's image changed as a power cut or a failing card may leave it: the card
// is unmounted (nothing of it stays in memory), patch gets the image's block device open for
// reading and writing, and the card is mounted again. On tmpfs it does nothing.
void patchCardImage(const std::function<void(int device)> &patch);

// FAT pass: the FAT attribute word of a file (FAT_IOCTL_GET_ATTRIBUTES: ATTR_RO, ATTR_HIDDEN,
// ...), or -1 when it cannot be read (always on tmpfs, and where the exFAT driver has no such
// ioctl).
int fatAttributes(const std::string &rel);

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
// Marks a test that depends on what FAT32 does and exFAT does not (keep-size reservations, the
// attribute ioctls), and the other way round.
#define DCF_SKIP_ON_EXFAT(why)                                                   \
    do {                                                                         \
        if (::dcftest::cardIsExfat()) GTEST_SKIP() << "not on exFAT: " << (why); \
    } while (0)

// Absolute path of a path relative to the card root ("" gives "/mnt/mmc").
std::string cardPath(const std::string &rel);

// Files on the card, by path relative to the root.
void makeDirs(const std::string &rel);  // mkdir -p, mode 0700
// mode without S_IWUSR makes a protected file; on FAT, which keeps no other permission bits,
// that is the read-only attribute.
void writeFile(const std::string &rel, std::size_t bytes = 0, mode_t mode = 0644);
void writeText(const std::string &rel, const std::string &text);
std::string readText(const std::string &rel);
bool exists(const std::string &rel);  // lstat succeeds
void removeFile(const std::string &rel);
void makeSymlink(const std::string &target, const std::string &rel);
mode_t modeOf(const std::string &rel);
uint64_t allocatedBytes(const std::string &rel);            // st_blocks * 512
std::vector<std::string> dirOrder(const std::string &rel);  // as the directory yields them
std::vector<std::string> listDir(const std::string &rel);   // sorted, without . and ..
// Everything below a folder as lstat sees it, by path below root: type and mode, length,
// allocation and modification time, and a file's whole contents or a link's target.
std::map<std::string, std::string> treeOf(const std::string &root);
// treeOf without the folders, whose size and times change with every entry made in them: what a
// change that only adds layout pieces must leave as it was.
std::map<std::string, std::string> filesOf(const std::string &root);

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

// Paths of the records of list (db, cam), and of its slot list, from the head.
std::vector<std::string> recordPaths(int db, int cam);
std::vector<std::string> slotPaths(int db, int cam);

// Base fixture: a fresh card per test, in the UTC time zone. Tear-down releases the catalogue,
// closes the track stream, and restores the syscall table and the table's defaults.
class CardTest : public ::testing::Test {
  protected:
    virtual std::size_t cardBytes() const { return 64 * kMiB; }
    void SetUp() override;
    void TearDown() override;
};

}  // namespace dcftest
