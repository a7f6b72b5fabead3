// The exFAT folder parser against a model of the driver's look-up (exfat_driver_model.hpp) on
// arbitrary folder bytes: it never reads outside them; every name it answers for is one that the
// driver's look-up stops at for one set only, wherever it starts, with that set's fields and a
// set checksum that holds (a set without one is torn, or refused by the driver); every name it
// calls lacking is one that the look-up finds nowhere. The names asked are those that the sets'
// name entries hold, each in both cases, and runs of name characters in the input.
//
// Input: the folder's bytes (whole 32-byte entries). Bytes beyond the last whole entry are
// options; the first one's bit 0 gives every set the name hash and checksum that the driver
// writes, so that mutated sets stay ones that it finds, and its bit 1 then tears the checksum of
// the sets picked by the second one's bits (set k by bit k % 8; the first set without a second
// byte), as a power cut between the writes of a set leaves it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card/direct/exfat_folder_index.hpp"
#include "common.hpp"
#include "exfat_driver_model.hpp"
#include "name_probes.hpp"

namespace {

using fuzz::isNameChar;
using fuzz::withCase;

// Runs of name characters in the input, read as the 16-bit characters of name entries.
void addRuns(const uint8_t *data, std::size_t size, std::vector<std::string> &probes) {
    std::string run;
    for (std::size_t i = 0; i + 1 < size && probes.size() < 256; i += 2) {
        if (isNameChar(data[i]) && data[i + 1] == 0) {
            run += static_cast<char>(data[i]);
            continue;
        }
        if (!run.empty()) probes.push_back(run);
        run.clear();
    }
    if (!run.empty()) probes.push_back(run);
}

// The up-case table of a card: ASCII letters up-cased, and one character beyond ASCII that
// up-cases to an ASCII letter.
std::vector<uint16_t> upcaseTable() {
    std::vector<uint16_t> table(dcf::kExfatUpcaseChars, 0);
    for (uint16_t c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint16_t>(c - 'a' + 'A');
    table[0x0131] = 'I';
    return table;
}

uint64_t le64At(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// True when the parser's entry holds what the set at file holds.
bool isSet(const dcf::ExfatEntry &e, const uint8_t *file) {
    const uint8_t *stream = file + 32;
    uint32_t cluster = static_cast<uint32_t>(stream[20] | stream[21] << 8 | stream[22] << 16) |
                       static_cast<uint32_t>(stream[23]) << 24;
    return e.attributes == exfat_model::le16(file + 4) && e.validLength == le64At(stream + 8) &&
           e.dataLength == le64At(stream + 24) && e.firstCluster == cluster &&
           e.noFatChain == ((stream[1] & 0x02) != 0) && e.checksumGood;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const std::vector<uint16_t> upcase = upcaseTable();
    std::size_t whole = size / 32 * 32;
    // An exact copy of the entries, so that AddressSanitizer sees any read past the last byte.
    std::vector<uint8_t> folder(data, data + whole);
    if (size > whole && (data[whole] & 1) != 0) {
        exfat_model::seal(folder, upcase);
        if ((data[whole] & 2) != 0) {
            exfat_model::tear(folder, size > whole + 1 ? data[whole + 1] : uint8_t{1});
        }
    }
    std::size_t count = folder.size() / 32;

    dcf::ExfatFolderIndex index;
    FUZZ_CHECK(index.parse(folder.data(), folder.size(), upcase.data()),
               "parse of %zu bytes failed", whole);
    std::vector<std::string> probes;
    for (const std::string &name : exfat_model::namesHeld(folder.data(), count)) {
        probes.push_back(name);
        probes.push_back(withCase(name, true));
        probes.push_back(withCase(name, false));
    }
    addRuns(folder.data(), folder.size(), probes);

    for (const std::string &probe : probes) {
        if (probe.size() > exfat_model::kMaxName) continue;
        const dcf::ExfatEntry *answer = index.find(probe.c_str());
        bool lacking = index.lacks(probe.c_str());
        if (answer == nullptr && !lacking) continue;
        exfat_model::Matches m = exfat_model::lookUp(
            folder.data(), count, exfat_model::soughtName(probe, upcase), upcase);
        if (lacking) {
            FUZZ_CHECK(m.definite.empty() && m.possible.empty(),
                       "'%s' lacking, but the driver's look-up stops at entry %zu", probe.c_str(),
                       m.definite.empty() ? m.possible[0] : m.definite[0]);
            continue;
        }
        FUZZ_CHECK(m.definite.size() == 1 && m.possible.empty(),
                   "'%s' answered, but the driver's look-up stops at %zu sets (%zu more maybe)",
                   probe.c_str(), m.definite.size(), m.possible.size());
        const uint8_t *set = folder.data() + m.definite[0] * 32;
        FUZZ_CHECK(exfat_model::checksumHolds(set, count - m.definite[0]),
                   "'%s' answered from the set at entry %zu, whose checksum does not hold",
                   probe.c_str(), m.definite[0]);
        FUZZ_CHECK(isSet(*answer, set),
                   "'%s' answered with other fields than those of the set at entry %zu",
                   probe.c_str(), m.definite[0]);
    }
    return 0;
}
