/* The driver of the crash-state suite (tests/crashstates/run), on the public API only. In the
 * recording machine it runs one card operation on a fresh card whose writes the kernel's
 * dm-log-writes target logs, and marks the log between the steps; in the checking machine it
 * boots one crash state of that card as a recorder would and classes it.
 *
 *   crashstates_driver op NAME       set the card up for operation NAME, then run it between the
 *                                    marks "crash NAME begin" and "crash NAME end"
 *   crashstates_driver check MODE EXPECTATION...
 *                                    boot the card at /mnt/mmc (DCF_Mount, the repair when the
 *                                    library has one, the format of a blank card), hold it to
 *                                    the expectations, record one clip pair, print one line
 *   crashstates_driver apply PACK OFFSET DEVICE
 *                                    write the sectors of one crash state (at OFFSET of the
 *                                    state pack PACK) to DEVICE
 *
 * Marks (their words joined by commas in the log): "expect have P" (P must be on the card from
 * here on), "expect either P Q" (under one of the two names: a move under way), "expect moved P
 * Q" (under Q alone: a move that returned), "expect gone P", "expect kept P" (P stays, owned by
 * nothing the catalogue lists: what the mount leaves for the file system's check), "expect
 * protected P", "expect writable P", "expect drop P" (P is promised no more), "expect any-mode
 * P" (its protection is not); P relative to the card's root. A mark is written right after a
 * flush of the card (a sync point), so it stands in the log behind every write that the flush
 * made durable; the checking side takes, for a crash state, the marks logged before its last
 * write.
 *
 * The card model: an SD card has no write cache that the kernel flushes, so a write that the
 * card completed is kept. vfat and exFAT issue no flush on sync(), so the log would hold no
 * order between the writes before and after a sync: the driver's sync() (which the library's
 * sync calls bind to) syncs and then flushes the card's device, which logs the point at which
 * every write issued so far has completed.
 *
 * DCF_CRASH_FAULT plants a fault that the suite must catch: "skip-sync", the clip operation
 * promises its clips without the recorder's sync; "library-sync", the library's sync, syncfs and
 * fsync do nothing. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "DCF.h"
#include "card_programs.h"

/* The repair of a damaged layout, where the library has one: 0 sound or mended, -2 blank, -1
 * refused. */
int DCF_Repair(int camNum);
#pragma weak DCF_Repair

extern char **environ;

enum { kMainBytes = 48 * 1024, kSubBytes = 12 * 1024, kRootLen = sizeof DCF_ROOT };

/* 2026-01-01 12:00:00 UTC: the first clip of every card; the check records later. */
static const time_t kFirstMoment = 1767268800;

static int g_cardFd = -1;     /* the logged device, flushed at each sync point */
static const char *g_logName; /* the dm-log-writes target that takes the marks */
static int g_skipSync, g_skipLibrarySync;

/* ---- sync points and marks ---- */

/* Flushes the card's device, which logs the point at which every write issued so far had
 * completed. */
static void flushCard(void) {
    if (g_cardFd >= 0) syscall(SYS_fsync, g_cardFd);
}

/* Syncs every file system and flushes the card, so the log holds the sync point. */
static void syncPoint(void) {
    syscall(SYS_sync);
    flushCard();
}

/* The library's sync, with the sync point logged; dropped by the planted fault. */
void sync(void) {
    if (!g_skipLibrarySync) syncPoint();
}

/* The library's syncfs, likewise. */
int syncfs(int fd) {
    if (g_skipLibrarySync) return 0;
    int ret = (int)syscall(SYS_syncfs, fd);
    flushCard();
    return ret;
}

/* The library's fsync (which flushes the card by itself), dropped by the planted fault too. */
int fsync(int fd) {
    return g_skipLibrarySync ? 0 : (int)syscall(SYS_fsync, fd);
}

/* Writes the mark text into the log; exits when the log cannot take it. */
static void mark(const char *format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_logName == NULL) return;
    /* The target takes one word: the words of a mark are joined by commas. */
    for (char *blank = strchr(text, ' '); blank != NULL; blank = strchr(blank, ' ')) *blank = ',';
    char *argv[] = {"dmsetup", "message", (char *)g_logName, "0", "mark", text, NULL};
    pid_t pid;
    int status;
    if (posix_spawnp(&pid, "dmsetup", NULL, NULL, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
        fprintf(stderr, "mark \"%s\" failed\n", text);
        exit(1);
    }
}

/* A card path relative to the root, as the marks and expectations carry it. */
static const char *relative(const char *path) {
    return strncmp(path, DCF_ROOT "/", kRootLen) == 0 ? path + kRootLen : path;
}

static void expect(const char *kind, const char *path) {
    mark("expect %s %s", kind, relative(path));
}

/* ---- the card and its recordings ---- */

/* One clip pair in Normal, as the recorder makes it. */
struct Pair {
    char main[kCameras][DCF_PATH_LEN];
    char sub[kCameras][DCF_PATH_LEN];
    char track[DCF_PATH_LEN];
};

/* What a clip pair gets besides its main files. */
enum { kWithSub = 1, kWithTrack = 2 };

/* Names, writes and registers a clip pair at moment, without syncing; 0, or -1 with errno. */
static int recordPair(struct Pair *pair, time_t moment, int extras) {
    int db = DCF_DB_NORMAL;
    memset(pair, 0, sizeof *pair);
    for (int cam = 0; cam < kCameras; ++cam) {
        if (DCF_CreateFileName(db, cam, pair->main[cam], moment, "mp4") != 0) return -1;
    }
    if (extras & kWithTrack) {
        writeTrack(db, pair->main[0]);
        trackOf(pair->track, sizeof pair->track, db, 0, pair->main[0]);
    }
    for (int cam = 0; cam < kCameras; ++cam) {
        if (writeFile(pair->main[cam], kMainBytes + (size_t)cam * 4096, (unsigned)moment) != 0) {
            return -1;
        }
        DCF_AddFile(db, cam, pair->main[cam]);
        DCF_UpdateFileSizeByName(db, cam, pair->main[cam]);
        if (!(extras & kWithSub) || !DCF_IsSubFileEnable(db, cam)) continue;
        if (DCF_CreateSubFileName(db, cam, pair->sub[cam], moment) != 0) return -1;
        if (writeFile(pair->sub[cam], kSubBytes, (unsigned)moment + 1) != 0) return -1;
        DCF_UpdateSubFileSizeByName(db, cam, pair->sub[cam]);
    }
    return 0;
}

/* Marks every file of the pair with kind. */
static void expectPair(const char *kind, const struct Pair *pair) {
    for (int cam = 0; cam < kCameras; ++cam) {
        expect(kind, pair->main[cam]);
        if (pair->sub[cam][0] != '\0') expect(kind, pair->sub[cam]);
    }
    if (pair->track[0] != '\0') expect(kind, pair->track);
}

/* A recorded and synced clip pair that the operation must keep. */
static void keepPair(struct Pair *pair, time_t moment, int extras) {
    if (recordPair(pair, moment, extras) != 0) {
        perror("setting the card up");
        exit(1);
    }
    syncPoint();
    expectPair("have", pair);
}

/* ---- the operations ---- */

struct Operation {
    const char *name;
    const char *mode;
    int formatted; /* the setup formats and mounts the card */
    void (*run)(const char *name);
};

static void begin(const char *name) {
    syncPoint();
    mark("crash %s begin", name);
}

/* Ends the operation at the recorder's sync after it; expectations of what the operation left
 * are marked after a sync point of their own, before the end. */
static void end(const char *name) {
    syncPoint();
    mark("crash %s end", name);
}

static void runFormat(const char *name) {
    begin(name);
    int ret = DCF_Format(cardBytes(), kCameras);
    end(name);
    if (ret != 0) exit(1);
}

static void runTakeOver(const char *name) {
    begin(name);
    char path[DCF_PATH_LEN];
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_CreateFileName(DCF_DB_NORMAL, cam, path, kFirstMoment, "mp4");
    }
    end(name);
}

static void runClip(const char *name) {
    struct Pair earlier, pair;
    keepPair(&earlier, kFirstMoment, 0);
    begin(name);
    if (recordPair(&pair, kFirstMoment + 60, 0) != 0) exit(1);
    if (!g_skipSync) syncPoint(); /* the recorder's sync before it counts the clip as kept */
    expectPair("have", &pair);
    end(name);
}

static void runSubFile(const char *name) {
    struct Pair pair;
    keepPair(&pair, kFirstMoment, 0);
    begin(name);
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_CreateSubFileName(DCF_DB_NORMAL, cam, pair.sub[cam], kFirstMoment);
        writeFile(pair.sub[cam], kSubBytes, 7);
        DCF_UpdateSubFileSizeByName(DCF_DB_NORMAL, cam, pair.sub[cam]);
    }
    syncPoint();
    expectPair("have", &pair);
    end(name);
}

static void runTrack(const char *name) {
    struct Pair pair;
    keepPair(&pair, kFirstMoment, 0);
    begin(name);
    writeTrack(DCF_DB_NORMAL, pair.main[0]);
    trackOf(pair.track, sizeof pair.track, DCF_DB_NORMAL, 0, pair.main[0]);
    syncPoint();
    expect("have", pair.track);
    end(name);
}

/* Deletes the oldest pair (a format-free card recycles it into slots) while a newer one stays. */
static void runDeletion(const char *name) {
    struct Pair oldest, newer;
    keepPair(&oldest, kFirstMoment, kWithSub | kWithTrack);
    keepPair(&newer, kFirstMoment + 60, kWithSub | kWithTrack);
    expectPair("drop", &oldest);
    begin(name);
    for (int cam = 0; cam < kCameras; ++cam) DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, 0);
    syncPoint();
    expectPair("gone", &oldest);
    end(name);
}

static void expectProtection(const char *kind, const struct Pair *pair) {
    for (int cam = 0; cam < kCameras; ++cam) expect(kind, pair->main[cam]);
}

static void runProtection(const char *name) {
    struct Pair pair;
    keepPair(&pair, kFirstMoment, 0);
    begin(name);
    for (int cam = 0; cam < kCameras; ++cam) DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, cam, 0);
    expectProtection("protected", &pair);
    expectProtection("any-mode", &pair);
    for (int cam = 0; cam < kCameras; ++cam) DCF_UnProtectFileFromTailByIdx(DCF_DB_NORMAL, cam, 0);
    expectProtection("writable", &pair);
    end(name);
}

/* The event pair of a Normal pair: every file under its Event name. */
static void eventPair(struct Pair *moved, const struct Pair *pair) {
    *moved = *pair;
    char(*paths[])[DCF_PATH_LEN] = {&moved->main[0], &moved->main[1], &moved->sub[0],
                                    &moved->sub[1], &moved->track};
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
        DCF_StrRep(*paths[i], "/Normal/", "/Event/");
        DCF_StrRep(*paths[i], "/REC", "/SOS");
    }
}

static void runMove(const char *name) {
    struct Pair pair, moved;
    keepPair(&pair, kFirstMoment, kWithSub | kWithTrack);
    eventPair(&moved, &pair);
    const char *from[] = {pair.main[0], pair.main[1], pair.sub[0], pair.sub[1], pair.track};
    const char *to[] = {moved.main[0], moved.main[1], moved.sub[0], moved.sub[1], moved.track};
    for (size_t i = 0; i < sizeof from / sizeof from[0]; ++i) {
        mark("expect either %s %s", relative(from[i]), relative(to[i]));
    }
    begin(name);
    DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
    for (size_t i = 0; i < sizeof from / sizeof from[0]; ++i) {
        mark("expect moved %s %s", relative(from[i]), relative(to[i]));
    }
    end(name);
}

/* A mount on a card with a leftover "*~*.MP4" file and a track whose video is gone, both written
 * whole. On FAT32 and exFAT, the cards of this suite, the mount removes them only once the card's
 * device shows their chains sound and their own (after a cut their entries may point at clusters
 * that freeing would break); these are, so both are gone once the mount returned (and where a
 * cut caught it, the boot's own mount removes them). */
static void runMount(const char *name) {
    struct Pair pair;
    keepPair(&pair, kFirstMoment, kWithTrack);
    char leftover[DCF_PATH_LEN], orphan[DCF_PATH_LEN];
    snprintf(leftover, sizeof leftover, "%s/Normal/A/REC~1.MP4", DCF_ROOT);
    snprintf(orphan, sizeof orphan, "%s/GPSdata/REC20251231-120000-9.TXT", DCF_ROOT);
    if (writeFile(leftover, 4096, 1) != 0 || writeFile(orphan, 512, 2) != 0) exit(1);
    DCF_UnMount();
    begin(name);
    int ret = DCF_Mount(kCameras);
    syncPoint();
    expect("gone", leftover);
    expect("gone", orphan);
    end(name);
    if (ret != 0) exit(1);
}

/* The repair of a layout that lost its Event marker and a camera folder. */
static void runRepair(const char *name) {
    struct Pair pair;
    keepPair(&pair, kFirstMoment, 0);
    DCF_UnMount();
    if (unlink(DCF_ROOT "/Event/.kaldo.format") != 0 || rmdir(DCF_ROOT "/Parking/B") != 0) exit(1);
    begin(name);
    int ret = DCF_Repair(kCameras);
    end(name);
    if (ret != 0) exit(1);
}

static const struct Operation kOperations[] = {
    {"format", "plain", 0, runFormat},
    {"format-free", "formatfree", 0, runFormat},
    {"take-over", "formatfree", 1, runTakeOver},
    {"clip", "plain", 1, runClip},
    {"clip-free", "formatfree", 1, runClip},
    {"sub-file", "plain", 1, runSubFile},
    {"track", "plain", 1, runTrack},
    {"deletion", "plain", 1, runDeletion},
    {"recycling", "formatfree", 1, runDeletion},
    {"protection", "plain", 1, runProtection},
    {"move", "plain", 1, runMove},
    {"mount", "plain", 1, runMount},
    {"repair", "plain", 1, runRepair},
};

static int runOperation(const char *name) {
    const struct Operation *op = NULL;
    for (size_t i = 0; i < sizeof kOperations / sizeof kOperations[0]; ++i) {
        if (strcmp(kOperations[i].name, name) == 0) op = &kOperations[i];
    }
    if (op == NULL) {
        fprintf(stderr, "no operation %s\n", name);
        return 2;
    }
    if (op->run == runRepair && DCF_Repair == NULL) return 3; /* not in this library */
    const char *device = getenv("DCF_CRASH_DEVICE");
    g_logName = getenv("DCF_CRASH_LOG");
    if (device != NULL) g_cardFd = open(device, O_RDONLY);
    configure(op->mode);
    mark("mode %s", op->mode);
    if (op->formatted && (DCF_Format(cardBytes(), kCameras) != 0 || DCF_Mount(kCameras) != 0)) {
        fprintf(stderr, "format and mount failed\n");
        return 1;
    }
    op->run(op->name);
    return 0;
}

/* ---- the check of one crash state ---- */

/* What the check found, by class. */
struct Findings {
    int lost, lostTracks, doubled, torn, unowned, unkept;
    int movedOld, movedNew; /* files of a move found under the old name only, the new only */
};

static void finding(const char *format, ...) {
    va_list args;
    va_start(args, format);
    printf("F ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
}

/* The status of a card file given relative to the root; 0, or -1. */
static int statOnCard(const char *relativePath, struct stat *st) {
    char path[DCF_PATH_LEN + kRootLen];
    snprintf(path, sizeof path, "%s/%s", DCF_ROOT, relativePath);
    return stat(path, st);
}

static int exists(const char *relativePath) {
    struct stat st;
    return statOnCard(relativePath, &st) == 0;
}

static int ownerWritable(const char *relativePath, int *writable) {
    struct stat st;
    if (statOnCard(relativePath, &st) != 0) return -1;
    *writable = (st.st_mode & S_IWUSR) != 0;
    return 0;
}

static int isTrack(const char *relativePath) {
    return strncmp(relativePath, "GPSdata/", 8) == 0;
}

/* Holds the card to one expectation "KIND:PATH[:PATH]". */
static void holdTo(const char *expectation, struct Findings *found) {
    char kind[16], first[DCF_PATH_LEN], second[DCF_PATH_LEN] = "";
    if (sscanf(expectation, "%15[^:]:%271[^:]:%271s", kind, first, second) < 2) {
        finding("bad expectation %s", expectation);
        return;
    }
    int *lost = isTrack(first) ? &found->lostTracks : &found->lost;
    if (strcmp(kind, "have") == 0 && !exists(first)) {
        ++*lost;
        finding("lost %s", first);
    } else if (strcmp(kind, "either") == 0 || strcmp(kind, "moved") == 0) {
        int old = exists(first), moved = exists(second);
        if (!old && !moved) ++*lost, finding("lost %s under both names", first);
        if (old && moved) ++found->doubled, finding("doubled %s %s", first, second);
        found->movedOld += old && !moved;
        found->movedNew += moved && !old;
        if (old && strcmp(kind, "moved") == 0) ++found->unkept, finding("unmoved %s", first);
    } else if (strcmp(kind, "kept") == 0 && !exists(first)) {
        ++found->unkept;
        finding("removed %s", first);
    } else if (strcmp(kind, "gone") == 0 && exists(first)) {
        ++found->unkept;
        finding("still there %s", first);
    } else if (strcmp(kind, "protected") == 0 || strcmp(kind, "writable") == 0) {
        int writable;
        if (ownerWritable(first, &writable) == 0 && writable != (strcmp(kind, "writable") == 0)) {
            ++found->unkept;
            finding("not %s %s", kind, first);
        }
    }
}

static void ownCatalogue(struct Owned *owned) {
    for (int i = 0; i < kMountedCount; ++i) {
        int db = kMounted[i];
        for (int cam = 0; cam < kCameras; ++cam) {
            DCF_FileInfo *r;
            TAILQ_FOREACH(r, &g_QueueHead[db * 2 + cam], link) ownRecording(owned, db, r);
            if (!g_sDB[db].formatFree) continue;
            DCF_FreeFile *s;
            TAILQ_FOREACH(s, &g_QueueFormatFreeHead[db * 2 + cam], link) own(owned, s->path);
        }
    }
}

/* Owns the files that an expectation "kept:PATH" says must stay where they are. */
static void ownKept(struct Owned *owned, int count, char **expectations) {
    for (int i = 0; i < count; ++i) {
        if (strncmp(expectations[i], "kept:", 5) != 0) continue;
        char path[DCF_PATH_LEN];
        snprintf(path, sizeof path, "%s/%s", DCF_ROOT, expectations[i] + 5);
        own(owned, path);
    }
}

/* Counts a file that nothing owns: neither the catalogue, nor the layout, nor the file system's
 * checker. */
static void countUnowned(const char *path, const struct stat *st, int salvaged, void *context) {
    (void)st;
    if (salvaged) return;
    struct Findings *found = context;
    ++found->unowned;
    finding("unowned %s", relative(path));
}

static int isBlank(void) {
    DIR *dir = opendir(DCF_ROOT);
    if (dir == NULL) return 0;
    int blank = 1;
    struct dirent *d;
    while ((d = readdir(dir)) != NULL) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) blank = 0;
    }
    closedir(dir);
    return blank;
}

/* The recorder's boot: DCF_Mount; when it refuses the card, the repair (or, in a library
 * without one, the format of a card that holds nothing) and DCF_Mount again. */
static int boot(const char **how) {
    *how = "mount";
    if (DCF_Mount(kCameras) == 0) return 0;
    int blank;
    if (DCF_Repair != NULL) {
        int repaired = DCF_Repair(kCameras);
        if (repaired == -1) return *how = "refused by the repair", -1;
        blank = repaired == -2;
        *how = blank ? "blank" : "repaired";
    } else {
        blank = isBlank();
        if (!blank) return *how = "refused by the mount", -1;
        *how = "blank";
    }
    if (blank && DCF_Format(cardBytes(), kCameras) != 0) return *how = "format failed", -1;
    return DCF_Mount(kCameras) == 0 ? 0 : -1;
}

/* One clip pair recorded after the boot, making room on a format-free card; NULL, or the step
 * that failed. */
static const char *recordCycle(void) {
    int db = DCF_DB_NORMAL;
    if (g_sDB[db].formatFree && g_sDB[db].freeFileCount[0] == 0) {
        for (int cam = 0; cam < kCameras; ++cam) DCF_DeleteFileFromHeadByIdx(db, cam, 0);
    }
    struct Pair pair;
    if (recordPair(&pair, kFirstMoment + 86400, kWithSub | kWithTrack) != 0) return "recording";
    syscall(SYS_sync);
    return NULL;
}

static int checkState(const char *mode, int count, char **expectations) {
    configure(mode);
    const char *how;
    int booted = boot(&how);
    struct Findings found = {0};
    const char *failed = booted == 0 ? NULL : how;
    int error = 0;
    if (booted == 0) {
        for (int i = 0; i < count; ++i) holdTo(expectations[i], &found);
        struct Owned owned = {0};
        ownCatalogue(&owned);
        ownKept(&owned, count, expectations);
        findUnowned(DCF_ROOT, 2, &owned, countUnowned, &found);
        freeOwned(&owned);
        errno = 0;
        failed = recordCycle();
        error = errno;
    }
    int torn = found.movedOld > 0 && found.movedNew > 0;
    printf("R boot=%s lost=%d tracks=%d doubled=%d torn=%d unowned=%d unkept=%d record=%s%s%s\n",
           how, found.lost, found.lostTracks, found.doubled, torn, found.unowned, found.unkept,
           failed ? "failed" : "ok", failed ? ":" : "",
           failed ? (error ? strerror(error) : failed) : "");
    return 0;
}

/* ---- applying a crash state ---- */

/* Writes the sectors of the state at offset of the pack to device: a count, then per write its
 * first sector, its sector count and its data (little-endian, 512-byte sectors). */
static int applyState(const char *packPath, long long offset, const char *devicePath) {
    FILE *pack = fopen(packPath, "rb");
    int device = open(devicePath, O_WRONLY);
    if (pack == NULL || device < 0 || fseeko(pack, (off_t)offset, SEEK_SET) != 0) return 1;
    uint32_t count;
    if (fread(&count, sizeof count, 1, pack) != 1) return 1;
    static char data[1 << 20];
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sector;
        uint32_t sectors;
        if (fread(&sector, sizeof sector, 1, pack) != 1 || fread(&sectors, 4, 1, pack) != 1 ||
            (size_t)sectors * 512 > sizeof data || fread(data, 512, sectors, pack) != sectors ||
            pwrite(device, data, (size_t)sectors * 512, (off_t)(sector * 512)) !=
                (ssize_t)sectors * 512) {
            return 1;
        }
    }
    fclose(pack);
    return fsync(device) == 0 && close(device) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *fault = getenv("DCF_CRASH_FAULT");
    g_skipSync = fault != NULL && strcmp(fault, "skip-sync") == 0;
    g_skipLibrarySync = fault != NULL && strcmp(fault, "library-sync") == 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "op") == 0) return runOperation(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "check") == 0) return checkState(argv[2], argc - 3, argv + 3);
    if (argc == 5 && strcmp(argv[1], "apply") == 0) {
        return applyState(argv[2], atoll(argv[3]), argv[4]);
    }
    fprintf(stderr, "usage: %s op NAME | check MODE EXPECTATION... | apply PACK OFFSET DEVICE\n",
            argv[0]);
    return 2;
}
