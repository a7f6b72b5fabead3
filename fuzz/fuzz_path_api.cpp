// Every exported function that takes a path (or a string that ends up in one), on a small
// catalogue, with arbitrary paths. The card holds links that point out of it (recordings, slot
// and track files, and the Share folder). After each call:
// nothing outside /mnt/mmc changed, the catalogue keeps its invariants, and a path that names no
// record changed neither the catalogue nor the card. Each round starts from a fresh card.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common.hpp"
#include "platform/sys.hpp"

namespace {

using fuzz::Catalogue;
using fuzz::Tree;

// State of the tree outside the card, taken once at start-up and never refreshed, so every input
// is held against the same baseline.
Tree g_outside;
long g_live = 0;  // records allocated and not yet freed

// Only successful allocations count, so a failed one, which has no matching free, leaves the
// balance intact.
void *countingMalloc(std::size_t n) {
    void *p = std::malloc(n);
    if (p) ++g_live;
    return p;
}
// Freeing NULL is legal and does nothing, so it must not lower the count.
void countingFree(void *p) {
    if (p) --g_live;
    std::free(p);
}

constexpr std::time_t kMoment = 1704110400;  // 2024-01-01 12:00:00 UTC

// The non-empty files all hold different text, so a file lost to an overwrite cannot hide behind
// another with equal content. Names, times and numbers are chosen so that both cameras share
// seconds (120000 and 120100) and have pairs to find.
void buildCard() {
    using fuzz::writeFile;
    fuzz::freshCard();
    fuzz::layOut();
    auto link = [](const char *target, const std::string &rel) {
        if (symlink(target, fuzz::card(rel).c_str()) != 0) fuzz::die(rel.c_str());
    };
    writeFile("Normal/A/REC20240101-120000-1.mp4", "normal a 1");
    writeFile("Normal/A/REC20240101-120100-2.mp4", "normal a 2");
    // Number 3 is the highest in Normal/A, so this link becomes the tail record, the one that
    // positional calls from the tail and the event move act on first.
    link("/mnt/outside/victim.mp4", "Normal/A/REC20240101-120200-3.mp4");
    writeFile("Normal/.s_A/REC20240101-120000-1.mp4", "sub a 1");
    writeFile("Normal/B/REC20240101-120000-1.mp4", "normal b 1");
    // Mode 0444 leaves the owner-write bit clear, so the mount catalogues this recording as
    // protected.
    writeFile("Normal/B/REC20240101-120100-2.mp4", "normal b 2 protected", 0444);
    writeFile("Normal/.s_B/REC20240101-120100-2.mp4", "sub b 2");
    writeFile("Event/A/SOS20240101-110000-4.mp4", "event a 4");
    link("/mnt/outside/dir/REC20240101-120000-1.mp4", "Event/B/SOS20240101-110000-4.mp4");
    writeFile("Photo/A/IMG20240101-120000-0.jpg", "photo");
    writeFile("Parking/A/.FREE0", "");
    writeFile("Parking/A/.FREE1", "");
    writeFile("Parking/A/PAR20240101-130000-2.mp4", "parking a 2");
    writeFile("Parking/B/.FREE0", "");
    link("/mnt/outside/dir/.FREE0", "Parking/B/.FREE1");
    writeFile("GPSdata/REC20240101-120000-1.TXT", "gps 1");
    writeFile("GPSdata/REC20240101-120100-2.TXT", "gps 2");
    link("/mnt/outside/track.TXT", "GPSdata/REC20240101-120200-3.TXT");
    link("/mnt/outside/dir/REC20240101-120000-1.TXT", "GPSdata/SOS20240101-110000-4.TXT");
    // Share is never mounted, so a link there does not stop the mount; paths below it must
    // still never reach the folder it leads to.
    link("/mnt/outside/dir", "Share");
}

// Keys that differ between two trees.
std::vector<std::string> changed(const Tree &a, const Tree &b) {
    std::vector<std::string> keys;
    // A rename yields two keys: the old name, missing from b, and the new one, found by the second
    // loop. The checks on the number of changed keys rely on this.
    for (const auto &[k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || !(it->second == v)) keys.push_back(k);
    }
    // Only absence matters here; keys in both trees with different nodes were taken above, so no
    // key is listed twice.
    for (const auto &[k, v] : b) {
        if (!a.count(k)) keys.push_back(k);
    }
    return keys;
}

// Direct children only. "GPSdata/x.TXT" is under "GPSdata", as no slash follows from position 8
// on; "Normal/A/x.mp4" is not under "Normal", because of the slash after "A".
bool under(const std::string &key, const std::string &folder) {
    return key.rfind(folder + "/", 0) == 0 && key.find('/', folder.size() + 1) == std::string::npos;
}

// Renames only: the same nodes, under other names.
bool sameNodes(const Tree &a, const Tree &b) {
    // Drops the names and sorts what is left, so two trees compare equal when they hold the same
    // nodes whatever these are called. A rename over an existing file loses a node and is caught.
    auto values = [](const Tree &t) {
        std::vector<std::string> v;
        for (const auto &[k, n] : t) {
            v.push_back(std::to_string(n.mode) + ":" + std::to_string(n.size) + ":" + n.data);
        }
        std::sort(v.begin(), v.end());
        return v;
    };
    return values(a) == values(b);
}

// Turns a full path into a key of the snapshot trees; 9 is the length of "/mnt/mmc/". Other
// strings come back unchanged.
std::string rel(const char *path) {
    std::string p = path;
    return p.rfind("/mnt/mmc/", 0) == 0 ? p.substr(9) : p;
}

// The record that the library's own rules find for a path given to the deletion by name.
const DCF_FileInfo *namedRecord(const char *path, int &db, int &cam) {
    // Matches on folder and sequence number alone, so a path with another date but the same number
    // finds the record too. The caller therefore only limits what may change and does not demand
    // that the deletion took place. db and cam are meaningful only when a record is returned.
    dcf::SplitPath sp{};
    dcf::ParsedName pn{};
    if (!dcf::splitPath(path, sp) || !dcf::parseName(sp.file, pn)) return nullptr;
    db = dcf::findDb(sp.category);
    if (db < 0) return nullptr;
    cam = dcf::findCam(db, sp.camera);
    if (cam < 0) return nullptr;
    // Lists lie at db * 2 + cam: Normal B is element 1, Parking A element 8.
    for (DCF_FileInfo *r = g_QueueHead[db * 2 + cam].tqh_first; r; r = r->link.tqe_next) {
        if (r->index == pn.index) return r;
    }
    return nullptr;
}

// Compares addresses, not text: a look-up must return a pointer to the start of a live record's
// own buffer, so a copy or a stale pointer fails even if its characters match.
bool isRecordString(const char *p, bool sub) {
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        for (DCF_FileInfo *r = g_QueueHead[i].tqh_first; r; r = r->link.tqe_next) {
            if (p == (sub ? r->subPath : r->path)) return true;
        }
    }
    return false;
}

// Lists other than `keep` are as before.
void checkOtherLists(const Catalogue &a, const Catalogue &b, int keep) {
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        if (i == keep) continue;
        FUZZ_CHECK(a.files[i] == b.files[i] && a.slots[i] == b.slots[i], "list %d changed", i);
    }
}

// Five valid categories, Parking twice to weight the slot-file code, and one id just outside each
// end of the table (-1 and 5).
int pickDb(uint8_t b) {
    static const int ids[] = {0, 1, 2, 3, 4, 4, -1, 5};
    return ids[b % 8];
}
// Two of the six entries, 2 and -1, are out of range, so about a third of the inputs test the
// refusal of a bad camera.
int pickCam(uint8_t b) {
    static const int ids[] = {0, 1, 0, 1, 2, -1};
    return ids[b % 6];
}

// Without a prefix, few arbitrary strings would get past the root and folder checks; the empty
// entry keeps the fully arbitrary path.
const char *const kPrefixes[] = {"",
                                 "/mnt/mmc/",
                                 "/mnt/mmc/Normal/A/",
                                 "/mnt/mmc/Normal/B/",
                                 "/mnt/mmc/Event/A/",
                                 "/mnt/mmc/Parking/A/",
                                 "/mnt/mmc/GPSdata/",
                                 "/mnt/mmc/Event/B/"};

// The event move considers the cameras that the latest Normal names recorded, so both are named
// here and the names thrown away. The moment is 14:00:00, a second no fixture file bears, and
// Normal has no slot files that naming could rename.
void setCamMask() {
    char name[DCF_PATH_LEN];
    DCF_CreateFileName(DCF_DB_NORMAL, 0, name, kMoment + 7200, "mp4");
    DCF_CreateFileName(DCF_DB_NORMAL, 1, name, kMoment + 7200, "mp4");
}

// Needs a freshly mounted fixture card. The low digit of op in base 12 picks the call; extra
// carries five bits, 0 to 31, which the cases split up as they need.
void run(uint8_t op, int db, int cam, uint8_t extra, const std::string &path,
         const std::string &path2) {
    const char *p = path.c_str();
    // Both states must be taken before the call, since the cases judge it by the difference.
    Tree card0 = fuzz::snapshot(DCF_ROOT);
    Catalogue cat0 = fuzz::catalogue();

    switch (op % 12) {
        case 0: {  // deletion by path
            int tdb = -1, tcam = -1;
            const DCF_FileInfo *target = namedRecord(p, tdb, tcam);
            // Copied now because a successful deletion frees the record that target points to.
            std::string tpath = target ? target->path : "";
            std::string tsub = target ? target->subPath : "";
            DCF_DeleteFileByFileName(p);
            Tree card1 = fuzz::snapshot(DCF_ROOT);
            Catalogue cat1 = fuzz::catalogue();
            if (!target) {
                FUZZ_CHECK(cat0 == cat1, "deletion of %s named no record, catalogue changed", p);
                FUZZ_CHECK(card0 == card1, "deletion of %s named no record, card changed:%s", p,
                           fuzz::describe(card0, card1).c_str());
                break;
            }
            checkOtherLists(cat0, cat1, tdb * 2 + tcam);
            std::string folder = rel(tpath.c_str());
            // Cuts the key to its camera folder: "Parking/A/PAR20240101-130000-2.mp4" gives
            // "Parking/A".
            folder = folder.substr(0, folder.rfind('/'));
            for (const std::string &k : changed(card0, card1)) {
                // Besides the recording, its sub file and GPS tracks, a slot file may appear in
                // the same camera folder. With two slots already there, deleting the Parking/A
                // recording turns it into ".FREE2".
                bool allowed = k == rel(tpath.c_str()) || k == rel(tsub.c_str()) ||
                               under(k, "GPSdata") ||
                               (under(k, folder) && k.rfind(folder + "/.FREE", 0) == 0);
                FUZZ_CHECK(allowed, "deletion of %s (record %s) changed %s", p, tpath.c_str(),
                           k.c_str());
            }
            break;
        }
        case 1:
        case 2: {  // size updates
            bool sub = op % 12 == 2;
            if (sub) {
                DCF_UpdateSubFileSizeByName(db, cam, p);
            } else {
                DCF_UpdateFileSizeByName(db, cam, p);
            }
            Catalogue cat1 = fuzz::catalogue();
            FUZZ_CHECK(card0 == fuzz::snapshot(DCF_ROOT), "size update changed the card");
            bool names = false;
            // The range test guards the index into cat0.files; for a bad id names stays false, and
            // the call must have changed nothing.
            if (db >= 0 && db < DCF_DB_NUM && cam >= 0 && cam < DCF_CAM_NUM) {
                for (const auto &r : cat0.files[db * 2 + cam]) {
                    names = names || (sub ? r.subPath : r.path) == path;
                }
            }
            if (!names) {
                FUZZ_CHECK(cat0 == cat1, "size update of %s (no record) changed the catalogue", p);
            } else {
                checkOtherLists(cat0, cat1, db * 2 + cam);
                const auto &a = cat0.files[db * 2 + cam];
                const auto &b = cat1.files[db * 2 + cam];
                FUZZ_CHECK(a.size() == b.size(), "size update changed the list length");
                for (std::size_t i = 0; i < a.size(); ++i) {
                    // Sizes and modes are left out, as they are what the call updates; the fields
                    // that identify a record must stay.
                    FUZZ_CHECK(a[i].path == b[i].path && a[i].subPath == b[i].subPath &&
                                   a[i].index == b[i].index && a[i].timeKey == b[i].timeKey,
                               "size update rewrote a record");
                }
            }
            break;
        }
        case 3: {
            char *got = DCF_GetPairFileName(p, cam);
            // A path already in the asked camera's folder comes back as the caller's own pointer,
            // hence got == p. The sub-file look-up has no such case.
            FUZZ_CHECK(!got || got == p || isRecordString(got, false), "pair name %p", got);
            FUZZ_CHECK(cat0 == fuzz::catalogue() && card0 == fuzz::snapshot(DCF_ROOT),
                       "pair look-up changed something");
            break;
        }
        case 4: {
            char *got = DCF_GetPairSubFileName(p, cam);
            FUZZ_CHECK(!got || isRecordString(got, true), "pair sub name %p", got);
            FUZZ_CHECK(cat0 == fuzz::catalogue() && card0 == fuzz::snapshot(DCF_ROOT),
                       "pair look-up changed something");
            break;
        }
        case 5: {  // a new track file: only ever a plain file in the GPS folder
            GpsCreateNemaFileName(db, cam, p);
            // The stream is NULL when the library refused the name. The text makes a write through
            // a link show up as a change outside the card.
            if (g_gpsnemafd) std::fputs("$GPRMC\n", g_gpsnemafd);
            // Closing flushes the text, which must be in the file before the snapshot is taken.
            GpsCloseNemaFile();
            Tree card1 = fuzz::snapshot(DCF_ROOT);
            for (const std::string &k : changed(card0, card1)) {
                // count comes first so that operator[] is not used on a missing key, which would
                // insert an empty node.
                FUZZ_CHECK(under(k, "GPSdata") && card1.count(k) && S_ISREG(card1[k].mode),
                           "track of %s changed %s", p, k.c_str());
            }
            FUZZ_CHECK(cat0 == fuzz::catalogue(), "track creation changed the catalogue");
            break;
        }
        case 6: {
            GpsDeleteFileByVideoFileName(db, cam, p);
            Tree card1 = fuzz::snapshot(DCF_ROOT);
            for (const std::string &k : changed(card0, card1)) {
                // Every changed key must be absent afterwards: tracks may vanish, but none may be
                // created or rewritten.
                FUZZ_CHECK(under(k, "GPSdata") && !card1.count(k), "track removal of %s: %s", p,
                           k.c_str());
            }
            FUZZ_CHECK(cat0 == fuzz::catalogue(), "track removal changed the catalogue");
            break;
        }
        case 7:
        case 8: {  // renames of text files: nothing but a name changes
            if (op % 12 == 7) {
                GpsMoveLastFilebyVidoeFileName(p, path2.c_str());
            } else {
                DCF_FileInfo fake{};
                // Copies at most 271 of the 272 characters, so the last byte keeps the zero of the
                // initialisation and a longer path is cut but still terminated.
                std::memcpy(fake.path, p, std::min(path.size() + 1, sizeof fake.path - 1));
                GpsChangeFileNameByPrefix(&fake, db, pickDb(extra), cam);
            }
            Tree card1 = fuzz::snapshot(DCF_ROOT);
            FUZZ_CHECK(sameNodes(card0, card1), "text rename of %s lost or changed a file:%s", p,
                       fuzz::describe(card0, card1).c_str());
            // One rename changes two keys, a refused one none.
            FUZZ_CHECK(changed(card0, card1).size() <= 2, "text rename changed more than a name");
            FUZZ_CHECK(cat0 == fuzz::catalogue(), "text rename changed the catalogue");
            break;
        }
        case 9: {  // a registered path, then everything that acts on the newest record
            // A new record has mode 0 and counts as protected, so the size update comes before the
            // protection calls. This case makes no comparison of its own; the invariants and the
            // outside snapshot judge it.
            DCF_AddFile(db, cam, p);
            fuzz::checkInvariants(false);
            DCF_UpdateFileSizeByName(db, cam, p);
            char sub[DCF_PATH_LEN];
            DCF_CreateSubFileName(db, cam, sub, kMoment);
            DCF_UnProtectFileFromTailByIdx(db, cam, 0);
            DCF_ProtectFileFromTailByIdx(db, cam, 0);
            // Released again, since a protected recording would be refused by the deletions below.
            DCF_UnProtectFileFromTailByIdx(db, cam, 0);
            fuzz::checkInvariants(false);
            setCamMask();
            DCF_MoveLastFile(db, pickDb(extra), 2);
            fuzz::checkInvariants(false);
            // The move may have taken the newest record to another list, so this can hit an older
            // one; the deletion by path then tries p wherever it still lies.
            DCF_DeleteFileFromTailByIdx(db, cam, 0);
            DCF_DeleteFileByFileName(p);
            break;
        }
        case 10: {  // the extension ends up in a path; a slot may only be renamed in its folder
            char name[DCF_PATH_LEN];
            // Filled with non-zero bytes so that a missing terminator cannot be masked by a stray
            // zero.
            std::memset(name, 'x', sizeof name);
            // The two low bits move the time by 0 to 3 seconds and the next one picks the photo
            // call: extra 6 names a photo at 12:00:02.
            std::time_t moment = kMoment + (extra & 3);
            int ret = (extra & 4) ? DCF_CreatePhotoFileName(db, cam, name, moment, p)
                                  : DCF_CreateFileName(db, cam, name, moment, p);
            FUZZ_CHECK(db < 0 || db >= DCF_DB_NUM || cam < 0 || cam >= DCF_CAM_NUM ||
                           std::memchr(name, '\0', sizeof name),
                       "name buffer not terminated");
            Tree card1 = fuzz::snapshot(DCF_ROOT);
            std::vector<std::string> keys = changed(card0, card1);
            if (!keys.empty()) {
                // Naming creates no file. The one change allowed is a Parking slot taking the new
                // name, which shows as two keys.
                FUZZ_CHECK(ret == 0 && db == DCF_DB_PARKING && keys.size() == 2,
                           "name with extension %s changed the card:%s", p,
                           fuzz::describe(card0, card1).c_str());
                std::string folder = std::string("Parking/") + g_sDB[db].camName[cam];
                for (const std::string &k : keys) {
                    // Both names must lie directly in the camera's folder, so an extension holding
                    // slashes cannot carry the slot elsewhere.
                    FUZZ_CHECK(under(k, folder), "slot take-over for extension %s moved %s", p,
                               k.c_str());
                }
                FUZZ_CHECK(sameNodes(card0, card1), "slot take-over changed a file");
            }
            break;
        }
        case 11: {  // positional changes on lists that hold links
            // The fixture lists hold at most three recordings, so 3 starts out beyond the end and
            // tests the refusal.
            int idx = extra % 4;
            DCF_ProtectFileFromHeadByIdx(db, cam, idx);
            DCF_UnProtectFileFromTailByIdx(db, cam, idx);
            DCF_IsProtectFileFromHeadByIdx(db, cam, idx);
            setCamMask();
            DCF_MoveLastFile(db, pickDb(extra >> 2), 1 + (extra >> 7));
            fuzz::checkInvariants(false);
            DCF_DeleteFileFromHeadByIdx(db, cam, idx);
            DCF_DeleteFileFromTailByIdx(pickDb(extra >> 2), cam, 0);
            break;
        }
    }
    fuzz::checkInvariants(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterSandbox();
    fuzz::silenceLibrary();
    // File names use local time; a fixed zone makes kMoment read 12:00:00 everywhere, matching the
    // fixture's names.
    setenv("TZ", "UTC", 1);
    tzset();
    // Normal and Event get equal settings because the event move stops when the source keeps sub
    // files and the destination does not. Parking gets none, as slot files and sub files exclude
    // each other.
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = g_sDB[DCF_DB_NORMAL].subFileEnable[1] = 1;
    g_sDB[DCF_DB_EVENT].subFileEnable[0] = g_sDB[DCF_DB_EVENT].subFileEnable[1] = 1;
    g_sDB[DCF_DB_PARKING].formatFree = 1;
    g_sDB[DCF_DB_PARKING].freeFileSize[0] = g_sDB[DCF_DB_PARKING].freeFileSize[1] = 65536;
    // Nothing here needs the data on a disk; a real sync() of every file system per
    // protection would cost most of the time.
    dcf::sys.sync = [] {};
    // Installed before the first mount, so that each record's allocation and release pass through
    // the same pair of counters.
    dcf::sys.malloc = countingMalloc;
    dcf::sys.free = countingFree;
    g_outside = fuzz::outsideSnapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // Byte 0 picks the call, byte 1 the category and camera, byte 2 the prefix and extra; the rest
    // is the path, with an optional second path after a newline.
    if (size < 3) return 0;
    std::string tail(reinterpret_cast<const char *>(data) + 3, size - 3);
    std::string path2;
    if (auto nl = tail.find('\n'); nl != std::string::npos) {
        path2 = tail.substr(nl + 1).c_str();
        tail = tail.substr(0, nl);
    }
    // Cut at the first NUL, so that the string's length and comparisons agree with what the
    // library sees through the C pointer.
    tail = tail.c_str();
    // Call 10 takes an extension instead of a path, so it gets no prefix.
    std::string path = std::string(data[0] % 12 == 10 ? "" : kPrefixes[data[2] % 8]) + tail;
    // The low three bits choose the category and the upper five the camera: 12 gives entry 4,
    // Parking, and 12 >> 3 = 1, camera 1.
    int db = pickDb(data[1]);
    int cam = pickCam(data[1] >> 3);

    buildCard();
    int mounted = DCF_Mount(2);
    FUZZ_CHECK(mounted == 0, "the fixture card does not mount (%d)", mounted);
    fuzz::checkInvariants(true);

    run(data[0], db, cam, data[2] >> 3, path, path2);

    // An unmount leaves the track stream open, so it is closed here to keep it from reaching the
    // next input.
    GpsCloseNemaFile();
    Tree outside = fuzz::outsideSnapshot();
    FUZZ_CHECK(outside == g_outside, "a file outside the card changed:%s",
               fuzz::describe(g_outside, outside).c_str());
    DCF_UnMount();
    fuzz::checkEmpty();
    // Counted after the unmount, which frees every record still held: above zero means a leak,
    // below zero a release without a counted allocation.
    FUZZ_CHECK(g_live == 0, "%ld records left after the unmount", g_live);
    return 0;
}
