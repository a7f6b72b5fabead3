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

}  // namespace dcf
