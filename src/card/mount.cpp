// The mount scan, the unmount and the GPS folder. The mount reads each camera folder of the mounted
// categories in one pass into its lists, then orders the recordings by sequence number. It writes
// to the card only to create a missing GPS folder, to remove stray "*~*.MP4" files, files set aside
// for their cluster chains, track files that no recording owns and what the file system's check
// left at the root holding nothing (on FAT32 and exFAT only where the chain test finds the file's
// chain sound and no other name on it: a removal after a power cut can free clusters that the FAT
// marks free or another name holds), to give a track the name of its video when the video moved
// category, and to finish an event move that a cut and the file system's check left as an emptied
// copy beside a whole one (card/event_twins.cpp). The look-only mount builds the same catalogue by
// the same code and writes nothing of its own: it creates, removes and renames nothing.
#include "card/mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DCF.h"
#include "card/debris.hpp"
#include "card/direct/cluster_chain.hpp"
#include "card/direct/direct_reading.hpp"
#include "card/event_twins.hpp"
#include "card/folder_keys.hpp"
#include "card/orphan_tracks.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/record.hpp"
#include "catalogue/slot_numbers.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// Leftovers that the recorder leaves behind in camera folders; removed at every mount.
constexpr const char *kStrayPattern = "*~*.MP4";
constexpr char kStraySuffix[] = ".MP4";
constexpr std::size_t kStraySuffixLen = sizeof(kStraySuffix) - 1;
constexpr std::size_t kGpsPathLen = 64;

// A stray file met during the folder pass, removed once the camera's scan has completed.
struct StrayFile {
    StrayFile *next;
    char path[DCF_PATH_LEN];
};

// The strays of one camera folder, in the order the directory gave them, and whether its file
// system lets them be removed (mayRemoveCutDebris).
struct Strays {
    StrayFile *first = nullptr;
    StrayFile **last = &first;
    bool removable = false;
};

// Remembers path for removal; without memory the file simply stays until the next mount.
void remember(Strays &strays, const char *path) {
    void *block = sys.malloc(sizeof(StrayFile));
    if (block == nullptr) return;
    auto *stray = static_cast<StrayFile *>(block);
    stray->next = nullptr;
    std::memcpy(stray->path, path, std::strlen(path) + 1);
    *strays.last = stray;
    strays.last = &stray->next;
}

// Frees the chain; the files stay on the card for the next mount.
void forgetStrays(Strays &strays) {
    for (StrayFile *s = strays.first; s != nullptr;) {
        StrayFile *next = s->next;
        sys.free(s);
        s = next;
    }
    strays = Strays{};
}

// Removes each stray that may be reclaimed, in the order met, then frees the chain. Failures are
// of no concern: a file that stays is met again by the next mount.
void removeStrays(Strays &strays) {
    DebrisReclaim reclaim;
    for (StrayFile *s = strays.first; s != nullptr; s = s->next) {
        if (reclaim.mayReclaim(s->path, strays.removable)) sys.unlink(s->path);
    }
    forgetStrays(strays);
}

bool existsOnCard(const char *path) {
    return presenceOf(path) == Presence::Present;
}

// True when folder, and every folder above it below the root, is no symbolic link: records
// made from what it holds are later removed, renamed and changed in mode by their paths.
bool folderStaysOnCard(const char *folder) {
    char inside[DCF_PATH_LEN];
    return formatPath(inside, "%s/", folder) && foldersStayOnCard(inside);
}

// Creates root/GPSdata (mode 0700); 0, or -1 after "create GPS DB fail" on any failure.
int createGpsFolder() {
    char path[kGpsPathLen];
    if (!gpsFolderPath(path)) {
        errno = ENAMETOOLONG;
    } else if (sys.mkdir(path, 0700) == 0) {
        return 0;
    }
    sayFailure("create GPS DB fail");
    return -1;
}

// What a mount may do on the card: DCF_Mount its clean-ups, the look-only mount nothing at all.
enum class CardWrites { Allowed, None };

// True when the GPS folder exists or could be created; a look-only mount takes a missing one as
// it is, without tracks. A card that cannot tell whether it is there gets no attempt to make it.
bool gpsFolderReady(CardWrites writes) {
    char path[kGpsPathLen];
    Presence folder = gpsFolderPath(path) ? presenceOf(path) : Presence::Absent;
    if (folder == Presence::Unknown) return false;
    if (folder == Presence::Absent) {
        if (writes == CardWrites::None) return true;
        if (createGpsFolder() < 0) return false;
    }
    setGpsFolderOnCard(folderStaysOnCard(path));
    return true;
}

// True when the card carries what the category's flags call for at camera cam: the marker of
// its mode and, where sub files are kept, the sub folder, itself no link off the card.
bool layoutPresent(int db, int cam) {
    char path[DCF_PATH_LEN];
    if (!markerPath(path, db) || !existsOnCard(path)) return false;
    if (entry(db).subFileEnable[cam] == 0) return true;
    return subFolderPath(path, db, cam) && existsOnCard(path) && folderStaysOnCard(path);
}

// Appends a slot record; it counts the configured slot size, not what the file really holds.
void addSlot(int db, int cam, const char *path) {
    auto *slot = newRecord<DCF_FreeFile>();
    if (slot == nullptr) return;
    std::memcpy(slot->path, path, std::strlen(path) + 1);
    appendSlot(db, cam, slot);
    DCF_DbInfo &e = entry(db);
    e.usedSize[cam] += e.freeFileSize[cam];
    ++e.freeFileCount[cam];
}

// What one mount call carries from folder to folder: what it may write, the card read directly,
// the keys of the recordings of each (category, camera) for as long as a clip found under its
// Event name and under another category's after a cut inside an event move may be among them,
// whether each camera of Event was read and on a card where two names of a clip share a chain,
// the twins met, and the tracks of the GPS folder, owned by the videos met.
struct MountScan {
    CardWrites writes;
    DirectReading card;
    FolderKeys keys[DCF_DB_NUM][DCF_CAM_NUM];
    bool eventRead[DCF_CAM_NUM];
    bool eventChained[DCF_CAM_NUM];
    EventTwins twins;
    GpsTracks tracks;
};

// The folder being read: its open descriptor, its path, whether its recordings went into the
// list in sequence order so far, the keys of its recordings and whether every one is kept (else
// only once the folder is out of order), whether its file system keeps two names of a file as
// two entries on one chain (FAT32, exFAT) rather than links of one inode, the card read directly
// for their status (null: the status calls alone), and the mount it belongs to.
struct Folder {
    int fd;
    char path[DCF_PATH_LEN];
    std::size_t pathLen;
    bool ordered;
    FolderKeys &keys;
    bool everyKey;
    bool chained;
    DirectReading *card;
    MountScan &scan;
};

// The status of name in the open folder folderFd, as fstatat gives it, from card where it is
// given: 0, or -1 with errno.
int statusIn(DirectReading *card, int folderFd, const char *name, struct stat &st) {
    if (card == nullptr) return sys.fstatat(folderFd, name, &st, 0);
    return card->statusOf(folderFd, name, st);
}

// Puts a record where the order by sequence number needs no search: behind the last record when
// its number is not below the last one, before the first when it is below the first one. Any
// other record is appended and the list is ordered once the folder has been read. Names met in
// ascending or in descending order thus cost one comparison each.
void place(DCF_FileQueue &list, DCF_FileInfo *record, bool &ordered) {
    const DCF_FileInfo *last = lastOf(list);
    if (last == nullptr || record->index >= last->index) {
        append(list, record);
    } else if (record->index < firstOf(list)->index) {
        insertHead(list, record);
    } else {
        append(list, record);
        ordered = false;
    }
}

// True for the categories whose videos an event move can leave under two names: not Event
// itself, not Photo (a photo takes the time and its own number beside a video of that second,
// and Event lists no photo), and no format-free one (the move refuses them).
bool mayHoldEventTwins(int db) {
    return db != DCF_DB_EVENT && db != kPhoto && !entry(db).formatFree;
}

// True for the categories whose keys are sought for Event twins: Event's own, and those that
// may hold twins.
bool keepsEveryKey(int db) {
    return db == DCF_DB_EVENT || mayHoldEventTwins(db);
}

// Keeps the key of a record just placed in the folder's list: always where every key is kept,
// otherwise from the first record out of order on, for the sort (the records before it then
// from the list, which holds them in the order they were read).
void keepKey(Folder &folder, DCF_FileQueue &list, DCF_FileInfo *record, bool wasOrdered,
             uint64_t file) {
    if (folder.everyKey || !wasOrdered) {
        folder.keys.add(record, file);
    } else if (!folder.ordered) {
        for (DCF_FileInfo *r = firstOf(list); r != nullptr; r = nextOf(r)) {
            folder.keys.add(r, kUnknownFile);
        }
    }
}

// What tells the file of the recording name (its status st) from another's, where its key may
// meet an Event twin's: the first cluster in its entry on FAT32 and exFAT, where the card is
// read directly, else its inode.
uint64_t fileOf(const Folder &folder, const char *name, const struct stat &st) {
    if (!folder.everyKey) return kUnknownFile;
    if (!folder.chained) return st.st_ino;
    uint32_t cluster = 0;
    return folder.card != nullptr && folder.card->firstClusterOf(name, cluster) ? cluster
                                                                                : kUnknownFile;
}

// Settles the Event twins of the list of (db, cam): the recordings that an Event recording of
// the same camera, time and number may hold under its Event name, the old name of a move cut
// short (EventTwins::meet). An old name left out stays on the card, out of the catalogue: where
// it shares the event's clusters, removing it would free them. nextIndex keeps counting it. A
// key that could not be kept for want of memory finds no twin, and such a clip is listed twice.
void leaveOutEventTwins(int db, int cam, MountScan &scan) {
    bool chained = scan.eventChained[cam];
    scan.keys[db][cam].takeShared(scan.keys[DCF_DB_EVENT][cam],
                                  [&](const KeyedClip &other, const KeyedClip &event) {
                                      scan.twins.meet(db, cam, other, event, chained);
                                  });
}

// Once (db, cam) is read: the Event twins of its list are left out as soon as Event's camera
// cam was read, those of a list read before it once Event's is. The keys are held only as long
// as they may still be needed.
void settleEventTwins(int db, int cam, MountScan &scan) {
    if (db == DCF_DB_EVENT) {
        scan.eventRead[cam] = true;
        for (int other : kCardCategories) {
            if (other != DCF_DB_EVENT && mayHoldEventTwins(other))
                leaveOutEventTwins(other, cam, scan);
        }
    } else if (mayHoldEventTwins(db) && scan.eventRead[cam]) {
        leaveOutEventTwins(db, cam, scan);
    } else if (!keepsEveryKey(db)) {
        scan.keys[db][cam].clear();
    }
}

// Fills the record from the status of its name; false when the name holds no recording file.
bool takeStatus(DCF_FileInfo &record, const struct stat &st) {
    if (!holdsRecording(st)) return false;
    takeMode(record, st.st_mode);
    setSize(record, allocatedBytes(st));
    return true;
}

// Lists the recording name at path (in the open folder), unless it holds no recording file; false
// when its status cannot be read.
bool addRecording(int db, int cam, Folder &folder, const struct dirent &d, const char *path,
                  const ParsedName &parsed) {
    const char *name = d.d_name;
    auto *record = newRecord<DCF_FileInfo>();
    if (record == nullptr) {
        setCameraListComplete(db, cam, false);
        return true;
    }
    std::memcpy(record->path, path, std::strlen(path) + 1);
    record->index = parsed.index;
    record->cam = cam;
    record->timeKey = packTime(parsed);
    struct stat st;
    if (statusIn(folder.card, folder.fd, name, st) != 0) {
        reportStatFailure(name);
        freeRecord(record);
        return false;
    }
    if (!takeStatus(*record, st)) {
        freeRecord(record);
        return true;
    }
    DCF_DbInfo &e = entry(db);
    if (record->index >= e.nextIndex[cam]) e.nextIndex[cam] = numberAfter(record->index);
    folder.scan.tracks.noteVideo(db, record->index, record->timeKey);
    bool wasOrdered = folder.ordered;
    place(fileList(db, cam), record, folder.ordered);
    keepKey(folder, fileList(db, cam), record, wasOrdered, fileOf(folder, name, st));
    ++e.fileCount[cam];
    e.usedSize[cam] += sizeOf(*record);
    return true;
}

// True for a leftover name: "*~*.MP4" as the shell matches it. The suffix test spares the
// pattern match for every other name.
bool isStray(const char *name) {
    std::size_t len = std::strlen(name);
    return len >= kStraySuffixLen &&
           std::memcmp(name + len - kStraySuffixLen, kStraySuffix, kStraySuffixLen) == 0 &&
           fnmatch(kStrayPattern, name, FNM_PERIOD) == 0;
}

// Sorts one directory entry into slot list, file list or strays, or leaves it out. False only
// when a recording's status cannot be read.
bool takeEntry(int db, int cam, Folder &folder, const struct dirent &d, Strays &strays) {
    const char *name = d.d_name;
    char path[DCF_PATH_LEN];
    if (!joinPath(path, folder.path, folder.pathLen, name)) return true;  // no record could hold it
    if ((db != kPhoto && isStray(name)) || isSetAsideName(name)) {
        remember(strays, path);
        return true;
    }
    if (entry(db).formatFree && std::strncmp(name, kSlotPrefix, kSlotPrefixLen) == 0) {
        addSlot(db, cam, path);
        return true;
    }
    ParsedName parsed;
    if (!isRecordingName(db, name, parsed)) return true;
    return addRecording(db, cam, folder, d, path, parsed);
}

// The next entry of dir into d, null at the end of the folder; false when reading failed, which
// would otherwise look like the end and leave the rest of the folder out of the catalogue.
bool nextEntry(DIR *dir, struct dirent *&d) {
    errno = 0;
    d = sys.readdir(dir);
    return d != nullptr || errno == 0;
}

// Reads the camera folder in one pass and orders its recordings: ascending sequence numbers, of
// equal numbers the one read later behind. The status comes from card where it is given. False
// when the folder cannot be opened or read or a recording's status cannot be read; the folder
// is closed either way.
bool readCameraFolder(int db, int cam, Strays &strays, DirectReading *card, MountScan &scan) {
    Folder folder{.fd = -1,
                  .path = {},
                  .pathLen = 0,
                  .ordered = true,
                  .keys = scan.keys[db][cam],
                  .everyKey = keepsEveryKey(db),
                  .chained = false,
                  .card = card,
                  .scan = scan};
    if (!cameraFolderPath(folder.path, db, cam) || !folderStaysOnCard(folder.path)) return false;
    DIR *dir = sys.opendir(folder.path);
    if (dir == nullptr) return false;
    folder.fd = dirfd(dir);
    folder.pathLen = std::strlen(folder.path);
    // Where debris may not be removed (FAT32, exFAT, a card that cannot tell), two names of a
    // clip are two entries on one chain.
    folder.chained = folder.everyKey && !mayRemoveCutDebris(folder.fd);
    if (db == DCF_DB_EVENT) scan.eventChained[cam] = folder.chained;
    if (card != nullptr) card->beginFolder(folder.path, folder.fd, DirectReading::Names::Listed);
    bool ok = true;
    struct dirent *d = nullptr;
    while ((ok = nextEntry(dir, d)) && d != nullptr) {
        if (!takeEntry(db, cam, folder, *d, strays)) {
            ok = false;
            break;
        }
    }
    if (strays.first != nullptr) strays.removable = mayRemoveCutDebris(folder.fd);
    sys.closedir(dir);
    if (ok && !folder.ordered) folder.keys.sortList(fileList(db, cam));
    return ok;
}

// Fetches ahead what the sub-file pass reads and writes of a record: it visits the records in
// list order, long after the folder was read, and after a folder read out of order that is no
// order in memory. One status call between two records gives each fetch its time.
void fetchForSubFile(const DCF_FileInfo *record) {
    __builtin_prefetch(record->path);
    __builtin_prefetch(record->subPath, 1);
    __builtin_prefetch(&record->link, 1);
    __builtin_prefetch(&blockOf(*record).subSize, 1);
}

// Pairs every recording with its sub file, looked up once, from card where it is given. False
// when an existing sub file's status cannot be read.
bool measureSubFiles(int db, int cam, DirectReading *card) {
    DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        zeroCounters(db, cam);
        return true;
    }
    DCF_DbInfo &e = entry(db);
    char folder[DCF_PATH_LEN];
    if (!subFolderPath(folder, db, cam)) return true;  // no sub file can have a path there
    std::size_t folderLen = std::strlen(folder);
    // Looked up relative to the open sub folder, each name once.
    int folderFd = sys.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folderFd >= 0 && card != nullptr) {
        card->beginFolder(folder, folderFd, DirectReading::Names::Sought);
    }
    bool ok = true;
    for (DCF_FileInfo *r = firstOf(list); r != nullptr; r = nextOf(r)) {
        if (const DCF_FileInfo *next = nextOf(r)) fetchForSubFile(next);
        const char *name = std::strrchr(r->path, '/') + 1;
        char sub[DCF_PATH_LEN];
        if (!joinPath(sub, folder, folderLen, name)) continue;  // no sub file can have that path
        struct stat st;
        int ret = folderFd >= 0 ? statusIn(card, folderFd, name, st) : sys.stat(sub, &st);
        if (ret != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            reportStatFailure(sub);
            ok = false;
            break;
        }
        if (!holdsRecording(st)) continue;  // anything else at the sub path is no sub file
        std::memcpy(r->subPath, sub, std::strlen(sub) + 1);
        setSubSize(*r, allocatedBytes(st));
        e.usedSize[cam] += subSizeOf(*r);
    }
    if (folderFd >= 0) sys.close(folderFd);
    return ok;
}

// Builds the lists and counters of (db, cam) from its camera folder and, where writes are
// allowed, removes its strays. False on any failure; the caller then releases the whole
// catalogue.
bool scanCamera(int db, int cam, MountScan &scan) {
    DCF_DbInfo &e = entry(db);
    releasePair(db, cam);  // a catalogue still held must not leak
    initList(fileList(db, cam));
    if (e.formatFree) {
        initList(slotList(db, cam));
        if (e.subFileEnable[cam]) sayLine("DCF Not Support! Check DCF");
    }
    if (!layoutPresent(db, cam) || !gpsFolderReady(scan.writes)) return false;
    zeroCounters(db, cam);
    setCameraListComplete(db, cam, true);
    Strays strays;
    DirectReading *direct = &scan.card;
    if (!readCameraFolder(db, cam, strays, direct, scan)) {
        forgetStrays(strays);
        return false;
    }
    settleEventTwins(db, cam, scan);
    if (e.subFileEnable[cam] && !measureSubFiles(db, cam, direct)) {
        forgetStrays(strays);
        return false;
    }
    // Removed only now, after the folder was closed: a crash in between leaves the strays for
    // the next mount, which removes them again. A stray is the short name of a clip whose
    // rename a cut left half written, so where a removal frees clusters it stays unless its
    // chain is its own.
    if (scan.writes == CardWrites::Allowed) {
        removeStrays(strays);
    } else {
        forgetStrays(strays);
    }
    setCameraFolderOnCard(db, cam, true);
    return true;
}

// 0 when every scanned camera folder was read; -1 after any failure, nothing then held. Writes
// to the card only where writes are allowed.
int mount(int camNum, CardWrites writes) {
    int cams = camNum < DCF_CAM_NUM ? camNum : DCF_CAM_NUM;
    MountScan scan{.writes = writes,
                   .card = {},
                   .keys = {},
                   .eventRead = {},
                   .eventChained = {},
                   .twins = {},
                   .tracks = {}};
    noteCardFileSystem();
    if (writes == CardWrites::Allowed) scan.tracks.read();
    if (writes == CardWrites::None) scan.card.writeNothing();
    for (int db : kCardCategories) {
        for (int cam = 0; cam < cams; ++cam) {
            if (!scanCamera(db, cam, scan)) {
                releaseCatalogue();
                return -1;
            }
        }
    }
    scan.twins.settle(writes == CardWrites::Allowed ? &scan.card : nullptr, cams);
    scan.tracks.settle(cams);
    if (writes == CardWrites::Allowed) reclaimEmptyCheckLeftovers();
    return 0;
}

}  // namespace

void releasePair(int db, int cam) {
    if (entry(db).formatFree) releaseList(slotList(db, cam));
    forgetSlotNumbers(db, cam);
    releaseList(fileList(db, cam));
    zeroCounters(db, cam);
    setCameraFolderOnCard(db, cam, false);
    setCameraListComplete(db, cam, false);
}

void releaseCatalogue() {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) releasePair(db, cam);
    }
    setGpsFolderOnCard(false);
    setCardFileSystem(CardFileSystem::Unknown);
}

}  // namespace dcf

// Scans cameras 0..camNum-1 (at most two) of every mounted category; 0, or -1 with the
// catalogue released.
extern "C" DCF_API int DCF_Mount(int camNum) noexcept {
    return dcf::mount(camNum, dcf::CardWrites::Allowed);
}

// DCF_Mount's catalogue, results and lines, without a single write to the card.
extern "C" DCF_API int DCF_MountReadOnly(int camNum) noexcept {
    return dcf::mount(camNum, dcf::CardWrites::None);
}

// Frees every record of all ten pairs and zeroes their counters; always 0.
extern "C" DCF_API int DCF_UnMount(void) noexcept {
    dcf::releaseCatalogue();
    return 0;
}

// Creates the card's GPS folder; 0, or -1 (also when it exists) after "create GPS DB fail".
extern "C" DCF_API int _DCF_CreateGPSFolder(void) noexcept {
    return dcf::createGpsFolder();
}
