// The event move: the newest recordings of the cameras of the latest video name go into another
// category under its prefix, with sub file, track file and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;

// Recordings of several moments are named from this one by adding or taking off seconds.
constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// Cuts the card root and its slash, since the card helpers take paths relative to the root. The
// path must lie under DCF_ROOT.
std::string relOf(const std::string &path) {
    return path.substr(std::string(DCF_ROOT).size() + 1);
}

// Replaces all occurrences. The search goes on behind the inserted text, so a replacement that
// contains the searched text is not replaced again. The searched text must not be empty, or the
// loop would not end.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Where a Normal path lands in Event.
std::string inEvent(const std::string &path) {
    // Normal/A/REC20240101-120000-6.mp4 becomes Event/A/SOS20240101-120000-6.mp4. It serves sub
    // files too, and for a track, whose path has no category folder, just the prefix changes.
    return replaced(replaced(path, "/Normal/", "/Event/"), "REC", "SOS");
}

// The track file of a video path.
std::string trackOf(const std::string &video) {
    // Takes what follows the last slash. Without a slash rfind gives npos, and npos + 1 is 0, so a
    // bare name is used whole. As the camera folder is dropped, the videos of both cameras lead to
    // the same track.
    std::string name = video.substr(video.rfind('/') + 1);
    return "GPSdata/" + name.substr(0, name.size() - 3) + "TXT";
}

// Builds the state a move starts from. The library remembers which cameras took part in the latest
// video name, and DCF_MoveLastFile works on those, so the order in which a test calls recorded()
// decides what will move.
class EventMoveTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        dcftest::layOutCard();
    }

    // A Normal recording of camera cam named for moment, written, registered and measured.
    std::string recorded(int cam, std::time_t moment, std::size_t bytes = 4096) {
        // The library picks the number, and a second camera named for the same moment gets the
        // name of the first. Naming also sets the latest video name, so a test that writes a file
        // and registers it without this call does not change which cameras move.
        char name[DCF_PATH_LEN];
        EXPECT_EQ(DCF_CreateFileName(0, cam, name, moment, "mp4"), 0);
        dcftest::writeFile(relOf(name), bytes);
        DCF_AddFile(0, cam, name);
        DCF_UpdateFileSizeByName(0, cam, name);
        return name;
    }

    // The sub file of the Normal recording of camera cam named for moment.
    std::string withSub(int cam, std::time_t moment) {
        // The recording has to be registered first, because the size is booked on its record. The
        // sub file gets a number of its own, not the video's.
        char buf[DCF_PATH_LEN] = {};
        EXPECT_EQ(DCF_CreateSubFileName(0, cam, buf, moment), 0);
        dcftest::writeFile(relOf(buf), 8192);
        DCF_UpdateSubFileSizeByName(0, cam, buf);
        return buf;
    }

    // A move takes bytes from one category and gives them to the other, so the sum for a camera
    // stays the same while each part changes.
    static uint64_t usedOfBoth(int cam) { return g_sDB[0].usedSize[cam] + g_sDB[1].usedSize[cam]; }
};

TEST_F(EventMoveTest, BothCamerasMoveAndTheTrackIsRenamedOnce) {
    // The older recording takes number 5 and the one at noon 6. Camera 1 is named for the same
    // second and so gets 6 as well, though its own counter was not set.
    g_sDB[0].nextIndex[0] = 5;
    std::string older = recorded(0, kNoon - 60);
    std::string a = recorded(0, kNoon);
    std::string b = recorded(1, kNoon);
    ASSERT_EQ(a, cardPath("Normal/A/REC20240101-120000-6.mp4"));
    ASSERT_EQ(b, cardPath("Normal/B/REC20240101-120000-6.mp4"));
    dcftest::writeText(trackOf(a), "$GPRMC\n");
    // Far from the 6 in the names, so that two things can be told apart: the moved files keep
    // their number, and the destination's next numbers still go up by one each, from 9 to 10 and
    // from 2 to 3.
    g_sDB[1].nextIndex[0] = 9;
    g_sDB[1].nextIndex[1] = 2;
    // The address is kept to show later that the move relinks this record instead of making a new
    // one.
    DCF_FileInfo *recordA = dcf::lastOf(g_QueueHead[0]);
    uint64_t used0 = usedOfBoth(0), used1 = usedOfBoth(1);
    int normalNext0 = g_sDB[0].nextIndex[0];

    auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
    // The order of the steps: the video of camera 0, then the track, then the video of camera 1.
    // The track line has two blanks after "mv" and appears once, as the shared track has already
    // moved when camera 1 has its turn.
    EXPECT_EQ(out.out, "mv " + a + " to " + inEvent(a) + "\n" + "mv  " + cardPath(trackOf(a)) +
                           " to " + cardPath(inEvent(trackOf(a))) + "\n" + "mv " + b + " to " +
                           inEvent(b) + "\n");
    EXPECT_EQ(inEvent(a), cardPath("Event/A/SOS20240101-120000-6.mp4"));  // number kept
    for (const std::string &p : {a, b}) {
        EXPECT_FALSE(exists(relOf(p)));
        EXPECT_TRUE(exists(relOf(inEvent(p))));
    }
    EXPECT_FALSE(exists(trackOf(a)));
    EXPECT_TRUE(exists(inEvent(trackOf(a))));

    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{older});
    EXPECT_TRUE(dcftest::recordPaths(0, 1).empty());
    EXPECT_EQ(dcftest::recordPaths(1, 0), std::vector<std::string>{inEvent(a)});
    EXPECT_EQ(dcftest::recordPaths(1, 1), std::vector<std::string>{inEvent(b)});
    EXPECT_EQ(dcf::lastOf(g_QueueHead[2]), recordA);  // the same record, relinked
    EXPECT_EQ(recordA->index, 6);

    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_EQ(g_sDB[0].fileCount[1], 0);
    EXPECT_EQ(g_sDB[1].fileCount[0], 1);
    EXPECT_EQ(g_sDB[1].fileCount[1], 1);
    EXPECT_EQ(g_sDB[1].nextIndex[0], 10);
    EXPECT_EQ(g_sDB[1].nextIndex[1], 3);
    // The source gives out no number in a move, so its next number is untouched.
    EXPECT_EQ(g_sDB[0].nextIndex[0], normalNext0);
    EXPECT_EQ(g_sDB[1].usedSize[0], recordA->size);
    EXPECT_EQ(usedOfBoth(0), used0);
    EXPECT_EQ(usedOfBoth(1), used1);
}

// The latest name was made for camera 1 alone, so camera 0 stays although it has a recording. The
// track follows camera 1 here, because no camera 0 video shares its name.
TEST_F(EventMoveTest, CameraOneAloneMovesWithItsOwnTrack) {
    std::string a = recorded(0, kNoon - 60);
    std::string b = recorded(1, kNoon);  // camera 1 first in its second: a name of its own
    dcftest::writeText(trackOf(a), "a");
    dcftest::writeText(trackOf(b), "b");
    auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
    EXPECT_EQ(out.out, "mv " + b + " to " + inEvent(b) + "\n" + "mv  " + cardPath(trackOf(b)) +
                           " to " + cardPath(inEvent(trackOf(b))) + "\n");
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{a});
    EXPECT_EQ(dcftest::recordPaths(1, 1), std::vector<std::string>{inEvent(b)});
    EXPECT_TRUE(exists(relOf(a)));
    EXPECT_TRUE(exists(trackOf(a)));
    EXPECT_EQ(dcftest::readText(inEvent(trackOf(b))), "b");
}

TEST_F(EventMoveTest, RefusalsAndNothingToDo) {
    struct Case {
        const char *what;
        int src, dst, cams;
        int formatFreeDb;  // -1: none
        const char *line;
    };
    // The format-free check comes before the camera count: the third row has no cameras to move
    // and still gets the line. Ids out of range and camera counts of 0 or less end the call
    // silently.
    const Case cases[] = {
        {"no cameras", 0, 1, 0, -1, ""},
        {"negative cameras", 0, 1, -1, -1, ""},
        {"format-free source, no cameras", 0, 1, 0, 0,
         "DCF move file NOT support format free now\n"},
        {"format-free destination", 0, 4, 2, 4, "DCF move file NOT support format free now\n"},
        {"source id out of range", -1, 1, 2, -1, ""},
        {"destination id out of range", 0, 5, 2, -1, ""},
    };
    std::string a = recorded(0, kNoon);
    std::string b = recorded(1, kNoon);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Switched on around the call alone. The recordings above are made in the ordinary way,
        // and the next case must not find the flag still set.
        if (c.formatFreeDb >= 0) g_sDB[c.formatFreeDb].formatFree = 1;
        auto out = capture([&] { DCF_MoveLastFile(c.src, c.dst, c.cams); });
        if (c.formatFreeDb >= 0) g_sDB[c.formatFreeDb].formatFree = 0;
        EXPECT_EQ(out.out, c.line);
        EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{a});
        EXPECT_EQ(dcftest::recordPaths(0, 1), std::vector<std::string>{b});
        EXPECT_TRUE(exists(relOf(a)));
    }
}

// The rule is applied camera by camera. Camera 0 keeps no sub files in either category and moves;
// camera 1 keeps them in Normal but not in Event, so its recording stays and the line says why.
TEST_F(EventMoveTest, SubFilesOnlyIntoACategoryThatKeepsThem) {
    g_sDB[0].subFileEnable[1] = 1;
    dcftest::layOutCard();
    std::string a = recorded(0, kNoon);
    std::string b = recorded(1, kNoon);
    auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
    EXPECT_EQ(out.out, "mv " + a + " to " + inEvent(a) +
                           "\nDCF move file ONLY support both enable sub file DB\n");
    EXPECT_EQ(dcftest::recordPaths(1, 0), std::vector<std::string>{inEvent(a)});
    EXPECT_EQ(dcftest::recordPaths(0, 1), std::vector<std::string>{b});
    EXPECT_TRUE(exists(relOf(b)));
}

TEST_F(EventMoveTest, EmptySourceListIsSkipped) {
    std::string a = recorded(0, kNoon);
    char name[DCF_PATH_LEN];
    // Camera 1 thereby belongs to the latest name while its list is empty. The move has to pass
    // over it without a line and without using a number in Event.
    ASSERT_EQ(DCF_CreateFileName(0, 1, name, kNoon, "mp4"), 0);  // named, never registered
    auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
    EXPECT_EQ(out.out, "mv " + a + " to " + inEvent(a) + "\n");
    EXPECT_TRUE(dcftest::recordPaths(1, 1).empty());
    EXPECT_EQ(g_sDB[1].nextIndex[1], 0);
}

TEST_F(EventMoveTest, SubFileMovesWithItsRecording) {
    g_sDB[0].subFileEnable[0] = g_sDB[1].subFileEnable[0] = 1;
    dcftest::layOutCard();
    std::string a = recorded(0, kNoon);
    std::string sub = withSub(0, kNoon);
    // The sub file shares the time of its video and lies in a folder beside the camera's own, with
    // its own name kept in the record as subPath.
    ASSERT_EQ(sub, cardPath("Normal/.s_A/REC20240101-120000-0.mp4"));
    DCF_FileInfo *record = dcf::lastOf(g_QueueHead[0]);
    auto out = capture([] { DCF_MoveLastFile(0, 1, 1); });
    const std::string newSub = cardPath("Event/.s_A/SOS20240101-120000-0.mp4");
    EXPECT_EQ(out.out,
              "mv " + a + " to " + inEvent(a) + "\nmv sub " + sub + " to " + newSub + "\n");
    EXPECT_EQ(std::string(record->path), inEvent(a));
    EXPECT_EQ(std::string(record->subPath), newSub);
    EXPECT_TRUE(exists(relOf(newSub)));
    EXPECT_FALSE(exists(relOf(sub)));
    EXPECT_EQ(g_sDB[0].usedSize[0], 0u);
    // Both sizes arrive in Event, and Normal is back at 0. The first one is widened to 64 bits so
    // that the sum is not formed in 32 bits.
    EXPECT_EQ(g_sDB[1].usedSize[0], uint64_t{record->size} + record->subSize);
}

// Each file is renamed to its own name, which leaves it as it is. The record leaves its list and
// returns to it, so count and bytes come out even, but the destination step still adds one to the
// next number.
TEST_F(EventMoveTest, MoveWithinOneCategoryKeepsEverythingButTheNextNumber) {
    std::string a = recorded(0, kNoon);
    std::string b = recorded(1, kNoon);
    int next0 = g_sDB[0].nextIndex[0], next1 = g_sDB[0].nextIndex[1];
    uint64_t used0 = g_sDB[0].usedSize[0];
    auto out = capture([] { DCF_MoveLastFile(0, 0, 2); });
    EXPECT_EQ(out.out, "mv " + a + " to " + a + "\nmv " + b + " to " + b + "\n");
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{a});
    EXPECT_EQ(dcftest::recordPaths(0, 1), std::vector<std::string>{b});
    EXPECT_TRUE(exists(relOf(a)));
    EXPECT_EQ(g_sDB[0].fileCount[0], 1);
    EXPECT_EQ(g_sDB[0].usedSize[0], used0);
    EXPECT_EQ(g_sDB[0].nextIndex[0], next0 + 1);
    EXPECT_EQ(g_sDB[0].nextIndex[1], next1 + 1);
}

// The destination's next number is held at INT_MAX, never carried past it.
TEST_F(EventMoveTest, DestinationWithoutNumbersLeftKeepsItsNextNumber) {
    // 2147483646 is INT_MAX - 1, so the mount sets the next number to INT_MAX. The move would add
    // one more, which a signed int cannot hold.
    dcftest::writeFile("Event/A/SOS20240101-115900-2147483646.mp4", 4096);
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    ASSERT_EQ(g_sDB[1].nextIndex[0], INT_MAX);
    std::string a = recorded(0, kNoon);
    capture([] { DCF_MoveLastFile(0, 1, 1); });
    EXPECT_TRUE(exists(relOf(inEvent(a))));
    // One recording found by the mount and one moved in: the move itself is not refused for lack
    // of numbers, since the video keeps its own.
    EXPECT_EQ(g_sDB[1].fileCount[0], 2);
    EXPECT_EQ(g_sDB[1].nextIndex[0], INT_MAX);
}

TEST_F(EventMoveTest, RecordingThatCannotMoveStaysWhereItIs) {
    // 44 characters. With "Event/", a slash and the 24 of the file name that makes 75 even without
    // the card root, well past the limit of 63. Being static, it can be used in the lambda below
    // without a capture and outlives the case.
    static const char *kLongCam = "A-camera-folder-name-long-enough-to-overflow";
    struct Case {
        const char *what;
        std::function<void(const std::string &a)> fault;
    };
    const Case cases[] = {
        {"read-only source folder", [](const std::string &) { dcftest::makeReadOnly("Normal/A"); }},
        {"destination name taken",
         [](const std::string &a) { dcftest::writeText(relOf(inEvent(a)), "other"); }},
        {"file removed behind the catalogue's back",
         [](const std::string &a) { dcftest::removeFile(relOf(a)); }},
        {"new path longer than 63 characters",
         [](const std::string &) { g_sDB[1].camName[0] = kLongCam; }},
    };
    int round = 0;
    // In each case the main file of camera 0 cannot be renamed. Sub file, track, record and
    // counters then have to stay exactly as they were, and the move has to go on to camera 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        // The last case changes a camera name in the table, so the table is restored before the
        // card is made anew. The second layOutCard further down is there because the sub file
        // flags are set after the first.
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        dcftest::layOutCard();
        g_sDB[0].subFileEnable[0] = g_sDB[1].subFileEnable[0] = 1;
        dcftest::layOutCard();
        std::time_t moment = kNoon + ++round;
        std::string a = recorded(0, moment);
        std::string sub = withSub(0, moment);
        std::string b = recorded(1, moment);
        dcftest::writeText(trackOf(a), "track");
        // A copy of the record itself, since the pointer would show whatever the move wrote into
        // it.
        DCF_FileInfo before = *dcf::lastOf(g_QueueHead[0]);
        DCF_DbInfo normal = g_sDB[0], event = g_sDB[1];
        c.fault(a);
        std::string target = inEvent(a);
        // Compares the pointers, which is enough to recognise the case that put kLongCam into the
        // table. The expected line then names the long folder.
        if (g_sDB[1].camName[0] == kLongCam)
            target = replaced(target, "Event/A/", "Event/" + std::string(kLongCam) + "/");

        auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
        // The line for camera 0 is printed with the target name even though the rename does not
        // succeed. No sub file or track line follows it, which shows that those steps were not
        // begun.
        EXPECT_EQ(out.out, "mv " + a + " to " + target + "\nmv " + b + " to " + inEvent(b) + "\n");
        // Camera 0: record, files, track and counters as they were.
        const DCF_FileInfo *after = dcf::lastOf(g_QueueHead[0]);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(std::string(after->path), before.path);
        EXPECT_EQ(std::string(after->subPath), before.subPath);
        EXPECT_EQ(after->size, before.size);
        EXPECT_EQ(after->subSize, before.subSize);
        EXPECT_TRUE(dcftest::recordPaths(1, 0).empty());
        EXPECT_EQ(g_sDB[0].fileCount[0], normal.fileCount[0]);
        EXPECT_EQ(g_sDB[0].usedSize[0], normal.usedSize[0]);
        EXPECT_EQ(g_sDB[1].fileCount[0], event.fileCount[0]);
        EXPECT_EQ(g_sDB[1].usedSize[0], event.usedSize[0]);
        EXPECT_EQ(g_sDB[1].nextIndex[0], event.nextIndex[0]);
        EXPECT_TRUE(exists(relOf(sub)));
        EXPECT_TRUE(exists(trackOf(a)));
        EXPECT_FALSE(exists(inEvent(trackOf(a))));
        // The rename must not replace a file that already has the name. Where one exists, it is
        // the one the case put there, and its text has to be intact.
        if (exists(relOf(inEvent(a)))) {
            EXPECT_EQ(dcftest::readText(relOf(inEvent(a))), "other");
        }
        // Camera 1 went on.
        EXPECT_EQ(dcftest::recordPaths(1, 1), std::vector<std::string>{inEvent(b)});
        EXPECT_TRUE(exists(relOf(inEvent(b))));
    }
}

// A track that cannot take the new prefix (its new name taken) keeps its video: the recording
// is renamed back and stays where it was, in the catalogue and on the card; the other camera
// goes on.
TEST_F(EventMoveTest, RecordingWhoseTrackCannotFollowStaysWithIt) {
    std::string a = recorded(0, kNoon);
    std::string b = recorded(1, kNoon);
    // Both track names are occupied before the move, with different texts, so the checks can tell
    // the two files apart and show that neither was overwritten.
    dcftest::writeText(trackOf(a), "track");
    dcftest::writeText(inEvent(trackOf(a)), "other");
    DCF_DbInfo normal = g_sDB[0], event = g_sDB[1];

    auto out = capture([] { DCF_MoveLastFile(0, 1, 2); });
    // Four steps: the video goes out, the track cannot follow, the video comes back, and camera 1
    // moves. Camera 1's video has the same name as the track, but the track is not tried again for
    // it.
    EXPECT_EQ(out.out, "mv " + a + " to " + inEvent(a) + "\nmv  " + cardPath(trackOf(a)) + " to " +
                           cardPath(inEvent(trackOf(a))) + "\nmv " + inEvent(a) + " to " + a +
                           "\nmv " + b + " to " + inEvent(b) + "\n");
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{a});
    EXPECT_TRUE(dcftest::recordPaths(1, 0).empty());
    EXPECT_TRUE(exists(relOf(a)));
    EXPECT_FALSE(exists(relOf(inEvent(a))));
    EXPECT_EQ(dcftest::readText(trackOf(a)), "track");
    EXPECT_EQ(dcftest::readText(inEvent(trackOf(a))), "other");
    EXPECT_EQ(g_sDB[0].fileCount[0], normal.fileCount[0]);
    EXPECT_EQ(g_sDB[0].usedSize[0], normal.usedSize[0]);
    EXPECT_EQ(g_sDB[1].fileCount[0], event.fileCount[0]);
    EXPECT_EQ(g_sDB[1].nextIndex[0], event.nextIndex[0]);
    EXPECT_EQ(dcftest::recordPaths(1, 1), std::vector<std::string>{inEvent(b)});
}

// Unlike a track that cannot follow, a sub file that cannot move does not undo the move of its
// video. The record goes to Event and its subPath keeps the old place, so the sub file can still
// be reached from it.
TEST_F(EventMoveTest, SubFileThatCannotMoveIsStillNamedWhereItIs) {
    struct Case {
        const char *what;
        std::function<void(const std::string &sub)> fault;
    };
    const Case cases[] = {
        {"read-only destination sub folder",
         [](const std::string &) { dcftest::makeReadOnly("Event/.s_A"); }},
        {"destination sub name taken",
         [](const std::string &sub) { dcftest::writeText(relOf(inEvent(sub)), "other"); }},
        {"sub file removed behind the catalogue's back",
         [](const std::string &sub) { dcftest::removeFile(relOf(sub)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        g_sDB[0].subFileEnable[0] = g_sDB[1].subFileEnable[0] = 1;
        dcftest::layOutCard();
        std::string a = recorded(0, kNoon);
        std::string sub = withSub(0, kNoon);
        DCF_FileInfo *record = dcf::lastOf(g_QueueHead[0]);
        // Video and sub file together. The size of both passes to Event even though the sub file
        // stays in Normal, because the counter follows the record and not the folder.
        uint64_t moved = uint64_t{record->size} + record->subSize;
        c.fault(sub);
        std::string newSub = replaced(replaced(sub, "/Normal/", "/Event/"), "REC", "SOS");

        auto out = capture([] { DCF_MoveLastFile(0, 1, 1); });
        EXPECT_EQ(out.out,
                  "mv " + a + " to " + inEvent(a) + "\nmv sub " + sub + " to " + newSub + "\n");
        EXPECT_EQ(std::string(record->path), inEvent(a));
        EXPECT_TRUE(exists(relOf(inEvent(a))));
        EXPECT_EQ(std::string(record->subPath), sub);
        if (exists(relOf(newSub))) {
            EXPECT_EQ(dcftest::readText(relOf(newSub)), "other");
        }
        EXPECT_EQ(g_sDB[0].usedSize[0], 0u);
        EXPECT_EQ(g_sDB[1].usedSize[0], moved);
    }
}

// The card's writeback and the renames of a move, in the order they happened.
std::vector<std::string> g_cardSteps;

// Replaces the calls with ones that log a step and then make the real call, so the move still
// works on the card. The exception is sync, which is logged and not passed on; no expected list
// contains it.
void recordCardSteps() {
    g_cardSteps.clear();
    dcf::sys.sync = [] { g_cardSteps.push_back("sync of every file system"); };
    dcf::sys.syncfs = [](int fd) {
        // syncfs gets just a descriptor, so its file system is found by comparing the device
        // number with that of the card's root. A failed stat counts as elsewhere and makes the
        // test fail.
        struct stat at {
        }, card{};
        bool onCard = ::fstat(fd, &at) == 0 && ::stat(cardPath("").c_str(), &card) == 0 &&
                      at.st_dev == card.st_dev;
        g_cardSteps.push_back(onCard ? "sync" : "syncfs elsewhere");
        return ::syncfs(fd);
    };
    dcf::sys.fsync = [](int fd) {
        g_cardSteps.push_back("fsync");
        return ::fsync(fd);
    };
    dcf::sys.renameat2 = [](int oldDir, const char *oldPath, int newDir, const char *newPath,
                            unsigned flags) {
        std::string name = oldPath;
        // Logs the last part of the old name, without folders. A video and its sub file can
        // therefore show as the same step.
        g_cardSteps.push_back("rename " + name.substr(name.rfind('/') + 1));
        return renameat2(oldDir, oldPath, newDir, newPath, flags);
    };
}

// A move writes the card back (its own file system, never every one of the machine) before its
// first rename, so that only the renamed entries are left to write back, each renamed file's
// entry on its own after its rename, and the card once more after its last, before it returns;
// a move that renames nothing leaves the card alone.
TEST_F(EventMoveTest, RenamesAreWrittenBackBeforeTheMoveReturns) {
    g_sDB[0].subFileEnable[0] = g_sDB[1].subFileEnable[0] = 1;
    g_sDB[0].subFileEnable[1] = 1;  // camera B's move is refused: its destination has no sub folder
    dcftest::layOutCard();
    std::string a = recorded(0, kNoon);
    withSub(0, kNoon);
    recorded(1, kNoon);
    dcftest::writeText(trackOf(a), "");
    const std::string name = a.substr(a.rfind('/') + 1);
    const std::string track = name.substr(0, name.size() - 3) + "TXT";

    recordCardSteps();
    capture([] { DCF_MoveLastFile(0, 1, 2); });
    // Video, track and sub file in this order, each rename followed by its own fsync, between one
    // sync at the start and one at the end. The third rename shows the video's name again because
    // both files have number 0. Camera 1 leaves no step.
    EXPECT_EQ(g_cardSteps,
              (std::vector<std::string>{"sync", "rename " + name, "fsync", "rename " + track,
                                        "fsync", "rename " + name, "fsync", "sync"}));

    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::vector<std::string> steps;
    };
    // The cases build on each other: the move above emptied camera 0's list, so the first finds
    // nothing. The second puts a recording there by hand and occupies its name in Event. The card
    // is then written back once before the rename, and as that fails, neither an fsync nor the
    // closing sync follows.
    const Case cases[] = {
        {"nothing to move", [] {}, {}},
        {"the rename fails",
         [] {
             dcftest::writeFile("Normal/A/REC20240101-115900-2.mp4", 0);
             DCF_AddFile(0, 0, cardPath("Normal/A/REC20240101-115900-2.mp4").c_str());
             dcftest::writeFile("Event/A/SOS20240101-115900-2.mp4", 0);
         },
         {"sync", "rename REC20240101-115900-2.mp4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The real calls are back while the case is prepared, so the files it writes leave no
        // steps in the log.
        dcf::restoreSyscalls();
        c.prepare();
        recordCardSteps();
        capture([] { DCF_MoveLastFile(0, 1, 1); });
        EXPECT_EQ(g_cardSteps, c.steps);
    }
}

// A sub file measured in a category that keeps none stays counted there when its recording
// moves; a category with sub files that later takes it off (a deletion, a second move) must not
// wrap its usedSize below 0 to nearly 2^64, which would make the card look full for good.
TEST_F(EventMoveTest, SubFileCountedElsewhereNeverWrapsUsedSize) {
    struct Case {
        const char *what;
        std::function<void()> takeOff;
    };
    // Event holds 4096 after the move, but the record says 4096 + 8192 = 12288. Taking that off as
    // it stands would give 2^64 - 8192, so the counter has to stop at 0. A deletion and a second
    // move each take off the record's sizes and are tried in turn.
    const Case cases[] = {
        {"deleted from Event", [] { capture([] { DCF_DeleteFileFromTailByIdx(1, 0, 0); }); }},
        {"moved on to Parking", [] { capture([] { DCF_MoveLastFile(1, 4, 1); }); }},
    };
    std::time_t moment = kNoon;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        // Normal is left without sub files, so the 8192 bytes are counted there and the move does
        // not carry them over. Event and Parking do keep sub files and therefore include subSize
        // when a record leaves.
        g_sDB[1].subFileEnable[0] = g_sDB[4].subFileEnable[0] = 1;
        recorded(0, moment, 4096);
        withSub(0, moment);  // 8192 bytes, counted in Normal
        // The card is not made anew between the cases, so the second one gets a name a minute
        // later.
        moment += 60;
        capture([] { DCF_MoveLastFile(0, 1, 1); });
        ASSERT_EQ(g_sDB[1].usedSize[0], 4096u);
        c.takeOff();
        EXPECT_EQ(g_sDB[1].usedSize[0], 0u);
    }
}

TEST_F(EventMoveTest, NameHandedOutBeforeTheMoveShowsTheNewName) {
    std::string a = recorded(0, kNoon);
    // The pointer leads into the record. A move writes the new path into the same place and
    // relinks the record, so the caller's pointer stays valid and shows the new name; the last
    // check compares the addresses, not the texts.
    char *held = DCF_GetFileNameFromTailByIdx(0, 0, 0);
    capture([] { DCF_MoveLastFile(0, 1, 1); });
    EXPECT_EQ(std::string(held), inEvent(a));
    EXPECT_EQ(DCF_GetFileNameFromTailByIdx(1, 0, 0), held);
}

// Run by hand on a Release build: --gtest_also_run_disabled_tests --gtest_filter='*Timing*'.
// The move of a clip pair with sub files and track, as a recorder makes it after each pair.
TEST_F(EventMoveTest, DISABLED_TimingOfAPairMove) {
    constexpr int kMoves = 200;
    for (int db : {0, 1}) g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = 1;
    dcftest::layOutCard();
    std::vector<double> ms;
    for (int i = 0; i < kMoves; ++i) {
        // One minute apart, so each pair has a name and a track of its own and does not run into
        // files moved before.
        std::time_t moment = kNoon + 60 * i;
        std::string a = recorded(0, moment);
        recorded(1, moment);
        withSub(0, moment);
        withSub(1, moment);
        dcftest::writeText(trackOf(a), "$GPRMC\r\n");
        // The clock starts after the files are written and registered, so their cost stays out.
        // The cost of capturing the output is included.
        auto start = std::chrono::steady_clock::now();
        capture([] { DCF_MoveLastFile(0, 1, 2); });
        auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    // Sorted so that the median and the 90th percentile can be read by position: with 200 moves
    // these are the entries 100 and 180, counted from 0.
    std::sort(ms.begin(), ms.end());
    EXPECT_EQ(g_sDB[1].fileCount[0], kMoves);
    std::printf(
        "DCF_MoveLastFile of a pair with sub files and track: median %.3f ms, "
        "90th percentile %.3f ms (%d moves)\n",
        ms[ms.size() / 2], ms[ms.size() * 9 / 10], kMoves);
}

}  // namespace
