// A card is outside input: a folder on it that is a symbolic link must never make the library
// create, change or remove a file off the card. (A rename cannot leave the card's file system.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "DCF.h"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC
// A folder beside the card, inside the test's own /mnt tmpfs.
const std::string kOutside = "/mnt/outside";

bool outsideHas(const std::string &name) {
    // lstat does not follow a final link, so even a dangling link under that name counts as
    // present.
    struct stat st {};
    return lstat((kOutside + "/" + name).c_str(), &st) == 0;
}

// Returns void because ASSERT_NE needs it. A failed open ends only this helper, and the calling
// test runs on.
void writeOutside(const std::string &name) {
    FILE *f = std::fopen((kOutside + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not the card's\n", f);
    std::fclose(f);
}

class LinkedFolderTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        DCF_SKIP_ON_FAT("FAT has no symbolic links");
        CardTest::SetUp();
        mkdir(kOutside.c_str(), 0755);
    }
    // Replaces the card folder rel by a link to the outside folder.
    void linkOut(const std::string &rel) {
        // rmdir takes only an empty folder, so link before filling rel. Where rel does not exist
        // yet, as with GPSdata below, the call just fails and the link takes the free name.
        rmdir(cardPath(rel).c_str());
        dcftest::makeSymlink(kOutside, rel);
    }
};

TEST_F(LinkedFolderTest, RecordingInALinkedCameraFolderIsNotRegistered) {
    dcftest::layOutCard();
    ASSERT_EQ(DCF_Mount(2), 0);
    dcftest::makeDirs("Share");
    // The link appears after the mount has succeeded, so the refusal has to come from DCF_AddFile
    // itself.
    linkOut("Share/A");
    // Gives the path a real file behind the link, so a missing file cannot be why nothing is
    // registered.
    writeOutside("REC20240101-120000-0.mp4");
    DCF_AddFile(DCF_DB_NORMAL, 0, "/mnt/mmc/Share/A/REC20240101-120000-0.mp4");
    EXPECT_EQ(g_sDB[0].fileCount[0], 0);
    EXPECT_EQ(g_sDB[0].nextIndex[0], 0);
    EXPECT_EQ(DCF_GetFileNameFromTailByIdx(0, 0, 0), nullptr);
    EXPECT_TRUE(outsideHas("REC20240101-120000-0.mp4"));
}

TEST_F(LinkedFolderTest, LinkedGpsFolderGetsNoTrackFile) {
    const char *video = "/mnt/mmc/Normal/A/REC20240101-120000-0.mp4";
    for (bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "after a mount" : "without a mount");
        dcftest::enterVirtualCard();
        // Passing false leaves GPSdata out, so linkOut finds the name free.
        dcftest::layOutCard(2, false);
        linkOut("GPSdata");
        if (mounted) {
            ASSERT_EQ(DCF_Mount(2), 0);
        }
        auto out = capture([&] { GpsCreateNemaFileName(0, 0, video); });
        EXPECT_EQ(out.out,
                  "Output #0, txt, to  :/mnt/mmc/GPSdata/REC20240101-120000-0.TXT\n"
                  "error: fopen /mnt/mmc/Normal/A/REC20240101-120000-0.mp4 failed\n");
        EXPECT_EQ(g_gpsnemafd, nullptr);
        EXPECT_FALSE(outsideHas("REC20240101-120000-0.TXT"));

        // Puts a file where a deletion that followed the link would find it.
        writeOutside("REC20240101-120000-0.TXT");
        EXPECT_TRUE(capture([&] { GpsDeleteFileByVideoFileName(0, 0, video); }).out.empty());
        EXPECT_TRUE(outsideHas("REC20240101-120000-0.TXT"));
        // The outside folder serves both rounds: left here, the file would fail the second round's
        // check that no track was created.
        unlink((kOutside + "/REC20240101-120000-0.TXT").c_str());
        DCF_UnMount();
    }
}

TEST_F(LinkedFolderTest, CardWithALinkedCameraOrSubFolderDoesNotMount) {
    for (const char *rel : {"Normal/B", "Event/.s_A"}) {
        SCOPED_TRACE(rel);
        dcftest::enterVirtualCard();
        // Set before the layout and the mount, because Event/.s_A matters only when camera 0 of
        // Event keeps sub files.
        g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
        dcftest::layOutCard();
        linkOut(rel);
        writeOutside("REC20240101-120000-0.mp4");
        // This name fits the "*~*.MP4" leftovers that a mount may clear from camera folders, so a
        // scan through the link could delete it.
        writeOutside("B~1.MP4");
        EXPECT_EQ(DCF_Mount(2), -1);
        EXPECT_EQ(g_QueueHead[0].tqh_first, nullptr);
        EXPECT_TRUE(outsideHas("B~1.MP4"));
        EXPECT_TRUE(outsideHas("REC20240101-120000-0.mp4"));
    }
}

}  // namespace
