/*
 * libdcf: the catalogue of recordings on the memory card of a two-camera video recorder.
 *
 * One process-wide catalogue: the category table g_sDB, one list of recordings and one list of
 * slot files per (category, camera), element db * 2 + cam of g_QueueHead and
 * g_QueueFormatFreeHead. The library takes no lock of its own: an application that calls it
 * from several threads brackets every call, and every read of records or returned names, with
 * DCF_Lock() / DCF_UnLock().
 *
 * Compiles as C99/C11 and as C++; every name has C linkage.
 */
#ifndef DCF_H
#define DCF_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/queue.h>
#include <time.h>

/* time_t crosses this interface by value, and the library is built with a 64-bit time_t on every
 * target. A program compiled with another width would pass its moments in the wrong registers;
 * it is stopped here instead. On 32-bit glibc targets compile with -D_FILE_OFFSET_BITS=64
 * -D_TIME_BITS=64, as `pkg-config --cflags dcf` and the CMake package dcf::dcf do. */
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

/* Category ids: index into g_sDB. */
#define DCF_DB_NORMAL 0
#define DCF_DB_EVENT 1
#define DCF_DB_PHOTO 2
#define DCF_DB_SHARE 3
#define DCF_DB_PARKING 4
#define DCF_DB_NUM 5

/* Cameras per category: index 0 (folder "A") and 1 (folder "B"). */
#define DCF_CAM_NUM 2

/* Characters of every path buffer of a record, terminating NUL included. */
#define DCF_PATH_LEN 272

/* Where the card is mounted. */
#define DCF_ROOT "/mnt/mmc"

/* One entry of the category table. */
typedef struct DCF_DbInfo {
    const char *folderName;             /* folder under the card root */
    const char *prefix;                 /* three characters that start every file name */
    uint8_t formatFree;                 /* non-zero: preallocated slot files */
    const char *camName[DCF_CAM_NUM];   /* camera folder names */
    uint8_t subFileEnable[DCF_CAM_NUM]; /* non-zero: recordings may have a sub file in ".s_CAM" */
    int32_t nextIndex[DCF_CAM_NUM];     /* sequence number of the camera's next new name */
    int32_t fileCount[DCF_CAM_NUM];     /* records in the camera's file list */
    uint64_t usedSize[DCF_CAM_NUM];     /* bytes taken on the card by the camera's files */
    uint64_t freeFileSize[DCF_CAM_NUM]; /* bytes of one slot file */
    int32_t proportion;                 /* percent of the card filled with slot files */
    int32_t freeFileCount[DCF_CAM_NUM]; /* slot files of the camera */
} DCF_DbInfo;

/* One catalogued recording. A record whose mode has S_IWUSR (0x80) clear is protected. */
typedef struct DCF_FileInfo {
    char path[DCF_PATH_LEN];    /* full path of the recording */
    char subPath[DCF_PATH_LEN]; /* full path of its sub file, "" when none */
    int32_t index;              /* sequence number of the name */
    int32_t cam;                /* camera index of the list the record was made for */
    uint32_t timeKey;           /* packed date and time of the name */
    uint32_t size;              /* allocated bytes (st_blocks * 512), low 32 bits */
    uint32_t subSize;           /* allocated bytes of the sub file, 0 when none or unmeasured */
    uint32_t mode;              /* st_mode as last read or set; 0 until measured */
    TAILQ_ENTRY(DCF_FileInfo) link;
} DCF_FileInfo;

/* One preallocated slot file (".FREEn"). */
typedef struct DCF_FreeFile {
    char path[DCF_PATH_LEN];
    TAILQ_ENTRY(DCF_FreeFile) link;
} DCF_FreeFile;

typedef TAILQ_HEAD(DCF_FileQueue, DCF_FileInfo) DCF_FileQueue;
typedef TAILQ_HEAD(DCF_FreeQueue, DCF_FreeFile) DCF_FreeQueue;

/* ---- Exported data ---- */
DCF_API extern DCF_DbInfo g_sDB[DCF_DB_NUM];
DCF_API extern DCF_FileQueue g_QueueHead[DCF_DB_NUM * DCF_CAM_NUM];
DCF_API extern DCF_FreeQueue g_QueueFormatFreeHead[DCF_DB_NUM * DCF_CAM_NUM];
DCF_API extern pthread_mutex_t mtx;
DCF_API extern FILE *g_gpsnemafd; /* GPS track stream being written, NULL when none */

/* ---- Lock ---- */
DCF_API int DCF_Lock(void) DCF_NOEXCEPT;
DCF_API int DCF_UnLock(void) DCF_NOEXCEPT;

/* ---- String ---- */
DCF_API char *DCF_StrRep(char *buffer, const char *search, const char *replacement) DCF_NOEXCEPT;

/* ---- Card ---- */
DCF_API int DCF_Mount(int camNum) DCF_NOEXCEPT;
DCF_API int DCF_UnMount(void) DCF_NOEXCEPT;
DCF_API int _DCF_CreateGPSFolder(void) DCF_NOEXCEPT;
DCF_API int DCF_Format(int64_t totalSize, int camNum) DCF_NOEXCEPT;

/* ---- Naming ---- */
DCF_API int DCF_CreateFileName(int db, int cam, char *name, time_t moment,
                               const char *ext) DCF_NOEXCEPT;
DCF_API int DCF_CreatePhotoFileName(int db, int cam, char *name, time_t moment,
                                    const char *ext) DCF_NOEXCEPT;

/* ---- Registering ---- */
DCF_API void DCF_AddFile(int db, int cam, const char *path) DCF_NOEXCEPT;
DCF_API int DCF_CreateSubFileName(int db, int cam, char *name, time_t moment) DCF_NOEXCEPT;
DCF_API void DCF_UpdateFileSizeByName(int db, int cam, const char *path) DCF_NOEXCEPT;
DCF_API void DCF_UpdateSubFileSizeByName(int db, int cam, const char *subPath) DCF_NOEXCEPT;

/* ---- Event move ---- */
DCF_API void DCF_MoveLastFile(int srcDb, int dstDb, int camNum) DCF_NOEXCEPT;

/* ---- Lookups: pointers into records, valid until the record is deleted or released ---- */
DCF_API char *DCF_GetFileNameFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetFileNameFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetSubFileNameFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetSubFileNameFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API char *DCF_GetPairFileName(const char *path, int cam) DCF_NOEXCEPT;
DCF_API char *DCF_GetPairSubFileName(const char *path, int cam) DCF_NOEXCEPT;

/* ---- Deletion ---- */
DCF_API int DCF_DeleteFileByFileName(const char *path) DCF_NOEXCEPT;
DCF_API int DCF_DeleteFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_DeleteFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;

/* ---- Protection ---- */
DCF_API int DCF_ProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_ProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_UnProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_UnProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_IsProtectFileFromHeadByIdx(int db, int cam, int idx) DCF_NOEXCEPT;
DCF_API int DCF_IsProtectFileFromTailByIdx(int db, int cam, int idx) DCF_NOEXCEPT;

/* ---- Statistics ---- */
DCF_API int DCF_IsSubFileEnable(int db, int cam) DCF_NOEXCEPT;
DCF_API const char *DCF_GetDBFolderName(int db) DCF_NOEXCEPT;
DCF_API int64_t DCF_GetDBProportionByDB(int db) DCF_NOEXCEPT;
DCF_API uint64_t DCF_GetUsedSizeByDB(int db) DCF_NOEXCEPT;
DCF_API uint64_t DCF_GetUsedSize(void) DCF_NOEXCEPT;
DCF_API int DCF_GetDBFileCnt(int db, int cam) DCF_NOEXCEPT;
DCF_API int DCF_GetDBFileCntByDB(int db) DCF_NOEXCEPT;
DCF_API int DCF_IsDBFormatFree(int db) DCF_NOEXCEPT;
DCF_API int DCF_IsDBFormatFreeEmpty(int db, int cam) DCF_NOEXCEPT;
DCF_API int DCF_GetDBFormatFreeReservedCnt(int db, int cam) DCF_NOEXCEPT;
DCF_API uint64_t DCF_GetDBFormatFreeSize(int db, int cam) DCF_NOEXCEPT;
DCF_API void DCF_DumpInfo(void) DCF_NOEXCEPT;

/* ---- GPS track files ---- */
DCF_API void GpsCreateNemaFileName(int db, int cam, const char *videoPath) DCF_NOEXCEPT;
DCF_API int GpsCloseNemaFile(void) DCF_NOEXCEPT;
DCF_API void GpsDeleteFileByVideoFileName(int db, int cam, const char *videoPath) DCF_NOEXCEPT;
DCF_API int GpsChangeFileNameByPrefix(const DCF_FileInfo *info, int srcDb, int dstDb,
                                      int cam) DCF_NOEXCEPT;
DCF_API int GpsMoveLastFilebyVidoeFileName(const char *oldVideoPath,
                                           const char *newVideoPath) DCF_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* DCF_H */
