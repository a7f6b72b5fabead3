// The FAT folder parser on arbitrary folder bytes: it never reads outside them, and every name
// it answers for leads to a short entry of the input that is neither a long-name slot nor a
// volume label.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card/direct/fat_folder_index.hpp"
#include "common.hpp"

namespace {

bool isNameChar(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Runs of name characters in the input (long-name characters are 16 bits wide: every other
// byte), as the names to look up.
std::vector<std::string> probesOf(const uint8_t *data, std::size_t size) {
    std::vector<std::string> probes;
    for (std::size_t step : {std::size_t{1}, std::size_t{2}}) {
        std::string run;
        for (std::size_t i = 0; i < size && probes.size() < 64; i += step) {
            if (isNameChar(data[i])) {
                run += static_cast<char>(data[i]);
                continue;
            }
            if (!run.empty()) probes.push_back(run);
            run.clear();
        }
        if (!run.empty()) probes.push_back(run);
    }
    return probes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // An exact copy, so that AddressSanitizer sees any read past the folder's last byte.
    std::vector<uint8_t> folder(data, data + size);
    dcf::FatFolderIndex index;
    FUZZ_CHECK(index.parse(folder.data(), folder.size()), "parse of %zu bytes failed", size);
    for (const std::string &probe : probesOf(data, size)) {
        const dcf::FatEntry *e = index.find(probe.c_str());
        if (e == nullptr) continue;
        FUZZ_CHECK(e->attributes != 0x0F && (e->attributes & 0x08) == 0,
                   "%s found as a slot or a label (attributes %#x)", probe.c_str(), e->attributes);
        bool fromInput = false;
        for (std::size_t at = 0; at + 32 <= size && !fromInput; at += 32) {
            uint32_t entrySize;
            std::memcpy(&entrySize, data + at + 28, 4);
            fromInput = data[at + 11] == e->attributes && entrySize == e->size;
        }
        FUZZ_CHECK(fromInput, "%s found with an entry that is not in the folder", probe.c_str());
    }
    return 0;
}
