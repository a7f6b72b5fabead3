/* The recorder of the power-cut rig (tests/powercut/run), on the public API only. It runs as
 * the one program of the rig's virtual machine, whose FAT32 or exFAT card is a virtual disk that
 * the host cuts off by killing the machine at a random moment. It works in one of three ways:
 *
 *   powercut_recorder format MODE   prepare the blank card for MODE, then record
 *   powercut_recorder record MODE   mount and check the card that the last cut left, then record
 *   powercut_recorder check MODE    mount and check the card, then stop
 *
 * MODE "plain": sub files for both cameras, and every finished clip pair moved to Event (the
 * oldest Event pairs deleted to make room). MODE "formatfree": Normal holds a small pool of slot
 * files that recordings take over and give back. MODE "unsynced": a format-free card whose
 * recorder never syncs a clip pair and protects every fourth pair instead (releasing it before it
 * recycles it), so that nothing but the library's own write-backs and the kernel's orders what
 * reaches the card. MODE "idle" formats a card as "formatfree" does and records nothing, for cuts
 * right after the format.
 *
 * The journal goes to the second serial line (the host keeps it outside the card). Each line is
 * written after the step that it records and drained before the next step begins, so a line that
 * reached the host is a promise that the card can be held to:
 *   J F SA SB              the format returned 0 and the mount after it found SA and SB slots
 *   J c NAME               a clip pair NAME is about to be recorded (it may or may not survive)
 *   J C NAME A B SA SB US  clip pair NAME finished and synced: main and sub file lengths, and
 *                          the microseconds it took
 *   J W NAME               clip pair NAME written and not synced ("unsynced" cards): no promise
 *   J p NAME               NAME is about to be protected
 *   J P NAME USEC          both protections returned 0, in USEC: from now on the card keeps
 *                          NAME, for both cameras, protected (until "J d NAME")
 *   J m NAME               NAME is about to be moved to Event
 *   J M NAME NEW USEC      the move returned: from now on the pair is NEW only; USEC it took
 *   J d NAME               NAME is about to be deleted (it may or may not survive)
 *   J R                    the check is done and recording begins
 * The check writes "K ..." lines: the mount's result, every catalogued recording (with whether it
 * is protected), counters that
 * disagree with the lists, recordings kept under two names, every file that nothing owns, and
 * the files in which the file system's check saved lost clusters.
 *
 * DCF_POWERCUT_FAULT=skip-sync plants a fault: the recorder journals clip pairs without syncing
 * them, which the rig must catch as lost clips (on a "formatfree" card, where no event move syncs
 * them in passing). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "DCF.h"
#include "card_programs.h"

enum { kEventKeep = 6, kProtectEvery = 4 };

/* Bytes of one clip pair: main files of cameras A and B, their sub files. Varied a little per
 * clip so that the check can tell a clip that lost its tail from one that is whole. */
static const size_t kMainBytes[kCameras] = {96 * 1024, 64 * 1024};
static const size_t kSubBytes = 16 * 1024;

static int g_journal = -1;
static int g_skipSync;
static int g_unsynced; /* an "unsynced" card: no sync, every fourth pair protected */

static void journal(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) return;
    if ((size_t)length > sizeof line - 2) length = (int)sizeof line - 2;
    line[length++] = '\n';
    if (g_journal < 0) {
        fwrite(line, 1, (size_t)length, stdout);
        fflush(stdout);
        return;
    }
    for (int done = 0; done < length;) {
        ssize_t n = write(g_journal, line + done, (size_t)(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += (int)n;
    }
    tcdrain(g_journal); /* on the wire before the next step */
}

static const char *baseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static int64_t microsecondsSince(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(now.tv_sec - start->tv_sec) * 1000000 + (now.tv_nsec - start->tv_nsec) / 1000;
}

/* ---- recording ---- */

/* Journals "J d NAME" for the recording at idx of (db, cam) before anything changes it, unless
 * the name was journalled last (both cameras of one pair); last keeps that name. */
static void journalDeletion(int db, int cam, int idx, char (*last)[DCF_PATH_LEN]) {
    const char *name = baseName(DCF_GetFileNameFromHeadByIdx(db, cam, idx));
    if (strcmp(name, *last) == 0) return;
    journal("J d %s", name);
    snprintf(*last, sizeof *last, "%s", name);
}

/* Deletes the oldest recording of each camera in mask of db that is not protected or is
 * released here; a format-free category turns it back into a slot. An exFAT card keeps the
 * protection of a file that it read protected at its mount through any release (the library
 * refuses such a release), so the loop goes on past it, as a recorder does past a locked clip.
 * Each name is journalled before its release or deletion. */
static void deleteOldestOf(int db, unsigned mask) {
    char last[DCF_PATH_LEN] = "";
    for (int cam = 0; cam < kCameras; ++cam) {
        if (!(mask & (1u << cam))) continue;
        for (int idx = 0; DCF_GetFileNameFromHeadByIdx(db, cam, idx) != NULL; ++idx) {
            journalDeletion(db, cam, idx, &last);
            if (DCF_IsProtectFileFromHeadByIdx(db, cam, idx) &&
                DCF_UnProtectFileFromHeadByIdx(db, cam, idx) != 0) {
                continue;
            }
            DCF_DeleteFileFromHeadByIdx(db, cam, idx);
            break;
        }
    }
}

/* Deletes the oldest recording pair of db. */
static void deleteOldest(int db) {
    deleteOldestOf(db, (1u << kCameras) - 1);
}

/* Makes room in a format-free db: each camera whose pool is empty gives its oldest recording
 * back. Both pools empty out together, unless a cut fell between the two cameras' recycling:
 * then one camera keeps a slot more for good, and deleting from both would never catch up. */
static void makeRoom(int db) {
    unsigned empty = 0;
    for (int cam = 0; cam < kCameras; ++cam) {
        if (g_sDB[db].freeFileCount[cam] == 0) empty |= 1u << cam;
    }
    if (empty != 0) deleteOldestOf(db, empty);
}

/* Protects the newest pair of db, as a recorder locks a clip that an event marked, timing the
 * calls. */
static void protectNewest(int db, const char *name) {
    journal("J p %s", baseName(name));
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int ret = 0;
    for (int cam = 0; cam < kCameras; ++cam) ret |= DCF_ProtectFileFromTailByIdx(db, cam, 0);
    int64_t took = microsecondsSince(&start);
    if (ret == 0) journal("J P %s %lld", baseName(name), (long long)took);
}

/* The start time of the next clip pair: a second of its own, as clips of a real recorder have,
 * without waiting for it (the clips of the rig are short). */
static time_t nextMoment(void) {
    static time_t last;
    time_t now = time(NULL);
    last = now > last ? now : last + 1;
    return last;
}

/* Records one clip pair in Normal; 0 when it was finished and journalled. */
static int recordClipPair(unsigned clip) {
    int db = DCF_DB_NORMAL;
    if (g_sDB[db].formatFree) makeRoom(db);
    time_t moment = nextMoment();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char name[kCameras][DCF_PATH_LEN];
    char sub[kCameras][DCF_PATH_LEN];
    for (int cam = 0; cam < kCameras; ++cam) {
        if (DCF_CreateFileName(db, cam, name[cam], moment, "mp4") != 0) return -1;
        if (cam == 0) journal("J c %s", baseName(name[0]));
    }
    writeTrack(db, name[0]);
    size_t mainBytes[kCameras];
    for (int cam = 0; cam < kCameras; ++cam) {
        mainBytes[cam] = kMainBytes[cam] + (clip % 7) * 4096;
        if (writeFile(name[cam], mainBytes[cam], clip) != 0) return -1;
        DCF_AddFile(db, cam, name[cam]);
        DCF_UpdateFileSizeByName(db, cam, name[cam]);
        if (!DCF_IsSubFileEnable(db, cam)) continue;
        if (DCF_CreateSubFileName(db, cam, sub[cam], moment) != 0) return -1;
        if (writeFile(sub[cam], kSubBytes, clip + 1) != 0) return -1;
        DCF_UpdateSubFileSizeByName(db, cam, sub[cam]);
    }
    if (g_unsynced) {
        journal("J W %s", baseName(name[0]));
        if (clip % kProtectEvery == 0) protectNewest(db, name[0]);
        return 0;
    }
    if (!g_skipSync) sync();
    size_t subBytes = DCF_IsSubFileEnable(db, 0) ? kSubBytes : 0;
    journal("J C %s %zu %zu %zu %zu %lld", baseName(name[0]), mainBytes[0], mainBytes[1], subBytes,
            subBytes, (long long)microsecondsSince(&start));
    return 0;
}

/* Moves the pair just recorded to Event, timing the call; the library makes it durable. */
static void moveToEvent(void) {
    const char *newest = DCF_GetFileNameFromTailByIdx(DCF_DB_NORMAL, 0, 0);
    if (newest == NULL) return;
    char old[DCF_PATH_LEN];
    snprintf(old, sizeof old, "%s", baseName(newest));
    journal("J m %s", old);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
    int64_t took = microsecondsSince(&start);
    const char *moved = DCF_GetFileNameFromTailByIdx(DCF_DB_EVENT, 0, 0);
    journal("J M %s %s %lld", old, moved != NULL ? baseName(moved) : "-", (long long)took);
    while (DCF_GetDBFileCnt(DCF_DB_EVENT, 0) > kEventKeep) deleteOldest(DCF_DB_EVENT);
}

static int record(const char *mode) {
    journal("J R");
    if (strcmp(mode, "idle") == 0) {
        for (;;) pause();
    }
    for (unsigned clip = 0;; ++clip) {
        if (recordClipPair(clip) != 0) {
            journal("J X recording failed (%s)", strerror(errno));
            return 1;
        }
        if (isPlain(mode)) moveToEvent();
    }
}

/* ---- the check of a card that a cut left ---- */

static void checkPair(int db, int cam, struct Owned *owned) {
    const DCF_DbInfo *e = &g_sDB[db];
    int count = 0;
    uint64_t used = 0;
    int32_t lastIndex = -1;
    DCF_FileInfo *r;
    TAILQ_FOREACH(r, &g_QueueHead[db * 2 + cam], link) {
        struct stat st;
        ++count;
        used += r->size + r->subSize;
        if (r->index < lastIndex) journal("K INV %s out of order", r->path);
        lastIndex = r->index;
        if (r->index >= e->nextIndex[cam]) journal("K INV %s at or above nextIndex", r->path);
        if (stat(r->path, &st) != 0) {
            journal("K INV %s catalogued but not on the card", r->path);
            continue;
        }
        if ((uint32_t)(st.st_blocks * 512) != r->size) journal("K INV %s size", r->path);
        if (isOwned(owned, r->path)) journal("K DOUBLE %s catalogued twice", r->path);
        ownRecording(owned, db, r);
        long long subLength = -1;
        struct stat sub;
        if (r->subPath[0] != '\0' && stat(r->subPath, &sub) == 0) subLength = sub.st_size;
        journal("K REC %d %d %s %lld %lld %d", db, cam, baseName(r->path), (long long)st.st_size,
                subLength, (st.st_mode & S_IWUSR) == 0);
    }
    int slots = 0;
    if (e->formatFree) {
        DCF_FreeFile *s;
        TAILQ_FOREACH(s, &g_QueueFormatFreeHead[db * 2 + cam], link) {
            ++slots;
            if (isOwned(owned, s->path)) journal("K DOUBLE %s listed twice", s->path);
            if (access(s->path, F_OK) != 0) journal("K INV %s slot not on the card", s->path);
            own(owned, s->path);
        }
        used += (uint64_t)slots * e->freeFileSize[cam];
        journal("K POOL %d %d %d", db, cam, slots + count);
    }
    if (count != e->fileCount[cam]) journal("K INV %s/%d fileCount", e->folderName, cam);
    if (slots != e->freeFileCount[cam]) journal("K INV %s/%d freeFileCount", e->folderName, cam);
    if (used != e->usedSize[cam]) journal("K INV %s/%d usedSize", e->folderName, cam);
}

/* A recording kept in Normal and in Event at once: the same time and number, both prefixes. */
static void checkDoubles(void) {
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_FileInfo *normal;
        TAILQ_FOREACH(normal, &g_QueueHead[DCF_DB_NORMAL * 2 + cam], link) {
            char asEvent[DCF_PATH_LEN];
            snprintf(asEvent, sizeof asEvent, "%s", baseName(normal->path));
            replaceAll(asEvent, sizeof asEvent, g_sDB[DCF_DB_NORMAL].prefix,
                       g_sDB[DCF_DB_EVENT].prefix);
            DCF_FileInfo *event;
            TAILQ_FOREACH(event, &g_QueueHead[DCF_DB_EVENT * 2 + cam], link) {
                if (strcmp(baseName(event->path), asEvent) == 0) {
                    journal("K DOUBLE %s also as %s", normal->path, event->path);
                }
            }
        }
    }
}

/* Journals a file that nothing owns, or one in which the file system's check saved lost
 * clusters. */
static void reportUnowned(const char *path, const struct stat *st, int salvaged, void *context) {
    (void)context;
    journal("K %s %s %lld", salvaged ? "CHECKFILE" : "UNOWNED", path, (long long)st->st_size);
}

static int check(void) {
    int ret = DCF_Mount(kCameras);
    journal("K MOUNT %d", ret);
    if (ret == 0) {
        struct Owned owned = {0};
        for (int i = 0; i < kMountedCount; ++i) {
            for (int cam = 0; cam < kCameras; ++cam) checkPair(kMounted[i], cam, &owned);
        }
        checkDoubles();
        findUnowned(DCF_ROOT, 2, &owned, reportUnowned, NULL);
        freeOwned(&owned);
    }
    journal("K END");
    fflush(stdout);
    return ret;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s format|record|check plain|formatfree|unsynced|idle\n", argv[0]);
        return 2;
    }
    const char *action = argv[1];
    const char *mode = argv[2];
    const char *fault = getenv("DCF_POWERCUT_FAULT");
    g_skipSync = fault != NULL && strcmp(fault, "skip-sync") == 0;
    g_unsynced = strcmp(mode, "unsynced") == 0;
    const char *journalPath = getenv("DCF_POWERCUT_JOURNAL");
    if (journalPath != NULL) g_journal = open(journalPath, O_WRONLY | O_NOCTTY);
    configure(mode);
    if (strcmp(action, "format") == 0) {
        if (DCF_Format(cardBytes(), kCameras) != 0) {
            journal("J X format failed");
            return 1;
        }
        if (DCF_Mount(kCameras) != 0) {
            journal("J X mount after format failed");
            return 1;
        }
        journal("J F %d %d", DCF_GetDBFormatFreeReservedCnt(DCF_DB_NORMAL, 0),
                DCF_GetDBFormatFreeReservedCnt(DCF_DB_NORMAL, 1));
        return record(mode);
    }
    int ret = check();
    if (strcmp(action, "check") == 0) return ret == 0 ? 0 : 1;
    if (ret != 0) {
        journal("J X mount failed");
        return 1;
    }
    return record(mode);
}
