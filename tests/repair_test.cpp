// The repair of a card whose layout the mount refuses: what it puts back, what it takes out, what
// it refuses, and that every recording, sub file, slot file and track stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DCF.h"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::removeFile;
using dcftest::writeFile;

// Recording, sub file and track share the stem REC20240101-120000-1 and differ only in folder and
// extension; camera B has a recording under the same name, so a check that looks at names without
// folders would mix them up.
const std::string kNormalA = "Normal/A/REC20240101-120000-1.mp4";
const std::string kNormalSub = "Normal/.s_A/REC20240101-120000-1.mp4";
const std::string kNormalB = "Normal/B/REC20240101-120000-1.mp4";
const std::string kTrack = "GPSdata/REC20240101-120000-1.TXT";
const std::string kParked = "Parking/A/PAR20240101-110000-2.mp4";

// The lines of the repair, for paths below the card root.
std::string made(const std::string &rel) {
    // The result is fixed at 0 because no case expects a failing mkdir; created() takes it as a
    // parameter for the read-only card.
    return "mkdir [" + cardPath(rel) + "] ret [0]\n";
}
std::string created(const std::string &rel, int ret = 0) {
    return "create [" + cardPath(rel) + "] ret [" + std::to_string(ret) + "]\n";
}
std::string refused(const std::string &rel, const std::string &why) {
    return "Can't Repair [" + cardPath(rel) + "]: " + why + "\n";
}

void removeTree(const std::string &rel) {
    std::filesystem::remove_all(cardPath(rel));
}

// A link to the recording kNormalA under another recording name of its folder.
const std::string kLinkToNormalA = "Normal/A/REC20240101-120002-10.mp4";

// True when the status call names the card entry rel.
bool statusOf(const std::string &rel, int dirFd, const char *name) {
    char folder[PATH_MAX] = {};
    std::string fdLink = "/proc/self/fd/" + std::to_string(dirFd);
    bool inFolder = readlink(fdLink.c_str(), folder, sizeof folder - 1) > 0 &&
                    cardPath(rel) == std::string(folder) + "/" + name;
    return inFolder || cardPath(rel) == name;
}

// fstatat() failing with EIO for the recording kNormalB, and through the link kLinkToNormalA
// (the link itself gives its status), the real call for anything else.
int unreadableNormalB(int dirFd, const char *name, struct stat *st, int flags) {
    if (statusOf(kNormalB, dirFd, name) ||
        ((flags & AT_SYMLINK_NOFOLLOW) == 0 && statusOf(kLinkToNormalA, dirFd, name))) {
        errno = EIO;
        return -1;
    }
    return ::fstatat(dirFd, name, st, flags);
}

// The card is built by prepareCard() and not by a SetUp(), because one test runs through many
// damaged cards and needs a fresh one for each.
class RepairTest : public dcftest::CardTest {
  protected:
    // A card of Normal with sub files for camera A, format-free Parking, every other category
    // plain: recordings, a sub file, slot files and a track.
    void prepareCard() {
        // The previous row may have ended with a mounted card, so its catalogue is dropped before
        // a new card takes its place.
        DCF_UnMount();
        dcftest::enterVirtualCard();
        // g_sDB is global and keeps the settings of earlier use. The defaults come back first,
        // then this card's settings, and only then the layout, which has to match them: the sound
        // card must give the repair nothing to do.
        dcftest::restoreDefaultTable();
        g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
        g_sDB[DCF_DB_PARKING].formatFree = 1;
        g_sDB[DCF_DB_PARKING].freeFileSize[0] = g_sDB[DCF_DB_PARKING].freeFileSize[1] = 4096;
        dcftest::layOutCard();
        writeFile(kNormalA, 8192);
        writeFile(kNormalSub, 4096);
        // Mode 0444 puts a recording without write permission on the card, which the repair has to
        // leave alone like the others.
        writeFile(kNormalB, 8192, 0444);
        dcftest::writeText(kTrack, "$GPRMC\n");
        // Camera A gets one slot and camera B two. They lie beside the recordings but must not
        // show up in the list of recordings after the mount.
        for (const char *slot : {"Parking/A/.FREE0", "Parking/B/.FREE0", "Parking/B/.FREE1"}) {
            writeFile(slot, 4096);
        }
        writeFile(kParked, 4096);
    }
};

// A table of damaged cards. A mended card mounts, keeps every entry it had (but the links taken
// out) and a second repair finds nothing to do; a refused card is left exactly as it was.
TEST_F(RepairTest, MendsWhatTheLayoutLostAndRefusesWhatItCannotMend) {
    struct Case {
        const char *what;
        std::function<void()> damage;
        int result;
        std::string out;
        std::vector<std::string> removed = {};  // entries the repair takes out
        int cams = 2;
        bool unreadable = false;  // the card cannot give the status of kNormalB
        bool needsLinks = false;  // FAT cards hold no symbolic links
    };
    const Case cases[] = {
        {"sound card", [] {}, 0, ""},
        {"lost marker", [] { removeFile("Event/.kaldo.format"); }, 0,
         created("Event/.kaldo.format")},
        {"lost format-free marker", [] { removeFile("Parking/.kaldo.formatfree"); }, 0,
         created("Parking/.kaldo.formatfree")},
        {"lost camera folder", [] { removeTree("Photo/B"); }, 0, made("Photo/B")},
        {"camera folder that one camera does not use", [] { removeTree("Photo/B"); }, 0, "", {}, 1},
        {"lost sub folder", [] { removeTree("Normal/.s_A"); }, 0, made("Normal/.s_A")},
        {"lost GPS folder", [] { removeTree("GPSdata"); }, 0, made("GPSdata")},
        {"lost category", [] { removeTree("Photo"); }, 0,
         made("Photo") + created("Photo/.kaldo.format") + made("Photo/A") + made("Photo/B")},
        {"several pieces lost, mended in the format's order",
         [] {
             removeTree("GPSdata");
             removeFile("Parking/.kaldo.formatfree");
             removeTree("Event/A");
         },
         0, made("Event/A") + created("Parking/.kaldo.formatfree") + made("GPSdata")},
        {"link that points nowhere under a recording name",
         [] { dcftest::makeSymlink("nowhere", "Normal/B/REC20240101-120001-9.mp4"); },
         0,
         "rm link [" + cardPath("Normal/B/REC20240101-120001-9.mp4") + "] ret [0]\n",
         {"/Normal/B/REC20240101-120001-9.mp4"},
         2,
         false,
         true},
        {"link to itself under a recording name",
         [] {
             dcftest::makeSymlink("PAR20240101-110001-3.mp4", "Parking/B/PAR20240101-110001-3.mp4");
         },
         0,
         "rm link [" + cardPath("Parking/B/PAR20240101-110001-3.mp4") + "] ret [0]\n",
         {"/Parking/B/PAR20240101-110001-3.mp4"},
         2,
         false,
         true},
        {"link to a recording whose status through the link fails",
         [] { dcftest::makeSymlink("REC20240101-120000-1.mp4", kLinkToNormalA); },
         -1,
         refused(kLinkToNormalA, "Input/output error, the file system needs its check") +
             refused(kNormalB, "Input/output error, the file system needs its check"),
         {},
         2,
         true,
         true},
        {"slot file in a category the configuration calls plain",
         [] {
             removeFile("Event/.kaldo.format");
             writeFile("Event/A/.FREE0", 4096);
             removeTree("GPSdata");
         },
         -1,
         refused("Event/A/.FREE0", "a slot file in a category that the configuration calls plain")},
        {"the other mode's marker",
         [] {
             removeFile("Event/.kaldo.format");
             writeFile("Event/.kaldo.formatfree");
             removeTree("Photo/B");
         },
         -1,
         refused("Event/.kaldo.formatfree",
                 "the marker of the other mode: the configuration does not fit the card")},
        {"a file where a folder belongs",
         [] {
             removeTree("Photo/A");
             writeFile("Photo/A", 4096);
         },
         -1, refused("Photo/A", "not a folder")},
        {"an entry whose status the card cannot give",
         [] { removeFile("Event/.kaldo.format"); },
         -1,
         refused(kNormalB, "Input/output error, the file system needs its check"),
         {},
         2,
         true},
        {"blank card",
         [] {
             for (const char *folder : {"Normal", "Event", "Photo", "Parking", "GPSdata"}) {
                 removeTree(folder);
             }
         },
         -2, ""},
        {"read-only card",
         [] {
             removeFile("Event/.kaldo.format");
             dcftest::makeReadOnly("");
         },
         -1, created("Event/.kaldo.format", -1)},
    };
    for (const Case &c : cases) {
        if (c.needsLinks && dcftest::cardIsFat()) continue;
        SCOPED_TRACE(c.what);
        prepareCard();
        c.damage();
        const auto before = dcftest::treeOf(cardPath(""));
        if (c.unreadable) dcf::sys.fstatat = unreadableNormalB;
        int ret = 99;
        auto out = capture([&] { ret = DCF_Repair(c.cams); });
        dcf::restoreSyscalls();
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(out.out + out.err, c.out);
        const auto after = dcftest::treeOf(cardPath(""));
        if (ret != 0) {
            EXPECT_EQ(after, before) << "a refused or blank card is left as it was";
            continue;
        }
        const auto afterFiles = dcftest::filesOf(cardPath(""));
        for (const auto &[path, what] : before) {
            bool takenOut = std::find(c.removed.begin(), c.removed.end(), path) != c.removed.end();
            EXPECT_EQ(after.count(path), takenOut ? 0u : 1u) << path;
            // A folder that gained a mended piece changes; every file and link stays as it was.
            if (!takenOut && afterFiles.count(path) != 0) {
                EXPECT_EQ(afterFiles.at(path), what) << path;
            }
        }
        out = capture([&] { ret = DCF_Repair(c.cams); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(out.out, "") << "a mended card is sound";
        capture([&] { ret = DCF_Mount(c.cams); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(dcftest::recordPaths(DCF_DB_NORMAL, 0),
                  std::vector<std::string>{cardPath(kNormalA)});
        EXPECT_EQ(dcftest::recordPaths(DCF_DB_PARKING, 0),
                  std::vector<std::string>{cardPath(kParked)});
    }
}

// The creations that a format made so far: a power cut after the n-th leaves every earlier one,
// written back in order, and none of the later ones (each step fails with EIO from there on).
int g_creationsLeft = 0;
int g_creations = 0;
bool creationAllowed() {
    ++g_creations;
    if (g_creationsLeft == 0) {
        errno = EIO;
        return false;
    }
    if (g_creationsLeft > 0) --g_creationsLeft;
    return true;
}
int mkdirUntilCut(const char *path, mode_t mode) {
    return creationAllowed() ? ::mkdir(path, mode) : -1;
}
int openUntilCut(const char *path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && !creationAllowed()) return -1;
    return ::open(path, flags, mode);
}

// The card's capacity as the recorder hands it to DCF_Format.
int64_t capacity() {
    struct statfs st {};
    EXPECT_EQ(statfs(cardPath("").c_str(), &st), 0);
    return static_cast<int64_t>(st.f_blocks) * st.f_frsize;
}

// Every path on the card, folders included.
std::vector<std::string> pathsOnCard() {
    std::vector<std::string> paths;
    for (const auto &[path, what] : dcftest::treeOf(cardPath(""))) paths.push_back(path);
    return paths;
}

// A format cut after each of its creations in turn: the repair lays out what the cut left out,
// folders, markers, sub folders, GPSdata and the slot pool to the size the format gives it, and
// the card mounts with the whole pool; a cut before anything was made leaves a blank card. A
// card that holds a recording keeps its pool as the cut left it.
TEST_F(RepairTest, CompletesTheLayoutAndThePoolsOfACardThatAFormatCutShort) {
    constexpr uint64_t kSlot = 256 * 1024;
    struct Config {
        const char *what;
        bool formatFree;
    };
    for (Config config : {Config{"plain", false}, Config{"format-free Normal", true}}) {
        SCOPED_TRACE(config.what);
        auto configure = [&] {
            dcftest::restoreDefaultTable();
            g_sDB[DCF_DB_EVENT].subFileEnable[0] = g_sDB[DCF_DB_EVENT].subFileEnable[1] = 1;
            if (config.formatFree) {
                g_sDB[DCF_DB_NORMAL].formatFree = 1;
                g_sDB[DCF_DB_NORMAL].freeFileSize[0] = g_sDB[DCF_DB_NORMAL].freeFileSize[1] = kSlot;
                g_sDB[DCF_DB_NORMAL].proportion = 5;  // four pairs on a card of 64 MiB
            } else {
                g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
            }
        };
        DCF_UnMount();
        dcftest::enterVirtualCard();
        configure();
        g_creationsLeft = -1;
        g_creations = 0;
        dcf::sys.mkdir = mkdirUntilCut;
        dcf::sys.open = openUntilCut;
        ASSERT_EQ(DCF_Format(capacity(), 2), 0);
        dcf::restoreSyscalls();
        const int steps = g_creations;
        const std::vector<std::string> formatted = pathsOnCard();
        const int pairs = config.formatFree ? g_sDB[DCF_DB_NORMAL].freeFileCount[0] : 0;
        if (config.formatFree) {
            ASSERT_GE(pairs, 2);
        }
        for (int cut = 0; cut < steps; ++cut) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(steps));
            DCF_UnMount();
            dcftest::enterVirtualCard();
            configure();
            g_creationsLeft = cut;
            dcf::sys.mkdir = mkdirUntilCut;
            dcf::sys.open = openUntilCut;
            capture([&] { EXPECT_EQ(DCF_Format(capacity(), 2), -1); });
            dcf::restoreSyscalls();
            int ret = 99;
            capture([&] { ret = DCF_Mount(2); });
            if (ret == 0) {  // only GPSdata was missing, which the mount makes itself
                EXPECT_EQ(pathsOnCard(), formatted);
                continue;
            }
            auto out = capture([&] { ret = DCF_Repair(2); });
            if (cut == 0) {
                EXPECT_EQ(ret, -2);
                continue;
            }
            ASSERT_EQ(ret, 0) << out.out;
            EXPECT_EQ(pathsOnCard(), formatted);
            out = capture([&] { ret = DCF_Repair(2); });
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(out.out, "") << "a completed card is sound";
            capture([&] { ret = DCF_Mount(2); });
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], pairs);
            EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[1], pairs);
        }
        if (!config.formatFree) continue;
        // A pool that a cut left short, camera A one slot ahead, and a recording beside it.
        DCF_UnMount();
        dcftest::enterVirtualCard();
        configure();
        g_creationsLeft = 3 + 5;  // Normal, A, B, then pairs 0 and 1 and camera A's .FREE2
        dcf::sys.mkdir = mkdirUntilCut;
        dcf::sys.open = openUntilCut;
        capture([&] { EXPECT_EQ(DCF_Format(capacity(), 2), -1); });
        dcf::restoreSyscalls();
        EXPECT_EQ(dcftest::listDir("Normal/A"),
                  (std::vector<std::string>{".FREE0", ".FREE1", ".FREE2"}));
        writeFile(kNormalB, 8192);
        int ret = 99;
        auto out = capture([&] { ret = DCF_Repair(2); });
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(out.out.find("create [" + cardPath("Normal/B/.FREE2")), std::string::npos)
            << "the pool of a card with a recording stays as it is";
        EXPECT_NE(out.out.find(created("Normal/.kaldo.formatfree")), std::string::npos);
        EXPECT_EQ(dcftest::listDir("Normal/B"),
                  (std::vector<std::string>{".FREE0", ".FREE1", "REC20240101-120000-1.mp4"}));
    }
}

// The slots that the repair makes are made as the format makes them: length 0, the slot size
// reserved, and each in a line of its own after the pieces of the layout before it.
TEST_F(RepairTest, MakesTheMissingSlotsOfAPoolAsTheFormatDoes) {
    DCF_UnMount();
    dcftest::enterVirtualCard();
    dcftest::restoreDefaultTable();
    DCF_DbInfo &normal = g_sDB[DCF_DB_NORMAL];
    normal.formatFree = 1;
    normal.freeFileSize[0] = 128 * 1024;
    normal.freeFileSize[1] = 64 * 1024;
    normal.proportion = 2;  // 1 MiB and one pair's size of a 64 MiB card: the pool holds 1 pair
    ASSERT_EQ(capture([&] { ASSERT_EQ(DCF_Format(capacity(), 2), 0); }).out, "");
    const int pairs = normal.freeFileCount[0];
    ASSERT_GE(pairs, 1);
    removeFile("Normal/B/.FREE0");
    removeFile("Normal/.kaldo.formatfree");
    int ret = 99;
    auto out = capture([&] { ret = DCF_Repair(2); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.out, created("Normal/B/.FREE0") + created("Normal/.kaldo.formatfree"));
    EXPECT_EQ(dcftest::allocatedBytes("Normal/B/.FREE0"), dcftest::heldReservation(64 * 1024));
    struct stat st {};
    ASSERT_EQ(stat(cardPath("Normal/B/.FREE0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

// Each kind of -1 has its errno, so that a boot can tell a card for the file system's check from
// one that does not fit the configuration or a change that failed.
TEST_F(RepairTest, RefusalsAreToldApartByErrno) {
    struct Case {
        const char *what;
        std::function<void()> damage;
        int error;
        int cams = 2;
        bool unreadable = false;
    };
    const Case cases[] = {
        {"the other mode's marker",
         [] {
             removeFile("Event/.kaldo.format");
             writeFile("Event/.kaldo.formatfree");
         },
         EMEDIUMTYPE},
        {"a sub folder in a format-free category without its marker",
         [] {
             removeFile("Parking/.kaldo.formatfree");
             dcftest::makeDirs("Parking/.s_B");
         },
         EMEDIUMTYPE},
        {"a file where a folder belongs",
         [] {
             removeTree("Photo/A");
             writeFile("Photo/A", 4096);
         },
         ENOTDIR},
        {"an entry whose status the card cannot give", [] {}, EUCLEAN, 2, true},
        {"a change that fails on a read-only card",
         [] {
             removeFile("Event/.kaldo.format");
             dcftest::makeReadOnly("");
         },
         EROFS},
        {"no camera", [] {}, EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepareCard();
        c.damage();
        if (c.unreadable) dcf::sys.fstatat = unreadableNormalB;
        int ret = 99;
        int error = 0;
        capture([&] {
            errno = 0;
            ret = DCF_Repair(c.cams);
            error = errno;
        });
        dcf::restoreSyscalls();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(error, c.error) << std::strerror(error);
    }
}

TEST_F(RepairTest, CameraCountBelowOneIsRefusedSilently) {
    prepareCard();
    // Gives the repair something to mend, so that a run which ignored the bad count would show by
    // bringing the marker back.
    removeFile("Event/.kaldo.format");
    for (int cams : {0, -1}) {
        int ret = 99;
        auto out = capture([&] { ret = DCF_Repair(cams); });
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(out.out + out.err, "");
    }
    EXPECT_FALSE(dcftest::exists("Event/.kaldo.format"));
}

}  // namespace
