/*
 * libdcf: the catalogue of recordings on the memory card of a two-camera car video recorder.
 *
 * THE CARD. The card is mounted by the system at DCF_ROOT ("/mnt/mmc"); the library owns the
 * layout below it. Five categories (DCF_DB_NORMAL ... DCF_DB_PARKING) each have a folder, a
 * three-letter file-name prefix and one folder per camera:
 *
 *   /mnt/mmc/Normal/.kaldo.format       marker of the category's mode (".kaldo.formatfree" for a
 *                                       format-free category)
 *   /mnt/mmc/Normal/A/REC20240131-235959-123.mp4    a recording of camera 0
 *   /mnt/mmc/Normal/.s_A/REC20240131-235959-123.mp4 its sub file, where camera 0 keeps them
 *   /mnt/mmc/Normal/A/.FREE7            a slot file of a format-free category
 *   /mnt/mmc/GPSdata/REC20240131-235959-123.TXT     the GPS track of a video
 *
 * A file name is the prefix, the local date and time of the recording's start (the process's
 * time zone, as localtime() gives it), the camera's sequence number (decimal, no leading zeros)
 * and the extension: PPPyyyymmdd-hhmmss-N.ext. Share ("SUB") is never formatted or mounted.
 *
 * THE CATALOGUE. One per process: the table g_sDB and, per (category, camera), a list of
 * recordings in g_QueueHead and a list of slot files in g_QueueFormatFreeHead, both at element
 * db * DCF_CAM_NUM + cam. A format-free category (formatFree set) works with slot files that
 * DCF_Format preallocates: a new recording takes one over by renaming it, a deleted one becomes
 * one again, so that recording never has to grow a file on a nearly full card.
 *
 * BOOT. Where the last shutdown was not clean, run the file system's own check on the card's
 * device first, again after each pass that mended something (exit 1) until a pass finds nothing
 * (exit 0), at most 4 passes: a cut can leave a folder whose entry the first pass keeps and a
 * later pass removes (README, "The boot after a power cut", gives the cost). A check that still
 * mends at its last pass, or exits above 1, is reported. Then mount the card at DCF_ROOT, set the
 * configuration fields of g_sDB and call DCF_Mount(). When that returns -1, call DCF_Repair()
 * and DCF_Mount() again. Call DCF_Format() only when DCF_Repair() says the card is blank (-2). A
 * card that stays refused is reported to the user, never formatted: it holds the footage.
 *
 * CALL ORDER. Once mounted, for each clip pair: DCF_CreateFileName() for camera 0 and then camera
 * 1 with the same moment; GpsCreateNemaFileName(), write the track to g_gpsnemafd,
 * GpsCloseNemaFile(); when the clip is written DCF_AddFile(), for a camera with sub files
 * DCF_CreateSubFileName(), then DCF_UpdateFileSizeByName() and DCF_UpdateSubFileSizeByName(). Make
 * room with the deletions, keep clips with the protection functions and DCF_MoveLastFile().
 * DCF_UnMount() before the card goes away.
 *
 * THREADS. The library starts no threads and takes no lock. A program that calls it from more
 * than one thread holds DCF_Lock() around every call and while it reads records, returned names
 * or the exported lists; the mutex is not recursive. The name states of DCF_CreateFileName and
 * DCF_CreatePhotoFileName and g_gpsnemafd fall under the same rule.
 *
 * CONVENTIONS. Category ids run from 0 to DCF_DB_NUM - 1, camera indexes from 0 to
 * DCF_CAM_NUM - 1; an id out of range gets the function's "no record" result (0, -1 or NULL) and
 * changes nothing. Results: 0 for success; -1 for a refusal, a missing record or a failed file
 * operation; -2 for an empty list in a change by position, no slot file left, or an operation
 * that a format-free category does not support. Every name buffer that a function fills holds
 * DCF_PATH_LEN characters. Sizes are allocated sizes (st_blocks * 512), 64 bits per camera and
 * 32 bits per file: a file of 4 GiB or more (exFAT holds such clips) shows 0xFFFFFFFF in its
 * record, never a wrapped value, and counts with its true size in usedSize, the deletions, the
 * event move, the statistics and the dump. The library writes short fixed lines to standard
 * output (failures to create folders, and of the dump's card query, to standard error, with the
 * system's reason); where a program set streams of its own with DCF_SetOutputStreams,
 * standard output and standard error in this header mean those.
 *
 * Compiles as C99, C11 and C++; every name has C linkage.
 */
#ifndef DCF_H
#define DCF_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/queue.h>
#include <time.h>

/* time_t crosses this interface by value, and the library is built with a 64-bit time_t on every
 * target. A program compiled with another width would hand the library misplaced arguments; it
 * is stopped here instead. On 32-bit glibc targets (armhf) compile with -D_FILE_OFFSET_BITS=64
 * -D_TIME_BITS=64, which `pkg-config --cflags dcf` and the CMake target dcf::dcf give. */
#define DCF_TIME_WIDTH_MESSAGE                                                           \
    "libdcf needs a 64-bit time_t: compile with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 " \
    "(pkg-config --cflags dcf)"
#if defined(__cplusplus)
static_assert(sizeof(time_t) == 8, DCF_TIME_WIDTH_MESSAGE);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(time_t) == 8, DCF_TIME_WIDTH_MESSAGE);
#else
typedef char DCF_needs_64_bit_time_t__compile_with_D_FILE_OFFSET_BITS_64_D_TIME_BITS_64
    [sizeof(time_t) == 8 ? 1 : -1];
#endif

#if defined(__GNUC__)
#define DCF_API __attribute__((visibility("default")))
#else
#define DCF_API
#endif

#ifdef __cplusplus
#define DCF_NOEXCEPT noexcept
#else
#define DCF_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Category ids: index into g_sDB. Folder and prefix: Normal REC, Event SOS, Photo IMG, Share SUB,
 * Parking PAR. */
#define DCF_DB_NORMAL 0
#define DCF_DB_EVENT 1
#define DCF_DB_PHOTO 2
#define DCF_DB_SHARE 3
#define DCF_DB_PARKING 4
#define DCF_DB_NUM 5

/* Cameras per category: index 0 (folder "A") and 1 (folder "B"). */
#define DCF_CAM_NUM 2

/* Characters of every path buffer, of a record and of every name buffer a function fills,
 * terminating NUL included. */
#define DCF_PATH_LEN 272

/* Where the card is mounted. */
#define DCF_ROOT "/mnt/mmc"

/* The prefix that a file set aside for its cluster chain gets before its name, in its folder:
 * no recording, no slot and no leftover for the mount, which lists it nowhere (see
 * DCF_CheckFileChain, DCF_CreateFileName, the deletions, DCF_Mount). */
#define DCF_SET_ASIDE_PREFIX ".CHAIN."

/* One entry of the category table. The application writes the configuration fields (formatFree,
 * subFileEnable, freeFileSize, proportion) before DCF_Format and DCF_Mount and keeps them while
 * a catalogue is held; a card is mounted with the settings it was formatted with. The counters
 * belong to the library: read them, never write them. */
typedef struct DCF_DbInfo {
    const char *folderName;             /* folder under the card root; a library constant */
    const char *prefix;                 /* three characters that start every file name */
    uint8_t formatFree;                 /* configuration, non-zero: works with slot files */
    const char *camName[DCF_CAM_NUM];   /* camera folder names, "A" and "B" */
    uint8_t subFileEnable[DCF_CAM_NUM]; /* configuration, non-zero: the camera keeps sub files in
                                           ".s_" + camName; not together with formatFree */
    int32_t nextIndex[DCF_CAM_NUM];     /* sequence number of the camera's next new name */
    int32_t fileCount[DCF_CAM_NUM];     /* records in the camera's file list */
    uint64_t usedSize[DCF_CAM_NUM];     /* bytes the camera's recordings, sub files and slot
                                           files take on the card; what leaves it never takes
                                           it below 0 */
    uint64_t freeFileSize[DCF_CAM_NUM]; /* configuration: bytes of one slot file */
    int32_t proportion;                 /* configuration: percent of the card that DCF_Format
                                           fills with slot files */
    int32_t freeFileCount[DCF_CAM_NUM]; /* slot files of the camera */
} DCF_DbInfo;

/* One catalogued recording, made and freed by the library only. Protected when mode has the
 * owner-write bit (S_IWUSR, 0x80) clear, which is also the case while mode is still 0.
 *
 * timeKey packs the date and time of the name, for equality tests only: second in bits 0-5,
 * minute 6-11, hour 12-16, day 17-21, month (1-12) 22-25, and in bits 26-31 the year modulo 64.
 * Both cameras' recordings of one second carry the same key. */
typedef struct DCF_FileInfo {
    char path[DCF_PATH_LEN];    /* full path of the recording */
    char subPath[DCF_PATH_LEN]; /* full path of its sub file, "" while it has none */
    int32_t index;              /* sequence number of the name */
    int32_t cam;                /* camera index of the list the record was made for */
    uint32_t timeKey;           /* packed date and time of the name, see above */
    uint32_t size;              /* allocated bytes (st_blocks * 512), 0xFFFFFFFF for 4 GiB or
                                   more (stat the file for its own size); 0 until measured */
    uint32_t subSize;           /* the same for the sub file; 0 while none or unmeasured */
    uint32_t mode;              /* st_mode as last read or set; 0 until measured */
    TAILQ_ENTRY(DCF_FileInfo) link;
} DCF_FileInfo;

/* One preallocated slot file (".FREEn" in a camera folder of a format-free category). */
typedef struct DCF_FreeFile {
    char path[DCF_PATH_LEN]; /* full path of the slot file */
    TAILQ_ENTRY(DCF_FreeFile) link;
} DCF_FreeFile;

/* Heads of the lists, the tail queues of <sys/queue.h>: walk them with TAILQ_FOREACH and the
 * like, under the lock, and never change them. A file list runs from the oldest recording (the
 * lowest sequence number found by the mount) at the head to the one added last at the tail; a
 * slot list ends with the slot that the next new recording takes. Until a mount has scanned its
 * pair a head is all zero: TAILQ_FIRST gives NULL, but TAILQ_LAST must not be used on it. */
typedef TAILQ_HEAD(DCF_FileQueue, DCF_FileInfo) DCF_FileQueue;
typedef TAILQ_HEAD(DCF_FreeQueue, DCF_FreeFile) DCF_FreeQueue;

/* ---- Exported data ---- */

/* The category table, indexed by category id. At load: the folders and prefixes above, camera
 * names "A" and "B", no format-free category and no sub files, slot sizes 100 MiB (camera 0) and
 * 80 MiB (camera 1) in Normal, Event and Parking, 4 MiB in Photo, 20 MiB in Share, proportions
 * 70, 10, 1, 0 and 19 percent, counters 0. */
DCF_API extern DCF_DbInfo g_sDB[DCF_DB_NUM];
/* The file lists and the slot lists, element db * DCF_CAM_NUM + cam. */
DCF_API extern DCF_FileQueue g_QueueHead[DCF_DB_NUM * DCF_CAM_NUM];
DCF_API extern DCF_FreeQueue g_QueueFormatFreeHead[DCF_DB_NUM * DCF_CAM_NUM];
/* The catalogue lock, a default (not recursive) mutex; take it with DCF_Lock. */
DCF_API extern pthread_mutex_t mtx;
/* The open GPS track stream of GpsCreateNemaFileName, NULL when none is open. The application
 * writes the NMEA text through it and closes it with GpsCloseNemaFile, never with fclose. */
DCF_API extern FILE *g_gpsnemafd;

/* ---- Lock ---- */

/* Lock and unlock mtx: the result of pthread_mutex_lock / pthread_mutex_unlock, 0 on success. */
DCF_API int DCF_Lock(void) DCF_NOEXCEPT;
DCF_API int DCF_UnLock(void) DCF_NOEXCEPT;

/* ---- Output ---- */

/* Sets the streams the library writes its lines to: out for the lines of standard output, err
 * for those of standard error (the failures that carry the system's reason). NULL for either
 * restores its standard stream; both are the standard streams until the first call, so a
 * program that never calls this sees no change. The same stream may be given for both, and
 * its lines then keep their order. The library writes to the streams during its calls and
 * neither flushes nor closes them: the application keeps a stream open while it is set, sets
 * another (or NULL) before closing it, and flushes it when it wants the lines out (an
 * open_memstream, a pipe to a logger, a ring buffer behind fopencookie). The streams are
 * process-wide, like the catalogue: a program that calls the library from more than one thread
 * calls this under DCF_Lock too. */
DCF_API void DCF_SetOutputStreams(FILE *out, FILE *err) DCF_NOEXCEPT;

/* ---- String ---- */

/* Replaces in place every occurrence of search in the string in buffer by replacement, left to
 * right and without overlap; inserted text is not searched again. Returns buffer. The caller's
 * buffer must hold the result: nothing bounds it. An empty buffer or search, or a NULL argument,
 * leaves buffer unchanged. */
DCF_API char *DCF_StrRep(char *buffer, const char *search, const char *replacement) DCF_NOEXCEPT;

/* ---- Card ---- */

/* Reads the card into the catalogue: cameras 0 to camNum - 1 (at most 2; camNum 1 reads camera
 * "A" alone) of Normal, Event, Photo and Parking.
 * What the caller needs first: the card mounted at DCF_ROOT (after the file system's check, see
 * BOOT), and g_sDB's configuration fields set as when the card was formatted (each category's
 * formatFree, subFileEnable per camera, freeFileSize), with the same camNum. 0: the catalogue is
 * held, record away. -1: the card is refused, the catalogue released: call DCF_Repair(camNum),
 * then DCF_Mount again; a card whose markers or ".s_" folders do not fit the configuration stays
 * refused (fix the configuration, never format a card that holds footage). The mount may change
 * the card a little (a GPS folder made, leftovers and orphan tracks removed, below); a tool that
 * only looks uses DCF_MountReadOnly.
 * What it reads, in detail: each camera needs the marker of its category's
 * mode and, where it keeps sub files, its ".s_" folder (no link); its camera folder and the
 * folders above it must be no links either. The GPS folder must exist or be creatable: a missing
 * one is created, and one whose existence the card cannot tell fails the mount. Of the camera
 * folder, the regular files (status read through links) whose names follow the grammar with the
 * category's prefix, and outside Photo the extension "mp4", become records sorted by sequence
 * number (equal numbers in the order read), with their sizes and modes; where the camera keeps
 * sub files, a regular file of the same name in its ".s_" folder becomes the record's sub file.
 * In a format-free category every entry whose name starts with ".FREE" becomes a slot record,
 * counted as freeFileSize in usedSize. nextIndex becomes 1 + the highest sequence number (0 for
 * an empty folder).
 * On a FAT32 or exFAT card the status of recordings and sub files comes from their folders' own
 * entries: at the first recording name the mount reads /proc/self/mountinfo, opens the card's
 * block device read-only (where the process may) and calls syncfs on the card before it reads
 * each camera folder with recordings, and each sub folder, from the device; where any of this
 * fails, or the folder does not lie on the card's own mount at the root (a folder bound over it;
 * statx tells the mount from Linux 5.8 on), the status calls are used. So they are for the whole
 * mount where the card's file system options (the mount table's last field) hold any option
 * other than rw, ro, sync, dirsync, lazytime, uid, gid, fmask, dmask (umask shows as these two),
 * allow_utime, iocharset, errors, discard and time_offset; on FAT32 also codepage, shortname,
 * check=r, usefree, quiet, showexec, sys_immutable, utf8, uni_xlate, nonumtail, rodir, flush and
 * tz=UTC; on exFAT also keep_last_dots and sys_tz (check=s, which finds names only in their own
 * case, turns the reading off), and from the first compared status call that disagrees with its
 * entry or fails.
 * A file that another process writes while the mount reads its folder is taken as it was at one
 * moment of that writing, as a status call racing the writer would take it: each size from an
 * entry is held against the file's chain of clusters as the driver has it at that moment (on
 * exFAT, for a file in one run of clusters, against the allocation bitmap and the card's
 * folders, read once per mount: where the cluster after its run may be its own, the status call
 * is used), and a sub file made after its folder was read counts as missing.
 * A video found under its Event name and under the name of the same camera, time and number in
 * Normal or Parking (not format-free) is one clip under two names only by evidence (a power cut
 * inside DCF_MoveLastFile leaves both): links of one inode, or on FAT32 and exFAT two entries on
 * the same first cluster (as the card's folders say where the mount reads them from the device;
 * where it does not, two such names that both hold data count as one clip). Such a clip is
 * catalogued once, as the event: the other name stays on the card, out of the catalogue, so that
 * no deletion frees the event's clusters (nextIndex still counts past it), and dcfcard check
 * names it. Names of one key that hold files of their own are two clips, both catalogued. On
 * FAT32 and exFAT the file system's check truncates one of two entries on one chain to 0 bytes:
 * an empty copy (no data, and no cluster as the card's folder shows) beside a whole one is
 * removed, and where the footage is under the Normal or Parking name, that file is protected
 * (written back), then given the Event name, never over a file, its sub file and track following
 * as in DCF_MoveLastFile (its "mv" lines are written), and catalogued as the event; the card is
 * written back (syncfs) when the mount is done with them. A cut between these steps leaves a
 * card that the next DCF_Mount finishes alike, the footage protected throughout. An empty copy
 * whose lack of clusters the card cannot show is left on the card, out of the catalogue. An
 * Event recording without a sub file (where Event and Normal or Parking keep them), or with an
 * empty one that holds no cluster as the card shows (then removed first), takes the one left
 * under its old name in that category's sub folder when no recording of that name is there (a
 * cut between the move's renames), "mv sub ... to ...". The
 * mount reads the GPS folder once (opened without following a link; every
 * change below is made in the folder so opened). When both cameras were read in full, a track
 * whose video is in another category takes that video's name (never over an existing file), and a
 * track that no video of any category owns is removed, as are leftover "*~*.MP4" files in the
 * camera folders (not in Photo, once their camera's scan succeeded) and files that a take-over or a
 * deletion set aside (".CHAIN.<name>", in any camera folder), and at the root what the file
 * system's check left there holding nothing ("FSCK*.REC" of 0 bytes; one holding data is footage
 * salvaged from clusters that no entry held, and stays). On FAT32 and exFAT each is removed only
 * where the card's device shows its cluster chain sound (DCF_CheckFileChain gives 0, or 2) and no
 * other entry of the root, the GPS folder or a mounted category's folder, camera or sub folder
 * starting on, or running through, one of its clusters: after a power cut such a file's entry can
 * point at clusters that the FAT marks free or that another name holds, and freeing them turns the
 * card read-only or frees a clip's data; such a file stays for the file system's check (fsck.fat,
 * fsck.exfat), which mends its chain, and the next mount after it removes the file. Where the
 * device cannot be read (see DCF_CheckFileChain) none is removed. dcfcard check names them. The
 * track open in g_gpsnemafd is never touched. These changes are silent. It writes "DCF Not Support!
 * Check DCF" for a camera set to both slot files and sub files, and "g_QueueHead Empty!" for a
 * camera with sub files but no recordings.
 * 0 when every camera folder was read; -1 after any failure (a marker or sub folder missing, a
 * link in the way, the GPS folder not ready, "create GPS DB fail" when it cannot be made, a
 * camera folder that cannot be opened or whose reading (readdir) fails, "stat64 [<file name>]
 * fail" for a recording whose status cannot be read, "stat64 [<sub path>] fail" for a sub file
 * whose status fails other than with ENOENT or ENOTDIR), with the whole catalogue released; what it
 * did on the card stays done. Lists still held for the pairs it scans are replaced. */
DCF_API int DCF_Mount(int camNum) DCF_NOEXCEPT;

/* Reads the card into the catalogue as DCF_Mount does, for a tool that only looks at a card: the
 * same records, counters, lines and result for the same card, but not one write of its own. It
 * creates no GPS folder (a missing one is no failure here: the catalogue is read without it),
 * removes no leftover and no track, renames nothing, and reads the statuses as DCF_Mount does,
 * from the folders' entries on the card's device after a syncfs, which writes back only what
 * other writers left pending (on a card that no one writes, nothing). On an exFAT card whose
 * volume-dirty flag is set (an unclean shutdown, or writes since the last sync) it syncs nothing
 * and takes the status calls, so that the flag stays for the file system's check. An empty copy
 * beside a whole one (see DCF_Mount) is left out, the whole one catalogued where it is. Where it
 * takes the status calls on FAT32 and exFAT, the first clusters of entries are not known: an
 * Event recording and one of Normal or Parking of the same camera, time and number that both
 * hold data then count as one clip, catalogued as the event. A GPS folder whose existence the
 * card cannot tell fails it, as it fails DCF_Mount. The catalogue is held afterwards like
 * DCF_Mount's; release it with DCF_UnMount. The calls that change recordings change the card as
 * after DCF_Mount. */
DCF_API int DCF_MountReadOnly(int camNum) DCF_NOEXCEPT;

/* Compares the cluster chain of the plain file at path (below DCF_ROOT, no link followed) with its
 * length, reading the FAT32 or exFAT card at DCF_ROOT from its block device (read-only, through the
 * page cache that the driver uses) and writing nothing: the test that DCF_CreateFileName and the
 * deletions make before they write or free a file. 0: the chain agrees: exactly the clusters that
 * the driver counts for the file (none and first cluster 0 for a file without any), from a first
 * cluster inside the card, without a cycle, every link a cluster of the card, on FAT32 ended by the
 * end-of-chain mark, on exFAT the run or chain of the allocated length with every cluster in use in
 * the bitmap. 1: it disagrees, and freeing or extending the file may turn the card read-only. 2
 * (FAT32): a file of length 0 whose chain goes on to the end-of-chain mark all the same, as a
 * slot's reservation that a power cut left on the card: truncating the file to its length (as
 * DCF_CreateFileName does) or unlinking it frees that chain without harm; writing into it first
 * would turn the card read-only. -1: the card cannot tell: no FAT32 or exFAT card (tmpfs), a mount
 * whose root is not the file system's own or that is not mounted whole from a block device, a
 * device that cannot be read (no read access, as for a process that is not root), a file on another
 * mount, an entry that cannot be told for sure, or one whose length is not yet the file's. The
 * entry is read as the card holds it: for a file written or reserved since the driver last wrote
 * its inode back, sync first (a stale entry can show 1). A NULL path gives -1. While a catalogue
 * is held the calls share one open of the card's device, kept until a new mount or the first call
 * after DCF_UnMount; without a catalogue each call opens the device itself. */
DCF_API int DCF_CheckFileChain(const char *path) DCF_NOEXCEPT;

/* Releases the catalogue: frees every record of all ten pairs and sets nextIndex, fileCount,
 * usedSize and freeFileCount to 0. Pointers from the lookups become invalid. g_gpsnemafd and the
 * name states stay. Always 0, also without a mount. */
DCF_API int DCF_UnMount(void) DCF_NOEXCEPT;

/* Creates the GPS folder /mnt/mmc/GPSdata (mode 0700). 0, or -1 after "create GPS DB fail"
 * with the reason on standard error, also when the folder exists. DCF_Format and DCF_Mount call
 * it themselves. */
DCF_API int _DCF_CreateGPSFolder(void) DCF_NOEXCEPT;

/* Prepares an empty card, mounted and blank, for the configuration in g_sDB, before the first
 * DCF_Mount. For Normal, Event, Photo and Parking in turn: the category folder, the marker of its
 * mode (in a format-free category last), the folders of cameras 0 to camNum - 1 (at most 2) and
 * their ".s_" folders where they keep sub files; in a format-free category, after the camera
 * folders, the slot pool: pairs of ".FREEn" (n = 0, 1, ...) in both camera folders, each reserving
 * freeFileSize of its camera on the card at length 0, as many pairs as leave 1 MiB of the
 * category's share free; then, once the pool is synced, its marker. totalSize is the card's
 * capacity in bytes and serves only to size the pools: the share is totalSize * proportion / 100.
 * Last the GPS folder. What was made is on the card (synced) when the call returns. A power cut
 * during the call leaves a blank card, or one that DCF_Mount refuses and DCF_Repair completes
 * (after the file system's check): a format-free category is never left marked with its pool short.
 * 0 when all was made; -1 at the first failure, after its line ("create DB fail", "create Cam
 * fail", "create Sub Cam fail" or "create GPS DB fail" on standard error, "error: open failed"
 * or "open formatfree file failed" on standard output), with nothing rolled back: DCF_Repair
 * completes such a card, or empty it before trying again. A folder that exists already is a
 * failure; a format-free category needs camNum 2 and slot sizes that are not both 0 (else -1
 * without a line once its share exceeds 1 MiB). A slot whose space cannot be reserved stays,
 * holding none of it (what a failed reservation got is given back). Adds each slot file made to
 * freeFileCount; builds no list. */
DCF_API int DCF_Format(int64_t totalSize, int camNum) DCF_NOEXCEPT;

/* Mends a card that DCF_Mount(camNum) refuses for its layout, keeping every recording, sub file,
 * slot file and track: call it when DCF_Mount returns -1, with the same g_sDB and camNum, then
 * DCF_Mount again. It first looks at the whole card and changes nothing; where it found nothing
 * that it cannot mend, it puts back what the configuration asks for and the card lost, in the order
 * of DCF_Format: for Normal, Event, Photo and Parking the category folder, the marker of its mode,
 * the folders of cameras 0 to camNum - 1 and their ".s_" folders where they keep sub files, a
 * format-free category's marker last ("mkdir [<path>] ret [<result>]", "create [<marker>] ret
 * [<result>]"), then the GPS folder; and it takes out of those camera folders every symbolic link
 * under a recording's name that points nowhere ("rm link [<path>] ret [<result>]"), which holds no
 * data and whose status the mount cannot read: its status through the link fails with ENOENT or
 * ELOOP; a link whose status fails otherwise (EIO) may lead to a recording and is refused as an
 * entry whose status the card cannot give. On a card that holds no recordings (a format or
 * repair cut short: every camera folder of the four categories holds nothing but ".FREE" files,
 * every ".s_" folder and GPSdata nothing at all) it also completes the slot pool of each
 * format-free category, when camNum is 2, to the pairs DCF_Format makes for a card of the capacity
 * that statfs gives (f_blocks * f_frsize): each missing ".FREEn" is made and reserved as the format
 * makes it ("create [<slot>] ret [<result>]"), before the category's marker where that is missing
 * too (synced in between); slot files there stay as they are, and are never counted twice. Each
 * slot made is added to freeFileCount. On a card with recordings the pools stay as they are. One
 * line per change; on a sound card none. What was made is on the card (synced) when the call
 * returns.
 * 0: the card was sound or is mended, and DCF_Mount accepts its layout. -2: a blank card (none
 * of the four category folders and no GPS folder): nothing done; DCF_Format may prepare it. -1:
 * refused, nothing changed, after one line "Can't Repair [<path>]: <why>" per obstacle, errno
 * telling the first one: EMEDIUMTYPE where a marker is missing and the category shows the other
 * mode (the other mode's marker; slot files while the configuration calls it plain; a ".s_"
 * folder of a camera without sub files while it calls it format-free): the configuration does
 * not fit the card, and no marker is written that the card's own configuration would refuse;
 * ENOTDIR for a file or link where a folder belongs; EUCLEAN for an entry whose status the card
 * cannot give ("<reason>, the file system needs its check": run it, then repair again);
 * ENAMETOOLONG for a path of the layout that does not fit. -1 also when a change fails (its line
 * shows -1), errno that of the failing call (EROFS, ENOSPC, EIO, ...): what was made before it
 * stays, and a later call makes the rest. -1 with EINVAL and no line for camNum below 1. A power
 * cut during the repair leaves each piece made or not (a format-free marker only after its
 * pool); calling it again completes it. */
DCF_API int DCF_Repair(int camNum) DCF_NOEXCEPT;

/* ---- Naming ---- */

/* Writes into name (DCF_PATH_LEN characters) the full path of a new video recording of (db, cam):
 * DCF_ROOT/FOLDER/CAM/PPPyyyymmdd-hhmmss-N.ext, the local time of moment and N = nextIndex[cam];
 * ext is the extension without the dot, "mp4" for videos (the mount lists no other outside
 * Photo). Within one second and category, camera 0 asks first and camera 1 then gets camera 0's
 * name (number and extension included) in its own camera folder, its nextIndex set to camera
 * 0's. Every request of that second and category after a new camera-0 name gets that name, a
 * repeated camera-0 request too; any other request makes a new name. Asking registers nothing:
 * until DCF_AddFile advances nextIndex, the camera's next name carries the same number. The names
 * of Normal record which cameras took part, for DCF_MoveLastFile.
 * The function only names: the recorder creates the file. Except in a format-free category, where
 * the camera's newest slot file is renamed to the new name ("rename [...] to [...] ret [...]"),
 * never over an existing file, and the recorder writes into its reserved space. A slot that shows
 * neither length nor space is truncated to its length after the rename: on FAT32 that releases
 * the clusters a power cut may have left it owning, which the driver would refuse at the first
 * write (a failure there is ignored). Before its rename each slot, from the newest, has its chain
 * compared with its length (DCF_CheckFileChain; where they disagree, again after a syncfs of the
 * card, as the entry may only be behind its inode): one that disagrees, which the first write of
 * the recording would find and turn a FAT card read-only for, is set aside instead: renamed to
 * ".CHAIN.<slot name>" in its folder ("rename [<slot>] to [<set-aside path>] ret [<result>]"),
 * taken out of the slot list, freeFileCount and usedSize (its freeFileSize), and never written or
 * unlinked until the file system's check has mended it (DCF_Mount then removes it); the next slot
 * is tried. Where the card's device cannot be read the slot is taken as it is.
 * 0; -2 after "create file name error DB [db] Cam [cam]" when a format-free camera has no slot
 * left, also after every one left was set aside (the name is in the buffer, no file bears it):
 * delete the camera's oldest unprotected recording (DCF_DeleteFileFromHeadByIdx, which makes it a
 * slot file again) and ask again, until a name comes or nothing is left to delete
 * (examples/recorder.c, recordClip); the failed rename's result (-1), the slot staying listed; -1
 * with an empty name for a bad id, a NULL argument, a moment that localtime cannot break down or a
 * path that does not fit; -1 with an empty name after the name error line, nothing renamed and
 * the name state kept, when nextIndex is no sequence number (INT_MAX, which has no successor, or
 * negative). */
DCF_API int DCF_CreateFileName(int db, int cam, char *name, time_t moment,
                               const char *ext) DCF_NOEXCEPT;

/* As DCF_CreateFileName, for photos, with a name state of its own, so that a photo named between
 * the two cameras' requests of one second leaves their shared name alone. In Photo every request
 * makes a new name: register each photo before naming the next of the same second. */
DCF_API int DCF_CreatePhotoFileName(int db, int cam, char *name, time_t moment,
                                    const char *ext) DCF_NOEXCEPT;

/* ---- Registering ---- */

/* Catalogues the written recording at path, a name that DCF_CreateFileName gave for the same
 * (db, cam): a record with size, subSize and mode 0 (so protected until its size is updated) at
 * the tail of the list; nextIndex and fileCount grow by one, nextIndex never past INT_MAX. A path
 * that is not directly in the camera folder of (db, cam) (DCF_ROOT/<folderName>/<camName>, as
 * written there) is refused with "Can't Add File [<path>] to DB [db] Cam [cam]": as a record of
 * that list it would be deleted, counted and moved as that camera's clip. A path that does not
 * follow the name grammar or leads through a link off the card is not catalogued, silently.
 * Registering one path twice makes two records. Only for a mounted pair. */
DCF_API void DCF_AddFile(int db, int cam, const char *path) DCF_NOEXCEPT;

/* Names the sub file of the newest recording of (db, cam) whose name carries the second of moment
 * (local time; pass the moment the recording was named with, after DCF_AddFile): the same file
 * name in the camera's ".s_" folder. Stores it in the record's subPath and copies it into name
 * (DCF_PATH_LEN characters). Creates no file: the recorder writes the sub file there.
 * 0; -1 with the buffer untouched when the list is empty ("g_QueueHead Empty!"), no recording of
 * that second is listed or the request is bad; -2 after "Not support now DB [db] Cam [cam]" in a
 * format-free category, the name stored and copied all the same when a recording matched. */
DCF_API int DCF_CreateSubFileName(int db, int cam, char *name, time_t moment) DCF_NOEXCEPT;

/* Measures the newest record of (db, cam) whose path equals path, once the file is written: size
 * = allocated bytes, mode = st_mode (which ends the protection a new record counts with; one
 * protected since DCF_AddFile stays protected, its file being read-only), and outside
 * format-free categories size is added to usedSize (a slot file's space is counted already).
 * Call once per file: each call adds again. When the status cannot be read: "stat64 [...] fail",
 * size and mode 0. An empty list writes "g_QueueHead Empty!"; an unknown path changes nothing. */
DCF_API void DCF_UpdateFileSizeByName(int db, int cam, const char *path) DCF_NOEXCEPT;

/* Measures the sub file of the newest record of (db, cam) whose subPath equals subPath: subSize =
 * allocated bytes, added to usedSize in every mode; once per sub file. When the status cannot be
 * read: "stat64 [...] fail" and the record stays as it was. */
DCF_API void DCF_UpdateSubFileSizeByName(int db, int cam, const char *subPath) DCF_NOEXCEPT;

/* ---- Event move ---- */

/* Moves the newest recording of each camera that took part in the latest Normal video name from
 * category srcDb to dstDb (e.g. Normal to Event). camNum is a number of cameras, 1 or 2, not a
 * camera index: cameras 0 to camNum - 1 are considered. Each moved file keeps its sequence number
 * and takes the destination's folder and prefix (Normal/A/REC20240101-120000-5.mp4 becomes
 * Event/A/SOS20240101-120000-5.mp4, "mv ... to ..."), never over an existing file; its sub file
 * follows into the destination's ".s_" folder ("mv sub ... to ..."), and the GPS track, named
 * after the lowest such camera's video, is renamed once. The record itself moves to the tail of
 * the destination list (pointers into it show the new path); fileCount and usedSize move with
 * it, the destination's nextIndex grows by one. The renames are on the card when the call
 * returns: the card's own file system is written back (syncfs, not sync) before the first rename
 * and after the last, and each renamed file (fsync) after its rename. A power cut during the call
 * leaves each file under its old name, its new name or both (on FAT32 never under neither: each
 * new entry reaches the card before the old one goes; the next DCF_Mount lists a clip under both
 * once, as the event); on exFAT a cut can still leave a file under neither name: its driver
 * writes the new entry and the old one's removal together, whatever the library calls, unless
 * the card is mounted with dirsync.
 * Refused with "DCF move file NOT support format free now" when either category is format-free.
 * Both categories need the same sub-file settings: a camera with sub files in srcDb but not in
 * dstDb stops the move with "DCF move file ONLY support both enable sub file DB", the cameras
 * before it staying moved. A recording whose file cannot be renamed stays where it is, in the
 * catalogue and on the card; so does one whose track exists but cannot be renamed: its file is
 * renamed back ("mv <new> to <old>"; where even that fails, it stays moved and the next
 * DCF_Mount gives the track the video's name). Do not name recordings meanwhile: the move reads
 * the name state.
 * The move neither protects nor releases. Protect the clips before it (for each camera
 * DCF_ProtectFileFromTailByIdx(srcDb, cam, 0), as examples/recorder.c does): the protection is
 * the file's own attribute, which the rename keeps, so a power cut during the move leaves the
 * footage protected under whichever name the card kept, and the record arrives protected in
 * dstDb. Protected after the move, a cut between the two leaves the event unprotected. */
DCF_API void DCF_MoveLastFile(int srcDb, int dstDb, int camNum) DCF_NOEXCEPT;

/* ---- Lookups ----
 * They only read. A returned name points into a record (its path or subPath): do not change or
 * free it; it stays valid until the record is deleted or the catalogue released, and shows the
 * new path after an event move. Positions: from the head 0 is the oldest record, from the tail 0
 * the newest; a negative position, or one not below the list's length, finds nothing (NULL,
 * silently). An empty list gives NULL after "g_QueueHead Empty!". */

/* The path of the record at idx of (db, cam), counted from the head or the tail. */
DCF_API char *DCF_GetFileNameFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetFileNameFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
/* The subPath of the record at idx, or NULL while its sub file is unmeasured (subSize 0). */
DCF_API char *DCF_GetSubFileNameFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetSubFileNameFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
/* Camera cam's recording of the second named by path, in path's category: path itself when it
 * already lies in that camera's folder (whether catalogued or not), else the path of the first
 * record from the head with the same timeKey, or NULL (also for a path off the layout). */
DCF_API char *DCF_GetPairFileName(const char *path, int cam) DCF_NOEXCEPT;
/* The subPath of camera cam's first recording of the second named by path, or NULL when there is
 * none or its sub file is unmeasured. */
DCF_API char *DCF_GetPairSubFileName(const char *path, int cam) DCF_NOEXCEPT;

/* ---- Deletion ----
 * A protected recording is refused: -1 after "Can't Delete Protect File [...]". Otherwise:
 * - outside format-free categories the file is removed ("rm [...] ret [...]"), for camera 0 its
 *   GPS track, and where the camera keeps sub files its sub file ("rm sub [...] ret [...]"); size
 *   and subSize leave usedSize. A recording whose file is already gone (its existence test fails
 *   with ENOENT) leaves the catalogue, protected or not, its track and sub file still removed if
 *   there. 0;
 *   -1 with nothing changed and no line when an existence test (of the file or its sub file)
 *   fails otherwise; the failed removal's result (-1) with the record kept, a failed sub-file
 *   removal coming after the main file and track are gone.
 * - in a format-free category the file becomes a slot file again: renamed to ".FREEn" of its
 *   camera folder ("mv [...] to [...] ret [...]"; n = freeFileCount, or the lowest free number
 *   when that is taken, never over an existing file) and appended as the slot the next recording
 *   takes; for camera 0 its GPS track is removed; usedSize stays. 0, or -1 with everything kept.
 *   A recording whose file is already gone (ENOENT) leaves the catalogue all the same, protected
 *   or not, with its track and sub file: the pool keeps its size through a new slot file made in
 *   its place as DCF_Format makes one (for a recording that is not protected after the failed
 *   rename's "mv" line; "create [<slot path>] ret [<result>]", named as above and
 *   reserving freeFileSize where the card keeps 1 MiB free beside it, else reserving nothing;
 *   a reservation that fails is given back whole). freeFileSize replaces in usedSize what the
 *   recording counted there: its size, or freeFileSize for a recording that took over a slot
 *   since the mount, as a remount counts. Where the file cannot be made (a read-only or missing
 *   camera folder, no room for its entry) the pool stays one short: freeFileCount and the slot
 *   list show it, and only what the recording counted leaves usedSize. A power cut before the
 *   new slot is made leaves the same shortfall for the next mount. Loop recording from the head
 *   thus never stalls on a file removed behind the library's back.
 * - before a file (the recording, its sub file) is removed or renamed to a slot, its chain is
 *   compared with its length (DCF_CheckFileChain; where they disagree, again after a syncfs of the
 *   card). One that disagrees, which freeing or rewriting would find and turn a FAT card read-only
 *   for, is set aside instead: renamed to ".CHAIN.<name>" in its folder ("mv [<path>] to
 *   [<set-aside path>] ret [<result>]", in place of its "rm" line), where it stays out of the
 *   catalogue, never written or unlinked until the file system's check has mended it (DCF_Mount
 *   then removes it). The deletion goes on as if it were removed: 0, the record freed, its track
 *   and sub file dealt with, its size out of usedSize, and in a format-free category a new slot
 *   file made in its place as for a recording gone from the card. A failed set-aside rename's
 *   result (-1) keeps the record. Where the card's device cannot be read the file is handled as
 *   above.
 * On 0 the record is freed and fileCount lower by one: names looked up from it become invalid. */

/* The catalogued recording whose path equals path: the deletion's result; -1 when no record has
 * that path (after "g_QueueHead Empty!" for an empty list). */
DCF_API int DCF_DeleteFileByFileName(const char *path) DCF_NOEXCEPT;
/* The recording at idx of (db, cam) from the head or the tail: the deletion's result; -2 after
 * "g_QueueHead Empty!" for an empty list; -1 when idx finds no record. */
DCF_API int DCF_DeleteFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_DeleteFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;

/* ---- Protection ----
 * A protected recording's file has the owner-write bit clear (on a FAT card also the read-only
 * attribute), so the protection outlives the catalogue. Protect and release open the record's
 * path read-only with O_NOFOLLOW (a link there fails with ELOOP), change the file through the
 * descriptor (fchmod, checked with fstat; all three write bits where the owner bit alone does
 * not hold; and the read-only attribute through the FAT attribute ioctls where the driver offers
 * them), then write the card back (syncfs() of the card, then fsync() of the file: what was
 * written before the call reaches the card with the change, the folders of earlier deletions
 * with their FAT, which never gets there ahead of them; a recorder that does not sync each clip
 * pays for its unwritten clips there) and set the record's mode. Their results: 0 when done,
 * the card and the record both holding the asked state (the card keeping it after a remount), or
 * when the record already holds it (the file is then not looked at). A record whose mode was
 * never read (0: registered, size not yet updated) counts as protected, but its file is looked
 * at all the same: protecting it changes the file and stores its mode, so that the size update
 * keeps the protection (an event during the last clip). -2 after "g_QueueHead Empty!" for an
 * empty list;
 * -1 when idx finds no record, or from the failing call with errno set (ENOENT, ELOOP, EROFS,
 * EIO from the sync or an exFAT entry that cannot be read, EPERM when the bit or attribute did not
 * come out as asked), the file's mode and attribute put back as far as the card allows and the
 * record unchanged. A release that the card does not keep is refused: an exFAT card without the
 * attribute ioctls keeps the read-only attribute it read at its mount through any chmod, so there
 * the release is written back and the file's entry read from the card's block device (found
 * through /proc/self/mountinfo): 0 when its read-only attribute is gone (a file protected since the
 * card was mounted), else -1 with errno EROFS after "Can't UnProtect File [<path>]: the card
 * keeps it read-only". Where the entry cannot be read there (a device the recorder may not
 * read), a file that showed no protection to the mount or a size update before the library
 * protected it is released (0); any other gives -1 with errno EIO after "Can't UnProtect File
 * [<path>]: its entry on the card cannot be read". A refused release is put back and written
 * back, file and record staying protected (a power cut before that leaves the file released or
 * protected on the card); a card whose file system cannot be queried (fstatfs fails) refuses it
 * with that call's result, silently, the protection put back. */

/* Protects the recording at idx of (db, cam), counted from the head or the tail. */
DCF_API int DCF_ProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_ProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
/* Releases the recording at idx of (db, cam), counted from the head or the tail. */
DCF_API int DCF_UnProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_UnProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
/* 1 when the record at idx is protected (by its mode; the file is not consulted), else 0, also
 * when there is no such record or the list is empty (after "g_QueueHead Empty!"). */
DCF_API int DCF_IsProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_IsProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;

/* ---- Statistics ----
 * Read the table as it stands; 0 (NULL for the folder name) for an id out of range. */

/* The subFileEnable byte of (db, cam), as stored. */
DCF_API int DCF_IsSubFileEnable(int db, int cam) DCF_NOEXCEPT;
/* The folder name of category db, a library constant. */
DCF_API const char *DCF_GetDBFolderName(int db) DCF_NOEXCEPT;
/* The default share of category db in percent: 70, 10, 1, 0, 19 for Normal to Parking, whatever
 * the proportion field holds; 0 for any other id. */
DCF_API int64_t DCF_GetDBProportionByDB(int db) DCF_NOEXCEPT;
/* usedSize of both cameras of category db; and of every category, Share included. */
DCF_API uint64_t DCF_GetUsedSizeByDB(int db) DCF_NOEXCEPT;
DCF_API uint64_t DCF_GetUsedSize(void) DCF_NOEXCEPT;
/* fileCount of (db, cam); and of both cameras of category db. */
DCF_API int DCF_GetDBFileCnt(int db, int cam) DCF_NOEXCEPT;
DCF_API int DCF_GetDBFileCntByDB(int db) DCF_NOEXCEPT;
/* The formatFree byte of category db, as stored. */
DCF_API int DCF_IsDBFormatFree(int db) DCF_NOEXCEPT;
/* 1 when the slot list of (db, cam) is empty, else 0; and the slot list's length, counted. Both
 * give 0 after "DCF error : check app flow" for a category that is not format-free. */
DCF_API int DCF_IsDBFormatFreeEmpty(int db, int cam) DCF_NOEXCEPT;
DCF_API int DCF_GetDBFormatFreeReservedCnt(int db, int cam) DCF_NOEXCEPT;
/* The configured slot size (freeFileSize) of (db, cam). */
DCF_API uint64_t DCF_GetDBFormatFreeSize(int db, int cam) DCF_NOEXCEPT;
/* Prints the card's total and available space in MiB, then per category and camera the counters
 * and every record with its true sizes, up to the first empty list ("g_QueueHead Empty!").
 * "statfs3 fail" on standard error, and nothing else, when the card cannot be queried. */
DCF_API void DCF_DumpInfo(void) DCF_NOEXCEPT;

/* ---- GPS track files ----
 * The track of a video is /mnt/mmc/GPSdata/ and the video's file name with "mp4" replaced by
 * "TXT". db and cam are those whose folder holds the video. */

/* Creates the track of the video at videoPath, empty (an existing one is emptied), hidden where
 * the card holds the attribute (FAT) and visible otherwise, and leaves it open for reading and
 * writing in g_gpsnemafd, after closing any track still open there. Writes the line
 * "Output #0, txt, to  :<track path>" (the path empty when none can be formed); when the file
 * cannot be made (no track path in the GPS folder, a link at it, card full or read-only) also
 * "error: fopen <videoPath> failed", and g_gpsnemafd stays NULL. */
DCF_API void GpsCreateNemaFileName(int db, int cam, const char *videoPath) DCF_NOEXCEPT;
/* Closes g_gpsnemafd and sets it to NULL: 0 when none was open, else fclose's result. */
DCF_API int GpsCloseNemaFile(void) DCF_NOEXCEPT;
/* Removes the video's track, if it has one ("rm [ <track path>] ret [...]"). The deletions call
 * it for camera-0 recordings. */
DCF_API void GpsDeleteFileByVideoFileName(int db, int cam, const char *videoPath) DCF_NOEXCEPT;
/* Renames the track of info's video (info->path still in srcDb, cam its camera) to the prefix of
 * dstDb ("mv  <old> to <new>"), never over an existing file: -1 when the video has no track or
 * the new name is taken, else the rename's result. DCF_MoveLastFile calls it. */
DCF_API int GpsChangeFileNameByPrefix(const DCF_FileInfo *info, int srcDb, int dstDb,
                                      int cam) DCF_NOEXCEPT;
/* Renames the text file beside the old video (same folder, "mp4" replaced by "TXT") to the one
 * beside the new video ("mv <old> to <new>"): -1 when there is none, else the rename's result.
 * Tracks in the GPS folder are not such files; the library never calls it. */
DCF_API int GpsMoveLastFilebyVidoeFileName(const char *oldVideoPath,
                                           const char *newVideoPath) DCF_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* DCF_H */
