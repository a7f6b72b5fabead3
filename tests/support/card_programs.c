/*
 * Sets up g_sDB for a card mode, writes clips and their tracks, and finds files on the card that
 * nothing accounts for. ownRecording collects a recording's paths, with tracks derived by trackOf
 * from the folder names in g_sDB, and findUnowned then walks the card and asks isOwned about each
 * file. The match is by exact path text, so the list must be complete before the walk and both
 * sides must spell the root alike. _GNU_SOURCE has to precede the first include because
 * FNM_CASEFOLD is a GNU extension.
 */
#define _GNU_SOURCE
#include "card_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

enum { kSlotBytes = 256 * 1024, kNormalSlotShare = 5 };
/* "unsynced" cards are 4 GiB: 1 % of it in slot pairs of 512 KiB makes a pool of 41 per camera. */
enum { kUnsyncedSlotBytes = 512 * 1024, kUnsyncedSlotShare = 1 };

const int kMounted[kMountedCount] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING};

/* ---- the card and its clips ---- */

int isPlain(const char *mode) {
    return strcmp(mode, "plain") == 0;
}

/* Neither branch undoes what the other set, so a mode expects the table's defaults to start from.
   Any name other than "plain" and "unsynced" gets 256 KiB slots and a share of 5. */
void configure(const char *mode) {
    if (isPlain(mode)) {
        for (int cam = 0; cam < kCameras; ++cam) {
            g_sDB[DCF_DB_NORMAL].subFileEnable[cam] = 1;
            g_sDB[DCF_DB_EVENT].subFileEnable[cam] = 1;
        }
        return;
    }
    DCF_DbInfo *normal = &g_sDB[DCF_DB_NORMAL];
    int unsynced = strcmp(mode, "unsynced") == 0;
    normal->formatFree = 1;
    normal->freeFileSize[0] = normal->freeFileSize[1] = unsynced ? kUnsyncedSlotBytes : kSlotBytes;
    normal->proportion = unsynced ? kUnsyncedSlotShare : kNormalSlotShare;
}

int64_t cardBytes(void) {
    struct statfs st;
    if (statfs(DCF_ROOT, &st) != 0) return 0;
    /* The cast comes first so that the product is 64 bits wide: 1048576 blocks of 4096 bytes would
       overflow 32. */
    return (int64_t)st.f_blocks * st.f_bsize;
}

int writeFile(const char *path, size_t bytes, unsigned seed) {
    /* No O_TRUNC: an existing slot file is overwritten in place, and ftruncate trims it at the
       end. */
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return -1;
    char block[4096];
    /* The bytes wrap at 256, so seeds 256 apart give the same contents. */
    for (size_t i = 0; i < sizeof block; ++i) block[i] = (char)(seed + i);
    for (size_t done = 0; done < bytes;) {
        size_t chunk = bytes - done < sizeof block ? bytes - done : sizeof block;
        ssize_t n = write(fd, block, chunk);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += (size_t)n;
    }
    /* A slot file taken over may be longer than the clip. */
    int ret = ftruncate(fd, (off_t)bytes);
    return close(fd) == 0 ? ret : -1;
}

void writeTrack(int db, const char *video) {
    GpsCreateNemaFileName(db, 0, video);
    if (g_gpsnemafd != NULL) {
        for (int i = 0; i < 8; ++i) {
            fprintf(g_gpsnemafd, "$GPRMC,%06d.00,A,4807.038,N,01131.000,E,022.4,084.4,,,*6A\r\n",
                    i);
        }
    }
    GpsCloseNemaFile();
}

void replaceAll(char *text, size_t size, const char *search, const char *by) {
    char out[DCF_PATH_LEN * 2];
    size_t length = 0, searchLen = strlen(search), byLen = strlen(by);
    /* Replaced text is not searched again. search must not be empty, or p would never move past a
       match. */
    for (const char *p = text; *p != '\0' && length + byLen < sizeof out;) {
        if (strncmp(p, search, searchLen) == 0) {
            memcpy(out + length, by, byLen);
            length += byLen;
            p += searchLen;
        } else {
            out[length++] = *p++;
        }
    }
    /* size must be at least 1, as one byte is kept for the terminator. */
    if (length >= size) length = size - 1;
    memcpy(text, out, length);
    text[length] = '\0';
}

/* With folder Normal and camera A, /mnt/mmc/Normal/A/x.mp4 becomes /mnt/mmc/GPSdata/x.TXT. A video
   in another camera's folder keeps its folder and changes only the extension. */
void trackOf(char *out, size_t size, int db, int cam, const char *video) {
    char search[32];
    snprintf(search, sizeof search, "%s/%s", g_sDB[db].folderName, g_sDB[db].camName[cam]);
    snprintf(out, size, "%s", video);
    replaceAll(out, size, search, "GPSdata");
    replaceAll(out, size, "mp4", "TXT");
}

/* ---- what the catalogue owns ---- */

void own(struct Owned *owned, const char *path) {
    if (owned->count == owned->capacity) {
        owned->capacity = owned->capacity ? owned->capacity * 2 : 256;
        /* The block may move, so pointers into paths do not outlive the next own. */
        owned->paths = realloc(owned->paths, owned->capacity * DCF_PATH_LEN);
        if (owned->paths == NULL) abort();
    }
    snprintf(owned->paths[owned->count++], DCF_PATH_LEN, "%s", path);
}

int isOwned(const struct Owned *owned, const char *path) {
    for (size_t i = 0; i < owned->count; ++i) {
        if (strcmp(owned->paths[i], path) == 0) return 1;
    }
    return 0;
}

void freeOwned(struct Owned *owned) {
    free(owned->paths);
    *owned = (struct Owned){0};
}

void ownRecording(struct Owned *owned, int db, const DCF_FileInfo *recording) {
    own(owned, recording->path);
    if (recording->subPath[0] != '\0') own(owned, recording->subPath);
    for (int trackCam = 0; trackCam < kCameras; ++trackCam) {
        char track[DCF_PATH_LEN];
        trackOf(track, sizeof track, db, trackCam, recording->path);
        own(owned, track);
    }
}

void findUnowned(const char *folder, int depth, const struct Owned *owned, UnownedReport *report,
                 void *context) {
    DIR *dir = opendir(folder);
    if (dir == NULL) return;
    struct dirent *d;
    while ((d = readdir(dir)) != NULL) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        char path[DCF_PATH_LEN * 2];
        snprintf(path, sizeof path, "%s/%s", folder, d->d_name);
        struct stat st;
        /* lstat does not follow links, so a symbolic link is judged as a file itself and cannot
           lead the walk elsewhere. */
        if (lstat(path, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            /* From the root, depth 2 is needed to reach the files in Normal/A. */
            if (depth > 0) findUnowned(path, depth - 1, owned, report, context);
            continue;
        }
        int marker =
            strcmp(d->d_name, ".kaldo.format") == 0 || strcmp(d->d_name, ".kaldo.formatfree") == 0;
        /* What fsck.fat salvages from lost chains lands at the root under these names. */
        int salvaged = strcmp(folder, DCF_ROOT) == 0 &&
                       fnmatch("FSCK[0-9][0-9][0-9][0-9].REC", d->d_name, FNM_CASEFOLD) == 0;
        /* Tested before ownership, so fsck0001.rec at the root is reported as salvaged whatever
           owned holds. */
        if (salvaged) {
            report(path, &st, 1, context);
        } else if (!marker && !isOwned(owned, path)) {
            report(path, &st, 0, context);
        }
    }
    closedir(dir);
}
