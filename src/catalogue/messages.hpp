// The library's lines, every one written through here: to the streams the application set with
// DCF_SetOutputStreams, standard output and standard error by default. Some lines that several
// operations write alike are written here only.
#pragma once

#include <cstdio>

namespace dcf {

// A line on the output stream, formatted as printf formats it (the format ends in "\n").
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// `text` and a newline on the output stream, as puts writes them.
void sayLine(const char *text);

// `text`, ": ", the system's reason for errno and a newline on the error stream, as perror
// writes them. errno is left as it was.
void sayFailure(const char *text);

// An operation met a list without records.
inline void reportEmptyList() {
    sayLine("g_QueueHead Empty!");
}

// The status of a file could not be read.
inline void reportStatFailure(const char *what) {
    say("stat64 [%s] fail\n", what);
}

// The library made a file on the card (ret: 0, or -1 when it could not).
inline void reportCreated(const char *path, int ret) {
    say("create [%s] ret [%d]\n", path, ret);
}

}  // namespace dcf
