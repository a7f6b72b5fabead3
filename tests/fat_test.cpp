// What the library relies on from real FAT32 and exFAT cards, as the drivers of Debian 12's kernel
// behave: keep-size reservations, the read-only attribute behind protection (with the usual mask
// and with umask=000), the attribute ioctls, renames that never replace a file, look-ups by name,
// the mount's order when the directory is not in creation order, and what a slot's reservation
// holds at format, after a remount and at take-over. These tests run only in the FAT passes
// (tests/fat/run); on tmpfs they are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "DCF.h"
#include "card/format.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;
using dcftest::fatAttributes;
using dcftest::readText;
using dcftest::remountCard;
using dcftest::writeFile;
using dcftest::writeText;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

std::string recordingName(int seq) {
    return "REC20240101-120000-" + std::to_string(seq) + ".mp4";
}

std::vector<int> indexesOf(int db, int cam) {
    std::vector<int> indexes;
    const DCF_FileInfo *f;
    TAILQ_FOREACH(f, &g_QueueHead[db * DCF_CAM_NUM + cam], link) indexes.push_back(f->index);
    return indexes;
}

double seconds(const timespec &from, const timespec &to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           1e-9 * static_cast<double>(to.tv_nsec - from.tv_nsec);
}

bool hasAttribute(const std::string &rel, int attribute) {
    int attributes = fatAttributes(rel);
    return attributes >= 0 && (attributes & attribute) != 0;
}

class FatCardTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        DCF_ONLY_ON_FAT("attributes, slot reuse and remounts of a real FAT card");
        CardTest::SetUp();
    }

    // Takes the card out and puts it back: the catalogue is released, the card mounted again
    // (nothing of it left in memory) and scanned anew.
    void reinsertCard(const char *fatOptions = nullptr) {
        DCF_UnMount();
        ASSERT_EQ(GpsCloseNemaFile(), 0);
        remountCard(fatOptions);
        if (HasFatalFailure()) return;
        ASSERT_EQ(DCF_Mount(2), 0);
    }

    // Normal as a format-free category of 1 MiB slots, on an otherwise plain card layout.
    static void makeNormalFormatFree() {
        g_sDB[DCF_DB_NORMAL].formatFree = 1;
        g_sDB[DCF_DB_NORMAL].freeFileSize[0] = dcftest::kMiB;
        g_sDB[DCF_DB_NORMAL].freeFileSize[1] = dcftest::kMiB;
    }
};

// ---- Protection through the read-only attribute ----

// Two recordings of Normal/A; protects the newest, takes the card out and puts it back, then
// releases it and does the same. With the usual mask only the owner-write bit is asked for; with
// umask=000 that alone cannot be kept, so protection must clear all three write bits. What the
// release reports is what the card keeps: 0 and writable, or -1 and still protected. FAT32 keeps
// it; the exFAT driver keeps the read-only attribute it read from the card, and there the release
// is refused with its line.
class FatProtectionTest : public FatCardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(FatProtectionTest, ProtectionSurvivesRemountAndReleaseReportsWhatTheCardKeeps) {
    remountCard(GetParam());
    dcftest::layOutCard();
    const std::string oldest = "Normal/A/" + recordingName(1);
    const std::string newest = "Normal/A/" + recordingName(2);
    writeFile(oldest, 4096);
    writeFile(newest, 4096);
    ASSERT_EQ(DCF_Mount(2), 0);
    ASSERT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 0);

    ASSERT_EQ(DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 0);
    EXPECT_EQ(dcftest::modeOf(newest) & 0222, 0u) << std::oct << dcftest::modeOf(newest);
    if (!dcftest::cardIsExfat()) {
        EXPECT_TRUE(hasAttribute(newest, ATTR_RO));
    }
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 1);

    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 1);
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    auto refused = capture([] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), -1); });
    EXPECT_EQ(refused.out, "Can't Delete Protect File [" + cardPath(newest) + "]\n");
    EXPECT_TRUE(exists(newest));

    int released = -9;
    auto release = capture([&] { released = DCF_UnProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0); });
    const bool kept = fatAttributes(newest) >= 0;  // the driver shows what the card holds
    EXPECT_EQ(released, kept ? 0 : -1);
    EXPECT_EQ(release.out, kept ? ""
                                : "Can't UnProtect File [" + cardPath(newest) +
                                      "]: the card keeps it read-only\n");
    if (!dcftest::cardIsExfat()) {
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), released == 0 ? 0 : 1);
    if (released != 0) {
        EXPECT_EQ(dcftest::modeOf(newest) & 0222, 0u) << "protection put back";
    }

    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), released == 0 ? 0 : 1);
    auto deleted = capture([] { DCF_DeleteFileFromTailByIdx(DCF_DB_NORMAL, 0, 0); });
    EXPECT_EQ(deleted.out, released == 0
                               ? "rm [" + cardPath(newest) + "] ret [0]\n"
                               : "Can't Delete Protect File [" + cardPath(newest) + "]\n");
    EXPECT_EQ(exists(newest), released != 0);
}

// A clip protected and released within one mount: the release reaches the card on FAT32 and on
// exFAT alike (the exFAT driver clears the read-only attribute it set itself), and the clip is
// recycled after the card was put back.
TEST_P(FatProtectionTest, ReleaseWithinOneMountIsKept) {
    remountCard(GetParam());
    dcftest::layOutCard();
    const std::string clip = "Normal/A/" + recordingName(1);
    writeFile(clip, 4096);
    writeFile("Normal/A/" + recordingName(2), 4096);
    ASSERT_EQ(DCF_Mount(2), 0);
    ASSERT_EQ(DCF_ProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    EXPECT_EQ(dcftest::modeOf(clip) & 0222, 0u);
    auto release =
        capture([] { EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0); });
    EXPECT_EQ(release.out, "");
    EXPECT_NE(dcftest::modeOf(clip) & S_IWUSR, 0u);
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);

    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_NE(dcftest::modeOf(clip) & S_IWUSR, 0u) << "the card kept the release";
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    auto deleted = capture([] { DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0); });
    EXPECT_EQ(deleted.out, "rm [" + cardPath(clip) + "] ret [0]\n");
    EXPECT_FALSE(exists(clip));
}

// The card's device closed to the recorder, as to a process outside the device's group.
int deviceClosedOpen(const char *path, int flags, mode_t mode) {
    if (std::strncmp(path, "/dev/", 5) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// exFAT, whose driver keeps the read-only attribute it read from the card: with the card's
// entries out of reach, a clip protected since the mount is released, one that was read-only at
// the mount is refused for what it is, and the card keeps both as said. Where the entries can be
// read they decide: a clip protected since the mount whose inode was read afresh from the card
// since then holds the attribute from the card, and its release is not kept.
TEST_F(FatCardTest, ExfatReleaseWhereTheEntryCannotBeRead) {
    if (!dcftest::cardIsExfat()) GTEST_SKIP() << "exFAT only: the driver keeps the attribute";
    dcftest::layOutCard();
    const std::string since = "Normal/A/" + recordingName(1);
    const std::string atMount = "Normal/A/" + recordingName(2);
    writeFile(since, 4096);
    writeFile(atMount, 4096, 0444);
    remountCard();
    ASSERT_EQ(DCF_Mount(2), 0);
    dcf::sys.open = deviceClosedOpen;
    ASSERT_EQ(DCF_ProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    auto released =
        capture([] { EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0); });
    EXPECT_EQ(released.out, "");
    errno = 0;
    auto refused =
        capture([] { EXPECT_EQ(DCF_UnProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), -1); });
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(refused.out, "Can't UnProtect File [" + cardPath(atMount) +
                               "]: its entry on the card cannot be read\n");
    dcf::restoreSyscalls();
    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_NE(dcftest::modeOf(since) & S_IWUSR, 0u) << "the card kept the release";
    EXPECT_EQ(dcftest::modeOf(atMount) & 0222, 0u) << "the card kept the protection";

    ASSERT_EQ(DCF_ProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    auto kept = capture([] { EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), -1); });
    EXPECT_EQ(kept.out,
              "Can't UnProtect File [" + cardPath(since) + "]: the card keeps it read-only\n");
}

INSTANTIATE_TEST_SUITE_P(Masks, FatProtectionTest,
                         ::testing::Values(dcftest::kFatDefaultMask, dcftest::kFatAllWrite),
                         [](const auto &info) {
                             return std::string(info.param) == dcftest::kFatAllWrite
                                        ? "AllWriteUmask000"
                                        : "DefaultMask";
                         });

// With umask=000 a chmod of the owner-write bit alone is answered with success and changes
// nothing: this is the fault that protection has to see through.
TEST_F(FatCardTest, AllWriteMaskCannotHoldTheOwnerWriteBitAlone) {
    remountCard(dcftest::kFatAllWrite);
    writeFile("file", 4096);
    mode_t mode = dcftest::modeOf("file");
    EXPECT_EQ(mode & 0777, 0777u) << std::oct << mode;
    EXPECT_EQ(chmod(cardPath("file").c_str(), mode & ~S_IWUSR & 07777), 0);
    EXPECT_EQ(dcftest::modeOf("file") & 0777, 0777u) << std::oct << dcftest::modeOf("file");
    EXPECT_EQ(chmod(cardPath("file").c_str(), mode & ~0222 & 07777), 0);
    EXPECT_EQ(dcftest::modeOf("file") & 0777, 0555u) << std::oct << dcftest::modeOf("file");
}

// ---- Renames never replace a file ----

TEST_F(FatCardTest, RenameNoReplaceIsHonouredByTheDriver) {
    writeText("a", "a");
    writeText("b", "b");
    errno = 0;
    EXPECT_EQ(dcf::sys.renameat2(AT_FDCWD, cardPath("a").c_str(), AT_FDCWD, cardPath("b").c_str(),
                                 RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EEXIST);  // not EINVAL: no fall-back to a check before a plain rename
    // FAT finds names without regard to case: "B" is the file "b".
    EXPECT_EQ(dcf::renameNoReplace(cardPath("a").c_str(), cardPath("B").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readText("a"), "a");
    EXPECT_EQ(readText("b"), "b");
    EXPECT_EQ(dcf::renameNoReplace(cardPath("a").c_str(), cardPath("c").c_str()), 0);
    EXPECT_EQ(readText("c"), "a");
}

// The name of a new recording is taken, in another case, by a file the mount left out (its
// extension is upper-case): on FAT that is the same name, and the take-over must not replace it.
TEST_F(FatCardTest, TakeOverNeverReplacesAFileOfTheSameNameInAnotherCase) {
    makeNormalFormatFree();
    dcftest::layOutCard();
    writeFile("Normal/A/.FREE0");
    writeFile("Normal/B/.FREE0");
    writeText("Normal/A/REC20240101-120000-0.MP4", "stray");
    ASSERT_EQ(DCF_Mount(2), 0);
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 0);

    char name[DCF_PATH_LEN] = {};
    auto out =
        capture([&] { EXPECT_LT(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon, "mp4"), 0); });
    EXPECT_EQ(std::string(name), cardPath("Normal/A/" + recordingName(0)));
    EXPECT_EQ(out.out, "rename [" + cardPath("Normal/A/.FREE0") + "] to [" + name + "] ret [-1]\n");
    EXPECT_EQ(readText("Normal/A/REC20240101-120000-0.MP4"), "stray");
    EXPECT_TRUE(exists("Normal/A/.FREE0"));
    EXPECT_EQ(dcftest::slotPaths(DCF_DB_NORMAL, 0),
              std::vector<std::string>{cardPath("Normal/A/.FREE0")});
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 1);
}

// FAT gives a new entry the place of a removed one, so the slot files come out of the directory
// as .FREE3, .FREE1, .FREE2 and the slot name that the count gives (.FREE3) is taken: recycling
// a recording must pick another name and leave .FREE3 alone.
TEST_F(FatCardTest, RecycledSlotNameNeverReplacesAnExistingSlot) {
    makeNormalFormatFree();
    dcftest::layOutCard();
    for (int n : {0, 1, 2}) writeText("Normal/A/.FREE" + std::to_string(n), "slot");
    dcftest::removeFile("Normal/A/.FREE0");
    writeText("Normal/A/.FREE3", "slot 3");
    writeFile("Normal/A/" + recordingName(5), 4096);
    ASSERT_EQ(dcftest::dirOrder("Normal/A"),
              (std::vector<std::string>{".FREE3", ".FREE1", ".FREE2", recordingName(5)}));
    ASSERT_EQ(DCF_Mount(2), 0);
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 3);

    capture([] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0); });
    EXPECT_EQ(readText("Normal/A/.FREE3"), "slot 3");
    EXPECT_FALSE(exists("Normal/A/" + recordingName(5)));
    std::vector<std::string> slots = dcftest::slotPaths(DCF_DB_NORMAL, 0);
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 4);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        struct stat st {};
        EXPECT_EQ(stat(slots[i].c_str(), &st), 0) << slots[i];
        for (std::size_t j = i + 1; j < slots.size(); ++j) EXPECT_NE(slots[i], slots[j]);
    }
    // The recycled recording is the newest slot, the next to be taken over.
    EXPECT_EQ(dcftest::allocatedBytes(slots.back().substr(std::string(DCF_ROOT).size() + 1)),
              4096u);
    char name[DCF_PATH_LEN] = {};
    capture([&] { EXPECT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon, "mp4"), 0); });
    EXPECT_EQ(readText("Normal/A/.FREE3"), "slot 3");
}

uint64_t freeCardBytes() {
    struct statvfs card {};
    return statvfs(DCF_ROOT, &card) == 0 ? uint64_t{card.f_bavail} * card.f_frsize : 0;
}

// Slots larger than the card's free space, as a configuration made for a larger card has them:
// the slots made for clips lost behind the library's back reserve nothing, and a reservation
// that fails gives back what FAT32 got for it, so that the card keeps its free space and the
// deletions of loop recording go on.
TEST_F(FatCardTest, SlotsLargerThanTheFreeSpaceLeaveTheCardItsFreeSpace) {
    makeNormalFormatFree();
    const uint64_t slot = 128 * dcftest::kMiB;
    g_sDB[DCF_DB_NORMAL].freeFileSize[0] = slot;
    dcftest::layOutCard();
    for (int seq = 1; seq <= 4; ++seq) writeFile("Normal/A/" + recordingName(seq), 4096);
    ASSERT_EQ(DCF_Mount(2), 0);
    const uint64_t before = freeCardBytes();
    ASSERT_LT(before, slot);
    for (int seq = 1; seq <= 3; ++seq) dcftest::removeFile("Normal/A/" + recordingName(seq));
    for (int seq = 1; seq <= 4; ++seq) {
        int ret = 99;
        capture([&] { ret = DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0); });
        EXPECT_EQ(ret, 0) << seq;
    }
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 4);
    // The three lost clips gave back their 4 KiB each; the entries may take a cluster.
    EXPECT_GE(freeCardBytes() + 64 * 1024, before) << "free before: " << before;

    ASSERT_EQ(dcf::createSlotFile(cardPath("Normal/A/.FREE9").c_str(), slot, O_EXCL), 0);
    EXPECT_EQ(dcftest::allocatedBytes("Normal/A/.FREE9"), 0u);
    EXPECT_GE(freeCardBytes() + 64 * 1024, before) << "free before: " << before;
}

// ---- The mount's order ----

// Recordings 1, 2, 3 are made, 1 and 2 removed, then 5 and 4 made: each takes the directory place
// of a removed one, so the directory gives 5, 4, 3. The list runs by sequence number all the same.
TEST_F(FatCardTest, MountOrdersByNumberWhenTheDirectoryIsNotInCreationOrder) {
    dcftest::layOutCard();
    for (int seq : {1, 2, 3}) writeFile("Normal/A/" + recordingName(seq), 4096);
    dcftest::removeFile("Normal/A/" + recordingName(1));
    dcftest::removeFile("Normal/A/" + recordingName(2));
    writeFile("Normal/A/" + recordingName(5), 4096);
    writeFile("Normal/A/" + recordingName(4), 4096);
    ASSERT_EQ(dcftest::dirOrder("Normal/A"),
              (std::vector<std::string>{recordingName(5), recordingName(4), recordingName(3)}));

    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(indexesOf(DCF_DB_NORMAL, 0), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].nextIndex[0], 6);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 3);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], 3u * 4096);
}

// ---- Slot reservations ----

// A slot's reservation as the card holds it at format, at a take-over in the same mount, once
// the card was mounted again (FAT32 keeps clusters past the end of a file only while its inode
// is cached; exFAT reserves nothing), and at a take-over after that: the take-over is a rename
// and reserves nothing again (see CostOfAReservationAtTakeOver). The mount counts each slot at
// its configured size all the same.
TEST_F(FatCardTest, SlotReservationAtFormatAfterRemountAndAtTakeOver) {
    makeNormalFormatFree();
    g_sDB[DCF_DB_NORMAL].proportion = 10;  // 6.4 MiB of 64: two pairs of 1 MiB slots
    capture([] { EXPECT_EQ(DCF_Format(64 * dcftest::kMiB, 2), 0); });
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 2);
    ASSERT_EQ(DCF_Mount(2), 0);
    const uint64_t atFormat = dcftest::allocatedBytes("Normal/A/.FREE0");
    auto takeOver = [](std::time_t moment) {
        char name[DCF_PATH_LEN] = {};
        capture([&] { EXPECT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, moment, "mp4"), 0); });
        return dcftest::allocatedBytes(std::string(name).substr(std::string(DCF_ROOT).size() + 1));
    };
    const uint64_t atTakeOver = takeOver(kNoon);
    struct statfs before {};
    ASSERT_EQ(statfs(DCF_ROOT, &before), 0);

    reinsertCard();
    if (HasFatalFailure()) return;
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 1);
    const uint64_t afterRemount = dcftest::allocatedBytes("Normal/A/.FREE0");
    struct statfs after {};
    ASSERT_EQ(statfs(DCF_ROOT, &after), 0);
    const uint64_t freed = (after.f_bavail - before.f_bavail) * after.f_bsize;
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], dcftest::kMiB);
    const uint64_t atTakeOverAfterRemount = takeOver(kNoon + 60);

    std::cout << (dcftest::cardIsExfat() ? "exFAT" : "FAT32") << ": slot of " << dcftest::kMiB
              << " bytes holds " << atFormat << " at format, " << atTakeOver << " at a take-over, "
              << afterRemount << " after a remount (" << freed << " bytes of the card freed), "
              << atTakeOverAfterRemount << " at a take-over after it\n";
    RecordProperty("slot_bytes_at_format", std::to_string(atFormat));
    RecordProperty("slot_bytes_at_take_over", std::to_string(atTakeOver));
    RecordProperty("slot_bytes_after_remount", std::to_string(afterRemount));
    RecordProperty("slot_bytes_at_take_over_after_remount", std::to_string(atTakeOverAfterRemount));
    const uint64_t held = dcftest::heldReservation(dcftest::kMiB);
    EXPECT_EQ(atFormat, held);
    EXPECT_EQ(atTakeOver, held);
    EXPECT_EQ(afterRemount, 0u);
    // Three slots and the recording that took the fourth over.
    EXPECT_EQ(freed, 2 * DCF_CAM_NUM * held);
    EXPECT_EQ(atTakeOverAfterRemount, 0u);
}

// A power cut after the format (which makes its slots durable) leaves each slot's reservation on
// the card as a cluster chain longer than its file. A recording written into a slot taken over
// after the cut must not meet that chain: the driver would find the file's clusters badly
// computed and turn the whole card read-only.
TEST_F(FatCardTest, SlotTakenOverAfterAPowerCutTakesTheRecording) {
    DCF_SKIP_ON_EXFAT("exFAT reserves nothing, so its slots own no clusters");
    makeNormalFormatFree();
    g_sDB[DCF_DB_NORMAL].proportion = 10;
    capture([] { EXPECT_EQ(DCF_Format(64 * dcftest::kMiB, 2), 0); });
    dcftest::cutPowerToCard();
    if (HasFatalFailure()) return;
    ASSERT_EQ(DCF_Mount(2), 0);
    char name[DCF_PATH_LEN] = {};
    capture([&] { EXPECT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon, "mp4"), 0); });
    int fd = open(name, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> clip(256 * 1024, 'v');
    EXPECT_EQ(write(fd, clip.data(), clip.size()), static_cast<ssize_t>(clip.size()))
        << std::strerror(errno);
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    close(fd);
    struct statvfs card {};
    ASSERT_EQ(statvfs(DCF_ROOT, &card), 0);
    EXPECT_EQ(card.f_flag & ST_RDONLY, 0u) << "the driver turned the card read-only";
    EXPECT_EQ(dcftest::allocatedBytes(std::string(name).substr(std::strlen(DCF_ROOT) + 1)),
              clip.size());
}

// What reserving the slot size again at each take-over would add to it, against the rename that
// the take-over is: both timed over a run of slots whose reservation a remount dropped, for a
// small slot and for the library's default size, with the 4 KiB clusters of the test cards and
// the 32 KiB that cards of 32 GB and more are formatted with. FAT32 allocates a reservation
// cluster by cluster, so it costs many renames; the take-over therefore does not reserve. Figures
// only: a VM under software emulation gives ratios, not times.
TEST_F(FatCardTest, CostOfAReservationAtTakeOver) {
    struct Case {
        unsigned clusterKiB;
        uint64_t size;
    };
    const uint64_t defaultSize = g_sDB[DCF_DB_NORMAL].freeFileSize[0];
    const Case cases[] = {{4, dcftest::kMiB}, {4, defaultSize}, {32, defaultSize}};
    constexpr int kSlots = 4;
    for (const Case &c : cases) {
        const uint64_t size = c.size;
        dcftest::enterVirtualCard(512 * dcftest::kMiB, c.clusterKiB);
        dcftest::makeDirs("slots");
        for (int i = 0; i < kSlots; ++i) writeFile("slots/.FREE" + std::to_string(i));
        remountCard();
        double renameSeconds = 0, reserveSeconds = 0;
        for (int i = 0; i < kSlots; ++i) {
            const std::string from = cardPath("slots/.FREE" + std::to_string(i));
            const std::string to = cardPath("slots/" + recordingName(i));
            timespec t0{}, t1{}, t2{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            ASSERT_EQ(dcf::renameNoReplace(from.c_str(), to.c_str()), 0);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            int fd = open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
            close(fd);
            clock_gettime(CLOCK_MONOTONIC, &t2);
            renameSeconds += seconds(t0, t1);
            reserveSeconds += seconds(t1, t2);
            EXPECT_EQ(dcftest::allocatedBytes("slots/" + recordingName(i)),
                      dcftest::heldReservation(size));
        }
        std::cout << (dcftest::cardIsExfat() ? "exFAT" : "FAT32") << " with " << c.clusterKiB
                  << " KiB clusters, slot of " << size << " bytes: rename "
                  << 1e6 * renameSeconds / kSlots << " us, reservation "
                  << 1e6 * reserveSeconds / kSlots << " us a take-over (reservation / rename "
                  << reserveSeconds / renameSeconds << ")\n";
        RecordProperty(
            "reservation_per_rename_" + std::to_string(c.clusterKiB) + "k_" + std::to_string(size),
            std::to_string(reserveSeconds / renameSeconds));
    }
}

// ---- The facts the library builds on, with plain system calls ----

// fallocate(FALLOC_FL_KEEP_SIZE): FAT32 allocates and drops it once the card was mounted again;
// exFAT does not support it.
TEST_F(FatCardTest, KeepSizeReservationLastsOnlyWhileTheInodeIsCached) {
    writeFile("slot");
    int fd = open(cardPath("slot").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    int ret = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(dcftest::kMiB));
    int error = errno;
    close(fd);
    if (dcftest::cardIsExfat()) {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(error, EOPNOTSUPP);
    } else {
        EXPECT_EQ(ret, 0);
    }
    EXPECT_EQ(dcftest::allocatedBytes("slot"), dcftest::heldReservation(dcftest::kMiB));
    remountCard();
    EXPECT_EQ(dcftest::allocatedBytes("slot"), 0u);
}

// chmod clearing the write bits is kept across a remount on both. Adding the owner-write bit to
// a file that was read-only when the card was mounted is kept by FAT32; exFAT answers 0 and shows
// the file writable, but after a remount it is read-only again. With no remount in between both
// keep protect and release.
TEST_F(FatCardTest, ReleaseOfAFileReadOnlyAtMountIsLostOnExfat) {
    writeFile("remounted", 4096);
    writeFile("same-mount", 4096);
    const mode_t writable = dcftest::modeOf("remounted") & 0777;
    ASSERT_EQ(writable, 0755u);
    for (const char *rel : {"remounted", "same-mount"}) {
        ASSERT_EQ(chmod(cardPath(rel).c_str(), 0555), 0);
    }
    EXPECT_EQ(chmod(cardPath("same-mount").c_str(), writable), 0);
    remountCard();
    EXPECT_EQ(dcftest::modeOf("remounted") & 0777, 0555u) << "protection kept";
    EXPECT_EQ(dcftest::modeOf("same-mount") & 0777, writable) << "no remount between";

    EXPECT_EQ(chmod(cardPath("remounted").c_str(), writable), 0);
    EXPECT_EQ(dcftest::modeOf("remounted") & 0777, writable);
    remountCard();
    EXPECT_EQ(dcftest::modeOf("remounted") & 0777, dcftest::cardIsExfat() ? 0555u : writable);
}

// FAT_IOCTL_GET/SET_ATTRIBUTES: FAT32 offers them and keeps what they set; the exFAT driver has
// none.
TEST_F(FatCardTest, AttributeIoctlsOnlyOnFat32) {
    writeFile("file");
    int fd = open(cardPath("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    __u32 attributes = 0;
    errno = 0;
    int ret = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes);
    if (dcftest::cardIsExfat()) {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(errno, ENOTTY);
        close(fd);
        return;
    }
    ASSERT_EQ(ret, 0);
    attributes |= ATTR_HIDDEN;
    EXPECT_EQ(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes), 0);
    close(fd);
    remountCard();
    EXPECT_TRUE(hasAttribute("file", ATTR_HIDDEN));
}

// A look-up by name with a cold cache: FAT32 scans the folder from its first entry each time,
// exFAT starts where the last look-up ended. Timed over the first and the last eighth of a folder
// of kFiles, in directory order, each after a remount (the last eighth after one look-up just
// before it, outside the timing): FAT32 takes many times longer for the last, exFAT about as long.
TEST_F(FatCardTest, LookUpByNameScansFromTheStartOnlyOnFat32) {
    constexpr int kFiles = 4000;
    constexpr int kTimed = kFiles / 8;
    dcftest::makeDirs("many");
    for (int i = 0; i < kFiles; ++i) {
        int fd = open(cardPath("many/F" + std::to_string(10000 + i)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const std::vector<std::string> names = dcftest::dirOrder("many");
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    auto timeLookUps = [&](int first) {
        remountCard();
        struct stat st {};
        if (first > 0) stat(cardPath("many/" + names[first - 1]).c_str(), &st);
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (int i = first; i < first + kTimed; ++i) {
            EXPECT_EQ(stat(cardPath("many/" + names[i]).c_str(), &st), 0);
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        return seconds(t0, t1);
    };
    const double head = timeLookUps(0);
    const double tail = timeLookUps(kFiles - kTimed);
    std::cout << (dcftest::cardIsExfat() ? "exFAT" : "FAT32") << ": " << kTimed
              << " cold look-ups at the end of a folder of " << kFiles << " take " << tail / head
              << " times as long as at its start\n";
    RecordProperty("tail_per_head_look_ups", std::to_string(tail / head));
    if (dcftest::cardIsExfat()) {
        EXPECT_LT(tail / head, 3.0);
    } else {
        EXPECT_GT(tail / head, 5.0);
    }
}

// ---- Repair ----

// A desktop removed two markers: the mount refuses the card until the repair puts them back. The
// markers are on the card when the repair returns (a power cut right after it keeps them), the
// card mounts, and every recording, slot file and track is as it was.
TEST_F(FatCardTest, RepairPutsBackLostMarkersAndKeepsEveryRecording) {
    makeNormalFormatFree();
    g_sDB[DCF_DB_NORMAL].proportion = 10;  // two pairs of 1 MiB slots
    capture([] { EXPECT_EQ(DCF_Format(64 * dcftest::kMiB, 2), 0); });
    ASSERT_EQ(DCF_Mount(2), 0);
    char name[DCF_PATH_LEN] = {};
    capture([&] { EXPECT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon, "mp4"), 0); });
    const std::string clip = std::string(name).substr(std::string(DCF_ROOT).size() + 1);
    writeText(clip, "clip");
    for (const char *cam : {"A", "B"}) {
        writeFile(std::string("Event/") + cam + "/SOS20240101-120000-1.mp4", 8192);
    }
    writeText("GPSdata/SOS20240101-120000-1.TXT", "$GPRMC\n");
    DCF_UnMount();
    dcftest::removeFile("Normal/.kaldo.formatfree");
    dcftest::removeFile("Parking/.kaldo.format");
    remountCard();
    if (HasFatalFailure()) return;
    capture([] { EXPECT_EQ(DCF_Mount(2), -1); });
    const auto before = dcftest::filesOf(cardPath(""));

    int ret = 99;
    auto out = capture([&] { ret = DCF_Repair(2); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.out, "create [" + cardPath("Normal/.kaldo.formatfree") + "] ret [0]\ncreate [" +
                           cardPath("Parking/.kaldo.format") + "] ret [0]\n");
    dcftest::cutPowerToCard();
    if (HasFatalFailure()) return;
    capture([] { EXPECT_EQ(DCF_Mount(2), 0); });
    const auto after = dcftest::filesOf(cardPath(""));
    for (const auto &[path, what] : before) {
        ASSERT_EQ(after.count(path), 1u) << path;
        EXPECT_EQ(after.at(path), what) << path;
    }
    EXPECT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(readText(clip), "clip");
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 1);
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].fileCount[0] + g_sDB[DCF_DB_EVENT].fileCount[1], 2);
}

}  // namespace
