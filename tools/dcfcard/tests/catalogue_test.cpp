// The catalogue as the tool reads it back through the exported records: sizes that a record's
// 32-bit field cannot hold.
#include "catalogue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "card.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "virtual_card.hpp"

namespace {

constexpr uint64_t kOverFourGiB = (uint64_t{1} << 32) + 4096;
constexpr uint64_t kCardBytes = uint64_t{5} << 30;

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        meminfo.ignore(64, '\n');
    }
    return 0;
}

class CatalogueSizes : public dcftest::CardTest {};

// A real clip of more than 4 GiB, as an exFAT card holds them. A tmpfs card holds one through
// fallocate, at the cost of as much memory for the few seconds of the test; a FAT image of that
// size does not fit the test machine, and exFAT cannot reserve space without writing it.
TEST_F(CatalogueSizes, ClipOverFourGiBIsListedAndCheckedWithItsTrueSize) {
    DCF_SKIP_ON_FAT("a card of 5 GiB");
    if (std::numeric_limits<std::size_t>::max() < kCardBytes) {
        GTEST_SKIP() << "a virtual card of 5 GiB on a 32-bit target";
    }
    if (availableMemory() < 2 * kOverFourGiB) {
        GTEST_SKIP() << "less than 8 GiB of memory free for a tmpfs file of 4 GiB";
    }
    dcftest::enterVirtualCard(static_cast<std::size_t>(kCardBytes));
    dcftest::layOutCard();
    const std::string path = dcftest::cardPath("Normal/A/REC20240101-120000-0.mp4");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(kOverFourGiB)), 0);
    close(fd);
    ASSERT_EQ(dcftest::allocatedBytes("Normal/A/REC20240101-120000-0.mp4"), kOverFourGiB);

    dcfcard::mountCatalogue(2);
    ASSERT_NE(g_QueueHead[0].tqh_first, nullptr);
    EXPECT_EQ(g_QueueHead[0].tqh_first->size, 0xFFFFFFFFu) << "not the low bits, 4096";
    EXPECT_EQ(g_sDB[0].usedSize[0], kOverFourGiB);
    dcfcard::CheckResult result = dcfcard::checkCatalogue(2);
    EXPECT_TRUE(result.findings.empty()) << result.findings.front().text;
    std::vector<dcfcard::CameraList> lists = dcfcard::snapshot(2);
    EXPECT_EQ(lists.at(0).recordings.at(0).size, kOverFourGiB);
    DCF_UnMount();

    std::ostringstream json, table;
    EXPECT_EQ(dcfcard::listCard(2, true, json), dcfcard::kExitOk);
    EXPECT_NE(json.str().find("\"size\": " + std::to_string(kOverFourGiB)), std::string::npos)
        << json.str();
    EXPECT_EQ(dcfcard::listCard(2, false, table), dcfcard::kExitOk);
    EXPECT_NE(table.str().find("    4.0 GiB  no"), std::string::npos) << table.str();
    unlink(path.c_str());
}

}  // namespace
