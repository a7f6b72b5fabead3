// The name rules on arbitrary names: the shape test, the parse and the time key. A name that
// parses has the shape, reads back the fields it was written with, and packs to the key that
// the fields give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.hpp"

namespace {

uint32_t referenceKey(int y, int mo, int d, int h, int mi, int s) {
    return (uint32_t(s) & 63u) | (uint32_t(mi) & 63u) << 6 | (uint32_t(h) & 31u) << 12 |
           (uint32_t(d) & 31u) << 17 | (uint32_t(mo) & 15u) << 22 | (uint32_t(y) << 26);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.c_str();  // the rules see a C string
    const char *s = name.c_str();

    bool shaped = dcf::hasRecordingShape(s);
    if (name.size() < 22) FUZZ_CHECK(!shaped, "short name has the shape: %s", s);

    dcf::ParsedName p{};
    if (!dcf::parseName(s, p)) return 0;
    FUZZ_CHECK(shaped, "parsed name fails the shape test: %s", s);
    FUZZ_CHECK(std::strlen(p.prefix) == 3, "prefix %s", p.prefix);
    FUZZ_CHECK(std::memcmp(p.prefix, s, 3) == 0, "prefix %s of %s", p.prefix, s);
    std::size_t extLen = std::strlen(p.extension);
    FUZZ_CHECK(extLen >= 1 && extLen <= dcf::kMaxExtension, "extension %s", p.extension);
    FUZZ_CHECK(name.size() > extLen && name.compare(name.size() - extLen, extLen, p.extension) == 0,
               "extension %s is not the end of %s", p.extension, s);
    FUZZ_CHECK(p.index >= 0, "index %d", p.index);

    // Written back with the grammar's fields, the name reads as the same values.
    char again[64];
    int n = std::snprintf(again, sizeof again, "%.3s%04d%02d%02d-%02d%02d%02d-%d.%s", p.prefix,
                          p.year, p.month, p.day, p.hour, p.minute, p.second, p.index, p.extension);
    FUZZ_CHECK(n > 0 && std::size_t(n) < sizeof again, "rewrite of %s", s);
    dcf::ParsedName q{};
    FUZZ_CHECK(dcf::parseName(again, q), "rewritten %s does not parse", again);
    FUZZ_CHECK(q.year == p.year && q.month == p.month && q.day == p.day && q.hour == p.hour &&
                   q.minute == p.minute && q.second == p.second && q.index == p.index &&
                   std::strcmp(q.extension, p.extension) == 0,
               "%s reads back differently", again);

    uint32_t key = dcf::packTime(p);
    FUZZ_CHECK(key == referenceKey(p.year, p.month, p.day, p.hour, p.minute, p.second),
               "key %08x of %s", key, s);
    FUZZ_CHECK(key == dcf::packTime(q), "keys of %s and %s differ", s, again);
    return 0;
}
