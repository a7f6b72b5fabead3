#include "output.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace dcfcard {

Diversion::Diversion(const std::string &logPath) {
    std::cout.flush();
    std::fflush(stdout);
    if (logPath.empty()) {
        target_ = memfd_create("dcfcard-library-output", MFD_CLOEXEC);
    } else {
        target_ = open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        toLog_ = true;
    }
    if (target_ < 0) {
        throw std::runtime_error("cannot keep the library's output apart: " +
                                 (logPath.empty() ? std::string("memfd_create") : logPath) + ": " +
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

std::string Diversion::text() {
    std::fflush(stdout);
    std::string text;
    if (toLog_) return text;
    char chunk[8192];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(target_, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

long Diversion::lines() {
    std::fflush(stdout);
    long count = 0;
    char chunk[8192];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(target_, chunk, sizeof chunk, at)) > 0) {
        for (ssize_t i = 0; i < n; ++i) count += chunk[i] == '\n';
        at += n;
    }
    return count;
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

}  // namespace dcfcard
