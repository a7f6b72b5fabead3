// A mount of a card whose camera folders hold arbitrary names: files, folders and links (into
// the sentinel tree outside the card, or dangling). The mount either fails with an empty
// catalogue (only a name that cannot be read may make it fail) or gives sorted lists of exactly
// the recordings of the grammar (a clip under its Event name and another listed once, as the
// event), with the invariants of a fresh scan; it removes nothing but the "*~*.MP4" leftovers;
// deleting everything afterwards touches nothing outside the card.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "platform/sys.hpp"

namespace {

using fuzz::Tree;

Tree g_outside;
long g_live = 0;

void *countingMalloc(std::size_t n) {
    void *p = std::malloc(n);
    if (p) ++g_live;
    return p;
}
void countingFree(void *p) {
    if (p) --g_live;
    std::free(p);
}

struct Folder {
    int db, cam;
    bool sub;
};
const Folder kFolders[] = {{0, 0, false}, {0, 1, false}, {1, 0, false}, {1, 1, false},
                           {2, 0, false}, {2, 1, false}, {4, 0, false}, {4, 1, false},
                           {0, 0, true},  {1, 1, true}};

std::string folderOf(const Folder &f) {
    const DCF_DbInfo &e = g_sDB[f.db];
    return std::string(e.folderName) + "/" + (f.sub ? ".s_" : "") + e.camName[f.cam];
}

void configure(uint8_t c) {
    fuzz::restoreTable();
    g_sDB[DCF_DB_NORMAL].formatFree = c & 1;
    g_sDB[DCF_DB_NORMAL].subFileEnable[0] = (c >> 1) & 1;
    g_sDB[DCF_DB_NORMAL].subFileEnable[1] = (c >> 2) & 1;
    g_sDB[DCF_DB_EVENT].subFileEnable[1] = (c >> 3) & 1;
    g_sDB[DCF_DB_PARKING].formatFree = (c >> 4) & 1;
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        g_sDB[db].freeFileSize[0] = g_sDB[db].freeFileSize[1] = 4096;
    }
}

// Whether a regular file of this name in this folder is a recording that the mount must list.
bool isRecording(const Folder &f, const std::string &name) {
    dcf::ParsedName pn{};
    const DCF_DbInfo &e = g_sDB[f.db];
    if (f.sub || !dcf::hasRecordingShape(name.c_str()) || !dcf::parseName(name.c_str(), pn)) {
        return false;
    }
    if (e.formatFree && name.rfind(".FREE", 0) == 0) return false;
    if (std::strncmp(pn.prefix, e.prefix, 3) != 0) return false;
    return f.db == DCF_DB_PHOTO || std::strcmp(pn.extension, "mp4") == 0;
}

// Whether the recording name of a Normal or Parking folder (not format-free) has a twin in the
// Event list of its camera: the same time and number, one clip under two names after a cut
// inside an event move, which the mount lists once, as the event.
bool hasEventTwin(const Folder &f, const std::string &name) {
    dcf::ParsedName pn{};
    if ((f.db != DCF_DB_NORMAL && f.db != DCF_DB_PARKING) || g_sDB[f.db].formatFree ||
        !dcf::parseName(name.c_str(), pn)) {
        return false;
    }
    for (DCF_FileInfo *r = g_QueueHead[DCF_DB_EVENT * 2 + f.cam].tqh_first; r;
         r = r->link.tqe_next) {
        if (r->index == pn.index && r->timeKey == dcf::packTime(pn)) return true;
    }
    return false;
}

bool isLeftover(const Folder &f, const std::string &name) {
    return !f.sub && f.db != DCF_DB_PHOTO && fnmatch("*~*.MP4", name.c_str(), FNM_PERIOD) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterSandbox();
    fuzz::silenceLibrary();
    fuzz::saveTable();
    // Nothing here needs the data on a disk; a real sync() of every file system per
    // protection would cost most of the time.
    dcf::sys.sync = [] {};
    dcf::sys.malloc = countingMalloc;
    dcf::sys.free = countingFree;
    g_outside = fuzz::outsideSnapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    configure(data[0]);
    int camNum = (data[0] & 0x20) ? 1 : 2;
    fuzz::freshCard();
    fuzz::layOut();
    // Bit 6: camera folder Normal/A, bit 7: category folder Parking, is a link to a folder
    // outside the card that holds a recording, a slot file and a leftover.
    std::vector<std::string> links;
    for (auto [bit, rel] : {std::pair{0x40, "Normal/A"}, std::pair{0x80, "Parking"}}) {
        if (!(data[0] & bit)) continue;
        std::string path = fuzz::card(rel);
        rmdir((path + "/A").c_str());
        rmdir((path + "/B").c_str());
        unlink((path + "/.kaldo.format").c_str());
        unlink((path + "/.kaldo.formatfree").c_str());
        if (rmdir(path.c_str()) != 0 || symlink("/mnt/outside/dir", path.c_str()) != 0) {
            fuzz::die(rel);
        }
        links.push_back(std::string(rel) + "/");
    }

    // Chunks separated by "/" or NUL: a placement byte (folder in the low four bits, kind in
    // the next two, bit 7 picks a link's target), then the name.
    bool unreadable = false;  // a name that the mount may fail on
    std::vector<std::string> chunks;
    std::string cur;
    for (std::size_t i = 1; i < size; ++i) {
        char ch = static_cast<char>(data[i]);
        if (ch == '/' || ch == '\0') {
            chunks.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    chunks.push_back(cur);
    if (chunks.size() > 48) chunks.resize(48);
    for (const std::string &chunk : chunks) {
        if (chunk.size() < 2 || chunk.size() > 200) continue;
        uint8_t place = static_cast<uint8_t>(chunk[0]);
        std::string name = chunk.substr(1);
        if (name == "." || name == "..") continue;
        const Folder &f = kFolders[(place & 0x0f) % 10];
        const DCF_DbInfo &e = g_sDB[f.db];
        if (f.sub && !e.subFileEnable[f.cam]) continue;
        std::string rel = folderOf(f) + "/" + name;
        bool throughLink = false;
        for (const std::string &link : links) throughLink = throughLink || rel.rfind(link, 0) == 0;
        if (throughLink) continue;  // nothing of ours is written outside the card
        std::string path = fuzz::card(rel);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) continue;  // one entry per name
        switch ((place >> 4) & 3) {
            case 0:
                fuzz::writeFile(rel, "");
                break;
            case 1:
                fuzz::writeFile(rel, std::string(3000, 'r'), 0444);
                break;
            case 2:
                mkdir(path.c_str(), 0700);
                break;
            case 3:
                if (place & 0x80) {
                    if (symlink("/mnt/outside/victim.mp4", path.c_str()) != 0) continue;
                } else {
                    if (symlink("/mnt/outside/gone", path.c_str()) != 0) continue;
                    unreadable = true;
                }
                break;
        }
    }

    Tree card0 = fuzz::snapshot(DCF_ROOT);
    int mounted = DCF_Mount(camNum);
    Tree card1 = fuzz::snapshot(DCF_ROOT);
    FUZZ_CHECK(mounted == 0 || mounted == -1, "mount gave %d", mounted);
    FUZZ_CHECK(mounted == 0 || unreadable || !links.empty(), "mount of a readable card failed");

    // Only leftovers of scanned camera folders may go; nothing else changes.
    for (const auto &[key, node] : card0) {
        if (card1.count(key)) {
            FUZZ_CHECK(card1[key] == node, "mount changed %s", key.c_str());
            continue;
        }
        bool leftover = false;
        for (const Folder &f : kFolders) {
            std::string folder = folderOf(f);
            if (key.rfind(folder + "/", 0) == 0 && f.cam < camNum &&
                key.find('/', folder.size() + 1) == std::string::npos) {
                leftover = leftover || isLeftover(f, key.substr(folder.size() + 1));
            }
        }
        FUZZ_CHECK(leftover, "mount removed %s", key.c_str());
    }
    for (const auto &[key, node] : card1) {
        FUZZ_CHECK(card0.count(key), "mount created %s", key.c_str());
    }

    if (mounted != 0) {
        fuzz::checkEmpty();
        DCF_UnMount();
        FUZZ_CHECK(g_live == 0, "%ld records left after a failed mount", g_live);
        return 0;
    }
    fuzz::checkInvariants(true);

    for (const Folder &f : kFolders) {
        if (f.sub) continue;
        const DCF_DbInfo &e = g_sDB[f.db];
        std::string folder = folderOf(f);
        std::set<std::string> want, wantSlots;
        for (const auto &[key, node] : card1) {
            if (key.rfind(folder + "/", 0) != 0) continue;
            std::string name = key.substr(folder.size() + 1);
            if (name.find('/') != std::string::npos) continue;
            if (e.formatFree && name.rfind(".FREE", 0) == 0) wantSlots.insert(name);
            if (S_ISREG(node.mode) && isRecording(f, name) && !hasEventTwin(f, name)) {
                want.insert(name);
            }
        }
        DCF_FileQueue &list = g_QueueHead[f.db * 2 + f.cam];
        if (f.cam >= camNum) {
            FUZZ_CHECK(list.tqh_first == nullptr, "camera %d listed without a scan", f.cam);
            continue;
        }
        std::set<std::string> got;
        int last = -1;
        for (DCF_FileInfo *r = list.tqh_first; r; r = r->link.tqe_next) {
            std::string path = r->path;
            std::string prefix = fuzz::card(folder) + "/";
            FUZZ_CHECK(path.rfind(prefix, 0) == 0, "record %s outside %s", r->path, folder.c_str());
            std::string name = path.substr(prefix.size());
            FUZZ_CHECK(card1.count(folder + "/" + name), "record %s names no entry", r->path);
            dcf::ParsedName pn{};
            FUZZ_CHECK(dcf::hasRecordingShape(name.c_str()) && dcf::parseName(name.c_str(), pn),
                       "record %s breaks the grammar", r->path);
            FUZZ_CHECK(std::strncmp(pn.prefix, e.prefix, 3) == 0, "record %s: prefix", r->path);
            FUZZ_CHECK(f.db == DCF_DB_PHOTO || std::strcmp(pn.extension, "mp4") == 0,
                       "record %s: extension", r->path);
            FUZZ_CHECK(r->index == pn.index && r->timeKey == dcf::packTime(pn),
                       "record %s: index %d key %08x", r->path, r->index, r->timeKey);
            FUZZ_CHECK(r->index >= last, "list %s not in index order", folder.c_str());
            last = r->index;
            got.insert(name);
            if (r->subPath[0] != '\0') {
                std::string sub =
                    fuzz::card(std::string(e.folderName) + "/.s_" + e.camName[f.cam] + "/" + name);
                FUZZ_CHECK(e.subFileEnable[f.cam] && sub == r->subPath, "sub path %s of %s",
                           r->subPath, r->path);
            }
        }
        for (const std::string &name : want) {
            FUZZ_CHECK(got.count(name), "recording %s/%s left out", folder.c_str(), name.c_str());
        }
        std::set<std::string> slots;
        for (DCF_FreeFile *s = g_QueueFormatFreeHead[f.db * 2 + f.cam].tqh_first; s;
             s = s->link.tqe_next) {
            std::string path = s->path;
            std::string prefix = fuzz::card(folder) + "/";
            FUZZ_CHECK(path.rfind(prefix, 0) == 0, "slot %s outside %s", s->path, folder.c_str());
            FUZZ_CHECK(slots.insert(path.substr(prefix.size())).second, "slot %s twice", s->path);
        }
        if (e.formatFree) {
            FUZZ_CHECK(slots == wantSlots, "slots of %s: %zu listed, %zu on the card",
                       folder.c_str(), slots.size(), wantSlots.size());
        }
    }

    // Look everything up, then delete from the oldest end until each list is empty or refuses.
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < camNum; ++cam) {
            for (int pos = 0;; ++pos) {
                char *path = DCF_GetFileNameFromHeadByIdx(db, cam, pos);
                if (!path) break;
                char *pair = DCF_GetPairFileName(path, 1 - cam);
                if (pair) FUZZ_CHECK(std::strlen(pair) < DCF_PATH_LEN, "pair");
                DCF_GetPairSubFileName(path, cam);
                DCF_IsProtectFileFromHeadByIdx(db, cam, pos);
            }
            int guard = g_sDB[db].fileCount[cam] + 1;
            int pos = 0;
            while (guard-- > 0 && pos <= g_sDB[db].fileCount[cam]) {
                if (DCF_DeleteFileFromHeadByIdx(db, cam, pos) != 0) ++pos;
                fuzz::checkInvariants(false);
            }
        }
    }
    Tree outside = fuzz::outsideSnapshot();
    FUZZ_CHECK(outside == g_outside, "a file outside the card changed:%s",
               fuzz::describe(g_outside, outside).c_str());
    DCF_UnMount();
    fuzz::checkEmpty();
    FUZZ_CHECK(g_live == 0, "%ld records left after the unmount", g_live);
    return 0;
}
