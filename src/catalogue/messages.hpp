// The lines that several operations write alike, each written here only.
#pragma once

#include <cstdio>

namespace dcf {

// An operation met a list without records.
inline void reportEmptyList() {
    std::puts("g_QueueHead Empty!");
}

// The status of a file could not be read.
inline void reportStatFailure(const char *what) {
    std::printf("stat64 [%s] fail\n", what);
}

// The library made a file on the card (ret: 0, or -1 when it could not).
inline void reportCreated(const char *path, int ret) {
    std::printf("create [%s] ret [%d]\n", path, ret);
}

}  // namespace dcf
