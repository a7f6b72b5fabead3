// The recording flow: name allocation with the same-second rule and the slot take-over,
// registering recordings and sub files with their sizes, and the whole road of one recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "recording/naming.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC
// Put into a name buffer before a call, so that a check can tell a buffer the call left alone from
// one it set to an empty string.
constexpr const char *kUntouched = "untouched";

// Cuts the root and the slash after it, so "/mnt/mmc/Normal/A/x.mp4" becomes "Normal/A/x.mp4", the
// form the dcftest file helpers take. The path must lie below DCF_ROOT: nothing checks the prefix,
// and substr throws when the path is shorter than the cut.
std::string rel(const std::string &path) {
    return path.substr(std::strlen(DCF_ROOT) + 1);
}

// DCF_AddFile appends at the tail, so this is the record registered last in that list. The pointer
// leads to the live record, not to a copy, so later updates show through it.
DCF_FileInfo *tailRecord(int db, int cam) {
    return dcf::lastOf(dcf::fileList(db, cam));
}

class RecordingTest : public dcftest::CardTest {
  protected:
    void TearDown() override {
        CardTest::TearDown();  // releases the slot lists while formatFree is still set
    }
};

// ---- name allocation ----

using Allocator = int (*)(int, int, char *, time_t, const char *);
// Both allocators have the same signature, so one table or loop can drive the two of them.
const Allocator kVideo = DCF_CreateFileName;
const Allocator kPhoto = DCF_CreatePhotoFileName;

// The allocator keeps the last second and its name between calls, so the steps form one sequence
// and their order is part of the test. Numbers come from nextIndex, which naming alone does not
// advance; the distinct start values show which counter a name was built from.
TEST_F(RecordingTest, NamesFollowTheSameSecondRule) {
    g_sDB[DCF_DB_NORMAL].nextIndex[0] = 5;
    g_sDB[DCF_DB_NORMAL].nextIndex[1] = 2;
    g_sDB[DCF_DB_EVENT].nextIndex[0] = 4;
    g_sDB[DCF_DB_EVENT].nextIndex[1] = 9;
    g_sDB[DCF_DB_PHOTO].nextIndex[0] = 3;
    struct Step {
        const char *what;
        Allocator fn;
        int db, cam;
        std::time_t moment;
        const char *ext;
        const char *path;  // below the root
        uint32_t camMask;  // of the video state afterwards
        int nextIndex1;    // of the step's category afterwards
    };
    // Trace of the sharing rule: at 12:00:00 camera 0 takes its own number 5 and the mask becomes
    // 1. Camera 1 then asks for "avi" in the same second and gets camera 0's name with number 5
    // and "mp4"; the mask becomes 3 and its own nextIndex moves from 2 to 5. In the opposite order
    // nothing is shared: camera 1 gets its number 2, and camera 0 then starts a new name, which
    // replaces mask 2 by 1 rather than adding to it.
    const Step steps[] = {
        {"first request of the process, camera 1, moment 0", kVideo, 0, 1, 0, "mp4",
         "Normal/B/REC19700101-000000-2.mp4", 2, 2},
        {"camera 1 before camera 0 gets a name of its own", kVideo, 0, 1, kNoon - 1, "mp4",
         "Normal/B/REC20240101-115959-2.mp4", 2, 2},
        {"camera 0 after it makes a new name", kVideo, 0, 0, kNoon - 1, "mp4",
         "Normal/A/REC20240101-115959-5.mp4", 1, 2},
        {"camera 0 first", kVideo, 0, 0, kNoon, "mp4", "Normal/A/REC20240101-120000-5.mp4", 1, 2},
        {"camera 1 shares it, extension kept", kVideo, 0, 1, kNoon, "avi",
         "Normal/B/REC20240101-120000-5.mp4", 3, 5},
        {"photo of that second", kPhoto, 2, 0, kNoon, "jpg", "Photo/A/IMG20240101-120000-3.jpg", 3,
         0},
        {"photo again in that second, nothing registered", kPhoto, 2, 0, kNoon, "jpg",
         "Photo/A/IMG20240101-120000-3.jpg", 3, 0},
        {"photo of camera 1 never shares", kPhoto, 2, 1, kNoon, "jpg",
         "Photo/B/IMG20240101-120000-0.jpg", 3, 0},
        {"Event name leaves camMask", kVideo, 1, 0, kNoon + 1, "mp4",
         "Event/A/SOS20240101-120001-4.mp4", 3, 9},
        {"Event camera 1 shares", kVideo, 1, 1, kNoon + 1, "mp4",
         "Event/B/SOS20240101-120001-4.mp4", 3, 4},
        {"Normal camera 1 in a second named for Event: new name", kVideo, 0, 1, kNoon + 1, "mp4",
         "Normal/B/REC20240101-120001-5.mp4", 2, 5},
        {"later second, same number until registered", kVideo, 0, 0, kNoon + 2, "mp4",
         "Normal/A/REC20240101-120002-5.mp4", 1, 5},
        {"camera 0 twice in one second", kVideo, 0, 0, kNoon + 2, "mov",
         "Normal/A/REC20240101-120002-5.mp4", 1, 5},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        char name[DCF_PATH_LEN];
        // A start value that no allocator result in these tests equals, so a call that never
        // assigned ret could not pass for a success.
        int ret = -9;
        auto out = capture([&] { ret = s.fn(s.db, s.cam, name, s.moment, s.ext); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(std::string(name), dcftest::cardPath(s.path));
        EXPECT_EQ(dcf::videoCamMask(), s.camMask);
        // Sharing is what changes this counter: it takes over the number in camera 0's name, as in
        // 2 to 5 for Normal and 9 to 4 for Event. The other steps leave it as it was.
        EXPECT_EQ(g_sDB[s.db].nextIndex[1], s.nextIndex1);
        EXPECT_EQ(out.out + out.err, "");
    }
    EXPECT_FALSE(dcftest::exists("Normal/A/REC20240101-120000-5.mp4")) << "names create nothing";
}

TEST_F(RecordingTest, BadRequestsGiveAnEmptyNameAndChangeNothing) {
    char name[DCF_PATH_LEN];
    // Seeds the name state with camera 0 at noon. The last checks depend on this state having
    // survived the refused calls in between.
    ASSERT_EQ(DCF_CreateFileName(0, 0, name, kNoon, "mp4"), 0);
    struct Bad {
        int db, cam;
        const char *ext;
    };
    // A row breaks one argument and keeps the rest valid, so a refusal can be traced to that
    // argument. The values sit just outside the range on both sides: -1 and 5 for the category, -1
    // and 2 for the camera.
    const Bad bad[] = {
        {-1, 0, "mp4"}, {5, 0, "mp4"}, {0, -1, "mp4"}, {0, 2, "mp4"}, {0, 0, nullptr}};
    for (Allocator fn : {kVideo, kPhoto}) {
        for (const Bad &b : bad) {
            SCOPED_TRACE(testing::Message() << b.db << "/" << b.cam);
            std::strcpy(name, kUntouched);
            int ret = 0;
            auto out = capture([&] { ret = fn(b.db, b.cam, name, kNoon, b.ext); });
            EXPECT_EQ(ret, -1);
            // A refused request empties the buffer, so a caller that ignores the result does not
            // go on with a stale path.
            EXPECT_STREQ(name, "");
            EXPECT_EQ(out.out + out.err, "");
        }
        EXPECT_EQ(fn(0, 0, nullptr, kNoon, "mp4"), -1);
    }
    // The state still holds camera 0's name of that second.
    ASSERT_EQ(DCF_CreateFileName(0, 1, name, kNoon, "mp4"), 0);
    EXPECT_EQ(std::string(name), dcftest::cardPath("Normal/B/REC20240101-120000-0.mp4"));
    // The mask is the telling check here. Both cameras stand at number 0, so the name would read
    // the same without sharing, but had a bad request cleared the state, camera 1 would have
    // started anew and left the mask at 2.
    EXPECT_EQ(dcf::videoCamMask(), 3u);
}

// A format-free Normal category: three slots for camera A, one for camera B.
class SlotTakeOver : public RecordingTest {
  protected:
    void SetUp() override {
        RecordingTest::SetUp();
        // Has to be set before the mount, which fills the slot lists from the .FREE files; the
        // count of 3 below confirms that they were taken as slots.
        g_sDB[DCF_DB_NORMAL].formatFree = 1;
        dcftest::layOutCard();
        for (const char *slot :
             {"Normal/A/.FREE0", "Normal/A/.FREE1", "Normal/A/.FREE2", "Normal/B/.FREE0"}) {
            dcftest::writeFile(slot, 4096);
        }
        int ret = -1;
        capture([&] { ret = DCF_Mount(2); });
        // Asserted outside the lambda on purpose: a fatal assertion inside it would leave the
        // lambda alone and let SetUp carry on with an unmounted card.
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(g_sDB[0].freeFileCount[0], 3);
    }
    // Returns a copy of the path, which stays usable after the take-over has removed the slot from
    // its list. The list must not be empty, as lastOf is dereferenced without a check.
    std::string tailSlot(int cam) { return dcf::lastOf(dcf::slotList(0, cam))->path; }
    // Builds the line the take-over prints for its rename, with ret 0 for success and -1 for
    // failure. Comparing the whole output with it also proves that nothing else was printed.
    static std::string renameLine(const std::string &from, const std::string &to, int ret) {
        return "rename [" + from + "] to [" + to + "] ret [" + std::to_string(ret) + "]\n";
    }
};

TEST_F(SlotTakeOver, TheTailSlotBecomesTheRecording) {
    // Camera 0 goes first so that camera 1 can share its name, which the mask of 3 confirms at the
    // end. The slot counts go from 3 to 2 for camera 0 and from 1 to 0 for camera 1.
    for (int cam : {0, 1}) {
        SCOPED_TRACE(cam);
        std::string slot = tailSlot(cam);
        // Measured before the call, because the slot's path is gone afterwards. Equal allocation
        // under the new name shows that the reserved blocks moved along with the rename and were
        // not given back to the card.
        const uint64_t reserved = dcftest::allocatedBytes(rel(slot));
        int before = g_sDB[0].freeFileCount[cam];
        char name[DCF_PATH_LEN];
        int ret = -9;
        auto out = capture([&] { ret = DCF_CreateFileName(0, cam, name, kNoon, "mp4"); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(out.out, renameLine(slot, name, 0));
        EXPECT_FALSE(dcftest::exists(rel(slot)));
        EXPECT_EQ(dcftest::allocatedBytes(rel(name)), reserved);
        EXPECT_EQ(g_sDB[0].freeFileCount[cam], before - 1);
        for (const std::string &left : dcftest::slotPaths(0, cam)) EXPECT_NE(left, slot);
        EXPECT_EQ(static_cast<int>(dcftest::slotPaths(0, cam).size()), before - 1);
    }
    EXPECT_EQ(dcf::videoCamMask(), 3u);
}

TEST_F(SlotTakeOver, NoSlotLeftGivesMinusTwoAndCameraOneStillSharesTheName) {
    char name[DCF_PATH_LEN];
    // Uses up the three slots of camera 0 with names for 12:00:00, 12:00:01 and 12:00:02. The
    // number stays 0 throughout because nothing is registered in between.
    for (int i = 0; i < 3; ++i) {
        capture([&] { ASSERT_EQ(DCF_CreateFileName(0, 0, name, kNoon + i, "mp4"), 0); });
    }
    int ret = 0;
    auto out = capture([&] { ret = DCF_CreateFileName(0, 0, name, kNoon + 3, "mp4"); });
    // Without a slot the call still builds the name and stores it in the buffer, but no file
    // exists behind it. A caller has to go by the result -2, not by whether the name is filled.
    EXPECT_EQ(ret, -2);
    EXPECT_EQ(out.out, "create file name error DB [0] Cam [0]\n");
    EXPECT_EQ(std::string(name), dcftest::cardPath("Normal/A/REC20240101-120003-0.mp4"));
    EXPECT_FALSE(dcftest::exists(rel(name)));
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 0);

    // Slots are kept for each camera apart, so camera 1 still has its one slot although camera 0
    // has run out.
    std::string slot = tailSlot(1);
    out = capture([&] { ret = DCF_CreateFileName(0, 1, name, kNoon + 3, "mp4"); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(std::string(name), dcftest::cardPath("Normal/B/REC20240101-120003-0.mp4"));
    EXPECT_EQ(out.out, renameLine(slot, name, 0));
    EXPECT_EQ(g_sDB[0].freeFileCount[1], 0);
}

// A rename that fails leaves the slot listed at the tail and the counters as they were.
TEST_F(SlotTakeOver, SlotRemovedBehindTheBackIsTriedAgain) {
    // The node's address is kept as well as its path. Comparing addresses later proves that the
    // very same entry stayed at the tail, not a new one with an equal path.
    DCF_FreeFile *slot = dcf::lastOf(dcf::slotList(0, 0));
    const std::string slotPath = slot->path;
    dcftest::removeFile(rel(slotPath));
    // The second round uses another second, so a new name is made and the same slot is tried
    // again. The count stays at 3 both times because a slot is given up only after its rename has
    // worked.
    for (std::time_t moment : {kNoon, kNoon + 1}) {
        char name[DCF_PATH_LEN];
        int ret = 0;
        auto out = capture([&] { ret = DCF_CreateFileName(0, 0, name, moment, "mp4"); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out.out, renameLine(slotPath, name, -1));
        EXPECT_EQ(dcf::lastOf(dcf::slotList(0, 0)), slot);
        EXPECT_EQ(dcftest::slotPaths(0, 0).size(), 3u);
        EXPECT_EQ(g_sDB[0].freeFileCount[0], 3);
    }
}

TEST_F(SlotTakeOver, TakeOverNeverReplacesAnExistingFile) {
    const std::string target = "Normal/A/REC20240101-120000-0.mp4";
    // Written after the mount, so the numbering has not seen this file: nextIndex is still 0 and
    // the request for noon arrives at exactly this path. A plain POSIX rename would silently
    // replace the file, hence the check that its text survives.
    dcftest::writeText(target, "keep");
    const std::string slot = tailSlot(0);
    char name[DCF_PATH_LEN];
    int ret = 0;
    auto out = capture([&] { ret = DCF_CreateFileName(0, 0, name, kNoon, "mp4"); });
    EXPECT_EQ(std::string(name), dcftest::cardPath(target));
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, renameLine(slot, name, -1));
    EXPECT_EQ(dcftest::readText(target), "keep");
    EXPECT_TRUE(dcftest::exists(rel(slot)));
    EXPECT_EQ(tailSlot(0), slot);
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 3);
}

// A repeat by camera 0 within the second gives the same name again, which by now belongs to a
// finished recording. The take-over has to fail on that file instead of putting an empty slot in
// its place.
TEST_F(SlotTakeOver, CameraZeroTwiceInOneSecondDoesNotOverwriteItsRecording) {
    char first[DCF_PATH_LEN];
    char second[DCF_PATH_LEN];
    capture([&] { ASSERT_EQ(DCF_CreateFileName(0, 0, first, kNoon, "mp4"), 0); });
    dcftest::writeText(rel(first), "recorded");
    std::string slot = tailSlot(0);
    int ret = 0;
    auto out = capture([&] { ret = DCF_CreateFileName(0, 0, second, kNoon, "mp4"); });
    EXPECT_STREQ(second, first);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, renameLine(slot, second, -1));
    EXPECT_EQ(dcftest::readText(rel(first)), "recorded");
    EXPECT_EQ(tailSlot(0), slot);
    // One slot of the three went to the first recording; the failed second request costs none.
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 2);
}

// A card file numbered INT_MAX - 1 leaves camera A no next number: naming fails cleanly, with no
// slot taken over, and registering never moves nextIndex past INT_MAX.
TEST_F(SlotTakeOver, NoNumberAfterTheLastOne) {
    // The numbering is worked out from the card's files during the mount, so the card is
    // unmounted, given the new file and mounted again. The highest number 2147483646 then yields
    // INT_MAX as the next one.
    DCF_UnMount();
    const std::string last = "Normal/A/REC20240101-115900-2147483646.mp4";
    dcftest::writeFile(last, 4096);
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    ASSERT_EQ(g_sDB[0].nextIndex[0], INT_MAX);
    const std::vector<std::string> slots = dcftest::slotPaths(0, 0);
    char name[DCF_PATH_LEN];
    std::strcpy(name, kUntouched);
    int ret = 0;
    auto out = capture([&] { ret = DCF_CreateFileName(0, 0, name, kNoon, "mp4"); });
    // The printed line is the same as when the slots run out, but the two cases differ for the
    // caller: here the result is -1 with an empty name, there -2 with the name filled in.
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "create file name error DB [0] Cam [0]\n");
    EXPECT_STREQ(name, "");
    EXPECT_EQ(dcftest::slotPaths(0, 0), slots);
    for (const std::string &slot : slots) EXPECT_TRUE(dcftest::exists(rel(slot)));
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 3);

    const std::string path = dcftest::cardPath(last);
    DCF_AddFile(0, 0, path.c_str());
    // The record is still added, taking the count from the mounted file's 1 to 2, while the
    // counter stays put. One more increment would overflow a signed int, which is undefined
    // behaviour.
    EXPECT_EQ(g_sDB[0].nextIndex[0], INT_MAX);
    EXPECT_EQ(g_sDB[0].fileCount[0], 2);
}

// ---- registering ----

TEST_F(RecordingTest, AddFileAppendsARecordAndAdvancesByOne) {
    // Set apart from the number 5 in the first path to show that the counter moves on from its own
    // value: it becomes 8, not 6.
    g_sDB[0].nextIndex[0] = 7;
    const char *first = "/mnt/mmc/Normal/A/REC20240101-120000-5.mp4";
    const char *second = "/mnt/mmc/Normal/A/REC20240101-120001-40.mp4";
    DCF_AddFile(0, 0, first);
    const DCF_FileInfo *r = tailRecord(0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->path, first);
    EXPECT_STREQ(r->subPath, "");
    EXPECT_EQ(r->index, 5);
    EXPECT_EQ(r->cam, 0);
    // The time comes from the digits in the path, not from the file's own times; no file was
    // created here at all.
    EXPECT_EQ(r->timeKey, dcf::packTime(2024, 1, 1, 12, 0, 0));
    // Registering does not look at the card, so sizes and mode stay 0 until the update calls read
    // the file's status. Until then the record counts as protected, and usedSize is not touched
    // either.
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->subSize, 0u);
    EXPECT_EQ(r->mode, 0u);
    EXPECT_EQ(g_sDB[0].nextIndex[0], 8);
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);

    DCF_AddFile(0, 0, second);  // number 40 still advances nextIndex by one
    DCF_AddFile(0, 0, second);  // the same path twice gives two records
    EXPECT_EQ(dcftest::recordPaths(0, 0), (std::vector<std::string>{first, second, second}));
    EXPECT_EQ(tailRecord(0, 0)->index, 40);
    EXPECT_EQ(g_sDB[0].nextIndex[0], 10);
    EXPECT_EQ(g_sDB[0].fileCount[0], 3);
    EXPECT_EQ(g_sDB[0].usedSize[0], 0u);

    // The list is chosen by the arguments alone.
    DCF_AddFile(1, 1, first);
    EXPECT_EQ(dcftest::recordPaths(1, 1), (std::vector<std::string>{first}));
    EXPECT_EQ(tailRecord(1, 1)->cam, 1);
}

TEST_F(RecordingTest, AddFileRefusesWhatIsNotARecordingOnTheCard) {
    const std::string good = "/mnt/mmc/Normal/A/REC20240101-120000-5.mp4";
    // 282 characters in total: 18 for the folder part, 260 of filler and 4 for the extension.
    const std::string tooLong = "/mnt/mmc/Normal/A/" + std::string(260, 'x') + ".mp4";
    struct Case {
        int db, cam;
        std::string path;
    };
    // Grouped by what is wrong: first paths outside the root, where "/mnt/mmcX" shares its letters
    // but not the folder border, then ".." parts that would climb out of the category folder, then
    // overlong or misplaced paths, then names that do not parse. The last four use a valid path
    // with a category or camera out of range.
    const Case cases[] = {
        {0, 0, "/tmp/Normal/A/REC20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmcX/Normal/A/REC20240101-120000-5.mp4"},
        {0, 0, "Normal/A/REC20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmc/Normal/A/../../../etc/REC20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmc/Normal/../REC20240101-120000-5.mp4"},
        {0, 0, tooLong},
        {0, 0, "/mnt/mmc/Normal/" + std::string(60, 'x') + "/REC20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmc/REC20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmc/Normal/A/x/R20240101-120000-5.mp4"},
        {0, 0, "/mnt/mmc/Normal/A/notaname.mp4"},
        {0, 0, "/mnt/mmc/Normal/A/REC20240101-120000-5"},
        {0, 0, "/mnt/mmc/Normal/A/REC20240101-120000-x5.mp4"},
        {-1, 0, good},
        {5, 0, good},
        {0, -1, good},
        {0, 2, good},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto out = capture([&] { DCF_AddFile(c.db, c.cam, c.path.c_str()); });
        EXPECT_EQ(out.out + out.err, "");
    }
    DCF_AddFile(0, 0, nullptr);
    // Walks over every list instead of the one addressed, so a path refused for one list but filed
    // in another would be noticed as well.
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            EXPECT_TRUE(dcf::isEmpty(dcf::fileList(db, cam)));
            EXPECT_EQ(g_sDB[db].nextIndex[cam], 0);
            EXPECT_EQ(g_sDB[db].fileCount[cam], 0);
        }
    }
}

class SubFileName : public RecordingTest {
  protected:
    void SetUp() override {
        RecordingTest::SetUp();
        // Registering needs just the paths, so no files are written. Numbers 5 and 6 share the
        // second 12:00:00 to give the search two candidates; camera B's record has the same second
        // and number as one of them, to show that the lists are searched apart.
        DCF_AddFile(0, 0, "/mnt/mmc/Normal/A/REC20240101-115959-4.mp4");
        DCF_AddFile(0, 0, "/mnt/mmc/Normal/A/REC20240101-120000-5.mp4");
        DCF_AddFile(0, 0, "/mnt/mmc/Normal/A/REC20240101-120000-6.mp4");
        DCF_AddFile(0, 0, "/mnt/mmc/Normal/A/REC20240101-120001-7.mp4");
        DCF_AddFile(0, 1, "/mnt/mmc/Normal/B/REC20240101-120000-5.mp4");
    }
    // Lists the sub paths from head to tail, the order of registration. Records without a sub file
    // are kept as empty strings, so positions match those of the recordings.
    std::vector<std::string> subPaths(int cam) {
        std::vector<std::string> out;
        for (auto *r = dcf::firstOf(dcf::fileList(0, cam)); r; r = dcf::nextOf(r)) {
            out.emplace_back(r->subPath);
        }
        return out;
    }
};

TEST_F(SubFileName, FindsTheNewestRecordingOfTheSecond) {
    struct Case {
        const char *what;
        bool formatFree;
        int db, cam;
        std::time_t moment;
        int ret;
        const char *name;  // the buffer afterwards
        const char *out;
    };
    // The first row shows the search order: for noon the tail record, number 7, is of another
    // second, so number 6 is taken before 5 is reached. The rows share one set of records, and the
    // sub paths they store are checked together after the loop.
    const Case cases[] = {
        {"second with two recordings: the one nearer the tail", false, 0, 0, kNoon, 0,
         "/mnt/mmc/Normal/.s_A/REC20240101-120000-6.mp4", ""},
        {"camera B's sub folder", false, 0, 1, kNoon, 0,
         "/mnt/mmc/Normal/.s_B/REC20240101-120000-5.mp4", ""},
        {"no recording of that second", false, 0, 0, kNoon + 2, -1, kUntouched, ""},
        {"empty list", false, 1, 0, kNoon, -1, kUntouched, "g_QueueHead Empty!\n"},
        {"empty list, format-free", true, 1, 0, kNoon, -1, kUntouched, "g_QueueHead Empty!\n"},
        {"format-free, no recording of that second", true, 0, 0, kNoon + 2, -2, kUntouched,
         "Not support now DB [0] Cam [0]\n"},
        {"format-free stores the name all the same", true, 0, 0, kNoon - 1, -2,
         "/mnt/mmc/Normal/.s_A/REC20240101-115959-4.mp4", "Not support now DB [0] Cam [0]\n"},
        {"bad category", false, 5, 0, kNoon, -1, kUntouched, ""},
        {"bad camera", false, 0, 2, kNoon, -1, kUntouched, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_sDB[0].formatFree = g_sDB[1].formatFree = c.formatFree;
        char name[DCF_PATH_LEN];
        // Unlike the recording allocators, this call leaves the buffer alone when it fails with
        // -1, which the marker makes visible.
        std::strcpy(name, kUntouched);
        int ret = 0;
        auto out = capture([&] { ret = DCF_CreateSubFileName(c.db, c.cam, name, c.moment); });
        EXPECT_EQ(ret, c.ret);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(out.out, c.out);
    }
    g_sDB[0].formatFree = g_sDB[1].formatFree = 0;
    // Numbers 4 and 6 now have a sub path. Number 5 stays empty because 6 hides it for that
    // second, and 7 because its second was never asked for. Number 4 got its path from the call
    // that returned -2.
    EXPECT_EQ(subPaths(0),
              (std::vector<std::string>{"/mnt/mmc/Normal/.s_A/REC20240101-115959-4.mp4", "",
                                        "/mnt/mmc/Normal/.s_A/REC20240101-120000-6.mp4", ""}));
    EXPECT_EQ(subPaths(1),
              (std::vector<std::string>{"/mnt/mmc/Normal/.s_B/REC20240101-120000-5.mp4"}));
    EXPECT_EQ(DCF_CreateSubFileName(0, 0, nullptr, kNoon), -1);
}

// Two recordings of camera A, each with a sub file written to the card.
class SizeUpdate : public RecordingTest {
  protected:
    const std::string main = "/mnt/mmc/Normal/A/REC20240101-120000-5.mp4";
    const std::string sub = "/mnt/mmc/Normal/.s_A/REC20240101-120000-5.mp4";
    void SetUp() override {
        RecordingTest::SetUp();
        dcftest::writeFile(rel(main), 10000);
        dcftest::writeFile(rel(sub), 3000);
        DCF_AddFile(0, 0, main.c_str());
        char name[DCF_PATH_LEN];
        // Stores the sub path in the record, which is what DCF_UpdateSubFileSizeByName later looks
        // for. It has to follow DCF_AddFile, as it searches the list for a recording of that
        // second.
        ASSERT_EQ(DCF_CreateSubFileName(0, 0, name, kNoon), 0);
    }
    // Looks up the tail anew with every use, so after another DCF_AddFile it means the newer
    // record.
    DCF_FileInfo &record() { return *tailRecord(0, 0); }
    uint64_t used() const { return g_sDB[0].usedSize[0]; }
};

// The two updates differ in what they add to usedSize and what they store.
TEST_F(SizeUpdate, FileAndSubFileDifferByMode) {
    // Sizes here are allocated space, not file length: with blocks of 4 KiB, the 10000 bytes
    // written would take up 12288.
    const uint64_t mainBytes = dcftest::allocatedBytes(rel(main));
    const uint64_t subBytes = dcftest::allocatedBytes(rel(sub));
    ASSERT_GT(mainBytes, 0u);
    ASSERT_GT(subBytes, 0u);
    for (bool formatFree : {false, true}) {
        SCOPED_TRACE(formatFree ? "format-free" : "plain");
        g_sDB[0].formatFree = formatFree;
        // Both rounds start from zero, since updates add to usedSize and the first round's bytes
        // would otherwise still be in the total.
        g_sDB[0].usedSize[0] = 0;
        record().size = record().subSize = record().mode = 0;

        auto out = capture([&] { DCF_UpdateSubFileSizeByName(0, 0, sub.c_str()); });
        EXPECT_EQ(record().subSize, subBytes);
        EXPECT_EQ(record().mode, 0u) << "the sub update leaves mode alone";
        EXPECT_EQ(used(), subBytes) << "sub sizes count in every mode";

        out = capture([&] { DCF_UpdateFileSizeByName(0, 0, main.c_str()); });
        EXPECT_EQ(record().size, mainBytes);
        EXPECT_EQ(record().mode, dcftest::modeOf(rel(main)));
        // On a format-free card the recording took over a slot whose space is already in the
        // total, so adding it again would count it twice. A sub file has no slot and is added in
        // both modes.
        EXPECT_EQ(used(), subBytes + (formatFree ? 0 : mainBytes));
        EXPECT_EQ(out.out, "");
    }
    g_sDB[0].formatFree = 0;
    g_sDB[0].usedSize[0] = 0;
    DCF_UpdateFileSizeByName(0, 0, main.c_str());
    // There is no guard against repetition: the size field is simply stored again, but the total
    // grows each time. A recording should therefore be measured once.
    DCF_UpdateFileSizeByName(0, 0, main.c_str());
    EXPECT_EQ(used(), 2 * mainBytes) << "every update adds";
}

TEST_F(SizeUpdate, StatusThatCannotBeReadOrNoRecord) {
    DCF_UpdateFileSizeByName(0, 0, main.c_str());
    DCF_UpdateSubFileSizeByName(0, 0, sub.c_str());
    const uint32_t subSize = record().subSize;
    const uint64_t usedBefore = used();
    // Makes the later check for 0 meaningful: the mode must have been set before the failed status
    // can be seen to clear it.
    ASSERT_NE(record().mode, 0u);

    // Not listed, or the empty sub path of records without one: nothing is written or changed.
    auto out = capture([&] {
        DCF_UpdateFileSizeByName(0, 0, "/mnt/mmc/Normal/A/REC20240101-120000-9.mp4");
        DCF_UpdateSubFileSizeByName(0, 0, "/mnt/mmc/Normal/.s_A/REC20240101-120000-9.mp4");
        DCF_UpdateSubFileSizeByName(0, 0, "");
        DCF_UpdateFileSizeByName(0, 0, nullptr);
        DCF_UpdateFileSizeByName(5, 0, main.c_str());
        DCF_UpdateSubFileSizeByName(0, 2, sub.c_str());
    });
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_EQ(used(), usedBefore);

    dcftest::removeFile(rel(main));
    dcftest::removeFile(rel(sub));
    out = capture([&] {
        DCF_UpdateFileSizeByName(0, 0, main.c_str());
        DCF_UpdateSubFileSizeByName(0, 0, sub.c_str());
    });
    // The two updates print the same message but treat the record differently: a failed main
    // update clears size and mode, a failed sub update keeps the old size. Neither takes the
    // earlier bytes back out of usedSize.
    EXPECT_EQ(out.out, "stat64 [" + main + "] fail\nstat64 [" + sub + "] fail\n");
    EXPECT_EQ(record().size, 0u);
    EXPECT_EQ(record().mode, 0u) << "an unmeasured record counts as protected";
    EXPECT_EQ(record().subSize, subSize) << "the sub record stays as it was";
    EXPECT_EQ(used(), usedBefore);

    out = capture([&] {
        DCF_UpdateFileSizeByName(0, 1, main.c_str());
        DCF_UpdateSubFileSizeByName(0, 1, sub.c_str());
    });
    // Camera 1 has no records, and an empty list is reported. A path missing from a list that does
    // have records was passed over in silence above.
    EXPECT_EQ(out.out, "g_QueueHead Empty!\ng_QueueHead Empty!\n");
}

TEST_F(SizeUpdate, TheRecordNearerTheTailIsMeasured) {
    // Gives the list two records with the same path. The fixture's record already has this sub
    // path too, so both updates have two matches to choose between.
    DCF_AddFile(0, 0, main.c_str());
    char name[DCF_PATH_LEN];
    ASSERT_EQ(DCF_CreateSubFileName(0, 0, name, kNoon), 0);
    DCF_UpdateFileSizeByName(0, 0, main.c_str());
    DCF_UpdateSubFileSizeByName(0, 0, sub.c_str());
    DCF_FileInfo *head = dcf::firstOf(dcf::fileList(0, 0));
    ASSERT_NE(head, &record());
    EXPECT_NE(record().size, 0u);
    EXPECT_NE(record().subSize, 0u);
    EXPECT_EQ(head->size, 0u);
    EXPECT_EQ(head->subSize, 0u);
    EXPECT_EQ(head->mode, 0u);
}

// No card here holds a file of 4 GiB or more (a tmpfs allocation would take as much memory):
// such a file's status is made up through the seam. Files whose name ends in g_bigName hold
// g_bigBytes; every other file is what the card says.
const char *g_bigName = "";
// Five minutes of 4K at 120 Mbit/s: 4,200 MiB.
constexpr uint64_t kFiveMinutesOf4K = uint64_t{4200} * dcftest::kMiB;
// Has to be a multiple of 512, because the two hooks below turn it into blocks by division: 4,200
// MiB become 8601600 blocks.
uint64_t g_bigBytes;

// Compares the end of the string, so it works for the full path given to stat as well as for the
// bare name given to fstatat. The length test comes first, as otherwise the pointer could start
// before a short path.
bool isBig(const char *path) {
    std::size_t length = std::strlen(path), nameLength = std::strlen(g_bigName);
    return length >= nameLength && std::strcmp(path + length - nameLength, g_bigName) == 0;
}
// The real call runs first, so a missing file still fails as usual and the other status fields
// stay true. The block count alone is replaced, in the 512-byte units of st_blocks.
int bigStat(const char *path, struct stat *st) {
    int ret = ::stat(path, st);
    if (ret == 0 && isBig(path)) st->st_blocks = static_cast<blkcnt_t>(g_bigBytes / 512);
    return ret;
}
int bigFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    int ret = ::fstatat(dirFd, name, st, flags);
    if (ret == 0 && isBig(name)) st->st_blocks = static_cast<blkcnt_t>(g_bigBytes / 512);
    return ret;
}

TEST_F(SizeUpdate, SizeFieldsNeverWrapAndUsedSizeCountsInFull) {
    struct Case {
        uint64_t bytes;
        uint32_t field;
    };
    // The field is meant to stop at 0xFFFFFFFF instead of keeping the low bits. 0xFFFFFE00 is 4
    // GiB less one block of 512 bytes and passes unchanged; a cut-off 4 GiB would read as an empty
    // file.
    const Case cases[] = {
        {0xFFFFFE00u, 0xFFFFFE00u},        // the largest allocation that fits
        {uint64_t{1} << 32, 0xFFFFFFFFu},  // 4 GiB, whose low 32 bits are 0
        {kFiveMinutesOf4K, 0xFFFFFFFFu},   // not the low bits, 104 MiB
    };
    // Both the recording and its sub file end in this, so one setting enlarges the two of them.
    g_bigName = ".mp4";
    dcf::sys.stat = bigStat;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        g_bigBytes = c.bytes;
        g_sDB[0].usedSize[0] = 0;
        DCF_UpdateFileSizeByName(0, 0, main.c_str());
        DCF_UpdateSubFileSizeByName(0, 0, sub.c_str());
        EXPECT_EQ(record().size, c.field);
        EXPECT_EQ(record().subSize, c.field);
        // The total is 64 bits wide and takes the measured bytes, not the capped field: for 4 GiB
        // it must come to 8589934592, twice the full size.
        EXPECT_EQ(used(), 2 * c.bytes);
    }
}

// ---- the whole road of one recording ----

// Writes bytes into the file at path as the recorder does: created when missing, never
// truncated, so a slot's reserved space stays.
void recordInto(const char *path, std::size_t bytes) {
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(bytes, 'v');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// Holds the paths by value, so they can still be compared after an unmount has dropped the
// records.
struct Road {
    char video[DCF_CAM_NUM][DCF_PATH_LEN];
};

// Names both cameras of one second, writes the GPS track of camera 0 and both videos, and
// registers them.
Road recordBothCameras(std::time_t moment, std::size_t bytes) {
    Road road{};
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        int ret = -9;
        capture([&] { ret = DCF_CreateFileName(0, cam, road.video[cam], moment, "mp4"); });
        EXPECT_EQ(ret, 0);
    }
    EXPECT_EQ(dcf::videoCamMask(), 3u);
    capture([&] { GpsCreateNemaFileName(0, 0, road.video[0]); });
    EXPECT_NE(g_gpsnemafd, nullptr);
    // The check before it does not stop the function, so the null case needs its own guard. The
    // text may sit in the stream's buffer until the close that follows, so the file is read back
    // only after that.
    if (g_gpsnemafd != nullptr) std::fputs("$GPRMC,120000.00,A\n", g_gpsnemafd);
    EXPECT_EQ(GpsCloseNemaFile(), 0);
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        recordInto(road.video[cam], bytes);
        DCF_AddFile(0, cam, road.video[cam]);
    }
    return road;
}

TEST_F(RecordingTest, WholeRoadOnAPlainCard) {
    g_sDB[0].subFileEnable[0] = 1;
    int ret = -9;
    capture([&] { ret = DCF_Format(64 * static_cast<int64_t>(dcftest::kMiB), 2); });
    ASSERT_EQ(ret, 0);
    capture([&] { ret = DCF_Mount(2); });
    ASSERT_EQ(ret, 0);

    Road road = recordBothCameras(kNoon, 20000);
    EXPECT_EQ(std::string(road.video[0]), dcftest::cardPath("Normal/A/REC20240101-120000-0.mp4"));
    EXPECT_EQ(std::string(road.video[1]), dcftest::cardPath("Normal/B/REC20240101-120000-0.mp4"));
    EXPECT_EQ(dcftest::readText("GPSdata/REC20240101-120000-0.TXT"), "$GPRMC,120000.00,A\n");

    char sub[DCF_PATH_LEN];
    ASSERT_EQ(DCF_CreateSubFileName(0, 0, sub, kNoon), 0);
    EXPECT_EQ(std::string(sub), dcftest::cardPath("Normal/.s_A/REC20240101-120000-0.mp4"));
    dcftest::writeFile(rel(sub), 5000);
    auto out = capture([&] {
        DCF_UpdateFileSizeByName(0, 0, road.video[0]);
        DCF_UpdateFileSizeByName(0, 1, road.video[1]);
        DCF_UpdateSubFileSizeByName(0, 0, sub);
    });
    EXPECT_EQ(out.out + out.err, "");
    const uint64_t videoBytes = dcftest::allocatedBytes(rel(road.video[0]));
    const uint64_t subBytes = dcftest::allocatedBytes(rel(sub));
    EXPECT_EQ(g_sDB[0].usedSize[0], videoBytes + subBytes);
    // Both videos were written with the same length, so the allocation measured for camera 0
    // serves for camera 1 too. Camera 1 has no sub file, and its total is kept apart.
    EXPECT_EQ(g_sDB[0].usedSize[1], videoBytes);
    EXPECT_EQ(g_sDB[0].nextIndex[0], 1);
    EXPECT_EQ(g_sDB[0].nextIndex[1], 1);
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(0, 0, 0), 0) << "measured: no longer protected";

    // Found by position and by pairing, today and after a remount.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "registered" : "remounted");
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const char *head = DCF_GetFileNameFromHeadByIdx(0, cam, 0);
            const char *tail = DCF_GetFileNameFromTailByIdx(0, cam, 0);
            ASSERT_NE(head, nullptr);
            EXPECT_STREQ(head, road.video[cam]);
            // Compares addresses, not text: with one record in the list, both ends must lead to
            // the same stored string.
            EXPECT_EQ(head, tail);
        }
        const char *subByPos = DCF_GetSubFileNameFromTailByIdx(0, 0, 0);
        ASSERT_NE(subByPos, nullptr);
        EXPECT_STREQ(subByPos, sub);
        const char *pair = DCF_GetPairFileName(road.video[0], 1);
        ASSERT_NE(pair, nullptr);
        EXPECT_STREQ(pair, road.video[1]);
        // Crosses over both ways at once: from camera 1's video to the sub file of camera 0.
        const char *pairSub = DCF_GetPairSubFileName(road.video[1], 0);
        ASSERT_NE(pairSub, nullptr);
        EXPECT_STREQ(pairSub, sub);
        if (pass == 0) {
            // After the first pass the lists are dropped and rebuilt from the card alone, so the
            // second pass proves that names, pairing and sizes do not rest on what was kept in
            // memory. The pointers are fetched again in each pass, as those from before the
            // unmount must not be used.
            DCF_UnMount();
            dcftest::remountCard();
            capture([&] { ret = DCF_Mount(2); });
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(g_sDB[0].usedSize[0], videoBytes + subBytes);
        }
    }

    // The next second gets the next number for both cameras.
    Road next = recordBothCameras(kNoon + 60, 1000);
    EXPECT_EQ(std::string(next.video[1]), dcftest::cardPath("Normal/B/REC20240101-120100-1.mp4"));
    EXPECT_STREQ(DCF_GetFileNameFromTailByIdx(0, 1, 0), next.video[1]);
    EXPECT_STREQ(DCF_GetFileNameFromHeadByIdx(0, 1, 0), road.video[1]);
}

// A clip and its sub file of 4,200 MiB each, from registering to the deletion, with a remount:
// every counter, statistic and dump line carries the true size.
TEST_F(RecordingTest, WholeRoadOfAClipOverFourGiB) {
    const uint64_t big = kFiveMinutesOf4K;
    // Set for both categories, because the clip later moves from Normal to Event and its sub file
    // has to go with it.
    g_sDB[0].subFileEnable[0] = g_sDB[1].subFileEnable[0] = 1;
    dcftest::layOutCard();
    int ret = -9;
    capture([&] { ret = DCF_Mount(2); });
    ASSERT_EQ(ret, 0);
    // The clip and its sub file have the same file name in different folders, so this one ending
    // matches both. The files on the card hold just 4096 bytes each.
    g_bigName = "REC20240101-120000-0.mp4";
    g_bigBytes = big;
    dcf::sys.stat = bigStat;
    dcf::sys.fstatat = bigFstatat;

    char video[DCF_PATH_LEN], sub[DCF_PATH_LEN];
    capture([&] { ASSERT_EQ(DCF_CreateFileName(0, 0, video, kNoon, "mp4"), 0); });
    dcftest::writeFile(rel(video), 4096);
    DCF_AddFile(0, 0, video);
    ASSERT_EQ(DCF_CreateSubFileName(0, 0, sub, kNoon), 0);
    dcftest::writeFile(rel(sub), 4096);
    DCF_UpdateFileSizeByName(0, 0, video);
    DCF_UpdateSubFileSizeByName(0, 0, sub);

    // The first pass checks totals built up by the update calls, the second those the mount works
    // out from the card. Both must come to 8808038400 bytes, although the record fields stop at
    // 0xFFFFFFFF.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "registered" : "remounted");
        EXPECT_EQ(tailRecord(0, 0)->size, 0xFFFFFFFFu);
        EXPECT_EQ(tailRecord(0, 0)->subSize, 0xFFFFFFFFu);
        EXPECT_EQ(g_sDB[0].usedSize[0], 2 * big);
        EXPECT_EQ(DCF_GetUsedSizeByDB(0), 2 * big);
        EXPECT_EQ(DCF_GetUsedSize(), 2 * big);
        if (pass == 0) {
            DCF_UnMount();
            capture([&] { ret = DCF_Mount(2); });
            ASSERT_EQ(ret, 0);
        }
    }
    char lines[2 * DCF_PATH_LEN + 64];
    // The dump must show 4404019200 for each file, a value the capped fields cannot hold. Both
    // paths are longer than 40 characters, so the width adds no padding.
    std::snprintf(lines, sizeof lines, "\t%40s\t\t4404019200\n\t\t%40s\t4404019200\n", video, sub);
    EXPECT_NE(capture([] { DCF_DumpInfo(); }).out.find(lines), std::string::npos);

    // The name state still holds camera 0 alone, so only its clip moves.
    capture([] { DCF_MoveLastFile(0, 1, 2); });
    EXPECT_EQ(g_sDB[0].usedSize[0], 0u);
    EXPECT_EQ(g_sDB[1].usedSize[0], 2 * big);
    capture([&] { ret = DCF_DeleteFileFromTailByIdx(1, 0, 0); });
    EXPECT_EQ(ret, 0);
    // The deletion has to take off what was added in full. Subtracting the two capped fields
    // instead would leave 109051905 bytes for each file, 218103810 altogether.
    EXPECT_EQ(g_sDB[1].usedSize[0], 0u);
    EXPECT_EQ(DCF_GetUsedSize(), 0u);
}

TEST_F(RecordingTest, WholeRoadOnAFormatFreeCard) {
    g_sDB[0].formatFree = 1;
    g_sDB[0].freeFileSize[0] = g_sDB[0].freeFileSize[1] = dcftest::kMiB;
    int ret = -9;
    // A budget of 7 MiB for Normal: three pairs of 1 MiB slots, one MiB left free.
    capture([&] { ret = DCF_Format(10 * static_cast<int64_t>(dcftest::kMiB), 2); });
    ASSERT_EQ(ret, 0);
    capture([&] { ret = DCF_Mount(2); });
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(g_sDB[0].freeFileCount[0], 3);
    // The slots are already part of this total after the mount, so it is the figure that must not
    // move when recordings take them over.
    const uint64_t usedBefore = g_sDB[0].usedSize[0];

    Road road = recordBothCameras(kNoon, 20000);
    EXPECT_EQ(g_sDB[0].freeFileCount[0], 2);
    EXPECT_EQ(g_sDB[0].freeFileCount[1], 2);
    char sub[DCF_PATH_LEN];
    capture([&] { ret = DCF_CreateSubFileName(0, 0, sub, kNoon); });
    // Sub files are not supported in this mode, yet the refused call stores the name in the record
    // all the same. The null result at the end shows that the lookup does not hand it out.
    EXPECT_EQ(ret, -2);
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) DCF_UpdateFileSizeByName(0, cam, road.video[cam]);
    const DCF_FileInfo *r = tailRecord(0, 0);
    // Just 20000 bytes were written, but the size is that of the slot's allocation, since
    // recordInto does not truncate the file.
    EXPECT_GE(r->size, dcftest::heldReservation(dcftest::kMiB)) << "the slot's reserved space";
    EXPECT_EQ(g_sDB[0].usedSize[0], usedBefore) << "already counted as a slot";
    EXPECT_STREQ(DCF_GetFileNameFromTailByIdx(0, 0, 0), road.video[0]);
    EXPECT_STREQ(DCF_GetPairFileName(road.video[0], 1), road.video[1]);
    EXPECT_EQ(DCF_GetSubFileNameFromTailByIdx(0, 0, 0), nullptr);
}

}  // namespace
