// Faults of the card and of the platform that the subsystem tests leave out: registering without
// memory, leftovers that cannot be removed, a card pulled while its catalogue is held, folders on
// the card that are links leading off it, and records given back after a whole workload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;
using dcftest::writeFile;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC
const std::string kRecA = "Normal/A/REC20240101-120000-1.mp4";
const std::string kRecB = "Normal/B/REC20240101-120000-1.mp4";

// Counters agree with the lists; with `sums`, used sizes are also the sums a mount gives (later
// they need not be: a slot taken over keeps counting as the slot, a sub file gone behind the
// catalogue's back keeps its size counted until the record's next mount).
void expectConsistent(bool sums) {
    // The first record list and the slot list are walked by hand and compared with the table's
    // counters. With two 4096-byte slots and one 4096-byte record that has no sub file, usedSize
    // has to be 4096 + 2 * 4096 = 12288.
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            SCOPED_TRACE(std::string(g_sDB[db].folderName) + " cam " + std::to_string(cam));
            const DCF_DbInfo &e = g_sDB[db];
            uint64_t sum = 0;
            for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
                // Widened before the addition, so size plus subSize is formed in 64 bits and
                // cannot wrap at 32.
                sum += uint64_t{r->size} + r->subSize;
            }
            int slotCount = dcf::lengthOf(dcf::slotList(db, cam));
            if (e.formatFree) {
                // A slot counts with the fixed size the table gives for its camera, not with the
                // size of the file on the card. The cast keeps the product in 64 bits.
                sum += uint64_t(slotCount) * e.freeFileSize[cam];
                EXPECT_EQ(e.freeFileCount[cam], slotCount);
            }
            EXPECT_EQ(e.fileCount[cam], dcf::lengthOf(dcf::fileList(db, cam)));
            // The list lengths have to agree at any moment, whereas this comparison holds right
            // after a mount and may fail after later work, so callers pass false once records have
            // been taken over, moved or deleted.
            if (sums) {
                EXPECT_EQ(e.usedSize[cam], sum);
            }
        }
    }
}

class Faults : public dcftest::CardTest {
  protected:
    static int mount(dcftest::Captured &out) {
        // 99 is neither the 0 nor the -1 that the tests expect, so a result that was never
        // assigned cannot pass for either.
        int ret = 99;
        out = capture([&] { ret = DCF_Mount(2); });
        return ret;
    }
};

// ---- registering ----

TEST_F(Faults, RegisteringWithoutMemoryCataloguesNothing) {
    dcftest::layOutCard();
    dcftest::Captured out;
    ASSERT_EQ(mount(out), 0);
    const std::string path = cardPath(kRecA);
    // Written after the mount, so the mount has not catalogued it and DCF_AddFile below is the
    // first to register this path.
    writeFile(kRecA, 4096);
    // The hook replaces the allocation made through dcf::sys, while the strings and vectors of the
    // test itself keep their own memory.
    dcf::sys.malloc = [](std::size_t) -> void * { return nullptr; };
    out = capture([&] { DCF_AddFile(0, 0, path.c_str()); });
    // Restored before anything is checked, so the checks and the second registration run with
    // working calls.
    dcf::restoreSyscalls();
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_TRUE(dcftest::recordPaths(0, 0).empty());
    // The index has to stay as it was along with the count, because later names are numbered from
    // it.
    EXPECT_EQ(g_sDB[0].nextIndex[0], 0);
    EXPECT_EQ(g_sDB[0].fileCount[0], 0);

    DCF_AddFile(0, 0, path.c_str());  // with memory again the same path is taken
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{path});
    EXPECT_EQ(g_sDB[0].nextIndex[0], 1);
}

// ---- mount ----

TEST_F(Faults, LeftoverThatCannotBeRemovedStaysAndTheMountGoesOn) {
    dcftest::layOutCard();
    writeFile(kRecA, 4096);
    writeFile("Normal/A/A~1.MP4");
    writeFile("Event/B/B~1.MP4");
    dcftest::makeReadOnly("Normal/A");
    dcftest::Captured out;
    EXPECT_EQ(mount(out), 0);
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_TRUE(exists("Normal/A/A~1.MP4"));
    // The other folders are still cleaned (on FAT32 and exFAT: the leftover's chain is sound).
    EXPECT_FALSE(exists("Event/B/B~1.MP4"));
    EXPECT_EQ(dcftest::recordPaths(0, 0), std::vector<std::string>{cardPath(kRecA)});
    expectConsistent(true);
}

// ---- a card pulled while its catalogue is held ----

TEST_F(Faults, PulledCardFailsEveryCallCleanly) {
    // The table is set before the card is laid out and mounted, so that the lists are built with
    // the sub file and slot settings this test relies on.
    g_sDB[0].subFileEnable[0] = 1;
    g_sDB[DCF_DB_PARKING].formatFree = 1;
    // The same 4096 bytes as the slot files written below.
    g_sDB[DCF_DB_PARKING].freeFileSize[0] = g_sDB[DCF_DB_PARKING].freeFileSize[1] = 4096;
    dcftest::layOutCard();
    writeFile(kRecA, 4096);
    writeFile("Normal/.s_A/REC20240101-120000-1.mp4", 4096);
    dcftest::writeText("GPSdata/REC20240101-120000-1.TXT", "$GPRMC\n");
    writeFile(kRecB, 8192);
    writeFile("Parking/A/.FREE0", 4096);
    writeFile("Parking/A/.FREE1", 4096);
    // The index 4 ends this name, so the next one made for the category must carry 5.
    const std::string parked = "Parking/A/PAR20240101-110000-4.mp4";
    writeFile(parked, 4096);
    dcftest::Captured out;
    ASSERT_EQ(mount(out), 0);
    const std::string a = cardPath(kRecA), b = cardPath(kRecB), p = cardPath(parked);
    // Mode and tail slot are noted while the card is still there: the first shows later that a
    // failed protect changed nothing, the second is the slot that the next recording will try to
    // take over.
    const uint32_t modeA = dcf::firstOf(dcf::fileList(0, 0))->mode;
    const std::string tailSlot = dcftest::slotPaths(DCF_DB_PARKING, 0).back();

    // From here on the lists in memory describe files that no longer exist, and the calls below
    // have to cope with that difference. Their order matters, since the deletions empty the lists
    // for the checks after them.
    dcftest::removeCard();
    int ret = 99;

    out = capture([&] { ret = DCF_ProtectFileFromHeadByIdx(0, 0, 0); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_EQ(dcf::firstOf(dcf::fileList(0, 0))->mode, modeA);

    // The name is filled in even though the call fails: index 4 plus one and kNoon give
    // PAR20240101-120000-5. The slot whose rename failed stays in the pool, so two slots remain.
    char name[DCF_PATH_LEN];
    out = capture([&] { ret = DCF_CreateFileName(DCF_DB_PARKING, 0, name, kNoon, "mp4"); });
    EXPECT_EQ(ret, -1);
    const std::string newName = cardPath("Parking/A/PAR20240101-120000-5.mp4");
    EXPECT_STREQ(name, newName.c_str());
    EXPECT_EQ(out.out, "rename [" + tailSlot + "] to [" + newName + "] ret [-1]\n");
    EXPECT_EQ(dcftest::slotPaths(DCF_DB_PARKING, 0).size(), 2u);

    // The track name is announced first, and the error then names the recording passed in rather
    // than the track. The handle has to stay null, because callers test it before writing.
    out = capture([&] { GpsCreateNemaFileName(0, 0, a.c_str()); });
    EXPECT_EQ(out.out, "Output #0, txt, to  :" + cardPath("GPSdata/REC20240101-120000-1.TXT") +
                           "\nerror: fopen " + a + " failed\n");
    EXPECT_EQ(g_gpsnemafd, nullptr);

    out = capture([] { DCF_DumpInfo(); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "statfs3 fail: No such file or directory\n");

    // A recording whose file is gone leaves the catalogue (the card keeps whatever it still
    // holds, and the next mount finds it again); no slot file can be made in its place, so the
    // pool stays one short until then.
    out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(DCF_DB_PARKING, 0, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.out, "mv [" + p + "] to [" + cardPath("Parking/A/.FREE2") +
                           "] ret [-1]\ncreate [" + cardPath("Parking/A/.FREE2") + "] ret [-1]\n");
    EXPECT_TRUE(dcftest::recordPaths(DCF_DB_PARKING, 0).empty());
    EXPECT_EQ(dcftest::slotPaths(DCF_DB_PARKING, 0).size(), 2u);

    // This category has no slot pool here, so nothing is renamed or created and both deletions are
    // silent.
    out = capture([&] { ret = DCF_DeleteFileByFileName(b.c_str()); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.out, "");
    out = capture([&] { ret = DCF_DeleteFileFromTailByIdx(0, 0, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(dcftest::recordPaths(0, 0).empty());
    EXPECT_TRUE(dcftest::recordPaths(0, 1).empty());

    // Registering works without the file, but measuring it does not. The list was emptied above,
    // so position 0 from the tail is this new record, and one that was never measured reads as
    // protected.
    DCF_AddFile(0, 1, b.c_str());
    out = capture([&] { DCF_UpdateFileSizeByName(0, 1, b.c_str()); });
    EXPECT_EQ(out.out, "stat64 [" + b + "] fail\n");
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(0, 1, 0), 1) << "unmeasured";
    expectConsistent(false);

    out = capture([&] { ret = _DCF_CreateGPSFolder(); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.err, "create GPS DB fail: No such file or directory\n");
    out = capture([&] { ret = DCF_Format(64 * int64_t(dcftest::kMiB), 2); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out.err, "create DB fail: No such file or directory\n");

    EXPECT_EQ(DCF_UnMount(), 0);
    EXPECT_EQ(mount(out), -1);
    EXPECT_EQ(out.out + out.err, "");
    // The heads form one flat array of categories times cameras, so this also covers lists that
    // kCardCategories may leave out. A null tqh_first is an empty list, which a failed mount must
    // leave behind.
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        EXPECT_EQ(g_QueueHead[i].tqh_first, nullptr);
        EXPECT_EQ(g_QueueFormatFreeHead[i].tqh_first, nullptr);
    }
}

// ---- links on the card never lead the library off it ----

void writeOutside(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Everything the recorder does, on every record and list there is.
void workOnEverything() {
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (int pos = 0; pos < DCF_GetDBFileCnt(db, cam); ++pos) {
                // Copied into a string, so the calls below keep using the name the record had
                // before it was protected.
                const std::string path = DCF_GetFileNameFromHeadByIdx(db, cam, pos);
                GpsCreateNemaFileName(db, cam, path.c_str());
                // If the track was opened through a link, this line would land in the outside file
                // and change the tree that the test compares.
                if (g_gpsnemafd != nullptr) std::fputs("$GPRMC,planted\n", g_gpsnemafd);
                GpsCloseNemaFile();
                DCF_ProtectFileFromHeadByIdx(db, cam, pos);
                DCF_UnProtectFileFromHeadByIdx(db, cam, pos);
                GpsMoveLastFilebyVidoeFileName(path.c_str(), path.c_str());
            }
        }
    }
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            char name[DCF_PATH_LEN];
            // Adding db gives the categories different seconds, for instance 13:00:00 for category
            // 0 and 13:00:01 for category 1.
            if (DCF_CreateFileName(db, cam, name, kNoon + 3600 + db, "mp4") == 0) {
                GpsCreateNemaFileName(db, cam, name);
                GpsCloseNemaFile();
                DCF_AddFile(db, cam, name);
                DCF_UpdateFileSizeByName(db, cam, name);
            }
        }
    }
    char name[DCF_PATH_LEN];
    // These names are asked for and never registered, which is what an interrupted start of a
    // recording leaves in the catalogue.
    DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon + 7200, "mp4");
    DCF_CreateFileName(DCF_DB_NORMAL, 1, name, kNoon + 7200, "mp4");
    DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, 2);
    DCF_MoveLastFile(DCF_DB_EVENT, DCF_DB_NORMAL, 2);
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            // The guard ends the loop after 8 rounds, so a deletion that leaves the count
            // unchanged cannot keep it running forever.
            for (int guard = 0; guard < 8 && DCF_GetDBFileCnt(db, cam) > 0; ++guard) {
                DCF_DeleteFileFromHeadByIdx(db, cam, 0);
            }
        }
    }
}

TEST_F(Faults, LinkedFoldersNeverLeadOffTheCard) {
    DCF_SKIP_ON_FAT("symbolic links");
    const std::string outside = "/mnt/outside";
    struct Case {
        const char *what;
        // Runs after the standard card is laid out and swaps one real folder or file for a link.
        // The outside files bear names the library looks for, so following the link would touch
        // them.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"GPS folder",
         [&] {
             writeOutside(outside + "/gps/REC20240101-120000-1.TXT", "outside track");
             writeFile(kRecA, 4096);
             // rmdir takes away an empty folder, and the name must be free before the link can be
             // made. The outside track has the name that belongs to kRecA.
             rmdir(cardPath("GPSdata").c_str());
             dcftest::makeSymlink(outside + "/gps", "GPSdata");
         }},
        {"camera folder",
         [&] {
             writeOutside(outside + "/cam/REC20240101-120000-1.mp4", "outside video");
             // Named like the leftovers that a mount removes, so a mount that followed the link
             // would delete it.
             writeOutside(outside + "/cam/A~1.MP4", "outside leftover");
             rmdir(cardPath("Normal/A").c_str());
             dcftest::makeSymlink(outside + "/cam", "Normal/A");
         }},
        {"category folder",
         [&] {
             // The marker makes the folder behind the link look like a formatted category, so a
             // missing marker is not what turns the mount away.
             writeOutside(outside + "/event/.kaldo.format", "");
             writeOutside(outside + "/event/A/SOS20240101-120000-1.mp4", "outside event");
             writeOutside(outside + "/event/B/B~1.MP4", "outside leftover");
             std::filesystem::remove_all(cardPath("Event"));
             dcftest::makeSymlink(outside + "/event", "Event");
         }},
        {"sub folder",
         [&] {
             // Set after the layout, so the sub folder is made by hand. The next case gets the
             // default table back.
             g_sDB[0].subFileEnable[0] = 1;
             dcftest::makeDirs("Normal/.s_A");
             writeFile(kRecA, 4096);
             writeOutside(outside + "/sub/REC20240101-120000-1.mp4", "outside sub");
             rmdir(cardPath("Normal/.s_A").c_str());
             dcftest::makeSymlink(outside + "/sub", "Normal/.s_A");
         }},
        {"slot folder",
         [&] {
             g_sDB[DCF_DB_PARKING].formatFree = 1;
             writeFile("Parking/.kaldo.formatfree");
             writeOutside(outside + "/slots/.FREE0", "outside slot 0");
             writeOutside(outside + "/slots/.FREE1", "outside slot 1");
             rmdir(cardPath("Parking/A").c_str());
             dcftest::makeSymlink(outside + "/slots", "Parking/A");
         }},
        {"recording and track",
         [&] {
             // Here the folders are real and the single files are links, so checking folders alone
             // would not be enough.
             writeOutside(outside + "/video.mp4", "outside video");
             writeOutside(outside + "/track.TXT", "outside track");
             dcftest::makeSymlink(outside + "/video.mp4", kRecB);
             dcftest::makeSymlink(outside + "/track.TXT", "GPSdata/REC20240101-120000-1.TXT");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The old records are released while the table still describes them; only then are the
        // table, the card and the outside tree renewed.
        DCF_UnMount();
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        std::filesystem::remove_all(outside);
        dcftest::layOutCard();
        c.plant();
        const auto before = dcftest::treeOf(outside);
        // An empty tree would compare equal whatever the library did.
        ASSERT_FALSE(before.empty());
        dcftest::Captured out;
        int ret = mount(out);
        // Refusing the mount is accepted as well as working around the link; what decides is that
        // the outside tree is the same afterwards.
        if (ret == 0) {
            expectConsistent(true);
            capture(workOnEverything);
            expectConsistent(false);
        }
        EXPECT_EQ(dcftest::treeOf(outside), before) << "mount gave " << ret;
        capture([] { DCF_UnMount(); });
    }
}

// ---- renames that never replace ----

// A file system without RENAME_NOREPLACE, as the fallback meets it.
int renameat2WithoutNoReplace(int, const char *, int, const char *, unsigned) {
    // EINVAL is the error Linux gives for a rename flag that the file system does not support, and
    // it is what sends the library to its fallback.
    errno = EINVAL;
    return -1;
}
int fstatatFailingWithEio(int, const char *, struct stat *, int) {
    // Unlike ENOENT this does not say that the name is free, so the rename has to be given up with
    // the same error.
    errno = EIO;
    return -1;
}

// Where the flag is refused, the target is looked at first: whatever bears its name, a dangling
// link too, stays, and a name that the card cannot tell about is not taken for a free one.
TEST_F(Faults, RenameFallbackNeverReplacesWhatBearsTheTarget) {
    struct Case {
        const char *what;
        std::function<void(const std::string &target)> lay;
        bool linksNeeded;
        int ret;
        int error;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string &) {}, false, 0, 0},
        {"a file", [](const std::string &t) { writeFile(t, 10); }, false, -1, EEXIST},
        {"a dangling link", [](const std::string &t) { dcftest::makeSymlink("/mnt/mmc/gone", t); },
         true, -1, EEXIST},
        {"a card that cannot tell",
         [](const std::string &) { dcf::sys.fstatat = fstatatFailingWithEio; }, false, -1, EIO},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linksNeeded && dcftest::cardIsFat()) continue;  // FAT keeps no links
        const std::string source = "source" + std::to_string(n);
        const std::string target = "target" + std::to_string(n);
        // Counted after the skip, so a case left out on FAT uses no number. Where links work, the
        // dangling link is the third case and gets target2.
        ++n;
        dcftest::writeText(source, "clip");
        // Laid before renameat2 is replaced, so the preparation uses the real call. The last case
        // installs its own fstatat here, and restoreSyscalls takes back both.
        c.lay(target);
        dcf::sys.renameat2 = renameat2WithoutNoReplace;
        errno = 0;
        int ret = dcf::renameNoReplace(cardPath(source).c_str(), cardPath(target).c_str());
        // Saved at once, because the calls that follow may change errno.
        int error = errno;
        dcf::restoreSyscalls();
        EXPECT_EQ(ret, c.ret);
        if (c.ret != 0) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(dcftest::readText(source), "clip");
        } else {
            EXPECT_FALSE(exists(source));
            EXPECT_EQ(dcftest::readText(target), "clip");
        }
    }
    struct stat st {};
    if (!dcftest::cardIsFat()) {
        // lstat looks at the link itself; stat would follow it to a missing file and fail.
        ASSERT_EQ(lstat(cardPath("target2").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link itself is still there
    }
}

// ---- every record is given back ----

long g_live = 0;
// A failed allocation is not counted, just as freeing null is not, so g_live is the number of
// blocks still held.
void *countingMalloc(std::size_t n) {
    void *p = std::malloc(n);
    if (p != nullptr) ++g_live;
    return p;
}
void countingFree(void *p) {
    if (p != nullptr) --g_live;
    std::free(p);
}

// Both hooks go in together, after the base set-up and before this test makes records. A block
// allocated uncounted but freed counted would push g_live below zero.
class Leaks : public Faults {
  protected:
    void SetUp() override {
        Faults::SetUp();
        g_live = 0;
        dcf::sys.malloc = countingMalloc;
        dcf::sys.free = countingFree;
    }
};

// Records made by the mount, by registering and by recycling, taken over and moved, all come
// back with the unmount; so do those of a mount that fails half-way.
TEST_F(Leaks, UnmountGivesBackEveryRecordAfterAWholeWorkload) {
    g_sDB[DCF_DB_NORMAL].formatFree = 1;
    g_sDB[DCF_DB_NORMAL].freeFileSize[0] = g_sDB[DCF_DB_NORMAL].freeFileSize[1] = 65536;
    g_sDB[DCF_DB_EVENT].subFileEnable[0] = g_sDB[DCF_DB_PARKING].subFileEnable[0] = 1;
    int ret = -1;
    capture([&] { ret = DCF_Format(8 * int64_t(dcftest::kMiB), 2); });
    ASSERT_EQ(ret, 0);
    writeFile("Parking/A/PAR20240101-110000-3.mp4", 4096);
    writeFile("Parking/.s_A/PAR20240101-110000-3.mp4", 4096);
    dcftest::Captured out;
    ASSERT_EQ(mount(out), 0);
    const long afterMount = g_live;
    // The slot records, the recording, and per camera with slot files its block of slot numbers.
    EXPECT_EQ(afterMount, 2 * g_sDB[0].freeFileCount[0] + 1 + DCF_CAM_NUM);

    capture([] {
        char name[DCF_PATH_LEN];
        for (int i = 0; i < 6; ++i) {
            for (int db : {DCF_DB_NORMAL, DCF_DB_PARKING}) {
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    std::time_t moment = kNoon + 60 * i + db;
                    if (DCF_CreateFileName(db, cam, name, moment, "mp4") != 0) continue;
                    int fd = open(name, O_WRONLY | O_CREAT, 0644);
                    if (fd >= 0) close(fd);
                    DCF_AddFile(db, cam, name);
                    DCF_UpdateFileSizeByName(db, cam, name);
                }
            }
            DCF_MoveLastFile(DCF_DB_PARKING, DCF_DB_EVENT, 2);
            DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, i % 2, 0);
            DCF_DeleteFileFromHeadByIdx(DCF_DB_EVENT, i % 2, 0);
        }
    });
    expectConsistent(false);
    EXPECT_GT(g_live, afterMount);
    EXPECT_EQ(DCF_UnMount(), 0);
    EXPECT_EQ(g_live, 0);

    // A second mount that fails at the last category gives back what the first three made.
    dcftest::removeFile("Parking/.kaldo.format");
    EXPECT_EQ(mount(out), -1);
    EXPECT_EQ(g_live, 0);
}

}  // namespace
