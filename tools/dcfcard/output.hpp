// The library writes its progress lines to standard output. The tool keeps them apart from its
// own output (a table, JSON, a report) by diverting file descriptor 1 while the library works;
// and it shows text from the card only through printable().
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace dcfcard {

// While alive, everything written to standard output (fd 1 and the stdio stream) goes to a
// memory file, from which drain() moves it on: to the log on `logFd` when one is given (not
// owned; `logName` names it in errors), and its last lines to text(). The tool's own output
// goes through an FdStream on `originalFd()` meanwhile. Restored when ended or destroyed.
class Diversion {
  public:
    explicit Diversion(int logFd = -1, std::string logName = {});
    ~Diversion();
    Diversion(const Diversion &) = delete;
    Diversion &operator=(const Diversion &) = delete;

    // A duplicate of the standard output that was in place before the diversion.
    int originalFd() const { return saved_; }
    // Restores standard output; idempotent. What is not drained yet stays for text().
    void end();
    // Moves what was written so far on to the log and the kept tail. Throws OutputError when
    // the log cannot take it.
    void drain();
    // The last lines written while diverted (at most kKeptTail bytes).
    std::string text();
    // Lines written while diverted.
    long lines();

    static constexpr std::size_t kKeptTail = 64 * 1024;

  private:
    int saved_ = -1;
    int target_ = -1;
    int logFd_ = -1;
    std::string logName_;
    std::string tail_;
    long lines_ = 0;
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

// Writes all of `data` to `fd`; throws OutputError "WHAT: cannot write: reason" when it cannot.
void writeAll(int fd, std::string_view data, const std::string &what);

// Text from the card (names, the library's lines) as it may reach a terminal: control
// characters and backslashes become \xNN and \\, so that no name can move the cursor, colour
// the screen or split a line. With `keepNewlines` line ends stay as they are.
std::string printable(std::string_view text, bool keepNewlines = false);

}  // namespace dcfcard
