// The mount's direct reading of FAT32 and exFAT folders. The FAT32 parser is checked on folders
// built here byte by byte (on every card); on a real FAT32 or exFAT card (the FAT passes) the
// catalogue that a mount takes from the folders' entries is compared field by field with the one
// the status calls give, on cards made by the driver and, on FAT32, changed behind its back, and
// on a FAT32 image made by others.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DCF.h"
#include "card/direct/card_device.hpp"
#include "card/direct/direct_reading.hpp"
#include "folder_case.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::cardPath;
using dcftest::remountCard;
using dcftest::writeFile;

// ---- Folders built byte by byte ----

using Entry = std::vector<uint8_t>;

uint8_t checksumOf(const std::string &name11) {
    uint8_t sum = 0;
    for (char c : name11) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(c));
    }
    return sum;
}

Entry shortEntry(const std::string &name11, uint8_t attributes, uint32_t size, uint32_t cluster,
                 uint8_t caseFlags = 0) {
    Entry e(32, 0);
    std::memcpy(e.data(), name11.data(), 11);
    e[11] = attributes;
    e[12] = caseFlags;
    e[20] = static_cast<uint8_t>(cluster >> 16);
    e[21] = static_cast<uint8_t>(cluster >> 24);
    e[26] = static_cast<uint8_t>(cluster);
    e[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return e;
}

// The long-name slots of name for the short name name11, highest first as on the card.
std::vector<Entry> longSlots(const std::string &name, const std::string &name11) {
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint16_t> chars(name.begin(), name.end());
    chars.push_back(0);
    while (chars.size() % 13 != 0) chars.push_back(0xFFFF);
    int slots = static_cast<int>(chars.size() / 13);
    std::vector<Entry> out;
    for (int s = slots; s >= 1; --s) {
        Entry e(32, 0);
        e[0] = static_cast<uint8_t>(s == slots ? (0x40 | s) : s);
        e[11] = 0x0F;
        e[13] = checksumOf(name11);
        for (int i = 0; i < 13; ++i) {
            uint16_t c = chars[(s - 1) * 13 + i];
            e[kOffsets[i]] = static_cast<uint8_t>(c);
            e[kOffsets[i] + 1] = static_cast<uint8_t>(c >> 8);
        }
        out.push_back(e);
    }
    return out;
}

std::vector<uint8_t> folderOf(const std::vector<std::vector<Entry>> &groups) {
    std::vector<uint8_t> bytes;
    for (const auto &group : groups) {
        for (const Entry &e : group) bytes.insert(bytes.end(), e.begin(), e.end());
    }
    return bytes;
}

std::vector<Entry> named(const std::string &name, const std::string &name11, uint32_t size,
                         uint32_t cluster, uint8_t attributes = 0x20) {
    std::vector<Entry> run = longSlots(name, name11);
    run.push_back(shortEntry(name11, attributes, size, cluster));
    return run;
}

const char *kRec = "REC20240101-120000-7.mp4";
const char *kRec11 = "REC202~1MP4";

struct Lookup {
    const char *name;
    bool found;
    uint32_t size;  // when found
};

using ParseCase = dcftest::FolderCase<Lookup>;

std::vector<ParseCase> parseCases() {
    std::vector<ParseCase> cases;
    cases.push_back({"long name and its short name answer for one entry",
                     folderOf({named(kRec, kRec11, 5000, 9)}),
                     {{kRec, true, 5000},
                      {"rec20240101-120000-7.MP4", true, 5000},
                      {"REC202~1.MP4", true, 5000},
                      {"REC20240101-120000-8.mp4", false, 0}}});
    {
        auto run = named(kRec, kRec11, 5000, 9);
        run.back()[0] = 'X';  // the short name no longer matches the slots' checksum
        cases.push_back({"checksum mismatch leaves the short name alone",
                         folderOf({run}),
                         {{kRec, false, 0}, {"XEC202~1.MP4", true, 5000}}});
    }
    {
        auto orphan = longSlots(kRec, kRec11);
        auto deleted = shortEntry(kRec11, 0x20, 1, 9);
        deleted[0] = 0xE5;
        cases.push_back(
            {"slots whose short entry was deleted name nothing",
             folderOf(
                 {orphan, {deleted}, named("REC20240101-120001-8.mp4", "REC202~2MP4", 77, 10)}),
             {{kRec, false, 0}, {"REC20240101-120001-8.mp4", true, 77}}});
    }
    {
        auto run = named(kRec, kRec11, 5000, 9);
        run[1][0] = 0x02;  // slot 1 carries the wrong number: the run breaks there
        cases.push_back({"a broken run leaves its short entry standing alone",
                         folderOf({run}),
                         {{kRec, false, 0}, {"REC202~1.MP4", true, 5000}}});
    }
    {
        auto first = longSlots("REC20240101-120000-9.mp4", "REC202~9MP4");
        first.resize(1);  // a run cut short by the start of another
        cases.push_back({"a run cut short by another run",
                         folderOf({first, named(kRec, kRec11, 42, 9)}),
                         {{kRec, true, 42}, {"REC20240101-120000-9.mp4", false, 0}}});
    }
    {
        std::vector<Entry> gaps = {Entry(32, 0), Entry(32, 0)};
        Entry deleted = shortEntry("OLD     MP4", 0x20, 1, 3);
        deleted[0] = 0xE5;
        cases.push_back({"zero and deleted entries are skipped, not the end of the folder",
                         folderOf({gaps, {deleted}, named(kRec, kRec11, 3, 9)}),
                         {{kRec, true, 3}, {"OLD.MP4", false, 0}}});
    }
    cases.push_back({"8.3 names with their case flags, found without regard to case",
                     folderOf({{shortEntry("ABCD    MP4", 0x20, 10, 5, 0x18)},
                               {shortEntry("NOEXT      ", 0x21, 20, 6)},
                               {shortEntry("VOLUME  LBL", 0x08, 0, 0)}}),
                     {{"abcd.mp4", true, 10},
                      {"ABCD.MP4", true, 10},
                      {"NOEXT", true, 20},
                      {"VOLUME.LBL", false, 0}}});
    cases.push_back({"two entries that answer to one name are no answer",
                     folderOf({named(kRec, kRec11, 1, 9),
                               named("rec20240101-120000-7.MP4", "REC202~2MP4", 2, 10)}),
                     {{kRec, false, 0}, {"REC202~2.MP4", true, 2}}});
    {
        std::vector<Entry> run = longSlots("REC\xc3\xa9.mp4", "REC~1   MP4");
        // A character outside ASCII in the long name.
        run[0][7] = 0xE9;
        run.push_back(shortEntry("REC~1   MP4", 0x20, 8, 4));
        cases.push_back({"names outside ASCII are not indexed",
                         folderOf({run}),
                         {{"REC~1.MP4", true, 8}, {"REC?.mp4", false, 0}}});
    }
    {
        // kRec + "x", the x turned into a low surrogate without its high one (the 12th character
        // of slot 2): the driver drops it and shows kRec.
        auto lone = named(std::string(kRec) + "x", kRec11, 4096, 9);
        lone[0][28] = 0x00;
        lone[0][29] = 0xDC;
        cases.push_back({"a lone surrogate is dropped, as the driver converts the name to UTF-8",
                         folderOf({lone, named(kRec, "REC202~2MP4", 40960, 10)}),
                         {{kRec, false, 0}, {"REC202~2.MP4", true, 40960}}});
        cases.push_back(
            {"a name plain without its lone surrogate is no answer (another character "
             "set shows a replacement there)",
             folderOf({lone}),
             {{kRec, false, 0}}});
        // kRec + "xy", the two made a surrogate pair: a character beyond 16 bits.
        auto pair = named(std::string(kRec) + "xy", kRec11, 4096, 9);
        pair[1][28] = 0x00;
        pair[1][29] = 0xD8;
        pair[1][30] = 0x00;
        pair[1][31] = 0xDC;
        cases.push_back(
            {"a surrogate pair is no plain name", folderOf({pair}), {{kRec, false, 0}}});
    }
    return cases;
}

TEST(FatFolderIndexTest, FindsWhatTheDriversLookUpFinds) {
    for (const ParseCase &c : parseCases()) {
        SCOPED_TRACE(c.what);
        dcf::FatFolderIndex index;
        ASSERT_TRUE(index.parse(c.folder.data(), c.folder.size()));
        for (const Lookup &l : c.lookups) {
            const dcf::FatEntry *e = index.find(l.name);
            EXPECT_EQ(e != nullptr, l.found) << l.name;
            if (e != nullptr && l.found) {
                EXPECT_EQ(e->size, l.size) << l.name;
            }
        }
    }
}

// A name is lacking only when it is plain and no entry answers to it, not even one that may
// answer to it (a long name with a lone surrogate) or two that do.
TEST(FatFolderIndexTest, LacksOnlyNamesThatNoEntryAnswersTo) {
    auto lone = named("REC20240101-120000-8.mp4x", "REC202~8MP4", 4096, 11);
    lone[0][28] = 0x00;
    lone[0][29] = 0xDC;
    std::vector<uint8_t> folder = folderOf(
        {named(kRec, kRec11, 5000, 9), named("REC20240101-120000-9.mp4", "REC202~2MP4", 1, 3),
         named("rec20240101-120000-9.MP4", "REC202~3MP4", 2, 4), lone});
    dcf::FatFolderIndex index;
    ASSERT_TRUE(index.parse(folder.data(), folder.size()));
    EXPECT_TRUE(index.lacks("REC20240101-120000-1.mp4"));
    EXPECT_TRUE(index.lacks("rec202~9.mp4"));
    EXPECT_FALSE(index.lacks(kRec));
    EXPECT_FALSE(index.lacks("REC202~1.MP4"));
    EXPECT_FALSE(index.lacks("REC20240101-120000-9.mp4"));  // two entries
    EXPECT_FALSE(index.lacks("REC20240101-120000-8.mp4"));  // the lone surrogate's
    EXPECT_FALSE(index.lacks("caf\xc3\xa9.mp4"));           // no plain name
}

TEST(FatFolderIndexTest, ReadsNoFurtherThanItsBytes) {
    // Every prefix of a folder, cut anywhere, parses within its bounds (ASan watches).
    std::vector<uint8_t> folder = folderOf(
        {named(kRec, kRec11, 5000, 9), named("REC20240101-120001-8.mp4", "REC202~2MP4", 1, 3)});
    for (std::size_t len = 0; len <= folder.size(); ++len) {
        std::vector<uint8_t> cut(folder.begin(), folder.begin() + static_cast<long>(len));
        dcf::FatFolderIndex index;
        ASSERT_TRUE(index.parse(cut.data(), cut.size()));
        index.find(kRec);
    }
}

// The card's device is opened without waiting for it: a device that is slow to answer or has
// lost its medium fails the open instead of holding up the mount. No file system here has such
// a device, so the flags are watched at the seam.
int g_deviceOpenFlags = -1;
int watchedOpen(const char *path, int flags, mode_t mode) {
    g_deviceOpenFlags = flags;
    return ::open(path, flags, mode);
}

TEST(CardDeviceTest, OpensTheDeviceReadOnlyWithoutWaiting) {
    auto saved = dcf::sys.open;
    dcf::sys.open = watchedOpen;
    uint64_t bytes = 0;
    uint8_t boot[dcf::kBootSectorBytes];
    EXPECT_EQ(dcf::openCardDevice("/dev/null", 0, bytes, boot), -1) << "not a block device";
    dcf::sys.open = saved;
    ASSERT_NE(g_deviceOpenFlags, -1);
    EXPECT_EQ(g_deviceOpenFlags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(g_deviceOpenFlags & O_NONBLOCK, 0);
    EXPECT_NE(g_deviceOpenFlags & O_CLOEXEC, 0);
}

// The file system's options of a mount, as the mount table lists them: the reading stays on
// only where it models the effect of every one.
TEST(DirectReadingOptionsTest, OnlyOptionsWhoseEffectIsModelledKeepTheReading) {
    struct Case {
        const char *options;
        bool exfat;
        bool keeps;
    };
    const Case cases[] = {
        {"rw,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,"
         "errors=remount-ro",
         false, true},
        {"rw,uid=1000,gid=1000,fmask=0000,dmask=0000,allow_utime=0022,iocharset=utf8,"
         "errors=remount-ro",
         true, true},
        {"ro,fmask=0022,dmask=0022,showexec,quiet,rodir,flush,tz=UTC,check=r,usefree", false, true},
        {"rw,fmask=0022,dmask=0022,iocharset=utf8,keep_last_dots,sys_tz,discard", true, true},
        {"rw,sync,dirsync,lazytime,fmask=0022,dmask=0022,codepage=437,utf8", false, true},
        {"rw,fmask=0022,dmask=0022,codepage=437,check=s,errors=remount-ro", false, false},
        {"rw,fmask=0022,dmask=0022,nfs=stale_rw", false, false},
        {"rw,fmask=0022,dmask=0022,dos1xfloppy", false, false},
        {"rw,fmask=0022,dmask=0022,newoption", false, false},
        {"rw,fmask=0022,dmask=0022,newoption", true, false},
        {"rw,fmask=0022,dmask=0022,showexec", true, false},         // vfat's own
        {"rw,fmask=0022,dmask=0022,keep_last_dots", false, false},  // exFAT's own
        {"rw,fmask=0022,uid", false, false},  // a valued option without its value
        {"rw,fmask=0022,check=", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dcf::optionsKeepReading(c.options, c.exfat), c.keeps)
            << c.options << (c.exfat ? " (exfat)" : " (vfat)");
    }
}

// ---- On a real FAT32 card ----

// One record of the catalogue, every field.
std::string describe(const DCF_FileInfo &f) {
    std::ostringstream s;
    s << f.path << " index " << f.index << " cam " << f.cam << " time " << f.timeKey << " size "
      << f.size << " mode " << std::oct << f.mode << std::dec << " sub '" << f.subPath << "' "
      << f.subSize;
    return s.str();
}

// The whole catalogue with the counters, one line per record or pair.
std::vector<std::string> catalogue() {
    std::vector<std::string> lines;
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const DCF_DbInfo &e = g_sDB[db];
            std::ostringstream s;
            s << db << "/" << cam << " next " << e.nextIndex[cam] << " files " << e.fileCount[cam]
              << " used " << e.usedSize[cam] << " slots " << e.freeFileCount[cam];
            lines.push_back(s.str());
            const DCF_FileInfo *f;
            TAILQ_FOREACH(f, &g_QueueHead[db * DCF_CAM_NUM + cam], link) {
                lines.push_back(describe(*f));
            }
            for (const std::string &slot : dcftest::slotPaths(db, cam)) lines.push_back(slot);
        }
    }
    return lines;
}

long g_statusCalls = 0;
int countedFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    ++g_statusCalls;
    return ::fstatat(dirFd, name, st, flags);
}
ssize_t noDeviceRead(int, void *, std::size_t, off_t) {
    errno = EIO;
    return -1;
}

struct Mounted {
    int result;
    std::string output;
    std::vector<std::string> lines;
    long statusCalls;
};

// Mounts both cameras with mountFn, with the folders read from the card or only through status
// calls.
Mounted mountCard(bool direct, int (*mountFn)(int) = DCF_Mount) {
    auto savedStat = dcf::sys.fstatat;
    auto savedRead = dcf::sys.pread;
    if (savedStat == ::fstatat) dcf::sys.fstatat = countedFstatat;
    if (!direct) dcf::sys.pread = noDeviceRead;
    g_statusCalls = 0;
    Mounted m;
    auto out = dcftest::capture([&] { m.result = mountFn(2); });
    m.statusCalls = g_statusCalls;
    m.output = out.out + out.err;
    m.lines = catalogue();
    DCF_UnMount();
    dcf::sys.fstatat = savedStat;
    dcf::sys.pread = savedRead;
    return m;
}

std::string recording(int seq, int second = 0) {
    char name[64];
    std::snprintf(name, sizeof name, "REC20240101-12%02d%02d-%d.mp4", seq / 60 % 60, second, seq);
    return name;
}

class FatFolderCardTest : public dcftest::CardTest {
  protected:
    void SetUp() override {
        DCF_ONLY_ON_FAT("folders read from a FAT32 or exFAT card");
        CardTest::SetUp();
    }
    std::size_t cardBytes() const override { return 256 * dcftest::kMiB; }

    // The catalogue from the folders' entries equals the status calls' one. Read cold, every
    // recording but the few compared in each of the folders holding them saved its status call.
    void expectSameCatalogue(long recordings, int folders, bool cold) {
        if (cold) remountCard();
        Mounted direct = mountCard(true);
        if (cold) remountCard();
        Mounted lookedUp = mountCard(false);
        ASSERT_EQ(direct.result, 0) << direct.output;
        ASSERT_EQ(lookedUp.result, 0) << lookedUp.output;
        EXPECT_EQ(direct.lines, lookedUp.lines);
        if (cold) {
            EXPECT_GE(lookedUp.statusCalls - direct.statusCalls, recordings - 4 * folders);
        }
    }
};

// Normal/A and Normal/B written in turns, with large files between, so that each folder's
// clusters lie apart; every seventh recording removed again, every fifth made read-only, a
// folder and an 8.3 name among them.
TEST_F(FatFolderCardTest, FragmentedFoldersWithHolesAndReadOnlyFiles) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 400; ++seq) {
        for (const char *cam : {"A", "B"}) {
            std::string rel = std::string("Normal/") + cam + "/" + recording(seq);
            writeFile(rel, static_cast<std::size_t>(seq % 9) * 3000, seq % 5 == 0 ? 0444 : 0644);
        }
        if (seq % 50 == 0) writeFile("filler" + std::to_string(seq), 64 * 1024);
    }
    for (int seq = 7; seq <= 400; seq += 7) {
        dcftest::removeFile("Normal/A/" + recording(seq));
        dcftest::removeFile("Normal/B/" + recording(seq));
    }
    long kept = 2 * (400 - 400 / 7);
    writeFile("Normal/A/ABCD.MP4", 100);
    writeFile("Normal/A/abc.mp4", 100);
    dcftest::makeDirs("Normal/A/" + recording(999));
    ++kept;  // the folder is met as a recording name (its status is taken)
    expectSameCatalogue(kept, 2, true);
    expectSameCatalogue(kept, 2, false);
}

// One camera folder written a recording after the other, some of them empty or read-only: on
// either file system nearly every recording saves its status call.
TEST_F(FatFolderCardTest, OneFolderWrittenInTurnSavesItsStatusCalls) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 300; ++seq) {
        writeFile("Normal/A/" + recording(seq), static_cast<std::size_t>(seq % 6) * 5000,
                  seq % 11 == 0 ? 0444 : 0644);
    }
    expectSameCatalogue(300, 1, true);
}

// Slot files reserved with keep-size, some taken over as recordings: while their inodes stay
// in memory they report the reservation, which their entries do not show.
TEST_F(FatFolderCardTest, SlotFilesWithReservations) {
    DCF_SKIP_ON_EXFAT("keep-size reservations");
    g_sDB[DCF_DB_NORMAL].formatFree = 1;
    g_sDB[DCF_DB_NORMAL].freeFileSize[0] = dcftest::kMiB;
    g_sDB[DCF_DB_NORMAL].freeFileSize[1] = dcftest::kMiB;
    g_sDB[DCF_DB_NORMAL].proportion = 20;
    auto out = dcftest::capture(
        [] { ASSERT_EQ(DCF_Format(128 * static_cast<int64_t>(dcftest::kMiB), 2), 0); });
    ASSERT_EQ(DCF_Mount(2), 0);
    char name[DCF_PATH_LEN];
    for (int i = 0; i < 6; ++i) {
        std::time_t t = 1704110400 + i;
        for (int cam = 0; cam < 2; ++cam) {
            ASSERT_EQ(DCF_CreateFileName(DCF_DB_NORMAL, cam, name, t, "mp4"), 0);
            int fd = ::open(name, O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << name;
            ASSERT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
        }
    }
    DCF_UnMount();
    // In memory: the taken-over slots still hold their reservations.
    std::string taken = "Normal/A/REC20240101-120000-0.mp4";
    ASSERT_GE(dcftest::allocatedBytes(taken), dcftest::kMiB) << "no reservation to see";
    expectSameCatalogue(12, 2, false);
    // After the card was put back: only what the entries say.
    expectSameCatalogue(12, 2, true);
}

// Some recordings of a cold folder reserved with keep-size just before the mount: their inodes
// report the reservation, the others only their length. Readdir tells the two apart.
TEST_F(FatFolderCardTest, ReservationsOfSomeRecordingsInAColdFolder) {
    DCF_SKIP_ON_EXFAT("keep-size reservations");
    dcftest::layOutCard();
    for (int seq = 1; seq <= 100; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    remountCard();
    for (int seq = 50; seq <= 55; ++seq) {
        int fd = ::open(cardPath("Normal/A/" + recording(seq)).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
        ::close(fd);
    }
    ASSERT_GE(dcftest::allocatedBytes("Normal/A/" + recording(50)), dcftest::kMiB);
    Mounted direct = mountCard(true);
    Mounted lookedUp = mountCard(false);
    ASSERT_EQ(direct.result, 0) << direct.output;
    EXPECT_EQ(direct.lines, lookedUp.lines);
    EXPECT_GE(lookedUp.statusCalls - direct.statusCalls, 100 - 6 - 4);
}

// The folder changes after it was read from the card, while readdir goes through it.
int g_changes = 0;
struct dirent *changingReaddir(DIR *dir) {
    if (g_changes++ == 0) {
        dcftest::removeFile("Normal/A/" + recording(300));
        dcftest::writeFile("Normal/A/" + recording(301), 50000);  // grown: its entry is stale
        dcftest::removeFile("Normal/A/" + recording(302));
        dcftest::writeFile("Normal/A/" + recording(302), 9000);  // a new file of an old name
        ::rename(cardPath("Normal/A/" + recording(303)).c_str(),
                 cardPath("Normal/A/" + recording(1303)).c_str());
    }
    return ::readdir(dir);
}

TEST_F(FatFolderCardTest, FolderChangedBetweenTheReadAndReaddir) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 400; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    remountCard();
    g_changes = 0;
    dcf::sys.readdir = changingReaddir;
    Mounted direct = mountCard(true);
    dcf::sys.readdir = ::readdir;
    Mounted lookedUp = mountCard(false);
    ASSERT_EQ(direct.result, 0);
    EXPECT_EQ(direct.lines, lookedUp.lines);
}

// Status calls that disagree with the card switch the direct reading off; the mount then
// takes every status from the calls, and its catalogue is theirs.
int inflatedFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    ++g_statusCalls;
    int ret = ::fstatat(dirFd, name, st, flags);
    if (ret == 0) st->st_blocks += 8;
    return ret;
}

TEST_F(FatFolderCardTest, DisagreementSwitchesTheDirectReadingOff) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 200; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    dcf::sys.fstatat = inflatedFstatat;
    remountCard();
    Mounted direct = mountCard(true);
    remountCard();
    Mounted lookedUp = mountCard(false);
    ASSERT_EQ(direct.result, 0);
    EXPECT_EQ(direct.lines, lookedUp.lines);
    EXPECT_EQ(direct.statusCalls, lookedUp.statusCalls);
}

// Every name of every folder of the card: the status the direct reading gives equals the status
// call's, and the direct reading answered for names at all.
void expectStatusesAgree(const std::string &folder, long &answered, long &names) {
    DIR *dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    int fd = dirfd(dir);
    dcf::DirectReading card;
    card.beginFolder(folder.c_str(), fd, dcf::DirectReading::Names::Listed);
    std::vector<std::string> subfolders;
    while (struct dirent *d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        g_statusCalls = 0;
        struct stat fast {};
        int ret = card.statusOf(fd, d->d_name, fast);
        bool direct = g_statusCalls == 0;
        struct stat slow {};
        ASSERT_EQ(ret, ::fstatat(fd, d->d_name, &slow, 0)) << folder << "/" << name;
        ++names;
        if (direct) ++answered;
        EXPECT_EQ(fast.st_mode, slow.st_mode) << folder << "/" << name;
        EXPECT_EQ(fast.st_blocks, slow.st_blocks) << folder << "/" << name;
        if (S_ISDIR(slow.st_mode)) subfolders.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    for (const std::string &sub : subfolders) expectStatusesAgree(sub, answered, names);
}

// The card's block device, open for the test's own changes of its bytes.
int openCardDevice() {
    struct stat root;
    if (::stat("/mnt/mmc", &root) != 0) return -1;
    char device[64];
    std::snprintf(device, sizeof device, "/dev/loop%u", minor(root.st_dev));
    return ::open(device, O_RDWR | O_CLOEXEC);
}

// Offsets on the device of the 32-byte entries for which match is true.
std::vector<off_t> findEntries(int device, const std::function<bool(const uint8_t *)> &match) {
    std::vector<off_t> found;
    std::vector<uint8_t> chunk(1 << 20);
    for (off_t at = 0;; at += static_cast<off_t>(chunk.size())) {
        ssize_t n = ::pread(device, chunk.data(), chunk.size(), at);
        if (n <= 0) break;
        for (ssize_t i = 0; i + 32 <= n; i += 32) {
            if (match(chunk.data() + i)) found.push_back(at + i);
        }
    }
    return found;
}

// The first long-name slot (flagged last) of a two-slot name: its second half.
bool isLastSlotOf(const uint8_t *e, const std::string &name) {
    if (e[0] != 0x42 || e[11] != 0x0F) return false;
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t i = 13; i < name.size(); ++i) {
        if (e[kOffsets[i - 13]] != static_cast<uint8_t>(name[i]) || e[kOffsets[i - 13] + 1] != 0) {
            return false;
        }
    }
    return true;
}

struct Patch {
    const char *what;
    int seq;
    std::size_t entry;  // 0: the slot flagged last, 1: slot 1, 2: the short entry
    std::size_t offset;
    uint8_t value;
};

// Entries changed on the card behind the driver's back, as another system or a crash leaves
// them: the folder read from the card still agrees with the driver name by name.
TEST_F(FatFolderCardTest, EntriesChangedBehindTheDriversBack) {
    DCF_SKIP_ON_EXFAT("FAT32 directory bytes");
    dcftest::layOutCard();
    for (int seq = 1; seq <= 60; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    writeFile("Normal/A/ABCD.MP4", 100);
    ::sync();
    const Patch patches[] = {
        {"checksum mismatch in both slots", 10, 0, 13, 0x5A},
        {"checksum mismatch in both slots", 10, 1, 13, 0x5A},
        {"short entry deleted: orphan slots", 11, 2, 0, 0xE5},
        {"slot 1 numbered 3: a broken run", 12, 1, 0, 0x03},
        {"length changed behind the driver", 14, 2, 29, 0x30},
        {"read-only attribute set", 15, 2, 11, 0x21},
        {"slot flagged last deleted", 17, 0, 0, 0xE5},
    };
    int device = openCardDevice();
    ASSERT_GE(device, 0);
    for (const Patch &p : patches) {
        SCOPED_TRACE(p.what);
        std::string name = recording(p.seq);
        auto at = findEntries(device, [&](const uint8_t *e) { return isLastSlotOf(e, name); });
        ASSERT_EQ(at.size(), 1u) << name;
        off_t where = at[0] + static_cast<off_t>(p.entry * 32 + p.offset);
        ASSERT_EQ(::pwrite(device, &p.value, 1, where), 1);
    }
    // The 8.3 name shown in lower case.
    auto shortOnly = findEntries(device, [](const uint8_t *e) {
        return std::memcmp(e, "ABCD    MP4", 11) == 0 && e[11] != 0x0F;
    });
    ASSERT_EQ(shortOnly.size(), 1u);
    const uint8_t lower = 0x18;
    ASSERT_EQ(::pwrite(device, &lower, 1, shortOnly[0] + 12), 1);
    ASSERT_EQ(::fsync(device), 0);
    ::close(device);
    remountCard();
    EXPECT_TRUE(dcftest::exists("Normal/A/abcd.mp4"));
    EXPECT_FALSE(dcftest::exists("Normal/A/" + recording(11)));

    expectSameCatalogue(50, 1, true);
    remountCard();
    auto savedStat = dcf::sys.fstatat;
    dcf::sys.fstatat = countedFstatat;
    long answered = 0, names = 0;
    expectStatusesAgree(cardPath("Normal/A"), answered, names);
    dcf::sys.fstatat = savedStat;
    EXPECT_GT(answered, 40);
}

// The offset on the device of the slot flagged last of each named two-slot name.
off_t runOf(int device, const std::string &name) {
    auto at = findEntries(device, [&](const uint8_t *e) { return isLastSlotOf(e, name); });
    return at.size() == 1 ? at[0] : -1;
}

// Writes bytes at offset of the card's device; false when that fails.
bool patchDevice(int device, off_t offset, const void *bytes, std::size_t len) {
    return ::pwrite(device, bytes, len, offset) == static_cast<ssize_t>(len) &&
           ::fsync(device) == 0;
}

// A mount of a card that has another folder bound over one of its own: undone at the end.
struct BindMount {
    std::string target;
    bool done;
    BindMount(const std::string &source, const std::string &at)
        : target(at), done(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {}
    ~BindMount() {
        if (done) ::umount2(target.c_str(), 0);
    }
};

// Another camera folder bound over Normal/A, and a sub folder of the card bound over the root:
// what the status calls see is the folder mounted there, not the one the path names from the
// file system's root, which holds the same names, the first ones of the same sizes (which the
// samples compare) and the others larger.
std::size_t hiddenSize(int seq) {
    return seq <= 3 ? 4096 : 16384;
}

TEST_F(FatFolderCardTest, FoldersBoundOverTheCardsOwn) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) {
        writeFile("Normal/A/" + recording(seq), hiddenSize(seq));
        writeFile("Normal/B/" + recording(seq), 4096);
    }
    remountCard();
    {
        SCOPED_TRACE("Normal/B bound over Normal/A");
        BindMount bind(cardPath("Normal/B"), cardPath("Normal/A"));
        ASSERT_TRUE(bind.done) << std::strerror(errno);
        expectSameCatalogue(80, 2, false);
    }
    // The card's layout moved into a sub folder, and a layout of other sizes at the root.
    dcftest::makeDirs("inner");
    for (const std::string &name : dcftest::listDir("")) {
        if (name == "inner") continue;
        ASSERT_EQ(::rename(cardPath(name).c_str(), cardPath("inner/" + name).c_str()), 0) << name;
    }
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    remountCard();
    {
        SCOPED_TRACE("a sub folder bound over the root");
        BindMount bind(cardPath("inner"), cardPath(""));
        ASSERT_TRUE(bind.done) << std::strerror(errno);
        expectSameCatalogue(80, 2, false);
    }
}

// A long name with a lone UTF-16 surrogate: the driver drops it, so that entry answers to the
// plain name of a later entry, which the driver's look-up of that name never reaches.
TEST_F(FatFolderCardTest, LongNameWithALoneSurrogate) {
    DCF_SKIP_ON_EXFAT("FAT32 directory bytes");
    dcftest::layOutCard();
    for (int seq = 1; seq <= 4; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    // 25 characters: the last one is the 12th of the second slot, bytes 28 and 29.
    const std::string plain = recording(5);
    writeFile("Normal/A/" + plain + "x", 4096);
    writeFile("Normal/A/" + plain, 40960);
    ::sync();
    int device = openCardDevice();
    ASSERT_GE(device, 0);
    off_t run = runOf(device, plain + "x");
    ASSERT_GE(run, 0);
    const uint8_t lowSurrogate[2] = {0x00, 0xDC};
    ASSERT_TRUE(patchDevice(device, run + 28, lowSurrogate, 2));
    ::close(device);
    remountCard();
    std::vector<std::string> names = dcftest::dirOrder("Normal/A");
    ASSERT_EQ(std::count(names.begin(), names.end(), plain), 2) << "the driver kept the surrogate";
    expectSameCatalogue(6, 1, true);
}

// A FAT32 boot sector with a root-entry count (which only FAT12 and FAT16 use): the driver puts
// the data area behind that many entries. A file just before Normal/A holds, in its last KiB,
// copies of the folder's last entries marked read-only, where a reading placed 1 KiB early
// would find them.
TEST_F(FatFolderCardTest, BootSectorWithARootEntryCount) {
    DCF_SKIP_ON_EXFAT("FAT32 directory bytes");
    int device = openCardDevice();
    ASSERT_GE(device, 0);
    const uint8_t rootEntries[2] = {32, 0};  // 1 KiB with 512-byte sectors
    ASSERT_TRUE(patchDevice(device, 17, rootEntries, 2));
    remountCard();
    dcftest::layOutCard();
    ASSERT_EQ(::rmdir(cardPath("Normal/A").c_str()), 0);
    const std::string marker = "decoy folder bytes";
    std::string decoy(4096, '\0');
    std::memcpy(decoy.data(), marker.data(), marker.size());
    dcftest::writeText("decoy", decoy);
    dcftest::makeDirs("Normal/A");
    writeFile("Normal/A/" + recording(1), 4096, 0444);  // the read-only kind is learned
    for (int seq = 2; seq <= 40; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    ::sync();
    auto decoyAt = findEntries(device, [&](const uint8_t *e) {
        return std::memcmp(e, marker.data(), marker.size()) == 0;
    });
    ASSERT_EQ(decoyAt.size(), 1u);
    uint8_t dot[32];
    ASSERT_EQ(::pread(device, dot, sizeof dot, decoyAt[0] + 4096), 32);
    ASSERT_EQ(std::memcmp(dot, ".          ", 11), 0) << "Normal/A is not the decoy's neighbour";
    // Names 33 to 40 lie in the folder's last KiB (entries 98 to 121).
    std::vector<uint8_t> tail(1024, 0);
    for (int seq = 35; seq <= 40; ++seq) {
        off_t run = runOf(device, recording(seq));
        ASSERT_GE(run, 0);
        uint8_t *copy = tail.data() + (seq - 35) * 96;
        ASSERT_EQ(::pread(device, copy, 96, run), 96);
        copy[64 + 11] |= 0x01;
    }
    ASSERT_TRUE(patchDevice(device, decoyAt[0] + 3072, tail.data(), tail.size()));
    ::close(device);
    expectSameCatalogue(40, 1, true);
}

// Under showexec the driver gives the execute bits to files whose short entry's extension is
// EXE, COM or BAT, whatever their long name says.
TEST_F(FatFolderCardTest, ShowexecTakesTheModeFromTheShortEntry) {
    DCF_SKIP_ON_EXFAT("FAT32 directory bytes");
    dcftest::layOutCard();
    for (int seq = 1; seq <= 20; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    ::sync();
    int device = openCardDevice();
    ASSERT_GE(device, 0);
    off_t run = runOf(device, recording(10));
    ASSERT_GE(run, 0);
    uint8_t entries[96];
    ASSERT_EQ(::pread(device, entries, sizeof entries, run), 96);
    std::memcpy(entries + 64 + 8, "EXE", 3);
    std::string name11(reinterpret_cast<const char *>(entries + 64), 11);
    entries[13] = entries[32 + 13] = checksumOf(name11);
    ASSERT_TRUE(patchDevice(device, run, entries, sizeof entries));
    ::close(device);
    remountCard("umask=022,showexec");
    ASSERT_NE(dcftest::modeOf("Normal/A/" + recording(10)) & S_IXUSR, 0u);
    ASSERT_EQ(dcftest::modeOf("Normal/A/" + recording(11)) & S_IXUSR, 0u);
    expectSameCatalogue(20, 1, true);
}

// A mount with the direct reading while change stands in for fstatat (and calls it), then one
// with the status calls alone.
std::pair<Mounted, Mounted> mountsWhileChanging(int (*change)(int, const char *, struct stat *,
                                                              int)) {
    dcf::sys.fstatat = change;
    Mounted direct = mountCard(true);
    dcf::sys.fstatat = ::fstatat;
    return {direct, mountCard(false)};
}

// The status samples of the folder's first recordings, whose inodes readdir found in memory,
// read them afresh after they were evicted; a later file held open with a keep-size reservation
// still reports it. (readdir takes the whole folder in one call, before any sample.)
bool g_evicted = false;
int evictingFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    if (!g_evicted && dirFd != AT_FDCWD) {
        g_evicted = true;
        ::sync();
        std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    }
    return countedFstatat(dirFd, name, st, flags);
}

TEST_F(FatFolderCardTest, InodesEvictedBeforeTheirSamples) {
    DCF_SKIP_ON_EXFAT("keep-size reservations");
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    remountCard();
    EXPECT_EQ(dcftest::allocatedBytes("Normal/A/" + recording(1)), 4096u);
    EXPECT_EQ(dcftest::allocatedBytes("Normal/A/" + recording(2)), 4096u);
    int reserved = ::open(cardPath("Normal/A/" + recording(3)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(reserved, 0);
    ASSERT_EQ(::fallocate(reserved, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
    ASSERT_GE(dcftest::allocatedBytes("Normal/A/" + recording(3)), dcftest::kMiB);
    g_evicted = false;
    auto [direct, lookedUp] = mountsWhileChanging(evictingFstatat);
    ::close(reserved);
    ASSERT_TRUE(g_evicted);
    ASSERT_EQ(direct.result, 0) << direct.output;
    EXPECT_EQ(direct.lines, lookedUp.lines);
}

// A file that another process grows after its folder was read from the card: its entry keeps
// the old length, its chain of clusters shows the growth.
int growingFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    if (!g_evicted && dirFd != AT_FDCWD) {
        g_evicted = true;
        int fd = ::open(cardPath("Normal/A/" + recording(30)).c_str(), O_WRONLY | O_APPEND);
        std::string more(50000, 'y');
        bool grown =
            fd >= 0 && ::write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size());
        if (fd >= 0) ::close(fd);
        if (!grown) return -1;
    }
    return countedFstatat(dirFd, name, st, flags);
}

TEST_F(FatFolderCardTest, FileGrownWhileItsFolderIsRead) {
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) writeFile("Normal/A/" + recording(seq), 4096);
    remountCard();
    g_evicted = false;
    auto [direct, lookedUp] = mountsWhileChanging(growingFstatat);
    ASSERT_TRUE(g_evicted);
    ASSERT_EQ(direct.result, 0) << direct.output;
    EXPECT_EQ(direct.lines, lookedUp.lines);
}

// Sub files of both cameras read from their folders: most recordings have one, some not, one
// is read-only, one name is a folder, one is written in another case; a cold card and a warm one.
TEST_F(FatFolderCardTest, SubFilesFromTheirFolders) {
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    g_sDB[DCF_DB_NORMAL].subFileEnable[1] = 1;
    dcftest::layOutCard();
    for (int seq = 1; seq <= 200; ++seq) {
        for (const char *cam : {"A", "B"}) {
            std::string name = recording(seq);
            writeFile(std::string("Normal/") + cam + "/" + name, 4096);
            if (seq % 3 == 0) continue;
            if (seq == 50) name = "rec" + name.substr(3, name.size() - 6) + "MP4";
            std::string sub = std::string("Normal/.s_") + cam + "/" + name;
            if (seq == 100) {
                dcftest::makeDirs(sub);
            } else {
                writeFile(sub, static_cast<std::size_t>(seq % 4 + 1) * 4096,
                          seq == 70 ? 0444 : 0644);
            }
        }
    }
    expectSameCatalogue(400 + 400, 6, true);
    expectSameCatalogue(400 + 400, 6, false);
}

// The card's device read whole, through the page cache that the driver writes into, so that
// what it holds to write back counts as well: a hash of its bytes.
uint64_t cardHash() {
    int device = openCardDevice();
    EXPECT_GE(device, 0) << std::strerror(errno);
    uint64_t hash = 1469598103934665603ull;
    std::vector<uint64_t> chunk(1 << 17);
    for (off_t at = 0;; at += static_cast<off_t>(chunk.size() * sizeof chunk[0])) {
        ssize_t n = ::pread(device, chunk.data(), chunk.size() * sizeof chunk[0], at);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / 8; ++i) hash = (hash ^ chunk[i]) * 1099511628211ull;
    }
    ::close(device);
    return hash;
}

// True when the exFAT boot sector, as the driver holds it, carries the volume-dirty flag.
bool exfatVolumeDirty() {
    int device = openCardDevice();
    uint8_t flags = 0;
    EXPECT_EQ(::pread(device, &flags, 1, 106), 1);
    ::close(device);
    return (flags & 0x02) != 0;
}

void writeRecordingsWithSubFiles(int count) {
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    dcftest::layOutCard();
    for (int seq = 1; seq <= count; ++seq) {
        for (const char *cam : {"A", "B"}) {
            writeFile(std::string("Normal/") + cam + "/" + recording(seq),
                      static_cast<std::size_t>(seq % 6) * 5000, seq % 11 == 0 ? 0444 : 0644);
        }
        if (seq % 2 == 0) writeFile("Normal/.s_A/" + recording(seq), 4096);
    }
}

// A look at a cold card: the look-only mount takes the boot's catalogue from the folders'
// entries, saving the status calls as DCF_Mount does, and leaves every byte of the card as it
// was, those that the driver would still write back included.
TEST_F(FatFolderCardTest, LookOnlyMountReadsTheFoldersAndWritesNothing) {
    writeRecordingsWithSubFiles(300);
    remountCard();
    uint64_t before = cardHash();
    Mounted looked = mountCard(true, DCF_MountReadOnly);
    EXPECT_EQ(cardHash(), before);
    remountCard();
    Mounted lookedUp = mountCard(false, DCF_MountReadOnly);
    remountCard();
    Mounted booted = mountCard(true, DCF_Mount);
    ASSERT_EQ(looked.result, 0) << looked.output;
    ASSERT_EQ(booted.result, 0) << booted.output;
    EXPECT_EQ(looked.lines, booted.lines);
    EXPECT_EQ(looked.output, booted.output);
    EXPECT_EQ(lookedUp.lines, booted.lines);
    EXPECT_GE(lookedUp.statusCalls - looked.statusCalls, 750 - 4 * 3);
}

// An exFAT card flagged dirty by writes since it was mounted: the sync would clear the flag, so
// the look-only mount syncs nothing and takes the status calls; the flag stays for the file
// system's check. The boot's mount syncs, and the flag goes.
TEST_F(FatFolderCardTest, ExfatFlaggedDirtyKeepsItsFlagThroughALook) {
    if (!dcftest::cardIsExfat()) GTEST_SKIP() << "exFAT only: the volume-dirty flag";
    writeRecordingsWithSubFiles(60);
    remountCard();
    ASSERT_FALSE(exfatVolumeDirty());
    writeFile("Normal/B/" + recording(61), 4096);
    ASSERT_TRUE(exfatVolumeDirty());
    Mounted looked = mountCard(true, DCF_MountReadOnly);
    EXPECT_TRUE(exfatVolumeDirty());
    Mounted lookedUp = mountCard(false, DCF_MountReadOnly);
    EXPECT_EQ(looked.statusCalls, lookedUp.statusCalls);
    Mounted booted = mountCard(true, DCF_Mount);
    EXPECT_FALSE(exfatVolumeDirty());
    ASSERT_EQ(looked.result, 0) << looked.output;
    EXPECT_EQ(looked.lines, booted.lines);
    EXPECT_EQ(lookedUp.lines, booted.lines);
}

// Sub files made behind the mount's back after their folder was read: the first names that the
// folder lacks keep their status call, which finds one, and the reading turns off.
int g_firstCalls = 0;
int subMakingFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    // The second status of the first recording is its sub file's: the sub folder was just read.
    if (dirFd != AT_FDCWD && recording(1) == name && ++g_firstCalls == 2) {
        for (int seq : {21, 22, 30}) dcftest::writeFile("Normal/.s_A/" + recording(seq), 4096);
    }
    return countedFstatat(dirFd, name, st, flags);
}

// Sub files renamed behind the mount's back after their folder was read (their clusters stay
// where the entries say): the first ones, whose status calls are the folder's samples, and a
// later one. A sample that finds no file turns the reading off, so that the later one is not
// answered from its stale entry.
int subRemovingFstatat(int dirFd, const char *name, struct stat *st, int flags) {
    if (dirFd != AT_FDCWD && recording(1) == name && ++g_firstCalls == 2) {
        for (int seq : {1, 2, 3, 30}) {
            std::string sub = cardPath("Normal/.s_A/" + recording(seq));
            if (::rename(sub.c_str(), (sub + ".old").c_str()) != 0) return -1;
        }
    }
    return countedFstatat(dirFd, name, st, flags);
}

TEST_F(FatFolderCardTest, SubFilesRemovedAfterTheirFolderWasRead) {
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) {
        writeFile("Normal/A/" + recording(seq), 4096);
        writeFile("Normal/.s_A/" + recording(seq), 8192);
    }
    remountCard();
    g_firstCalls = 0;
    dcf::sys.fstatat = subRemovingFstatat;
    Mounted direct = mountCard(true);
    dcf::sys.fstatat = ::fstatat;
    ASSERT_EQ(g_firstCalls, 2);
    Mounted lookedUp = mountCard(false);
    ASSERT_EQ(direct.result, 0) << direct.output;
    EXPECT_EQ(direct.lines, lookedUp.lines);
}

// A FAT32 card mounted with check=s finds names only in their own case, which the folder's
// entries do not show: sub files named in upper case beside recordings in lower case are
// absent to the driver, and the reading, off under that option, agrees. Under the usual options
// the same card is read from its folders.
TEST_F(FatFolderCardTest, CaseSensitiveMountTurnsTheReadingOff) {
    DCF_SKIP_ON_EXFAT("a vfat option");
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) {
        std::string name = recording(seq);
        writeFile("Normal/A/" + name, 4096);
        if (seq % 2 == 0) name = name.substr(0, name.size() - 3) + "MP4";
        writeFile("Normal/.s_A/" + name, 8192);
    }
    remountCard("umask=022,check=s");
    struct stat st;
    ASSERT_NE(::stat(cardPath("Normal/.s_A/" + recording(2)).c_str(), &st), 0);
    Mounted direct = mountCard(true);
    remountCard();
    Mounted lookedUp = mountCard(false);
    EXPECT_EQ(direct.lines, lookedUp.lines);
    EXPECT_EQ(direct.statusCalls, lookedUp.statusCalls) << "no call saved under check=s";

    remountCard(dcftest::kFatDefaultMask);
    ASSERT_EQ(::stat(cardPath("Normal/.s_A/" + recording(2)).c_str(), &st), 0);
    expectSameCatalogue(80, 2, true);
}

TEST_F(FatFolderCardTest, SubFilesMadeAfterTheirFolderWasRead) {
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
    dcftest::layOutCard();
    for (int seq = 1; seq <= 40; ++seq) {
        writeFile("Normal/A/" + recording(seq), 4096);
        if (seq <= 20) writeFile("Normal/.s_A/" + recording(seq), 8192);
    }
    remountCard();
    g_firstCalls = 0;
    auto [direct, lookedUp] = mountsWhileChanging(subMakingFstatat);
    ASSERT_EQ(g_firstCalls, 2);
    ASSERT_EQ(direct.result, 0) << direct.output;
    EXPECT_EQ(direct.lines, lookedUp.lines);
}

// An image of the test's own on a loop device, mounted over the fixture's card.
struct LoopCard {
    int fd = -1;
    std::string device;

    // Mounts the image at the root, over whatever is mounted there.
    bool mountAtRoot(const char *type, unsigned long flags, const char *options) const {
        while (::umount2("/mnt/mmc", MNT_DETACH) == 0) {
        }
        return ::mount(device.c_str(), "/mnt/mmc", type, flags, options) == 0;
    }
};

// Attaches imageFd from offset to a free loop device (cleared once nothing holds it).
void attachImage(int imageFd, uint64_t offset, bool readOnly, LoopCard &card) {
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0);
    for (int attempt = 0; attempt < 100 && card.fd < 0; ++attempt) {
        int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        ASSERT_GE(number, 0);
        std::string device = "/dev/loop" + std::to_string(number);
        int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        loop_config config{};
        config.fd = static_cast<__u32>(imageFd);
        config.info.lo_offset = offset;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            card.fd = fd;
            card.device = device;
        } else {
            ::close(fd);
        }
    }
    ::close(control);
}

// Debian's forensics-samples-vfat: a FAT32 partition made by others, with deleted folders. The
// FAT runner copies it into the machine when it is installed (DCF_TEST_FAT_SAMPLES).
TEST_F(FatFolderCardTest, ImageMadeByOthersAgreesWithTheDriver) {
    DCF_SKIP_ON_EXFAT("FAT32 directory bytes");
    const char *sample = std::getenv("DCF_TEST_FAT_SAMPLES");
    if (sample == nullptr || ::access(sample, R_OK) != 0) {
        GTEST_SKIP() << "no forensics-samples-vfat image in this machine";
    }
    std::string image = "/tmp/fat-sample-" + std::to_string(::getpid()) + ".img";
    std::string unpack = "xzcat '" + std::string(sample) + "' > " + image;
    ASSERT_EQ(std::system(unpack.c_str()), 0);
    int imageFd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(imageFd, 0);
    ::unlink(image.c_str());
    // The file system is the first partition; its start is in the partition table.
    uint8_t mbr[512];
    ASSERT_EQ(::pread(imageFd, mbr, sizeof mbr, 0), 512);
    uint32_t start =
        static_cast<uint32_t>(mbr[454] | mbr[455] << 8 | mbr[456] << 16 | mbr[457] << 24);
    LoopCard card;
    attachImage(imageFd, static_cast<uint64_t>(start) * 512, true, card);
    ::close(imageFd);
    ASSERT_GE(card.fd, 0);
    ASSERT_TRUE(card.mountAtRoot("vfat", MS_RDONLY, "umask=022")) << std::strerror(errno);
    dcf::sys.fstatat = countedFstatat;
    long answered = 0, names = 0;
    expectStatusesAgree("/mnt/mmc", answered, names);
    dcf::sys.fstatat = ::fstatat;
    ::umount2("/mnt/mmc", 0);
    ::close(card.fd);
    EXPECT_GT(names, 20);
    EXPECT_GT(answered, 0);
    std::printf("%ld of %ld names answered from the folders' entries\n", answered, names);
    // The card of the fixture is gone; the next test makes its own.
    dcftest::enterVirtualCard(cardBytes());
}

// ---- Figures: a cold mount of one camera folder against reading the folder once ----

double secondsNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

// Puts the card back and drops every cache of the machine, the card's blocks included: what a
// mount at boot meets.
void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}
void coldCard() {
    remountCard();
    dropCaches();
}

// Reads the folder once; with status, one fstatat per entry but the dots. Seconds.
double readFolder(const std::string &folder, bool status) {
    double t0 = secondsNow();
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int fd = dirfd(dir);
    long entries = 0;
    while (struct dirent *d = ::readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        struct stat st;
        if (status && ::fstatat(fd, d->d_name, &st, 0) != 0) return -1;
        ++entries;
    }
    ::closedir(dir);
    return entries >= 0 ? secondsNow() - t0 : -1;
}

// DCF_Mount(camNum) of the card, from the folders' entries or only through status calls.
// Seconds.
double timedMount(bool direct, int &result, int camNum = 1) {
    auto savedRead = dcf::sys.pread;
    if (!direct) dcf::sys.pread = noDeviceRead;
    double t0 = 0, t1 = 0;
    auto out = dcftest::capture([&] {
        t0 = secondsNow();
        result = DCF_Mount(camNum);
        t1 = secondsNow();
    });
    DCF_UnMount();
    dcf::sys.pread = savedRead;
    return t1 - t0;
}

// The name of recording seq of the figures, a second after the one before.
std::string figureRecording(long seq) {
    char name[64];
    std::snprintf(name, sizeof name, "REC20240101-%02ld%02ld%02ld-%ld.mp4", seq / 3600 % 24,
                  seq / 60 % 60, seq % 60, seq);
    return name;
}

// The median of three runs, each after cold().
double medianOfThree(const std::function<void()> &cold, const std::function<double()> &run) {
    double t[3];
    for (double &v : t) {
        cold();
        v = run();
    }
    std::sort(t, t + 3);
    return t[1];
}

// One row of figures for n recordings in Normal/A of the card mounted now; cold() puts the
// card back with nothing of it in memory. On FAT32 it fails on a gross regression only: a mount
// above twice the goal of three readdir passes (in an uninstrumented build), or one that costs
// more than a quarter of the status calls' mount.
void measureColdMount(const char *cardName, long n, const std::function<void()> &cold) {
    dcftest::layOutCard(1);
    for (long seq = 1; seq <= n; ++seq) writeFile("Normal/A/" + figureRecording(seq), 512);
    const std::string folder = cardPath("Normal/A");
    // The two short figures are the median of three cold runs each; the status calls' ones
    // take minutes at the larger sizes and are measured once.
    auto median = [&](const std::function<double()> &run) { return medianOfThree(cold, run); };
    int direct = -1, lookedUp = -1;
    double readdirOnly = median([&] { return readFolder(folder, false); });
    double mount = median([&] { return timedMount(true, direct); });
    cold();
    double withStatus = readFolder(folder, true);
    cold();
    double mountWithout = timedMount(false, lookedUp);
    ASSERT_EQ(direct, 0);
    ASSERT_EQ(lookedUp, 0);
    ASSERT_GT(readdirOnly, 0);
    double ratio = mount / readdirOnly;
    std::printf("| %s | %ld | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.2f |\n", cardName, n,
                readdirOnly * 1e3, withStatus * 1e3, mount * 1e3, mountWithout * 1e3, ratio);
    std::fflush(stdout);
    if (std::strcmp(cardName, "FAT32") != 0) return;
    // Instrumented builds slow the library down, not the driver: their ratio says nothing.
    if (!kInstrumented) {
        EXPECT_LE(ratio, 6.0) << "a cold mount of " << n << " recordings";
    }
    if (n >= 2000) {
        EXPECT_LT(mount * 4, mountWithout) << "quadratic again at " << n;
    }
}

// Quick (the FAT pass of CI): FAT32, 1,000 and 2,000 recordings. DCF_FAT_BENCH=full: 1,000 to
// 16,000, on FAT32 and, where the machine has mkfs.exfat, on exFAT; DCF_FAT_BENCH=exfat: the
// exFAT part of that alone.
TEST_F(FatFolderCardTest, FiguresOfAColdMount) {
    DCF_SKIP_ON_EXFAT("the FAT32 pass measures both file systems");
    const char *mode = std::getenv("DCF_FAT_BENCH");
    bool exfatOnly = mode != nullptr && std::strcmp(mode, "exfat") == 0;
    bool full = exfatOnly || (mode != nullptr && std::strcmp(mode, "full") == 0);
    std::vector<long> sizes =
        full ? std::vector<long>{1000, 2000, 4000, 8000, 16000} : std::vector<long>{1000, 2000};
    std::printf(
        "| card | recordings | readdir | readdir + fstatat | DCF_Mount | without the direct "
        "reading | DCF_Mount / readdir |\n|---|---:|---:|---:|---:|---:|---:|\n");
    for (long n : exfatOnly ? std::vector<long>{} : sizes) {
        dcftest::enterVirtualCard(static_cast<std::size_t>(n) * 4096 + 96 * dcftest::kMiB);
        measureColdMount("FAT32", n, coldCard);
        if (HasFatalFailure()) return;
    }
    if (!full) return;
    if (std::system("command -v mkfs.exfat >/dev/null") != 0) {
        std::printf("exFAT: no mkfs.exfat in this machine\n");
        return;
    }
    for (long n : sizes) {
        std::string image = "/tmp/exfat-" + std::to_string(::getpid()) + ".img";
        int imageFd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(imageFd, 0);
        ASSERT_EQ(::ftruncate(imageFd, n * 4096 + 96 * static_cast<off_t>(dcftest::kMiB)), 0);
        ASSERT_EQ(std::system(("mkfs.exfat -c 4K " + image + " >/dev/null").c_str()), 0);
        LoopCard card;
        attachImage(imageFd, 0, false, card);
        ::close(imageFd);
        ::unlink(image.c_str());
        ASSERT_GE(card.fd, 0);
        ASSERT_TRUE(card.mountAtRoot("exfat", 0, "umask=022"));
        measureColdMount("exFAT", n, [&] {
            ASSERT_EQ(::umount2("/mnt/mmc", 0), 0);
            ASSERT_TRUE(card.mountAtRoot("exfat", 0, "umask=022"));
            dropCaches();
        });
        ::umount2("/mnt/mmc", 0);
        ::close(card.fd);
        if (HasFatalFailure()) return;
    }
    // The card of the fixture is gone; the tear-down wants one.
    dcftest::enterVirtualCard(cardBytes());
}

// Both cameras of Normal with a sub file for each recording: a cold DCF_Mount(2) against one
// readdir of the two camera folders and the two sub folders, the floor of reading every folder
// once. Quick (the FAT pass of CI): 1,000 recordings per camera; it fails only on a gross
// regression, as the figures of one folder do. DCF_FAT_BENCH=full: 1,000 to 8,000 (without the
// direct reading up to 2,000 only: it is quadratic).
TEST_F(FatFolderCardTest, FiguresOfAColdMountWithSubFiles) {
    DCF_SKIP_ON_EXFAT("the FAT32 pass measures both file systems");
    const char *mode = std::getenv("DCF_FAT_BENCH");
    bool full = mode != nullptr && std::strcmp(mode, "full") == 0;
    std::vector<long> sizes =
        full ? std::vector<long>{1000, 2000, 4000, 8000} : std::vector<long>{1000};
    std::printf(
        "| recordings per camera | readdir of the 4 folders | DCF_Mount(2) | without the direct "
        "reading | DCF_Mount / readdir |\n|---:|---:|---:|---:|---:|\n");
    const char *folders[] = {"Normal/A", "Normal/B", "Normal/.s_A", "Normal/.s_B"};
    for (long n : sizes) {
        dcftest::enterVirtualCard(static_cast<std::size_t>(n) * 4 * 4096 + 96 * dcftest::kMiB);
        g_sDB[DCF_DB_NORMAL].subFileEnable[0] = 1;
        g_sDB[DCF_DB_NORMAL].subFileEnable[1] = 1;
        dcftest::layOutCard();
        for (long seq = 1; seq <= n; ++seq) {
            for (const char *folder : folders) {
                writeFile(std::string(folder) + "/" + figureRecording(seq), 512);
            }
        }
        auto median = [&](const std::function<double()> &run) {
            return medianOfThree(coldCard, run);
        };
        int direct = -1, lookedUp = 0;
        double readdirAll = median([&] {
            double sum = 0;
            for (const char *folder : folders) sum += readFolder(cardPath(folder), false);
            return sum;
        });
        double mount = median([&] { return timedMount(true, direct, 2); });
        double without = -1;
        if (n <= 2000) {
            coldCard();
            without = timedMount(false, lookedUp, 2);
        }
        ASSERT_EQ(direct, 0);
        ASSERT_EQ(lookedUp, 0);
        ASSERT_GT(readdirAll, 0);
        double ratio = mount / readdirAll;
        std::printf(
            "| %ld | %.0f ms | %.0f ms | %s | %.2f |\n", n, readdirAll * 1e3, mount * 1e3,
            without < 0 ? "-" : (std::to_string(std::lround(without * 1e3)) + " ms").c_str(),
            ratio);
        std::fflush(stdout);
        if (!kInstrumented) {
            EXPECT_LE(ratio, 6.0) << "a cold mount of " << n << " recordings with sub files";
        }
        if (without > 0) {
            EXPECT_LT(mount * 4, without) << "quadratic again at " << n;
        }
    }
}

}  // namespace
