// The FAT folder parser against a model of the driver (fat_driver_model.hpp) on arbitrary folder
// bytes: it never reads outside them; every name it answers for is one that the driver's look-up
// finds, with the very entry it finds; every name it calls lacking (which makes a sub file
// absent without a status call) is one that the look-up finds nowhere. The names asked are those
// that the driver's readdir gives, each record's short and long name in both cases, and runs of
// name characters in the input.
//
// Input: the folder's bytes (whole 32-byte entries). Bytes beyond the last whole entry are
// options; the first one's bit 0 sets each run's checksum to that of the short entry after it,
// so that mutated names keep their long names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card/direct/fat_folder_index.hpp"
#include "common.hpp"
#include "fat_driver_model.hpp"
#include "name_probes.hpp"

namespace {

using fuzz::isNameChar;
using fuzz::withCase;

// Runs of name characters in the input (long-name characters are 16 bits wide: every other
// byte), as names to look up.
void addRuns(const uint8_t *data, std::size_t size, std::vector<std::string> &probes) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}}) {
        std::string run;
        for (std::size_t i = 0; i < size && probes.size() < 256; i += step) {
            if (isNameChar(data[i])) {
                run += static_cast<char>(data[i]);
                continue;
            }
            if (!run.empty()) probes.push_back(run);
            run.clear();
        }
        if (!run.empty()) probes.push_back(run);
    }
}

// Gives each run of slots the checksum of the entry that follows it.
void matchChecksums(std::vector<uint8_t> &folder) {
    std::size_t count = folder.size() / 32;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t *e = folder.data() + i * 32;
        if (e[11] == model::kSlotAttributes) continue;
        uint8_t sum = model::checksumOf(e);
        for (std::size_t j = i; j > 0 && folder[(j - 1) * 32 + 11] == model::kSlotAttributes; --j) {
            folder[(j - 1) * 32 + 13] = sum;
        }
    }
}

uint32_t le32At(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// True when the parser's entry holds what the short entry on the card holds.
bool isEntry(const dcf::FatEntry &e, const uint8_t *de) {
    uint32_t cluster = static_cast<uint32_t>(de[20] | de[21] << 8) << 16 | (de[26] | de[27] << 8);
    return e.size == le32At(de + 28) && e.firstCluster == cluster && e.attributes == de[11] &&
           std::memcmp(e.extension, de + 8, 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::size_t whole = size / 32 * 32;
    // An exact copy of the entries, so that AddressSanitizer sees any read past the last byte.
    std::vector<uint8_t> folder(data, data + whole);
    if (size > whole && (data[whole] & 1) != 0) matchChecksums(folder);

    dcf::FatFolderIndex index;
    FUZZ_CHECK(index.parse(folder.data(), folder.size()), "parse of %zu bytes failed", whole);
    std::vector<model::Record> records = model::Folder(folder.data(), folder.size() / 32).records();

    std::vector<std::string> probes = model::readdirNames(records);
    for (const model::Record &r : records) {
        for (const std::string &name : {r.shortName, r.longName}) {
            probes.push_back(withCase(name, true));
            probes.push_back(withCase(name, false));
        }
    }
    addRuns(folder.data(), folder.size(), probes);

    for (const std::string &probe : probes) {
        if (probe.find('\0') != std::string::npos) continue;
        const dcf::FatEntry *answer = index.find(probe.c_str());
        const model::Record *found = model::lookUp(records, probe);
        if (index.lacks(probe.c_str())) {
            FUZZ_CHECK(found == nullptr, "'%s' lacking, but the driver finds it at entry %zu",
                       probe.c_str(), found->shortAt);
        }
        if (answer == nullptr) continue;
        FUZZ_CHECK(found != nullptr, "'%s' answered, but the driver finds no such name",
                   probe.c_str());
        FUZZ_CHECK(isEntry(*answer, folder.data() + found->shortAt * 32),
                   "'%s' answered with another entry than the driver's (entry %zu)", probe.c_str(),
                   found->shortAt);
    }
    return 0;
}
