// DCF_StrRep on arbitrary strings, in a heap buffer sized exactly for the result, against a
// plain reference; and the library's bounded replaceAll, which must either give the same
// result or leave a buffer that is too small untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common.hpp"

namespace {

std::string reference(const std::string &s, const std::string &search, const std::string &repl) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, search.size(), search) == 0) {
            out += repl;
            i += search.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // buffer NUL search NUL replacement
    std::string in(reinterpret_cast<const char *>(data), size);
    std::size_t a = in.find('\0');
    if (a == std::string::npos) return 0;
    std::size_t b = in.find('\0', a + 1);
    if (b == std::string::npos) return 0;
    std::string text = in.substr(0, a);
    std::string search = in.substr(a + 1, b - a - 1);
    std::string repl = in.substr(b + 1);
    repl = repl.c_str();
    if (search.empty()) return 0;  // the caller's side of the contract

    std::string want = reference(text, search, repl);
    // Room for the original and for the result, whichever is longer: the rewrite is in place.
    std::size_t room = std::max(want.size(), text.size()) + 1;
    std::unique_ptr<char[]> buf(new char[room]);
    std::memcpy(buf.get(), text.c_str(), text.size() + 1);
    char *got = DCF_StrRep(buf.get(), search.c_str(), repl.c_str());
    FUZZ_CHECK(got == buf.get(), "result is not the buffer");
    FUZZ_CHECK(want == got, "StrRep gave %zu characters, want %zu", std::strlen(got), want.size());

    // The bounded variant on a buffer of every size from too small to enough.
    for (std::size_t cap : {want.size(), want.size() + 1, text.size() + 1}) {
        if (cap < text.size() + 1) continue;
        std::unique_ptr<char[]> small(new char[cap]);
        std::memcpy(small.get(), text.c_str(), text.size() + 1);
        bool ok = dcf::replaceAll({small.get(), cap}, search.c_str(), repl.c_str());
        if (want.size() + 1 <= cap) {
            FUZZ_CHECK(ok && want == small.get(), "replaceAll with room %zu", cap);
        } else {
            FUZZ_CHECK(!ok && text == small.get(), "replaceAll changed a small buffer");
        }
    }
    return 0;
}
