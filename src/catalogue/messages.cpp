// The two streams the library writes its lines to, and the writing itself.
#include "catalogue/messages.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "DCF.h"

namespace dcf {
namespace {

// Null stands for the standard stream: stdout and stderr are no constants to start from.
FILE *g_out = nullptr;
FILE *g_err = nullptr;

// The stream of each kind of line now.
FILE *outStream() {
    return g_out != nullptr ? g_out : stdout;
}

FILE *errStream() {
    return g_err != nullptr ? g_err : stderr;
}

}  // namespace

void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(outStream(), format, args);
    va_end(args);
}

void sayLine(const char *text) {
    std::FILE *out = outStream();
    std::fputs(text, out);
    std::fputc('\n', out);
}

void sayFailure(const char *text) {
    int error = errno;
    // %m is the reason for errno, as perror gives it.
    std::fprintf(errStream(), "%s: %m\n", text);
    errno = error;
}

}  // namespace dcf

// Sets the streams of the library's lines; null restores the standard stream.
extern "C" DCF_API void DCF_SetOutputStreams(FILE *out, FILE *err) noexcept {
    dcf::g_out = out;
    dcf::g_err = err;
}
