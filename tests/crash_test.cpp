// Power cuts: a recorder runs in a child process on the virtual card and is killed with SIGKILL
// at a random moment, again and again on the same card. The recorder names both cameras of a
// second, writes, registers and measures the clips (sub files and GPS track where the card keeps
// them), makes room from the oldest end, protects and releases, and now and then moves the
// newest clips into Event. Through a pipe it keeps a journal: each clip once it is finished,
// each deletion before it asks for it, each refused deletion, each move before it asks for it.
// After every kill a fresh process mounts the card and checks that no journalled clip is lost
// (unless its deletion was asked for; a moved clip may be under either name) and that the
// catalogue invariants of a fresh mount hold.
//
// DCF_CRASH_SEED=n repeats a run; the seed is printed with every failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/table.hpp"
#include "virtual_card.hpp"

namespace {

constexpr std::time_t kStart = 1704110400;  // 2024-01-01 12:00:00 UTC
constexpr int kKeepPerList = 10;            // plain categories: clips kept per camera
constexpr int kSpareSlots = 2;              // format-free: slots kept free per camera
constexpr int kMaxKillDelayUs = 20000;

struct Config {
    bool formatFree;  // Normal works with slot files; else Normal and Event keep sub files
    int rounds;
};

// ---- the recorder (child process) ----

class Recorder {
  public:
    Recorder(const Config &cfg, int journal, unsigned seed) : cfg_(cfg), fd_(journal), rng_(seed) {}

    [[noreturn]] void run(std::time_t moment) {
        if (DCF_Mount(2) != 0) stuck("the recorder's mount failed");
        for (;;) {
            moment += 60;
            int db = cfg_.formatFree && rng_() % 3 == 0 ? DCF_DB_PARKING : DCF_DB_NORMAL;
            recordClip(db, moment);
            if (rng_() % 5 == 0) DCF_ProtectFileFromTailByIdx(db, rng_() % 2, 0);
            if (rng_() % 6 == 0) moveNewest(db);
        }
    }

  private:
    void note(char tag, const std::string &a, const std::string &b = "") {
        std::string line = std::string(1, tag) + " " + a + (b.empty() ? "" : " " + b) + "\n";
        // One write of less than PIPE_BUF bytes: a kill never tears a line.
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
    [[noreturn]] void stuck(const std::string &why) {
        note('S', why);
        _exit(5);
    }

    void recordClip(int db, std::time_t moment) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) makeRoom(db, cam);
        if (db != DCF_DB_EVENT) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) makeRoom(DCF_DB_EVENT, cam);
        }
        char names[DCF_CAM_NUM][DCF_PATH_LEN];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            int ret = DCF_CreateFileName(db, cam, names[cam], moment, "mp4");
            if (ret != 0)
                stuck("no name for " + std::string(names[cam]) + ": " + std::to_string(ret));
        }
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            // A slot file that became the recording is written over; else the file is new.
            int flags = g_sDB[db].formatFree ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL;
            writeData(names[cam], flags, 4096 * (1 + rng_() % 16));
        }
        if (db == DCF_DB_NORMAL) {
            GpsCreateNemaFileName(db, 0, names[0]);
            if (g_gpsnemafd != nullptr) std::fputs("$GPRMC,120000.00,A\n", g_gpsnemafd);
            GpsCloseNemaFile();
        }
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            DCF_AddFile(db, cam, names[cam]);
            DCF_UpdateFileSizeByName(db, cam, names[cam]);
            char sub[DCF_PATH_LEN];
            if (g_sDB[db].subFileEnable[cam] && DCF_CreateSubFileName(db, cam, sub, moment) == 0) {
                writeData(sub, O_WRONLY | O_CREAT | O_EXCL, 4096 * (1 + rng_() % 4));
                DCF_UpdateSubFileSizeByName(db, cam, sub);
            }
            note('C', names[cam]);
        }
    }

    void writeData(const char *path, int flags, std::size_t bytes) {
        int fd = open(path, flags, 0644);
        if (fd < 0) stuck(std::string("open ") + path + ": " + std::strerror(errno));
        std::string data(bytes, 'c');
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            stuck(std::string("write ") + path + ": " + std::strerror(errno));
        }
        close(fd);
    }

    bool full(int db, int cam) {
        if (g_sDB[db].formatFree) return DCF_GetDBFormatFreeReservedCnt(db, cam) < kSpareSlots;
        return DCF_GetDBFileCnt(db, cam) > kKeepPerList;
    }

    void makeRoom(int db, int cam) {
        while (full(db, cam)) {
            if (DCF_GetDBFileCnt(db, cam) == 0) stuck("nothing left to delete");
            deleteOldest(db, cam);
        }
    }

    // Deletes the oldest clip that is not protected, releasing a protected one on the way.
    void deleteOldest(int db, int cam) {
        for (int pos = 0; pos < DCF_GetDBFileCnt(db, cam); ++pos) {
            std::string path = DCF_GetFileNameFromHeadByIdx(db, cam, pos);
            note('D', path);
            // Event collects moved clips, whose numbers a later clip of their first category can
            // carry again after a mount: by name, the record of this path must go, no other.
            bool byName = rng_() % 2 == 0;
            int ret = byName ? DCF_DeleteFileByFileName(path.c_str())
                             : DCF_DeleteFileFromHeadByIdx(db, cam, pos);
            if (ret == 0) return;
            note('R', path);
            if (!DCF_IsProtectFileFromHeadByIdx(db, cam, pos)) {
                stuck("deleting the unprotected " + path + " gave " + std::to_string(ret));
            }
            if (DCF_UnProtectFileFromHeadByIdx(db, cam, pos) == 0) --pos;  // try it again
        }
    }

    void moveNewest(int db) {
        if (db == DCF_DB_NORMAL && cfg_.formatFree) return;  // not supported there
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const char *old = DCF_GetFileNameFromTailByIdx(db, cam, 0);
            if (old == nullptr) continue;
            std::string name = std::strrchr(old, '/') + 1;
            std::string moved = std::string(DCF_ROOT) + "/Event/" +
                                g_sDB[DCF_DB_EVENT].camName[cam] + "/" +
                                g_sDB[DCF_DB_EVENT].prefix + name.substr(3);
            note('M', old, moved);
        }
        DCF_MoveLastFile(db, DCF_DB_EVENT, 2);
    }

    Config cfg_;
    int fd_;
    std::mt19937 rng_;
};

// ---- the model of what must survive ----

struct Journal {
    std::map<std::string, std::set<std::string>> live;   // clip -> names it may bear
    std::map<std::string, std::set<std::string>> asked;  // deletions asked, not yet refused
    std::vector<std::string> stuck;
    std::string partial;
    int clips = 0, deletions = 0, refusals = 0, moves = 0;

    std::map<std::string, std::set<std::string>>::iterator find(const std::string &name) {
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (it->second.count(name)) return it;
        }
        return live.end();
    }

    void feed(const std::string &chunk) {
        partial += chunk;
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            apply(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }

    void apply(const std::string &line) {
        char tag = line[0];
        std::string rest = line.substr(2);
        std::string a = rest.substr(0, rest.find(' '));
        std::string b = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
        switch (tag) {
            case 'C':
                ++clips;
                live[a] = {a};
                break;
            case 'D':
                ++deletions;
                if (auto it = find(a); it != live.end()) {
                    asked[a] = it->second;
                    live.erase(it);
                }
                break;
            case 'R':  // refused: the clip is still there
                ++refusals;
                if (auto it = asked.find(a); it != asked.end()) {
                    live[a] = it->second;
                    asked.erase(it);
                }
                break;
            case 'M':
                ++moves;
                if (auto it = find(a); it != live.end()) it->second.insert(b);
                break;
            case 'S':
                stuck.push_back(rest);
                break;
        }
    }
};

// ---- the check (a fresh child process after each kill) ----

std::string checkCard(const Journal &journal, const int pool[DCF_CAM_NUM]) {
    std::ostringstream out;
    int ret = DCF_Mount(2);
    if (ret != 0) {
        out << "mount after the kill gave " << ret << "\n";
        return out.str();
    }
    std::set<std::string> records;
    for (int db : dcf::kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::string where = std::string(e.folderName) + "/" + e.camName[cam] + ": ";
            int count = 0;
            uint64_t sum = 0;
            for (auto *r = dcf::firstOf(dcf::fileList(db, cam)); r; r = dcf::nextOf(r)) {
                ++count;
                sum += uint64_t(r->size) + r->subSize;
                if (r->index >= e.nextIndex[cam]) {
                    out << where << "nextIndex " << e.nextIndex[cam] << " not above " << r->path
                        << "\n";
                }
                if (!records.insert(r->path).second)
                    out << where << "listed twice " << r->path << "\n";
            }
            int slots = 0;
            for (auto *s = dcf::firstOf(dcf::slotList(db, cam)); s; s = dcf::nextOf(s)) {
                ++slots;
                if (!records.insert(s->path).second)
                    out << where << "slot twice " << s->path << "\n";
            }
            if (e.formatFree) sum += uint64_t(slots) * e.freeFileSize[cam];
            if (count != e.fileCount[cam]) {
                out << where << "fileCount " << e.fileCount[cam] << ", list " << count << "\n";
            }
            if (sum != e.usedSize[cam])
                out << where << "usedSize " << e.usedSize[cam] << ", sum " << sum << "\n";
            if (e.formatFree && slots != e.freeFileCount[cam]) {
                out << where << "freeFileCount " << e.freeFileCount[cam] << ", list " << slots
                    << "\n";
            }
            if (e.formatFree && count + slots != pool[cam]) {
                out << where << count << " clips and " << slots << " slots, the pool had "
                    << pool[cam] << "\n";
            }
        }
    }
    for (const auto &[clip, names] : journal.live) {
        bool found = false;
        for (const std::string &name : names) found = found || records.count(name);
        if (found) continue;
        out << "LOST " << clip << " (names:";
        for (const std::string &name : names) {
            struct stat st {};
            out << " " << name
                << (lstat(name.c_str(), &st) == 0 ? " [file present]" : " [no file]");
        }
        out << ")\n";
    }
    DCF_UnMount();
    return out.str();
}

std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

class Crash : public dcftest::CardTest {
  protected:
    std::size_t cardBytes() const override { return 40 * dcftest::kMiB; }

    void runRounds(const Config &cfg) {
        unsigned seed = std::random_device{}();
        if (const char *s = std::getenv("DCF_CRASH_SEED")) seed = std::strtoul(s, nullptr, 10);
        SCOPED_TRACE("DCF_CRASH_SEED=" + std::to_string(seed));
        std::mt19937 rng(seed);

        if (cfg.formatFree) {
            g_sDB[DCF_DB_NORMAL].formatFree = 1;
            g_sDB[DCF_DB_NORMAL].freeFileSize[0] = g_sDB[DCF_DB_NORMAL].freeFileSize[1] = 256 << 10;
        } else {
            for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT}) {
                g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = 1;
            }
        }
        int ret = -1;
        dcftest::capture([&] { ret = DCF_Format(24 * int64_t(dcftest::kMiB), 2); });
        ASSERT_EQ(ret, 0);
        int pool[DCF_CAM_NUM] = {g_sDB[DCF_DB_NORMAL].freeFileCount[0],
                                 g_sDB[DCF_DB_NORMAL].freeFileCount[1]};
        if (cfg.formatFree) {
            ASSERT_GT(pool[0], 2 * kSpareSlots);
        }

        Journal journal;
        int kills = 0, failures = 0;
        for (int round = 0; round < cfg.rounds && failures < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::time_t start = kStart + static_cast<std::time_t>(round) * 1000000;
            int pipeFd[2];
            ASSERT_EQ(pipe(pipeFd), 0);
            std::fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(pipeFd[0]);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                Recorder(cfg, pipeFd[1], rng()).run(start);
            }
            close(pipeFd[1]);
            fcntl(pipeFd[0], F_SETFL, O_NONBLOCK);

            // Read the journal until the moment of the kill, then the rest of it.
            long delayUs = static_cast<long>(rng() % kMaxKillDelayUs);
            timespec until{};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += delayUs * 1000;
            until.tv_sec += until.tv_nsec / 1000000000;
            until.tv_nsec %= 1000000000;
            bool reading = true;
            while (reading) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                long leftNs =
                    (until.tv_sec - now.tv_sec) * 1000000000L + (until.tv_nsec - now.tv_nsec);
                if (leftNs <= 0) break;
                timespec wait{leftNs / 1000000000L, leftNs % 1000000000L};
                pollfd p{pipeFd[0], POLLIN, 0};
                if (ppoll(&p, 1, &wait, nullptr) > 0) {
                    char buf[4096];
                    ssize_t n = read(pipeFd[0], buf, sizeof buf);
                    if (n > 0) journal.feed(std::string(buf, static_cast<std::size_t>(n)));
                    if (n == 0) reading = false;
                }
            }
            kill(pid, SIGKILL);
            fcntl(pipeFd[0], F_SETFL, 0);
            journal.feed(readAll(pipeFd[0]));
            close(pipeFd[0]);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++kills;
            } else if (journal.stuck.empty()) {
                ADD_FAILURE() << "the recorder ended by itself, status " << status;
                ++failures;
            }
            for (const std::string &why : journal.stuck) {
                ADD_FAILURE() << "the recorder could not go on: " << why;
                ++failures;
            }
            journal.stuck.clear();

            ASSERT_EQ(pipe(pipeFd), 0);
            std::fflush(nullptr);
            pid_t checker = fork();
            ASSERT_GE(checker, 0);
            if (checker == 0) {
                close(pipeFd[0]);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                std::string report = checkCard(journal, pool);
                ssize_t n = write(pipeFd[1], report.data(), report.size());
                _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
            }
            close(pipeFd[1]);
            std::string report = readAll(pipeFd[0]);
            close(pipeFd[0]);
            ASSERT_EQ(waitpid(checker, &status, 0), checker);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "checker status " << status;
            if (!report.empty()) {
                ADD_FAILURE() << "after the kill " << delayUs << " us into round " << round << ":\n"
                              << report;
                ++failures;
                // Report each loss once.
                for (auto it = journal.live.begin(); it != journal.live.end();) {
                    it = report.find("LOST " + it->first + " ") != std::string::npos
                             ? journal.live.erase(it)
                             : std::next(it);
                }
            }
        }
        EXPECT_GE(kills, cfg.rounds * 9 / 10) << "most rounds must end in a kill";
        RecordProperty("kills", kills);
        std::printf(
            "%d kills; journal: %d clips, %d deletions asked (%d refused), %d moves; %zu "
            "clips alive\n",
            kills, journal.clips, journal.deletions, journal.refusals, journal.moves,
            journal.live.size());
    }
};

TEST_F(Crash, PlainCardWithSubFilesGpsAndMoves) {
    runRounds({false, 250});
}

TEST_F(Crash, FormatFreeCardWithSlotRecycling) {
    runRounds({true, 250});
}

}  // namespace
