/* A C11 program that uses the public header the way a recorder does and links the library. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "DCF.h"

/* Nothing is mounted here, so both walks find empty lists and visited has to stay 0; each failed
   check ends the program with status 1. */
int main(void) {
    char path[DCF_PATH_LEN] = "/mnt/mmc/Normal/A/REC20240131-235959-1.mp4";
    DCF_FileInfo *record;
    DCF_FreeFile *slot;
    int visited = 0;

    if (DCF_Lock() != 0) return 1;
    TAILQ_FOREACH(record, &g_QueueHead[DCF_DB_NORMAL * DCF_CAM_NUM + 0], link) {
        visited += (record->mode & S_IWUSR) == 0;
    }
    TAILQ_FOREACH(slot, &g_QueueFormatFreeHead[DCF_DB_NORMAL * DCF_CAM_NUM + 0], link) {
        ++visited;
    }
    /* DCF_StrRep is given no buffer size; mp4 and TXT have equal length, so the result fits
       wherever the original did. */
    DCF_StrRep(path, "mp4", "TXT");
    if (DCF_UnLock() != 0) return 1;

    if (strcmp(path, "/mnt/mmc/Normal/A/REC20240131-235959-1.TXT") != 0) return 1;
    if (strcmp(g_sDB[DCF_DB_EVENT].prefix, "SOS") != 0) return 1;
    if (g_gpsnemafd != NULL || visited != 0) return 1;
    printf("C program linked against libdcf: ok\n");
    return 0;
}
