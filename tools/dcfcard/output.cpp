#include "output.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "card.hpp"

namespace dcfcard {

Diversion::Diversion(int logFd, std::string logName) : logFd_(logFd), logName_(std::move(logName)) {
    std::cout.flush();
    std::fflush(stdout);
    target_ = memfd_create("dcfcard-library-output", MFD_CLOEXEC);
    if (target_ < 0) {
        throw std::runtime_error(std::string("cannot keep the library's output apart: ") +
                                 std::strerror(errno));
    }
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(target_, STDOUT_FILENO) < 0) {
        int error = errno;
        close(target_);
        if (saved_ >= 0) close(saved_);
        throw std::runtime_error(std::string("cannot divert standard output: ") +
                                 std::strerror(error));
    }
}

Diversion::~Diversion() {
    end();
    if (saved_ >= 0) close(saved_);
    if (target_ >= 0) close(target_);
}

void Diversion::end() {
    if (ended_) return;
    ended_ = true;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
}

void writeAll(int fd, std::string_view data, const std::string &what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw OutputError(what + ": cannot write: " + std::strerror(n < 0 ? errno : ENOSPC));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Diversion::drain() {
    if (!ended_) std::fflush(stdout);
    // Standard output shares the memory file's offset: both start again at 0, so the file
    // holds only what is not drained yet.
    off_t end = lseek(target_, 0, SEEK_CUR);
    char chunk[8192];
    for (off_t at = 0; at < end;) {
        ssize_t n = pread(
            target_, chunk,
            static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(sizeof chunk), end - at)),
            at);
        if (n <= 0) break;
        lines_ += std::count(chunk, chunk + n, '\n');
        if (logFd_ >= 0) {
            writeAll(logFd_, std::string_view(chunk, static_cast<std::size_t>(n)),
                     "--log " + printable(logName_));
        }
        tail_.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    if (tail_.size() > kKeptTail) tail_.erase(0, tail_.size() - kKeptTail);
    if (ftruncate(target_, 0) == 0) lseek(target_, 0, SEEK_SET);
}

std::string Diversion::text() {
    drain();
    return tail_;
}

long Diversion::lines() {
    drain();
    return lines_;
}

FdStream::Buf::Buf(int fd) : fd_(fd) {
    setp(buffer_, buffer_ + sizeof buffer_);
}

bool FdStream::Buf::flushAll() {
    const char *at = pbase();
    while (at < pptr()) {
        ssize_t n = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
}

int FdStream::Buf::sync() {
    return flushAll() ? 0 : -1;
}

FdStream::Buf::int_type FdStream::Buf::overflow(int_type c) {
    if (!flushAll()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

FdStream::FdStream(int fd) : std::ostream(nullptr), buf_(fd) {
    rdbuf(&buf_);
}

FdStream::~FdStream() {
    buf_.pubsync();
}

std::string printable(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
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
