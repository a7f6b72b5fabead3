// The card format: layout, markers, slot pools and every failure, on the virtual card.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::exists;
using dcftest::listDir;

constexpr int64_t kMiB = 1024 * 1024;
// The format takes this number as given instead of measuring the card, so tests can pass 10 GB for
// a virtual card of a few MiB and still get the slot counts of a large one.
constexpr int64_t kTenGB = 10'000'000'000;

struct Outcome {
    int result;
    dcftest::Captured out;
};

// Runs the real format with its printed text captured, so a test can check the return value and
// both output streams of the same run. The card and the table g_sDB must be prepared beforehand.
Outcome format(int64_t totalSize, int camNum) {
    // 99 is a result that none of these tests expects, so a call that never stored its own would
    // show up as a mismatch.
    Outcome o{99, {}};
    o.out = capture([&] { o.result = DCF_Format(totalSize, camNum); });
    return o;
}

// The names .FREE0 .. .FREE(count-1), in the order listDir gives them.
std::vector<std::string> slotNames(int count) {
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) names.push_back(".FREE" + std::to_string(n));
    // Text order differs from number order once there are more than ten slots: .FREE10 comes
    // between .FREE1 and .FREE2.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> slotsIn(const std::string &rel) {
    std::vector<std::string> names;
    for (const std::string &name : listDir(rel)) {
        // Searching from position 0 makes this a prefix test, so the marker .kaldo.formatfree and
        // the camera folders are left out.
        if (name.rfind(".FREE", 0) == 0) names.push_back(name);
    }
    return names;
}

// Changes the global table and leaves freeFileCount alone, because the format adds to that
// counter. slot0 is the slot size of the first camera and slot1 that of the second; proportion is
// the percentage of the total size that the pool may use.
void makeFormatFree(int db, uint64_t slot0, uint64_t slot1, int proportion) {
    g_sDB[db].formatFree = 1;
    g_sDB[db].freeFileSize[0] = slot0;
    g_sDB[db].freeFileSize[1] = slot1;
    g_sDB[db].proportion = proportion;
}

off_t lengthOf(const std::string &rel) {
    // Starting zeroed, st gives length 0 for a path that cannot be read. A length of 0 therefore
    // proves nothing about existence, and the tests also compare the folder listing.
    struct stat st {};
    stat(dcftest::cardPath(rel).c_str(), &st);
    return st.st_size;
}

class FormatTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        // g_sDB is global and the tests edit it in place, so the settings and counters of one test
        // would otherwise carry over into the next.
        dcftest::restoreDefaultTable();
        CardTest::SetUp();
    }
};

TEST_F(FormatTest, LaysOutEveryCategoryButShare) {
    g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
    g_sDB[DCF_DB_SHARE].formatFree = 1;
    // Share gets the settings that give other categories a pool and sub file folders, so its
    // absence from the root listing below cannot be put down to its being switched off.
    g_sDB[DCF_DB_SHARE].subFileEnable[0] = g_sDB[DCF_DB_SHARE].subFileEnable[1] = 1;
    g_sDB[DCF_DB_NORMAL].freeFileCount[0] = 3;
    Outcome o = format(kTenGB, 2);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out.out, "");
    EXPECT_EQ(o.out.err, "");
    const std::vector<std::string> root = {"Event", "GPSdata", "Normal", "Parking", "Photo"};
    EXPECT_EQ(listDir(""), root);
    for (int db : dcf::kCardCategories) {
        std::string folder = g_sDB[db].folderName;
        SCOPED_TRACE(folder);
        std::vector<std::string> want = {".kaldo.format", "A", "B"};
        // The sub file folder of camera A sorts after the marker, since 'k' comes before 's', and
        // ahead of "A", since '.' comes before the letters.
        if (db == DCF_DB_EVENT) want.insert(want.begin() + 1, ".s_A");
        EXPECT_EQ(listDir(folder), want);
        EXPECT_TRUE(listDir(folder + "/A").empty());
        EXPECT_TRUE(listDir(folder + "/B").empty());
        EXPECT_EQ(lengthOf(folder + "/.kaldo.format"), 0);
        EXPECT_NE(dcftest::modeOf(folder + "/.kaldo.format") & S_IWUSR, 0u);
        // FAT stores no Unix permissions, so the modes seen there come from the mount and say
        // nothing about what the format asked for.
        if (!dcftest::cardIsFat()) {
            for (const std::string &dir : {folder, folder + "/A", folder + "/B"}) {
                EXPECT_EQ(dcftest::modeOf(dir), S_IFDIR | 0700u) << dir;
            }
            EXPECT_EQ(dcftest::modeOf("GPSdata"), S_IFDIR | 0700u);
        }
    }
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 3);  // no slot pool, counter as it was
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        // Initialising a tail queue points tqh_last at the head's own first pointer, so a null
        // here shows that the format did not even initialise the lists. That is left to the mount.
        EXPECT_EQ(g_QueueHead[i].tqh_last, nullptr);  // no list is touched
    }
}

TEST_F(FormatTest, SlotPoolReservesSpaceWithoutLengthAndMounts) {
    constexpr uint64_t kSlot0 = 64 * 1024, kSlot1 = 32 * 1024;
    makeFormatFree(DCF_DB_NORMAL, kSlot0, kSlot1, 100);
    g_sDB[DCF_DB_NORMAL].freeFileCount[1] = 2;  // added to, not reset
    // The budget is exactly three pairs of 96 KiB plus the 1 MiB that must stay over: 294912 +
    // 1048576 = 1343488 bytes. One byte less would give two pairs.
    Outcome o = format(3 * (kSlot0 + kSlot1) + kMiB, 2);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out.out, "");
    EXPECT_EQ(o.out.err, "");
    EXPECT_EQ(listDir("Normal"), (std::vector<std::string>{".kaldo.formatfree", "A", "B"}));
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        std::string folder = std::string("Normal/") + g_sDB[0].camName[cam];
        EXPECT_EQ(listDir(folder), slotNames(3));
        for (const std::string &slot : slotNames(3)) {
            SCOPED_TRACE(folder + "/" + slot);
            EXPECT_EQ(lengthOf(folder + "/" + slot), 0);
            // Length 0 together with allocated blocks means that the slot holds its space without
            // showing any content. The expected amount differs by camera: 64 KiB for the first and
            // 32 KiB for the second, as far as the card's file system keeps a reservation.
            EXPECT_EQ(dcftest::allocatedBytes(folder + "/" + slot),
                      dcftest::heldReservation(cam == 0 ? kSlot0 : kSlot1));
            mode_t mode = dcftest::modeOf(folder + "/" + slot);
            EXPECT_TRUE(S_ISREG(mode));
            EXPECT_NE(mode & S_IWUSR, 0u);
        }
    }
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 3);
    // The counter began at 2 and three slots were made.
    EXPECT_EQ(g_sDB[0].freeFileCount[1], 5);
    for (int db : {DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        EXPECT_TRUE(slotsIn(std::string(g_sDB[db].folderName) + "/A").empty());
        EXPECT_EQ(g_sDB[db].freeFileCount[0], 0);
    }

    // The mount must accept the layout just made and count the slots it finds. The second camera's
    // counter therefore drops from 5 back to the 3 files on the card, and the used size counts
    // each slot at its full configured size although its length is 0.
    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(dcf::lengthOf(dcf::slotList(0, 0)), 3);
    EXPECT_EQ(g_sDB[0].freeFileCount[1], 3);
    EXPECT_EQ(g_sDB[0].usedSize[0], 3 * kSlot0);
    EXPECT_EQ(g_sDB[0].usedSize[1], 3 * kSlot1);
}

// k pairs where k * pairSize + 1 MiB <= totalSize * proportion / 100 (signed, truncated).
TEST_F(FormatTest, PairCountRule) {
    // One pair is a slot for each camera, here 12288 bytes, which makes kOne 1060864.
    constexpr int64_t kPair = 8192 + 4096;
    constexpr int64_t kOne = kPair + kMiB;  // the smallest budget that gets a pair
    struct Case {
        int64_t totalSize;
        int proportion;
        int pairs;
    };
    // Two pairs need 24576 + 1048576 = 1073152 bytes, so kOne + kPair - 1 = 1073151 still gives
    // one. At 1 percent, kOne * 100 + 99 is 106086499, which divides down to 1060864 and just
    // reaches one pair, while kOne * 100 - 1 gives 1060863 and none. Two negative factors multiply
    // to a positive budget; a single one leaves it below zero and so without slots.
    const Case cases[] = {
        {kOne - 1, 100, 0},     {kOne, 100, 1},          {kOne + kPair - 1, 100, 1},
        {kOne + kPair, 100, 2}, {kOne * 100 + 99, 1, 1},  // the quotient is truncated
        {kOne * 100 - 1, 1, 0}, {-kOne * 100, -1, 1},     // signed product
        {-kOne * 100, 1, 0},    {kTenGB, 0, 0},          {kTenGB, -5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.totalSize) + " at " + std::to_string(c.proportion) + "%");
        // The table and the card are both renewed for every case: the format adds to the slot
        // counters, and it refuses a card that already has its folders.
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        makeFormatFree(DCF_DB_PARKING, 8192, 4096, c.proportion);
        Outcome o = format(c.totalSize, 2);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out.out, "");
        EXPECT_EQ(slotsIn("Parking/A"), slotNames(c.pairs));
        EXPECT_EQ(slotsIn("Parking/B"), slotNames(c.pairs));
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].freeFileCount[0], c.pairs);
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].freeFileCount[1], c.pairs);
    }
}

class SmallCardFormatTest : public FormatTest {
  protected:
    std::size_t cardBytes() const override { return 16 * dcftest::kMiB; }
};

// The defaults on a 10 GB card: the reservations soon fail on this small card, yet every slot
// file is made and counted, and every category gets its pool: tmpfs gives back what a failed
// reservation took, FAT32, which keeps it, is made to give it back, and exFAT reserves nothing
// at all. (A FAT32 card that kept it was full after the Normal pool, and the next category
// folder could not be made.)
TEST_F(SmallCardFormatTest, FullCardStillCountsEverySlot) {
    for (int db : dcf::kCardCategories) g_sDB[db].formatFree = 1;
    Outcome o = format(kTenGB, 2);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out.out, "");
    EXPECT_EQ(o.out.err, "");
    struct Want {
        int db, pairs;
    };
    uint64_t reserved = 0;
    bool someShort = false;
    for (Want w : {Want{DCF_DB_NORMAL, 37}, Want{DCF_DB_EVENT, 5}, Want{DCF_DB_PHOTO, 11},
                   Want{DCF_DB_PARKING, 10}}) {
        const DCF_DbInfo &e = g_sDB[w.db];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::string folder = std::string(e.folderName) + "/" + e.camName[cam];
            SCOPED_TRACE(folder);
            EXPECT_EQ(listDir(folder), slotNames(w.pairs));
            EXPECT_EQ(e.freeFileCount[cam], w.pairs);
            for (const std::string &slot : slotNames(w.pairs)) {
                uint64_t bytes = dcftest::allocatedBytes(folder + "/" + slot);
                reserved += bytes;
                someShort = someShort || bytes < e.freeFileSize[cam];
                EXPECT_EQ(lengthOf(folder + "/" + slot), 0);
            }
        }
    }
    EXPECT_TRUE(someShort);
    EXPECT_LE(reserved, 16u * dcftest::kMiB);
    EXPECT_TRUE(exists("GPSdata"));
}

TEST_F(FormatTest, CameraCount) {
    struct Case {
        const char *what;
        int camNum;
        bool normalFormatFree;
        int result;
        const char *out;
        std::vector<std::string> normal;
        int slots0, slots1;
        bool eventMade;
    };
    const Case cases[] = {
        {"one camera, format-free",
         1,
         true,
         -1,
         "open formatfree file failed\n",
         {"A"},  // the marker comes after the pool
         1,
         0,
         false},
        {"no camera, format-free", 0, true, -1, "open formatfree file failed\n", {}, 0, 0, false},
        {"no camera", 0, false, 0, "", {".kaldo.format"}, 0, 0, true},
        {"one camera", 1, false, 0, "", {".kaldo.format", "A"}, 0, 0, true},
        {"negative", -3, false, 0, "", {".kaldo.format"}, 0, 0, true},
        {"three cameras", 3, true, 0, "", {".kaldo.formatfree", "A", "B"}, 1, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        if (c.normalFormatFree) makeFormatFree(DCF_DB_NORMAL, 4096, 4096, 100);
        Outcome o = format(kMiB + 8192, c.camNum);  // one pair where a pool is made
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out.out, c.out);
        EXPECT_EQ(o.out.err, "");
        EXPECT_EQ(listDir("Normal"), c.normal);
        EXPECT_EQ(g_sDB[0].freeFileCount[0], c.slots0);
        EXPECT_EQ(g_sDB[0].freeFileCount[1], c.slots1);
        if (c.slots0 > 0) {
            EXPECT_EQ(dcftest::allocatedBytes("Normal/A/.FREE0"), dcftest::heldReservation(4096));
        }
        EXPECT_EQ(exists("Event"), c.eventMade);
        EXPECT_EQ(exists("GPSdata"), c.result == 0);
        if (c.eventMade && !c.normalFormatFree) {
            EXPECT_EQ(listDir("Parking"), c.normal);
        }
    }
}

TEST_F(FormatTest, ExistingGpsFolderFailsAfterTheWholeLayout) {
    dcftest::makeDirs("GPSdata");
    Outcome o = format(kTenGB, 2);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out.out, "");
    EXPECT_EQ(o.out.err, "create GPS DB fail: File exists\n");
    // Parking is complete, so the error came from the GPS step after the categories, and the
    // earlier work was left in place.
    EXPECT_EQ(listDir("Parking"), (std::vector<std::string>{".kaldo.format", "A", "B"}));
}

// The layout is written back before the format returns, whether it was made in full or not:
// a power cut right after it must not leave a card that no mount accepts. A format-free
// category's pool is written back whole before its marker is made, so that a cut inside the pool
// leaves a category that the mount refuses and the repair completes, not a short pool.
TEST_F(FormatTest, WhatWasMadeIsSyncedPoolBeforeMarkerAndAfterTheLastStep) {
    static std::vector<std::vector<std::string>> rootAtSync, normalAtSync, slotsAtSync;
    const std::function<void()> prepares[] = {[] {}, [] { dcftest::makeDirs("GPSdata"); }};
    for (const auto &prepare : prepares) {
        dcftest::enterVirtualCard();
        prepare();
        rootAtSync.clear();
        normalAtSync.clear();
        slotsAtSync.clear();
        dcf::sys.sync = [] {
            rootAtSync.push_back(listDir(""));
            normalAtSync.push_back(listDir("Normal"));
            slotsAtSync.push_back(listDir("Normal/B"));
        };
        makeFormatFree(0, kMiB, kMiB, 10);  // two pairs
        Outcome o = format(64 * kMiB, 2);
        ASSERT_EQ(rootAtSync.size(), 2u);
        EXPECT_EQ(std::count(rootAtSync[0].begin(), rootAtSync[0].end(), "Event"), 0)
            << "Normal's pool is written back before the next category is made";
        EXPECT_EQ(normalAtSync[0], (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(slotsAtSync[0], slotNames(2)) << "the whole pool before the marker";
        EXPECT_EQ(normalAtSync[1], (std::vector<std::string>{".kaldo.formatfree", "A", "B"}));
        EXPECT_EQ(rootAtSync[1],
                  (std::vector<std::string>{"Event", "GPSdata", "Normal", "Parking", "Photo"}));
        EXPECT_EQ(o.result, o.out.err.empty() ? 0 : -1);
    }
}

TEST_F(FormatTest, CardThatIsNotEmptyIsRefusedAtOnce) {
    struct Case {
        const char *what;
        void (*prepare)();
        std::vector<std::string> root;
    };
    const Case cases[] = {
        {"Normal exists", [] { dcftest::makeDirs("Normal"); }, {"Normal"}},
        {"second format",
         [] { ASSERT_EQ(DCF_Format(kTenGB, 2), 0); },
         {"Event", "GPSdata", "Normal", "Parking", "Photo"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dcftest::enterVirtualCard();
        c.prepare();
        Outcome o = format(kTenGB, 2);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out.out, "");
        EXPECT_EQ(o.out.err, "create DB fail: File exists\n");
        EXPECT_EQ(listDir(""), c.root);
        // The root has one entry in the first case, where Normal must still be empty: not even a
        // marker was added to the folder found there. In the second case Normal keeps what the
        // first format made.
        EXPECT_TRUE(listDir("Normal").empty() == (c.root.size() == 1));
    }
}

TEST_F(FormatTest, ReadOnlyCard) {
    dcftest::makeReadOnly("");
    Outcome o = format(kTenGB, 2);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out.out, "");
    // The root itself is read-only, so the first category folder already fails and its message is
    // the only one.
    EXPECT_EQ(o.out.err, "create DB fail: Read-only file system\n");
}

// A card that runs out of inodes after a given number of files and folders: each step of the
// format fails in turn (the root takes one).
void cardWithInodes(int inodes) {
    // A lazy unmount takes the old card off the path at once, even if something still uses it, and
    // makes room for the tmpfs mounted next.
    umount2("/mnt/mmc", MNT_DETACH);
    std::string options = "size=1m,mode=0755,nr_inodes=" + std::to_string(inodes);
    ASSERT_EQ(mount("dcf-card", "/mnt/mmc", "tmpfs", 0, options.c_str()), 0);
    // Confirms that the path now leads to the new tmpfs. On another file system the inode limit
    // would not apply and the steps would not fail where the table expects.
    struct statfs st {};
    ASSERT_EQ(statfs("/mnt/mmc", &st), 0);
    ASSERT_EQ(st.f_type, TMPFS_MAGIC);
}

TEST_F(FormatTest, EachStepFailsWithItsOwnMessage) {
    DCF_SKIP_ON_FAT("a tmpfs card with few inodes");
    struct Case {
        int inodes;
        bool formatFree;  // Normal format-free, else keeping sub files at camera A
        const char *out, *err;
        int slots0, slots1;
    };
    const char *kNoSpace = ": No space left on device\n";
    const std::string db = std::string("create DB fail") + kNoSpace;
    const std::string cam = std::string("create Cam fail") + kNoSpace;
    const std::string sub = std::string("create Sub Cam fail") + kNoSpace;
    const Case cases[] = {
        {1, false, "", db.c_str(), 0, 0},
        {2, false, "error: open failed\n", "", 0, 0},
        {3, false, "", cam.c_str(), 0, 0},
        {4, false, "", sub.c_str(), 0, 0},
        {5, false, "", cam.c_str(), 0, 0},  // camera B
        {4, true, "open formatfree file failed\n", "", 0, 0},
        {5, true, "open formatfree file failed\n", "", 1, 0},
        {6, true, "open formatfree file failed\n", "", 1, 1},  // second pair
        {8, true, "error: open failed\n", "", 2, 2},           // the marker, after the pool
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.inodes) + (c.formatFree ? " format-free" : " sub files"));
        dcftest::restoreDefaultTable();
        cardWithInodes(c.inodes);
        if (c.formatFree) {
            makeFormatFree(DCF_DB_NORMAL, 4096, 4096, 100);
        } else {
            g_sDB[0].subFileEnable[0] = 1;
        }
        Outcome o = format(kMiB + 2 * 8192, 2);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out.out, c.out);
        EXPECT_EQ(o.out.err, c.err);
        EXPECT_EQ(g_sDB[0].freeFileCount[0], c.slots0);
        EXPECT_EQ(g_sDB[0].freeFileCount[1], c.slots1);
        EXPECT_FALSE(exists("Event"));
    }
}

TEST_F(FormatTest, BothSlotSizesZeroIsRefusedWherePairsWouldBeMade) {
    struct Case {
        int proportion;
        int result;
    };
    for (Case c : {Case{70, -1}, Case{0, 0}}) {
        SCOPED_TRACE(c.proportion);
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        makeFormatFree(DCF_DB_NORMAL, 0, 0, c.proportion);
        Outcome o = format(kTenGB, 2);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out.out, "");
        EXPECT_EQ(o.out.err, "");
        const std::vector<std::string> laidOut = {"A", "B"},
                                       marked = {".kaldo.formatfree", "A", "B"};
        EXPECT_EQ(listDir("Normal"), c.result == 0 ? marked : laidOut);
        EXPECT_TRUE(listDir("Normal/A").empty());
        EXPECT_EQ(g_sDB[0].freeFileCount[0], 0);
        EXPECT_EQ(exists("Event"), c.result == 0);
    }
}

}  // namespace
