/* The driver of the life bench (bench/life/run), on the public API only. It runs in the test
 * machine on a card of DCF_LIFE_DEVICE (file system DCF_LIFE_FSTYPE) mounted at /mnt/mmc, as a
 * recorder does for a year without a format:
 *
 *   dcf_life life KIND CYCLES EVERY   format the card for KIND, fill it, then CYCLES loop cycles;
 *                                     a row per cycle, a sample every EVERY cycles
 *   dcf_life writes KIND REPS         on a card whose writes the dm-log-writes target
 *                                     DCF_LIFE_LOG logs to DCF_LIFE_LOGDEV: fill the card, then
 *                                     REPS rounds of every operation, each between two marks;
 *                                     then read the log and give each operation's writes
 *
 * KIND "plain": sub files for both cameras in Normal and Event, every eighth pair moved to Event.
 * KIND "formatfree": Normal holds a pool of slot files of the clips' sizes (no sub files, no
 * move), and every eighth pair is an event recorded straight into Event. Both kinds protect a
 * Normal pair now and then and release it two pairs later, keep the Event pairs protected (on
 * FAT32: exFAT's driver cannot release after a remount) and delete the oldest beyond four.
 *
 * One pair: both cameras' clips, their sub files and camera 0's track written at the same time
 * in chunks of 64 KiB (DCF_LIFE_CHUNK_KIB), one stream after the other, as a recorder's two
 * streams reach the card; then their pages leave the page cache.
 *
 * DCF_LIFE_FAULT=debris plants a file that nothing owns at the first cycle's sample.
 *
 * Rows go to DCF_LIFE_ROWS (default standard output), the library's lines to standard output,
 * progress and complaints to standard error:
 *   Y CYCLE PAIRS PAIR_US DELETE_US           every cycle: medians of its pairs and deletions
 *   S CYCLE MOUNT_US EXT_MEAN EXT_MAX FREE RUNS LARGEST SLOTS0 SLOTS1 POOL0 POOL1 BYTES0 BYTES1
 *     DEBRIS DIR_NORMAL DIR_SUB DIR_GPS DIR_EVENT
 *                                             a sample: the cold mount's median, extents per
 *                                             Normal clip, free clusters and their runs, the pool
 *                                             (slots, slots + recordings, bytes), files nothing
 *                                             owns, folder sizes in clusters
 *   W OP ROUNDS SECTORS FLOOR FLUSHES FUA DATA FAT FAT2 BOOT BITMAP FOLDER
 *                                             writes of an operation over the ROUNDS rounds
 *                                             in which it ran
 *   X WHY                                     the run failed */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "DCF.h"
#include "card_programs.h"

enum {
    kSubBytes = 512 * 1024,
    kEventEvery = 8,
    kEventKeep = 4,
    kProtectEvery = 5,
    kProtectFor = 2,
    kMountRuns = 3,
    kMaxSamples = 4096,
    kSector = 512,
};

/* The clips of cameras A and B; in a format-free card also the slot sizes, so that a clip fills
 * the slot it takes over. */
static const size_t kClipBytes[kCameras] = {4 << 20, 3 << 20};

static FILE *g_rows;
static int g_formatFree;
static const char *g_device, *g_fstype;

/* ---- small helpers ---- */

/* Writes one row line to the rows stream, at once. */
static void row(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(g_rows, format, args);
    va_end(args);
    fputc('\n', g_rows);
    fflush(g_rows);
}

/* Rows the failure as "X WHY", says it on standard error and exits 1. */
static void die(const char *format, ...) {
    char why[512];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof why, format, args);
    va_end(args);
    row("X %s", why);
    fprintf(stderr, "life: %s\n", why);
    exit(1);
}

/* The monotonic clock in microseconds. */
static int64_t nowMicroseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* qsort's order of two int64_t. */
static int compareTimes(const void *a, const void *b) {
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

/* The median of n times (sorted in place); 0 for none. */
static int64_t median(int64_t *times, int n) {
    if (n == 0) return 0;
    qsort(times, (size_t)n, sizeof *times, compareTimes);
    return times[n / 2];
}

/* A second of its own for every pair, without waiting for it. */
static time_t nextMoment(void) {
    static time_t last;
    time_t now = time(NULL);
    last = now > last ? now : last + 1;
    return last;
}

/* The card's statfs; exits when it cannot be read. */
static struct statfs cardStatus(void) {
    struct statfs st;
    if (statfs(DCF_ROOT, &st) != 0) die("statfs: %s", strerror(errno));
    return st;
}

/* Bytes free on the card. */
static uint64_t freeBytes(void) {
    struct statfs st = cardStatus();
    return (uint64_t)st.f_bavail * st.f_bsize;
}

/* The card's cluster size (both drivers give it as the block size). */
static unsigned clusterBytes(void) {
    return (unsigned)cardStatus().f_bsize;
}

/* Sets g_sDB for kind "plain" or "formatfree" (see the top); exits on another. */
static void configureKind(const char *kind) {
    g_formatFree = strcmp(kind, "formatfree") == 0;
    if (!g_formatFree && strcmp(kind, "plain") != 0) die("unknown kind %s", kind);
    for (int cam = 0; cam < kCameras; ++cam) {
        g_sDB[DCF_DB_EVENT].subFileEnable[cam] = 1;
        if (!g_formatFree) g_sDB[DCF_DB_NORMAL].subFileEnable[cam] = 1;
    }
    if (g_formatFree) {
        DCF_DbInfo *normal = &g_sDB[DCF_DB_NORMAL];
        normal->formatFree = 1;
        normal->proportion = 70;
        for (int cam = 0; cam < kCameras; ++cam) normal->freeFileSize[cam] = kClipBytes[cam];
    }
}

/* ---- marks in the write log (writes mode only) ---- */

static const char *g_logName; /* the dm-log-writes target, or NULL outside writes mode */
static int g_round;

/* Runs argv and waits for it; exits unless it succeeded. */
static void run(char *const argv[]) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("%s %s failed", argv[0], argv[1]);
    }
}

/* Marks the log "KIND,OP,ROUND" (the target takes one word); nothing outside writes mode. */
static void mark(const char *kind, const char *op) {
    if (g_logName == NULL) return;
    char text[128];
    snprintf(text, sizeof text, "%s,%s,%d", kind, op, g_round);
    char *argv[] = {"dmsetup", "message", (char *)g_logName, "0", "mark", text, NULL};
    run(argv);
}

/* Writes everything back and flushes the card's cache: the log target takes writes into its
 * log only at the next flush, and vfat's sync() issues none (fat has no sync_fs). */
static void flushCard(void) {
    sync();
    int fd = open(g_device, O_RDONLY);
    if (fd < 0 || fsync(fd) != 0) die("flush of %s: %s", g_device, strerror(errno));
    close(fd);
}

/* Opens operation op's stretch of the log. */
static void begin(const char *op) {
    mark("op", op);
}

/* Closes op's stretch: what the operation left in the page cache reaches the card after the
 * "sync" mark, so that the flushes before it are the operation's own. */
static void end(const char *op) {
    if (g_logName == NULL) return;
    mark("sync", op);
    flushCard();
}

/* ---- one clip pair ---- */

struct Streams {
    int fd[2 * kCameras];
    size_t want[2 * kCameras];
};

/* Bytes that each stream writes at a time (DCF_LIFE_CHUNK_KIB, default 64 KiB). */
static size_t g_chunk = 64 * 1024;

/* Writes every stream's bytes in chunks, one stream after the other, a track line per round. */
static void writeInterleaved(struct Streams *s, unsigned seed) {
    static char *chunk;
    if (chunk == NULL && (chunk = malloc(g_chunk)) == NULL) die("out of memory");
    for (size_t i = 0; i < g_chunk; ++i) chunk[i] = (char)(seed * 31 + i);
    for (size_t done = 0;; done += g_chunk) {
        int more = 0;
        for (int i = 0; i < 2 * kCameras; ++i) {
            if (s->fd[i] < 0 || done >= s->want[i]) continue;
            size_t n = s->want[i] - done < g_chunk ? s->want[i] - done : g_chunk;
            if (write(s->fd[i], chunk, n) != (ssize_t)n) die("clip write: %s", strerror(errno));
            more = 1;
        }
        if (!more) return;
        if (g_gpsnemafd != NULL) {
            fprintf(g_gpsnemafd, "$GPRMC,%06zu.00,A,4807.038,N,01131.000,E,022.4,084.4,,,*6A\r\n",
                    done / g_chunk);
        }
    }
}

/* The recorder's file of a clip: a slot taken over keeps its space (no O_TRUNC). */
static int openClip(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) die("open %s: %s", path, strerror(errno));
    return fd;
}

/* Drops the written file's pages from the page cache, as a recorder's small memory does long
 * before the loop comes back to the clip: a deletion then meets the card, not cached pages. */
static void forgetPages(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

/* Records one clip pair in db; in writes mode each library call between its marks. */
static void recordPair(int db, unsigned seed, char name[kCameras][DCF_PATH_LEN]) {
    time_t moment = nextMoment();
    char sub[kCameras][DCF_PATH_LEN];
    struct Streams s = {{-1, -1, -1, -1}, {0}};
    begin("naming");
    for (int cam = 0; cam < kCameras; ++cam) {
        if (DCF_CreateFileName(db, cam, name[cam], moment, "mp4") != 0) die("no name in %d", db);
    }
    end("naming");
    begin("clip");
    for (int cam = 0; cam < kCameras; ++cam) s.fd[cam] = openClip(name[cam]);
    end("clip");
    begin("registering");
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_AddFile(db, cam, name[cam]);
        if (DCF_IsSubFileEnable(db, cam) && DCF_CreateSubFileName(db, cam, sub[cam], moment) != 0) {
            die("no sub file name for %s", name[cam]);
        }
    }
    end("registering");
    begin("track");
    GpsCreateNemaFileName(db, 0, name[0]);
    end("track");
    begin("clip");
    for (int cam = 0; cam < kCameras; ++cam) {
        s.want[cam] = kClipBytes[cam];
        if (!DCF_IsSubFileEnable(db, cam)) continue;
        s.fd[kCameras + cam] = openClip(sub[cam]);
        s.want[kCameras + cam] = kSubBytes + (seed % 5) * 8192 + (size_t)cam * 4096;
    }
    writeInterleaved(&s, seed);
    for (int i = 0; i < 2 * kCameras; ++i) {
        if (s.fd[i] < 0) continue;
        if (ftruncate(s.fd[i], (off_t)s.want[i]) != 0 || close(s.fd[i]) != 0) {
            die("clip close: %s", strerror(errno));
        }
    }
    GpsCloseNemaFile();
    end("clip");
    begin("size-update");
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_UpdateFileSizeByName(db, cam, name[cam]);
        if (DCF_IsSubFileEnable(db, cam)) DCF_UpdateSubFileSizeByName(db, cam, sub[cam]);
    }
    end("size-update");
    sync();
    for (int cam = 0; cam < kCameras; ++cam) {
        forgetPages(name[cam]);
        if (DCF_IsSubFileEnable(db, cam)) forgetPages(sub[cam]);
    }
}

/* ---- the loop ---- */

struct Life {
    int pairsPerCycle; /* Normal pairs the card holds; 0 until the fill ends */
    unsigned pairs;    /* Normal pairs recorded */
    char protectedName[kCameras][DCF_PATH_LEN];
    unsigned protectedAt;
    int64_t pairUs[kMaxSamples], deleteUs[kMaxSamples];
    int pairCount, deleteCount;
};

/* Bytes of the card that one Normal pair takes, with room for its folders' growth. */
static uint64_t pairBytes(void) {
    return kClipBytes[0] + kClipBytes[1] + 2 * (kSubBytes + 64 * 1024) + 64 * 1024;
}

/* 1 when the next Normal pair needs the oldest deleted first. */
static int needsRoom(void) {
    const DCF_DbInfo *normal = &g_sDB[DCF_DB_NORMAL];
    if (g_formatFree) return normal->freeFileCount[0] == 0 || normal->freeFileCount[1] == 0;
    return freeBytes() < 2 * pairBytes();
}

/* Deletes the oldest pair of db, both cameras, and syncs; its time in microseconds. */
static int64_t deleteOldest(int db, const char *op) {
    int64_t start = nowMicroseconds();
    begin(op);
    for (int cam = 0; cam < kCameras; ++cam) {
        if (DCF_IsProtectFileFromHeadByIdx(db, cam, 0)) DCF_UnProtectFileFromHeadByIdx(db, cam, 0);
        if (DCF_DeleteFileFromHeadByIdx(db, cam, 0) != 0) die("deletion in %d failed", db);
    }
    end(op);
    sync();
    return nowMicroseconds() - start;
}

/* Deletes the oldest Normal pairs, timed, until the next pair has room. */
static void makeRoom(struct Life *life) {
    while (needsRoom()) {
        if (DCF_GetDBFileCnt(DCF_DB_NORMAL, 0) == 0) die("no room on an empty Normal");
        int64_t took = deleteOldest(DCF_DB_NORMAL, g_formatFree ? "recycling" : "deletion");
        if (life->deleteCount < kMaxSamples) life->deleteUs[life->deleteCount++] = took;
    }
}

/* Protects (set) or releases the tail-side record of (db, cam) named path. */
static void protectByName(int db, int cam, const char *path, int set) {
    for (int idx = 0;; ++idx) {
        const char *at = DCF_GetFileNameFromTailByIdx(db, cam, idx);
        if (at == NULL) die("%s not listed", path);
        if (strcmp(at, path) != 0) continue;
        int ret = set ? DCF_ProtectFileFromTailByIdx(db, cam, idx)
                      : DCF_UnProtectFileFromTailByIdx(db, cam, idx);
        if (ret != 0) die("protection of %s: %d", path, ret);
        return;
    }
}

/* Protects (set) or releases the pair of db named name, as one operation of the log. */
static void protectPair(int db, char name[kCameras][DCF_PATH_LEN], int set) {
    begin(set ? "protection" : "release");
    for (int cam = 0; cam < kCameras; ++cam) protectByName(db, cam, name[cam], set);
    end(set ? "protection" : "release");
}

/* 0 on exFAT, whose driver never clears the read-only attribute it read from the card: an event
 * kept protected across the samples' remounts could never be deleted again. */
static int releaseSurvivesRemount(void) {
    return strcmp(g_fstype, "exfat") != 0;
}

/* An event: the pair just recorded moved to Event (plain) or one recorded there (format-free),
 * kept protected; the oldest events beyond kEventKeep go. */
static void recordEvent(unsigned seed) {
    char name[kCameras][DCF_PATH_LEN];
    if (g_formatFree) {
        recordPair(DCF_DB_EVENT, seed, name);
    } else {
        begin("move");
        DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
        end("move");
        for (int cam = 0; cam < kCameras; ++cam) {
            const char *moved = DCF_GetFileNameFromTailByIdx(DCF_DB_EVENT, cam, 0);
            if (moved == NULL) die("move left Event empty");
            snprintf(name[cam], DCF_PATH_LEN, "%s", moved);
        }
    }
    if (releaseSurvivesRemount()) protectPair(DCF_DB_EVENT, name, 1);
    while (DCF_GetDBFileCnt(DCF_DB_EVENT, 0) > kEventKeep)
        deleteOldest(DCF_DB_EVENT, "event-deletion");
}

/* Releases the Normal pair kept protected, if any: before each sample, whose remounts exFAT
 * would not let it be released after. */
static void releaseProtected(struct Life *life) {
    if (life->protectedAt == 0) return;
    protectPair(DCF_DB_NORMAL, life->protectedName, 0);
    life->protectedAt = 0;
}

/* One step of the loop: room, a Normal pair, now and then an event and a protection. */
static void step(struct Life *life) {
    makeRoom(life);
    char name[kCameras][DCF_PATH_LEN];
    int64_t start = nowMicroseconds();
    recordPair(DCF_DB_NORMAL, life->pairs, name);
    if (life->pairCount < kMaxSamples) life->pairUs[life->pairCount++] = nowMicroseconds() - start;
    ++life->pairs;
    if (life->pairs % kEventEvery == 0) {
        recordEvent(life->pairs);
    } else if (life->pairs % kProtectEvery == 0 && life->protectedAt == 0) {
        protectPair(DCF_DB_NORMAL, name, 1);
        memcpy(life->protectedName, name, sizeof life->protectedName);
        life->protectedAt = life->pairs;
    }
    if (life->protectedAt != 0 && life->pairs == life->protectedAt + kProtectFor) {
        releaseProtected(life);
    }
}

/* Gives every slot of Normal its length, which writes its clusters once (DCF_LIFE_SLOT_LENGTH):
 * what a reservation would hold where the file system keeps none (exFAT has no fallocate). */
static void lengthenSlots(void) {
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_FreeFile *s;
        TAILQ_FOREACH(s, &g_QueueFormatFreeHead[DCF_DB_NORMAL * 2 + cam], link) {
            if (truncate(s->path, (off_t)g_sDB[DCF_DB_NORMAL].freeFileSize[cam]) != 0) {
                die("truncate %s: %s", s->path, strerror(errno));
            }
        }
    }
    sync();
}

/* Fills the blank card up to its first deletion and sets pairsPerCycle. */
static void fill(struct Life *life) {
    if (DCF_Format(cardBytes(), kCameras) != 0) die("DCF_Format failed");
    if (DCF_Mount(kCameras) != 0) die("DCF_Mount failed after the format");
    if (getenv("DCF_LIFE_SLOT_LENGTH") != NULL) lengthenSlots();
    while (!needsRoom()) step(life);
    life->pairsPerCycle = DCF_GetDBFileCnt(DCF_DB_NORMAL, 0);
    if (life->pairsPerCycle < 2) die("the card holds %d pairs", life->pairsPerCycle);
}

/* ---- samples ---- */

/* The extents of path's clusters (a run of consecutive clusters is one), through FIBMAP; when
 * own is given, marks the file's sectors there (one bit per card sector). */
static int extentsOf(const char *path, unsigned cluster, uint8_t *own) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    int blockSize = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || ioctl(fd, FIGETBSZ, &blockSize) != 0 || blockSize <= 0) {
        die("FIBMAP of %s: %s", path, strerror(errno));
    }
    int perCluster = (int)cluster / blockSize, extents = 0;
    long last = -(long)perCluster - 1;
    for (off_t at = 0; at < st.st_size; at += cluster) {
        int block = (int)(at / blockSize);
        if (ioctl(fd, FIBMAP, &block) != 0) die("FIBMAP of %s: %s", path, strerror(errno));
        if (block == 0) continue;
        if (block != last + perCluster) ++extents;
        last = block;
        if (own == NULL) continue;
        long first = (long)block * (blockSize / kSector);
        for (long s = first; s < first + (long)(cluster / kSector); ++s) own[s / 8] |= 1 << (s % 8);
    }
    close(fd);
    return extents;
}

/* The card's layout, from its boot sector. */
struct Geometry {
    int exfat;
    uint64_t sectors, fatStart, fatSectors, fats, heap, perCluster, clusters;
    uint64_t bitmapStart, bitmapSectors; /* exFAT */
};

/* The little-endian 32-bit value at p. */
static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Reads bytes at 512-byte sector of fd; exits when it cannot. */
static void readAt(int fd, void *buffer, size_t bytes, uint64_t sector) {
    if (pread(fd, buffer, bytes, (off_t)(sector * kSector)) != (ssize_t)bytes) {
        die("read of the card at sector %llu: %s", (unsigned long long)sector, strerror(errno));
    }
}

/* The geometry of the FAT32 or exFAT card on fd; exits on sectors other than 512 bytes. */
static struct Geometry readGeometry(int fd) {
    uint8_t boot[kSector];
    readAt(fd, boot, sizeof boot, 0);
    struct Geometry g = {0};
    g.exfat = memcmp(boot + 3, "EXFAT   ", 8) == 0;
    if (g.exfat) {
        if (boot[108] != 9) die("exFAT of sectors other than 512 bytes");
        g.fatStart = le32(boot + 80);
        g.fatSectors = le32(boot + 84);
        g.fats = boot[110];
        g.heap = le32(boot + 88);
        g.clusters = le32(boot + 92);
        g.perCluster = 1u << boot[109];
        g.sectors = g.heap + g.clusters * g.perCluster;
        uint8_t *root = malloc(g.perCluster * kSector);
        if (root == NULL) die("out of memory");
        readAt(fd, root, g.perCluster * kSector, g.heap + (le32(boot + 96) - 2) * g.perCluster);
        for (uint64_t at = 0; at < g.perCluster * kSector; at += 32) {
            if (root[at] != 0x81) continue;
            g.bitmapStart = g.heap + (le32(root + at + 20) - 2) * g.perCluster;
            g.bitmapSectors = (le32(root + at + 24) + kSector - 1) / kSector;
            break;
        }
        free(root);
        if (g.bitmapSectors == 0) die("no allocation bitmap in the root folder");
    } else {
        if (boot[11] != 0 || boot[12] != 2) die("FAT of sectors other than 512 bytes");
        g.perCluster = boot[13];
        g.fatStart = (uint64_t)boot[14] | (uint64_t)boot[15] << 8;
        g.fats = boot[16];
        g.fatSectors = le32(boot + 36);
        g.sectors = le32(boot + 32);
        g.heap = g.fatStart + g.fats * g.fatSectors;
        g.clusters = (g.sectors - g.heap) / g.perCluster;
    }
    return g;
}

struct FreeSpace {
    uint64_t clusters, runs, largest;
};

/* Free clusters and their runs, from the FAT (FAT32) or the allocation bitmap (exFAT) as the
 * card's device holds them after a sync. */
static struct FreeSpace freeSpace(void) {
    sync();
    int fd = open(g_device, O_RDONLY);
    if (fd < 0) die("open %s: %s", g_device, strerror(errno));
    struct Geometry g = readGeometry(fd);
    uint64_t mapSectors = g.exfat ? g.bitmapSectors : g.fatSectors;
    uint8_t *map = malloc(mapSectors * kSector);
    if (map == NULL) die("out of memory");
    readAt(fd, map, mapSectors * kSector, g.exfat ? g.bitmapStart : g.fatStart);
    close(fd);
    struct FreeSpace f = {0};
    uint64_t run = 0;
    for (uint64_t c = 0; c < g.clusters; ++c) {
        int used =
            g.exfat ? (map[c / 8] >> (c % 8)) & 1 : (le32(map + 4 * (c + 2)) & 0x0FFFFFFF) != 0;
        if (used) {
            run = 0;
            continue;
        }
        ++f.clusters;
        if (run++ == 0) ++f.runs;
        if (run > f.largest) f.largest = run;
    }
    free(map);
    return f;
}

/* findUnowned's report: names the file on standard error and counts it. */
static void countUnowned(const char *path, const struct stat *st, int salvaged, void *context) {
    (void)st;
    (void)salvaged;
    fprintf(stderr, "life: debris %s\n", path);
    ++*(int *)context;
}

/* Files below the card's root that neither the catalogue nor the layout accounts for. */
static int debris(void) {
    struct Owned owned = {0};
    for (int i = 0; i < kMountedCount; ++i) {
        int db = kMounted[i];
        for (int cam = 0; cam < kCameras; ++cam) {
            DCF_FileInfo *r;
            TAILQ_FOREACH(r, &g_QueueHead[db * 2 + cam], link) ownRecording(&owned, db, r);
            if (!g_sDB[db].formatFree) continue;
            DCF_FreeFile *s;
            TAILQ_FOREACH(s, &g_QueueFormatFreeHead[db * 2 + cam], link) own(&owned, s->path);
        }
    }
    int found = 0;
    findUnowned(DCF_ROOT, 3, &owned, countUnowned, &found);
    freeOwned(&owned);
    return found;
}

/* The bytes allocated to path; 0 when its status cannot be read. */
static uint64_t allocated(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
}

/* The size of folder (below the root) in clusters. */
static long folderClusters(const char *folder, unsigned cluster) {
    char path[DCF_PATH_LEN];
    snprintf(path, sizeof path, "%s/%s", DCF_ROOT, folder);
    struct stat st;
    return stat(path, &st) == 0 ? (long)(st.st_size / cluster) : -1;
}

/* DCF_Mount of the card cold: the file system mounted again, the page cache dropped. */
static int64_t coldMount(void) {
    DCF_UnMount();
    if (umount2(DCF_ROOT, 0) != 0) die("umount: %s", strerror(errno));
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0 || write(fd, "3\n", 2) != 2) die("drop_caches: %s", strerror(errno));
    close(fd);
    if (mount(g_device, DCF_ROOT, g_fstype, 0, NULL) != 0) die("mount: %s", strerror(errno));
    int64_t start = nowMicroseconds();
    if (DCF_Mount(kCameras) != 0) die("DCF_Mount refused the card");
    return nowMicroseconds() - start;
}

/* The planted fault (DCF_LIFE_FAULT=debris): a file in a camera folder that no record owns, as
 * a recorder that writes a clip without naming it through the library leaves; the run must fail
 * on it. */
static void plantDebris(void) {
    char path[DCF_PATH_LEN];
    snprintf(path, sizeof path, "%s/Normal/A/unnamed.mp4", DCF_ROOT);
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) die("planting %s failed", path);
}

/* Rows the sample of the card after cycle (the S row at the top). */
static void sample(int cycle) {
    if (cycle == 1 && getenv("DCF_LIFE_FAULT") != NULL) plantDebris();
    int64_t mounts[kMountRuns];
    for (int i = 0; i < kMountRuns; ++i) mounts[i] = coldMount();
    unsigned cluster = clusterBytes();
    long extents = 0, clips = 0, most = 0;
    uint64_t bytes[kCameras] = {0};
    int pool[kCameras] = {0};
    for (int cam = 0; cam < kCameras; ++cam) {
        DCF_FileInfo *r;
        TAILQ_FOREACH(r, &g_QueueHead[DCF_DB_NORMAL * 2 + cam], link) {
            int n = extentsOf(r->path, cluster, NULL);
            extents += n;
            most = n > most ? n : most;
            ++clips;
            bytes[cam] += allocated(r->path);
            ++pool[cam];
        }
        DCF_FreeFile *s;
        if (!g_formatFree) continue;
        TAILQ_FOREACH(s, &g_QueueFormatFreeHead[DCF_DB_NORMAL * 2 + cam], link) {
            bytes[cam] += allocated(s->path);
            ++pool[cam];
        }
    }
    struct FreeSpace f = freeSpace();
    const DCF_DbInfo *normal = &g_sDB[DCF_DB_NORMAL];
    row("S %d %lld %.3f %ld %llu %llu %llu %d %d %d %d %llu %llu %d %ld %ld %ld %ld", cycle,
        (long long)median(mounts, kMountRuns), clips ? (double)extents / clips : 0.0, most,
        (unsigned long long)f.clusters, (unsigned long long)f.runs, (unsigned long long)f.largest,
        normal->freeFileCount[0], normal->freeFileCount[1], pool[0], pool[1],
        (unsigned long long)bytes[0], (unsigned long long)bytes[1], debris(),
        folderClusters("Normal/A", cluster),
        folderClusters(g_formatFree ? "Event/.s_A" : "Normal/.s_A", cluster),
        folderClusters("GPSdata", cluster), folderClusters("Event/A", cluster));
}

/* Rows the medians of cycle's pairs and deletions and starts the next cycle's. */
static void endCycle(struct Life *life, int cycle) {
    row("Y %d %d %lld %lld", cycle, life->pairCount,
        (long long)median(life->pairUs, life->pairCount),
        (long long)median(life->deleteUs, life->deleteCount));
    life->pairCount = life->deleteCount = 0;
}

/* The life mode (see the top); 0, or exits 1 at the first failure. */
static int lifeMode(int cycles, int every) {
    static struct Life life;
    fill(&life);
    releaseProtected(&life);
    endCycle(&life, 0);
    sample(0);
    fprintf(stderr, "life: %d pairs per cycle\n", life.pairsPerCycle);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        for (int i = 0; i < life.pairsPerCycle; ++i) step(&life);
        releaseProtected(&life);
        endCycle(&life, cycle);
        if (cycle == 1 || cycle % every == 0 || cycle == cycles) sample(cycle);
        fprintf(stderr, "life: cycle %d done\n", cycle);
    }
    return 0;
}

/* ---- the writes of each operation, from the log ---- */

#define kLogMagic 0x6A736677736872ULL
enum { kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8, kOps = 16 };

struct OpWrites {
    char name[32];
    uint64_t sectors, floor, flushes, fua, data, fat, fat2, boot, bitmap, folder;
    uint64_t rounds; /* a bit for each round in which the operation ran */
};

struct Reader {
    struct Geometry g;
    uint64_t *content; /* a hash of each card sector's bytes as last written */
    uint64_t *before;  /* its hash when the current stretch first wrote it */
    uint32_t *stamp;   /* the stretch that last wrote it, from 1 */
    uint64_t *touched; /* the metadata sectors the stretch wrote */
    uint64_t touchedCount;
    uint8_t *own[64]; /* per round: the sectors of the clips' own files */
    struct OpWrites ops[kOps];
    int opCount;
};

/* A hash of one sector's bytes (FNV-1a). */
static uint64_t hashSector(const uint8_t *data) {
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < kSector; ++i) h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}

/* The counters of operation name, made on first use. */
static struct OpWrites *opNamed(struct Reader *r, const char *name) {
    for (int i = 0; i < r->opCount; ++i) {
        if (strcmp(r->ops[i].name, name) == 0) return &r->ops[i];
    }
    if (r->opCount == kOps) die("too many operations in the log");
    struct OpWrites *op = &r->ops[r->opCount++];
    snprintf(op->name, sizeof op->name, "%s", name);
    return op;
}

/* Adds to op's floor the metadata sectors of the stretch that ended with other bytes. */
static void closeStretch(struct Reader *r, struct OpWrites *op) {
    for (uint64_t i = 0; op != NULL && i < r->touchedCount; ++i) {
        uint64_t s = r->touched[i];
        if (r->content[s] != r->before[s]) ++op->floor;
    }
    r->touchedCount = 0;
}

/* Counts a write of sector s in the stretch (stamp) of op in round. */
static void countSector(struct Reader *r, struct OpWrites *op, uint32_t stamp, int round,
                        uint64_t s, const uint8_t *data) {
    const struct Geometry *g = &r->g;
    uint64_t hash = hashSector(data);
    if (s >= g->sectors) return;
    uint8_t *own = round >= 0 && round < 64 ? r->own[round] : NULL;
    int isOwn = own != NULL && strcmp(op->name, "clip") == 0 && ((own[s / 8] >> (s % 8)) & 1);
    if (isOwn) {
        ++op->data;
        r->content[s] = hash;
        return;
    }
    ++op->sectors;
    int counted = 1; /* a sector of the floor: folder, the first FAT, the bitmap */
    if (s < g->fatStart) {
        ++op->boot;
        counted = 0;
    } else if (s < g->fatStart + g->fatSectors) {
        ++op->fat;
    } else if (s < g->heap) {
        ++op->fat2;
        counted = 0;
    } else if (g->exfat && s >= g->bitmapStart && s < g->bitmapStart + g->bitmapSectors) {
        ++op->bitmap;
    } else {
        ++op->folder;
    }
    if (counted && r->stamp[s] != stamp) {
        r->stamp[s] = stamp;
        r->before[s] = r->content[s];
        r->touched[r->touchedCount++] = s;
    }
    r->content[s] = hash;
}

/* Reads the log device from the mark "life,begin" on and rows each operation's writes. */
static void readLog(struct Reader *r) {
    const char *path = getenv("DCF_LIFE_LOGDEV");
    int fd = path != NULL ? open(path, O_RDONLY) : -1;
    if (fd < 0) die("no log device");
    uint8_t header[kSector];
    readAt(fd, header, sizeof header, 0);
    uint64_t magic, count;
    memcpy(&magic, header, 8);
    memcpy(&count, header + 16, 8);
    if (magic != kLogMagic || le32(header + 24) != kSector) die("not a log of 512-byte sectors");
    uint64_t n = r->g.sectors;
    r->content = calloc(n, sizeof *r->content);
    r->before = calloc(n, sizeof *r->before);
    r->stamp = calloc(n, sizeof *r->stamp);
    r->touched = calloc(n, sizeof *r->touched);
    uint8_t zero[kSector] = {0}, *data = malloc(1 << 20);
    if (!r->content || !r->before || !r->stamp || !r->touched || !data) die("out of memory");
    uint64_t zeroHash = hashSector(zero);
    for (uint64_t s = 0; s < n; ++s) r->content[s] = zeroHash;
    struct OpWrites *op = NULL;
    int measuring = 0, deferred = 0, round = -1;
    uint32_t stamp = 0;
    uint64_t at = 1;
    for (uint64_t e = 0; e < count; ++e) {
        readAt(fd, header, sizeof header, at++);
        uint64_t sector, sectors, flags, length;
        memcpy(&sector, header, 8);
        memcpy(&sectors, header + 8, 8);
        memcpy(&flags, header + 16, 8);
        memcpy(&length, header + 24, 8);
        if (flags & kMark) {
            char text[128] = {0}, kind[16] = {0}, name[32] = {0};
            memcpy(text, header + 32, length < sizeof text - 1 ? length : sizeof text - 1);
            if (strncmp(text, "life,begin,", 11) == 0) measuring = 1;
            if (strncmp(text, "life,end,", 9) == 0) break;
            char *c1 = strchr(text, ','), *c2 = c1 ? strrchr(text, ',') : NULL;
            if (!measuring || c1 == NULL || c2 == c1) continue;
            snprintf(kind, sizeof kind, "%.*s", (int)(c1 - text), text);
            snprintf(name, sizeof name, "%.*s", (int)(c2 - c1 - 1), c1 + 1);
            round = atoi(c2 + 1);
            if (strcmp(kind, "op") == 0) {
                closeStretch(r, op);
                op = opNamed(r, name);
                if (round >= 0 && round < 64) op->rounds |= 1ull << round;
                ++stamp;
                deferred = 0;
            } else {
                deferred = 1;
            }
            continue;
        }
        if (flags & kDiscard) continue;
        if (measuring && op != NULL && !deferred) {
            op->flushes += (flags & kFlush) != 0;
            op->fua += (flags & kFua) != 0;
        }
        for (uint64_t done = 0; done < sectors;) {
            uint64_t chunk = sectors - done < 2048 ? sectors - done : 2048;
            readAt(fd, data, chunk * kSector, at + done);
            for (uint64_t i = 0; i < chunk; ++i) {
                uint64_t s = sector + done + i;
                if (measuring && op != NULL) {
                    countSector(r, op, stamp, round, s, data + i * kSector);
                } else if (s < n) {
                    r->content[s] = hashSector(data + i * kSector);
                }
            }
            done += chunk;
        }
        at += sectors;
    }
    closeStretch(r, op);
    close(fd);
    for (int i = 0; i < r->opCount; ++i) {
        const struct OpWrites *o = &r->ops[i];
        row("W %s %d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", o->name,
            __builtin_popcountll(o->rounds), (unsigned long long)o->sectors,
            (unsigned long long)o->floor, (unsigned long long)o->flushes,
            (unsigned long long)o->fua, (unsigned long long)o->data, (unsigned long long)o->fat,
            (unsigned long long)o->fat2, (unsigned long long)o->boot, (unsigned long long)o->bitmap,
            (unsigned long long)o->folder);
    }
    free(data);
}

/* Waits until the log target has written every entry it took to its device. */
static void settleLog(void) {
    char command[128], last[64] = "";
    snprintf(command, sizeof command, "dmsetup status %s", g_logName);
    for (int i = 0; i < 120; ++i) {
        FILE *p = popen(command, "r");
        char line[256] = "", now[64] = "";
        if (p == NULL || fgets(line, sizeof line, p) == NULL) die("dmsetup status failed");
        pclose(p);
        sscanf(line, "%*s %*s %*s %63s", now);
        if (strcmp(now, last) == 0) return;
        snprintf(last, sizeof last, "%s", now);
        usleep(500 * 1000);
    }
}

/* The writes mode (see the top); 0, or exits 1 at the first failure. */
static int writesMode(int rounds) {
    static struct Life life;
    static struct Reader reader;
    if (rounds > 64) rounds = 64;
    g_logName = getenv("DCF_LIFE_LOG");
    if (g_logName == NULL) die("DCF_LIFE_LOG not set");
    const char *saved = g_logName;
    g_logName = NULL; /* the fill is not measured */
    fill(&life);
    for (int i = 0; i < 2; ++i) step(&life);
    int fd = open(g_device, O_RDONLY);
    if (fd < 0) die("open %s: %s", g_device, strerror(errno));
    reader.g = readGeometry(fd);
    close(fd);
    unsigned cluster = clusterBytes();
    g_logName = saved;
    flushCard();
    mark("life", "begin");
    for (g_round = 0; g_round < rounds; ++g_round) {
        uint8_t *own = calloc(reader.g.sectors / 8 + 1, 1);
        if (own == NULL) die("out of memory");
        reader.own[g_round] = own;
        makeRoom(&life);
        char name[kCameras][DCF_PATH_LEN];
        recordPair(DCF_DB_NORMAL, life.pairs++, name);
        for (int cam = 0; cam < kCameras; ++cam) {
            extentsOf(name[cam], cluster, own);
            const char *sub = DCF_GetSubFileNameFromTailByIdx(DCF_DB_NORMAL, cam, 0);
            if (sub != NULL) extentsOf(sub, cluster, own);
        }
        char track[DCF_PATH_LEN];
        trackOf(track, sizeof track, DCF_DB_NORMAL, 0, name[0]);
        extentsOf(track, cluster, own);
        protectPair(DCF_DB_NORMAL, name, 1);
        protectPair(DCF_DB_NORMAL, name, 0);
        if (!g_formatFree) {
            begin("move");
            DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, kCameras);
            end("move");
            if (DCF_GetDBFileCnt(DCF_DB_EVENT, 0) > kEventKeep)
                deleteOldest(DCF_DB_EVENT, "event-deletion");
        }
        begin("mount");
        DCF_UnMount();
        if (DCF_Mount(kCameras) != 0) die("DCF_Mount refused the card");
        end("mount");
    }
    mark("life", "end");
    settleLog();
    readLog(&reader);
    return 0;
}

int main(int argc, char **argv) {
    const char *rows = getenv("DCF_LIFE_ROWS");
    g_rows = rows != NULL ? fopen(rows, "w") : stdout;
    if (g_rows == NULL) g_rows = stdout;
    g_device = getenv("DCF_LIFE_DEVICE");
    g_fstype = getenv("DCF_LIFE_FSTYPE");
    if (argc < 4 || g_device == NULL || g_fstype == NULL) {
        fprintf(stderr,
                "usage: DCF_LIFE_DEVICE=DEV DCF_LIFE_FSTYPE=FS dcf_life life KIND CYCLES EVERY\n"
                "       ... DCF_LIFE_LOG=TARGET DCF_LIFE_LOGDEV=DEV dcf_life writes KIND REPS\n");
        return 2;
    }
    configureKind(argv[2]);
    const char *chunk = getenv("DCF_LIFE_CHUNK_KIB");
    if (chunk != NULL && atoi(chunk) > 0) g_chunk = (size_t)atoi(chunk) * 1024;
    if (strcmp(argv[1], "life") == 0 && argc >= 5) {
        int every = atoi(argv[4]);
        return lifeMode(atoi(argv[3]), every > 0 ? every : 1);
    }
    if (strcmp(argv[1], "writes") == 0) return writesMode(atoi(argv[3]));
    die("unknown mode %s", argv[1]);
}
