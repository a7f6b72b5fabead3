// Lookups by position from either end of a list and by pairing of the same second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "DCF.h"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// PPP20240101-1200SS-seq.ext
std::string nameOf(const char *prefix, int second, int seq, const char *ext = "mp4") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s20240101-1200%02d-%d.%s", prefix, second, seq, ext);
    return buf;
}

std::string relOf(int db, int cam, const std::string &name) {
    return std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam] + "/" + name;
}

class LookupTest : public dcftest::CardTest {
  protected:
    // A written, registered and measured recording of second `second`.
    std::string record(int db, int cam, int second, int seq) {
        std::string rel = relOf(db, cam, nameOf(g_sDB[db].prefix, second, seq));
        dcftest::writeFile(rel, 4096);
        std::string path = cardPath(rel);
        DCF_AddFile(db, cam, path.c_str());
        DCF_UpdateFileSizeByName(db, cam, path.c_str());
        return path;
    }

    // Names the sub file of the newest recording of `second`, and writes and measures it when
    // `measured`.
    std::string subFile(int db, int cam, int second, bool measured = true) {
        char buf[DCF_PATH_LEN] = {};
        EXPECT_EQ(DCF_CreateSubFileName(db, cam, buf, kNoon + second), 0);
        std::string path = buf;
        if (measured) {
            dcftest::writeFile(path.substr(std::string(DCF_ROOT).size() + 1), 2048);
            DCF_UpdateSubFileSizeByName(db, cam, buf);
        }
        return path;
    }
};

// A null result as a string, so that tables can compare both kinds.
std::string text(const char *p) {
    return p != nullptr ? p : "(null)";
}

TEST_F(LookupTest, PositionsFromBothEnds) {
    g_sDB[0].subFileEnable[0] = 1;
    std::string oldest = record(0, 0, 1, 1);
    std::string middle = record(0, 0, 2, 2);
    std::string newest = record(0, 0, 3, 3);
    std::string oldestSub = subFile(0, 0, 1);
    subFile(0, 0, 3, /*measured=*/false);  // named, its size still 0

    using Lookup = char *(*)(int, int, int);
    struct Case {
        const char *what;
        Lookup lookup;
        int pos;
        std::string want;
    };
    const Case cases[] = {
        {"head 0", DCF_GetFileNameFromHeadByIdx, 0, oldest},
        {"head 2", DCF_GetFileNameFromHeadByIdx, 2, newest},
        {"head 3", DCF_GetFileNameFromHeadByIdx, 3, "(null)"},
        {"head -1", DCF_GetFileNameFromHeadByIdx, -1, "(null)"},
        {"tail 0", DCF_GetFileNameFromTailByIdx, 0, newest},
        {"tail 1", DCF_GetFileNameFromTailByIdx, 1, middle},
        {"tail 2 = head 0", DCF_GetFileNameFromTailByIdx, 2, oldest},
        {"tail 3", DCF_GetFileNameFromTailByIdx, 3, "(null)"},
        {"tail -1", DCF_GetFileNameFromTailByIdx, -1, "(null)"},
        {"sub head 0", DCF_GetSubFileNameFromHeadByIdx, 0, oldestSub},
        {"sub head 1, no sub file", DCF_GetSubFileNameFromHeadByIdx, 1, "(null)"},
        {"sub head 2, unmeasured", DCF_GetSubFileNameFromHeadByIdx, 2, "(null)"},
        {"sub tail 0, unmeasured", DCF_GetSubFileNameFromTailByIdx, 0, "(null)"},
        {"sub tail 2", DCF_GetSubFileNameFromTailByIdx, 2, oldestSub},
        {"sub tail 3", DCF_GetSubFileNameFromTailByIdx, 3, "(null)"},
        {"sub head -5", DCF_GetSubFileNameFromHeadByIdx, -5, "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        auto out = capture([&] { got = text(c.lookup(0, 0, c.pos)); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(out.out, "");
    }
}

TEST_F(LookupTest, NamesPointIntoTheRecords) {
    record(0, 1, 0, 4);
    DCF_FileInfo *only = g_QueueHead[1].tqh_first;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(DCF_GetFileNameFromHeadByIdx(0, 1, 0), only->path);
    EXPECT_EQ(DCF_GetFileNameFromTailByIdx(0, 1, 0), only->path);
    EXPECT_EQ(DCF_GetFileNameFromTailByIdx(0, 1, 1), nullptr);
}

TEST_F(LookupTest, EmptyListIsReportedOnceByEachLookup) {
    for (auto lookup : {DCF_GetFileNameFromHeadByIdx, DCF_GetFileNameFromTailByIdx,
                        DCF_GetSubFileNameFromHeadByIdx, DCF_GetSubFileNameFromTailByIdx}) {
        char *got = reinterpret_cast<char *>(1);
        auto out = capture([&] { got = lookup(1, 0, 0); });
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(out.out, "g_QueueHead Empty!\n");
    }
}

TEST_F(LookupTest, IdsOutOfRangeFindNothingAndSayNothing) {
    record(0, 0, 0, 1);
    const int pairs[][2] = {{-1, 0}, {5, 0}, {0, -1}, {0, 2}, {99, 99}};
    for (auto lookup : {DCF_GetFileNameFromHeadByIdx, DCF_GetFileNameFromTailByIdx,
                        DCF_GetSubFileNameFromHeadByIdx, DCF_GetSubFileNameFromTailByIdx}) {
        for (const auto &p : pairs) {
            char *got = reinterpret_cast<char *>(1);
            auto out = capture([&] { got = lookup(p[0], p[1], 0); });
            EXPECT_EQ(got, nullptr) << p[0] << "," << p[1];
            EXPECT_EQ(out.out, "");
        }
    }
}

TEST_F(LookupTest, PairOfTheOtherCameraIsMatchedBySecondOnly) {
    g_sDB[0].subFileEnable[1] = 1;
    std::string a = record(0, 0, 7, 5);
    record(0, 1, 6, 1);
    // Same second, other sequence number: still the pair.
    std::string b = record(0, 1, 7, 9);
    std::string bSub = subFile(0, 1, 7);
    // A second record of that second further from the head is not taken.
    record(0, 1, 7, 10);

    EXPECT_EQ(text(DCF_GetPairFileName(a.c_str(), 1)), b);
    EXPECT_EQ(text(DCF_GetPairSubFileName(a.c_str(), 1)), bSub);
    // Asked with the path's own camera, the sub lookup reads that camera's list.
    EXPECT_EQ(DCF_GetPairSubFileName(a.c_str(), 0), nullptr);
    // A path of another prefix and extension, same second, finds the same pair.
    std::string other = cardPath("Normal/A/" + nameOf("XYZ", 7, 1, "jpg"));
    EXPECT_EQ(text(DCF_GetPairFileName(other.c_str(), 1)), b);
    // No record of that second.
    std::string lonely = cardPath(relOf(0, 0, nameOf("REC", 8, 6)));
    auto out = capture([&] {
        EXPECT_EQ(DCF_GetPairFileName(lonely.c_str(), 1), nullptr);
        EXPECT_EQ(DCF_GetPairSubFileName(lonely.c_str(), 1), nullptr);
    });
    EXPECT_EQ(out.out, "");
}

TEST_F(LookupTest, PairSubFileStopsAtTheFirstRecordOfTheSecond) {
    g_sDB[0].subFileEnable[1] = 1;
    std::string a = record(0, 0, 3, 1);
    record(0, 1, 3, 1);  // no sub file
    record(0, 1, 3, 2);
    subFile(0, 1, 3);  // the newest record of the second gets one
    EXPECT_EQ(DCF_GetPairSubFileName(a.c_str(), 1), nullptr);
}

TEST_F(LookupTest, PathInTheAskedCameraComesBackItself) {
    std::string path = cardPath(relOf(0, 0, nameOf("REC", 1, 1)));  // not catalogued
    char *got = nullptr;
    auto out = capture([&] { got = DCF_GetPairFileName(path.c_str(), 0); });
    EXPECT_EQ(got, path.c_str());
    EXPECT_EQ(out.out, "");
    // The sub lookup has no such step: it reads the (empty) list.
    out = capture([&] { got = DCF_GetPairSubFileName(path.c_str(), 0); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(out.out, "g_QueueHead Empty!\n");
}

TEST_F(LookupTest, PairInAnEmptyListIsReported) {
    std::string a = record(1, 0, 0, 1);
    char *got = reinterpret_cast<char *>(1);
    auto out = capture([&] { got = DCF_GetPairFileName(a.c_str(), 1); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(out.out, "g_QueueHead Empty!\n");
}

TEST_F(LookupTest, PairLookupsRefuseWhatIsNotARecordingPathSilently) {
    record(0, 0, 0, 1);
    record(0, 1, 0, 1);
    std::string good = cardPath(relOf(0, 0, nameOf("REC", 0, 1)));
    ASSERT_NE(DCF_GetPairFileName(good.c_str(), 1), nullptr);
    struct Case {
        std::string path;
        int cam;
    };
    const Case cases[] = {
        {good, 2},
        {good, -1},
        {cardPath("Nowhere/A/" + nameOf("REC", 0, 1)), 1},        // no such category
        {cardPath("normal/A/" + nameOf("REC", 0, 1)), 1},         // case matters
        {"/mnt/mmcx/Normal/A/" + nameOf("REC", 0, 1), 1},         // not below the root
        {"Normal/A/" + nameOf("REC", 0, 1), 1},                   // relative
        {cardPath("Normal/" + nameOf("REC", 0, 1)), 1},           // two parts
        {cardPath("Normal/A/REC20240101-120000"), 1},             // name cut short
        {cardPath("Normal/A/REC20240101-120000-1.mp4extra"), 1},  // extension of 11
        {cardPath("Normal/A/REC20240101-12x000-1.mp4"), 1},       // not a number
        {cardPath("Normal/A/" + std::string(50, 'x') + nameOf("REC", 0, 1)), 1},  // > 63
        {cardPath("Normal/A/REC20240101-120000-1.mp4 trailing"), 1},              // white space
        // Off the grammar in the asked camera's own folder: not handed back either.
        {cardPath("Normal/A/REC2024"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " cam " + std::to_string(c.cam));
        auto out = capture([&] {
            EXPECT_EQ(DCF_GetPairFileName(c.path.c_str(), c.cam), nullptr);
            EXPECT_EQ(DCF_GetPairSubFileName(c.path.c_str(), c.cam), nullptr);
        });
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(DCF_GetPairFileName(nullptr, 0), nullptr);
    EXPECT_EQ(DCF_GetPairSubFileName(nullptr, 0), nullptr);
}

}  // namespace
