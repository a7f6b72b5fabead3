// The mount scan, the unmount and the GPS folder, on hand-laid cards.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Whether the mount removes what a power cut may have left (tracks without a video, "*~*.MP4"
// leftovers) as these tests write it, whole: on every card. On FAT32 and exFAT only because the
// card's device shows its chain sound and its own (the tests of cut-left images below plant the
// chains that keep it).
bool mountRemovesCutDebris() {
    return true;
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
// Parking keeps the key of every recording (its Event twins are sought); Photo only from the
// first recording out of order on.
TEST_F(MountTest, EqualNumbersKeepTheDirectoryOrder) {
    // Numbers at random, falling in runs of equal numbers (each run read newest first), and in
    // order for the first 200 read, at random after them (the directory yields newest first).
    std::mt19937 rng(7);
    const std::function<long(int)> numbering[] = {
        [&](int) { return static_cast<long>(rng() % 50); },
        [](int i) { return 49L - i / 8; },
        [&](int i) { return i >= 200 ? 1000L - i : static_cast<long>(rng() % 700); },
    };
    struct Category {
        int db;
        const char *prefix, *extension, *folder;
    };
    for (const Category &c : {Category{DCF_DB_PARKING, "PAR", "mp4", "Parking/B"},
                              Category{DCF_DB_PHOTO, "IMG", "jpg", "Photo/B"}}) {
        for (const auto &numberOf : numbering) {
            SCOPED_TRACE(c.folder);
            dcftest::enterVirtualCard();
            dcftest::layOutCard();
            std::map<std::string, long> seqOf;
            for (int i = 0; i < 400; ++i) {
                long seq = numberOf(i);
                std::string name = recName(c.prefix, seq, i / 60, i % 60, c.extension);
                seqOf[name] = seq;
                writeFile(std::string(c.folder) + "/" + name);
            }
            std::vector<std::string> want = dcftest::dirOrder(c.folder);
            std::stable_sort(
                want.begin(), want.end(),
                [&](const std::string &a, const std::string &b) { return seqOf[a] < seqOf[b]; });
            dcftest::Captured out;
            ASSERT_EQ(mount(2, out), 0);
            EXPECT_EQ(listed(c.db, 1), want);
            EXPECT_EQ(listedFromTail(c.db, 1), want);
            EXPECT_EQ(g_sDB[c.db].fileCount[1], 400);
            EXPECT_EQ(g_sDB[c.db].nextIndex[1], seqOf[want.back()] + 1);
            DCF_UnMount();
        }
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
    // That camera's scan had completed (and its card removes leftovers); this one's had not.
    EXPECT_EQ(exists("Normal/A/A~1.MP4"), !mountRemovesCutDebris());
    EXPECT_TRUE(exists("Event/A/B~1.MP4"));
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
        EXPECT_EQ(exists("Normal/A/A~1.MP4"), !c.normalAScanned || !mountRemovesCutDebris());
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
                EXPECT_EQ(exists(camRel(db, cam) + "/" + name),
                          db == DCF_DB_PHOTO || !mountRemovesCutDebris());
            }
        }
    }
    for (const char *name : kept) EXPECT_TRUE(exists("Normal/B/" + std::string(name))) << name;
    EXPECT_TRUE(exists(subRel(0, 0) + "/A~1.MP4"));
    EXPECT_TRUE(listed(0, 0).empty());
}

// At a mount that read both cameras in full, a track whose video is catalogued stays, one whose
// video moved to another category takes that video's name, and one that no video owns goes
// (where the card allows). Names off the track rule and everything outside the GPS folder stay.
// Silent, whatever happens on the card.
class OrphanTrackTest : public MountTest {
  protected:
    void SetUp() override {
        MountTest::SetUp();
        dcftest::layOutCard();
        writeFile("Normal/A/" + recName("REC", 1));
        writeFile("Normal/B/" + recName("REC", 2));
        writeFile("Photo/A/" + recName("IMG", 3, 0, 0, "jpg"));
        writeFile("Parking/A/" + recName("PAR", 4));
        writeFile("Event/A/" + recName("SOS", 5));  // its track kept the Normal name
        writeFile("Event/B/" + recName("SOS", 6));  // its track has both names
        writeFile("Event/A/" + recName("SOS", 7));  // two videos of another category...
        writeFile("Parking/B/" + recName("PAR", 7));
        for (const std::string &name : owned) track(name);
        for (const std::string &name : orphans) track(name);
        for (const std::string &name : offRule) track(name);
        for (const std::string &name : staying) track(name);
        track(recName("REC", 5, 0, 0, "TXT"));
        writeFile("Normal/A/" + recName("REC", 9, 0, 0, "TXT"));
    }

    static void track(const std::string &name) { dcftest::writeText("GPSdata/" + name, "$GP\r\n"); }

    // Catalogued videos of either camera own their tracks; a photo's time and number keep the
    // track of its second too.
    const std::vector<std::string> owned = {
        recName("REC", 1, 0, 0, "TXT"), recName("REC", 2, 0, 0, "TXT"),
        recName("IMG", 3, 0, 0, "TXT"), recName("PAR", 4, 0, 0, "TXT"),
        recName("SOS", 6, 0, 0, "TXT"), recName("SOS", 7, 0, 0, "TXT")};
    // Tracks by the rule for videos of every mounted category that the card does not hold: a
    // number or a time that no video has in any category, or only a photo has.
    const std::vector<std::string> orphans = {
        recName("REC", 8, 0, 0, "TXT"), recName("REC", 1, 0, 1, "TXT"),
        recName("IMG", 9, 0, 0, "TXT"), recName("PAR", 2, 0, 2, "TXT"),
        recName("REC", 3, 0, 0, "TXT"), recName("IMG", 5, 0, 0, "TXT")};
    // Tracks whose video is in another category but whose new name is taken, or in two.
    const std::vector<std::string> staying = {recName("REC", 6, 0, 0, "TXT"),
                                              recName("REC", 7, 0, 0, "TXT")};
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
    void expectUntouched() const {
        expectOnCard(owned, true);
        expectOnCard(orphans, true);
        expectOnCard(staying, true);
        EXPECT_TRUE(exists("GPSdata/" + recName("REC", 5, 0, 0, "TXT")));
        EXPECT_FALSE(exists("GPSdata/" + recName("SOS", 5, 0, 0, "TXT")));
    }
};

TEST_F(OrphanTrackTest, MountOfBothCamerasSettlesTheTracksSilently) {
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    expectOnCard(owned, true);
    expectOnCard(orphans, !mountRemovesCutDebris());
    expectOnCard(staying, true);
    for (const std::string &name : offRule) {
        // FAT finds names without regard to case: there "...-8.txt" is the orphan "...-8.TXT".
        bool orphanOnFat = dcftest::cardIsFat() &&
                           std::any_of(orphans.begin(), orphans.end(), [&](const std::string &o) {
                               return strcasecmp(o.c_str(), name.c_str()) == 0;
                           });
        EXPECT_EQ(exists("GPSdata/" + name), !orphanOnFat) << name;
    }
    // The track follows its video into Event, contents and all.
    EXPECT_FALSE(exists("GPSdata/" + recName("REC", 5, 0, 0, "TXT")));
    EXPECT_EQ(dcftest::readText("GPSdata/" + recName("SOS", 5, 0, 0, "TXT")), "$GP\r\n");
    EXPECT_TRUE(exists("Normal/A/" + recName("REC", 9, 0, 0, "TXT")));
    EXPECT_EQ(listed(0, 0), std::vector<std::string>{recName("REC", 1)});
}

TEST_F(OrphanTrackTest, NothingChangesUnlessEveryCameraWasReadInFull) {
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
        {"no memory for the tracks",
         [] {
             dcf::sys.malloc = [](std::size_t n) -> void * {
                 return n == dcf::kBlockBytes<DCF_FileInfo> ? std::malloc(n) : nullptr;
             };
         },
         2, 0},
        {"the look-only mount", [] {}, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        dcftest::Captured out;
        int result = 99;
        if (std::strcmp(c.what, "the look-only mount") == 0) {
            out = capture([&] { result = DCF_MountReadOnly(c.camNum); });
        } else {
            result = mount(c.camNum, out);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out.out, "");
        dcf::restoreSyscalls();
        expectUntouched();
        DCF_UnMount();
        dcftest::writeText("Parking/.kaldo.format", "");
    }
}

TEST_F(OrphanTrackTest, TrackThatCannotBeChangedLeavesTheMountAlone) {
    dcftest::makeReadOnly("GPSdata");
    dcftest::Captured out;
    EXPECT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out + out.err, "");
    EXPECT_EQ(listed(0, 1), std::vector<std::string>{recName("REC", 2)});
    expectUntouched();
}

// The track being written (after GpsCreateNemaFileName, before its video exists) has no video
// yet: the mount leaves it, and the application goes on writing to it.
TEST_F(OrphanTrackTest, TrackOpenForItsVideoStays) {
    const std::string video = cardPath("Normal/A/" + recName("REC", 20));
    capture([&] { GpsCreateNemaFileName(0, 0, video.c_str()); });
    ASSERT_NE(g_gpsnemafd, nullptr);
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    ASSERT_GE(std::fputs("$GPRMC\r\n", g_gpsnemafd), 0);
    ASSERT_EQ(GpsCloseNemaFile(), 0);
    EXPECT_EQ(dcftest::readText("GPSdata/" + recName("REC", 20, 0, 0, "TXT")), "$GPRMC\r\n");
    expectOnCard(orphans, !mountRemovesCutDebris());
}

// A GPS folder swapped for a link between the mount's read of it and its changes: the changes
// stay in the folder that was read, and nothing where the link leads is touched.
TEST_F(OrphanTrackTest, FolderSwappedForALinkLeadsNothingOffTheCard) {
    DCF_SKIP_ON_FAT("symbolic links");
    const std::string outside = "/mnt/elsewhere";
    std::filesystem::create_directories(outside);
    for (const std::string &name : orphans) {
        std::FILE *f = std::fopen((outside + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // The swap happens once the catalogue stands, as the mount asks what the card's file
    // system lets it remove from the GPS folder.
    dcf::sys.fstatfs = [](int fd, struct statfs *st) {
        struct stat asked {
        }, gps{};
        if (::fstat(fd, &asked) == 0 && ::lstat(cardPath("GPSdata").c_str(), &gps) == 0 &&
            S_ISDIR(gps.st_mode) && asked.st_ino == gps.st_ino && asked.st_dev == gps.st_dev) {
            std::rename(cardPath("GPSdata").c_str(), cardPath("GPSdata.old").c_str());
            symlink("/mnt/elsewhere", cardPath("GPSdata").c_str());
        }
        return ::fstatfs(fd, st);
    };
    dcftest::Captured out;
    mount(2, out);
    dcf::restoreSyscalls();
    for (const std::string &name : orphans) {
        EXPECT_TRUE(std::filesystem::exists(outside + "/" + name)) << name;
        EXPECT_FALSE(exists("GPSdata.old/" + name)) << name;
    }
    EXPECT_TRUE(exists("GPSdata.old/" + recName("SOS", 5, 0, 0, "TXT")));
}

// Every record, slot and counter of the mounted categories, as text to compare whole.
std::string catalogueText() {
    std::string text;
    for (int db : dcf::kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const DCF_DbInfo &e = g_sDB[db];
            text += camRel(db, cam) + " next " + std::to_string(e.nextIndex[cam]) + " files " +
                    std::to_string(e.fileCount[cam]) + " used " + std::to_string(e.usedSize[cam]) +
                    " slots " + std::to_string(e.freeFileCount[cam]) + "\n";
            for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
                text += std::string(r->path) + " " + r->subPath + " " + std::to_string(r->index) +
                        " " + std::to_string(r->timeKey) + " " + std::to_string(r->cam) + " " +
                        std::to_string(r->size) + " " + std::to_string(r->subSize) + " " +
                        std::to_string(r->mode) + "\n";
            }
            for (auto *slot = dcf::firstOf(dcf::slotList(db, cam)); slot;
                 slot = dcf::nextOf(slot)) {
                text += std::string(slot->path) + "\n";
            }
        }
    }
    return text;
}

// The look-only mount leaves every name, byte, mode and time on the card as it was, with what a
// mount cleans up planted, and gives the catalogue, lines and result that DCF_Mount then gives.
TEST_F(MountTest, LookOnlyMountChangesNothingAndCataloguesAsTheMount) {
    for (bool withGpsFolder : {true, false}) {
        SCOPED_TRACE(withGpsFolder ? "with GPSdata" : "without GPSdata");
        dcftest::enterVirtualCard();
        g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
        g_sDB[DCF_DB_EVENT].subFileEnable[1] = 1;  // no recording there: "g_QueueHead Empty!"
        g_sDB[DCF_DB_PARKING].formatFree = 1;
        dcftest::layOutCard(2, withGpsFolder);
        writeFile(camRel(0, 0) + "/" + recName("REC", 7), 8192);
        writeFile(camRel(0, 0) + "/" + recName("REC", 3), 4096, 0444);
        writeFile(subRel(0, 0) + "/" + recName("REC", 7), 4096);
        writeFile(camRel(1, 0) + "/" + recName("SOS", 1), 4096);
        writeFile(camRel(0, 1) + "/A~1.MP4", 4096);  // a leftover
        writeFile(camRel(4, 0) + "/.FREE0", 4096);
        if (withGpsFolder) {
            dcftest::writeText("GPSdata/" + recName("REC", 7, 0, 0, "TXT"), "$GP\r\n");
            dcftest::writeText("GPSdata/" + recName("REC", 9, 0, 0, "TXT"), "$GP\r\n");  // orphan
        }
        const auto before = dcftest::treeOf(cardPath(""));
        dcftest::Captured looked;
        int lookResult = 99;
        looked = capture([&] { lookResult = DCF_MountReadOnly(2); });
        EXPECT_TRUE(dcftest::treeOf(cardPath("")) == before);
        const std::string lookCatalogue = catalogueText();
        DCF_UnMount();
        dcftest::Captured mounted;
        EXPECT_EQ(mount(2, mounted), lookResult);
        EXPECT_EQ(lookResult, 0);
        EXPECT_EQ(catalogueText(), lookCatalogue);
        EXPECT_EQ(looked.out, mounted.out);
        EXPECT_EQ(looked.err, mounted.err);
        if (!withGpsFolder || mountRemovesCutDebris()) {
            EXPECT_TRUE(dcftest::treeOf(cardPath("")) != before);  // the mount's changes
        }
        DCF_UnMount();
        dcftest::restoreDefaultTable();
    }
}

// A failure fails the look-only mount as it fails DCF_Mount, nothing held, and the cameras read
// before it keep what DCF_Mount would have removed.
TEST_F(MountTest, LookOnlyMountFailsWhereTheMountFails) {
    dcftest::layOutCard(2, /*withGpsFolder=*/false);
    writeFile("Normal/A/" + recName("REC", 1));
    writeFile("Normal/A/A~1.MP4");
    dcftest::removeFile("Parking/.kaldo.format");
    const auto before = dcftest::treeOf(cardPath(""));
    dcftest::Captured out;
    int result = 99;
    out = capture([&] { result = DCF_MountReadOnly(2); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.out + out.err, "");
    expectReleased();
    EXPECT_TRUE(dcftest::treeOf(cardPath("")) == before);
}

// Two names of one file (here links of one inode) are one clip: catalogued once, as the event,
// whichever category the other name is in and whether that category is read before Event or
// after; the other name stays on the card, out of the catalogue, so that no deletion frees the
// event's data. Clips that merely share camera, time and number are two clips and both listed:
// another file of that name in Normal or Parking (an empty one too: only a file system's check
// empties a copy, and tmpfs has none), another camera's, a photo of that second; a sub file
// without its video stays.
TEST_F(MountTest, ClipUnderItsEventNameAndAnotherIsCataloguedOnceAsTheEvent) {
    DCF_SKIP_ON_FAT("links of one inode");
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
    g_sDB[DCF_DB_EVENT].subFileEnable[1] = 1;
    dcftest::layOutCard();
    auto link = [](const std::string &from, const std::string &to) {
        ASSERT_EQ(::link(cardPath(from).c_str(), cardPath(to).c_str()), 0) << to;
    };
    writeFile("Normal/A/" + recName("REC", 4), 4096);
    writeFile("Normal/A/" + recName("REC", 5), 8192);  // the old name of the event below
    writeFile("Normal/.s_A/" + recName("REC", 5), 4096);
    link("Normal/A/" + recName("REC", 5), "Event/A/" + recName("SOS", 5));
    link("Normal/.s_A/" + recName("REC", 5), "Event/.s_A/" + recName("SOS", 5));
    writeFile("Parking/A/" + recName("PAR", 6), 4096);  // read after Event
    link("Parking/A/" + recName("PAR", 6), "Event/A/" + recName("SOS", 6));
    writeFile("Normal/B/" + recName("REC", 5), 4096);        // camera B: no Event twin
    writeFile("Normal/A/" + recName("REC", 7, 0, 1), 4096);  // another time: no twin
    writeFile("Event/A/" + recName("SOS", 7), 4096);
    writeFile("Normal/A/" + recName("REC", 9), 4096);  // distinct clips of one key
    writeFile("Event/A/" + recName("SOS", 9), 8192);
    writeFile("Parking/A/" + recName("PAR", 10), 8192);
    writeFile("Event/A/" + recName("SOS", 10), 4096);
    writeFile("Normal/A/" + recName("REC", 11), 4096);
    writeFile("Event/A/" + recName("SOS", 11));              // empty, with no check to empty it
    writeFile("Event/.s_B/" + recName("SOS", 8), 4096);      // a sub file without its video
    writeFile("Photo/A/" + recName("IMG", 7, 0, 0, "jpg"));  // a photo of that second: no twin
    const auto before = dcftest::treeOf(cardPath(""));
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "g_QueueHead Empty!\n");  // Event B: its sub file alone
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0),
              (std::vector<std::string>{recName("REC", 4), recName("REC", 7, 0, 1),
                                        recName("REC", 9), recName("REC", 11)}));
    EXPECT_EQ(
        listed(DCF_DB_EVENT, 0),
        (std::vector<std::string>{recName("SOS", 5), recName("SOS", 6), recName("SOS", 7),
                                  recName("SOS", 9), recName("SOS", 10), recName("SOS", 11)}));
    EXPECT_EQ(listed(DCF_DB_PARKING, 0), std::vector<std::string>{recName("PAR", 10)});
    EXPECT_EQ(listed(DCF_DB_PHOTO, 0), std::vector<std::string>{recName("IMG", 7, 0, 0, "jpg")});
    EXPECT_EQ(listed(DCF_DB_NORMAL, 1), std::vector<std::string>{recName("REC", 5)});
    EXPECT_STREQ(dcf::firstOf(dcf::fileList(DCF_DB_EVENT, 0))->subPath,
                 cardPath("Event/.s_A/" + recName("SOS", 5)).c_str());
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 4);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], 4u * 4096);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].nextIndex[0], 12);
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].fileCount[0], 6);
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].usedSize[0], 8192u + 4096 + 4096 + 4096 + 8192 + 4096);
    EXPECT_EQ(g_sDB[DCF_DB_PARKING].fileCount[0], 1);
    EXPECT_EQ(g_sDB[DCF_DB_PARKING].usedSize[0], 8192u);
    EXPECT_TRUE(dcftest::treeOf(cardPath("")) == before);
    // Loop recording empties Normal and Parking from their heads: the old names are never
    // touched, the distinct clips go.
    for (int db : {DCF_DB_NORMAL, DCF_DB_PARKING}) {
        while (DCF_DeleteFileFromHeadByIdx(db, 0, 0) == 0) {
        }
    }
    EXPECT_TRUE(exists("Normal/A/" + recName("REC", 5)));
    EXPECT_TRUE(exists("Normal/.s_A/" + recName("REC", 5)));
    EXPECT_TRUE(exists("Parking/A/" + recName("PAR", 6)));
    EXPECT_FALSE(exists("Normal/A/" + recName("REC", 9)));
    EXPECT_FALSE(exists("Parking/A/" + recName("PAR", 10)));
    EXPECT_TRUE(exists("Event/.s_B/" + recName("SOS", 8)));
}

// A cut inside an event move after the recording's rename reached the card, before its sub
// file's did (on exFAT each writeback of the move writes the whole card), leaves the sub file
// under the old name with no recording there: DCF_Mount gives it the moved recording's name in
// Event, as the move would have; the look-only mount changes nothing. A sub file whose old-name
// recording is still there is that recording's, and an Event recording with a sub file of its
// own keeps it. One that the file system's check emptied beside the old name's (on FAT32 and
// exFAT, where the card shows that it holds no cluster) is removed for it.
TEST_F(MountTest, SubFileLeftUnderItsOldNameFollowsItsMovedRecording) {
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
    dcftest::layOutCard();
    const std::string left = "Normal/.s_A/" + recName("REC", 5),
                      moved = "Event/.s_A/" + recName("SOS", 5);
    writeFile("Event/A/" + recName("SOS", 5), 4096);
    dcftest::writeText(left, std::string(8192, 's'));
    writeFile("Normal/A/" + recName("REC", 6), 4096);  // still there: the sub file is its
    writeFile("Normal/.s_A/" + recName("REC", 6), 4096);
    writeFile("Event/A/" + recName("SOS", 6), 8192);
    writeFile("Event/A/" + recName("SOS", 7), 4096);  // with a sub file of its own
    writeFile("Event/.s_A/" + recName("SOS", 7), 4096);
    writeFile("Normal/.s_A/" + recName("REC", 7), 4096);
    const std::string leftBeside = "Normal/.s_A/" + recName("REC", 8),
                      emptied = "Event/.s_A/" + recName("SOS", 8);
    writeFile("Event/A/" + recName("SOS", 8), 4096);
    writeFile(emptied);
    dcftest::writeText(leftBeside, std::string(8192, 't'));
    dcftest::remountCard();
    const auto before = dcftest::treeOf(cardPath(""));
    int result = 99;
    capture([&] { result = DCF_MountReadOnly(2); });
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(dcftest::treeOf(cardPath("")) == before);
    EXPECT_STREQ(dcf::firstOf(dcf::fileList(DCF_DB_EVENT, 0))->subPath, "");
    DCF_UnMount();

    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    const bool chained = dcftest::cardIsFat();
    EXPECT_EQ(
        out.out,
        "mv sub " + cardPath(left) + " to " + cardPath(moved) + "\n" +
            (chained ? "mv sub " + cardPath(leftBeside) + " to " + cardPath(emptied) + "\n" : ""));
    EXPECT_EQ(exists(leftBeside), !chained);
    EXPECT_EQ(dcftest::readText(emptied), chained ? std::string(8192, 't') : "");
    EXPECT_STREQ(dcf::lastOf(dcf::fileList(DCF_DB_EVENT, 0))->subPath, cardPath(emptied).c_str());
    const DCF_FileInfo *event = dcf::firstOf(dcf::fileList(DCF_DB_EVENT, 0));
    EXPECT_STREQ(event->subPath, cardPath(moved).c_str());
    EXPECT_EQ(event->subSize, dcftest::allocatedBytes(moved));
    EXPECT_STREQ(dcf::nextOf(event)->subPath, "");
    EXPECT_FALSE(exists(left));
    EXPECT_EQ(dcftest::readText(moved), std::string(8192, 's'));
    EXPECT_STREQ(dcf::firstOf(dcf::fileList(DCF_DB_NORMAL, 0))->subPath,
                 cardPath("Normal/.s_A/" + recName("REC", 6)).c_str());
    EXPECT_TRUE(exists("Normal/.s_A/" + recName("REC", 7)));
    EXPECT_EQ(g_sDB[DCF_DB_EVENT].usedSize[0],
              dcftest::allocatedBytes("Event/A/" + recName("SOS", 5)) +
                  dcftest::allocatedBytes(moved) +
                  dcftest::allocatedBytes("Event/A/" + recName("SOS", 6)) +
                  dcftest::allocatedBytes("Event/A/" + recName("SOS", 7)) +
                  dcftest::allocatedBytes("Event/.s_A/" + recName("SOS", 7)) +
                  dcftest::allocatedBytes("Event/A/" + recName("SOS", 8)) +
                  dcftest::allocatedBytes(emptied));
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0],
              dcftest::allocatedBytes("Normal/A/" + recName("REC", 6)) +
                  dcftest::allocatedBytes("Normal/.s_A/" + recName("REC", 6)));
}

// ---- FAT32 images as a power cut leaves them ----

// Where a file's data begins on the card's device (FIBMAP of its first block), in bytes.
uint64_t firstByteOf(const std::string &rel) {
    int fd = open(cardPath(rel).c_str(), O_RDONLY | O_CLOEXEC);
    int block = 0;
    int blockSize = 0;
    bool mapped = fd >= 0 && ioctl(fd, FIGETBSZ, &blockSize) == 0 && ioctl(fd, FIBMAP, &block) == 0;
    if (fd >= 0) close(fd);
    return mapped ? static_cast<uint64_t>(block) * static_cast<uint64_t>(blockSize) : 0;
}

// The layout of a FAT32 file system, from its boot sector.
struct Fat32Layout {
    uint64_t fatOffset[2] = {};
    int fatCount = 0;
    uint64_t dataOffset = 0;  // cluster 2
    uint64_t clusterBytes = 0;
    uint64_t bytes = 0;  // of the device

    uint32_t clusterAt(uint64_t byte) const {
        return static_cast<uint32_t>((byte - dataOffset) / clusterBytes + 2);
    }
};

Fat32Layout fat32LayoutOf(int device) {
    uint8_t boot[512];
    EXPECT_EQ(pread(device, boot, sizeof boot, 0), 512);
    auto u16 = [&](int at) { return static_cast<uint32_t>(boot[at] | boot[at + 1] << 8); };
    auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    Fat32Layout layout;
    uint64_t sector = u16(11);
    layout.clusterBytes = sector * boot[13];
    layout.fatCount = boot[16] < 2 ? boot[16] : 2;
    for (int i = 0; i < layout.fatCount; ++i) {
        layout.fatOffset[i] = (u16(14) + static_cast<uint64_t>(i) * u32(36)) * sector;
    }
    layout.dataOffset = (u16(14) + static_cast<uint64_t>(boot[16]) * u32(36)) * sector;
    EXPECT_EQ(ioctl(device, BLKGETSIZE64, &layout.bytes), 0);
    return layout;
}

// Writes the FAT entry of cluster in every copy of the FAT.
void setFatEntry(int device, const Fat32Layout &layout, uint32_t cluster, uint32_t value) {
    for (int i = 0; i < layout.fatCount; ++i) {
        EXPECT_EQ(pwrite(device, &value, 4, static_cast<off_t>(layout.fatOffset[i] + cluster * 4)),
                  4);
    }
}

// Points the directory entry of the file whose data starts at cluster `from` (and whose length
// is `length`) at the chain of cluster `to`, of toLength bytes: two names on one chain.
void pointEntryAt(int device, const Fat32Layout &layout, uint32_t from, uint32_t length,
                  uint32_t to, uint32_t toLength) {
    std::vector<uint8_t> data(1 << 20);
    int found = 0;
    for (uint64_t at = layout.dataOffset; at < layout.bytes; at += data.size()) {
        ssize_t n = pread(device, data.data(), data.size(), static_cast<off_t>(at));
        ASSERT_GT(n, 0);
        for (ssize_t e = 0; e + 32 <= n; e += 32) {
            uint8_t *entry = &data[static_cast<std::size_t>(e)];
            uint32_t first = static_cast<uint32_t>(entry[26] | entry[27] << 8 | entry[20] << 16 |
                                                   entry[21] << 24);
            uint32_t size;
            std::memcpy(&size, entry + 28, 4);
            if (entry[0] == 0 || entry[0] == 0xE5 || entry[11] != 0x20 || first != from ||
                size != length) {
                continue;
            }
            entry[26] = static_cast<uint8_t>(to);
            entry[27] = static_cast<uint8_t>(to >> 8);
            entry[20] = static_cast<uint8_t>(to >> 16);
            entry[21] = static_cast<uint8_t>(to >> 24);
            std::memcpy(entry + 28, &toLength, 4);
            ASSERT_EQ(pwrite(device, entry, 32, static_cast<off_t>(at + static_cast<uint64_t>(e))),
                      32);
            ++found;
        }
    }
    ASSERT_EQ(found, 1) << "directory entries of cluster " << from;
}

bool cardReadOnly() {
    struct statvfs st {};
    return statvfs(cardPath("").c_str(), &st) != 0 || (st.f_flag & ST_RDONLY) != 0;
}

// Records one clip pair's camera-0 file with its track, as a recorder does after the mount.
void recordClip(std::time_t moment, std::size_t bytes) {
    char name[DCF_PATH_LEN] = {};
    capture([&] {
        ASSERT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, 0, name, moment, "mp4"), 0);
        GpsCreateNemaFileName(DCF_DB_NORMAL, 0, name);
        ASSERT_NE(g_gpsnemafd, nullptr);
        ASSERT_GE(std::fputs("$GPRMC\r\n", g_gpsnemafd), 0);
        ASSERT_EQ(GpsCloseNemaFile(), 0);
        writeFile(std::string(name).substr(std::strlen(DCF_ROOT) + 1), bytes);
        DCF_AddFile(DCF_DB_NORMAL, 0, name);
        DCF_UpdateFileSizeByName(DCF_DB_NORMAL, 0, name);
    });
}

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// A cut can leave a track without its video, and a short-name leftover, whose entries point at
// clusters that the FAT marks free. The mount leaves both, and the card records on; removing
// them, as the mount did before, meets the broken chain and turns the card read-only.
TEST_F(MountTest, DebrisOnAChainThatACutLeftFreeStaysAndTheCardRecords) {
    DCF_ONLY_ON_FAT("a FAT32 image");
    DCF_SKIP_ON_EXFAT("FAT32 structures");
    dcftest::layOutCard();
    writeFile("Normal/A/" + recName("REC", 1), 4096);
    writeFile("Normal/A/A~1.MP4", 8192);
    const std::string orphan = "GPSdata/" + recName("REC", 9, 0, 0, "TXT");
    dcftest::writeText(orphan, std::string(8192, '$'));
    const uint64_t orphanAt = firstByteOf(orphan), strayAt = firstByteOf("Normal/A/A~1.MP4");
    if (orphanAt == 0 || strayAt == 0) GTEST_SKIP() << "FIBMAP needs CAP_SYS_RAWIO";
    dcftest::patchCardImage([&](int device) {
        Fat32Layout layout = fat32LayoutOf(device);
        setFatEntry(device, layout, layout.clusterAt(orphanAt), 0);
        setFatEntry(device, layout, layout.clusterAt(strayAt), 0);
    });
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_TRUE(exists(orphan));
    EXPECT_TRUE(exists("Normal/A/A~1.MP4"));
    recordClip(kNoon, 64 * 1024);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 2);
    EXPECT_FALSE(cardReadOnly());
    // What the removal meets.
    unlink(cardPath(orphan).c_str());
    EXPECT_TRUE(cardReadOnly());
}

// A cut inside an event move can leave the clip under its Normal and its Event name on one
// chain, with a short-name leftover of the half-written rename on it too. The clip is listed
// once, as the event; loop recording empties Normal and records on, and the event's data stays.
TEST_F(MountTest, ClipOnOneChainUnderTwoNamesKeepsItsData) {
    DCF_ONLY_ON_FAT("a FAT32 image");
    DCF_SKIP_ON_EXFAT("FAT32 structures");
    dcftest::layOutCard();
    const std::string normal = "Normal/A/" + recName("REC", 5),
                      event = "Event/A/" + recName("SOS", 5);
    const std::string leftover = "Event/A/SOS202~5.MP4";
    constexpr uint32_t kClip = 16384;
    writeFile("Normal/A/" + recName("REC", 4), 4096);
    dcftest::writeText(normal, std::string(kClip, 'E'));
    writeFile(event, 4096);
    writeFile(leftover, 4096);
    const uint64_t clipAt = firstByteOf(normal), eventAt = firstByteOf(event),
                   leftoverAt = firstByteOf(leftover);
    if (clipAt == 0 || eventAt == 0 || leftoverAt == 0)
        GTEST_SKIP() << "FIBMAP needs CAP_SYS_RAWIO";
    dcftest::patchCardImage([&](int device) {
        Fat32Layout layout = fat32LayoutOf(device);
        for (uint64_t at : {eventAt, leftoverAt}) {
            pointEntryAt(device, layout, layout.clusterAt(at), 4096, layout.clusterAt(clipAt),
                         kClip);
            setFatEntry(device, layout, layout.clusterAt(at), 0);
        }
    });
    ASSERT_EQ(dcftest::readText(event), std::string(kClip, 'E'));
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0), std::vector<std::string>{recName("REC", 4)});
    EXPECT_EQ(listed(DCF_DB_EVENT, 0), std::vector<std::string>{recName("SOS", 5)});
    EXPECT_TRUE(exists(leftover));
    while (DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0) == 0) {
    }
    for (int i = 0; i < 8; ++i) recordClip(kNoon + 60 * i, 64 * 1024);
    EXPECT_FALSE(cardReadOnly());
    EXPECT_TRUE(exists(normal));
    DCF_UnMount();
    dcftest::remountCard();
    EXPECT_EQ(dcftest::readText(event), std::string(kClip, 'E'));
}

// The exFAT entry set (file, stream, name entries) named name in the image open as device: the
// offset of its file entry, or 0 when no set bears the name. The image is small and its sets lie
// on 32-byte boundaries; nothing else there starts like a set of that name.
uint64_t exfatSetOf(int device, const std::string &name) {
    std::vector<uint8_t> data(1 << 20);
    uint64_t size = 0;
    EXPECT_EQ(ioctl(device, BLKGETSIZE64, &size), 0);
    for (uint64_t at = 0; at < size; at += data.size()) {
        ssize_t n = pread(device, data.data(), data.size(), static_cast<off_t>(at));
        if (n <= 0) break;
        for (std::size_t e = 0; e + 64 + 32 * ((name.size() + 14) / 15) <= std::size_t(n);
             e += 32) {
            const uint8_t *set = &data[e];
            if (set[0] != 0x85 || set[32] != 0xC0 || set[35] != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < name.size(); ++i) {
                const uint8_t *c = set + 64 + 32 * (i / 15) + 2 + 2 * (i % 15);
                same = c[0] == static_cast<uint8_t>(name[i]) && c[1] == 0;
            }
            if (same) return at + e;
        }
    }
    return 0;
}

// Points the exFAT entry set of name `to` at the data of the set of name `from` (the stream's
// flags, lengths and first cluster) and seals its checksum: two names on one chain.
void pointExfatSetAt(int device, const std::string &from, const std::string &to) {
    uint64_t fromAt = exfatSetOf(device, from), toAt = exfatSetOf(device, to);
    ASSERT_NE(fromAt, 0u);
    ASSERT_NE(toAt, 0u);
    uint8_t source[64], set[32 * 19];
    ASSERT_EQ(pread(device, source, sizeof source, static_cast<off_t>(fromAt)), 64);
    ASSERT_EQ(pread(device, set, sizeof set, static_cast<off_t>(toAt)), ssize_t(sizeof set));
    std::size_t entries = 1 + set[1];
    set[33] = source[33];
    std::memcpy(set + 40, source + 40, 8);
    std::memcpy(set + 52, source + 52, 12);
    uint16_t sum = 0;
    for (std::size_t b = 0; b < 32 * entries; ++b) {
        if (b == 2 || b == 3) continue;
        sum = static_cast<uint16_t>(((sum & 1) << 15 | sum >> 1) + set[b]);
    }
    set[2] = static_cast<uint8_t>(sum);
    set[3] = static_cast<uint8_t>(sum >> 8);
    ASSERT_EQ(pwrite(device, set, 32 * entries, static_cast<off_t>(toAt)), ssize_t(32 * entries));
}

// The same on exFAT: the Event entry set on the clusters of the Normal one is one clip, listed
// as the event; a clip of the same key on clusters of its own is another, listed too. Loop
// recording empties Normal, and the event's data stays.
TEST_F(MountTest, ExfatClipOnOneChainUnderTwoNamesIsListedOnceAsTheEvent) {
    DCF_ONLY_ON_FAT("an exFAT image");
    if (!dcftest::cardIsExfat()) GTEST_SKIP() << "exFAT structures";
    dcftest::layOutCard();
    const std::string normal = "Normal/A/" + recName("REC", 5),
                      event = "Event/A/" + recName("SOS", 5);
    dcftest::writeText(normal, std::string(16384, 'E'));
    writeFile(event);
    writeFile("Normal/A/" + recName("REC", 6), 4096);
    writeFile("Event/A/" + recName("SOS", 6), 8192);
    dcftest::patchCardImage(
        [&](int device) { pointExfatSetAt(device, recName("REC", 5), recName("SOS", 5)); });
    ASSERT_EQ(dcftest::readText(event), std::string(16384, 'E'));
    dcftest::Captured out;
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0), std::vector<std::string>{recName("REC", 6)});
    EXPECT_EQ(listed(DCF_DB_EVENT, 0),
              (std::vector<std::string>{recName("SOS", 5), recName("SOS", 6)}));
    while (DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0) == 0) {
    }
    EXPECT_TRUE(exists(normal));
    EXPECT_FALSE(exists("Normal/A/" + recName("REC", 6)));
    DCF_UnMount();
    dcftest::remountCard();
    EXPECT_EQ(dcftest::readText(event), std::string(16384, 'E'));
}

// What the file system's check leaves of a clip under two names on one chain: one copy whole,
// the other emptied to 0 bytes and no clusters. On FAT32 and exFAT DCF_Mount removes the empty
// entry and, where the footage is under the Normal (or Parking) name, protects that file and
// gives it the Event name, its sub file and track following; the look-only mount lists the
// whole copy where it is and changes nothing. Clips of one key with clusters of their own are
// two clips, listed both. A second mount after the card was out finds the event as it was left.
TEST_F(MountTest, EmptiedCopyOfAClipUnderTwoNamesIsRemovedAndTheEventKeepsTheFootage) {
    DCF_ONLY_ON_FAT("a copy emptied by the file system's check beside a whole one");
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = g_sDB[DCF_DB_EVENT].subFileEnable[0] = 1;
    dcftest::layOutCard();
    const std::string normal = "Normal/A/" + recName("REC", 5),
                      event = "Event/A/" + recName("SOS", 5);
    const std::string normalSub = "Normal/.s_A/" + recName("REC", 5),
                      eventSub = "Event/.s_A/" + recName("SOS", 5);
    const std::string track = "GPSdata/" + recName("REC", 5, 0, 0, "TXT"),
                      eventTrack = "GPSdata/" + recName("SOS", 5, 0, 0, "TXT");
    const std::string parking = "Parking/A/" + recName("PAR", 7),
                      parkingEvent = "Event/A/" + recName("SOS", 7);
    dcftest::writeText(normal, std::string(16384, 'E'));
    dcftest::writeText(normalSub, std::string(4096, 's'));
    writeFile(event);     // emptied by the check
    writeFile(eventSub);  // and its sub file too
    dcftest::writeText(track, "$GPRMC\r\n");
    writeFile("Normal/A/" + recName("REC", 6), 4096);  // two clips of one key
    writeFile("Event/A/" + recName("SOS", 6), 8192);
    dcftest::writeText(parking, std::string(8192, 'P'));  // read after Event
    writeFile(parkingEvent);
    writeFile("Normal/A/" + recName("REC", 8));  // the Normal copy emptied, the event whole
    dcftest::writeText("Event/A/" + recName("SOS", 8), std::string(8192, 'F'));
    const std::string otherSub = "Normal/.s_A/" + recName("REC", 8),
                      otherEventSub = "Event/.s_A/" + recName("SOS", 8);
    dcftest::writeText(otherSub, std::string(4096, 'u'));  // its sub file still under it
    dcftest::remountCard();

    const auto before = dcftest::treeOf(cardPath(""));
    int result = 99;
    dcftest::Captured out = capture([&] { result = DCF_MountReadOnly(2); });
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(dcftest::treeOf(cardPath("")) == before);
    EXPECT_EQ(listed(DCF_DB_EVENT, 0),
              (std::vector<std::string>{recName("SOS", 6), recName("SOS", 8)}));
    EXPECT_EQ(listed(DCF_DB_PARKING, 0), std::vector<std::string>{recName("PAR", 7)});
    DCF_UnMount();

    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "mv " + cardPath(normal) + " to " + cardPath(event) + "\nmv  " +
                           cardPath(track) + " to " + cardPath(eventTrack) + "\nmv sub " +
                           cardPath(normalSub) + " to " + cardPath(eventSub) + "\nmv sub " +
                           cardPath(otherSub) + " to " + cardPath(otherEventSub) + "\nmv " +
                           cardPath(parking) + " to " + cardPath(parkingEvent) + "\n");
    auto expectEvent = [&] {
        EXPECT_EQ(listed(DCF_DB_NORMAL, 0), std::vector<std::string>{recName("REC", 6)});
        EXPECT_EQ(listed(DCF_DB_EVENT, 0),
                  (std::vector<std::string>{recName("SOS", 5), recName("SOS", 6), recName("SOS", 7),
                                            recName("SOS", 8)}));
        EXPECT_TRUE(listed(DCF_DB_PARKING, 0).empty());
        const DCF_FileInfo *clip = dcf::firstOf(dcf::fileList(DCF_DB_EVENT, 0));
        EXPECT_EQ(clip->mode & S_IWUSR, 0u) << "protected as an event";
        EXPECT_STREQ(clip->subPath, cardPath(eventSub).c_str());
        EXPECT_NE(dcf::lastOf(dcf::fileList(DCF_DB_EVENT, 0))->mode & S_IWUSR, 0u);
        EXPECT_STREQ(dcf::lastOf(dcf::fileList(DCF_DB_EVENT, 0))->subPath,
                     cardPath(otherEventSub).c_str());
        EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 1);
        EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0],
                  dcftest::allocatedBytes("Normal/A/" + recName("REC", 6)));
        EXPECT_EQ(g_sDB[DCF_DB_EVENT].fileCount[0], 4);
        EXPECT_EQ(g_sDB[DCF_DB_EVENT].usedSize[0],
                  dcftest::allocatedBytes(event) + dcftest::allocatedBytes(eventSub) +
                      dcftest::allocatedBytes("Event/A/" + recName("SOS", 6)) +
                      dcftest::allocatedBytes(parkingEvent) +
                      dcftest::allocatedBytes("Event/A/" + recName("SOS", 8)) +
                      dcftest::allocatedBytes(otherEventSub));
        EXPECT_EQ(g_sDB[DCF_DB_EVENT].nextIndex[0], 9);
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].fileCount[0], 0);
        EXPECT_EQ(g_sDB[DCF_DB_PARKING].usedSize[0], 0u);
        for (const std::string &gone :
             {normal, normalSub, track, parking, "Normal/A/" + recName("REC", 8), otherSub}) {
            EXPECT_FALSE(exists(gone)) << gone;
        }
        EXPECT_EQ(dcftest::readText(event), std::string(16384, 'E'));
        EXPECT_EQ(dcftest::readText(eventSub), std::string(4096, 's'));
        EXPECT_EQ(dcftest::readText(eventTrack), "$GPRMC\r\n");
        EXPECT_EQ(dcftest::readText(parkingEvent), std::string(8192, 'P'));
        EXPECT_EQ(dcftest::readText(otherEventSub), std::string(4096, 'u'));
    };
    expectEvent();
    DCF_UnMount();
    dcftest::remountCard();
    EXPECT_EQ(dcftest::modeOf(event) & S_IWUSR, 0u);
    ASSERT_EQ(mount(2, out), 0);
    EXPECT_EQ(out.out, "");
    expectEvent();
    EXPECT_FALSE(cardReadOnly());
}

// ---- Cluster chains that disagree with their lengths ----

// The layout of an exFAT file system that a plant needs: its heap and its allocation bitmap.
struct ExfatLayout {
    uint64_t heapOffset = 0;  // cluster 2
    uint64_t clusterBytes = 0;
    uint64_t bitmapOffset = 0;

    uint32_t clusterAt(uint64_t byte) const {
        return static_cast<uint32_t>((byte - heapOffset) / clusterBytes + 2);
    }
};

ExfatLayout exfatLayoutOf(int device) {
    uint8_t boot[512];
    EXPECT_EQ(pread(device, boot, sizeof boot, 0), 512);
    auto u32 = [&](const uint8_t *p) {
        return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                     static_cast<uint32_t>(p[3]) << 24);
    };
    ExfatLayout layout;
    uint64_t sector = uint64_t{1} << boot[108];
    layout.clusterBytes = sector << boot[109];
    layout.heapOffset = u32(boot + 88) * sector;
    std::vector<uint8_t> root(layout.clusterBytes);
    uint64_t rootAt = layout.heapOffset + (u32(boot + 96) - 2) * layout.clusterBytes;
    EXPECT_EQ(pread(device, root.data(), root.size(), static_cast<off_t>(rootAt)),
              static_cast<ssize_t>(root.size()));
    for (std::size_t at = 0; at + 32 <= root.size(); at += 32) {
        if (root[at] == 0x81) {
            layout.bitmapOffset =
                layout.heapOffset + (u32(&root[at + 20]) - 2) * layout.clusterBytes;
            break;
        }
    }
    EXPECT_NE(layout.bitmapOffset, 0u);
    return layout;
}

// A file of the card whose chain a plant makes disagree with its length: the FAT changed behind
// the driver's back (FAT32), or its first cluster marked free in the bitmap (exFAT).
struct Plant {
    const char *what;
    std::function<void(int device, uint32_t first)> fat32;  // the file: 8192 bytes, 4 KiB clusters
};

constexpr uint32_t kEndOfChain = 0x0FFFFFFF;

std::vector<Plant> fat32Plants() {
    // The last cluster of the 256 MiB card lies far beyond anything the tests write.
    auto farCluster = [](int device) {
        Fat32Layout layout = fat32LayoutOf(device);
        return layout.clusterAt(layout.bytes - layout.clusterBytes);
    };
    return {
        {"a free link: the chain is shorter",
         [](int device, uint32_t first) { setFatEntry(device, fat32LayoutOf(device), first, 0); }},
        {"the chain goes on past its length",
         [=](int device, uint32_t first) {
             Fat32Layout layout = fat32LayoutOf(device);
             uint32_t far = farCluster(device);
             setFatEntry(device, layout, first + 1, far);
             setFatEntry(device, layout, far, kEndOfChain);
         }},
        {"a cycle",
         [](int device, uint32_t first) {
             setFatEntry(device, fat32LayoutOf(device), first + 1, first);
         }},
        {"a start cluster off the card",
         [=](int device, uint32_t first) {
             pointEntryAt(device, fat32LayoutOf(device), first, 8192, farCluster(device) + 64,
                          8192);
         }},
    };
}

// Files of 8192 bytes at rels, each made to disagree by a plant of its own (on exFAT the one
// plant there is), the card then mounted afresh; false when the card cannot map a file's data.
bool plantDisagreeing(const std::vector<std::string> &rels) {
    std::vector<uint64_t> at;
    for (const std::string &rel : rels) {
        writeFile(rel, 8192);
        at.push_back(firstByteOf(rel));
        if (at.back() == 0) return false;
    }
    std::vector<Plant> plants = fat32Plants();
    dcftest::patchCardImage([&](int device) {
        for (std::size_t i = 0; i < rels.size(); ++i) {
            if (dcftest::cardIsExfat()) {
                ExfatLayout layout = exfatLayoutOf(device);
                uint32_t bit = layout.clusterAt(at[i]) - 2;
                uint8_t byte = 0;
                off_t where = static_cast<off_t>(layout.bitmapOffset + bit / 8);
                ASSERT_EQ(pread(device, &byte, 1, where), 1);
                byte = static_cast<uint8_t>(byte & ~(1u << bit % 8));
                ASSERT_EQ(pwrite(device, &byte, 1, where), 1);
            } else {
                plants[i % plants.size()].fat32(device, fat32LayoutOf(device).clusterAt(at[i]));
            }
        }
    });
    return true;
}

// Writes bytes into the file at rel from its start, as a recorder writes a clip into a slot it
// took over: no truncation first.
void writeInto(const std::string &rel, std::size_t bytes) {
    int fd = open(cardPath(rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    std::string chunk(bytes, 'v');
    EXPECT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(bytes)) << rel;
    EXPECT_EQ(fsync(fd), 0) << rel;
    close(fd);
}

std::string setAsideName(const std::string &rel) {
    std::size_t slash = rel.rfind('/');
    return rel.substr(0, slash + 1) + ".CHAIN." + rel.substr(slash + 1);
}

// The opens of a block device (a path below /dev/), counted at the seam.
int g_deviceOpens = 0;
int countingOpen(const char *path, int flags, mode_t mode) {
    if (std::strncmp(path, "/dev/", 5) == 0) ++g_deviceOpens;
    return ::open(path, flags, mode);
}

// dcfcard check tests the chain of every file it lists: the tests made while one catalogue is
// held open the card's device once between them, and those of the next catalogue open it afresh.
TEST_F(MountTest, ChainTestsOfOneCatalogueOpenTheDeviceOnce) {
    DCF_ONLY_ON_FAT("the card's block device");
    dcftest::layOutCard();
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (const std::string &rel : files) writeFile(rel, 8192);
    sync();
    auto saved = dcf::sys.open;
    for (int round = 0; round < 2; ++round) {
        dcftest::Captured out = capture([] { ASSERT_EQ(DCF_MountReadOnly(1), 0); });
        g_deviceOpens = 0;
        dcf::sys.open = countingOpen;
        for (const std::string &rel : files)
            EXPECT_EQ(DCF_CheckFileChain(cardPath(rel).c_str()), 0) << rel;
        dcf::sys.open = saved;
        EXPECT_EQ(g_deviceOpens, 1) << "round " << round;
        DCF_UnMount();
    }
}

// A slot whose chain disagrees with its length would turn the card read-only at the first
// write of the recording into it: the take-over sets aside each such slot from the newest end
// of the pool and takes the next sound one; the mount that follows keeps the set-aside files.
TEST_F(MountTest, TakeOverSetsAsideSlotsWhoseChainsDisagree) {
    DCF_ONLY_ON_FAT("cluster chains of a FAT32 or exFAT card");
    g_sDB[DCF_DB_NORMAL].formatFree = 1;
    g_sDB[DCF_DB_NORMAL].freeFileSize[0] = 8192;
    dcftest::layOutCard();
    writeFile("Normal/A/.FREE0", 8192);
    std::size_t plants = dcftest::cardIsExfat() ? 1 : fat32Plants().size();
    std::vector<std::string> planted;
    for (std::size_t i = 1; i <= plants; ++i)
        planted.push_back("Normal/A/.FREE" + std::to_string(i));
    if (!plantDisagreeing(planted)) GTEST_SKIP() << "FIBMAP needs CAP_SYS_RAWIO";
    dcftest::Captured out;
    ASSERT_EQ(mount(1, out), 0);
    ASSERT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], static_cast<int>(plants + 1));
    // What dcfcard check asks of each slot, writing nothing.
    EXPECT_EQ(DCF_CheckFileChain(cardPath("Normal/A/.FREE0").c_str()), 0);
    for (const std::string &rel : planted)
        EXPECT_EQ(DCF_CheckFileChain(cardPath(rel).c_str()), 1) << rel;
    uint64_t used = g_sDB[DCF_DB_NORMAL].usedSize[0];

    char name[DCF_PATH_LEN] = {};
    int ret = 99;
    out = capture([&] { ret = DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon, "mp4"); });
    ASSERT_EQ(ret, 0) << out.out;
    std::string expected;
    for (auto it = planted.rbegin(); it != planted.rend(); ++it) {
        expected +=
            "rename [" + cardPath(*it) + "] to [" + cardPath(setAsideName(*it)) + "] ret [0]\n";
    }
    expected += "rename [" + cardPath("Normal/A/.FREE0") + "] to [" + name + "] ret [0]\n";
    EXPECT_EQ(out.out, expected);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 0);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], used - plants * 8192);
    writeInto(std::string(name).substr(std::strlen(DCF_ROOT) + 1), 64 * 1024);
    EXPECT_FALSE(cardReadOnly());
    // No slot left: the next camera-0 name finds none.
    out = capture([&] { ret = DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kNoon + 60, "mp4"); });
    EXPECT_EQ(ret, -2);

    DCF_UnMount();
    ASSERT_EQ(mount(1, out), 0);
    for (const std::string &rel : planted) {
        EXPECT_FALSE(exists(rel)) << rel;
        EXPECT_TRUE(exists(setAsideName(rel))) << rel;
    }
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].freeFileCount[0], 0);
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].fileCount[0], 1);
    EXPECT_FALSE(cardReadOnly());
}

// A deletion of a recording whose chain disagrees sets it aside instead of freeing it, takes it
// out of the catalogue with its sub file, and the loop goes on: in a plain category the next
// deletion removes the next recording; in a format-free one a new slot takes its place.
TEST_F(MountTest, DeletionSetsAsideRecordingsWhoseChainsDisagree) {
    DCF_ONLY_ON_FAT("cluster chains of a FAT32 or exFAT card");
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    g_sDB[DCF_DB_PARKING].formatFree = 1;
    g_sDB[DCF_DB_PARKING].freeFileSize[0] = 8192;
    dcftest::layOutCard();
    const std::string first = "Normal/A/" + recName("REC", 1),
                      second = "Normal/A/" + recName("REC", 2);
    const std::string firstSub = "Normal/.s_A/" + recName("REC", 1);
    const std::string parked = "Parking/A/" + recName("PAR", 1);
    writeFile(second, 8192);
    writeFile(firstSub, 4096);
    if (!plantDisagreeing({first, parked})) GTEST_SKIP() << "FIBMAP needs CAP_SYS_RAWIO";
    dcftest::Captured out;
    ASSERT_EQ(mount(1, out), 0);

    int ret = 99;
    out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0); });
    EXPECT_EQ(ret, 0) << out.out;
    EXPECT_EQ(out.out, "mv [" + cardPath(first) + "] to [" + cardPath(setAsideName(first)) +
                           "] ret [0]\nrm sub [" + cardPath(firstSub) + "] ret [0]\n");
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0), std::vector<std::string>{recName("REC", 2)});
    EXPECT_EQ(g_sDB[DCF_DB_NORMAL].usedSize[0], dcftest::allocatedBytes(second));
    EXPECT_TRUE(exists(setAsideName(first)));
    EXPECT_FALSE(exists(firstSub));
    out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0); });
    EXPECT_EQ(ret, 0) << out.out;
    EXPECT_FALSE(exists(second));

    out = capture([&] { ret = DCF_DeleteFileFromHeadByIdx(DCF_DB_PARKING, 0, 0); });
    EXPECT_EQ(ret, 0) << out.out;
    EXPECT_EQ(out.out, "mv [" + cardPath(parked) + "] to [" + cardPath(setAsideName(parked)) +
                           "] ret [0]\ncreate [" + cardPath("Parking/A/.FREE0") + "] ret [0]\n");
    EXPECT_TRUE(listed(DCF_DB_PARKING, 0).empty());
    EXPECT_EQ(g_sDB[DCF_DB_PARKING].freeFileCount[0], 1);
    EXPECT_TRUE(exists(setAsideName(parked)));
    EXPECT_FALSE(cardReadOnly());
}

// Debris whose chain is sound and its own is reclaimed by DCF_Mount, and by it alone: a stray
// clip, a track without its video, files set aside that the file system's check has mended, and
// a salvage file of that check holding nothing. One holding salvaged footage stays.
TEST_F(MountTest, SoundDebrisIsReclaimed) {
    DCF_ONLY_ON_FAT("cluster chains of a FAT32 or exFAT card");
    dcftest::layOutCard();
    writeFile("Normal/A/" + recName("REC", 1), 4096);
    const std::vector<std::pair<std::string, std::size_t>> debris = {
        {"Normal/A/A~1.MP4", 8192},
        {"GPSdata/" + recName("REC", 9, 0, 0, "TXT"), 8192},
        {setAsideName("Normal/A/" + recName("REC", 3)), 8192},
        {setAsideName("Normal/A/.FREE4"), 0},
        {"FSCK0000.REC", 0}};
    for (const auto &[rel, bytes] : debris) writeFile(rel, bytes);
    writeFile("FSCK0001.REC", 8192);
    dcftest::remountCard();
    dcftest::Captured out = capture([] { EXPECT_EQ(DCF_MountReadOnly(2), 0); });
    for (const auto &[rel, bytes] : debris) EXPECT_TRUE(exists(rel)) << rel;
    DCF_UnMount();
    ASSERT_EQ(mount(2, out), 0);
    for (const auto &[rel, bytes] : debris) EXPECT_FALSE(exists(rel)) << rel;
    EXPECT_TRUE(exists("FSCK0001.REC"));
    EXPECT_EQ(listed(DCF_DB_NORMAL, 0), std::vector<std::string>{recName("REC", 1)});
    EXPECT_FALSE(cardReadOnly());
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
    // 20 records and the block of slot numbers of Parking/A.
    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(g_liveBlocks, 21);
    ASSERT_EQ(DCF_Mount(2), 0);
    EXPECT_EQ(g_liveBlocks, 21);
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
