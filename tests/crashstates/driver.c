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
 * Marks (their words joined by commas in the log): "expect have P =C" (P must be on the card
 * from here on, holding content C: its size and hash), "expect either P Q =C" (under one of the
 * two names: a move under way), "expect moved P Q =C" (under Q alone: a move that returned),
 * "expect gone P", "expect kept P" (P stays, owned by nothing the catalogue lists: what the
 * mount leaves for the file system's check), "expect protected P", "expect writable P", "expect
 * drop P" (P is promised no more), "expect any-mode P" (its protection is not), "expect
 * recordable ." (DCF_Format or DCF_Repair returned 0: the card must take the next clip); P
 * relative to the card's root. A mark is written right after a flush of the card (a sync point),
 * so it stands in the log behind every write that the flush made durable; the checking side
 * takes, for a crash state, the marks logged before its last write, and for the card at a flush
 * also each set of marks logged after it. A promise is held to the card as the cut and the
 * file system's repair left it, before the boot's mount mends anything; a file that stands
 * under its name with less than its content counts as lost.
 *
 * The card model: an SD card has no write cache that the kernel flushes, so a write that the
 * card completed is kept. vfat and exFAT issue no flush on sync(), so the log would hold no
 * order between the writes before and after a sync: the driver's sync() (which the library's
 * sync calls bind to) syncs and then flushes the card's device, which logs the point at which
 * every write issued so far has completed.
 *
 * DCF_CRASH_FAULT plants a fault that the suite must catch, armed between the operation's marks
 * (the library's libc calls bind to the driver's definitions below): "skip-sync", the clip
 * operation promises its clips without the recorder's sync; "no-sync", the library's sync,
 * syncfs and fsync do nothing; "no-fsync", its fsync alone does nothing; "keep-sub", unlinking a
 * sub file succeeds and removes nothing; "skip-track", renaming a track succeeds and renames
 * nothing. "mount-doubled" acts in the check: the boot's mount fails on a card that holds a
 * file under two names. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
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
/* The planted fault, and whether it is armed (between the operation's marks). */
static const char *g_fault = "";
static int g_armed;

/* Whether the planted fault is this one and armed. */
static int planted(const char *fault) {
    return g_armed && strcmp(g_fault, fault) == 0;
}

/* ---- the library's calls that the planted faults change ---- */

/* The C library's syscall(), for the calls that the driver passes on. */
static long realSyscall(long number, long a, long b, long c, long d, long e) {
    static long (*real)(long, ...);
    if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a, b, c, d, e);
}

/* Whether the path names a sub file (in a ".s_" folder). */
static int isSubFile(const char *path) {
    return strstr(path, "/.s_") != NULL;
}

/* Whether the path names a GPS track. */
static int isTrackFile(const char *path) {
    return strstr(path, "/GPSdata/") != NULL;
}

/* The library's raw system calls; "skip-track" makes a track's renameat2 succeed in place. */
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a = va_arg(args, long), b = va_arg(args, long), c = va_arg(args, long);
    long d = va_arg(args, long), e = va_arg(args, long);
    va_end(args);
    if (number == SYS_renameat2 && planted("skip-track") && isTrackFile((const char *)b)) return 0;
    return realSyscall(number, a, b, c, d, e);
}

/* The library's renameat (where the card lacks renameat2's flag), with "skip-track" too. */
int renameat(int oldDir, const char *oldPath, int newDir, const char *newPath) {
    if (planted("skip-track") && isTrackFile(oldPath)) return 0;
    return (int)realSyscall(SYS_renameat2, oldDir, (long)oldPath, newDir, (long)newPath, 0);
}

/* The library's unlink; "keep-sub" keeps sub files. */
int unlink(const char *path) {
    if (planted("keep-sub") && isSubFile(path)) return 0;
    return (int)realSyscall(SYS_unlinkat, AT_FDCWD, (long)path, 0, 0, 0);
}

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

/* The library's sync, with the sync point logged; dropped by "no-sync". */
void sync(void) {
    if (!planted("no-sync")) syncPoint();
}

/* The library's syncfs, likewise. */
int syncfs(int fd) {
    if (planted("no-sync")) return 0;
    int ret = (int)syscall(SYS_syncfs, fd);
    flushCard();
    return ret;
}

/* The library's fsync (which flushes the card by itself), dropped by "no-sync" and "no-fsync". */
int fsync(int fd) {
    return planted("no-sync") || planted("no-fsync") ? 0 : (int)syscall(SYS_fsync, fd);
}

/* Writes the mark text into the log; exits when the log cannot take it. */
static void mark(const char *format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (size_t n = strlen(text); n > 0 && text[n - 1] == ' ';) text[--n] = '\0';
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

/* The content of a file's first `most` bytes (all of it when most is negative) as a mark
 * carries it, "=SIZE.HASH" (FNV-1a of the bytes); "=-" when it cannot be read. */
static void contentUpTo(const char *path, long long most, char *out, size_t size) {
    int fd = open(path, O_RDONLY);
    uint64_t hash = 14695981039346656037ull;
    long long bytes = 0;
    char block[4096];
    ssize_t n = 0;
    while (fd >= 0 && (most < 0 || bytes < most) &&
           (n = read(fd, block,
                     most < 0 || most - bytes > (long long)sizeof block ? sizeof block
                                                                        : (size_t)(most - bytes))) >
               0) {
        for (ssize_t i = 0; i < n; ++i) hash = (hash ^ (unsigned char)block[i]) * 1099511628211ull;
        bytes += n;
    }
    if (fd >= 0) close(fd);
    if (fd < 0 || n < 0) {
        snprintf(out, size, "=-");
        return;
    }
    snprintf(out, size, "=%lld.%016llx", bytes, (unsigned long long)hash);
}

/* The content of the whole file, as contentUpTo gives it. */
static void contentOf(const char *path, char *out, size_t size) {
    contentUpTo(path, -1, out, size);
}

/* Marks kind for path; a promise that the file is there carries its content. */
static void expect(const char *kind, const char *path) {
    char content[48] = "";
    if (strcmp(kind, "have") == 0) contentOf(path, content, sizeof content);
    mark("expect %s %s %s", kind, relative(path), content);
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

/* Starts the operation: the card synced, the mark, the planted fault armed. */
static void begin(const char *name) {
    syncPoint();
    mark("crash %s begin", name);
    g_armed = 1;
}

/* Ends the operation at the recorder's sync after it; expectations of what the operation left
 * are marked after a sync point of their own, before the end. */
static void end(const char *name) {
    g_armed = 0;
    syncPoint();
    mark("crash %s end", name);
}

/* Promises a card to record on once the format or repair returned 0. */
static void expectRecordable(int ret) {
    if (ret == 0) mark("expect recordable .");
}

static void runFormat(const char *name) {
    begin(name);
    int ret = DCF_Format(cardBytes(), kCameras);
    expectRecordable(ret);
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
    if (!planted("skip-sync")) syncPoint(); /* the recorder's sync before it counts the clip kept */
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

/* A protection after a recycling that nothing synced, as a recorder that does not sync each clip
 * makes them: the protection's writeback must not carry the FAT of the track's removal to the
 * card ahead of the GPS folder that still names the track, and once it returned the card holds
 * the recycling too. */
static void runProtectionAfterRecycling(const char *name) {
    struct Pair oldest, newer;
    keepPair(&oldest, kFirstMoment, kWithTrack);
    keepPair(&newer, kFirstMoment + 60, kWithTrack);
    expectPair("drop", &oldest);
    begin(name);
    for (int cam = 0; cam < kCameras; ++cam) DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, 0);
    for (int cam = 0; cam < kCameras; ++cam) DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, cam, 0);
    expectPair("gone", &oldest);
    expectProtection("protected", &newer);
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

/* A move of a pair with sub files and track from Normal to Event, its files' contents read
 * under the old names before it. */
struct Move {
    struct Pair pair, moved;
    char content[5][48];
};

/* The i-th file of a pair in the move's order: main files, sub files, track. */
static const char *movePath(const struct Pair *pair, size_t i) {
    const char *paths[] = {pair->main[0], pair->main[1], pair->sub[0], pair->sub[1], pair->track};
    return paths[i];
}

/* Marks kind ("either" while the move runs, "moved" once it returned) for every file. */
static void expectMove(const char *kind, struct Move *move) {
    if (move->content[0][0] == '\0') {
        eventPair(&move->moved, &move->pair);
        for (size_t i = 0; i < 5; ++i) contentOf(movePath(&move->pair, i), move->content[i], 48);
    }
    for (size_t i = 0; i < 5; ++i) {
        mark("expect %s %s %s %s", kind, relative(movePath(&move->pair, i)),
             relative(movePath(&move->moved, i)), move->content[i]);
    }
}

static void runMove(const char *name) {
    struct Move move = {0};
    keepPair(&move.pair, kFirstMoment, kWithSub | kWithTrack);
    expectMove("either", &move);
    begin(name);
    DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
    expectMove("moved", &move);
    end(name);
}

/* Two and three operations in a row without the recorder's sync between them, as a recorder
 * that does not sync each clip runs them; what each promises once it returned is marked. */

/* A deletion of the oldest pair, then the move of the newer one to Event. */
static void runDeleteMove(const char *name) {
    struct Pair oldest;
    struct Move move = {0};
    keepPair(&oldest, kFirstMoment, kWithSub | kWithTrack);
    keepPair(&move.pair, kFirstMoment + 60, kWithSub | kWithTrack);
    expectPair("drop", &oldest);
    expectMove("either", &move);
    begin(name);
    for (int cam = 0; cam < kCameras; ++cam) DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, 0);
    DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
    expectMove("moved", &move);
    expectPair("gone", &oldest);
    end(name);
}

/* Two recyclings of a format-free card, then the protection of the newest pair. */
static void runRecycleProtect(const char *name) {
    struct Pair first, second, newest;
    keepPair(&first, kFirstMoment, kWithTrack);
    keepPair(&second, kFirstMoment + 60, kWithTrack);
    keepPair(&newest, kFirstMoment + 120, kWithTrack);
    expectPair("drop", &first);
    expectPair("drop", &second);
    begin(name);
    for (int round = 0; round < 2; ++round) {
        for (int cam = 0; cam < kCameras; ++cam) DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, 0);
    }
    for (int cam = 0; cam < kCameras; ++cam) DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, cam, 0);
    expectProtection("protected", &newest);
    syncPoint();
    expectPair("gone", &first);
    expectPair("gone", &second);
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
    expectRecordable(ret);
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
    {"protection-free", "formatfree", 1, runProtectionAfterRecycling},
    {"move", "plain", 1, runMove},
    {"mount", "plain", 1, runMount},
    {"repair", "plain", 1, runRepair},
    {"delete-move", "plain", 1, runDeleteMove},
    {"recycle-protect", "formatfree", 1, runRecycleProtect},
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
    int inFlux;             /* files of a move under both names or under neither whole */
    int nameless;           /* files of a move under neither name */
    int recordable;         /* a card to record on was promised */
    /* Files of a move that the file system's repair left whole under one name and emptied under
     * the other: the boot's mount must leave the footage whole under the new name alone. */
    int emptiedCopies;
    const char *emptiedCopy[16][3]; /* old name, new name, content */
};

static void finding(const char *format, ...) {
    va_list args;
    va_start(args, format);
    printf("F ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
}

/* A card path given relative to the root, made whole. */
static void onCard(char *path, size_t size, const char *relativePath) {
    snprintf(path, size, "%s/%s", DCF_ROOT, relativePath);
}

static int exists(const char *relativePath) {
    char path[DCF_PATH_LEN + kRootLen];
    onCard(path, sizeof path, relativePath);
    struct stat st;
    return stat(path, &st) == 0;
}

/* Whether the file holds the content that a mark promised ("=SIZE.HASH"): at least the bytes
 * that were synced, the same. A file with no data under its name, or less, holds it not. */
static int holds(const char *relativePath, const char *content) {
    char path[DCF_PATH_LEN + kRootLen], now[48];
    onCard(path, sizeof path, relativePath);
    if (content == NULL || content[0] == '\0') return exists(relativePath);
    long long bytes;
    if (sscanf(content, "=%lld.", &bytes) != 1) return exists(relativePath);
    /* A longer file is compared over the length it had. */
    contentUpTo(path, bytes, now, sizeof now);
    return strcmp(now, content) == 0;
}

static int ownerWritable(const char *relativePath, int *writable) {
    char path[DCF_PATH_LEN + kRootLen];
    onCard(path, sizeof path, relativePath);
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    *writable = (st.st_mode & S_IWUSR) != 0;
    return 0;
}

static int isTrack(const char *relativePath) {
    return strncmp(relativePath, "GPSdata/", 8) == 0;
}

/* Holds the card to one expectation "KIND:PATH[:PATH][:=CONTENT]", as the cut and the file
 * system's repair left it. */
static void holdTo(const char *expectation, struct Findings *found) {
    char text[3 * DCF_PATH_LEN], *words[4] = {NULL};
    snprintf(text, sizeof text, "%s", expectation);
    int count = 0;
    for (char *word = strtok(text, ":"); word != NULL && count < 4; word = strtok(NULL, ":")) {
        words[count++] = word;
    }
    const char *content = NULL;
    if (count > 2 && words[count - 1][0] == '=') content = words[--count];
    const char *kind = words[0], *first = words[1], *second = count > 2 ? words[2] : NULL;
    if (count < 2) {
        finding("bad expectation %s", expectation);
        return;
    }
    int *lost = isTrack(first) ? &found->lostTracks : &found->lost;
    if (strcmp(kind, "have") == 0 && !holds(first, content)) {
        ++*lost;
        finding("%s %s", exists(first) ? "emptied" : "lost", first);
    } else if ((strcmp(kind, "either") == 0 || strcmp(kind, "moved") == 0) && second != NULL) {
        int old = exists(first), moved = exists(second);
        int oldWhole = old && holds(first, content), movedWhole = moved && holds(second, content);
        found->inFlux += (old && moved) || (!oldWhole && !movedWhole);
        found->nameless += !old && !moved;
        if (!oldWhole && !movedWhole) {
            ++*lost, finding("lost %s under both names", first);
        } else if (old && moved && oldWhole != movedWhole && found->emptiedCopies < 16) {
            /* One clip on one chain under two names, one of them emptied by the repair: judged
             * once the boot's mount has settled it (settledCopies). */
            const char **copy = found->emptiedCopy[found->emptiedCopies++];
            copy[0] = strdup(first), copy[1] = strdup(second),
            copy[2] = strdup(content ? content : "");
        } else if (old != oldWhole || moved != movedWhole) {
            ++*lost, finding("emptied %s", old != oldWhole ? first : second);
        }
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
    } else if (strcmp(kind, "recordable") == 0) {
        found->recordable = 1;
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

/* DCF_Mount, or the mount of the planted fault "mount-doubled": it fails on a card that holds
 * a file under two names. */
static int bootMount(int doubled) {
    if (doubled && strcmp(g_fault, "mount-doubled") == 0) return -1;
    return DCF_Mount(kCameras);
}

/* The recorder's boot: DCF_Mount; when it refuses the card, the repair (or, in a library
 * without one, the format of a card that holds nothing) and DCF_Mount again. */
static int boot(const char **how, int doubled) {
    *how = "mount";
    if (bootMount(doubled) == 0) return 0;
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
    return bootMount(doubled) == 0 ? 0 : -1;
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

/* Holds each clip that the repair left whole under one name and emptied under the other to what
 * the boot's mount must make of it: the footage whole under the new name, the old name gone. A
 * boot that failed leaves it lost. */
static void settledCopies(struct Findings *found, int booted) {
    for (int i = 0; i < found->emptiedCopies; ++i) {
        const char **copy = found->emptiedCopy[i];
        const char *content = copy[2][0] != '\0' ? copy[2] : NULL;
        if (booted != 0 || exists(copy[0]) || !holds(copy[1], content)) {
            ++found->lost;
            finding("emptied copy of %s not settled as %s", copy[0], copy[1]);
        }
        for (int k = 0; k < 3; ++k) free((void *)copy[k]);
    }
}

/* Checks one crash state: the promises on the card as it stands, then the boot, the files that
 * nothing owns, and one clip pair; prints the verdict line "R ...". */
static int checkState(const char *mode, int count, char **expectations) {
    configure(mode);
    struct Findings found = {0};
    for (int i = 0; i < count; ++i) holdTo(expectations[i], &found);
    const char *how;
    int booted = boot(&how, found.doubled);
    const char *failed = booted == 0 ? NULL : how;
    settledCopies(&found, booted);
    int error = 0;
    if (booted == 0) {
        struct Owned owned = {0};
        ownCatalogue(&owned);
        ownKept(&owned, count, expectations);
        findUnowned(DCF_ROOT, 2, &owned, countUnowned, &found);
        freeOwned(&owned);
        errno = 0;
        failed = recordCycle();
        error = errno;
    }
    /* What the format or repair had prepared must be on the card: the mount takes it as it is. */
    if (found.recordable && (failed != NULL || strcmp(how, "mount") != 0)) {
        ++found.unkept;
        finding("the card that the library had prepared: %s, %s", how,
                failed != NULL ? "cannot record" : "recorded");
    }
    int torn = found.movedOld > 0 && found.movedNew > 0;
    printf(
        "R boot=%s lost=%d tracks=%d nameless=%d doubled=%d torn=%d flux=%d unowned=%d unkept=%d "
        "record=%s%s%s\n",
        how, found.lost, found.lostTracks, found.nameless, found.doubled, torn, found.inFlux,
        found.unowned, found.unkept, failed ? "failed" : "ok", failed ? ":" : "",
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
    if (getenv("DCF_CRASH_FAULT") != NULL) g_fault = getenv("DCF_CRASH_FAULT");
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
