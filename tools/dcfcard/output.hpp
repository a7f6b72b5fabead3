// The library writes its lines to the two streams set with DCF_SetOutputStreams. The tool keeps
// them apart from its own output (a table, JSON, a report) by setting a memory stream of its
// own while the library works; and it shows text from the card only through printable().
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace dcfcard {

// While alive, the library's lines of both its streams, in their order, go to a memory stream,
// from which drain() moves them on: to the log on `logFd` when one is given (not owned;
// `logName` names it in errors), and their last lines to text(). The standard streams are the
// tool's own meanwhile. When ended or destroyed the library writes where it wrote before: to the
// memory stream of the one this one is nested in, or to the standard streams.
class LibraryOutput {
  public:
    explicit LibraryOutput(int logFd = -1, std::string logName = {});
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Gives the library back its standard streams; idempotent. What is not drained yet stays
    // for text().
    void end();
    // Moves what was written so far on to the log and the kept tail. Throws OutputError when
    // the log cannot take it.
    void drain();
    // The last lines written (at most kKeptTail bytes).
    std::string text();
    // Lines written.
    long lines();

    static constexpr std::size_t kKeptTail = 64 * 1024;

  private:
    char *buffer_ = nullptr;
    std::size_t size_ = 0;
    FILE *stream_ = nullptr;
    LibraryOutput *outer_;
    int logFd_ = -1;
    std::string logName_;
    std::string tail_;
    long lines_ = 0;
    bool ended_ = false;
    static LibraryOutput *innermost_;
};

// Throws OutputError "cannot write the output: reason" unless standard output (the stream and
// std::cout) took everything written to it so far.
void requireStandardOutputWritten();

// Writes all of `data` to `fd`; throws OutputError "WHAT: cannot write: reason" when it cannot.
void writeAll(int fd, std::string_view data, const std::string &what);

// Text from the card (names, the library's lines) as it may reach a terminal: control
// characters and backslashes become \xNN and \\, so that no name can move the cursor, colour
// the screen or split a line. With `keepNewlines` line ends stay as they are.
std::string printable(std::string_view text, bool keepNewlines = false);

}  // namespace dcfcard
