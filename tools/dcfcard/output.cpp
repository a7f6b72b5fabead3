/*
 * Collects what the DCF library prints in a memory stream, apart from the tool's own output, and
 * turns failed writes into OutputError. The constructor diverts the library; text() and lines()
 * first call drain(), which moves the stream's content to the log and a bounded tail. Diversions
 * nest through innermost_ and outer_, so they must end in reverse order of creation.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "DCF.h"
#include "card.hpp"

namespace dcfcard {

LibraryOutput *LibraryOutput::innermost_ = nullptr;

// buffer_ and size_ are declared before stream_, so their defaults are set before open_memstream
// takes their addresses.
LibraryOutput::LibraryOutput(int logFd, std::string logName)
    : stream_(open_memstream(&buffer_, &size_)),
      outer_(innermost_),
      logFd_(logFd),
      logName_(std::move(logName)) {
    if (stream_ == nullptr) {
        throw std::runtime_error(std::string("cannot keep the library's output apart: ") +
                                 std::strerror(errno));
    }
    DCF_SetOutputStreams(stream_, stream_);
    innermost_ = this;
}

LibraryOutput::~LibraryOutput() {
    end();
    std::fclose(stream_);
    std::free(buffer_);
}

void LibraryOutput::end() {
    if (ended_) return;
    ended_ = true;
    innermost_ = outer_;
    FILE *before = outer_ != nullptr ? outer_->stream_ : nullptr;
    DCF_SetOutputStreams(before, before);
}

void requireStandardOutputWritten() {
    // Cleared so that no stale error is reported; a failure from an earlier write may leave it 0,
    // hence the fallback text.
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && std::cout) return;
    throw OutputError(std::string("cannot write the output: ") +
                      (errno != 0 ? std::strerror(errno) : "write error"));
}

void writeAll(int fd, std::string_view data, const std::string &what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written sets no errno and could repeat forever, so it is reported as a full
        // device.
        if (n <= 0) {
            throw OutputError(what + ": cannot write: " + std::strerror(n < 0 ? errno : ENOSPC));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LibraryOutput::drain() {
    // buffer_ and size_ are valid only after a flush.
    std::fflush(stream_);
    std::string_view written(buffer_, size_);
    lines_ += static_cast<long>(std::count(written.begin(), written.end(), '\n'));
    if (logFd_ >= 0 && !written.empty()) writeAll(logFd_, written, "--log " + printable(logName_));
    tail_.append(written);
    // A tail of 70000 bytes loses its first 4464, so it can begin in the middle of a line.
    if (tail_.size() > kKeptTail) tail_.erase(0, tail_.size() - kKeptTail);
    // Back to the start: the stream then holds only what is not drained yet.
    std::fseek(stream_, 0, SEEK_SET);
    std::fflush(stream_);
}

std::string LibraryOutput::text() {
    drain();
    return tail_;
}

long LibraryOutput::lines() {
    drain();
    return lines_;
}

std::string printable(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged instead of comparing as negative.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace dcfcard
