// The mount scan, the unmount and the GPS folder, on hand-laid cards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::exists;
using dcftest::writeFile;

// PPP20240101-12MMSS-seq.ext; minute and second keep names of equal numbers apart.
std::string recName(const char *prefix, long seq, int minute = 0, int second = 0,
                    const char *ext = "mp4") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s20240101-12%02d%02d-%ld.%s", prefix, minute, second, seq,
                  ext);
    return buf;
}

std::string camRel(int db, int cam) {
    return std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam];
}
std::string subRel(int db, int cam) {
    return std::string(g_sDB[db].folderName) + "/.s_" + g_sDB[db].camName[cam];
}

std::string baseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// File names of list (db, cam), head to tail.
std::vector<std::string> listed(int db, int cam) {
    std::vector<std::string> names;
    for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
        names.push_back(baseName(r->path));
    }
    return names;
}
std::vector<std::string> listedFromTail(int db, int cam) {
    std::vector<std::string> names;
    for (auto *r = dcf::lastOf(dcf::fileList(db, cam)); r; r = dcf::prevOf<DCF_FileQueue>(r)) {
        names.insert(names.begin(), baseName(r->path));
    }
    return names;
}
std::vector<std::string> slotNames(int db, int cam) {
    std::vector<std::string> names;
    for (auto *s = dcf::firstOf(dcf::slotList(db, cam)); s; s = dcf::nextOf(s)) {
        names.push_back(baseName(s->path));
    }
    return names;
}

bool isInitialisedEmpty(const DCF_FileQueue &head) {
    return head.tqh_first == nullptr && head.tqh_last == &head.tqh_first;
}
bool isUntouched(const DCF_FileQueue &head) {
    return head.tqh_first == nullptr && head.tqh_last == nullptr;
}
bool isUntouched(const DCF_FreeQueue &head) {
    return head.tqh_first == nullptr && head.tqh_last == nullptr;
}

// No record anywhere and every counter 0, as after a release of the whole catalogue.
void expectReleased() {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            SCOPED_TRACE(std::string(g_sDB[db].folderName) + " cam " + std::to_string(cam));
            const DCF_DbInfo &e = g_sDB[db];
            EXPECT_EQ(dcf::fileList(db, cam).tqh_first, nullptr);
            EXPECT_EQ(dcf::slotList(db, cam).tqh_first, nullptr);
            EXPECT_EQ(e.nextIndex[cam], 0);
            EXPECT_EQ(e.fileCount[cam], 0);
            EXPECT_EQ(e.usedSize[cam], 0u);
            EXPECT_EQ(e.freeFileCount[cam], 0);
        }
    }
}

// Blocks handed out by the seam's allocator and not yet given back.
int g_liveBlocks = 0;
void *countingMalloc(std::size_t n) {
    void *p = std::malloc(n);
    if (p != nullptr) ++g_liveBlocks;
    return p;
}
void countingFree(void *p) {
    if (p != nullptr) --g_liveBlocks;
    std::free(p);
}

class MountTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        dcftest::restoreDefaultTable();
        CardTest::SetUp();
    }
    static int mount(int camNum, dcftest::Captured &out) {
        int result = 99;
        out = capture([&] { result = DCF_Mount(camNum); });
        return result;
    }
};

TEST_F(MountTest, FreshLayoutMountsEmptyAndResetsCounters) {
    dcftest::layOutCard();
    g_sDB[DCF_DB_EVENT].nextIndex[1] = 9;
    g_sDB[DCF_DB_PARKING].usedSize[0] = 9;
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            EXPECT_TRUE(isInitialisedEmpty(dcf::fileList(db, cam)));
            EXPECT_TRUE(isUntouched(dcf::slotList(db, cam)));  // not format-free
        }
    }
    EXPECT_TRUE(isUntouched(dcf::fileList(DCF_DB_SHARE, 0)));
    expectReleased();
}

TEST_F(MountTest, ListsBySequenceNumberWhateverTheTime) {
    dcftest::layOutCard();
    writeFile(camRel(0, 0) + "/REC20240101-120000-7.mp4", 4096);
    writeFile(camRel(0, 0) + "/REC20240101-115900-3.mp4", 8192);
    writeFile(camRel(0, 0) + "/REC20240101-120100-12.mp4", 1);
    writeFile(camRel(0, 1) + "/REC20240101-120000-5.mp4", 0, 0444);
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");

    const std::vector<std::string> want = {"REC20240101-115900-3.mp4", "REC20240101-120000-7.mp4",
                                           "REC20240101-120100-12.mp4"};
    EXPECT_EQ(listed(0, 0), want);
    EXPECT_EQ(listedFromTail(0, 0), want);
    const DCF_DbInfo &e = g_sDB[0];
    EXPECT_EQ(e.nextIndex[0], 13);
    EXPECT_EQ(e.fileCount[0], 3);
    EXPECT_EQ(e.usedSize[0], 4096u + 8192u + 4096u);  // whole pages

    const DCF_FileInfo *first = dcf::firstOf(dcf::fileList(0, 0));
    EXPECT_EQ(std::string(first->path), cardPath(camRel(0, 0) + "/" + want[0]));
    EXPECT_STREQ(first->subPath, "");
    EXPECT_EQ(first->index, 3);
    EXPECT_EQ(first->cam, 0);
    EXPECT_EQ(first->timeKey, dcf::packTime(2024, 1, 1, 11, 59, 0));
    EXPECT_EQ(first->size, 8192u);
    EXPECT_EQ(first->subSize, 0u);
    EXPECT_TRUE(S_ISREG(first->mode));
    EXPECT_NE(first->mode & S_IWUSR, 0u);

    const DCF_FileInfo *b = dcf::firstOf(dcf::fileList(0, 1));
    EXPECT_EQ(b->cam, 1);
    EXPECT_EQ(b->mode & S_IWUSR, 0u);  // a protected file stays protected
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(e.nextIndex[1], 6);
    EXPECT_EQ(e.fileCount[1], 1);
}

// The scan must give exactly what inserting each entry behind the last one with a number not
// above its own gives: ascending numbers, equal numbers in the order the directory yields them.
TEST_F(MountTest, EqualNumbersKeepTheDirectoryOrder) {
    // Numbers at random, and falling in runs of equal numbers (each run read newest first).
    std::mt19937 rng(7);
    const std::function<long(int)> numbering[] = {
        [&](int) { return static_cast<long>(rng() % 50); },
        [](int i) { return 49L - i / 8; },
    };
    for (const auto &numberOf : numbering) {
        dcftest::enterVirtualCard();
        dcftest::layOutCard();
        std::map<std::string, long> seqOf;
        for (int i = 0; i < 400; ++i) {
            long seq = numberOf(i);
            std::string name = recName("PAR", seq, i / 60, i % 60);
            seqOf[name] = seq;
            writeFile("Parking/B/" + name);
        }
        std::vector<std::string> want = dcftest::dirOrder("Parking/B");
        std::stable_sort(want.begin(), want.end(), [&](const std::string &a, const std::string &b) {
            return seqOf[a] < seqOf[b];
        });
        dcftest::Captured out;
        ASSERT_EQ(mount(2, out), 0);
        EXPECT_EQ(listed(DCF_DB_PARKING, 1), want);
        EXPECT_EQ(listedFromTail(DCF_DB_PARKING, 1), want);
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].fileCount[1], 400);
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].nextIndex[1], seqOf[want.back()] + 1);
        DCF_UnMount();
    }
}

TEST_F(MountTest, LeavesOutWhatIsNotARecordingOfTheCategory) {
    dcftest::layOutCard();
    // "/mnt/mmc/Normal/A/" is 18 characters: a name of 253 gives the longest path that fits.
    auto longName = [](std::size_t length) {
        std::string head = "REC20240101-120000-";
        return head + std::string(length - head.size() - 5, '0') + "9.mp4";
    };
    struct Case {
        const char *folder;
        std::string name;
        bool taken;
    };
    const Case cases[] = {
        {"Normal/A", "REC20240101-120000-1.mp4", true},
        {"Normal/A", "SOS20240101-120000-2.mp4", false},  // prefix of another category
        {"Normal/A", "REC20240101-120000-3.MP4", false},  // extension is case-sensitive
        {"Normal/A", "REC20240101-120000-4.jpg", false},
        {"Normal/A", ".FREE3", false},  // not format-free
        {"Normal/A", "REC2024O101-120000-5.mp4", false},
        {"Normal/A", "REC20240101-120000-x6.mp4", false},
        {"Normal/A", "REC20240101-120000-2147483647.mp4", false},  // no next number after it
        {"Normal/A", "REC20240101-120000-2147483648.mp4", false},
        {"Normal/A", "REC20240101-120000-2147483646.mp4", true},
        {"Normal/A", longName(253), true},
        {"Normal/A", longName(254), false},  // its path would not fit a record
        {"Normal/A", "REC20240101-120000-8", false},
        {"Photo/A", "IMG20240101-120000-1.jpg", true},
        {"Photo/A", "IMG20240101-120000-2.x", true},
        {"Photo/A", "IMG20240101-120000-3.MP4", true},
        {"Photo/A", "IMG20240101-120000-4.abcdefg", true},
        {"Photo/A", "IMG20240101-120000-5.abcdefgh", false},  // extension over 7 characters
        {"Photo/A", "IMG20240101-120000-6.", false},
        {"Photo/A", "REC20240101-120000-7.jpg", false},
    };
    std::vector<std::string> normal, photo;
    for (const Case &c : cases) {
        writeFile(std::string(c.folder) + "/" + c.name);
        if (c.taken) (c.folder[0] == 'N' ? normal : photo).push_back(c.name);
    }
    std::sort(normal.begin(), normal.end(), [](const std::string &a, const std::string &b) {
        dcf::ParsedName pa, pb;
        dcf::parseName(a.c_str(), pa);
        dcf::parseName(b.c_str(), pb);
        return pa.index < pb.index;
    });
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0), normal);
    EXPECT_EQ(listed(DCF_DB_PHOTO, 0), photo);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].nextIndex[0], 2147483647);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 3);
    EXPECT_EQ(g_sDB[DCF_DB_PHOTO].nextIndex[0], 5);
}

// Only a regular file, links followed, is a recording or a sub file: anything else under such a
// name could never be deleted, and a recorder making room by deleting the oldest would stall.
TEST_F(MountTest, NoFileUnderARecordingNameIsCatalogued) {
    g_sDB[0].subFileEnable[0] = 1;
    dcftest::layOutCard();
    struct Case {
        const char *what;
        bool linksNeeded;  // links, FIFOs and devices: not on FAT
        std::function<bool(const std::string &rel)> make;
    };
    const Case cases[] = {
        {"a folder", false,
         [](const std::string &rel) {
             dcftest::makeDirs(rel);
             return true;
         }},
        {"a FIFO", true,
         [](const std::string &rel) { return mkfifo(cardPath(rel).c_str(), 0644) == 0; }},
        {"a device node", true,
         [](const std::string &rel) {
             return mknod(cardPath(rel).c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         }},
        {"a link to a folder", true,
         [](const std::string &rel) {
             dcftest::makeSymlink("/mnt/mmc/Normal", rel);
             return true;
         }},
        {"a link to a device", true,
         [](const std::string &rel) {
             dcftest::makeSymlink("/dev/null", rel);
             return true;
         }},
    };
    const std::string recording = recName("REC", 1);
    writeFile("Normal/A/" + recording, 4096);
    int seq = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linksNeeded && dcftest::cardIsFat()) continue;
        // The same kind of entry once as a recording, once at the sub path of the recording.
        const bool made = c.make("Normal/A/" + recName("REC", seq++));
        if (!made) {
            std::printf("skipped: %s cannot be made here\n", c.what);
            continue;
        }
        dcftest::Captured out;
        ASSERT_TRUE(c.make("Normal/.s_A/" + recording));
        ASSERT_EQ(mount(2, out), 0);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(listed(0, 0), std::vector<std::string>{recording});
        EXPECT_EQ(g_sDB[0].fileCount[0], 1);
        EXPECT_EQ(g_sDB[0].nextIndex[0], 2);
        EXPECT_EQ(g_sDB[0].usedSize[0], 4096u);
        EXPECT_STREQ(dcf::firstOf(dcf::fileList(0, 0))->subPath, "");
        // Making room by deleting the oldest now finds the recording and nothing else.
        out = capture([] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(0, 0, 0), 0); });
        EXPECT_EQ(dcf::lengthOf(dcf::fileList(0, 0)), 0);
        DCF_UnMount();
        writeFile("Normal/A/" + recording, 4096);
        std::filesystem::remove_all(cardPath("Normal/.s_A/" + recording));
    }
}

// readdir() of Normal/A failing with EIO after `g_entriesBeforeError` entries; the real call for
// every other folder and before.
int g_entriesBeforeError = 0;
DIR *g_failingFolder = nullptr;
struct dirent *readdirFailingInNormalA(DIR *dir) {
    if (dir == g_failingFolder && g_entriesBeforeError-- <= 0) {
        errno = EIO;
        return nullptr;
    }
    return ::readdir(dir);
}
DIR *opendirMarkingNormalA(const char *path) {
    DIR *dir = ::opendir(path);
    if (cardPath("Normal/A") == path) g_failingFolder = dir;
    return dir;
}

// A read error in a camera folder is no end of it: the mount fails as for a folder that cannot
// be opened, instead of holding a catalogue without the rest of the folder.
TEST_F(MountTest, ReadErrorInACameraFolderFailsTheMount) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 10; ++seq) writeFile("Normal/A/" + recName("REC", seq), 4096);
    for (int entries : {0, 3, 8}) {
        SCOPED_TRACE(entries);
        g_entriesBeforeError = entries;
        dcf::sys.opendir = opendirMarkingNormalA;
        dcf::sys.readdir = readdirFailingInNormalA;
        dcftest::Captured out;
        EXPECT_EQ(mount(2, out), -1);
        dcf::restoreSyscalls();
        EXPECT_EQ(out.out + out.err, "");
        expectReleased();
    }
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(g_sDB[0].fileCount[0], 10);
}

TEST_F(MountTest, SlotFilesOfAFormatFreeCategoryInDirectoryOrder) {
    g_sDB[0].formatFree = 1;
    g_sDB[0].freeFileSize[0] = 1000;
    g_sDB[0].freeFileSize[1] = 3000;
    dcftest::layOutCard();
    writeFile("Normal/A/.FREE0", 8192);  // counted at the configured size, not its own
    writeFile("Normal/A/.FREE17");
    writeFile("Normal/A/.FREE");
    writeFile("Normal/A/.FREEnot-a-number");
    writeFile("Normal/A/.FRE1");
    writeFile("Normal/A/REC20240101-120000-4.mp4", 4096);
    writeFile("Normal/B/.FREE0");
    writeFile("Event/A/.FREE0");  // Event is not format-free
    std::vector<std::string> want;
    for (const std::string &name : dcftest::dirOrder("Normal/A")) {
        if (name.rfind(".FREE", 0) == 0) want.push_back(name);
    }
    ASSERT_EQ(want.size(), 4u);

    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    const DCF_DbInfo &e = g_sDB[0];
    EXPECT_EQ(slotNames(0, 0), want);
    EXPECT_EQ(std::string(dcf::firstOf(dcf::slotList(0, 0))->path),
              cardPath("Normal/A/" + want[0]));
    EXPECT_EQ(e.freeFileCount[0], 4);
    EXPECT_EQ(e.usedSize[0], 4 * 1000u + 4096u);
    EXPECT_EQ(listed(0, 0), std::vector<std::string>{"REC20240101-120000-4.mp4"});
    EXPECT_EQ(e.nextIndex[0], 5);
    EXPECT_EQ(slotNames(0, 1), std::vector<std::string>{".FREE0"});
    EXPECT_EQ(e.freeFileCount[1], 1);
    EXPECT_EQ(e.usedSize[1], 3000u);
    EXPECT_TRUE(isUntouched(dcf::slotList(DCF_DB_EVENT, 0)));
    EXPECT_TRUE(listed(DCF_DB_EVENT, 0).empty());
}

TEST_F(MountTest, SubFilesArePairedWhereTheyExist) {
    g_sDB[0].subFileEnable[0] = 1;
    g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
    dcftest::layOutCard();
    const std::string with = recName("REC", 1), without = recName("REC", 2);
    writeFile("Normal/A/" + with, 4096);
    writeFile("Normal/A/" + without, 4096);
    writeFile("Normal/.s_A/" + with, 8192);
    writeFile("Normal/.s_A/" + recName("REC", 3), 4096);  // a sub file without its recording
    writeFile("Normal/B/" + with, 4096);
    writeFile("Normal/.s_B/" + with, 4096);  // camera B keeps no sub files

    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "g_QueueHead Empty!\n");  // Event/A keeps sub files and has no recording
    EXPECT_EQ(out.err, "");
    const DCF_FileInfo *first = dcf::firstOf(dcf::fileList(0, 0));
    const DCF_FileInfo *second = dcf::nextOf(first);
    EXPECT_EQ(std::string(first->subPath), cardPath("Normal/.s_A/" + with));
    EXPECT_EQ(first->subSize, 8192u);
    EXPECT_STREQ(second->subPath, "");
    EXPECT_EQ(second->subSize, 0u);
    EXPECT_EQ(g_sDB[0].usedSize[0], 4096u + 8192u + 4096u);
    EXPECT_EQ(g_sDB[0].fileCount[0], 2);
    EXPECT_STREQ(dcf::firstOf(dcf::fileList(0, 1))->subPath, "");
    EXPECT_EQ(g_sDB[0].usedSize[1], 4096u);
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].fileCount[0], 0);
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].nextIndex[0], 0);
}

TEST_F(MountTest, SubFileThatIsADanglingLinkIsNoneButOneThatCannotBeReadFails) {
    DCF_SKIP_ON_FAT("symbolic links");
    g_sDB[0].subFileEnable[1] = 1;
    dcftest::layOutCard();
    const std::string name = recName("REC", 1);
    writeFile("Normal/B/" + name, 4096);
    dcftest::makeSymlink("/mnt/mmc/nowhere", "Normal/.s_B/" + name);
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_STREQ(dcf::firstOf(dcf::fileList(0, 1))->subPath, "");
    EXPECT_EQ(g_sDB[0].usedSize[1], 4096u);
    DCF_UnMount();

    dcftest::removeFile("Normal/.s_B/" + name);
    dcftest::makeSymlink(name, "Normal/.s_B/" + name);  // a link onto itself: ELOOP
    EXPECT_EQ(mount(2, out), -1);
    EXPECT_EQ(out.out, "stat64 [" + cardPath("Normal/.s_B/" + name) + "] fail\n");
    EXPECT_EQ(out.err, "");
    expectReleased();
}

TEST_F(MountTest, RecordingWhoseStatusCannotBeReadFailsTheWholeMount) {
    DCF_SKIP_ON_FAT("symbolic links");
    dcftest::layOutCard();
    writeFile("Normal/A/" + recName("REC", 1), 4096);
    writeFile("Normal/A/A~1.MP4");
    writeFile("Event/A/" + recName("SOS", 2), 4096);
    dcftest::makeSymlink("/mnt/mmc/nowhere", "Event/A/" + recName("SOS", 1));
    writeFile("Event/A/B~1.MP4");
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), -1);
    EXPECT_EQ(out.out, "stat64 [" + recName("SOS", 1) + "] fail\n");
    EXPECT_EQ(out.err, "");
    expectReleased();
    EXPECT_FALSE(exists("Normal/A/A~1.MP4"));  // that camera's scan had completed
    EXPECT_TRUE(exists("Event/A/B~1.MP4"));    // this one's had not
}

// Each fault makes the mount fail without a word and leaves nothing held; what cameras scanned
// before the fault did on the card stays done.
TEST_F(MountTest, LayoutFaultsFailSilently) {
    struct Case {
        const char *what;
        void (*prepare)();  // table flags before the layout
        void (*fault)();    // what is then taken from the card
        bool normalAScanned;
    };
    const Case cases[] = {
        {"Parking marker missing", [] {}, [] { dcftest::removeFile("Parking/.kaldo.format"); },
         true},
        {"marker of the other mode", [] {}, [] { g_sDB[0].formatFree = 1; }, false},
        {"sub folder missing", [] { g_sDB[0].subFileEnable[1] = 1; },
         [] { rmdir(cardPath("Normal/.s_B").c_str()); }, true},
        {"camera folder missing", [] {}, [] { rmdir(cardPath("Photo/B").c_str()); }, true},
        {"camera folder is a file", [] {},
         [] {
             rmdir(cardPath("Event/A").c_str());
             writeFile("Event/A");
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dcftest::restoreDefaultTable();
        dcftest::enterVirtualCard();
        c.prepare();
        dcftest::layOutCard();
        writeFile("Normal/A/" + recName("REC", 1));
        writeFile("Normal/A/A~1.MP4");
        writeFile("Parking/B/" + recName("PAR", 1));
        c.fault();
        dcftest::Captured out;
        EXPECT_EQ(mount(2, out), -1);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
        expectReleased();
        EXPECT_EQ(exists("Normal/A/A~1.MP4"), !c.normalAScanned);
    }
}

TEST_F(MountTest, MissingGpsFolderIsCreated) {
    dcftest::layOutCard(2, /*withGpsFolder=*/false);
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    ASSERT_TRUE(exists("GPSdata"));
    EXPECT_TRUE(S_ISDIR(dcftest::modeOf("GPSdata")));
    if (!dcftest::cardIsFat()) {
        EXPECT_EQ(dcftest::modeOf("GPSdata") & 07777, 0700u);
    }
}

TEST_F(MountTest, GpsFolderThatCannotBeMadeFailsTheMount) {
    dcftest::layOutCard(2, /*withGpsFolder=*/false);
    writeFile("Normal/A/" + recName("REC", 1));
    dcftest::makeReadOnly("");
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), -1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "create GPS DB fail: Read-only file system\n");
    expectReleased();
}

// A GPS folder that the card cannot tell about is no missing one: nothing is made, the mount fails.
TEST_F(MountTest, GpsFolderThatCannotBeToldAboutFailsTheMount) {
    dcftest::layOutCard();
    dcf::sys.access = [](const char *path, int how) {
        if (cardPath("GPSdata") == path) {
            errno = EIO;
            return -1;
        }
        return ::access(path, how);
    };
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), -1);
    dcf::restoreSyscalls();
    EXPECT_EQ(out.out + out.err, "");
    expectReleased();
}

TEST_F(MountTest, StrayRecorderFilesAreRemovedExceptInPhoto) {
    dcftest::layOutCard();
    const char *strays[] = {"A~1.MP4", "~.MP4", "REC20240101-120000-1~.MP4"};
    const char *kept[] = {".A~1.MP4", "B~2.mp4", "A1.MP4", "A~1.MP4.bak"};
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (const char *name : strays) writeFile(camRel(db, cam) + "/" + name);
        }
    }
    for (const char *name : kept) writeFile("Normal/B/" + std::string(name));
    writeFile(subRel(0, 0) + "/A~1.MP4");  // only camera folders are cleaned
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (const char *name : strays) {
                SCOPED_TRACE(camRel(db, cam) + "/" + name);
                EXPECT_EQ(exists(camRel(db, cam) + "/" + name), db == DCF_DB_PHOTO);
            }
        }
    }
    for (const char *name : kept) EXPECT_TRUE(exists("Normal/B/" + std::string(name))) << name;
    EXPECT_TRUE(exists(subRel(0, 0) + "/A~1.MP4"));
    EXPECT_TRUE(listed(0, 0).empty());
}

// Track files that no catalogued video owns go at a mount that read both cameras in full; any
// track whose video is catalogued, names off the track rule, and everything outside the GPS
// folder stay. Silent, whatever happens to the removals.
class OrphanTrackTest : public MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        dcftest::layOutCard();
        writeFile("Normal/A/" + recName("REC", 1));
        writeFile("Normal/B/" + recName("REC", 2));
        writeFile("Photo/A/" + recName("IMG", 3, 0, 0, "jpg"));
        writeFile("Parking/A/" + recName("PAR", 4));
        for (const std::string &name : owned) track(name);
        for (const std::string &name : orphans) track(name);
        for (const std::string &name : offRule) track(name);
        writeFile("Normal/A/" + recName("REC", 9, 0, 0, "TXT"));
    }

    static void track(const std::string &name) { dcftest::writeText("GPSdata/" + name, "$GP\r\n"); }

    // Catalogued videos of either camera own their tracks; a photo's time and number keep the
    // track of its second too.
    const std::vector<std::string> owned = {
        recName("REC", 1, 0, 0, "TXT"), recName("REC", 2, 0, 0, "TXT"),
        recName("IMG", 3, 0, 0, "TXT"), recName("PAR", 4, 0, 0, "TXT")};
    // Tracks by the rule for videos of every mounted category that the card does not hold: a
    // number or a time that no video has, or a video of the same name in another category.
    const std::vector<std::string> orphans = {
        recName("REC", 5, 0, 0, "TXT"), recName("REC", 1, 0, 1, "TXT"),
        recName("SOS", 1, 0, 0, "TXT"), recName("IMG", 6, 0, 0, "TXT"),
        recName("PAR", 2, 0, 0, "TXT")};
    // Names that the rule gives for no mounted video.
    const std::vector<std::string> offRule = {recName("SUB", 7, 0, 0, "TXT"),
                                              recName("REC", 8, 0, 0, "txt"),
                                              recName("REC", 8, 0, 0, "mp4"),
                                              recName("REC", 2147483647L, 0, 0, "TXT"),
                                              "REC20240101-1200-8.TXT",
                                              "notes.TXT",
                                              ".TXT"};

    void expectOnCard(const std::vector<std::string> &names, bool onCard) const {
        for (const std::string &name : names) {
            EXPECT_EQ(exists("GPSdata/" + name), onCard) << name;
        }
    }
};

TEST_F(OrphanTrackTest, MountOfBothCamerasRemovesTracksWithoutVideoSilently) {
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    expectOnCard(owned, true);
    expectOnCard(orphans, false);
    expectOnCard(offRule, true);
    EXPECT_TRUE(exists("Normal/A/" + recName("REC", 9, 0, 0, "TXT")));
    EXPECT_EQ(listed(0, 0), std::vector<std::string>{recName("REC", 1)});
}

TEST_F(OrphanTrackTest, NothingGoesUnlessEveryCameraWasReadInFull) {
    struct Case {
        const char *what;
        std::function<void()> prepare;
        int camNum;
        int result;
    };
    const Case cases[] = {
        {"camera B not scanned", [] {}, 1, 0},
        {"the mount fails", [] { dcftest::removeFile("Parking/.kaldo.format"); }, 2, -1},
        {"a record left out for lack of memory",
         [] {
             dcf::sys.malloc = [](std::size_t n) -> void * {
                 static bool refused = false;
                 if (n != dcf::kBlockBytes<DCF_FileInfo> || refused) return std::malloc(n);
                 refused = true;
                 return nullptr;
             };
         },
         2, 0},
        {"no memory for the keys",
         [] {
             dcf::sys.malloc = [](std::size_t n) -> void * {
                 return n == dcf::kBlockBytes<DCF_FileInfo> ? std::malloc(n) : nullptr;
             };
         },
         2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        dcftest::Captured out;
        EXPECT_EQ(mount(c.camNum, out), c.result);
        EXPECT_EQ(out.out, "");
        dcf::restoreSyscalls();
        expectOnCard(owned, true);
        expectOnCard(orphans, true);
        DCF_UnMount();
        dcftest::writeText("Parking/.kaldo.format", "");
    }
}

TEST_F(OrphanTrackTest, TrackThatCannotBeRemovedLeavesTheMountAlone) {
    dcf::sys.unlink = [](const char *) {
        errno = EROFS;
        return -1;
    };
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(listed(0, 1), std::vector<std::string>{recName("REC", 2)});
    dcf::restoreSyscalls();
    expectOnCard(orphans, true);
}

TEST_F(MountTest, OneCameraLeavesCameraBAloneUntilTheUnmount) {
    dcftest::layOutCard();
    writeFile("Normal/A/" + recName("REC", 4));
    writeFile("Normal/B/" + recName("REC", 8));
    writeFile("Normal/B/A~1.MP4");
    auto *held = dcf::newRecord<DCF_FileInfo>();
    held->index = 99;
    dcf::append(dcf::fileList(0, 1), held);
    g_sDB[0].nextIndex[1] = 5;

    dcftest::Captured out;
    ASSERT_EQ(mount(1, out), 0);
    EXPECT_EQ(listed(0, 0), std::vector<std::string>{recName("REC", 4)});
    EXPECT_EQ(dcf::firstOf(dcf::fileList(0, 1)), held);
    EXPECT_EQ(dcf::nextOf(held), nullptr);
    EXPECT_EQ(g_sDB[0].nextIndex[1], 5);
    EXPECT_TRUE(exists("Normal/B/A~1.MP4"));
    EXPECT_TRUE(isUntouched(dcf::fileList(DCF_DB_EVENT, 1)));

    EXPECT_EQ(DCF_UnMount(), 0);
    EXPECT_TRUE(isInitialisedEmpty(dcf::fileList(0, 1)));
    expectReleased();
}

TEST_F(MountTest, CameraCountOutsideOneAndTwo) {
    dcftest::layOutCard(2, /*withGpsFolder=*/false);
    writeFile("Normal/B/" + recName("REC", 1));
    dcftest::Captured out;
    for (int camNum : {0, -1}) {
        EXPECT_EQ(mount(camNum, out), 0);
        EXPECT_EQ(out.out, "");
        EXPECT_TRUE(isUntouched(dcf::fileList(0, 0)));
        EXPECT_FALSE(exists("GPSdata"));
    }
    EXPECT_EQ(mount(3, out), 0);  // as many cameras as there are
    EXPECT_EQ(listed(0, 1), std::vector<std::string>{recName("REC", 1)});
}

TEST_F(MountTest, FormatFreeCategoryWithSubFilesIsWarnedAboutAndScanned) {
    g_sDB[0].formatFree = 1;
    g_sDB[0].subFileEnable[0] = g_sDB[0].subFileEnable[1] = 1;
    dcftest::layOutCard();
    writeFile("Normal/A/.FREE0");
    writeFile("Normal/A/.FREE1");
    writeFile("Normal/B/.FREE0");
    writeFile("Normal/B/" + recName("REC", 3), 4096);
    writeFile("Normal/.s_B/" + recName("REC", 3), 4096);
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out,
              "DCF Not Support! Check DCF\ng_QueueHead Empty!\nDCF Not Support! Check DCF\n");
    const DCF_DbInfo &e = g_sDB[0];
    // Camera A has no recording: its counters go to 0 and its slot records stay listed.
    EXPECT_EQ(slotNames(0, 0).size(), 2u);
    EXPECT_EQ(e.freeFileCount[0], 0);
    EXPECT_EQ(e.usedSize[0], 0u);
    EXPECT_EQ(e.freeFileCount[1], 1);
    EXPECT_EQ(e.usedSize[1], e.freeFileSize[1] + 4096 + 4096);
    EXPECT_NE(dcf::firstOf(dcf::fileList(0, 1))->subPath[0], '\0');
}

TEST_F(MountTest, RecordsWithoutMemoryAreLeftOut) {
    g_sDB[0].formatFree = 1;
    dcftest::layOutCard();
    writeFile("Normal/A/.FREE0");
    writeFile("Normal/A/" + recName("REC", 1));
    dcf::sys.malloc = [](std::size_t) -> void * { return nullptr; };
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(isInitialisedEmpty(dcf::fileList(0, 0)));
    EXPECT_EQ(dcf::slotList(0, 0).tqh_first, nullptr);
    expectReleased();
}

TEST_F(MountTest, UnMountWithoutMountOnlyZeroesCounters) {
    g_sDB[DCF_DB_EVENT].fileCount[1] = 3;
    g_sDB[DCF_DB_SHARE].usedSize[0] = 7;
    g_sDB[DCF_DB_PHOTO].freeFileCount[0] = 2;
    g_sDB[DCF_DB_PHOTO].nextIndex[1] = 9;
    int result = 99;
    auto out = capture([&] { result = DCF_UnMount(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.out, "");
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        EXPECT_TRUE(isUntouched(g_QueueHead[i]));
        EXPECT_TRUE(isUntouched(g_QueueFormatFreeHead[i]));
    }
    expectReleased();
    EXPECT_EQ(g_sDB[DCF_DB_PHOTO].proportion, 1);
    EXPECT_EQ(g_sDB[DCF_DB_PHOTO].freeFileSize[0], 4194304u);
}

// Every block the mount takes is given back by the unmount, and by a second mount that
// replaces a catalogue still held.
TEST_F(MountTest, ReleaseGivesBackEveryRecord) {
    g_sDB[DCF_DB_PARKING].formatFree = 1;
    g_sDB[0].subFileEnable[0] = 1;
    dcftest::layOutCard();
    for (int i = 0; i < 5; ++i) {
        writeFile("Normal/A/" + recName("REC", i));
        writeFile("Normal/.s_A/" + recName("REC", i));
        writeFile("Photo/B/" + recName("IMG", i, 0, 0, "jpg"));
        writeFile("Parking/A/.FREE" + std::to_string(i));
        writeFile("Parking/B/" + recName("PAR", i));
        writeFile("Event/A/A~" + std::to_string(i) + ".MP4");
    }
    dcf::sys.malloc = countingMalloc;
    dcf::sys.free = countingFree;
    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(g_liveBlocks, 20);
    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(g_liveBlocks, 20);
    EXPECT_EQ(g_sDB[0].fileCount[0], 5);
    EXPECT_EQ(DCF_UnMount(), 0);
    EXPECT_EQ(g_liveBlocks, 0);
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            EXPECT_TRUE(isInitialisedEmpty(dcf::fileList(db, cam)));
        }
    }
    const DCF_FreeQueue &slots = dcf::slotList(DCF_DB_PARKING, 0);
    EXPECT_TRUE(slots.tqh_first == nullptr && slots.tqh_last == &slots.tqh_first);
    expectReleased();
}

TEST_F(MountTest, CreateGpsFolderOnlyWhereThereIsNone) {
    int result = 99;
    auto out = capture([&] { result = _DCF_CreateGPSFolder(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_TRUE(S_ISDIR(dcftest::modeOf("GPSdata")));
    if (!dcftest::cardIsFat()) {
        EXPECT_EQ(dcftest::modeOf("GPSdata") & 07777, 0700u);
    }

    out = capture([&] { result = _DCF_CreateGPSFolder(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "create GPS DB fail: File exists\n");
}

// Run by hand on a Release build: --gtest_also_run_disabled_tests --gtest_filter='*Timing*'.
TEST_F(MountTest, DISABLED_TimingOfTwentyThousandRecordings) {
    constexpr long kCount = 20000;
    for (bool ascending : {true, false}) {
        dcftest::enterVirtualCard(64 * dcftest::kMiB);
        dcftest::layOutCard();
        for (long i = 0; i < kCount; ++i) {
            long seq = ascending ? i : kCount - 1 - i;
            writeFile("Normal/A/" + recName("REC", seq, static_cast<int>(seq / 60 % 60),
                                            static_cast<int>(seq % 60)));
        }
        std::vector<std::string> order = dcftest::dirOrder("Normal/A");
        // The floor: one pass over the folder with one status call per entry.
        double floor = 1e9;
        for (int run = 0; run < 5; ++run) {
            auto start = std::chrono::steady_clock::now();
            DIR *dir = opendir(cardPath("Normal/A").c_str());
            ASSERT_NE(dir, nullptr);
            struct stat st;
            while (struct dirent *e = readdir(dir)) fstatat(dirfd(dir), e->d_name, &st, 0);
            closedir(dir);
            auto stop = std::chrono::steady_clock::now();
            floor =
                std::min(floor, std::chrono::duration<double, std::milli>(stop - start).count());
        }
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(DCF_Mount(1), 0);
            auto stop = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
            ASSERT_EQ(g_sDB[0].fileCount[0], kCount);
            DCF_UnMount();
        }
        std::printf(
            "created %s, directory yields %s first: DCF_Mount(1) best of 5 %.1f ms "
            "(readdir + fstatat floor %.1f ms)\n",
            ascending ? "ascending" : "descending", order.front().c_str(), best, floor);
    }
}

}  // namespace
