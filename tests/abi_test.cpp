// The exported structures keep their field order, widths and alignment, pinned for LP64
// (x86-64) and for 32-bit ARM (armhf); moments cross the interface as a 64-bit time_t on both.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>

#include "DCF.h"
#include "virtual_card.hpp"

namespace {

// Sizes and offsets of the exported objects on each pinned target: LP64 (x86-64), and armhf,
// whose pointers have 32 bits while 64-bit integers keep their 8-byte alignment, so that
// DCF_DbInfo has padding after subFileEnable and at its end.
struct Pinned {
    const char *what;
    std::size_t actual;
    std::size_t lp64;
    std::size_t armhf;
};
#define DCF_FIELD(type, field) #type "." #field, offsetof(type, field)
const Pinned kLayout[] = {
    {"sizeof DCF_DbInfo", sizeof(DCF_DbInfo), 112, 88},
    {DCF_FIELD(DCF_DbInfo, folderName), 0, 0},
    {DCF_FIELD(DCF_DbInfo, prefix), 8, 4},
    {DCF_FIELD(DCF_DbInfo, formatFree), 16, 8},
    {DCF_FIELD(DCF_DbInfo, camName), 24, 12},
    {DCF_FIELD(DCF_DbInfo, subFileEnable), 40, 20},
    {DCF_FIELD(DCF_DbInfo, nextIndex), 44, 24},
    {DCF_FIELD(DCF_DbInfo, fileCount), 52, 32},
    {DCF_FIELD(DCF_DbInfo, usedSize), 64, 40},
    {DCF_FIELD(DCF_DbInfo, freeFileSize), 80, 56},
    {DCF_FIELD(DCF_DbInfo, proportion), 96, 72},
    {DCF_FIELD(DCF_DbInfo, freeFileCount), 100, 76},
    {"sizeof g_sDB", sizeof g_sDB, 560, 440},
    {"sizeof DCF_FileInfo", sizeof(DCF_FileInfo), 584, 576},
    {DCF_FIELD(DCF_FileInfo, path), 0, 0},
    {DCF_FIELD(DCF_FileInfo, subPath), 272, 272},
    {DCF_FIELD(DCF_FileInfo, index), 544, 544},
    {DCF_FIELD(DCF_FileInfo, cam), 548, 548},
    {DCF_FIELD(DCF_FileInfo, timeKey), 552, 552},
    {DCF_FIELD(DCF_FileInfo, size), 556, 556},
    {DCF_FIELD(DCF_FileInfo, subSize), 560, 560},
    {DCF_FIELD(DCF_FileInfo, mode), 564, 564},
    {DCF_FIELD(DCF_FileInfo, link), 568, 568},
    {"sizeof DCF_FreeFile", sizeof(DCF_FreeFile), 288, 280},
    {DCF_FIELD(DCF_FreeFile, link), 272, 272},
    {"sizeof DCF_FileQueue", sizeof(DCF_FileQueue), 16, 8},
    {"sizeof DCF_FreeQueue", sizeof(DCF_FreeQueue), 16, 8},
};
#undef DCF_FIELD

TEST(Abi, LayoutIsPinnedForThisTarget) {
#if defined(__LP64__)
    constexpr std::size_t Pinned::*kTarget = &Pinned::lp64;
#elif defined(__ARM_EABI__)
    constexpr std::size_t Pinned::*kTarget = &Pinned::armhf;
#else
    GTEST_SKIP() << "no layout is pinned for this target";
    constexpr std::size_t Pinned::*kTarget = nullptr;
#endif
    for (const Pinned &p : kLayout) EXPECT_EQ(p.actual, p.*kTarget) << p.what;
}

// The header refuses any other width; the library is built with these on every target.
static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8);

// Field types, whatever the data model.
static_assert(std::is_same_v<decltype(DCF_DbInfo::formatFree), uint8_t>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::subFileEnable), uint8_t[2]>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::nextIndex), int32_t[2]>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::fileCount), int32_t[2]>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::usedSize), uint64_t[2]>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::freeFileSize), uint64_t[2]>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::proportion), int32_t>);
static_assert(std::is_same_v<decltype(DCF_DbInfo::freeFileCount), int32_t[2]>);
static_assert(std::is_same_v<decltype(DCF_FileInfo::path), char[DCF_PATH_LEN]>);
static_assert(std::is_same_v<decltype(DCF_FileInfo::timeKey), uint32_t>);
static_assert(std::is_same_v<decltype(DCF_FileInfo::mode), uint32_t>);
static_assert(DCF_PATH_LEN == 272 && DCF_DB_NUM == 5 && DCF_CAM_NUM == 2);
static_assert(DCF_DB_NORMAL == 0 && DCF_DB_EVENT == 1 && DCF_DB_PHOTO == 2 && DCF_DB_SHARE == 3 &&
              DCF_DB_PARKING == 4);

TEST(Abi, HeadAndLinkShareTheirShape) {
    // The walk from the tail reads a link as if it were a head.
    EXPECT_EQ(offsetof(DCF_FileQueue, tqh_first), 0u);
    EXPECT_EQ(offsetof(DCF_FileQueue, tqh_last), sizeof(void *));
    EXPECT_EQ(sizeof(DCF_FileInfo::link), sizeof(DCF_FileQueue));
    EXPECT_EQ(sizeof(g_QueueHead) / sizeof g_QueueHead[0], 10u);
    EXPECT_EQ(sizeof(g_QueueFormatFreeHead) / sizeof g_QueueFormatFreeHead[0], 10u);
}

// Moments past the 32-bit range name, pair and register recordings as any other: the name of a
// second, the sub file found by the same moment, and the other camera's clip of that second.
class LateMomentTest : public dcftest::CardTest {};

TEST_F(LateMomentTest, MomentsAfter2038NameAndFindRecordings) {
    struct Case {
        time_t moment;
        const char *file;  // in Normal/A and Normal/B
    };
    const Case cases[] = {
        {2147483647, "REC20380119-031407-0.mp4"},  // the last second of 32-bit time
        {2147483648, "REC20380119-031408-1.mp4"},  // the first one past it
        {2214172799, "REC20400229-235959-2.mp4"},
        {4294967296, "REC21060207-062816-3.mp4"},  // past unsigned 32-bit time too
    };
    dcftest::layOutCard();
    ASSERT_EQ(DCF_Mount(2), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        char name[2][DCF_PATH_LEN];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            ASSERT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, cam, name[cam], c.moment, "mp4"), 0);
            EXPECT_EQ(name[cam],
                      dcftest::cardPath(std::string("Normal/") + g_sDB[DCF_DB_NORMAL].camName[cam] +
                                        "/" + c.file));
            dcftest::writeFile(std::string(name[cam]).substr(std::strlen(DCF_ROOT) + 1), 4096);
            DCF_AddFile(DCF_DB_NORMAL, cam, name[cam]);
        }
        char sub[DCF_PATH_LEN];
        ASSERT_EQ(DCF_CreateSubFileName(DCF_DB_NORMAL, 0, sub, c.moment), 0);
        EXPECT_EQ(std::string(sub), dcftest::cardPath(std::string("Normal/.s_A/") + c.file));
        const char *pair = DCF_GetPairFileName(name[0], 1);
        ASSERT_NE(pair, nullptr);
        EXPECT_STREQ(pair, name[1]);
    }
}

}  // namespace
