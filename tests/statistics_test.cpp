// Getters of the category table and the diagnostic dump.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "DCF.h"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;

// Added to a second it gives the time in the recording names: kNoon + 1 belongs to 120001.
constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// Fills the catalogue one entry at a time through the DCF calls, without a mount, so a test
// decides exactly which lists are empty and which sizes are known.
class StatisticsTest : public dcftest::CardTest {
  protected:
    // A written, registered and measured recording of second `second` of (db, cam).
    std::string record(int db, int cam, int second, std::size_t bytes = 4096) {
        // The second appears twice, padded in the time and plain at the end: for Normal, 1 gives
        // REC20240101-120001-1.mp4 and 10 gives REC20240101-120010-10.mp4. Values above 59 would
        // give no valid time.
        char name[64];
        std::snprintf(name, sizeof name, "%s20240101-1200%02d-%d.mp4", g_sDB[db].prefix, second,
                      second);
        // Folder, camera and prefix are read from the table at the time of the call, so a test
        // that renames a category must do so before it records.
        std::string rel =
            std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam] + "/" + name;
        // The order matters: the file is there before its entry is measured, and the entry is
        // added before the size update refers to it by path.
        dcftest::writeFile(rel, bytes);
        std::string path = cardPath(rel);
        DCF_AddFile(db, cam, path.c_str());
        DCF_UpdateFileSizeByName(db, cam, path.c_str());
        return path;
    }

    // Names the sub file of the recording of `second`; writes and measures it when `measured`.
    std::string subFile(int db, int cam, int second, bool measured) {
        char buf[DCF_PATH_LEN] = {};
        // Callers register the recording of the same second first, so that the sub file has a
        // recording to belong to.
        EXPECT_EQ(DCF_CreateSubFileName(db, cam, buf, kNoon + second), 0);
        if (measured) {
            // writeFile() takes paths below the card root, so DCF_ROOT and the slash after it are
            // cut off. The 2048 bytes occupy a whole page on tmpfs, which is why the dump counts
            // 4096 for them.
            dcftest::writeFile(std::string(buf).substr(std::string(DCF_ROOT).size() + 1), 2048);
            DCF_UpdateSubFileSizeByName(db, cam, buf);
        }
        return buf;
    }

    static std::string availableMiB() {
        struct statfs st {};
        EXPECT_EQ(statfs(DCF_ROOT, &st), 0);
        // The product is formed in 64 bits and then shifted, so a part of a megabyte is dropped.
        // The value holds for the moment of the call: tests ask for it with the same files on the
        // card that the dump sees.
        return std::to_string(static_cast<unsigned long long>(st.f_bavail) * st.f_bsize >> 20);
    }
};

TEST_F(StatisticsTest, ProportionIsTheFixedTableForEveryId) {
    // A value found nowhere in the expected rows, to show that the getter does not read this
    // field.
    for (int db = 0; db < DCF_DB_NUM; ++db) g_sDB[db].proportion = 33;
    struct Row {
        int db;
        int64_t want;
    };
    // The five valid ids share out 100 between them (70 + 10 + 1 + 0 + 19); an id outside 0 to 4
    // gets 0.
    const Row rows[] = {{0, 70}, {1, 10}, {2, 1},       {3, 0},      {4, 19},
                        {5, 0},  {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    for (const Row &r : rows) EXPECT_EQ(DCF_GetDBProportionByDB(r.db), r.want) << r.db;
}

TEST_F(StatisticsTest, GettersReportTheTableAsItStands) {
    // The flags are set to 2 and not 1, so that a getter which reduced them to yes or no would be
    // noticed.
    g_sDB[4].subFileEnable[1] = 2;
    g_sDB[2].formatFree = 2;
    g_sDB[1].fileCount[0] = 7;
    g_sDB[1].fileCount[1] = 5;
    // 2^40 does not fit in 32 bits. The sum of both cameras, 2 * 2^40 + 1, comes out right only if
    // it is carried in 64 bits throughout, and the odd 1 shows that the low end is kept.
    const uint64_t big = uint64_t{1} << 40;
    g_sDB[0].usedSize[0] = big;
    g_sDB[0].usedSize[1] = big + 1;
    g_sDB[3].usedSize[1] = 3;  // Share counts in the total
    g_sDB[4].usedSize[0] = 10;

    EXPECT_EQ(DCF_IsSubFileEnable(4, 1), 2);
    EXPECT_EQ(DCF_IsSubFileEnable(4, 0), 0);
    EXPECT_EQ(DCF_IsDBFormatFree(2), 2);
    EXPECT_EQ(DCF_IsDBFormatFree(0), 0);
    EXPECT_EQ(DCF_GetDBFileCnt(1, 0), 7);
    EXPECT_EQ(DCF_GetDBFileCnt(1, 1), 5);
    EXPECT_EQ(DCF_GetDBFileCntByDB(1), 12);
    EXPECT_EQ(DCF_GetUsedSizeByDB(0), 2 * big + 1);
    EXPECT_EQ(DCF_GetUsedSizeByDB(3), 3u);
    EXPECT_EQ(DCF_GetUsedSize(), 2 * big + 1 + 3 + 10);
    // Compares pointers: the getter hands out the table's own string, not a copy.
    EXPECT_EQ(DCF_GetDBFolderName(4), g_sDB[4].folderName);
    EXPECT_STREQ(DCF_GetDBFolderName(1), "Event");
    // 80 MiB and 4 MiB come from the default table. Category 0 is not format-free here, and its
    // slot size is reported all the same.
    EXPECT_EQ(DCF_GetDBFormatFreeSize(0, 1), 83886080u);
    EXPECT_EQ(DCF_GetDBFormatFreeSize(2, 0), 4194304u);
}

TEST_F(StatisticsTest, IdsOutOfRangeGiveNothingAndSayNothing) {
    // Every valid entry is made nonzero, so a getter that bent a bad id to a valid one would
    // return something other than 0.
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        g_sDB[db].formatFree = 1;
        g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = 1;
        g_sDB[db].fileCount[0] = g_sDB[db].fileCount[1] = 1;
    }
    auto out = capture([] {
        // -1 and 5 lie just outside the valid ids 0 to 4, and INT_MIN far outside.
        for (int db : {-1, 5, INT_MIN}) {
            EXPECT_EQ(DCF_GetDBFolderName(db), nullptr);
            EXPECT_EQ(DCF_GetUsedSizeByDB(db), 0u);
            EXPECT_EQ(DCF_GetDBFileCntByDB(db), 0);
            EXPECT_EQ(DCF_IsDBFormatFree(db), 0);
            EXPECT_EQ(DCF_IsSubFileEnable(db, 0), 0);
            EXPECT_EQ(DCF_GetDBFileCnt(db, 0), 0);
            EXPECT_EQ(DCF_IsDBFormatFreeEmpty(db, 0), 0);
            EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(db, 0), 0);
            EXPECT_EQ(DCF_GetDBFormatFreeSize(db, 0), 0u);
        }
        for (int cam : {-1, 2}) {
            EXPECT_EQ(DCF_IsSubFileEnable(0, cam), 0);
            EXPECT_EQ(DCF_GetDBFileCnt(0, cam), 0);
            EXPECT_EQ(DCF_IsDBFormatFreeEmpty(0, cam), 0);
            EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(0, cam), 0);
            EXPECT_EQ(DCF_GetDBFormatFreeSize(0, cam), 0u);
        }
    });
    EXPECT_EQ(out.out, "");
}

TEST_F(StatisticsTest, FormatFreeGettersCountTheSlotList) {
    auto out = capture([] {
        // Category 0 is plain, so asking for its slots is a misuse that prints one line for each
        // call. The 0 returned here does not mean that slots are left.
        EXPECT_EQ(DCF_IsDBFormatFreeEmpty(0, 0), 0);
        EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(0, 0), 0);
    });
    EXPECT_EQ(out.out, "DCF error : check app flow\nDCF error : check app flow\n");

    g_sDB[4].formatFree = 1;
    out = capture([] {
        EXPECT_EQ(DCF_IsDBFormatFreeEmpty(4, 1), 1);  // no mount yet: no slots
        EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(4, 1), 0);
    });
    EXPECT_EQ(out.out, "");

    dcftest::layOutCard();
    for (int n = 0; n < 3; ++n) dcftest::writeFile("Parking/B/.FREE" + std::to_string(n), 4096);
    // The mount is what fills the slot list: the same two getters gave 1 and 0 before it and give
    // 0 and 3 after it.
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    g_sDB[4].freeFileCount[1] = 99;  // the count comes from the list, not from here
    out = capture([] {
        EXPECT_EQ(DCF_IsDBFormatFreeEmpty(4, 1), 0);
        EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(4, 1), 3);
        // Camera A got no slot files, so its list stays empty although the category is format-free
        // and mounted.
        EXPECT_EQ(DCF_IsDBFormatFreeEmpty(4, 0), 1);
        EXPECT_EQ(DCF_GetDBFormatFreeReservedCnt(4, 0), 0);
    });
    EXPECT_EQ(out.out, "");
}

TEST_F(StatisticsTest, DumpPrintsEveryListUpToTheFirstEmptyOne) {
    DCF_SKIP_ON_FAT("tmpfs allocation sizes and card size");
    g_sDB[0].subFileEnable[1] = 1;
    // Set before record(), which builds the path from it. /mnt/mmc/E/A/SOS20240101-120001-1.mp4
    // has 37 characters and is padded with 3 spaces, while the paths below Normal have more than
    // 40 and get none.
    g_sDB[1].folderName = "E";  // a path shorter than the 40 columns
    record(0, 0, 1);
    record(0, 0, 2, 8192);
    record(0, 1, 1);
    record(0, 1, 2);
    // The third recording has no sub file, so no second line follows it. The total of this camera
    // is 3 * 4096 for the recordings and 4096 for the one measured sub file, 16384.
    record(0, 1, 3);
    subFile(0, 1, 1, true);
    subFile(0, 1, 2, false);  // named, not measured: printed with size 0
    record(1, 0, 1);
    subFile(1, 0, 1, true);  // camera without sub files: not printed, but counted
    auto out = capture([] { DCF_DumpInfo(); });
    EXPECT_EQ(out.err, "");
    // The second camera of category 1 has no recording, so the dump ends there: the blank lines
    // that close a category are missing, and no later category appears.
    EXPECT_EQ(out.out,
              "Total Size 64MB\n"
              "Available Size " +
                  availableMiB() +
                  "MB\n"
                  "========= DB[Normal] =========\n"
                  "CAM[0]: \n"
                  "file cnt[2]\n"
                  "file total size[12288]\n"
                  "\t/mnt/mmc/Normal/A/REC20240101-120001-1.mp4\t\t4096\n"
                  "\t/mnt/mmc/Normal/A/REC20240101-120002-2.mp4\t\t8192\n"
                  "CAM[1]: Enable Sub File.\n"
                  "file cnt[3]\n"
                  "file total size[16384]\n"
                  "\t/mnt/mmc/Normal/B/REC20240101-120001-1.mp4\t\t4096\n"
                  "\t\t/mnt/mmc/Normal/.s_B/REC20240101-120001-1.mp4\t4096\n"
                  "\t/mnt/mmc/Normal/B/REC20240101-120002-2.mp4\t\t4096\n"
                  "\t\t/mnt/mmc/Normal/.s_B/REC20240101-120002-2.mp4\t0\n"
                  "\t/mnt/mmc/Normal/B/REC20240101-120003-3.mp4\t\t4096\n"
                  "\n\n"
                  "========= DB[E] =========\n"
                  "CAM[0]: \n"
                  "file cnt[1]\n"
                  "file total size[8192]\n"
                  "\t   /mnt/mmc/E/A/SOS20240101-120001-1.mp4\t\t4096\n"
                  "CAM[1]: \n"
                  "file cnt[0]\n"
                  "file total size[0]\n"
                  "g_QueueHead Empty!\n");
}

TEST_F(StatisticsTest, DumpRunsThroughEveryCategoryShareIncluded) {
    DCF_SKIP_ON_FAT("tmpfs allocation sizes and card size");
    std::string expected = "Total Size 64MB\nAvailable Size ";
    std::string body;
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        body += std::string("========= DB[") + g_sDB[db].folderName + "] =========\n";
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            // Every list gets a recording, since an empty one would end the dump. The expected
            // text has no padding, so the paths must fill the 40 columns: the one in Event has 42.
            std::string path = record(db, cam, 10 + cam);
            body += "CAM[" + std::to_string(cam) + "]: \nfile cnt[1]\nfile total size[4096]\n";
            body += "\t" + path + "\t\t4096\n";
        }
        body += "\n\n";
    }
    // Read after the last recording is written, because each of them takes up room on the card.
    expected += availableMiB() + "MB\n" + body;
    auto out = capture([] { DCF_DumpInfo(); });
    EXPECT_EQ(out.out, expected);
}

TEST_F(StatisticsTest, DumpOfAnEmptyCatalogueStopsAtTheFirstList) {
    DCF_SKIP_ON_FAT("card size");
    auto out = capture([] { DCF_DumpInfo(); });
    // The heading and the zero totals of the first list still come out before the dump finds it
    // empty.
    EXPECT_EQ(out.out, "Total Size 64MB\nAvailable Size " + availableMiB() +
                           "MB\n"
                           "========= DB[Normal] =========\n"
                           "CAM[0]: \n"
                           "file cnt[0]\n"
                           "file total size[0]\n"
                           "g_QueueHead Empty!\n");
}

TEST_F(StatisticsTest, DumpWithoutACardSaysWhyOnStandardError) {
    // With an entry in the catalogue, the empty standard output shows that the dump gives up
    // before the lists, not that it had nothing to list.
    record(0, 0, 1);
    dcftest::removeCard();
    auto out = capture([] { DCF_DumpInfo(); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "statfs3 fail: No such file or directory\n");
}

class TinyCardTest : public dcftest::CardTest {
  protected:
    // Half a megabyte, so that total and available size both round down to 0.
    std::size_t cardBytes() const override { return 512 * 1024; }
};

TEST_F(TinyCardTest, SizesAreRoundedDownToWholeMegabytes) {
    auto out = capture([] { DCF_DumpInfo(); });
    // The two lines are 15 and 19 characters long, 34 together; what the dump prints after them is
    // not compared.
    EXPECT_EQ(out.out.substr(0, 34), "Total Size 0MB\nAvailable Size 0MB\n");
}

}  // namespace
