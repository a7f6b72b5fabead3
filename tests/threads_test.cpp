// Several threads share one catalogue the way the recorder does: each call, and each read of a
// record or a returned name, bracketed by DCF_Lock / DCF_UnLock. Recorders name, write and
// register both cameras of a second, one thread makes room from the oldest end, one protects and
// releases, one looks things up. At the end every counter is exact and the card agrees with the
// catalogue. The tsan stage runs this program under ThreadSanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

constexpr std::time_t kStart = 1704110400;  // 2024-01-01 12:00:00 UTC
constexpr int kRecorders = 3;
constexpr int kClipsPerRecorder = 250;
constexpr int kKeepPerList = 6;
const int kCategories[kRecorders] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PARKING};

// Protection ends with an fsync() of the file; on a card it only costs time here, so it is
// counted instead, once per change that reached the card.
std::atomic<int> g_syncs{0};

// The mutex is not fair: threads that only wait for the recorders pause between turns, so that
// they do not starve them on a slow machine.
void yieldTurn() {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Guard {
    Guard() { EXPECT_EQ(DCF_Lock(), 0); }
    ~Guard() { EXPECT_EQ(DCF_UnLock(), 0); }
};

std::string rel(const char *path) {
    return std::string(path).substr(std::strlen(DCF_ROOT) + 1);
}

// The recorder's own writing of a file, which needs no lock.
void writeClip(const char *path, std::size_t bytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(bytes, 'v');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

class Threads : public dcftest::CardTest {
  protected:
    std::size_t cardBytes() const override { return 96 * dcftest::kMiB; }
    void SetUp() override {
        CardTest::SetUp();
        dcf::sys.fsync = [](int) {
            ++g_syncs;
            return 0;
        };
        dcftest::layOutCard();
        ASSERT_EQ(DCF_Mount(2), 0);
    }
};

TEST_F(Threads, RecordDeleteProtectAndLookUpUnderTheLock) {
    DCF_SKIP_ON_EXFAT(
        "releases are refused where the driver keeps the read-only attribute (fat_test)");
    std::atomic<int> recordersLeft{kRecorders};
    std::atomic<int> added[DCF_DB_NUM][DCF_CAM_NUM] = {};
    std::atomic<int> deleted[DCF_DB_NUM][DCF_CAM_NUM] = {};
    std::atomic<int> changes{0};  // protections and releases that changed a file

    auto record = [&](int r) {
        const int db = kCategories[r];
        for (int i = 0; i < kClipsPerRecorder; ++i) {
            // Moments of different recorders never fall in the same second.
            std::time_t moment = kStart + static_cast<std::time_t>(i) * kRecorders + r;
            char names[DCF_CAM_NUM][DCF_PATH_LEN];
            {
                Guard g;
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    ASSERT_EQ(DCF_CreateFileName(db, cam, names[cam], moment, "mp4"), 0);
                }
                if (db == DCF_DB_NORMAL) {
                    GpsCreateNemaFileName(db, 0, names[0]);
                    ASSERT_NE(g_gpsnemafd, nullptr);
                    std::fputs("$GPGGA,120000.00\n", g_gpsnemafd);
                    EXPECT_EQ(GpsCloseNemaFile(), 0);
                }
            }
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                writeClip(names[cam], 4096 * (1 + (i + cam) % 4));
            }
            Guard g;
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                DCF_AddFile(db, cam, names[cam]);
                DCF_UpdateFileSizeByName(db, cam, names[cam]);
                ++added[db][cam];
            }
            if (i % 8 == 0) {  // keep this one
                ASSERT_EQ(DCF_ProtectFileFromTailByIdx(db, 0, 0), 0);
                ++changes;
            }
        }
    };
    auto recorder = [&](int r) {
        record(r);  // returns early on a failed assertion; the others must still stop
        --recordersLeft;
    };

    auto deleter = [&] {
        int turn = 0;
        auto sweep = [&] {
            for (int db : kCategories) {
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    Guard g;
                    for (int pos = 0; DCF_GetDBFileCnt(db, cam) > kKeepPerList;) {
                        int ret = ++turn % 2 ? DCF_DeleteFileFromHeadByIdx(db, cam, pos)
                                             : DCF_DeleteFileByFileName(
                                                   DCF_GetFileNameFromHeadByIdx(db, cam, pos));
                        if (ret == 0) {
                            ++deleted[db][cam];
                        } else {  // protected; try the next one
                            if (++pos >= DCF_GetDBFileCnt(db, cam)) break;
                        }
                    }
                }
            }
        };
        while (recordersLeft > 0) {
            sweep();
            yieldTurn();
        }
    };

    auto protector = [&] {
        for (int n = 0; recordersLeft > 0; ++n, yieldTurn()) {
            int db = kCategories[n % kRecorders];
            int cam = (n / kRecorders) % DCF_CAM_NUM;
            Guard g;
            int pos = n % 3;
            bool was = DCF_IsProtectFileFromTailByIdx(db, cam, pos);
            int ret = n % 2 ? DCF_ProtectFileFromTailByIdx(db, cam, pos)
                            : DCF_UnProtectFileFromTailByIdx(db, cam, pos);
            if (ret == 0 && was != static_cast<bool>(n % 2)) ++changes;
            if (ret == 0) {
                EXPECT_EQ(DCF_IsProtectFileFromTailByIdx(db, cam, pos), n % 2);
            }
        }
    };

    auto reader = [&] {
        for (int n = 0; recordersLeft > 0; ++n, yieldTurn()) {
            int db = kCategories[n % kRecorders];
            int cam = n % DCF_CAM_NUM;
            Guard g;
            EXPECT_EQ(dcf::lengthOf(dcf::fileList(db, cam)), DCF_GetDBFileCnt(db, cam));
            uint64_t sum = 0;
            for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
                sum += r->size;
            }
            EXPECT_EQ(sum, g_sDB[db].usedSize[cam]);
            if (const char *newest = DCF_GetFileNameFromTailByIdx(db, cam, 0)) {
                std::string copy = newest;  // read while the lock keeps the record alive
                const char *pair = DCF_GetPairFileName(newest, 1 - cam);
                if (pair != nullptr) {
                    EXPECT_EQ(std::strlen(pair), copy.size());
                }
            }
            DCF_GetFileNameFromHeadByIdx(db, cam, n % 4);
            DCF_GetUsedSize();
        }
    };

    dcftest::capture([&] {  // the library's "rm" lines
        std::vector<std::thread> threads;
        for (int r = 0; r < kRecorders; ++r) threads.emplace_back(recorder, r);
        threads.emplace_back(deleter);
        threads.emplace_back(protector);
        threads.emplace_back(reader);
        for (auto &t : threads) t.join();
    });

    // What is still protected is refused; once released, every list empties completely.
    Guard g;
    for (int db : kCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (int pos = 0; pos < DCF_GetDBFileCnt(db, cam); ++pos) {
                if (!DCF_IsProtectFileFromHeadByIdx(db, cam, pos)) continue;
                int ret = 0;
                dcftest::capture([&] { ret = DCF_DeleteFileFromHeadByIdx(db, cam, pos); });
                EXPECT_EQ(ret, -1);
                ++changes;
                ASSERT_EQ(DCF_UnProtectFileFromHeadByIdx(db, cam, pos), 0);
            }
        }
    }
    EXPECT_EQ(g_syncs.load(), changes.load());
    std::set<std::string> onCard;
    for (int db : kCategories) {
        SCOPED_TRACE(g_sDB[db].folderName);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const DCF_DbInfo &e = g_sDB[db];
            EXPECT_EQ(added[db][cam].load(), kClipsPerRecorder);
            EXPECT_EQ(e.nextIndex[cam], kClipsPerRecorder);
            EXPECT_EQ(e.fileCount[cam], added[db][cam].load() - deleted[db][cam].load());
            EXPECT_EQ(e.fileCount[cam], dcf::lengthOf(dcf::fileList(db, cam)));
            uint64_t sum = 0;
            std::set<std::string> listed;
            for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
                sum += r->size;
                EXPECT_EQ(r->size, dcftest::allocatedBytes(rel(r->path)));
                listed.insert(rel(r->path));
            }
            EXPECT_EQ(e.usedSize[cam], sum);
            std::string folder = std::string(e.folderName) + "/" + e.camName[cam];
            std::set<std::string> files;
            for (const auto &name : dcftest::listDir(folder)) files.insert(folder + "/" + name);
            EXPECT_EQ(files, listed);
        }
    }
    // Only the tracks of camera 0's surviving Normal recordings remain.
    std::set<std::string> tracks, wantTracks;
    for (const auto &name : dcftest::listDir("GPSdata")) tracks.insert(name);
    for (auto *r = dcf::firstOf(dcf::fileList(DCF_DB_NORMAL, 0)); r; r = dcf::nextOf(r)) {
        std::string name = rel(r->path).substr(std::strlen("Normal/A/"));
        wantTracks.insert(name.substr(0, name.size() - 3) + "TXT");
    }
    EXPECT_EQ(tracks, wantTracks);

    for (int db : kCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            while (DCF_GetDBFileCnt(db, cam) > 0) {
                int ret = -1;
                dcftest::capture([&] { ret = DCF_DeleteFileFromTailByIdx(db, cam, 0); });
                ASSERT_EQ(ret, 0);
                ++deleted[db][cam];
            }
            EXPECT_EQ(g_sDB[db].usedSize[cam], 0u);
            EXPECT_EQ(deleted[db][cam].load(), kClipsPerRecorder);
        }
    }
    EXPECT_TRUE(dcftest::listDir("GPSdata").empty());
}

}  // namespace
