// Protection through the owner-write bit, on the card first and in the record after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;
using dcftest::cardPath;
using dcftest::modeOf;

constexpr std::time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC

// A card path relative to the card's root.
std::string relOfPath(const std::string &path) {
    return path.substr(std::strlen(DCF_ROOT) + 1);
}

std::string relOf(int cam, int seq) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Normal/%s/REC20240101-1200%02d-%d.mp4", cam ? "B" : "A", seq,
                  seq);
    return buf;
}

using Call = int (*)(int, int, int);

class ProtectionTest : public dcftest::CardTest {
  protected:
    // A written, registered and measured recording of camera cam.
    std::string record(int cam, int seq, mode_t mode = 0644, bool measured = true) {
        std::string rel = relOf(cam, seq);
        dcftest::writeFile(rel, 4096, mode);
        std::string path = cardPath(rel);
        DCF_AddFile(0, cam, path.c_str());
        if (measured) DCF_UpdateFileSizeByName(0, cam, path.c_str());
        return rel;
    }

    static DCF_FileInfo *at(int cam, int pos) { return dcf::atFromHead(g_QueueHead[cam], pos); }
};

TEST_F(ProtectionTest, ProtectAndReleaseTheRecordAtEitherEnd) {
    std::string rels[3] = {record(0, 1), record(0, 2), record(0, 3)};
    // What the card shows for a writable file (0644 on tmpfs, 0755 on FAT with umask=022).
    const mode_t writable = modeOf(rels[0]);
    const mode_t readOnly = writable & ~S_IWUSR;
    ASSERT_NE(writable & S_IWUSR, 0u);
    struct Case {
        const char *what;
        Call protect, release, test;
        int pos;
        int changed;  // head position of the record that changes
    };
    const Case cases[] = {
        {"tail 0", DCF_ProtectFileFromTailByIdx, DCF_UnProtectFileFromTailByIdx,
         DCF_IsProtectFileFromTailByIdx, 0, 2},
        {"tail 2", DCF_ProtectFileFromTailByIdx, DCF_UnProtectFileFromTailByIdx,
         DCF_IsProtectFileFromTailByIdx, 2, 0},
        {"head 1", DCF_ProtectFileFromHeadByIdx, DCF_UnProtectFileFromHeadByIdx,
         DCF_IsProtectFileFromHeadByIdx, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &rel = rels[c.changed];
        EXPECT_EQ(c.test(0, 0, c.pos), 0);
        auto out = capture([&] { EXPECT_EQ(c.protect(0, 0, c.pos), 0); });
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(c.test(0, 0, c.pos), 1);
        EXPECT_EQ(modeOf(rel), readOnly);
        EXPECT_EQ(at(0, c.changed)->mode, readOnly);
        for (int other = 0; other < 3; ++other) {
            if (other != c.changed) {
                EXPECT_EQ(modeOf(rels[other]), writable) << other;
            }
        }
        // Deletion refuses it now.
        capture([&] { EXPECT_EQ(DCF_DeleteFileFromHeadByIdx(0, 0, c.changed), -1); });

        EXPECT_EQ(c.release(0, 0, c.pos), 0);
        EXPECT_EQ(c.test(0, 0, c.pos), 0);
        EXPECT_EQ(modeOf(rel), writable);
        EXPECT_EQ(at(0, c.changed)->mode, writable);
    }
}

TEST_F(ProtectionTest, AskedStateAlreadyHeldLeavesTheFileAlone) {
    std::string rel = record(1, 1);
    const uint32_t mode = at(1, 0)->mode;
    // The file goes behind the catalogue's back: a call that read it would fail.
    dcftest::removeFile(rel);
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 1, 0), 0);
    EXPECT_EQ(at(1, 0)->mode, mode);

    rel = record(1, 2);
    EXPECT_EQ(DCF_ProtectFileFromTailByIdx(0, 1, 0), 0);
    dcftest::removeFile(rel);
    EXPECT_EQ(DCF_ProtectFileFromTailByIdx(0, 1, 0), 0);
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(0, 1, 0), 1);
}

TEST_F(ProtectionTest, UnmeasuredRecordIsProtectedOnTheCardToo) {
    std::string rel = record(0, 1, 0644, /*measured=*/false);
    const mode_t writable = modeOf(rel);
    EXPECT_EQ(at(0, 0)->mode, 0u);
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(0, 0, 0), 1);
    // Counted as protected, yet the file is writable: protecting it changes the file.
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), writable & ~S_IWUSR);
    EXPECT_EQ(at(0, 0)->mode, writable & ~S_IWUSR);

    // Releasing one reads the file's whole mode and stores it with the owner-write bit set.
    rel = record(0, 2, 0444, /*measured=*/false);
    const mode_t readOnly = modeOf(rel);
    EXPECT_EQ(DCF_UnProtectFileFromTailByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), readOnly | S_IWUSR);
    EXPECT_EQ(at(0, 1)->mode, readOnly | S_IWUSR);
}

// The recorder's road when an event comes during the last clip: the clip is registered, moved
// to Event and protected there, and only then measured. The protection must survive the size
// update and a remount.
TEST_F(ProtectionTest, EventDuringTheLastClipKeepsItsProtection) {
    dcftest::layOutCard();
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    char clip[DCF_PATH_LEN];
    capture([&] { ASSERT_EQ(DCF_CreateFileName(0, 0, clip, kNoon, "mp4"), 0); });
    dcftest::writeFile(relOfPath(clip), 4096);
    DCF_AddFile(0, 0, clip);
    capture([] { DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, 1); });
    const char *moved = DCF_GetFileNameFromTailByIdx(DCF_DB_EVENT, 0, 0);
    ASSERT_NE(moved, nullptr);
    const std::string path = moved, rel = relOfPath(path);
    ASSERT_EQ(rel, "Event/A/SOS20240101-120000-0.mp4");

    EXPECT_EQ(DCF_ProtectFileFromTailByIdx(DCF_DB_EVENT, 0, 0), 0);
    DCF_UpdateFileSizeByName(DCF_DB_EVENT, 0, path.c_str());
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_EVENT, 0, 0), 1);
    EXPECT_EQ(modeOf(rel) & S_IWUSR, 0u);
    auto out = capture([] { EXPECT_EQ(DCF_DeleteFileFromTailByIdx(DCF_DB_EVENT, 0, 0), -1); });
    EXPECT_EQ(out.out, "Can't Delete Protect File [" + path + "]\n");

    DCF_UnMount();
    dcftest::remountCard();
    EXPECT_EQ(modeOf(rel) & S_IWUSR, 0u);
    if (dcftest::fatAttributes(rel) >= 0) {
        EXPECT_NE(dcftest::fatAttributes(rel) & ATTR_RO, 0);
    }
    capture([] { ASSERT_EQ(DCF_Mount(2), 0); });
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(DCF_DB_EVENT, 0, 0), 1);
    EXPECT_TRUE(dcftest::exists(rel));
}

TEST_F(ProtectionTest, FailingCallsLeaveTheRecordAsItWas) {
    struct Case {
        const char *what;
        void (*fault)(const std::string &a, const std::string &b);
    };
    const Case cases[] = {
        {"files removed behind the catalogue's back",
         [](const std::string &a, const std::string &b) {
             dcftest::removeFile(a);
             dcftest::removeFile(b);
         }},
        {"read-only card",
         [](const std::string &, const std::string &) { dcftest::makeReadOnly(""); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        dcftest::enterVirtualCard();
        std::string unprotected = record(0, 1);
        std::string protectedRel = record(0, 2, 0444);
        const uint32_t writable = at(0, 0)->mode, readOnly = at(0, 1)->mode;
        c.fault(unprotected, protectedRel);
        auto out = capture([&] {
            EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), -1);
            EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 1), -1);
        });
        // A release fails at its change here, before the card could be asked what it keeps.
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(at(0, 0)->mode, writable);
        EXPECT_EQ(at(0, 1)->mode, readOnly);
        if (dcftest::exists(protectedRel)) {
            EXPECT_EQ(modeOf(unprotected), writable);
            EXPECT_EQ(modeOf(protectedRel), readOnly);
        }
    }
}

TEST_F(ProtectionTest, EmptyListAndMissingPositions) {
    struct Row {
        const char *what;
        int (*call)(int, int, int);
        int onEmpty, onMissing;
    };
    const Row rows[] = {
        {"protect tail", DCF_ProtectFileFromTailByIdx, -2, -1},
        {"protect head", DCF_ProtectFileFromHeadByIdx, -2, -1},
        {"release tail", DCF_UnProtectFileFromTailByIdx, -2, -1},
        {"release head", DCF_UnProtectFileFromHeadByIdx, -2, -1},
        {"test tail", DCF_IsProtectFileFromTailByIdx, 0, 0},
        {"test head", DCF_IsProtectFileFromHeadByIdx, 0, 0},
    };
    record(1, 1, 0444);
    record(1, 2, 0444);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int ret = 99;
        auto out = capture([&] { ret = r.call(0, 0, 0); });
        EXPECT_EQ(ret, r.onEmpty);
        EXPECT_EQ(out.out, "g_QueueHead Empty!\n");
        for (int pos : {2, -1}) {
            out = capture([&] { ret = r.call(0, 1, pos); });
            EXPECT_EQ(ret, r.onMissing) << pos;
            EXPECT_EQ(out.out, "");
        }
        // Ids out of range are no record either, and say nothing.
        const int bad[][2] = {{-1, 1}, {5, 1}, {0, 2}, {0, -1}};
        for (const auto &b : bad) {
            out = capture([&] { ret = r.call(b[0], b[1], 0); });
            EXPECT_EQ(ret, r.onMissing) << b[0] << "," << b[1];
            EXPECT_EQ(out.out, "");
        }
    }
}

TEST_F(ProtectionTest, OnlyTheOwnerWriteBitChanges) {
    DCF_SKIP_ON_FAT("group and other write bits kept apart from the owner's");
    std::string rel = record(0, 1, 0666);
    int chmods = 0;
    static int *counter;
    counter = &chmods;
    dcf::sys.fchmod = [](int fd, mode_t mode) {
        ++*counter;
        return ::fchmod(fd, mode);
    };
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), S_IFREG | 0466);
    EXPECT_EQ(at(0, 0)->mode, S_IFREG | 0466u);
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), S_IFREG | 0666);
    EXPECT_EQ(at(0, 0)->mode, S_IFREG | 0666u);
    EXPECT_EQ(chmods, 2);  // one change each, read back as asked
}

TEST_F(ProtectionTest, LinkOnTheCardIsNeverFollowed) {
    DCF_SKIP_ON_FAT("symbolic links");
    // A recording whose name is a link to a file elsewhere.
    ASSERT_TRUE(mkdir("/mnt/outside", 0755) == 0 || errno == EEXIST);
    int fd = open("/mnt/outside/target", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    dcftest::makeDirs("Normal/A");
    dcftest::makeSymlink("/mnt/outside/target", relOf(0, 1));
    std::string path = cardPath(relOf(0, 1));
    DCF_AddFile(0, 0, path.c_str());
    DCF_UpdateFileSizeByName(0, 0, path.c_str());
    ASSERT_EQ(at(0, 0)->mode, S_IFREG | 0644u);  // the status is read through the link

    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), -1);
    EXPECT_EQ(at(0, 0)->mode, S_IFREG | 0644u);
    struct stat st {};
    ASSERT_EQ(stat("/mnt/outside/target", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
}

// /proc covered by an empty tmpfs while the object lives, as on a recorder that never mounts it
// (early boot, small images). Only this test process's private mount namespace sees it.
class ProcHidden {
  public:
    ProcHidden()
        : hidden_(mount("no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") == 0) {}
    ~ProcHidden() {
        if (hidden_) umount2("/proc", MNT_DETACH);
    }
    ProcHidden(const ProcHidden &) = delete;
    ProcHidden &operator=(const ProcHidden &) = delete;
    bool hidden() const { return hidden_ && access("/proc/self/fd", F_OK) != 0; }

  private:
    bool hidden_;
};

TEST_F(ProtectionTest, ProtectAndReleaseNeedNoProc) {
    DCF_SKIP_ON_EXFAT(
        "an exFAT release is read back from the card's device, found in /proc's "
        "mount table; without it the release is refused");
    std::string rel = record(0, 1);
    const mode_t writable = modeOf(rel);
    ProcHidden noProc;
    ASSERT_TRUE(noProc.hidden());
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), writable & ~S_IWUSR);
    EXPECT_EQ(at(0, 0)->mode, writable & ~S_IWUSR);
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), writable);
    EXPECT_EQ(at(0, 0)->mode, writable);
}

// A FAT card mounted with umask=000 shows every write bit or none: a change of some of them is
// answered with success and changes nothing. Imitated here over tmpfs.
int fatUmask000Chmod(int fd, mode_t mode) {
    mode_t writeBits = mode & 0222;
    if (writeBits != 0 && writeBits != 0222) return 0;
    return ::fchmod(fd, mode);
}

TEST_F(ProtectionTest, CardThatKeepsOneWriteBitForAllGetsAllThreeChanged) {
    DCF_SKIP_ON_FAT("imitates FAT over tmpfs");
    std::string rel = record(0, 1, 0666);
    dcf::sys.fchmod = fatUmask000Chmod;
    EXPECT_EQ(DCF_ProtectFileFromTailByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), S_IFREG | 0444);
    EXPECT_EQ(at(0, 0)->mode, S_IFREG | 0444u);
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(0, 0, 0), 1);
    EXPECT_EQ(DCF_UnProtectFileFromTailByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeOf(rel), S_IFREG | 0666);
    EXPECT_EQ(at(0, 0)->mode, S_IFREG | 0666u);
}

TEST_F(ProtectionTest, ChangeTheCardDoesNotKeepIsRefused) {
    std::string rel = record(0, 1, 0644);
    std::string protectedRel = record(0, 2, 0444);
    const uint32_t writable = at(0, 0)->mode, readOnly = at(0, 1)->mode;
    // Success without a change, whatever is asked.
    dcf::sys.fchmod = [](int, mode_t) { return 0; };
    errno = 0;
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 1), -1);
    dcf::restoreSyscalls();
    EXPECT_EQ(at(0, 0)->mode, writable);
    EXPECT_EQ(at(0, 1)->mode, readOnly);
    EXPECT_EQ(modeOf(rel), writable);
    EXPECT_EQ(modeOf(protectedRel), readOnly);
}

// An exFAT card whose driver has no attribute ioctls, imitated over tmpfs: the driver would
// keep the read-only attribute it read from the card through any chmod.
int exfatStatfs(int fd, struct statfs *st) {
    int ret = ::fstatfs(fd, st);
    st->f_type = EXFAT_SUPER_MAGIC;
    return ret;
}

// The card's device cannot be read here (tmpfs has none), so the entry on the card is never
// known: a file that showed protected when it was measured may hold the attribute from the card,
// one protected through the library since was built without it.
TEST_F(ProtectionTest, ReleaseOfAnUnreadableEntryIsKeptOnlyForAProtectionMadeSince) {
    DCF_SKIP_ON_FAT("imitates exFAT over tmpfs");
    std::string writable = record(0, 1, 0644);
    std::string readOnly = record(0, 2, 0444);
    const uint32_t readOnlyMode = at(0, 1)->mode;
    dcf::sys.fstatfs = exfatStatfs;
    errno = 0;
    auto out = capture([] { EXPECT_EQ(DCF_UnProtectFileFromTailByIdx(0, 0, 0), -1); });
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(out.out, "Can't UnProtect File [" + cardPath(readOnly) +
                           "]: its entry on the card cannot be read\n");
    EXPECT_EQ(at(0, 1)->mode, readOnlyMode);
    EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(0, 0, 0), 1);
    EXPECT_EQ(modeOf(readOnly), readOnlyMode);
    // Protection itself is kept by such a card, and so is the release of that protection, also
    // after a size update read the protected mode back.
    out = capture([] { EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(modeOf(writable) & S_IWUSR, 0u);
    DCF_UpdateFileSizeByName(0, 0, cardPath(writable).c_str());
    out = capture([] { EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), 0); });
    EXPECT_EQ(out.out, "");
    EXPECT_NE(modeOf(writable) & S_IWUSR, 0u);
    EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(0, 0, 0), 0);
}

// A driver with the attribute ioctls whose chmod leaves the read-only attribute as it was (as a
// newer exFAT driver may): the attribute is set and cleared through the ioctl, and the card's
// mode follows it. Imitated over tmpfs with one attribute word.
uint32_t g_attributes;
int attributeIoctl(int fd, unsigned long request, void *arg) {
    auto *word = static_cast<uint32_t *>(arg);
    if (request == FAT_IOCTL_GET_ATTRIBUTES) {
        *word = g_attributes;
        return 0;
    }
    if (request != FAT_IOCTL_SET_ATTRIBUTES) return ::ioctl(fd, request, arg);
    g_attributes = *word;
    struct stat st {};
    ::fstat(fd, &st);
    return ::fchmod(fd, (*word & ATTR_RO) ? st.st_mode & 07555 : st.st_mode | S_IWUSR);
}

TEST_F(ProtectionTest, ReadOnlyAttributeIsMadeToAgreeWithTheMode) {
    DCF_SKIP_ON_FAT("imitates a driver with attribute ioctls over tmpfs");
    std::string rel = record(0, 1, 0444);
    g_attributes = ATTR_RO | ATTR_ARCH;
    dcf::sys.ioctl = attributeIoctl;
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(g_attributes, static_cast<uint32_t>(ATTR_ARCH));
    EXPECT_NE(modeOf(rel) & S_IWUSR, 0u);
    EXPECT_EQ(at(0, 0)->mode, modeOf(rel));
    // The chmod of the protection sets the attribute on its own here.
    g_attributes = ATTR_ARCH | ATTR_RO;
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(at(0, 0)->mode, modeOf(rel));
    EXPECT_EQ(modeOf(rel) & S_IWUSR, 0u);

    // An attribute that will not change: the release is refused and the mode put back.
    dcf::sys.ioctl = [](int, unsigned long request, void *arg) {
        if (request == FAT_IOCTL_GET_ATTRIBUTES) *static_cast<uint32_t *>(arg) = ATTR_RO;
        return 0;
    };
    const uint32_t protectedMode = at(0, 0)->mode;
    EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), -1);
    EXPECT_EQ(at(0, 0)->mode, protectedMode);
    EXPECT_EQ(modeOf(rel), protectedMode);
}

TEST_F(ProtectionTest, FileIsSyncedBeforeTheRecordChanges) {
    std::string rel = record(0, 1);
    const uint32_t writable = at(0, 0)->mode;
    static uint32_t modeAtSync;
    static mode_t cardModeAtSync;
    static ino_t syncedInode;
    static const std::string *syncedRel;
    syncedRel = &rel;
    dcf::sys.fsync = [](int fd) {
        modeAtSync = dcf::firstOf(g_QueueHead[0])->mode;
        cardModeAtSync = modeOf(*syncedRel);
        struct stat st {};
        ::fstat(fd, &st);
        syncedInode = st.st_ino;
        return ::fsync(fd);
    };
    EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), 0);
    EXPECT_EQ(modeAtSync, writable);
    EXPECT_EQ(cardModeAtSync, writable & ~S_IWUSR);
    struct stat st {};
    ASSERT_EQ(::stat(cardPath(rel).c_str(), &st), 0);
    EXPECT_EQ(syncedInode, st.st_ino) << "the recording itself is synced";
    EXPECT_EQ(at(0, 0)->mode, writable & ~S_IWUSR);
}

// Faults that strike after the file's mode has changed; none that a card here can make on cue.
int g_calls;
int readBackFailingFstat(int fd, struct stat *st) {
    if (g_calls++ == 0) return ::fstat(fd, st);  // the status before the change
    errno = EIO;
    return -1;
}
int failingFsync(int) {
    errno = EIO;
    return -1;
}
// A FAT card with umask=000 (see below) whose second chmod, of all three write bits, fails.
int fatUmask000Chmod(int fd, mode_t mode);
int secondChmodFailing(int fd, mode_t mode) {
    if (g_calls++ == 1) {
        errno = EIO;
        return -1;
    }
    return fatUmask000Chmod(fd, mode);
}

TEST_F(ProtectionTest, FailureAfterTheChangePutsTheFileBack) {
    struct Case {
        const char *what;
        void (*fault)();
        bool tmpfsOnly;
    };
    const Case cases[] = {
        {"read-back fstat fails", [] { dcf::sys.fstat = readBackFailingFstat; }, false},
        {"fsync fails", [] { dcf::sys.fsync = failingFsync; }, false},
        {"chmod of all write bits fails", [] { dcf::sys.fchmod = secondChmodFailing; }, true},
    };
    for (const Case &c : cases) {
        if (c.tmpfsOnly && dcftest::cardIsFat()) continue;
        SCOPED_TRACE(c.what);
        DCF_UnMount();
        dcftest::enterVirtualCard();
        std::string rel = record(0, 1, 0666);
        const uint32_t writable = at(0, 0)->mode;
        g_calls = 0;
        c.fault();
        errno = 0;
        EXPECT_EQ(DCF_ProtectFileFromHeadByIdx(0, 0, 0), -1);
        EXPECT_NE(errno, 0);
        dcf::restoreSyscalls();
        EXPECT_EQ(at(0, 0)->mode, writable);
        EXPECT_EQ(modeOf(rel), writable);
        EXPECT_EQ(DCF_IsProtectFileFromHeadByIdx(0, 0, 0), 0);
    }
}

int failingFstatfs(int, struct statfs *) {
    errno = EIO;
    return -1;
}

TEST_F(ProtectionTest, ReleaseOnACardThatCannotTellItsFileSystemIsRefused) {
    if (dcftest::cardIsFat() && !dcftest::cardIsExfat()) {
        GTEST_SKIP() << "FAT32 answers through its attribute ioctls, without fstatfs";
    }
    std::string rel = record(0, 1, 0444);
    const uint32_t readOnly = at(0, 0)->mode;
    dcf::sys.fstatfs = failingFstatfs;
    errno = 0;
    auto out = capture([] { EXPECT_EQ(DCF_UnProtectFileFromHeadByIdx(0, 0, 0), -1); });
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(at(0, 0)->mode, readOnly);
    EXPECT_EQ(modeOf(rel), readOnly);
}

}  // namespace
