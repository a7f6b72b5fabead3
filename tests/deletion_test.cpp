// Deletion by path and by position; recycling into slot files in format-free categories.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;

// nameOf spells the same moment as text, so kNoon + 5 and nameOf(prefix, 5, seq) stand for one
// second. subFile() relies on this to reach the recording that record() made.
constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// The date and the hour are fixed and just the second and the number vary: nameOf("REC", 5, 3)
// gives REC20240101-120005-3.mp4. Keep second within 0 to 59, or the name no longer spells a time.
std::string nameOf(const char *prefix, int second, int seq) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s20240101-1200%02d-%d.mp4", prefix, second, seq);
    return buf;
}

// Path below the card root. The folder names come from the live table, so a change a test makes in
// g_sDB shows in the paths built afterwards.
std::string relOf(int db, int cam, const std::string &name) {
    return std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam] + "/" + name;
}

// The track file of a video name: GPSdata/<name with "mp4" replaced by "TXT">.
std::string trackOf(const std::string &name) {
    // The cut takes off the three letters and leaves the dot, so "REC20240101-120005-3.mp4"
    // becomes "GPSdata/REC20240101-120005-3.TXT". The camera plays no part in the result: both
    // cameras' videos of one name share one track.
    return "GPSdata/" + name.substr(0, name.size() - 3) + "TXT";
}

// Undoes cardPath: the root and the slash after it go (hence the + 1). The path must lie under
// DCF_ROOT, since nothing here checks the part cut off.
std::string relOfPath(const std::string &path) {
    return path.substr(std::string(DCF_ROOT).size() + 1);
}

// Paths of list (db, cam) from the head.

class DeletionTest : public dcftest::CardTest {
  protected:
    // The card is laid out with the table as it stands here. A test that turns on sub files
    // afterwards has to call layOutCard again.
    void SetUp() override {
        CardTest::SetUp();
        dcftest::layOutCard();
    }

    // A written recording, registered and (when measured) with its size and mode read.
    std::string record(int db, int cam, int second, int seq, mode_t mode = 0644,
                       bool measured = true) {
        // The order matters: the file is on the card before its path is registered, and the
        // measuring call comes last because it reads the size and mode of that file into the
        // record. With measured false the record keeps mode 0, which a deletion treats as
        // protected.
        std::string rel = relOf(db, cam, nameOf(g_sDB[db].prefix, second, seq));
        dcftest::writeFile(rel, 4096, mode);
        std::string path = cardPath(rel);
        DCF_AddFile(db, cam, path.c_str());
        if (measured) DCF_UpdateFileSizeByName(db, cam, path.c_str());
        return path;
    }

    // The sub file of the newest recording of `second`, written and measured.
    std::string subFile(int db, int cam, int second) {
        // Call this after record() for the same second, since the name and the size both go to a
        // recording already in the list. The measured size ends up in the record's subSize and in
        // the camera's usedSize.
        char buf[DCF_PATH_LEN] = {};
        EXPECT_EQ(DCF_CreateSubFileName(db, cam, buf, kNoon + second), 0);
        dcftest::writeFile(relOfPath(buf), 8192);
        DCF_UpdateSubFileSizeByName(db, cam, buf);
        return buf;
    }
};

// Both position calls count from 0 at their own end. With the records 1, 2, 3 from the head, head
// 1 is record 2, and tail 2 steps back from 3 over 2 to 1.
TEST_F(DeletionTest, PositionsPickTheRecordFromEitherEnd) {
    using Delete = int (*)(int, int, int);
    struct Case {
        const char *what;
        Delete del;
        int pos;
        int gone;  // seq of the record removed
    };
    const Case cases[] = {{"head 0", DCF_DeleteFileFromHeadByIdx, 0, 1},
                          {"head 1", DCF_DeleteFileFromHeadByIdx, 1, 2},
                          {"tail 0", DCF_DeleteFileFromTailByIdx, 0, 3},
                          {"tail 2", DCF_DeleteFileFromTailByIdx, 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string paths[3];
        // The number serves as the second too, so the three names rise in time and in number alike
        // and the list order is plain. paths[seq - 1] holds record seq.
        for (int seq = 1; seq <= 3; ++seq) paths[seq - 1] = record(0, 1, seq, seq);
        const DCF_DbInfo &e = g_sDB[0];
        uint64_t used = e.usedSize[1];
        // Read before the deletion, which frees a record. The three files are written alike, so
        // the size of the first stands for whichever one goes. List 1 is category 0, camera 1; the
        // lists run two to a category, so category 1 starts at list 2.
        uint32_t size = g_QueueHead[1].tqh_first->size;
        // 99 is none of the results expected here, so a call that did not set ret would show up in
        // the check below.
        int ret = 99;
        auto out = capture([&] { ret = c.del(0, 1, c.pos); });
        EXPECT_EQ(ret, 0);
        const std::string &gone = paths[c.gone - 1];
        EXPECT_EQ(out.out, "rm [" + gone + "] ret [0]\n");
        EXPECT_FALSE(exists(relOfPath(gone)));
        // The survivors are gathered in their old order, so the comparison checks that the gap was
        // closed without reordering the list.
        std::vector<std::string> rest;
        for (const std::string &p : paths) {
            if (p != gone) rest.push_back(p);
        }
        EXPECT_EQ(dcftest::recordPaths(0, 1), rest);
        EXPECT_EQ(e.fileCount[1], 2);
        EXPECT_EQ(e.usedSize[1], used - size);
        // The next case writes the same three names again. The unmount empties the catalogue and
        // the loop takes the two files left off the card, so that each case starts from nothing.
        DCF_UnMount();
        for (const std::string &p : rest) dcftest::removeFile(relOfPath(p));
    }
}

// The results tell two situations apart: -2 means that the list is empty, -1 that the position,
// camera or category does not exist. A loop that makes room from the head depends on the
// difference to know when to stop. Deletion by name prints the same line for an empty list but
// returns -1.
TEST_F(DeletionTest, EmptyListAndMissingPositions) {
    std::string path = cardPath(relOf(0, 0, nameOf("REC", 0, 1)));
    int head = 0, tail = 0, byName = 0;
    auto out = capture([&] {
        head = DCF_DeleteFileFromHeadByIdx(0, 0, 0);
        tail = DCF_DeleteFileFromTailByIdx(0, 0, 0);
        byName = DCF_DeleteFileByFileName(path.c_str());
    });
    EXPECT_EQ(head, -2);
    EXPECT_EQ(tail, -2);
    EXPECT_EQ(byName, -1);
    EXPECT_EQ(out.out, "g_QueueHead Empty!\ng_QueueHead Empty!\ng_QueueHead Empty!\n");

    record(0, 0, 0, 1);
    record(0, 0, 1, 2);
    // Category, camera and position. With two records the positions are 0 and 1, so 2 lies just
    // past the end and -1 just before the start. The other rows step over one edge of the category
    // ids 0 to 4 or of the cameras 0 and 1.
    const int misses[][3] = {{0, 0, 2}, {0, 0, -1}, {-1, 0, 0}, {5, 0, 0}, {0, 2, 0}, {0, -1, 0}};
    for (const auto &m : misses) {
        out = capture([&] {
            EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(m[0], m[1], m[2]), -1);
            EXPECT_EQ(DCF_DeleteFileFromTailByIdx(m[0], m[1], m[2]), -1);
        });
        EXPECT_EQ(out.out, "") << m[0] << "," << m[1] << "," << m[2];
    }
    // Counted after the whole round of misses, so a wrong hit in any row would show here, in the
    // list or in the counter.
    EXPECT_EQ(dcftest::recordPaths(0, 0).size(), 2u);
    EXPECT_EQ(g_sDB[0].fileCount[0], 2);
}

// Protection is judged by the mode kept in the record, not by the file on the card: the unmeasured
// file is 0644 there, yet its record holds mode 0 and the deletion is refused.
TEST_F(DeletionTest, ProtectedRecordsAreRefusedWhileTheirFileExists) {
    std::string unmeasured = record(0, 0, 0, 1, 0644, /*measured=*/false);  // mode 0
    std::string readOnly = record(0, 0, 1, 2, 0444);
    // A refusal leaves the list alone, so in the second round position 1 still names the read-only
    // recording.
    for (int pos : {0, 1}) {
        const std::string &path = pos == 0 ? unmeasured : readOnly;
        int ret = 0;
        auto out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, pos); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out.out, "Can't Delete Protect File [" + path + "]\n");
        EXPECT_TRUE(exists(relOfPath(path)));
    }
    EXPECT_EQ(g_sDB[0].fileCount[0], 2);

    // Once the file has gone behind the catalogue's back, the record goes, and its track with it.
    uint64_t used = g_sDB[0].usedSize[0];
    // Taken while the record exists, since the deletion below frees it. The assertion keeps the
    // last check meaningful: with a size of 0 an untouched usedSize would pass as well.
    uint32_t size = dcf::lastOf(g_QueueHead[0])->size;
    ASSERT_GT(size, 0u);
    const std::string track = trackOf(nameOf("REC", 1, 2));
    dcftest::writeText(track, "");
    dcftest::removeFile(relOfPath(readOnly));
    int ret = 99;
    auto out = capture([&] { ret = DCF_DeleteFileFromTailByIdx(0, 0, 0); });
    EXPECT_EQ(ret, 0);
    // There is no line for the recording itself, because its file was already missing and no
    // removal was tried. Just the track is left to remove.
    EXPECT_EQ(out.out, "rm [ " + cardPath(track) + "] ret [0]\n");
    EXPECT_FALSE(exists(track));
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{unmeasured});
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_EQ(g_sDB[0].usedSize[0], used - size);
}

// Both recordings carry the same name in different camera folders, so one track file serves the
// two. Camera 1 goes first: if camera 0 went first, the track would be gone and nothing could be
// learned about camera 1.
TEST_F(DeletionTest, TrackFileGoesWithCameraZeroOnly) {
    std::string a = record(0, 0, 5, 3);
    std::string b = record(0, 1, 5, 3);
    const std::string track = trackOf(nameOf("REC", 5, 3));
    dcftest::writeText(track, "$GPRMC\n");

    auto out = capture([&] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(0, 1, 0), 0); });
    EXPECT_EQ(out.out, "rm [" + b + "] ret [0]\n");
    EXPECT_TRUE(exists(track));

    out = capture([&] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(0, 0, 0), 0); });
    EXPECT_EQ(out.out, "rm [" + a + "] ret [0]\nrm [ " + cardPath(track) + "] ret [0]\n");
    EXPECT_FALSE(exists(track));
}

TEST_F(DeletionTest, SubFileGoesWhereTheCameraKeepsSubFiles) {
    // Set before the second layOutCard, so that the card is laid out for the sub files of camera 1
    // before subFile() writes there.
    g_sDB[0].subFileEnable[1] = 1;
    dcftest::layOutCard();
    std::string main = record(0, 1, 0, 1);
    std::string sub = subFile(0, 1, 0);
    // usedSize must start above 0, or the final check for 0 would not prove that the sizes of both
    // files were taken off.
    ASSERT_NE(g_sDB[0].usedSize[1], 0u);
    auto out = capture([&] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(0, 1, 0), 0); });
    EXPECT_EQ(out.out, "rm [" + main + "] ret [0]\nrm sub [" + sub + "] ret [0]\n");
    EXPECT_FALSE(exists(relOfPath(sub)));
    EXPECT_EQ(g_sDB[0].usedSize[1], 0u);

    // Without sub files for the camera a named sub file stays, and its size stays counted.
    g_sDB[0].subFileEnable[1] = 0;
    // The sub folder from the layout above is still on the card, so the sub file can be written
    // and measured with the flag off. usedSize was back at 0: main and sub sizes are added, the
    // deletion takes off the main size, and subSize remains.
    main = record(0, 1, 1, 2);
    sub = subFile(0, 1, 1);
    // Copied now because the record is freed by the deletion, while the number is needed after it.
    uint32_t subSize = g_QueueHead[1].tqh_first->subSize;
    ASSERT_GT(subSize, 0u);
    out = capture([&] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(0, 1, 0), 0); });
    EXPECT_EQ(out.out, "rm [" + main + "] ret [0]\n");
    EXPECT_TRUE(exists(relOfPath(sub)));
    EXPECT_EQ(g_sDB[0].usedSize[1], subSize);
}

// The main file goes first, and a failure there ends the deletion: the track is not touched, the
// record stays in its list and no counter moves, so the same call can be made again later.
TEST_F(DeletionTest, FailedRemovalOfTheMainFileChangesNothing) {
    std::string path = record(0, 0, 0, 1);
    const std::string track = trackOf(nameOf("REC", 0, 1));
    dcftest::writeText(track, "");
    uint64_t used = g_sDB[0].usedSize[0];
    // Done after the recording is written, which needs the folder writable. The read-only state
    // sits on the folder as a mount, so that the removal itself fails while the file stays
    // visible.
    dcftest::makeReadOnly("Normal/A");
    int ret = 0;
    auto out = capture([&] { ret = DCF_DeleteFileByFileName(path.c_str()); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "rm [" + path + "] ret [-1]\n");
    EXPECT_TRUE(exists(relOfPath(path)));
    EXPECT_TRUE(exists(track));
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{path});
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_EQ(g_sDB[0].usedSize[0], used);
}

// A deletion can stop halfway, with the main file gone and the sub file still there. The record
// then has to stay, since it is what names the sub file for a second try.
TEST_F(DeletionTest, FailedRemovalOfTheSubFileKeepsTheRecordUntilRetried) {
    g_sDB[0].subFileEnable[0] = 1;
    dcftest::layOutCard();
    std::string main = record(0, 0, 0, 1);
    std::string sub = subFile(0, 0, 0);
    uint64_t used = g_sDB[0].usedSize[0];
    dcftest::makeReadOnly("Normal/.s_A");
    int ret = 0;
    auto out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "rm [" + main + "] ret [0]\nrm sub [" + sub + "] ret [-1]\n");
    EXPECT_FALSE(exists(relOfPath(main)));
    EXPECT_TRUE(exists(relOfPath(sub)));
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{main});
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    // The whole size stays counted although the main file has left the card. The counters change
    // when the record goes, once, for both files together; a partial cut here would be taken off
    // again by the retry.
    EXPECT_EQ(g_sDB[0].usedSize[0], used);

    // Lifts the read-only mount that makeReadOnly put on the sub folder. Without it the retry
    // below would fail just like the first try, so the test stops here if it cannot be lifted.
    ASSERT_EQ(umount2(cardPath("Normal/.s_A").c_str(), 0), 0);
    out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0); });
    EXPECT_EQ(ret, 0);
    // The second try finds the main file missing, takes it as deleted and prints no line for it.
    // Then it removes the sub file, and the record goes with its full size.
    EXPECT_EQ(out.out, "rm sub [" + sub + "] ret [0]\n");
    EXPECT_TRUE(dcftest::recordPaths(0, 0).empty());
    EXPECT_EQ(g_sDB[0].usedSize[0], 0u);
}

// access() failing with g_accessError for every path that holds g_failingFolder; the real call
// for any other path.
int g_accessError = 0;
// The replacement has the plain signature of access(), so the case's folder and error reach it
// through these globals. Set both before putting failingAccess in place.
const char *g_failingFolder = "";
int failingAccess(const char *path, int how) {
    if (std::strstr(path, g_failingFolder) != nullptr) {
        errno = g_accessError;
        return -1;
    }
    return ::access(path, how);
}

// Only a missing file counts as already deleted: a card that cannot tell whether the recording
// or its sub file is there keeps both, the record and every counter, protected or not.
TEST_F(DeletionTest, ExistenceThatCannotBeToldChangesNothing) {
    g_sDB[0].subFileEnable[0] = 1;
    dcftest::layOutCard();
    struct Case {
        const char *what;
        int error;
        const char *failingFolder;
        mode_t mode;
    };
    // The folder strings keep their slashes so that they do not overlap: "/Normal/A/" is not found
    // in a path under "/Normal/.s_A/". One of the two files can thus be in doubt while the other
    // is answered for by the real call.
    const Case cases[] = {
        {"recording, EIO", EIO, "/Normal/A/", 0644},
        {"protected recording, EIO", EIO, "/Normal/A/", 0444},
        {"recording, EACCES", EACCES, "/Normal/A/", 0644},
        {"sub file, EIO", EIO, "/Normal/.s_A/", 0644},
    };
    int second = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round adds a newer recording and deletes at tail position 0, which is the one just
        // made. Those of earlier rounds stay in the list, since their deletions were refused too.
        std::string main = record(0, 0, second, second + 1, c.mode);
        std::string sub = subFile(0, 0, second);
        const std::string track = trackOf(nameOf("REC", second, second + 1));
        dcftest::writeText(track, "");
        ++second;
        const std::vector<std::string> listedBefore = dcftest::recordPaths(0, 0);
        // A copy of the whole row, not a reference, because the deletion works on g_sDB itself.
        const DCF_DbInfo before = g_sDB[0];
        g_accessError = c.error;
        g_failingFolder = c.failingFolder;
        // In force for the deletion alone and taken out right after it, so that the checks below
        // look at the real card.
        dcf::sys.access = failingAccess;
        int ret = 99;
        auto out = capture([&] { ret = DCF_DeleteFileFromTailByIdx(0, 0, 0); });
        dcf::restoreSyscalls();
        EXPECT_EQ(ret, -1);
        // No rm line at all: the existence of both files is settled before the first removal. In
        // the sub file case the main file could have been removed by then, and it has to stay as
        // well.
        EXPECT_EQ(out.out, "");
        EXPECT_TRUE(exists(relOfPath(main)));
        EXPECT_TRUE(exists(relOfPath(sub)));
        EXPECT_TRUE(exists(track));
        EXPECT_EQ(dcftest::recordPaths(0, 0), listedBefore);
        EXPECT_EQ(g_sDB[0].fileCount[0], before.fileCount[0]);
        EXPECT_EQ(g_sDB[0].usedSize[0], before.usedSize[0]);
    }
}

// The whole path has to match, not just the number. Each near miss differs from the second
// recording in one thing, the time or the prefix, and is turned down without a line although the
// list is not empty.
TEST_F(DeletionTest, ByNameDeletesTheRecordWithThatPathOnly) {
    std::string first = record(0, 0, 0, 1);
    std::string second = record(0, 0, 1, 2);
    // Shares the sequence number of `second`, not its time or prefix: no record has this path.
    for (const std::string &near :
         {cardPath(relOf(0, 0, nameOf("REC", 9, 2))), cardPath(relOf(0, 0, nameOf("SOS", 1, 2)))}) {
        // Starts at 0, the success value, so the expected -1 must come from the call.
        int ret = 0;
        auto out = capture([&] { ret = DCF_DeleteFileByFileName(near.c_str()); });
        EXPECT_EQ(ret, -1) << near;
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(dcftest::recordPaths(0, 0), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(exists(relOfPath(second)));

    auto out = capture([&] { EXPECT_EQ(DCF_DeleteFileByFileName(second.c_str()), 0); });
    EXPECT_EQ(out.out, "rm [" + second + "] ret [0]\n");
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{first});
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
}

// The caller's string may point into the very record being deleted. The whole path in the printed
// line and the result 0 show that the name is used up before the record is freed.
TEST_F(DeletionTest, ByNameTakesTheNameALookupHandedOut) {
    record(0, 0, 0, 1);
    std::string newest = record(0, 0, 1, 2);
    // The name lies in the record that the deletion frees.
    auto out = capture(
        [] { EXPECT_EQ(DCF_DeleteFileByFileName(DCF_GetFileNameFromTailByIdx(0, 0, 0)), 0); });
    EXPECT_EQ(out.out, "rm [" + newest + "] ret [0]\n");
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
}

// Two records can hold one path. The search runs from the head and stops at the first match, so
// the later twin is left and becomes the first of the list.
TEST_F(DeletionTest, ByNameTakesTheRecordNearestTheHead) {
    std::string path = record(0, 1, 0, 1);
    DCF_AddFile(0, 1, path.c_str());  // the same path twice
    // The address of the later twin is noted beforehand, because the paths are equal and cannot
    // tell which of the two was taken.
    DCF_FileInfo *tail = dcf::lastOf(g_QueueHead[1]);
    capture([&] { EXPECT_EQ(DCF_DeleteFileByFileName(path.c_str()), 0); });
    EXPECT_EQ(g_QueueHead[1].tqh_first, tail);
    EXPECT_EQ(g_sDB[0].fileCount[1], 1);
}

TEST_F(DeletionTest, ByNameRefusesPathsOffTheRuleSilently) {
    record(0, 0, 0, 1);
    const std::string name = nameOf("REC", 0, 1);
    // Each path breaks the rule in its own way: unknown category, unknown camera, wrong letter
    // case, another root, no root, no camera folder, a name cut short, text after the extension, a
    // name too long, and a blank at the end. The long name has 50 + 24 = 74 characters, more than
    // the 63 a whole path may have.
    const std::string cases[] = {
        cardPath("Nowhere/A/" + name),
        cardPath("Normal/C/" + name),
        cardPath("Normal/a/" + name),
        "/mnt/mmcx/Normal/A/" + name,
        "Normal/A/" + name,
        cardPath("Normal/" + name),
        cardPath("Normal/A/REC20240101-120000"),
        cardPath("Normal/A/REC20240101-120000-1.mp4extra"),
        cardPath("Normal/A/" + std::string(50, 'x') + name),
        cardPath("Normal/A/" + name + " "),
    };
    for (const std::string &path : cases) {
        int ret = 0;
        auto out = capture([&] { ret = DCF_DeleteFileByFileName(path.c_str()); });
        EXPECT_EQ(ret, -1) << path;
        EXPECT_EQ(out.out, "") << path;
    }
    // Checked apart from the table, whose std::string entries cannot hold a null pointer.
    EXPECT_EQ(DCF_DeleteFileByFileName(nullptr), -1);
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_TRUE(exists(relOf(0, 0, name)));
}

// ---- format-free categories: recordings turn back into slot files ----

class RecyclingTest : public DeletionTest {
  protected:
    // The flag is set before the base class lays out the card, so the layout already sees a
    // format-free category.
    void SetUp() override {
        g_sDB[0].formatFree = 1;
        DeletionTest::SetUp();
    }

    // Slot files of camera cam with these numbers, one recording, and the mount.
    std::string mountWithSlots(const std::vector<int> &numbers, mode_t mode = 0644, int cam = 0) {
        // Files first, mount last: the mount finds slots and recordings on the card and builds
        // both lists from them. The recording is three times the size of a slot file (12288
        // against 4096 bytes), so a test can see whether recycling changed its size. Its name is
        // that of second 0, number 7.
        const std::string folder = cam == 0 ? "Normal/A/" : "Normal/B/";
        for (int n : numbers) dcftest::writeFile(folder + ".FREE" + std::to_string(n), 4096);
        std::string rel = relOf(0, cam, nameOf("REC", 0, 7));
        dcftest::writeFile(rel, 12288, mode);
        int ret = -1;
        capture([&] { ret = DCF_Mount(2); });
        EXPECT_EQ(ret, 0);
        return cardPath(rel);
    }
};

// Instead of being removed, the recording is renamed to the slot named by the current count: with
// .FREE0 to .FREE4 there are 5 slots, so it becomes .FREE5 at the end of the slot list.
TEST_F(RecyclingTest, RecordingBecomesTheNewestSlot) {
    std::string path = mountWithSlots({0, 1, 2, 3, 4});
    const std::string track = trackOf(nameOf("REC", 0, 7));
    dcftest::writeText(track, "");
    const DCF_DbInfo &e = g_sDB[0];
    ASSERT_EQ(e.freeFileCount[0], 5);
    uint64_t used = e.usedSize[0];
    // Measured under the old name, as the rename takes that name away.
    uint64_t bytes = dcftest::allocatedBytes(relOfPath(path));

    int ret = 99;
    auto out = capture([&] { ret = DCF_DeleteFileByFileName(path.c_str()); });
    EXPECT_EQ(ret, 0);
    const std::string slot = cardPath("Normal/A/.FREE5");
    // The rename comes before the removal of the track. Should the rename fail, the recording is
    // kept and must still have its track.
    EXPECT_EQ(out.out, "mv [" + path + "] to [" + slot + "] ret [0]\n" + "rm [ " + cardPath(track) +
                           "] ret [0]\n");
    EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 6u);
    EXPECT_EQ(dcftest::slotPaths(0, 0).back(), slot);
    EXPECT_EQ(e.freeFileCount[0], 6);
    EXPECT_EQ(e.fileCount[0], 0);
    // usedSize stays the same because the bytes stay on the card and merely pass from the
    // recordings to the slots, while the two file counters move by one in opposite directions.
    EXPECT_EQ(e.usedSize[0], used);
    EXPECT_FALSE(exists(relOfPath(path)));
    EXPECT_EQ(dcftest::allocatedBytes("Normal/A/.FREE5"), bytes);  // neither cut nor grown
    EXPECT_FALSE(exists(track));
}

// The track of a second belongs to camera 0's video, as for a deletion: recycling camera 1's
// recording leaves it; a recording whose file is gone takes it as well.
TEST_F(RecyclingTest, OnlyARecycledCameraZeroRecordingTakesItsTrack) {
    struct Case {
        int cam;
        bool fileGone;
        bool trackStays;
    };
    // The outcome follows the camera alone: the two rows of camera 0 lose the track and the two of
    // camera 1 keep it, whether or not the recording's file is still there.
    const Case cases[] = {{0, false, false}, {1, false, true}, {0, true, false}, {1, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "camera " << c.cam << " gone " << c.fileGone);
        std::string path = mountWithSlots({0}, 0644, c.cam);
        const std::string track = trackOf(nameOf("REC", 0, 7));
        dcftest::writeText(track, "");
        // Removed after the mount, so that the record is in the catalogue without its file.
        if (c.fileGone) dcftest::removeFile(relOfPath(path));
        int ret = 99;
        capture([&] { ret = DCF_DeleteFileByFileName(path.c_str()); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(exists(track), c.trackStays);
        // Each round mounts with one slot and one recording. Files left from the round before
        // would be found by the next mount and change the slot count and with it the new slot's
        // name, so the catalogue and the folders are emptied by hand.
        capture([] { DCF_UnMount(); });
        dcftest::removeFile(track);
        for (const std::string folder : {"Normal/A/", "Normal/B/"}) {
            for (const std::string &name : dcftest::listDir(folder)) {
                dcftest::removeFile(folder + name);
            }
        }
    }
}

// Allocations of the size of a few slot-number words fail; records are larger.
void *noMemoryForSlotNumbers(std::size_t size) {
    return size <= 16 ? nullptr : std::malloc(size);
}

// Slot numbers can have gaps. With .FREE0 and .FREE2 the count is 2 and proposes .FREE2, which is
// taken; the search then goes up from 0 and finds 1. A name counts as taken if the file is on the
// card or if a slot record still holds it.
TEST_F(RecyclingTest, TakenSlotNameGivesWayToTheLowestFreeNumber) {
    struct Case {
        const char *what;
        std::function<void()> fault;
        bool slotNumbersKept = true;  // else the slot list answers for them
    };
    // The camera has two slots, .FREE0 and .FREE2, so its count names .FREE2.
    const Case cases[] = {
        {"the file .FREE2 is on the card", [] {}},
        {"a slot record still names .FREE2", [] { dcftest::removeFile("Normal/A/.FREE2"); }},
        {"a slot record still names .FREE2, no memory for the slot numbers",
         [] { dcftest::removeFile("Normal/A/.FREE2"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        dcftest::enterVirtualCard();
        dcftest::layOutCard();
        // In force during the mount, where the slot numbers are gathered, and lifted before the
        // deletion, which needs memory for its slot record. The names in use must then come from
        // the slot list, with the same result.
        if (!c.slotNumbersKept) dcf::sys.malloc = noMemoryForSlotNumbers;
        std::string path = mountWithSlots({0, 2});
        dcf::restoreSyscalls();
        // The text marks the file, so a rename that replaced it would be noticed. It has to be
        // written before the fault, which in two of the cases removes the file again.
        dcftest::writeText("Normal/A/.FREE2", "kept");
        c.fault();
        bool kept = exists("Normal/A/.FREE2");
        auto out = capture([&] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(0, 0, 0), 0); });
        const std::string slot = cardPath("Normal/A/.FREE1");
        EXPECT_EQ(out.out, "mv [" + path + "] to [" + slot + "] ret [0]\n");
        EXPECT_EQ(dcftest::slotPaths(0, 0).back(), slot);
        EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 3u);
        EXPECT_EQ(g_sDB[0].freeFileCount[0], 3);
        if (kept) {
            EXPECT_EQ(dcftest::readText("Normal/A/.FREE2"), "kept");
        }
    }
}

// Recycling would destroy a recording just as a removal does, so protection holds here too: the
// same line is printed, no rename is tried and the pool keeps its one slot.
TEST_F(RecyclingTest, ProtectedRecordingIsRefused) {
    std::string path = mountWithSlots({0}, 0444);
    int ret = 0;
    auto out = capture([&] { ret = DCF_DeleteFileFromTailByIdx(0, 0, 0); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "Can't Delete Protect File [" + path + "]\n");
    EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 1u);
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
}

TEST_F(RecyclingTest, FailedRenameLeavesRecordSlotsAndTrackAsTheyWere) {
    std::string path = mountWithSlots({0, 1});
    const std::string track = trackOf(nameOf("REC", 0, 7));
    dcftest::writeText(track, "");
    uint64_t used = g_sDB[0].usedSize[0];
    dcftest::makeReadOnly("Normal/A");
    // The second attempt proposes .FREE2 again. A failed rename must not use up the number or
    // leave a slot record behind, or the two attempts would differ.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int ret = 0;
        auto out = capture([&] { ret = DCF_DeleteFileByFileName(path.c_str()); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out.out, "mv [" + path + "] to [" + cardPath("Normal/A/.FREE2") + "] ret [-1]\n");
    }
    EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 2u);
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 2);
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{path});
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_EQ(g_sDB[0].usedSize[0], used);
    // The track outlives the failure because the recording it belongs to is still there.
    EXPECT_TRUE(exists(track));
}

// A recording whose file was removed behind the library's back leaves the catalogue, protected
// or not, and a new slot file, made as the format makes one, keeps the pool at its size. Where
// the slot cannot be made the pool stays one short; on a card without room for the slot and the
// pool's margin beside it the slot is made without its space, and the card keeps its free space.
TEST_F(RecyclingTest, GoneRecordingLeavesAndANewSlotKeepsThePool) {
    constexpr uint64_t kSlot = 8192;
    struct Case {
        const char *what;
        mode_t mode;
        std::function<void()> fault;
        bool slotMade;
        uint64_t slotBytes;
    };
    // The last two columns tell whether a slot file appears and how many bytes it holds on the
    // card. A slot can be made and yet hold 0 bytes, when the card lacks the room to reserve its
    // space.
    const Case cases[] = {
        {"unprotected", 0644, [] {}, true, dcftest::heldReservation(kSlot)},
        {"protected", 0444, [] {}, true, dcftest::heldReservation(kSlot)},
        {"full card", 0644, [] { dcftest::fillCard(); }, true, 0},
        {"room for the slot but not for the margin beside it", 0644,
         [] {
             // The card is filled and then the filler is shortened by 512 KiB. That is 64 times
             // the 8192 bytes of the slot, so the slot alone would fit, but not together with the
             // margin.
             dcftest::fillCard();
             struct stat st {};
             ASSERT_EQ(::stat(cardPath(".filler").c_str(), &st), 0);
             ASSERT_EQ(::truncate(cardPath(".filler").c_str(), st.st_size - 512 * 1024), 0);
         },
         true, 0},
        {"read-only camera folder", 0644, [] { dcftest::makeReadOnly("Normal/A"); }, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        dcftest::enterVirtualCard();
        dcftest::layOutCard();
        // Set on the fresh card before the mount. It differs from the 4096 bytes of the slots
        // written and from the 12288 of the recording, so the checks show that the new slot
        // follows this field.
        g_sDB[0].freeFileSize[0] = kSlot;
        std::string path = mountWithSlots({0, 1}, c.mode);
        const DCF_FileInfo *gone = dcf::firstOf(g_QueueHead[0]);
        // What is left once the recording is taken off. Its size is read here because the deletion
        // frees the record; the size of a new slot is added to this number further down.
        uint64_t used = g_sDB[0].usedSize[0] - gone->size;
        dcftest::removeFile(relOfPath(path));
        c.fault();
        int ret = 99;
        auto out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0); });
        // Success even where no slot could be made: the result tells that the recording left the
        // catalogue, and the missing slot shows in the pool's count.
        EXPECT_EQ(ret, 0);
        const std::string slot = cardPath("Normal/A/.FREE2");
        // The failed rename tells that the file of a recording that is not protected is gone.
        std::string tried = c.mode == 0644 ? "mv [" + path + "] to [" + slot + "] ret [-1]\n" : "";
        EXPECT_EQ(out.out,
                  tried + "create [" + slot + "] ret [" + (c.slotMade ? "0" : "-1") + "]\n");
        EXPECT_TRUE(dcftest::recordPaths(0, 0).empty());
        EXPECT_EQ(g_sDB[0].fileCount[0], 0);
        EXPECT_EQ(dcftest::slotPaths(0, 0).size(), c.slotMade ? 3u : 2u);
        EXPECT_EQ(g_sDB[0].freeFileCount[0], c.slotMade ? 3 : 2);
        // A slot made without its space still counts with its full kSlot. usedSize follows the
        // size a slot is meant to have, not what the card holds for it at the moment.
        EXPECT_EQ(g_sDB[0].usedSize[0], used + (c.slotMade ? kSlot : 0));
        EXPECT_EQ(exists("Normal/A/.FREE2"), c.slotMade);
        if (c.slotMade) {
            EXPECT_EQ(dcftest::slotPaths(0, 0).back(), slot);
            EXPECT_EQ(dcftest::allocatedBytes("Normal/A/.FREE2"), c.slotBytes);
        }
    }
}

// A clip that took over a slot since the mount counts in usedSize as that slot, whatever the clip
// holds; lost behind the library's back, the new slot takes its place there, so that usedSize is
// what a remount finds.
TEST_F(RecyclingTest, LostClipThatTookOverASlotSinceTheMountCountsAsItsSlot) {
    constexpr uint64_t kSlot = 64 * 1024;
    g_sDB[0].freeFileSize[0] = kSlot;
    dcftest::writeFile("Normal/A/.FREE0", kSlot);
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    ASSERT_EQ(g_sDB[0].usedSize[0], kSlot);
    char name[DCF_PATH_LEN];
    // Naming the clip turns .FREE0 into the clip's file, so the file exists already when the next
    // line cuts it to 8192 bytes. The counter stays at 65536, the size of the slot.
    capture([&] { ASSERT_EQ(DCF_CreateFileName(0, 0, name, kNoon, "mp4"), 0); });
    ASSERT_EQ(::truncate(name, 8192), 0);  // what the recorder wrote
    DCF_AddFile(0, 0, name);
    DCF_UpdateFileSizeByName(0, 0, name);
    EXPECT_EQ(g_sDB[0].usedSize[0], kSlot);
    dcftest::removeFile(relOfPath(name));
    int ret = 99;
    capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0); });
    EXPECT_EQ(ret, 0);
    // The clip used up the one slot, so the pool was empty and the count names .FREE0 again for
    // the new one.
    EXPECT_EQ(dcftest::listDir("Normal/A"), std::vector<std::string>{".FREE0"});
    EXPECT_EQ(g_sDB[0].usedSize[0], kSlot);
    DCF_UnMount();
    // The mount counts afresh from the files on the card, which makes it the measure for the
    // number kept up by the calls before.
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    EXPECT_EQ(g_sDB[0].usedSize[0], kSlot) << "after a remount";
}

// Loop recording makes room from the head: recordings removed behind its back never stall it.
TEST_F(RecyclingTest, LoopOfHeadDeletionsGoesOnPastGoneFiles) {
    g_sDB[0].freeFileSize[0] = 4096;
    // Four recordings of one second, told apart by their numbers. Numbers 1 and 3 are removed
    // after the mount, so a gone head and a present one take turns.
    for (int seq = 1; seq <= 4; ++seq) dcftest::writeFile(relOf(0, 0, nameOf("REC", 0, seq)), 4096);
    dcftest::writeFile("Normal/A/.FREE0", 4096);
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    dcftest::removeFile(relOf(0, 0, nameOf("REC", 0, 1)));
    dcftest::removeFile(relOf(0, 0, nameOf("REC", 0, 3)));
    std::vector<int> results;
    capture([&] {
        // The loop runs until the list reports empty with -2. Four recordings give four results,
        // so a fifth means that the head does not go away, and the break ends the test instead of
        // letting it hang.
        for (int ret; (ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0)) != -2;) {
            results.push_back(ret);
            if (results.size() > 4) break;
        }
    });
    EXPECT_EQ(results, std::vector<int>(4, 0));
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 5);
    // Recycled and newly made slots take their numbers from the same count, so the five names
    // follow one another without a gap.
    EXPECT_EQ(dcftest::listDir("Normal/A"),
              (std::vector<std::string>{".FREE0", ".FREE1", ".FREE2", ".FREE3", ".FREE4"}));
}

// The slot record is allocated before the rename. If that order were turned round, a lack of
// memory would leave a slot file on the card that no list knows; here nothing is printed and the
// recording is still in place.
TEST_F(RecyclingTest, NoMemoryForTheSlotRecordChangesNothing) {
    std::string path = mountWithSlots({0});
    dcf::sys.malloc = [](std::size_t) -> void * { return nullptr; };
    int ret = 0;
    auto out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(0, 0, 0); });
    dcf::restoreSyscalls();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(exists(relOfPath(path)));
    EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 1u);
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
}

}  // namespace
