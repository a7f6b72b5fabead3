// Sizes, bit rates and names as the command line writes them.
#include "units.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "DCF.h"

namespace {

// Units count in powers of 1024 whether written G, GB or GiB, and a fraction is scaled before it
// becomes whole bytes: 1.5G is 3 * 2^29.
TEST(Units, Sizes) {
    struct Case {
        const char *text;
        uint64_t bytes;
    } cases[] = {{"0", 0},
                 {"1048576", 1048576},
                 {"64k", 64 * 1024},
                 {"512M", 512ull << 20},
                 {"1.5G", 3ull << 29},
                 {"32GiB", 32ull << 30},
                 {"2GB", 2ull << 30},
                 {"1T", 1ull << 40}};
    for (const Case &c : cases) EXPECT_EQ(dcfcard::parseSize(c.text), c.bytes) << c.text;
    // These fail in different places: "M" and "iB" have no number, "-1M" is negative, "12X" has an
    // unknown unit, and "1.5.2G" and "1 G" leave text between number and unit.
    for (const char *bad : {"", "M", "-1M", "12X", "1.5.2G", "iB", "1 G"}) {
        EXPECT_THROW(dcfcard::parseSize(bad), std::invalid_argument) << bad;
    }
}

// Powers of 1000 here, and no trailing B: "12MB" would read as bytes where bits are meant.
TEST(Units, BitRatesAreDecimal) {
    EXPECT_EQ(dcfcard::parseBitrate("12M"), 12'000'000u);
    EXPECT_EQ(dcfcard::parseBitrate("800k"), 800'000u);
    EXPECT_EQ(dcfcard::parseBitrate("0"), 0u);
    EXPECT_THROW(dcfcard::parseBitrate("12MB"), std::invalid_argument);
}

// 1023 is the last value shown in plain bytes; from 1024 on there is one decimal and a unit.
TEST(Units, HumanBytes) {
    EXPECT_EQ(dcfcard::humanBytes(0), "0 B");
    EXPECT_EQ(dcfcard::humanBytes(1023), "1023 B");
    EXPECT_EQ(dcfcard::humanBytes(1536), "1.5 KiB");
    EXPECT_EQ(dcfcard::humanBytes(1ull << 30), "1.0 GiB");
}

// Letter case is ignored, and an index works as well as a name. Share is a known category that is
// refused, while Trip matches nothing.
TEST(Units, CategoriesAndCameras) {
    EXPECT_EQ(dcfcard::parseCategory("Normal"), DCF_DB_NORMAL);
    EXPECT_EQ(dcfcard::parseCategory("event"), DCF_DB_EVENT);
    EXPECT_EQ(dcfcard::parseCategory("PAR"), DCF_DB_PARKING);
    EXPECT_EQ(dcfcard::parseCategory("2"), DCF_DB_PHOTO);
    EXPECT_THROW(dcfcard::parseCategory("Share"), std::invalid_argument);
    EXPECT_THROW(dcfcard::parseCategory("Trip"), std::invalid_argument);
    EXPECT_EQ(dcfcard::parseCamera("b"), 1);
    EXPECT_EQ(dcfcard::parseCamera("0"), 0);
    EXPECT_THROW(dcfcard::parseCamera("C"), std::invalid_argument);
}

// A list option takes whole items only: an empty item or part is a typo, never skipped.
TEST(Units, ListItems) {
    using Items = std::vector<std::vector<std::string>>;
    // An item may have fewer parts than the maximum, as "Event" does.
    EXPECT_EQ(dcfcard::splitItems("Normal:A:100M,Event", 3, "CAT:CAM:SIZE"),
              (Items{{"Normal", "A", "100M"}, {"Event"}}));
    // An empty text counts as one empty item, a trailing comma adds another, and "a:b:c:d" has one
    // part too many.
    for (const char *bad : {"", "Normal,,Event", "Normal,", "Normal::A", "A:", ":A", "a:b:c:d"}) {
        EXPECT_THROW(dcfcard::splitItems(bad, 3, "CAT:CAM:SIZE"), std::invalid_argument) << bad;
    }
}

}  // namespace
