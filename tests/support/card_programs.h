/* What the programs that run on a card in the suites' virtual machines share (the power-cut
 * recorder and the crash-state driver): the card configurations, the files of a clip, and the
 * walk for files that nothing owns. C11 on the public API only. */
#ifndef DCF_TESTS_CARD_PROGRAMS_H
#define DCF_TESTS_CARD_PROGRAMS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "DCF.h"

enum { kCameras = 2, kMountedCount = 4 };

/* The categories that DCF_Mount reads. */
extern const int kMounted[kMountedCount];

/* 1 when mode is "plain", 0 for the format-free modes. */
int isPlain(const char *mode);

/* Sets g_sDB for mode: "plain", sub files for both cameras in Normal and Event; any other mode,
 * Normal holds a pool of slot files ("unsynced", of a 4 GiB card: fewer and larger slots). */
void configure(const char *mode);

/* The size of the card's file system in bytes; 0 when it cannot be read. */
int64_t cardBytes(void);

/* Writes bytes of a pattern that depends on seed, cutting a longer file (a slot taken over) to
 * that length; 0, or -1 with errno. */
int writeFile(const char *path, size_t bytes, unsigned seed);

/* Writes a short track for video of db through the library's track file. */
void writeTrack(int db, const char *video);

/* Replaces every search in text (size bytes) by by, cutting the result to fit. */
void replaceAll(char *text, size_t size, const char *search, const char *by);

/* The track path of a video of (db, cam) by the GPS path rule. */
void trackOf(char *out, size_t size, int db, int cam, const char *video);

/* Every path the catalogue owns: recordings, sub files, slot files and the tracks of videos.
 * Starts as {0}; freeOwned releases it. */
struct Owned {
    char (*paths)[DCF_PATH_LEN];
    size_t count, capacity;
};

/* Adds path to owned (aborts when memory runs out). */
void own(struct Owned *owned, const char *path);
/* 1 when owned holds path. */
int isOwned(const struct Owned *owned, const char *path);
/* Releases owned and leaves it empty. */
void freeOwned(struct Owned *owned);

/* Owns a recording of db: its path, its sub file when it has one, and the tracks of its video
 * for every camera. */
void ownRecording(struct Owned *owned, int db, const DCF_FileInfo *recording);

/* Called by findUnowned for every file that nothing owns; salvaged is 1 for a file in which the
 * file system's check saved lost clusters (which nothing owns either). */
typedef void UnownedReport(const char *path, const struct stat *st, int salvaged, void *context);

/* Reports every file below folder (depth levels) that neither owned nor the layout's markers
 * account for. */
void findUnowned(const char *folder, int depth, const struct Owned *owned, UnownedReport *report,
                 void *context);

#endif
