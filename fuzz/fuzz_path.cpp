// Path splitting and the category and camera look-ups on arbitrary paths. A split path gives
// three non-empty parts that lie inside the split buffer and that, joined again, give back the
// part after the root up to runs of "/"; a look-up gives only what equals a table name.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.hpp"

namespace {

// The part after the root with every run of "/" squeezed to one and no "/" at either end.
std::string squeeze(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool inside(const dcf::SplitPath &sp, const char *part) {
    return part >= sp.buffer && part + std::strlen(part) < sp.buffer + sizeof sp.buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    // Half of the inputs get the card root in front, so the splitting itself is reached.
    std::string path(reinterpret_cast<const char *>(data) + 1, size - 1);
    path = path.c_str();
    if (data[0] & 1) path = "/mnt/mmc/" + path;

    dcf::SplitPath sp{};
    bool ok = dcf::splitPath(path.c_str(), sp);
    if (path.rfind("/mnt/mmc/", 0) != 0)
        FUZZ_CHECK(!ok, "split outside the root: %s", path.c_str());
    if (ok) {
        std::string rest = path.substr(9);
        FUZZ_CHECK(rest.size() < dcf::kSplitBuffer, "split of %zu characters", rest.size());
        for (char c : rest) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)), "blank");
        FUZZ_CHECK(inside(sp, sp.category) && inside(sp, sp.camera) && inside(sp, sp.file),
                   "parts outside the buffer");
        FUZZ_CHECK(*sp.category && *sp.camera && *sp.file, "empty part of %s", path.c_str());
        FUZZ_CHECK(!std::strchr(sp.category, '/') && !std::strchr(sp.camera, '/'),
                   "folder part holds a slash");
        FUZZ_CHECK(sp.file[0] != '/', "file part starts with a slash");
        std::string joined = std::string(sp.category) + "/" + sp.camera + "/" + sp.file;
        FUZZ_CHECK(squeeze(joined) == squeeze(rest), "%s split as %s", path.c_str(),
                   joined.c_str());

        int db = dcf::findDb(sp.category);
        if (db >= 0) {
            FUZZ_CHECK(db < DCF_DB_NUM, "db %d", db);
            FUZZ_CHECK(std::strcmp(g_sDB[db].folderName, sp.category) == 0, "wrong db");
            for (int before = 0; before < db; ++before) {
                FUZZ_CHECK(std::strcmp(g_sDB[before].folderName, sp.category) != 0, "not first");
            }
            int cam = dcf::findCam(db, sp.camera);
            if (cam >= 0) {
                FUZZ_CHECK(cam < DCF_CAM_NUM, "cam %d", cam);
                FUZZ_CHECK(std::strcmp(g_sDB[db].camName[cam], sp.camera) == 0, "wrong cam");
            } else {
                for (int c = 0; c < DCF_CAM_NUM; ++c) {
                    FUZZ_CHECK(std::strcmp(g_sDB[db].camName[c], sp.camera) != 0, "cam missed");
                }
            }
        } else {
            for (int d = 0; d < DCF_DB_NUM; ++d) {
                FUZZ_CHECK(std::strcmp(g_sDB[d].folderName, sp.category) != 0, "db missed");
            }
        }
    }
    // The look-ups on the raw input as well: any string, never out of the table.
    int db = dcf::findDb(path.c_str());
    FUZZ_CHECK(db >= -1 && db < DCF_DB_NUM, "db %d", db);
    for (int d = 0; d < DCF_DB_NUM; ++d) {
        int cam = dcf::findCam(d, path.c_str());
        FUZZ_CHECK(cam >= -1 && cam < DCF_CAM_NUM, "cam %d", cam);
    }
    return 0;
}
