// The library writes its progress lines to standard output. The tool keeps them apart from its
// own output (a table, JSON, a report) by diverting file descriptor 1 while the library works.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace dcfcard {

// While alive, everything written to standard output (fd 1 and the stdio stream) goes to a
// memory file, or to the file `logPath` names; the tool's own output then goes through an
// FdStream on `originalFd()`. Restored when ended or destroyed.
class Diversion {
  public:
    explicit Diversion(const std::string &logPath = {});
    ~Diversion();
    Diversion(const Diversion &) = delete;
    Diversion &operator=(const Diversion &) = delete;

    // A duplicate of the standard output that was in place before the diversion.
    int originalFd() const { return saved_; }
    // Restores standard output; idempotent.
    void end();
    // What was written while diverted (empty when it went to a log file).
    std::string text();
    // Lines written while diverted.
    long lines();

  private:
    int saved_ = -1;
    int target_ = -1;
    bool toLog_ = false;
    bool ended_ = false;
};

// An unbuffered-enough ostream over a file descriptor that it does not own.
class FdStream : public std::ostream {
  public:
    explicit FdStream(int fd);
    ~FdStream() override;

  private:
    class Buf : public std::streambuf {
      public:
        explicit Buf(int fd);
        int sync() override;
        int_type overflow(int_type c) override;

      private:
        bool flushAll();
        int fd_;
        char buffer_[4096];
    };
    Buf buf_;
};

}  // namespace dcfcard
