// The catalogue core: default table, list discipline, name grammar, time key, path splitting,
// folder look-ups and string replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "DCF.h"
#include "card/folder_keys.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"

namespace {

// Reads the exported table as the process starts with it, so it holds only while nothing run
// earlier in the same process has mounted a card or changed an entry.
TEST(Table, DefaultsAtLoad) {
    struct Row {
        const char *folder, *prefix;
        // Slot sizes in bytes for cameras 0 and 1: 104857600 is 100 MiB, 83886080 is 80 MiB,
        // 20971520 is 20 MiB and 4194304 is 4 MiB.
        uint64_t slot0, slot1;
        int proportion;
    };
    const Row rows[] = {{"Normal", "REC", 104857600, 83886080, 70},
                        {"Event", "SOS", 104857600, 83886080, 10},
                        {"Photo", "IMG", 4194304, 4194304, 1},
                        {"Share", "SUB", 20971520, 20971520, 0},
                        {"Parking", "PAR", 104857600, 83886080, 19}};
    int total = 0;
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        const DCF_DbInfo &e = g_sDB[db];
        SCOPED_TRACE(rows[db].folder);
        EXPECT_STREQ(e.folderName, rows[db].folder);
        EXPECT_STREQ(e.prefix, rows[db].prefix);
        EXPECT_STREQ(e.camName[0], "A");
        EXPECT_STREQ(e.camName[1], "B");
        EXPECT_EQ(e.formatFree, 0);
        EXPECT_EQ(e.freeFileSize[0], rows[db].slot0);
        EXPECT_EQ(e.freeFileSize[1], rows[db].slot1);
        EXPECT_EQ(e.proportion, rows[db].proportion);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            EXPECT_EQ(e.subFileEnable[cam], 0);
            EXPECT_EQ(e.nextIndex[cam], 0);
            EXPECT_EQ(e.fileCount[cam], 0);
            EXPECT_EQ(e.usedSize[cam], 0u);
            EXPECT_EQ(e.freeFileCount[cam], 0);
        }
        total += e.proportion;
    }
    // The shares are percentages of one card: 70 + 10 + 1 + 0 + 19. Raising one category's default
    // means lowering another's.
    EXPECT_EQ(total, 100);
}

// A zero-filled head differs from an initialised empty one, whose tqh_last points at its own
// tqh_first. Walks from the tail go through tqh_last, so lastOf and atFromTail have to answer null
// here instead of following the null pointer.
TEST(Table, HeadsAreNullAtLoadAndReadAsEmpty) {
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        EXPECT_EQ(g_QueueHead[i].tqh_first, nullptr);
        EXPECT_EQ(g_QueueHead[i].tqh_last, nullptr);
        EXPECT_EQ(g_QueueFormatFreeHead[i].tqh_first, nullptr);
        EXPECT_EQ(dcf::lastOf(g_QueueHead[i]), nullptr);
        EXPECT_EQ(dcf::atFromTail(g_QueueHead[i], 0), nullptr);
    }
}

TEST(Table, LockIsAPlainMutex) {
    EXPECT_EQ(DCF_Lock(), 0);
    // The same thread tries again while it holds the lock. A recursive mutex would let it in and
    // return 0, so EBUSY shows that a caller must not lock twice.
    EXPECT_EQ(pthread_mutex_trylock(&mtx), EBUSY);
    EXPECT_EQ(DCF_UnLock(), 0);
    // This trylock succeeds and takes the mutex, which is why one more DCF_UnLock follows. It also
    // shows that DCF_UnLock releases the exported mtx itself.
    EXPECT_EQ(pthread_mutex_trylock(&mtx), 0);
    EXPECT_EQ(DCF_UnLock(), 0);
}

// ---- list discipline ----

class ListTest : public ::testing::Test {
  protected:
    DCF_FileQueue head{};  // zero-filled, like the exported heads
    // Follows the next links only. Tests compare it with backward(), since a broken back link does
    // not show in this direction.
    std::vector<int> forward() {
        std::vector<int> out;
        for (auto *e = dcf::firstOf(head); e; e = dcf::nextOf(e)) out.push_back(e->index);
        return out;
    }
    // Starts from the head's tqh_last and follows the back links, so it catches an insert or
    // unlink that mended only the forward chain.
    std::vector<int> backward() {
        std::vector<int> out;
        for (auto *e = dcf::lastOf(head); e; e = dcf::prevOf<DCF_FileQueue>(e))
            out.push_back(e->index);
        return out;
    }
    // The record belongs to no list yet. Once appended to head it is freed by TearDown; a record
    // put in another list, or unlinked, has to be freed by the test.
    DCF_FileInfo *make(int index) {
        auto *r = dcf::newRecord<DCF_FileInfo>();
        r->index = index;
        return r;
    }
    void TearDown() override { dcf::releaseList(head); }
};

// The first append meets a null tqh_last and must set the head up before it stores through that
// pointer. The insertHead then checks that the old first record's back link is moved to the new
// one.
TEST_F(ListTest, AppendToNeverInitialisedHeadInitialisesIt) {
    dcf::append(head, make(1));
    dcf::append(head, make(2));
    dcf::insertHead(head, make(0));
    EXPECT_EQ(forward(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(backward(), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(dcf::lengthOf(head), 3);
}

TEST_F(ListTest, PositionRuleFromBothEnds) {
    // The list is 0, 10, 20, 30. Position 1 from the tail is therefore 20, and position 3 from the
    // tail is 0, the first record.
    for (int i = 0; i < 4; ++i) dcf::append(head, make(i * 10));
    struct Case {
        int pos;
        bool fromTail;
        int want;  // -1: none
    };
    const Case cases[] = {{0, false, 0},   {3, false, 30}, {4, false, -1},
                          {-1, false, -1}, {0, true, 30},  {3, true, 0},
                          {4, true, -1},   {-1, true, -1}, {1, true, 20}};
    for (const Case &c : cases) {
        auto *e = dcf::atPosition(head, c.pos, c.fromTail);
        SCOPED_TRACE(testing::Message() << c.pos << (c.fromTail ? " from tail" : " from head"));
        // A position past the end or below zero gives null from either end; it is neither clamped
        // nor counted from the other end.
        if (c.want < 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->index, c.want);
        }
    }
}

TEST_F(ListTest, ReleaseLeavesAnInitialisedEmptyHead) {
    dcf::append(head, make(1));
    dcf::append(head, make(2));
    dcf::releaseList(head);
    EXPECT_EQ(head.tqh_first, nullptr);
    // An emptied list is ready for the next append because tqh_last again points at the head's own
    // tqh_first; left as it was, it would point into a freed record.
    EXPECT_EQ(head.tqh_last, &head.tqh_first);
    DCF_FileQueue never{};
    dcf::releaseList(never);
    // Releasing a head that was never set up leaves it zero-filled; releaseList does not
    // initialise it.
    EXPECT_EQ(never.tqh_last, nullptr);
}

TEST_F(ListTest, UnlinkFirstMiddleLast) {
    DCF_FileInfo *r[5];
    for (int i = 0; i < 5; ++i) dcf::append(head, r[i] = make(i));
    // Each removal meets a different case: 0 is the first record, 2 stands between 1 and 3, and 4
    // is the last, so the head's tqh_last must move back to record 3.
    for (int i : {0, 2, 4}) {
        dcf::unlink(head, r[i]);
        // unlink only takes the record out of the chain; the memory is still the caller's to free.
        dcf::freeRecord(r[i]);
    }
    EXPECT_EQ(forward(), (std::vector<int>{1, 3}));
    EXPECT_EQ(backward(), (std::vector<int>{3, 1}));
}

// The order of a folder read out of order: each record appended and its key taken as read, then
// sorted once. Numbers that differ in each of their four bytes, and equal numbers tagged by cam.
TEST_F(ListTest, FolderSortKeepsReadOrderOfEqualNumbers) {
    // 256 has a low byte of 0 and 255 one of 0xFF, so a sort that weighs the bytes wrongly puts
    // them the wrong way round. 3 comes three times, 7 and 256 twice.
    const int order[] = {7, 3, 0x01000000, 3, 256, 1, 0x7FFFFFFE, 3, 0x010000, 7, 255, 256};
    dcf::FolderKeys keys;
    int tag = 0;
    for (int index : order) {
        auto *r = make(index);
        // cam serves as the read position here, not as a camera: the three records numbered 3 get
        // tags 1, 3 and 7 and must come out in that order.
        r->cam = tag++;
        dcf::append(head, r);
        keys.add(r, dcf::kUnknownFile);
    }
    keys.sortList(head);
    std::vector<std::pair<int, int>> got;
    for (auto *e = dcf::firstOf(head); e; e = dcf::nextOf(e)) got.emplace_back(e->index, e->cam);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 5},
                                                     {3, 1},
                                                     {3, 3},
                                                     {3, 7},
                                                     {7, 0},
                                                     {7, 9},
                                                     {255, 10},
                                                     {256, 4},
                                                     {256, 11},
                                                     {0x010000, 8},
                                                     {0x01000000, 2},
                                                     {0x7FFFFFFE, 6}}));
    EXPECT_EQ(backward().size(), got.size());
    // Sorting must also move the head's tail pointer: the record read last was numbered 256, but
    // the last one is now 0x7FFFFFFE.
    EXPECT_EQ(dcf::lastOf(head)->index, 0x7FFFFFFE);
}

// Without memory for the keys, or for sorting them, the links themselves are merge-sorted: the
// same order.
TEST_F(ListTest, FolderSortWithoutMemoryMergesTheLinks) {
    // Static, so that the lambda below can use it without a capture.
    static int allowed;
    dcf::sys.malloc = [](std::size_t size) -> void * {
        // Each request uses up one unit. With allowed at 1 the first request is served and the
        // later ones get null; with 0 they all do.
        return allowed-- > 0 ? std::malloc(size) : nullptr;
    };
    for (int keyBlocks : {0, 1}) {
        SCOPED_TRACE(keyBlocks == 0 ? "no memory for the keys" : "no memory for their sort");
        allowed = keyBlocks;
        dcf::FolderKeys keys;
        for (int i = 0; i < 200; ++i) {
            // Taken straight from std::calloc, so that making the records does not use up the
            // blocks allowed through dcf::sys.malloc. The block has the size of
            // dcf::RecordingBlock, not of the bare DCF_FileInfo.
            auto *r = static_cast<DCF_FileInfo *>(std::calloc(1, sizeof(dcf::RecordingBlock)));
            // 37 and 50 share no factor, so the numbers run 0, 37, 24, 11 and so on through all of
            // 0 to 49 before repeating. Each number comes four times, at i, i + 50, i + 100 and i
            // + 150.
            r->index = (i * 37) % 50;
            r->cam = i;
            dcf::append(head, r);
            keys.add(r, dcf::kUnknownFile);
        }
        keys.sortList(head);
        const DCF_FileInfo *prev = nullptr;
        for (auto *e = dcf::firstOf(head); e; prev = e, e = dcf::nextOf(e)) {
            if (prev != nullptr) {
                // Numbers must rise, and among equal numbers the read position in cam must rise,
                // so the merge has to be stable as well as sorted.
                ASSERT_TRUE(prev->index < e->index ||
                            (prev->index == e->index && prev->cam < e->cam));
            }
        }
        // The loop above would not notice a lost record; the count does, and it is taken over the
        // back links, which the merge has to rebuild.
        EXPECT_EQ(backward().size(), 200u);
        // The second round appends to the same head, so the first round's 200 records have to go
        // first.
        dcf::releaseList(head);
    }
    // dcf::sys is shared by the whole process, so the failing malloc must not stay in place for
    // the tests that follow.
    dcf::restoreSyscalls();
}

TEST_F(ListTest, FolderSortLargeDescendingAndEmpty) {
    dcf::FolderKeys none;
    // No keys and a head that was never set up: the sort has to leave the list reading as empty.
    none.sortList(head);
    EXPECT_TRUE(dcf::isEmpty(head));
    dcf::FolderKeys keys;
    for (int i = 999; i >= 0; --i) {
        dcf::append(head, make(i));
        // lastOf gives the record just appended, so keys are added in list order, here fully
        // descending.
        keys.add(dcf::lastOf(head), dcf::kUnknownFile);
    }
    keys.sortList(head);
    auto f = forward();
    ASSERT_EQ(f.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(f[i], i);
    EXPECT_EQ(dcf::lastOf(head)->index, 999);
    // An append after the sort goes through the head's tail pointer. If that still pointed at
    // record 0, the last one read, 5000 would land in the wrong place and cut off the rest.
    dcf::append(head, make(5000));
    EXPECT_EQ(dcf::lastOf(head)->index, 5000);
}

// The records of one folder whose number and time another folder holds too, whatever order each
// was read in, each met with the other folder's record of that key and what tells both files;
// a number alone, or a time alone, is not shared.
TEST_F(ListTest, FolderKeysFindTheClipsTwoFoldersShare) {
    struct Clip {
        int index;
        uint32_t time;
    };
    // Number 5 comes twice with different times, and only time 51 is in both folders. In the other
    // list 5 with 52 and 9 with 91 match by number alone, 6 with 50 by time alone.
    const Clip event[] = {{9, 90}, {5, 50}, {7, 70}, {5, 51}, {1, 10}};
    const Clip other[] = {{1, 10}, {2, 20}, {5, 51}, {5, 52}, {6, 50}, {7, 70}, {9, 90}, {9, 91}};
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "read descending" : "read ascending");
        dcf::FolderKeys eventKeys;
        dcf::FolderKeys otherKeys;
        DCF_FileQueue eventList{};
        for (const Clip &c : event) {
            auto *r = make(c.index);
            r->timeKey = c.time;
            dcf::append(eventList, r);
            // The file value is the time plus 1000 on this side and the plain time on the other,
            // so the callback can tell whose key it was given: for clip 5 at 51, 1051 against 51.
            eventKeys.add(r, 1000 + c.time);
        }
        for (std::size_t i = 0; i < std::size(other); ++i) {
            // Only this folder's order is turned round; the event clips stay unsorted in both
            // rounds. When reversed, i = 0 picks entry 8 - 1 - 0 = 7, the clip 9 with time 91.
            const Clip &c = other[reversed ? std::size(other) - 1 - i : i];
            auto *r = make(c.index);
            r->timeKey = c.time;
            dcf::append(head, r);
            otherKeys.add(r, c.time);
        }
        std::vector<std::pair<int, uint32_t>> shared;
        // The first argument of the callback comes from the object the call is made on, the second
        // from the one passed in. Both carry record pointers, so the lists must outlive this call.
        otherKeys.takeShared(eventKeys,
                             [&](const dcf::KeyedClip &mine, const dcf::KeyedClip &theirs) {
                                 EXPECT_EQ(mine.file, mine.record->timeKey);
                                 EXPECT_EQ(theirs.file, 1000 + mine.record->timeKey);
                                 EXPECT_EQ(theirs.record->index, mine.record->index);
                                 EXPECT_EQ(theirs.record->timeKey, mine.record->timeKey);
                                 shared.emplace_back(mine.record->index, mine.record->timeKey);
                             });
        // Sorted before comparing, so the test does not depend on the order in which the pairs are
        // reported.
        std::sort(shared.begin(), shared.end());
        EXPECT_EQ(shared,
                  (std::vector<std::pair<int, uint32_t>>{{1, 10}, {5, 51}, {7, 70}, {9, 90}}));
        // This list is local to the round, so TearDown does not reach it.
        dcf::releaseList(eventList);
        dcf::releaseList(head);
    }
}

// ---- names ----

TEST(Name, ShapeTest) {
    // In a name of the right shape the prefix takes characters 0 to 2, the date 3 to 10, a hyphen
    // 11, the time 12 to 17 and a hyphen 18. The refused names break one of these separators, lack
    // a dot with something after it, or are too short to have them.
    struct Case {
        const char *name;
        bool shape;
    };
    const Case cases[] = {
        {"REC20240131-235959-123.mp4", true},
        {"REC20240131-235959-1.x", true},
        {"REC20240131-235959-1.", false},
        {"REC20240131-235959-12", false},
        {".FREE7", false},
        {".", false},
        {"..", false},
        {"REC20240131_235959-123.mp4", false},
        {"REC20240131-235959.123.mp4", false},
    };
    for (const Case &c : cases) EXPECT_EQ(dcf::hasRecordingShape(c.name), c.shape) << c.name;
}

TEST(Name, ParseFollowsTheGrammarInFull) {
    dcf::ParsedName n{};
    ASSERT_TRUE(dcf::parseName("REC20240131-235959-123.mp4", n));
    EXPECT_STREQ(n.prefix, "REC");
    EXPECT_EQ(n.year, 2024);
    EXPECT_EQ(n.month, 1);
    EXPECT_EQ(n.day, 31);
    EXPECT_EQ(n.hour, 23);
    EXPECT_EQ(n.minute, 59);
    EXPECT_EQ(n.second, 59);
    EXPECT_EQ(n.index, 123);
    EXPECT_STREQ(n.extension, "mp4");

    // Seven characters are the longest extension taken; the list below refuses one of eight.
    ASSERT_TRUE(dcf::parseName("IMG20240101-120000-1.jpeg123", n));
    EXPECT_STREQ(n.extension, "jpeg123");

    const char *refused[] = {
        "REC2024013a-235959-123.mp4",  // letter in the date
        "REC20240131-23595x-123.mp4",  // letter in the time
        "REC20240131-235959-12a.mp4",  // letter in the number
        "REC20240131-235959--12.mp4",  // sign
        "REC20240131-235959-+12.mp4",
        "REC20240131-235959-.mp4",             // no number
        "REC20240131-235959-1.mp4mp4xy",       // extension of 8
        "REC20240131-235959-1.",               // empty extension
        "REC20240131-235959-1.mp 4",           // blank in the extension
        "REC20240131-235959-99999999999.mp4",  // number beyond int
        "RE 20240131-235959-1.mp4",            // blank in the prefix
        "R/C20240131-235959-1.mp4",            // slash in the prefix
        "REC",
        "",
    };
    for (const char *name : refused) EXPECT_FALSE(dcf::parseName(name, n)) << name;
}

TEST(Name, TimeKey) {
    // The key packs year modulo 64, month, day, hour, minute and second into 6, 4, 5, 5, 6 and 6
    // bits, highest first. 2024 modulo 64 is 40, so the fields here are 40, 1, 31, 23, 59 and 59.
    EXPECT_EQ(dcf::packTime(2024, 1, 31, 23, 59, 59), 0xA07F7EFBu);
    dcf::ParsedName a{}, b{}, c{};
    ASSERT_TRUE(dcf::parseName("REC20240131-235958-1.mp4", a));
    ASSERT_TRUE(dcf::parseName("SOS20240131-235958-77.mp4", b));
    ASSERT_TRUE(dcf::parseName("REC20240131-235959-1.mp4", c));
    // Prefix and number do not enter the key, so a normal and an event clip of the same second get
    // equal keys.
    EXPECT_EQ(dcf::packTime(a), dcf::packTime(b));
    EXPECT_EQ(dcf::packTime(c), dcf::packTime(a) + 1);
    // Six bits of year repeat after 64 years, so 2024 and 2088 cannot be told apart by the key.
    EXPECT_EQ(dcf::packTime(2024, 5, 6, 7, 8, 9), dcf::packTime(2088, 5, 6, 7, 8, 9));
}

TEST(Name, LocalTimeKeyMatchesTheNameOfTheSameMoment) {
    // packLocalTime works in local time, so the zone is fixed for the expected key to hold on any
    // machine; tzset makes the C library take the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-01-31 23:59:59 UTC
    uint32_t key = 0;
    ASSERT_TRUE(dcf::packLocalTime(1706745599, key));
    EXPECT_EQ(key, 0xA07F7EFBu);
}

TEST(Path, SplitAndFind) {
    dcf::SplitPath s{};
    ASSERT_TRUE(dcf::splitPath("/mnt/mmc/Event/B/SOS20240101-000000-5.mp4", s));
    EXPECT_STREQ(s.category, "Event");
    EXPECT_STREQ(s.camera, "B");
    EXPECT_STREQ(s.file, "SOS20240101-000000-5.mp4");
    EXPECT_EQ(dcf::findDb(s.category), 1);
    EXPECT_EQ(dcf::findCam(1, s.camera), 1);

    // Repeated slashes count as one between the parts, while the file part is all that remains,
    // its own slash included.
    ASSERT_TRUE(dcf::splitPath("/mnt/mmc//Normal//A//x/y", s));
    EXPECT_STREQ(s.category, "Normal");
    EXPECT_STREQ(s.camera, "A");
    EXPECT_STREQ(s.file, "x/y");

    // The match is exact, case included, and a folder that is no category gives -1.
    EXPECT_EQ(dcf::findDb("normal"), -1);
    EXPECT_EQ(dcf::findDb("GPSdata"), -1);
    EXPECT_EQ(dcf::findCam(0, "C"), -1);

    std::string longName(64, 'x');
    // Refused are a root not followed by a slash, another root, a path with no file part, a blank,
    // and an empty string.
    const char *refused[] = {"/mnt/mmcNormal/A/x.mp4",    "/mnt/other/Normal/A/x",
                             "/mnt/mmc/Normal/A",         "/mnt/mmc/Normal/A/",
                             "/mnt/mmc/Normal/A/a b.mp4", ""};
    for (const char *p : refused) EXPECT_FALSE(dcf::splitPath(p, s)) << p;
    EXPECT_FALSE(dcf::splitPath(("/mnt/mmc/Normal/A/" + longName).c_str(), s));
    // 63 characters after the root fit.
    std::string fits = "/mnt/mmc/Normal/A/" + std::string(63 - 9, 'y');
    // "Normal/A/" is 9 characters, so 54 more make 63. The path refused before it has 9 + 64 = 73.
    EXPECT_TRUE(dcf::splitPath(fits.c_str(), s));
}

TEST(Path, CardPaths) {
    EXPECT_TRUE(dcf::isCardPath("/mnt/mmc/Normal/A/REC20240101-120000-1.mp4"));
    // Only a whole component of two dots is refused; a name that merely begins with them is an
    // ordinary file.
    EXPECT_TRUE(dcf::isCardPath("/mnt/mmc/Normal/A/..x"));
    EXPECT_FALSE(dcf::isCardPath("/mnt/mmc/../etc/passwd"));
    EXPECT_FALSE(dcf::isCardPath("/mnt/mmc/Normal/.."));
    EXPECT_FALSE(dcf::isCardPath("/tmp/Normal/A/x"));
    EXPECT_FALSE(dcf::isCardPath(nullptr));
    // The root and its slash add 9 characters to DCF_PATH_LEN, more than a record's path field can
    // hold.
    EXPECT_FALSE(dcf::isCardPath(("/mnt/mmc/" + std::string(DCF_PATH_LEN, 'a')).c_str()));
}

TEST(Path, BuildersReportTruncation) {
    char path[64];
    ASSERT_TRUE(dcf::slotPath(path, 0, 1, 12));
    EXPECT_STREQ(path, "/mnt/mmc/Normal/B/.FREE12");
    ASSERT_TRUE(dcf::subFilePath(path, 1, 0, "SOS20240101-000000-5.mp4"));
    EXPECT_STREQ(path, "/mnt/mmc/Event/.s_A/SOS20240101-000000-5.mp4");
    ASSERT_TRUE(dcf::markerPath(path, 4));
    EXPECT_STREQ(path, "/mnt/mmc/Parking/.kaldo.format");
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59,
    tm.tm_sec = 59;
    ASSERT_TRUE(dcf::newRecordingPath(path, 0, 0, tm, 123, "mp4"));
    EXPECT_STREQ(path, "/mnt/mmc/Normal/A/REC20240131-235959-123.mp4");
    char small[20];
    // The full path needs 44 characters and a NUL. The builder returns false, so a caller must
    // check the result before using the buffer.
    EXPECT_FALSE(dcf::recordingPath(small, 0, 0, "REC20240131-235959-123.mp4"));
}

// ---- replacement ----

TEST(StrRep, Cases) {
    struct Case {
        const char *in, *search, *repl, *out;
    };
    const Case cases[] = {
        {"/mnt/mmc/Normal/A/REC20240131-235959-1.mp4", "mp4", "TXT",
         "/mnt/mmc/Normal/A/REC20240131-235959-1.TXT"},
        {"/mnt/mmc/Normal/A/REC20240131-235959-1.mp4", "Normal/A", "GPSdata",
         "/mnt/mmc/GPSdata/REC20240131-235959-1.mp4"},
        {"abab", "ab", "xab", "xabxab"},
        {"aaa", "aa", "b", "ba"},
        {"", "a", "b", ""},
        {"abc", "", "zz", "abc"},  // empty search leaves the string alone
        {"abc", "abcd", "x", "abc"},
        {"/A/x/A/", "/A/", "/B/", "/B/x/B/"},
    };
    // The "xab" case has a replacement that contains the search text: scanning must go on after
    // what was inserted, or it would never end. In "aaa" the leftmost "aa" is replaced and the
    // single "a" left over stays.
    for (const Case &c : cases) {
        char buf[128];
        std::strcpy(buf, c.in);  // test-only copy into a buffer sized for the result
        EXPECT_EQ(DCF_StrRep(buf, c.search, c.repl), buf);
        EXPECT_STREQ(buf, c.out) << c.in << " / " << c.search;
        // The first call changed the buffer in place, so the input is copied in again for the
        // bounded variant.
        std::strcpy(buf, c.in);
        bool ok = dcf::replaceAll(buf, c.search, c.repl);
        // Finding nothing to replace still counts as success, as with "abcd" in "abc"; only an
        // empty search gives false here.
        EXPECT_EQ(ok, *c.search != '\0');
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(StrRep, BoundedVariantRefusesWhatDoesNotFit) {
    char exact[7] = "abab";  // "xabxab" and its NUL take 7 bytes
    EXPECT_TRUE(dcf::replaceAll(exact, "ab", "xab"));
    EXPECT_STREQ(exact, "xabxab");
    char tight[6] = "abab";
    EXPECT_FALSE(dcf::replaceAll(tight, "ab", "xab"));
    // A refusal leaves the text whole: the result needs 7 bytes, the buffer has 6, and not even
    // the first "ab" is replaced.
    EXPECT_STREQ(tight, "abab");
}

}  // namespace
