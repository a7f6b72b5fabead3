/*
 * A minimal recorder loop on the library, in plain C: boot the card (mount it, repair it when the
 * mount refuses it, lay it out only when it is blank), then record clip pairs of both cameras with
 * a GPS track each, make room by deleting the oldest unprotected clips, and keep one clip as an
 * event.
 *
 *   recorder [CLIPS [MIB_PER_CLIP [DEVICE]]]
 *
 * It works on the card mounted at /mnt/mmc and refuses to run when nothing is mounted there.
 * Given the card's DEVICE (a FAT32 or exFAT partition that is not mounted), it first runs the
 * file system's check on it, as the boot after a power cut does, and mounts it at /mnt/mmc.
 * Build against an installed library with:  cc recorder.c $(pkg-config --cflags --libs dcf)
 */
#define _POSIX_C_SOURCE 200809L

#include <DCF.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CAMERAS 2
/* Passes of the file system's check: a cut can leave what only a second pass removes. */
#define CHECK_PASSES 4

extern char **environ;

/* The card's file system from its boot sector: "vfat", "exfat", or NULL. */
static const char *fileSystemOf(const char *device) {
    unsigned char sector[512];
    int fd = open(device, O_RDONLY);
    ssize_t got = fd >= 0 ? read(fd, sector, sizeof sector) : -1;
    if (fd >= 0) close(fd);
    if (got != (ssize_t)sizeof sector) return NULL;
    if (memcmp(sector + 3, "EXFAT   ", 8) == 0) return "exfat";
    if (memcmp(sector + 82, "FAT32   ", 8) == 0) return "vfat";
    return NULL;
}

/* One pass of the check that mends what it can without asking: its exit status (0 nothing to
 * mend, 1 mended, above 1 not everything mended), or -1 when it cannot run. */
static int checkPass(const char *fsType, const char *device) {
    char *argv[4];
    pid_t pid;
    int status;
    argv[0] = (char *)(strcmp(fsType, "exfat") == 0 ? "fsck.exfat" : "fsck.fat");
    argv[1] = (char *)"-a";
    argv[2] = (char *)device;
    argv[3] = NULL;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0) return -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/* The boot's check of the card's device, then its mount at /mnt/mmc: the check runs again while
 * a pass mends something, until one finds nothing (exit 0), at most CHECK_PASSES times. A card
 * that the check cannot mend is reported and mounted all the same: its footage stays readable,
 * and DCF_Mount and DCF_Repair say what stands in the way. 0 when the card is mounted. */
static int checkAndMountCard(const char *device) {
    const char *fsType = fileSystemOf(device);
    int pass, rc = -1;
    if (fsType == NULL) {
        fprintf(stderr, "recorder: %s holds neither FAT32 nor exFAT\n", device);
        return -1;
    }
    for (pass = 0; pass < CHECK_PASSES; ++pass) {
        rc = checkPass(fsType, device);
        if (rc != 1) break;
    }
    if (rc != 0) {
        fprintf(stderr, "recorder: the check of %s could not mend it (exit %d after %d passes)\n",
                device, rc, pass < CHECK_PASSES ? pass + 1 : pass);
    }
    if (mount(device, DCF_ROOT, fsType, 0, NULL) != 0) {
        perror("recorder: mount");
        return -1;
    }
    return 0;
}

/* A card is inserted when /mnt/mmc is a file system of its own. */
static int cardInserted(void) {
    struct stat card, parent;
    return stat(DCF_ROOT, &card) == 0 && stat(DCF_ROOT "/..", &parent) == 0 &&
           card.st_dev != parent.st_dev;
}

static unsigned long long cardBytes(int available) {
    struct statvfs fs;
    if (statvfs(DCF_ROOT, &fs) != 0) return 0;
    return (unsigned long long)(available ? fs.f_bavail : fs.f_blocks) * fs.f_frsize;
}

/* Stands in for the encoder: `bytes` of video data. */
static int writeClip(const char *path, unsigned long bytes) {
    static char block[64 * 1024];
    FILE *f = fopen(path, "wb");
    if (f == NULL) return -1;
    while (bytes > 0) {
        size_t n = bytes < sizeof block ? bytes : sizeof block;
        if (fwrite(block, 1, n, f) != n) break;
        bytes -= n;
    }
    return fclose(f) == 0 && bytes == 0 ? 0 : -1;
}

/* Deletes the oldest unprotected clip of one camera; 0 when there was none. */
static int deleteOldest(int cam) {
    int count = DCF_GetDBFileCnt(DCF_DB_NORMAL, cam);
    int position;
    for (position = 0; position < count; ++position) {
        if (!DCF_IsProtectFileFromHeadByIdx(DCF_DB_NORMAL, cam, position)) {
            return DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, position) == 0;
        }
    }
    return 0;
}

/* Loop recording: the oldest clips of both cameras go until `needed` bytes are free. */
static int makeRoom(unsigned long long needed) {
    while (cardBytes(1) < needed) {
        int a = deleteOldest(0);
        int b = deleteOldest(1);
        if (!a && !b) return -1;
    }
    return 0;
}

/* One clip pair that starts at `moment`: the same name for both cameras, in their folders. */
static int recordClip(time_t moment, unsigned long bytes) {
    char name[CAMERAS][DCF_PATH_LEN];
    int cam;
    for (cam = 0; cam < CAMERAS; ++cam) {
        if (DCF_CreateFileName(DCF_DB_NORMAL, cam, name[cam], moment, "mp4") != 0) return -1;
    }
    GpsCreateNemaFileName(DCF_DB_NORMAL, 0, name[0]);
    if (g_gpsnemafd != NULL) {
        fputs("$GPRMC,080000.00,A,4807.038,N,01131.000,E,045.2,084.4,010324,,,A*5C\r\n",
              g_gpsnemafd);
    }
    for (cam = 0; cam < CAMERAS; ++cam) {
        if (writeClip(name[cam], bytes) != 0)
            fprintf(stderr, "recorder: cannot write %s\n", name[cam]);
    }
    GpsCloseNemaFile();
    for (cam = 0; cam < CAMERAS; ++cam) {
        DCF_AddFile(DCF_DB_NORMAL, cam, name[cam]);
        DCF_UpdateFileSizeByName(DCF_DB_NORMAL, cam, name[cam]);
    }
    return 0;
}

/* The boot, once the card is mounted (after the file system's own check, repeated until it finds
 * nothing, where the last shutdown was not clean: checkAndMountCard and the README): DCF_Mount;
 * a card it refuses is repaired (a format that a cut left part way is completed) and mounted
 * again; only a card that DCF_Repair calls blank is laid out. A card that stays refused holds
 * footage: it is reported, never formatted. 0 when the catalogue is held. */
static int bootCard(void) {
    int repaired;
    if (DCF_Mount(CAMERAS) == 0) return 0;
    repaired = DCF_Repair(CAMERAS);
    if (repaired == -2) {
        if (DCF_Format((int64_t)cardBytes(0), CAMERAS) != 0) {
            fprintf(stderr, "recorder: the blank card cannot be formatted\n");
            return -1;
        }
    } else if (repaired != 0) {
        fprintf(stderr,
                "recorder: the card is damaged and cannot be repaired; it stays as it is\n");
        return -1;
    }
    if (DCF_Mount(CAMERAS) == 0) return 0;
    fprintf(stderr, "recorder: the card cannot be mounted; it stays as it is\n");
    return -1;
}

int main(int argc, char **argv) {
    int clips = argc > 1 ? atoi(argv[1]) : 10;
    unsigned long clipBytes = (argc > 2 ? strtoul(argv[2], NULL, 10) : 4) * 1024 * 1024;
    time_t moment = time(NULL);
    int clip, recorded = 0;

    if (argc > 3 && checkAndMountCard(argv[3]) != 0) return 2;
    if (!cardInserted()) {
        fprintf(stderr, "recorder: no card is mounted at %s\n", DCF_ROOT);
        return 2;
    }
    /* The lock matters once several threads call the library; the pattern is the same here. */
    DCF_Lock();
    if (bootCard() != 0) {
        DCF_UnLock();
        return 1;
    }
    DCF_UnLock();

    for (clip = 0; clip < clips; ++clip, moment += 60) {
        DCF_Lock();
        if (makeRoom(3ULL * clipBytes) == 0 && recordClip(moment, clipBytes) == 0) ++recorded;
        if (clip == clips / 2) {
            /* Something happened on the road: keep this clip of both cameras as an event. */
            DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, 0, 0);
            DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, 1, 0);
            DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, CAMERAS);
        }
        DCF_UnLock();
    }

    DCF_Lock();
    printf("recorder: %d of %d clips recorded; Normal holds %d, Event %d; %llu bytes used\n",
           recorded, clips, DCF_GetDBFileCntByDB(DCF_DB_NORMAL), DCF_GetDBFileCntByDB(DCF_DB_EVENT),
           (unsigned long long)DCF_GetUsedSize());
    DCF_UnMount();
    DCF_UnLock();
    return recorded == clips ? 0 : 1;
}
