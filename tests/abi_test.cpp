// The exported structures keep their field order, widths and alignment (pinned for LP64).
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "DCF.h"

namespace {

#if defined(__LP64__)
static_assert(sizeof(DCF_DbInfo) == 112);
static_assert(offsetof(DCF_DbInfo, folderName) == 0);
static_assert(offsetof(DCF_DbInfo, prefix) == 8);
static_assert(offsetof(DCF_DbInfo, formatFree) == 16);
static_assert(offsetof(DCF_DbInfo, camName) == 24);
static_assert(offsetof(DCF_DbInfo, subFileEnable) == 40);
static_assert(offsetof(DCF_DbInfo, nextIndex) == 44);
static_assert(offsetof(DCF_DbInfo, fileCount) == 52);
static_assert(offsetof(DCF_DbInfo, usedSize) == 64);
static_assert(offsetof(DCF_DbInfo, freeFileSize) == 80);
static_assert(offsetof(DCF_DbInfo, proportion) == 96);
static_assert(offsetof(DCF_DbInfo, freeFileCount) == 100);

static_assert(sizeof(DCF_FileInfo) == 584);
static_assert(offsetof(DCF_FileInfo, path) == 0);
static_assert(offsetof(DCF_FileInfo, subPath) == 272);
static_assert(offsetof(DCF_FileInfo, index) == 544);
static_assert(offsetof(DCF_FileInfo, cam) == 548);
static_assert(offsetof(DCF_FileInfo, timeKey) == 552);
static_assert(offsetof(DCF_FileInfo, size) == 556);
static_assert(offsetof(DCF_FileInfo, subSize) == 560);
static_assert(offsetof(DCF_FileInfo, mode) == 564);
static_assert(offsetof(DCF_FileInfo, link) == 568);

static_assert(sizeof(DCF_FreeFile) == 288);
static_assert(offsetof(DCF_FreeFile, link) == 272);

static_assert(sizeof(DCF_FileQueue) == 16 && sizeof(DCF_FreeQueue) == 16);
#endif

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

}  // namespace
