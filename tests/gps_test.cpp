// GPS track files: the path rule, the life of the open track stream, the hidden attribute, and
// deleting and renaming track files, none of which ever acts outside the GPS folder or through a
// symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DCF.h"
#include "gps/track.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;
using dcftest::readText;

// The tests share one recording and its track. kVideo lies in the folder of category 0, camera 0,
// and its track path swaps "Normal/A" for "GPSdata" and "mp4" for "TXT". kTrack is the absolute
// path that appears in printed lines, while kTrackRel is the same file relative to the card, as
// the file helpers take it.
const std::string kVideo = cardPath("Normal/A/REC20240101-120000-5.mp4");
const std::string kTrack = cardPath("GPSdata/REC20240101-120000-5.TXT");
constexpr const char *kTrackRel = "GPSdata/REC20240101-120000-5.TXT";

// The tests compare printed lines whole, so the two spaces before the colon count.
std::string outputLine(const std::string &track) {
    return "Output #0, txt, to  :" + track + "\n";
}
// The failure line names the video that was passed in, not the track path that could not be
// opened.
std::string fopenLine(const std::string &video) {
    return "error: fopen " + video + " failed\n";
}

class Gps : public dcftest::CardTest {
  protected:
    // Each test starts on a freshly laid out card that already has its GPS folder;
    // MissingGpsFolder depends on that when it removes the folder.
    void SetUp() override {
        CardTest::SetUp();
        dcftest::layOutCard();
    }
    // Only the path is filled in and the rest of the record stays zero. snprintf cuts an overlong
    // path to the size of the field and still terminates it.
    static DCF_FileInfo recordOf(const std::string &path) {
        DCF_FileInfo info{};
        std::snprintf(info.path, sizeof info.path, "%s", path.c_str());
        return info;
    }
};

// This needs no card fixture: the rule is checked on path strings alone, and none of the files
// named here is created.
TEST(GpsPathRule, TrackPathsLieInTheGpsFolder) {
    // The 18 characters of the folder part, 260 of name and 4 of extension make 282, a path that
    // must be refused and not cut short.
    const std::string tooLong = "/mnt/mmc/Normal/A/" + std::string(260, 'x') + ".mp4";
    struct Case {
        int db, cam;
        std::string video;
        const char *track;  // null: not a track path
    };
    // The rule makes two replacements: the category and camera folder becomes "GPSdata", and "mp4"
    // becomes "TXT". The folder text must be found, but the extension need not be: the photo keeps
    // "jpg" and still has a valid track path. A result outside the GPS folder, or one reached
    // through "..", is refused.
    const Case cases[] = {
        {0, 0, kVideo, "/mnt/mmc/GPSdata/REC20240101-120000-5.TXT"},
        {0, 1, "/mnt/mmc/Normal/B/REC20240101-120000-7.mp4",
         "/mnt/mmc/GPSdata/REC20240101-120000-7.TXT"},
        {1, 1, "/mnt/mmc/Event/B/SOS20240101-120000-7.mp4",
         "/mnt/mmc/GPSdata/SOS20240101-120000-7.TXT"},
        {2, 0, "/mnt/mmc/Photo/A/IMG20240101-120000-1.jpg",
         "/mnt/mmc/GPSdata/IMG20240101-120000-1.jpg"},
        // The search text of another camera or category is missing.
        {0, 1, kVideo, nullptr},
        {1, 0, kVideo, nullptr},
        // Already in the GPS folder without "mp4": the track path would be the video itself.
        {0, 0, kTrack, nullptr},
        {0, 0, "/tmp/Normal/A/REC20240101-120000-5.mp4", nullptr},
        {0, 0, "/mnt/mmc/Normal/A/x/../../../../etc/passwd.mp4", nullptr},
        {0, 0, "/mnt/mmc/Normal/A/..", nullptr},
        {0, 0, tooLong, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.video);
        char out[DCF_PATH_LEN];
        bool ok = dcf::gpsTrackPath(out, c.db, c.cam, c.video.c_str());
        EXPECT_EQ(ok, c.track != nullptr);
        // The buffer starts uninitialised, so it is read only after the call reported success. A
        // wrong verdict is already caught by the comparison above.
        if (ok && c.track) {
            EXPECT_STREQ(out, c.track);
        }
    }
}

TEST_F(Gps, CreateOpensAnEmptyTrackUntilClosed) {
    // Old content makes truncation visible; without it, an open that kept existing bytes would
    // pass as well.
    dcftest::writeText(kTrackRel, "stale track");
    auto out = capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    EXPECT_EQ(out.out, outputLine(kTrack));
    ASSERT_NE(g_gpsnemafd, nullptr);
    EXPECT_EQ(readText(kTrackRel), "") << "created or truncated";

    // Open for reading and writing at its start.
    EXPECT_EQ(std::ftell(g_gpsnemafd), 0);
    std::fputs("$GPGGA,1\n", g_gpsnemafd);
    // C requires a reposition or flush between writing and reading on one update stream, so the
    // rewind does more than go back to the start.
    std::rewind(g_gpsnemafd);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, g_gpsnemafd), nullptr);
    EXPECT_STREQ(line, "$GPGGA,1\n");

    EXPECT_EQ(GpsCloseNemaFile(), 0);
    EXPECT_EQ(g_gpsnemafd, nullptr);
    EXPECT_EQ(readText(kTrackRel), "$GPGGA,1\n");
    EXPECT_EQ(GpsCloseNemaFile(), 0) << "nothing open";
}

TEST_F(Gps, SecondCreateClosesTheFirstTrack) {
    const std::string track2 = "GPSdata/REC20240101-120001-6.TXT";
    capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    ASSERT_NE(g_gpsnemafd, nullptr);
    std::fputs("first", g_gpsnemafd);  // still buffered: only a close writes it out
    capture([] { GpsCreateNemaFileName(0, 0, "/mnt/mmc/Normal/A/REC20240101-120001-6.mp4"); });
    // The text is read while the second track is open, so it can only have come from the close
    // made by the second create call.
    EXPECT_EQ(readText(kTrackRel), "first");
    ASSERT_NE(g_gpsnemafd, nullptr);
    std::fputs("second", g_gpsnemafd);
    EXPECT_EQ(GpsCloseNemaFile(), 0);
    // Reading the first file again shows that the second stream wrote to its own file.
    EXPECT_EQ(readText(kTrackRel), "first");
    EXPECT_EQ(readText(track2), "second");
}

// What cannot be made a track file leaves no stream open and nothing created or truncated.
TEST_F(Gps, CreateFailsLikeAFailedOpen) {
    struct Case {
        const char *what;
        int db, cam;
        std::string video;
        std::string shown;  // the track path of the first line
    };
    // Asked for camera 1, the folder text of camera B is not found in kVideo, so only the
    // extension changes and the printed path ends up beside the video. The line shows this path
    // even though the file is then refused.
    const std::string besideVideo = cardPath("Normal/A/REC20240101-120000-5.TXT");
    const Case cases[] = {
        {"camera of another folder", 0, 1, kVideo, besideVideo},
        {"video path without mp4 in the GPS folder", 0, 0, kTrack, kTrack},
        {"outside the card", 0, 0, "/tmp/Normal/A/REC20240101-120000-5.mp4",
         "/tmp/GPSdata/REC20240101-120000-5.TXT"},
    };
    // Both files a wrong open could hit get known content, so truncation would show as well as
    // creation.
    dcftest::writeText(kTrackRel, "someone else's track");
    dcftest::writeText("Normal/A/REC20240101-120000-5.TXT", "beside the video");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A valid track is opened before each case, so that the null stream afterwards proves a
        // close and not merely that nothing was ever open.
        capture([] { GpsCreateNemaFileName(0, 0, "/mnt/mmc/Normal/A/REC20240101-120100-9.mp4"); });
        ASSERT_NE(g_gpsnemafd, nullptr);
        auto out = capture([&] { GpsCreateNemaFileName(c.db, c.cam, c.video.c_str()); });
        EXPECT_EQ(out.out, outputLine(c.shown) + fopenLine(c.video));
        EXPECT_EQ(g_gpsnemafd, nullptr) << "the earlier track is closed all the same";
    }
    EXPECT_EQ(readText(kTrackRel), "someone else's track");
    EXPECT_EQ(readText("Normal/A/REC20240101-120000-5.TXT"), "beside the video");
    // This path is off the card, so it is checked with access() directly and not with the
    // card-relative helper.
    EXPECT_NE(::access("/tmp/GPSdata/REC20240101-120000-5.TXT", F_OK), 0);
}

TEST_F(Gps, MissingGpsFolder) {
    // rmdir removes only an empty folder, so the assertion also confirms that the folder was there
    // and held nothing. Creating a track must then fail and not make the folder again.
    ASSERT_EQ(rmdir(cardPath("GPSdata").c_str()), 0);
    auto out = capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    EXPECT_EQ(out.out, outputLine(kTrack) + fopenLine(kVideo));
    EXPECT_EQ(g_gpsnemafd, nullptr);
}

// A link at the track path is never followed to write: neither the file it names nor a file
// where a dangling one points is created or truncated.
TEST_F(Gps, SymlinkAtTheTrackPathIsNotFollowed) {
    DCF_SKIP_ON_FAT("symbolic links");
    // The link's target gets real content, so an open that followed the link and truncated it
    // would be noticed.
    dcftest::writeText("Normal/A/REC20240101-120000-5.mp4", "the video");
    struct Case {
        const char *what;
        const char *target;
    };
    // Relative targets resolve from the folder holding the link, so "../Normal/A" leads from
    // GPSdata to the camera folder on the same card.
    const Case cases[] = {{"link to the video", "../Normal/A/REC20240101-120000-5.mp4"},
                          {"dangling link", "../Normal/A/planted.mp4"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The link of the previous case has to go first, because making a symbolic link does not
        // replace an existing name.
        dcftest::removeFile(kTrackRel);
        dcftest::makeSymlink(c.target, kTrackRel);
        auto out = capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
        EXPECT_EQ(out.out, outputLine(kTrack) + fopenLine(kVideo));
        EXPECT_EQ(g_gpsnemafd, nullptr);
    }
    EXPECT_EQ(readText("Normal/A/REC20240101-120000-5.mp4"), "the video");
    // An open with O_CREAT that followed the dangling link would have created this file.
    EXPECT_FALSE(exists("Normal/A/planted.mp4"));
}

// The track is hidden wherever the driver offers the attribute ioctls, as FAT32 always does, and
// stays hidden once the card was mounted again. The exFAT driver of Debian 12 offers none: there
// the track is made as on any other card, visible, and written all the same.
TEST_F(Gps, TrackFileIsHiddenWhereTheCardCanHoldTheAttribute) {
    DCF_ONLY_ON_FAT("the FAT attribute ioctls");
    auto out = capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    EXPECT_EQ(out.out, "Output #0, txt, to  :" + cardPath(kTrackRel) + "\n");
    ASSERT_NE(g_gpsnemafd, nullptr);
    const int attributes = dcftest::fatAttributes(kTrackRel);
    // A negative value means that the driver does not offer the attribute ioctls. FAT32 must offer
    // them; exFAT may not.
    const bool canHide = attributes >= 0;
    if (!dcftest::cardIsExfat()) {
        EXPECT_TRUE(canHide);
    }
    // Where attributes exist, the hidden bit must be set; where they do not, both sides are false.
    // Testing canHide first matters because a negative value such as -1 has the hidden bit set
    // too.
    EXPECT_EQ(canHide && (attributes & ATTR_HIDDEN) != 0, canHide) << attributes;
    std::fputs("$GPGGA,1\n", g_gpsnemafd);
    EXPECT_EQ(GpsCloseNemaFile(), 0);
    // Mounting again makes the attribute and the text come from the card itself and not from what
    // the kernel still held in memory.
    dcftest::remountCard();
    EXPECT_EQ(dcftest::fatAttributes(kTrackRel), attributes);
    EXPECT_EQ(readText(kTrackRel), "$GPGGA,1\n");
}

// On tmpfs the FAT attribute ioctls fail; their success is played through the seam.
struct FakeAttributes {
    // The state is static because the seam takes a plain function pointer, which cannot carry an
    // object. It therefore outlives a single create call, and the test resets it between its two
    // halves.
    static inline std::vector<unsigned long> requests;
    static inline uint32_t word = 0x20;  // archive
    static inline bool getFails = false;
    static int ioctl(int, unsigned long request, void *arg) {
        // The request is recorded before the outcome is chosen, so a read that is made to fail is
        // counted as well.
        requests.push_back(request);
        auto *attributes = static_cast<uint32_t *>(arg);
        if (request == FAT_IOCTL_GET_ATTRIBUTES) {
            // The caller's word is left unset here, as after a real failure, so nothing meaningful
            // could be written back from it.
            if (getFails) return -1;
            *attributes = word;
        } else if (request == FAT_IOCTL_SET_ATTRIBUTES) {
            word = *attributes;
        }
        return 0;
    }
};

TEST_F(Gps, TrackFileIsHidden) {
    dcf::sys.ioctl = FakeAttributes::ioctl;
    capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    ASSERT_NE(g_gpsnemafd, nullptr);
    // The order matters: the word is read first and then written with the hidden bit added.
    // Setting the bit blindly would drop the others; here 0x20 becomes 0x22.
    EXPECT_EQ(FakeAttributes::requests,
              (std::vector<unsigned long>{FAT_IOCTL_GET_ATTRIBUTES, FAT_IOCTL_SET_ATTRIBUTES}));
    EXPECT_EQ(FakeAttributes::word, 0x20u | ATTR_HIDDEN) << "the other attributes kept";

    // An attribute word that cannot be read is not written back; the track opens all the same.
    FakeAttributes::requests.clear();
    FakeAttributes::getFails = true;
    FakeAttributes::word = 0;
    capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    EXPECT_NE(g_gpsnemafd, nullptr);
    EXPECT_EQ(FakeAttributes::requests, (std::vector<unsigned long>{FAT_IOCTL_GET_ATTRIBUTES}));
    EXPECT_EQ(FakeAttributes::word, 0u);
}

// The track is made, hidden and handed over through one open; the close can fail only through
// the seam.
TEST_F(Gps, OneOpenAndCloseFailure) {
    // A lambda converts to the seam's function pointer only if it captures nothing, so the counter
    // must be static to be reachable from it.
    static int opens;
    opens = 0;
    dcf::sys.open = [](const char *path, int flags, mode_t mode) {
        ++opens;
        return ::open(path, flags, mode);
    };
    auto out = capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    EXPECT_EQ(out.out, outputLine(kTrack));
    ASSERT_NE(g_gpsnemafd, nullptr);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(GpsCloseNemaFile(), 0);

    // The counting open is taken out again before the second half, which replaces only the close.
    dcf::restoreSyscalls();
    capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    ASSERT_NE(g_gpsnemafd, nullptr);
    // The stream is really closed before the failure is reported, so nothing leaks. After any
    // fclose the pointer is unusable, which is why the global must become null even when EOF is
    // returned.
    dcf::sys.fclose = [](FILE *stream) {
        ::fclose(stream);
        return EOF;
    };
    EXPECT_EQ(GpsCloseNemaFile(), EOF);
    EXPECT_EQ(g_gpsnemafd, nullptr);
}

TEST_F(Gps, DeleteRemovesOnlyTheTrackFile) {
    const std::string besideVideo = "Normal/A/REC20240101-120000-5.TXT";
    dcftest::writeText(kTrackRel, "track");
    dcftest::writeText(besideVideo, "not a track");
    // A track of another video is left open, so the test can show that deletions do not disturb
    // it.
    capture([] { GpsCreateNemaFileName(0, 0, "/mnt/mmc/Normal/A/REC20240101-120100-9.mp4"); });
    FILE *stream = g_gpsnemafd;

    struct Case {
        const char *what;
        int db, cam;
        std::string video;
        std::string out;
    };
    // The order of the cases counts: the fourth removes the track, so the fifth, with the same
    // arguments, finds none and prints nothing. Refused paths and a missing track are equally
    // silent.
    const Case cases[] = {
        {"not a track path: the file beside the video stays", 0, 1, kVideo, ""},
        {"not a track path: the video's own path", 0, 0, kTrack, ""},
        {"bad camera", 0, 2, kVideo, ""},
        {"the track", 0, 0, kVideo, "rm [ " + kTrack + "] ret [0]\n"},
        {"no track left", 0, 0, kVideo, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto out = capture([&] { GpsDeleteFileByVideoFileName(c.db, c.cam, c.video.c_str()); });
        EXPECT_EQ(out.out + out.err, c.out);
    }
    EXPECT_FALSE(exists(kTrackRel));
    EXPECT_EQ(readText(besideVideo), "not a track");
    EXPECT_EQ(g_gpsnemafd, stream) << "deleting does not close the open track";
}

TEST_F(Gps, FailedRemovalIsReported) {
    dcftest::writeText(kTrackRel, "track");
    // With the folder read-only the unlink fails: the line is still printed, with -1, and the file
    // stays.
    dcftest::makeReadOnly("GPSdata");
    auto out = capture([] { GpsDeleteFileByVideoFileName(0, 0, kVideo.c_str()); });
    EXPECT_EQ(out.out, "rm [ " + kTrack + "] ret [-1]\n");
    EXPECT_TRUE(exists(kTrackRel));
}

TEST_F(Gps, ChangeByPrefixRenamesInsideTheGpsFolder) {
    const std::string sos = cardPath("GPSdata/SOS20240101-120000-5.TXT");
    const std::string mvLine = "mv  " + kTrack + " to " + sos + "\n";
    // One record serves all the cases, so the expected lines also depend on the call leaving its
    // path unchanged after a successful rename.
    DCF_FileInfo info = recordOf(kVideo);
    struct Case {
        const char *what;
        int srcDb, dstDb, cam;
        const char *setUp;  // "track", "both", "beside" or ""
        int ret;
        std::string out;
        bool trackAfter, sosAfter;
    };
    // The line is printed before the rename is attempted, so it does not mean success: with the
    // new name taken it appears and the result is still -1. When no track exists, or the ids or
    // path are refused, nothing is printed.
    const Case cases[] = {
        {"Normal to Event", 0, 1, 0, "track", 0, mvLine, false, true},
        {"same category onto itself", 0, 0, 0, "track", 0, "mv  " + kTrack + " to " + kTrack + "\n",
         true, false},
        {"no track file", 0, 1, 0, "", -1, "", false, false},
        {"new name taken: never replaced", 0, 1, 0, "both", -1, mvLine, true, true},
        {"not a track path", 0, 1, 1, "beside", -1, "", false, false},
        {"bad category", 0, 5, 0, "track", -1, "", true, false},
        {"bad camera", 0, 1, 2, "track", -1, "", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A successful case leaves its file under the new name, so all three names are cleared to
        // keep the cases independent.
        for (const char *f :
             {kTrackRel, "GPSdata/SOS20240101-120000-5.TXT", "Normal/A/REC20240101-120000-5.TXT"}) {
            dcftest::removeFile(f);
        }
        std::string setUp = c.setUp;
        if (setUp == "track" || setUp == "both") dcftest::writeText(kTrackRel, "rec");
        if (setUp == "both") dcftest::writeText("GPSdata/SOS20240101-120000-5.TXT", "sos");
        if (setUp == "beside") dcftest::writeText("Normal/A/REC20240101-120000-5.TXT", "txt");
        int ret = 0;
        auto out =
            capture([&] { ret = GpsChangeFileNameByPrefix(&info, c.srcDb, c.dstDb, c.cam); });
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(exists(kTrackRel), c.trackAfter);
        EXPECT_EQ(exists("GPSdata/SOS20240101-120000-5.TXT"), c.sosAfter);
        // Existence alone would not reveal a replaced file; the old content must still be there.
        if (setUp == "both") {
            EXPECT_EQ(readText("GPSdata/SOS20240101-120000-5.TXT"), "sos");
        }
        if (setUp == "beside") {
            EXPECT_EQ(readText("Normal/A/REC20240101-120000-5.TXT"), "txt");
        }
    }
    EXPECT_EQ(GpsChangeFileNameByPrefix(nullptr, 0, 1, 0), -1);
}

// This call moves the text lying beside the video and never the track in the GPS folder. Both
// names come from swapping "mp4" for "TXT", so a path without "mp4" on either side is refused.
TEST_F(Gps, MoveBesideTheVideo) {
    const std::string oldText = cardPath("Normal/A/REC20240101-120000-5.TXT");
    const std::string newVideo = cardPath("Event/A/SOS20240101-120000-5.mp4");
    const std::string newText = cardPath("Event/A/SOS20240101-120000-5.TXT");
    struct Case {
        const char *what;
        std::string from, to;
        bool besideExists;
        int ret;
        std::string out;
    };
    const Case cases[] = {
        {"text beside the video moves", kVideo, newVideo, true, 0,
         "mv " + oldText + " to " + newText + "\n"},
        {"only a track in the GPS folder", kVideo, newVideo, false, -1, ""},
        {"old path without mp4", oldText, newVideo, true, -1, ""},
        {"new path without mp4", kVideo, newText, true, -1, ""},
        {"new path off the card", kVideo, "/tmp/SOS20240101-120000-5.mp4", true, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dcftest::removeFile("Event/A/SOS20240101-120000-5.TXT");
        dcftest::removeFile("Normal/A/REC20240101-120000-5.TXT");
        // A track is present in every case, so it could be wrongly picked up when the text beside
        // the video is missing.
        dcftest::writeText(kTrackRel, "track");
        if (c.besideExists) dcftest::writeText("Normal/A/REC20240101-120000-5.TXT", "text");
        int ret = 0;
        auto out =
            capture([&] { ret = GpsMoveLastFilebyVidoeFileName(c.from.c_str(), c.to.c_str()); });
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(exists("Event/A/SOS20240101-120000-5.TXT"), c.ret == 0);
        // The old text remains only if it was there and the move failed; a success must leave it
        // under the new name alone.
        EXPECT_EQ(exists("Normal/A/REC20240101-120000-5.TXT"), c.besideExists && c.ret != 0);
        EXPECT_EQ(readText(kTrackRel), "track");
    }
    EXPECT_NE(::access("/tmp/SOS20240101-120000-5.TXT", F_OK), 0);

    // The new name taken: the line, -1, both files as they were.
    dcftest::writeText("Normal/A/REC20240101-120000-5.TXT", "old");
    // With both names present, the line is printed but the move must refuse to overwrite.
    dcftest::writeText("Event/A/SOS20240101-120000-5.TXT", "new");
    int ret = 0;
    auto out =
        capture([&] { ret = GpsMoveLastFilebyVidoeFileName(kVideo.c_str(), newVideo.c_str()); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out, "mv " + oldText + " to " + newText + "\n");
    EXPECT_EQ(readText("Event/A/SOS20240101-120000-5.TXT"), "new");
    EXPECT_EQ(GpsMoveLastFilebyVidoeFileName(nullptr, newVideo.c_str()), -1);
}

TEST_F(Gps, BadIdsTouchNothing) {
    capture([] { GpsCreateNemaFileName(0, 0, kVideo.c_str()); });
    FILE *stream = g_gpsnemafd;
    ASSERT_NE(stream, nullptr);
    // The pairs lie just outside the valid ids: -1 and 5 for the category, -1 and 2 for the
    // camera.
    const std::pair<int, int> bad[] = {{-1, 0}, {5, 0}, {0, -1}, {0, 2}};
    for (auto [db, cam] : bad) {
        auto out = capture([&] {
            GpsCreateNemaFileName(db, cam, kVideo.c_str());
            GpsDeleteFileByVideoFileName(db, cam, kVideo.c_str());
        });
        // Bad ids stop the call before its first line, unlike a refused path, which still prints
        // the "Output" line.
        EXPECT_EQ(out.out + out.err, "");
    }
    capture([] { GpsCreateNemaFileName(0, 0, nullptr); });
    // The earlier stream survives bad ids and a null video, whereas a create call that fails on
    // its path closes it.
    EXPECT_EQ(g_gpsnemafd, stream);
    EXPECT_TRUE(exists(kTrackRel));
}

}  // namespace
