/*
 * Plays a dashcam drive against the DCF library on a blank card and reports how the library
 * behaved. simulate() checks the options, then Recorder::run() formats and mounts the card and
 * records clip pairs, GPS tracks and photos, deleting old recordings when room runs short.
 * Unexpected answers from the library are collected in the report's problems, whereas a failed
 * format or mount throws CardError. After the drive the catalogue is copied, the card mounted
 * afresh and the two states compared. The stop flag and the library's table g_sDB are global, so a
 * process can run one simulation at a time. The report functions at the end turn the finished
 * SimReport into text.
 */
#include "simulate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>

#include "card.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// 2024-03-01 08:00:00 UTC: the recorder's clock at the start of the drive.
constexpr time_t kStartMoment = 1709280000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kPhotoBytes = 400 * 1024;
// Parking mode records a time lapse: a tenth of the driving bit rate.
constexpr uint64_t kParkingDivisor = 10;

// The signal that asks the drive to stop; the handler only notes it.
volatile sig_atomic_t g_stopSignal = 0;

// Storing into a volatile sig_atomic_t is among the few things a signal handler may do portably,
// so nothing is printed or cleaned up here. The recording loops read the flag through stopped()
// before they start another clip.
extern "C" void noteStop(int signal) {
    g_stopSignal = signal;
}

// While alive, SIGINT and SIGTERM end the drive at the next clip instead of the process; a
// second one ends the process as usual.
class StopOnSignal {
  public:
    StopOnSignal() {
        // Clears what an earlier run in the same process may have left; otherwise the loops would
        // end before their first clip.
        g_stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = noteStop;
        // SA_RESETHAND puts the default action back once a signal has been delivered, which is how
        // a repeated one gets to end the process. SA_RESTART resumes restartable system calls
        // instead of letting them fail with EINTR in the middle of a clip.
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &savedInt_);
        sigaction(SIGTERM, &action, &savedTerm_);
    }
    // Puts back the handlers that were in force before the run. Copying is deleted because a
    // second owner would restore them twice.
    ~StopOnSignal() {
        sigaction(SIGINT, &savedInt_, nullptr);
        sigaction(SIGTERM, &savedTerm_, nullptr);
    }
    StopOnSignal(const StopOnSignal &) = delete;
    StopOnSignal &operator=(const StopOnSignal &) = delete;
    // Zero while no stop was asked for, otherwise the number of the signal, which ends up in the
    // report as `interrupted`.
    static int signal() { return g_stopSignal; }

  private:
    struct sigaction savedInt_ {};
    struct sigaction savedTerm_ {};
};

// Throws unless the card's root holds nothing but lost+found, which a freshly made ext file system
// has. It must run before DCF_Format, since nothing later looks for files the user might still
// want. The message names one entry as an example, the last one readdir returned.
void requireEmptyCard() {
    DIR *dir = opendir(DCF_ROOT);
    if (dir == nullptr)
        throw CardError(std::string("cannot read " DCF_ROOT ": ") + std::strerror(errno));
    std::string found;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "lost+found") found = name;
    }
    closedir(dir);
    if (!found.empty()) {
        throw CardError("the card at " DCF_ROOT " is not empty (it holds " + printable(found) +
                        "); simulate formats a blank card");
    }
}

// Drops trailing newlines only, so text joined to an error message does not end in blank lines.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Rounds up by integer division: 1 byte gives 1 MiB, 1 MiB stays as it is, and 1 MiB plus 1 byte
// gives 2 MiB. Zero stays zero.
uint64_t roundUpToMiB(uint64_t bytes) {
    return (bytes + kMiB - 1) / kMiB * kMiB;
}

// Whole minutes, with left-over seconds cut off: 5430 s is 90 minutes and prints as 1h30m.
std::string hoursMinutes(double seconds) {
    auto total = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ldh%02ldm", total / 3600, total / 60 % 60);
    return text;
}

// Clip pairs of the drive: the last clip may run past its end.
long drivingClips(const SimOptions &options) {
    // Rounding up makes a started clip count: 0.51 hours is 1836 s, which at 180 s a clip is 10.2
    // and gives 11 clips. The clip length must not be zero; simulate() checks that before it calls
    // this.
    return std::lround(std::ceil(options.hours * 3600 / options.clipSeconds));
}

// Seconds below a minute and a half, rounded minutes from there on: 80 gives "80 s" and 150 gives
// "3 min".
std::string minutesText(double seconds) {
    return seconds < 90 ? std::to_string(std::lround(seconds)) + " s"
                        : std::to_string(std::lround(seconds / 60)) + " min";
}

// One drive from blank card to finished report. It keeps references to the options, report,
// diversion and progress stream, so all four must outlive it. The object is meant for a single
// run(): the random generator, the fix counter and the report's counters carry on from clip to
// clip and are not reset.
class Recorder {
  public:
    using Clock = std::chrono::steady_clock;

    Recorder(const SimOptions &options, SimReport &report, Diversion &library,
             std::ostream &progress)
        : opt_(options),
          rep_(report),
          library_(library),
          progressOut_(progress),
          rng_(options.seed),
          started_(Clock::now()) {}

    // The order matters. The table is filled before the library formats and mounts with it, and
    // the events are drawn before any clip size, so a given seed leads to the same sequence of
    // random draws. A clip that finds no room still moves `moment` on, because a real drive would
    // not wait for it.
    void run() {
        configureTable();
        formatAndMount();
        long driving = drivingClips(opt_);
        long parking = std::lround(std::ceil(opt_.parkingMinutes * 60 / opt_.clipSeconds));
        // At least 1, because the progress figures divide by it.
        totalClips_ = std::max(1L, driving + parking);
        rep_.clipsPlanned = driving + parking;
        rep_.drivingMinutes = static_cast<double>(driving) * opt_.clipSeconds / 60;
        std::set<long> eventClips = pickEvents(driving);
        rep_.eventsPlanned = static_cast<long>(eventClips.size());
        time_t moment = kStartMoment;
        takePhotos(moment);
        sample(moment);
        for (long clip = 0; clip < driving && !stopped(); ++clip, moment += opt_.clipSeconds) {
            bool recorded = recordClip(DCF_DB_NORMAL, moment, 1);
            // An event needs its clip on the card: keepAsEvent() works on the newest recording in
            // Normal, which would be an older clip if this one had been skipped. An event lost
            // this way shows up in judge().
            if (recorded && eventClips.count(clip) != 0) keepAsEvent(moment);
            afterClip(clip + 1, moment);
        }
        for (long clip = 0; clip < parking && !stopped(); ++clip, moment += opt_.clipSeconds) {
            recordClip(DCF_DB_PARKING, moment, kParkingDivisor);
            afterClip(driving + clip + 1, moment);
        }
        rep_.endMinute = static_cast<double>(moment - kStartMoment) / 60;
        // Must be set before judge(), which looks at it to tell a drive that was cut short from
        // one that fell short.
        rep_.interrupted = StopOnSignal::signal();
        if (opt_.progress) progressOut_ << "\n" << std::flush;
        summarise();
        judge();
    }

  private:
    // Runs a library call under the report's latency clock, filed under `name`, and hands back its
    // result. decltype(auto) lets the same wrapper serve calls that return nothing. Calls made
    // without it, such as those in keepAsEvent() that count the events, stay out of the latency
    // table.
    template <class Call>
    decltype(auto) lib(const char *name, Call &&call) {
        return rep_.latencies.time(name, std::forward<Call>(call));
    }

    void problem(std::string text) { rep_.problems.push_back(std::move(text)); }

    bool subFiles(int db, int cam) const { return g_sDB[db].subFileEnable[cam] != 0; }

    // Size of one clip in bytes, varied by up to 5 percent either way. At 16,000,000 bit/s, 60 s
    // and divisor 1 the middle is 120,000,000 bytes, so results lie between 114,000,000 and
    // 126,000,000; the parking divisor of 10 makes that a tenth. Each call takes from the shared
    // generator, so adding or moving a call changes the rest of a seeded run.
    uint64_t clipBytes(uint64_t bitsPerSecond, uint64_t divisor) {
        std::uniform_real_distribution<double> jitter(0.95, 1.05);
        double bytes = static_cast<double>(bitsPerSecond) / 8.0 / static_cast<double>(divisor) *
                       opt_.clipSeconds * jitter(rng_);
        return static_cast<uint64_t>(bytes);
    }

    static bool stopped() { return StopOnSignal::signal() != 0; }

    // After each clip pair: the sample for the charts, the library's lines on to the log, the
    // progress shown and a long run announced.
    void afterClip(long done, time_t moment) {
        // The sample is stamped with the end of the clip, since the card already holds the whole
        // of it.
        sample(moment + opt_.clipSeconds);
        library_.drain();
        double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
        double fraction = static_cast<double>(done) / static_cast<double>(totalClips_);
        // Assumes the rest goes at the average pace so far: 10 s spent on a quarter of the clips
        // means 40 s in all and 30 s to go. `done` starts at 1, so the fraction is never zero.
        double remaining = elapsed / fraction - elapsed;
        // Waits 3 s so that the estimate rests on more than a first moment of work, and speaks up
        // once at most.
        if (!warned_ && !opt_.quiet && elapsed > 3 && remaining > 120) {
            warned_ = true;
            std::cerr << "dcfcard simulate: at this pace the run takes about another "
                      << minutesText(remaining)
                      << "; Ctrl-C ends it early with a report of what was recorded" << std::endl;
        }
        showProgress(done, elapsed, remaining);
    }

    // The card at `moment`, read from the table rather than through timed library calls.
    void sample(time_t moment) {
        Sample s;
        s.minute = static_cast<double>(moment - kStartMoment) / 60;
        s.freeBytes = cardSpace().available;
        for (int db = 0; db < DCF_DB_NUM; ++db) {
            s.recordings[db] = g_sDB[db].fileCount[0] + g_sDB[db].fileCount[1];
        }
        // A running total since the start of the drive, not the deletions since the previous
        // sample.
        s.deleted = rep_.deleted;
        rep_.timeline.push_back(s);
    }

    // What a recorder would not accept: a drive that recorded nothing, events that were lost.
    void judge() {
        if (rep_.interrupted != 0) return;
        if (rep_.clipsPlanned > 0 && rep_.clipPairs == 0) {
            problem("no clip pair was recorded: the card has no room for one (" +
                    std::to_string(rep_.skipped) + " found no room)");
        }
        if (rep_.events < rep_.eventsPlanned) {
            problem("kept " + std::to_string(rep_.events) + " of " +
                    std::to_string(rep_.eventsPlanned) +
                    " events: their clips found no room on the card");
        }
    }

    // Sub files in every video category, or slot files in Normal: the library supports a
    // category in one of the two modes only.
    void configureTable() {
        for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PARKING}) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                g_sDB[db].subFileEnable[cam] = !opt_.formatFree && opt_.subBitrate > 0;
            }
        }
        g_sDB[DCF_DB_NORMAL].formatFree = opt_.formatFree;
        if (opt_.formatFree) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                // A slot holds the largest clip the jitter can make.
                uint64_t largest = opt_.bitrate[cam] / 8 * opt_.clipSeconds * 106 / 100;
                // At least one byte before rounding, so a camera with bit rate zero still gets a 1
                // MiB slot rather than an empty one.
                uint64_t slot = roundUpToMiB(std::max<uint64_t>(largest, 1));
                // The library reserves a slot with a 32-bit signed length.
                if (slot >= (uint64_t{1} << 31)) {
                    throw CardError(
                        "a slot file holds one clip and stays below 2 GiB: lower "
                        "--clip or --bitrate for --format-free");
                }
                g_sDB[DCF_DB_NORMAL].freeFileSize[cam] = slot;
            }
        }
    }

    // Failure of either step throws, because no later step makes sense without a mounted
    // catalogue.
    void formatAndMount() {
        rep_.cardBytes = cardSpace().total;
        int formatted = lib("DCF_Format", [&] {
            return DCF_Format(static_cast<int64_t>(rep_.cardBytes), DCF_CAM_NUM);
        });
        if (formatted != 0) throw CardError("DCF_Format failed with " + std::to_string(formatted));
        int mounted = lib("DCF_Mount", [] { return DCF_Mount(DCF_CAM_NUM); });
        if (mounted != 0) throw CardError("DCF_Mount failed with " + std::to_string(mounted));
        // Starting point for the minimum that recordClip() keeps; it is read after formatting, so
        // space already taken by slot files counts as used.
        rep_.lowestFree = cardSpace().available;
    }

    // Shuffles the clip numbers and takes the first n, which gives distinct clips without retries.
    // Since nothing has been drawn before, the same seed and number of clips always give the same
    // shuffle, and a smaller event count picks a subset of what a larger one picks.
    std::set<long> pickEvents(long clips) {
        std::vector<long> all(static_cast<std::size_t>(std::max(0L, clips)));
        for (long i = 0; i < clips; ++i) all[static_cast<std::size_t>(i)] = i;
        std::shuffle(all.begin(), all.end(), rng_);
        auto n = static_cast<std::size_t>(std::clamp<long>(opt_.events, 0, clips));
        return std::set<long>(all.begin(), all.begin() + static_cast<long>(n));
    }

    // Writes `bytes` to the file: a real header, then the rest reserved with fallocate, as a
    // muxer that preallocates would leave it; on a card without preallocation (exFAT) the rest is
    // written as zeros by extending the file, as a muxer that does not would.
    void writeFile(const char *path, uint64_t bytes) {
        // Without O_TRUNC a file that already exists, such as a slot file, keeps its length and
        // its reserved blocks.
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            problem(std::string("cannot open ") + path + ": " + std::strerror(errno));
            return;
        }
        char header[4096] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
        // A file smaller than the header buffer gets only as many bytes as it should have; a size
        // of zero writes nothing.
        auto head = static_cast<std::size_t>(std::min<uint64_t>(bytes, sizeof header));
        bool ok = write(fd, header, head) == static_cast<ssize_t>(head);
        if (ok && bytes > head) {
            // Mode 0 allocates the blocks and extends the file to `bytes` if it is shorter, but
            // never shortens it. Real allocation matters here, as makeRoom() decides by the free
            // space the card reports.
            ok = fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0 ||
                 (errno == EOPNOTSUPP && ftruncate(fd, static_cast<off_t>(bytes)) == 0);
        }
        if (!ok) problem(std::string("cannot write ") + path + ": " + std::strerror(errno));
        close(fd);
        rep_.bytesWritten += bytes;
    }

    // NMEA sentences, one fix a second, into the stream the library opened.
    void writeTrack(time_t moment) {
        if (g_gpsnemafd == nullptr) {
            problem("GpsCreateNemaFileName left no open track stream");
            return;
        }
        for (int s = 0; s < opt_.clipSeconds; ++s) {
            time_t t = moment + s;
            struct tm utc {};
            gmtime_r(&t, &utc);
            // The counter runs on across clips, so the position continues where the previous track
            // ended. The first fix of the drive is 4807.039 north and 01131.002 east.
            ++fix_;
            double lat = 4807.038 + fix_ * 0.0011;
            double lon = 1131.000 + fix_ * 0.0017;
            char body[128];
            std::snprintf(body, sizeof body,
                          "GPRMC,%02d%02d%02d.00,A,%08.3f,N,%09.3f,E,045.2,084.4,%02d%02d%02d,,,A",
                          utc.tm_hour, utc.tm_min, utc.tm_sec, lat, lon, utc.tm_mday,
                          utc.tm_mon + 1, utc.tm_year % 100);
            // The NMEA checksum is the XOR of the characters between the dollar sign and the
            // asterisk, which is why it is taken over `body` before either is added. It is sent as
            // two hexadecimal digits.
            unsigned checksum = 0;
            for (const char *c = body; *c != '\0'; ++c) checksum ^= static_cast<unsigned char>(*c);
            std::fprintf(g_gpsnemafd, "$%s*%02X\r\n", body, checksum);
        }
    }

    // The first unprotected recording from the oldest end of (db, cam) leaves the catalogue.
    bool deleteOldest(int db, int cam) {
        int count = lib("DCF_GetDBFileCnt", [&] { return DCF_GetDBFileCnt(db, cam); });
        for (int position = 0; position < count; ++position) {
            int isProtected = lib("DCF_IsProtectFileFromHeadByIdx", [&] {
                return DCF_IsProtectFileFromHeadByIdx(db, cam, position);
            });
            if (isProtected != 0) continue;
            const char *name = lib("DCF_GetFileNameFromHeadByIdx",
                                   [&] { return DCF_GetFileNameFromHeadByIdx(db, cam, position); });
            // Copied before the delete, because the path is still needed afterwards for the
            // message and the GPS file, when the library's pointer may no longer show the same
            // name.
            std::string path = name != nullptr ? name : "";
            int result = lib("DCF_DeleteFileFromHeadByIdx",
                             [&] { return DCF_DeleteFileFromHeadByIdx(db, cam, position); });
            if (result != 0) {
                problem("DCF_DeleteFileFromHeadByIdx(" + listName(db, cam) + ", " +
                        std::to_string(position) + ") returned " + std::to_string(result) +
                        " for " + path);
                return false;
            }
            ++rep_.deleted;
            // A slot file keeps no track: the recycled recording's GPS file is the recorder's
            // to remove.
            if (g_sDB[db].formatFree && cam == 0 && !path.empty()) {
                lib("GpsDeleteFileByVideoFileName",
                    [&] { GpsDeleteFileByVideoFileName(db, 0, path.c_str()); });
            }
            return true;
        }
        return false;
    }

    // Loop recording: the oldest unprotected recordings of both cameras go until `bytes` fit.
    bool makeRoom(uint64_t bytes) {
        // Keeps one percent of the card free, and at least 4 MiB: a card of 32,000,000,000 bytes
        // keeps 320,000,000, and below 400 MiB the fixed floor applies.
        uint64_t reserve = std::max<uint64_t>(4 * kMiB, rep_.cardBytes / 100);
        while (cardSpace().available < bytes + reserve) {
            bool freed = false;
            // Normal goes before Parking, and the break sends control back to the space check, so
            // Parking loses recordings only when Normal has none to give. Event is not listed, so
            // loop recording leaves kept events alone.
            for (int db : {DCF_DB_NORMAL, DCF_DB_PARKING}) {
                // Recycling here would turn a recording back into a slot file of the same size and
                // free no space; ensureSlot() does that when a slot is needed.
                if (g_sDB[db].formatFree) continue;
                bool a = deleteOldest(db, 0);
                // Two separate statements on purpose: joined with ||, a success for camera 0 would
                // skip camera 1 and leave the two cameras' recordings out of step.
                bool b = deleteOldest(db, 1);
                if (a || b) {
                    freed = true;
                    break;
                }
            }
            if (!freed) return false;
        }
        return true;
    }

    // In a format-free category a camera records into a slot file: recycle one when none is left.
    bool ensureSlot(int db, int cam) {
        if (!g_sDB[db].formatFree) return true;
        auto empty = [&] {
            return lib("DCF_IsDBFormatFreeEmpty", [&] { return DCF_IsDBFormatFreeEmpty(db, cam); });
        };
        if (empty() == 0) return true;
        // Asks again after the delete, since a removed recording does not have to become a slot.
        return deleteOldest(db, cam) && empty() == 0;
    }

    // One clip of both cameras: names, GPS track, the clip files, registering, sub files, sizes.
    bool recordClip(int db, time_t moment, uint64_t divisor) {
        uint64_t bytes[DCF_CAM_NUM];
        uint64_t subBytes[DCF_CAM_NUM] = {};
        uint64_t needed = 0;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            bytes[cam] = clipBytes(opt_.bitrate[cam], divisor);
            if (subFiles(db, cam)) subBytes[cam] = clipBytes(opt_.subBitrate, divisor);
            // A format-free clip goes into a slot whose space was reserved earlier, so only its
            // sub files, if there are any, need new room.
            needed += subBytes[cam] + (g_sDB[db].formatFree ? 0 : bytes[cam]);
        }
        // The extra MiB is for what `needed` leaves out, such as the GPS track. The checks stop at
        // the first failure, so no slot is recycled for a clip that has no room anyway.
        if (!makeRoom(needed + kMiB) || !ensureSlot(db, 0) || !ensureSlot(db, 1)) {
            ++rep_.skipped;
            return false;
        }
        char name[DCF_CAM_NUM][DCF_PATH_LEN];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            int result = lib("DCF_CreateFileName", [&] {
                return DCF_CreateFileName(db, cam, name[cam], moment, kVideoExtension);
            });
            if (result != 0) {
                problem("DCF_CreateFileName(" + listName(db, cam) + ") returned " +
                        std::to_string(result));
                ++rep_.skipped;
                return false;
            }
        }
        lib("GpsCreateNemaFileName", [&] { GpsCreateNemaFileName(db, 0, name[0]); });
        writeTrack(moment);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) writeFile(name[cam], bytes[cam]);
        // Closing flushes the buffered sentences, so the track is complete on the card before the
        // clips are registered.
        lib("GpsCloseNemaFile", [] { return GpsCloseNemaFile(); });
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
            registerClip(db, cam, name[cam], moment, subBytes[cam]);
        const char *pair =
            lib("DCF_GetPairFileName", [&] { return DCF_GetPairFileName(name[0], 1); });
        // Checks that the library finds camera 1's file from camera 0's name. A mismatch is
        // reported, but the pair still counts as recorded.
        if (pair == nullptr || std::strcmp(pair, name[1]) != 0) {
            problem(std::string("DCF_GetPairFileName(") + name[0] + ", 1) gave " +
                    (pair != nullptr ? pair : "null") + ", not " + name[1]);
        }
        ++rep_.clipPairs;
        rep_.clipFiles += DCF_CAM_NUM;
        rep_.lowestFree = std::min(rep_.lowestFree, cardSpace().available);
        return true;
    }

    // Expects the clip file to exist already. Index 0 from the tail is the newest recording, so it
    // must be the name just added. The sizes are updated last, once the sub file has been written
    // too.
    void registerClip(int db, int cam, const char *name, time_t moment, uint64_t subBytes) {
        lib("DCF_AddFile", [&] { DCF_AddFile(db, cam, name); });
        const char *newest = lib("DCF_GetFileNameFromTailByIdx",
                                 [&] { return DCF_GetFileNameFromTailByIdx(db, cam, 0); });
        if (newest == nullptr || std::strcmp(newest, name) != 0) {
            problem("after DCF_AddFile the newest recording of " + listName(db, cam) + " is " +
                    (newest != nullptr ? newest : "null") + ", not " + name);
        }
        char sub[DCF_PATH_LEN] = "";
        if (subFiles(db, cam)) {
            int result = lib("DCF_CreateSubFileName",
                             [&] { return DCF_CreateSubFileName(db, cam, sub, moment); });
            if (result == 0) {
                writeFile(sub, subBytes);
            } else {
                problem("DCF_CreateSubFileName(" + listName(db, cam) + ") returned " +
                        std::to_string(result));
                // An empty name marks that there is no sub file, whatever the failed call left in
                // the buffer, and so skips the size update below.
                sub[0] = '\0';
            }
        }
        lib("DCF_UpdateFileSizeByName", [&] { DCF_UpdateFileSizeByName(db, cam, name); });
        if (sub[0] != '\0') {
            lib("DCF_UpdateSubFileSizeByName", [&] { DCF_UpdateSubFileSizeByName(db, cam, sub); });
        }
    }

    // The newest clip of both cameras is protected and, where the library supports it, moved
    // to Event.
    void keepAsEvent(time_t moment) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            int result = lib("DCF_ProtectFileFromTailByIdx",
                             [&] { return DCF_ProtectFileFromTailByIdx(DCF_DB_NORMAL, cam, 0); });
            if (result != 0) {
                problem("DCF_ProtectFileFromTailByIdx(" + listName(DCF_DB_NORMAL, cam) +
                        ", 0) returned " + std::to_string(result));
            }
        }
        if (!g_sDB[DCF_DB_NORMAL].formatFree) {
            int before = DCF_GetDBFileCntByDB(DCF_DB_EVENT);
            lib("DCF_MoveLastFile",
                [] { DCF_MoveLastFile(DCF_DB_NORMAL, DCF_DB_EVENT, DCF_CAM_NUM); });
            // The move gives no result to check, so success is read from the event count, which
            // must grow by one recording per camera.
            if (DCF_GetDBFileCntByDB(DCF_DB_EVENT) != before + DCF_CAM_NUM) {
                problem("DCF_MoveLastFile(Normal, Event) did not move both cameras' newest clip");
            }
        }
        ++rep_.events;
        rep_.eventMinutes.push_back(static_cast<double>(moment - kStartMoment) / 60);
        // Both ends are included, so a 60 s clip gives 0 to 59 and the photos fall within the
        // clip.
        std::uniform_int_distribution<int> within(0, std::max(0, opt_.clipSeconds - 1));
        takePhotos(moment + within(rng_));
    }

    void takePhotos(time_t moment) {
        // No room means no photos, without an entry in the problems; only video is judged against
        // a plan.
        if (!makeRoom(DCF_CAM_NUM * kPhotoBytes)) return;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            char name[DCF_PATH_LEN];
            int result = lib("DCF_CreatePhotoFileName", [&] {
                return DCF_CreatePhotoFileName(DCF_DB_PHOTO, cam, name, moment, "jpg");
            });
            if (result != 0) {
                problem("DCF_CreatePhotoFileName returned " + std::to_string(result));
                continue;
            }
            writeFile(name, kPhotoBytes);
            lib("DCF_AddFile", [&] { DCF_AddFile(DCF_DB_PHOTO, cam, name); });
            lib("DCF_UpdateFileSizeByName",
                [&] { DCF_UpdateFileSizeByName(DCF_DB_PHOTO, cam, name); });
            ++rep_.photos;
        }
    }

    // Redrawn a few times a second, in tenths of a percent, with the time left.
    void showProgress(long done, double elapsed, double remaining) {
        if (!opt_.progress) return;
        bool last = done == totalClips_;
        if (!last && elapsed - lastDrawn_ < 0.2) return;
        lastDrawn_ = elapsed;
        double fraction = static_cast<double>(done) / static_cast<double>(totalClips_);
        constexpr int width = 40;
        std::string bar(static_cast<std::size_t>(fraction * width), '#');
        bar.resize(width, '.');
        char percent[16];
        std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
        double simulated = static_cast<double>(done) * opt_.clipSeconds;
        progressOut_ << "\r[" << bar << "] " << percent << "  " << hoursMinutes(simulated) << " of "
                     << hoursMinutes(static_cast<double>(totalClips_) * opt_.clipSeconds)
                     << " simulated";
        if (!last && elapsed > 1) progressOut_ << ", about " << minutesText(remaining) << " left";
        // The spaces cover what a longer earlier line left behind, since a carriage return does
        // not erase it.
        progressOut_ << "   " << std::flush;
    }

    void summarise() {
        // Reads the end state through the library's own calls, while the card is still mounted;
        // simulate() unmounts it later.
        for (int db = 0; db < DCF_DB_NUM; ++db) {
            rep_.recordingsAtEnd[db] =
                lib("DCF_GetDBFileCntByDB", [&] { return DCF_GetDBFileCntByDB(db); });
            if (g_sDB[db].formatFree) {
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    rep_.slotFilesAtEnd += lib("DCF_GetDBFormatFreeReservedCnt", [&] {
                        return DCF_GetDBFormatFreeReservedCnt(db, cam);
                    });
                }
            }
        }
        rep_.usedAtEnd = lib("DCF_GetUsedSize", [] { return DCF_GetUsedSize(); });
    }

    const SimOptions &opt_;
    SimReport &rep_;
    Diversion &library_;
    std::ostream &progressOut_;
    // The single source of chance for events, clip sizes and photo times, so the seed fixes all of
    // them.
    std::mt19937_64 rng_;
    Clock::time_point started_;
    long totalClips_ = 1;
    // Starts below zero so that the first call draws at once.
    double lastDrawn_ = -1;
    bool warned_ = false;
    long fix_ = 0;
};

}  // namespace

SimReport simulate(const SimOptions &options, const OutputFiles &files) {
    if (options.clipSeconds <= 0) throw CardError("a clip lasts at least one second");
    // Written as a negated range so that NaN is refused too: it fails each comparison, and a plain
    // "less than zero" test would let it through.
    if (!(options.hours >= 0 && options.hours <= kMaxHours) ||
        !(options.parkingMinutes >= 0 && options.parkingMinutes <= kMaxParkingMinutes)) {
        char limits[96];
        std::snprintf(limits, sizeof limits, "a drive lasts 0 to %g hours, parking 0 to %g minutes",
                      kMaxHours, kMaxParkingMinutes);
        throw CardError(limits);
    }
    // Each event needs a driving clip of its own: one hour of 180 s clips gives 20 clips and
    // allows 20 events at most.
    if (options.events > drivingClips(options)) {
        char hours[32];
        std::snprintf(hours, sizeof hours, "%g", options.hours);
        throw CardError("--events: " + std::to_string(options.events) +
                        " events need as many clips " + "of driving; --hours " + hours + " with " +
                        std::to_string(options.clipSeconds) + " s clips gives " +
                        std::to_string(drivingClips(options)));
    }
    // From here on the card is touched; the option checks come first so that a bad option leaves
    // it as it was.
    requireEmptyCard();
    SimReport report;
    auto start = std::chrono::steady_clock::now();
    StopOnSignal stopOnSignal;
    Diversion library(files.log, options.logPath);
    // Progress is written to the descriptor the diversion reports as the original one, apart from
    // the library's lines.
    FdStream progress(library.originalFd());
    try {
        Recorder(options, report, library, progress).run();
        // Taken before unmounting, so it holds the catalogue as the library kept it during the
        // drive; comparing it with the fresh mount shows what would not survive a power cycle.
        std::vector<CameraList> held = snapshot(DCF_CAM_NUM);
        DCF_UnMount();
        // What the next power-up sees: a fresh mount of the same card.
        mountCatalogue(DCF_CAM_NUM);
        report.check = checkCatalogue(DCF_CAM_NUM);
        std::vector<Finding> differences = compareCatalogues(held, snapshot(DCF_CAM_NUM));
        report.check.findings.insert(report.check.findings.end(), differences.begin(),
                                     differences.end());
        DCF_UnMount();
        // Counted after the last unmount, so that lines printed while mounting and unmounting are
        // included.
        report.libraryLines = library.lines();
    } catch (const OutputError &) {
        DCF_UnMount();
        GpsCloseNemaFile();
        throw;
    } catch (const CardError &e) {
        DCF_UnMount();
        GpsCloseNemaFile();
        // The text is fetched before the diversion ends and added to the error, because the
        // library's own lines often tell more than a result code. The original status is kept.
        std::string said = trimmed(library.text());
        library.end();
        throw CardError(std::string(e.what()) +
                            (said.empty() ? "" : "; the library said:\n" + printable(said, true)),
                        e.status);
    }
    library.end();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// The source is set to -1, so that its destructor does not close descriptors that now belong to
// this object.
OutputFiles::OutputFiles(OutputFiles &&other) noexcept : log(other.log), report(other.report) {
    other.log = other.report = -1;
}

OutputFiles::~OutputFiles() {
    // -1 stands for a file that was not asked for; 0 is a valid descriptor and is closed.
    if (log >= 0) close(log);
    if (report >= 0) close(report);
}

namespace {

// An output file of the run, refused on the card: a scratch card vanishes with the command,
// and the card simulated on must hold nothing but what the recorder makes.
int openOutputFile(const char *option, const std::string &path) {
    // The folder is resolved rather than the file, which may not exist yet. "run.log" gives ".",
    // "out/run.log" gives "out", and "/run.log" leaves an empty string that stands for the root.
    std::string folder =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        throw CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(errno));
    }
    std::string where = resolved;
    // The slash in the prefix keeps a neighbouring folder whose name merely starts like the card's
    // from being refused. The test comes before open(), which would create or empty the file.
    if (where == DCF_ROOT || where.rfind(DCF_ROOT "/", 0) == 0) {
        throw CardError(std::string(option) + " " + printable(path) +
                        ": the file would lie on the card; keep it elsewhere");
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw CardError(std::string(option) + " " + printable(path) + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

// A path left empty keeps its descriptor at -1. If the report file cannot be opened, the exception
// destroys `files` and so closes the log.
OutputFiles openOutputFiles(const SimOptions &options) {
    OutputFiles files;
    if (!options.logPath.empty()) files.log = openOutputFile("--log", options.logPath);
    if (!options.reportPath.empty()) files.report = openOutputFile("--report", options.reportPath);
    return files;
}

std::vector<std::string> reportHeading(const SimOptions &options, const SimReport &r) {
    std::vector<std::string> lines;
    lines.push_back("dcfcard simulate: " + hoursMinutes(options.hours * 3600) + " of driving, " +
                    hoursMinutes(options.parkingMinutes * 60) + " of parking, " +
                    std::to_string(options.clipSeconds) + " s clips, seed " +
                    std::to_string(options.seed) + ", card " + humanBytes(r.cardBytes) +
                    (options.formatFree ? ", Normal format-free" : ""));
    // Holds the signal number, or zero when the drive ran its full course. The line sets the
    // simulated time reached against driving and parking together.
    if (r.interrupted != 0) {
        lines.push_back(std::string("interrupted by ") +
                        (r.interrupted == SIGINT ? "Ctrl-C" : "a signal") + " after " +
                        hoursMinutes(r.endMinute * 60) + " of " +
                        hoursMinutes(options.hours * 3600 + options.parkingMinutes * 60) +
                        ": the report covers what was recorded until then");
    }
    return lines;
}

// Label and value pairs in display order, already formatted as text, so a caller only has to lay
// them out.
std::vector<std::pair<std::string, std::string>> reportRows(const SimOptions &options,
                                                            const SimReport &r) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto row = [&](const char *label, std::string value) {
        rows.emplace_back(label, std::move(value));
    };
    row("clips recorded", std::to_string(r.clipPairs) + " pairs (" + std::to_string(r.clipFiles) +
                              " files), " + humanBytes(r.bytesWritten) + " written");
    row("clips deleted",
        std::to_string(r.deleted) + (options.formatFree
                                         ? " recordings (turned back into slot files or removed)"
                                         : " recordings (loop recording)"));
    row("kept as events",
        std::to_string(r.events) +
            (options.formatFree ? " pairs, protected in Normal (no event move in format-free mode)"
                                : " pairs, protected and moved to Event"));
    row("photos", std::to_string(r.photos));
    row("clips not recorded", std::to_string(r.skipped) + (r.skipped > 0 ? " (no room left)" : ""));
    row("lowest free space", humanBytes(r.lowestFree));
    std::string catalogue;
    // Joins the categories with commas, the first without one, in the order of kCardCategories.
    for (int db : kCardCategories) {
        catalogue += (catalogue.empty() ? "" : ", ") + categoryFolder(db) + " " +
                     std::to_string(r.recordingsAtEnd[db]);
    }
    catalogue += " recordings";
    if (options.formatFree) catalogue += ", " + std::to_string(r.slotFilesAtEnd) + " slot files";
    row("catalogue at the end", catalogue + ", " + humanBytes(r.usedAtEnd) + " used");
    row("library output", std::to_string(r.libraryLines) + " lines" +
                              (options.logPath.empty() ? " (use --log FILE to keep them)"
                                                       : " in " + printable(options.logPath)));
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", r.seconds);
    row("took", took);
    return rows;
}

void printReport(const SimOptions &options, const SimReport &r, std::ostream &out) {
    // Quiet output leaves out the heading, rows and latencies but still shows the problems and the
    // check.
    if (options.quiet) {
        for (const std::string &p : r.problems) out << "problem: " << printable(p) << "\n";
        printCheck(r.check, out, true);
        return;
    }
    for (const std::string &line : reportHeading(options, r)) out << line << "\n";
    char line[512];
    for (const auto &[label, value] : reportRows(options, r)) {
        // Labels are padded to 22 characters so that the values line up in one column.
        std::snprintf(line, sizeof line, "  %-22s %s\n", label.c_str(), value.c_str());
        out << line;
    }
    out << "\n";
    r.latencies.print(out);
    out << "\n";
    for (const std::string &p : r.problems) out << "problem: " << printable(p) << "\n";
    printCheck(r.check, out);
}

}  // namespace dcfcard
