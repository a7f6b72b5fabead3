// What the library relies on from a real FAT32 card: the hidden attribute of track files, the
// read-only attribute behind protection (with the usual mask and with umask=000), renames that
// never replace a file, the mount's order when the directory is not in creation order, and what
// is left of a slot file's reservation once the card was mounted again. These tests run only in
// the FAT pass (tests/fat/run); on tmpfs they are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "DCF.h"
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

// ---- Hidden attribute of GPS track files ----

TEST_F(FatCardTest, TrackFileIsHiddenAndStaysHiddenAfterRemount) {
    dcftest::layOutCard();
    std::string video = cardPath("Normal/A/" + recordingName(1));
    const std::string track = "GPSdata/REC20240101-120000-1.TXT";
    auto out = capture([&] { GpsCreateNemaFileName(DCF_DB_NORMAL, 0, video.c_str()); });
    EXPECT_EQ(out.out, "Output #0, txt, to  :" + cardPath(track) + "\n");
    ASSERT_NE(g_gpsnemafd, nullptr);
    EXPECT_TRUE(hasAttribute(track, ATTR_HIDDEN)) << fatAttributes(track);
    std::fputs("$GPRMC,120000.00,A\n", g_gpsnemafd);
    EXPECT_EQ(GpsCloseNemaFile(), 0);

    remountCard();
    EXPECT_TRUE(hasAttribute(track, ATTR_HIDDEN)) << fatAttributes(track);
    EXPECT_EQ(readText(track), "$GPRMC,120000.00,A\n");
}

// ---- Protection through the read-only attribute ----

// Two recordings of Normal/A; protects the newest, takes the card out and puts it back, then
// releases it and does the same. With the usual mask only the owner-write bit is asked for; with
// umask=000 that alone cannot be kept, so protection must clear all three write bits.
class FatProtectionTest : public FatCardTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(FatProtectionTest, ProtectionSurvivesRemountAndReleaseDoesToo) {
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
    EXPECT_TRUE(hasAttribute(newest, ATTR_RO));
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 1);

    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 1);
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0), 0);
    auto refused = capture([] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), -1); });
    EXPECT_EQ(refused.out, "Can't Delete Protect File [" + cardPath(newest) + "]\n");
    EXPECT_TRUE(exists(newest));

    ASSERT_EQ(DCF_UnProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 0);
    EXPECT_NE(dcftest::modeOf(newest) & S_IWUSR, 0u) << std::oct << dcftest::modeOf(newest);
    EXPECT_FALSE(hasAttribute(newest, ATTR_RO));

    reinsertCard();
    if (HasFatalFailure()) return;
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 0);
    auto deleted = capture([] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(DCF_DB_NORMAL, 0, 0), 0); });
    EXPECT_EQ(deleted.out, "rm [" + cardPath(newest) + "] ret [0]\n");
    EXPECT_FALSE(exists(newest));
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

// A slot file is reserved with fallocate(FALLOC_FL_KEEP_SIZE). FAT keeps clusters past the end
// of a file only while its inode is in memory: once the card was mounted again the reservation
// is gone, and the space is free on the card. The mount counts each slot at its configured size
// all the same.
TEST_F(FatCardTest, SlotReservationIsGoneAfterRemount) {
    makeNormalFormatFree();
    g_sDB[DCF_DB_NORMAL].proportion = 10;  // 6.4 MiB of 64: two pairs of 1 MiB slots
    capture([] { EXPECT_EQ(DCF_Format(64 * dcftest::kMiB, 2), 0); });
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 2);
    const std::string slot = "Normal/A/.FREE0";
    EXPECT_EQ(dcftest::allocatedBytes(slot), dcftest::kMiB);
    struct statfs before {};
    ASSERT_EQ(statfs(DCF_ROOT, &before), 0);

    reinsertCard();
    if (HasFatalFailure()) return;
    uint64_t reserved = dcftest::allocatedBytes(slot);
    struct statfs after {};
    ASSERT_EQ(statfs(DCF_ROOT, &after), 0);
    uint64_t freed = (after.f_bavail - before.f_bavail) * after.f_bsize;
    std::cout << "slot of " << dcftest::kMiB << " bytes: " << reserved
              << " bytes allocated after remount, " << freed << " bytes of the card freed\n";
    RecordProperty("slot_bytes_after_remount", std::to_string(reserved));
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(freed, 4 * dcftest::kMiB);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 2);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], 2 * dcftest::kMiB);
}

}  // namespace
