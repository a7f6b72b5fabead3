// The recorder that simulate runs on the real library: loop recording with both cameras, GPS
// tracks, sub files, events, photos and a parking phase, on simulated time.
#pragma once

#include <signal.h>

#include <ostream>

#include "output.hpp"
#include "simulate.hpp"

namespace dcfcard {

// While alive, SIGINT and SIGTERM end the drive at the next clip instead of the process; a
// second one ends the process as usual.
class StopOnSignal {
  public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal &) = delete;
    StopOnSignal &operator=(const StopOnSignal &) = delete;
    // The signal that asked the drive to stop, 0 while none did.
    static int signal();

  private:
    struct sigaction savedInt_ {};
    struct sigaction savedTerm_ {};
};

// Clip pairs of the drive: the last clip may run past its end.
long drivingClips(const SimOptions &options);

// Formats the empty card mounted at /mnt/mmc with the table the options ask for, mounts it and
// records the drive and the parking phase into `report`, the catalogue left mounted; the
// library's lines are drained from `library` after each clip, the progress drawn on `progress`.
// Throws CardError when the card cannot be formatted or mounted, OutputError when the log
// cannot take the library's lines.
void recordDrive(const SimOptions &options, SimReport &report, LibraryOutput &library,
                 std::ostream &progress);

}  // namespace dcfcard
