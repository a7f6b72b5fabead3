// The parser of exFAT folders, on folders built here byte by byte: which names find which entry
// set, which are known to be lacking, and which are neither (the status call answers for them).
// On a real exFAT card (the exFAT pass) the folders that the driver wrote are read from the
// card's device and held against its readdir and status calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/direct/card_mount.hpp"
#include "card/direct/exfat_cluster_owners.hpp"
#include "card/direct/exfat_folder_index.hpp"
#include "card/direct/exfat_volume.hpp"
#include "card/direct/plain_name.hpp"
#include "folder_case.hpp"
#include "platform/sys.hpp"
#include "virtual_card.hpp"

namespace {

using Entry = std::vector<uint8_t>;
using Set = std::vector<Entry>;

// The up-case table of a card formatted by mkfs.exfat, as far as these names need it: ASCII
// letters up-cased, and one more character that up-cases to an ASCII letter, as a card's table
// may say.
std::vector<uint16_t> upcaseTable() {
    // A 0 means that the character has no other upper case and stands for itself, which is also
    // how setOf() reads the table. Most entries can therefore stay 0.
    std::vector<uint16_t> table(dcf::kExfatUpcaseChars, 0);
    for (uint16_t c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint16_t>(c - 'a' + 'A');
    table[0x0131] = 'I';
    return table;
}

// Rotates the sum right by one bit and adds the byte, within 16 bits: sum 1 and byte 2 give 0x8000
// + 2 = 0x8002. exFAT uses this step for the set checksum and for the name hash alike.
uint16_t rotate(uint16_t sum, uint8_t byte) {
    return static_cast<uint16_t>(((sum & 1) << 15 | sum >> 1) + byte);
}

// exFAT stores its numbers with the low byte first. Writing them by shifts gives that order on any
// host.
void put16(Entry &e, std::size_t at, uint16_t v) {
    e[at] = static_cast<uint8_t>(v);
    e[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put64(Entry &e, std::size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) e[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the set checksum into the file entry, as the driver does after each change.
void sealChecksum(Set &set) {
    uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        for (std::size_t b = 0; b < 32; ++b) {
            // These two bytes of the file entry hold the checksum itself and are left out; in the
            // other entries bytes 2 and 3 count. A test that changes a set must seal it again,
            // unless a bad checksum is what it wants.
            if (i == 0 && (b == 2 || b == 3)) continue;
            sum = rotate(sum, set[i][b]);
        }
    }
    put16(set[0], 2, sum);
}

// What a test can choose about an entry set. The order of the fields matters, as the tests fill
// them by position: named() gives name, validLength and dataLength and leaves the rest at the
// defaults.
struct SetSpec {
    std::u16string name;
    uint64_t validLength = 4096;
    uint64_t dataLength = 4096;
    uint16_t attributes = 0x20;
    uint32_t cluster = 9;
    uint8_t flags = 0x03;  // allocation possible, no FAT chain
};

// The entry set that the driver writes for spec.
Set setOf(const SetSpec &spec) {
    // Shared by all calls, so the table is built once.
    static const std::vector<uint16_t> upcase = upcaseTable();
    // A name entry holds 15 characters, so this rounds up: 24 characters give 38 / 15 = 2 entries,
    // 15 give 1, and 255 give 17.
    std::size_t nameEntries = (spec.name.size() + 14) / 15;
    Set set(2 + nameEntries, Entry(32, 0));
    set[0][0] = 0x85;
    // Counts the entries behind the file entry, the stream extension and the name entries: 3 for a
    // name of 24 characters, whose whole set has 4 entries or 128 bytes.
    set[0][1] = static_cast<uint8_t>(1 + nameEntries);
    put16(set[0], 4, spec.attributes);
    Entry &stream = set[1];
    stream[0] = 0xC0;
    stream[1] = spec.flags;
    stream[3] = static_cast<uint8_t>(spec.name.size());
    // The hash runs over the up-cased name, low byte before high byte, so spellings that differ
    // only in case have the same hash.
    uint16_t hash = 0;
    for (char16_t c : spec.name) {
        uint16_t up = upcase[c] != 0 ? upcase[c] : c;
        hash = rotate(rotate(hash, static_cast<uint8_t>(up)), static_cast<uint8_t>(up >> 8));
    }
    put16(stream, 4, hash);
    put64(stream, 8, spec.validLength);
    for (int i = 0; i < 4; ++i) stream[20 + i] = static_cast<uint8_t>(spec.cluster >> (8 * i));
    put64(stream, 24, spec.dataLength);
    for (std::size_t i = 0; i < spec.name.size(); ++i) {
        // Character i goes into name entry i / 15 at byte 2 + 2 * (i % 15). Character 23, the last
        // of a 24-character name, lands in the second name entry at byte 18. Unused places stay 0.
        Entry &e = set[2 + i / 15];
        e[0] = 0xC1;
        put16(e, 2 + 2 * (i % 15), spec.name[i]);
    }
    // Last, because the checksum covers the bytes written above.
    sealChecksum(set);
    return set;
}

Set named(const std::u16string &name, uint64_t length = 4096) {
    return setOf({name, length, length});
}

// Joins the sets without gaps and adds entries of zeros. A zero type byte marks an entry never
// used, which ends the folder for a reader; with freeEntries 0 the folder ends with its last set
// instead.
std::vector<uint8_t> folderOf(const std::vector<Set> &sets, std::size_t freeEntries = 4) {
    std::vector<uint8_t> bytes;
    for (const Set &set : sets) {
        for (const Entry &e : set) bytes.insert(bytes.end(), e.begin(), e.end());
    }
    bytes.resize(bytes.size() + freeEntries * 32, 0);
    return bytes;
}

// The same name twice, in UTF-16 for the entry sets and as a C string for the lookups. The two
// must be changed together.
const std::u16string kRec = u"REC20240101-120000-7.mp4";
const char *kRecName = "REC20240101-120000-7.mp4";
const char *kOther = "REC20240101-120001-8.mp4";

// Found means that find() gives an entry, and Lacking that lacks() is true. Unknown means neither,
// so the index makes no statement and the status call has to answer.
enum class Answer { Found, Lacking, Unknown };

struct Lookup {
    std::string name;
    Answer answer;
    uint64_t length;  // when found
};

using ParseCase = dcftest::FolderCase<Lookup>;

std::vector<ParseCase> parseCases() {
    std::vector<ParseCase> cases;
    // The last two names match no set and still are not Lacking: a name outside ASCII and one with
    // a trailing dot are left to the status call. The name cut by one letter is plain and so known
    // to be lacking.
    cases.push_back({"a set answers to its name in either case",
                     folderOf({named(kRec, 5000), named(u"GPS", 7)}),
                     {{kRecName, Answer::Found, 5000},
                      {"rec20240101-120000-7.MP4", Answer::Found, 5000},
                      {"gps", Answer::Found, 7},
                      {kOther, Answer::Lacking, 0},
                      {"REC20240101-120000-7.mp", Answer::Lacking, 0},
                      {"caf\xc3\xa9.mp4", Answer::Unknown, 0},
                      {"REC20240101-120000-7.mp4.", Answer::Unknown, 0}}});
    {
        Set torn = named(kRec, 5000);
        // Flips the lowest bit of validLength, 5000 to 5001, without sealing. The name is still
        // known to be in use, so it is not Lacking, but its length cannot be relied on. The sound
        // set behind it must still be found.
        torn[1][8] ^= 1;  // the length changed, the checksum not yet
        cases.push_back({"a set with a bad checksum holds its name but answers for nothing",
                         folderOf({torn, named(u"REC20240101-120001-8.mp4")}),
                         {{kRecName, Answer::Unknown, 0}, {kOther, Answer::Found, 4096}}});
    }
    {
        Set wrongHash = named(kRec);
        // Changes the low byte of the name hash and seals the set again, so that the hash is the
        // one thing wrong with it.
        wrongHash[1][4] ^= 1;
        sealChecksum(wrongHash);
        cases.push_back({"a set whose name hash does not fit its name answers for nothing",
                         folderOf({wrongHash}),
                         {{kRecName, Answer::Unknown, 0}}});
    }
    // The lengths 1 and 2 differ, so there is no telling which one would be right, and the index
    // may not pick either.
    cases.push_back({"two sets that differ only in case answer for neither",
                     folderOf({named(kRec, 1), named(u"rec20240101-120000-7.MP4", 2)}),
                     {{kRecName, Answer::Unknown, 0}}});
    {
        Set deleted = named(kRec);
        // Clears the in-use bit of the type bytes: 0x85 becomes 0x05, 0xC0 becomes 0x40 and 0xC1
        // becomes 0x41. The reader must step over these entries and go on to the next set.
        for (Entry &e : deleted) e[0] &= 0x7F;
        cases.push_back({"a deleted set names nothing",
                         folderOf({deleted, named(u"REC20240101-120001-8.mp4")}),
                         {{kRecName, Answer::Lacking, 0}, {kOther, Answer::Found, 4096}}});
    }
    {
        // One zero entry, then a complete and valid set. That set lies behind the end of the
        // folder, so its name has to be Lacking and not merely Unknown.
        std::vector<uint8_t> folder = folderOf({named(kRec)}, 1);
        std::vector<uint8_t> after = folderOf({named(u"REC20240101-120001-8.mp4")});
        folder.insert(folder.end(), after.begin(), after.end());
        cases.push_back({"no set after the first entry never used counts",
                         folder,
                         {{kRecName, Answer::Found, 4096}, {kOther, Answer::Lacking, 0}}});
    }
    {
        Set lone = named(u"REC20240101-120001-8.mp4");
        // The file entry announces three more entries, but the next one is the file entry of
        // another set. The reader must take up that set at its own start and not skip it as part
        // of the broken one.
        lone.resize(1);  // a file entry without its stream extension
        cases.push_back({"a file entry that no stream extension follows matches nothing",
                         folderOf({lone, named(kRec)}),
                         {{kRecName, Answer::Found, 4096}, {kOther, Answer::Lacking, 0}}});
    }
    {
        Set noName = named(u"REC20240101-120001-8.mp4");
        // Unlike the lone file entry, this set has a stream extension, and where its name should
        // follow, another set begins. It is in use under a name that cannot be read, so no name
        // may be called Lacking, and the sound set behind it is given up too.
        noName.resize(2);  // the name entries were never written
        cases.push_back({"a set of another shape leaves the whole folder to the status calls",
                         folderOf({noName, named(kRec)}),
                         {{kRecName, Answer::Unknown, 0}, {kOther, Answer::Unknown, 0}}});
    }
    {
        Set longer = named(u"REC20240101-120000-7.mp4");
        // The 24 characters fill the first name entry and places 0 to 8 of the second, so place 9
        // is the first behind the name. The stream still says 24, and the set is sealed so that
        // the checksum is not what gives it away.
        longer[3][2 + 2 * 9] = 'x';  // a character past the stream's name length
        sealChecksum(longer);
        cases.push_back({"more characters than the name length leave the folder unsure",
                         folderOf({longer}),
                         {{kRecName, Answer::Unknown, 0}, {kOther, Answer::Unknown, 0}}});
    }
    {
        Set gap = named(u"REC20240101-120000-7.mp4");
        // Overwrites the fifth of the 24 characters, again with a fitting checksum, so only the
        // zero itself can make the name doubtful.
        put16(gap[2], 2 + 2 * 4, 0);  // a zero inside the name
        sealChecksum(gap);
        cases.push_back({"a zero inside the name leaves the folder unsure",
                         folderOf({gap}),
                         {{kRecName, Answer::Unknown, 0}}});
    }
    // Up-casing turns both the stored name and the looked-up one into INDEX.MP4. A comparison
    // through ASCII rules alone would miss the stored first character.
    cases.push_back({"names are compared through the card's up-case table",
                     folderOf({named(u"\u0131NDEX.MP4", 3), named(u"\u00e9t\u00e9.mp4", 4)}),
                     {{"index.mp4", Answer::Found, 3}, {"INDEX.MP4", Answer::Found, 3}}});
    {
        // Fifteen characters fill one name entry and 255 fill 17, so no zero follows the name and
        // its end is known from the length alone. 255 is also the most that the one-byte name
        // length can hold. The name of 14 letters must not match the one of 15.
        std::u16string fifteen(15, u'a');
        std::u16string longest(255, u'b');
        cases.push_back({"names that fill their name entries",
                         folderOf({named(fifteen, 15), named(longest, 255)}),
                         {{std::string(15, 'A'), Answer::Found, 15},
                          {std::string(255, 'b'), Answer::Found, 255},
                          {std::string(14, 'a'), Answer::Lacking, 0}}});
    }
    return cases;
}

TEST(ExfatFolderIndexTest, AnswersAsTheDriversLookUp) {
    std::vector<uint16_t> upcase = upcaseTable();
    for (const ParseCase &c : parseCases()) {
        SCOPED_TRACE(c.what);
        dcf::ExfatFolderIndex index;
        // Succeeds for the damaged folders too: doubts about a set show in the lookups and not in
        // this result.
        ASSERT_TRUE(index.parse(c.folder.data(), c.folder.size(), upcase.data()));
        for (const Lookup &l : c.lookups) {
            const dcf::ExfatEntry *e = index.find(l.name.c_str());
            // Both calls are checked for each name, so an Unknown answer has to give no entry and
            // also not claim that the name is lacking.
            EXPECT_EQ(e != nullptr, l.answer == Answer::Found) << l.name;
            EXPECT_EQ(index.lacks(l.name.c_str()), l.answer == Answer::Lacking) << l.name;
            if (e != nullptr && l.answer == Answer::Found) {
                EXPECT_EQ(e->validLength, l.length) << l.name;
            }
        }
    }
}

TEST(ExfatFolderIndexTest, GivesEveryFieldOfTheSet) {
    // The values differ so that a mixed-up field shows: validLength is not dataLength, and the
    // four bytes of the cluster all differ, which also tests their order. Flags 0x01 lack the bit
    // 0x02, hence noFatChain is false.
    SetSpec spec{kRec, 1000, 65536, 0x21, 0x12345678, 0x01};
    std::vector<uint8_t> folder = folderOf({setOf(spec)});
    std::vector<uint16_t> upcase = upcaseTable();
    dcf::ExfatFolderIndex index;
    ASSERT_TRUE(index.parse(folder.data(), folder.size(), upcase.data()));
    const dcf::ExfatEntry *e = index.find(kRecName);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->validLength, 1000u);
    EXPECT_EQ(e->dataLength, 65536u);
    EXPECT_EQ(e->attributes, 0x21);
    EXPECT_EQ(e->firstCluster, 0x12345678u);
    EXPECT_FALSE(e->noFatChain);
    EXPECT_TRUE(e->checksumGood);
}

TEST(ExfatFolderIndexTest, ReadsNoFurtherThanItsBytes) {
    // Every prefix of a folder, cut anywhere, parses within its bounds (ASan watches); a set cut
    // short is not understood.
    std::vector<uint8_t> folder = folderOf({named(kRec), named(u"REC20240101-120001-8.mp4")}, 0);
    std::vector<uint16_t> upcase = upcaseTable();
    // The folder has two sets of 4 entries, 256 bytes, so 257 lengths are tried. The name looked
    // for is in the last set and the folder has no free entries, so it can be found only at the
    // full length.
    for (std::size_t len = 0; len <= folder.size(); ++len) {
        // A copy of exactly len bytes, so that reading one byte too far leaves the allocation and
        // is noticed. A mere shorter length on the full folder would hide it.
        std::vector<uint8_t> cut(folder.begin(), folder.begin() + static_cast<long>(len));
        dcf::ExfatFolderIndex index;
        ASSERT_TRUE(index.parse(cut.data(), cut.size(), upcase.data()));
        bool whole = len == folder.size();
        EXPECT_EQ(index.find(kOther) != nullptr, whole) << len;
    }
}

// ---- On a real exFAT card ----

using dcftest::cardPath;

class ExfatFolderCardTest : public dcftest::CardTest {
  protected:
    // Skips before the base class prepares anything, and gtest then does not run the test body.
    void SetUp() override {
        if (!dcftest::cardIsExfat()) GTEST_SKIP() << "exFAT only: folders read from the card";
        CardTest::SetUp();
    }
    // Ample room: the test below writes about 3.2 MB, before its files are rounded up to whole
    // clusters.
    std::size_t cardBytes() const override { return 128 * dcftest::kMiB; }
};

std::string recording(int seq) {
    char name[64];
    // The number also gives minute and second, so names differ and sort by time: 7 gives
    // REC20240101-120007-7.mp4 and 300 gives REC20240101-120500-300.mp4.
    std::snprintf(name, sizeof name, "REC20240101-12%02d%02d-%d.mp4", seq / 60 % 60, seq % 60, seq);
    return name;
}

// expectFolderAgrees() calls this only for names that passed isPlainName().
std::string withCase(std::string s, bool upper) {
    for (char &c : s) c = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    return s;
}

// Every name that the driver's readdir gives for rel is found in the folder read from the card,
// with the length, kind and protection that its status call gives; names that readdir does not
// give are lacking, and the status call agrees.
void expectFolderAgrees(dcf::ExfatVolume &volume, const std::string &rel,
                        const std::vector<std::string> &gone) {
    SCOPED_TRACE(rel);
    // The way from path to index: folderAt() finds the folder on the volume, readFolder() reads
    // its bytes into memory that the caller has to free, and parse() indexes them with the card's
    // own up-case table.
    dcf::ExfatFolder folder;
    ASSERT_TRUE(volume.folderAt(cardPath(rel).c_str(), folder));
    uint8_t *data;
    std::size_t len;
    ASSERT_TRUE(volume.readFolder(folder, data, len));
    dcf::ExfatFolderIndex index;
    bool parsed = index.parse(data, len, volume.upcase());
    ASSERT_TRUE(parsed);
    std::vector<std::string> names = dcftest::listDir(rel);
    ASSERT_FALSE(names.empty());
    // Counts the names that were really compared; without it a folder of names that all get passed
    // over would go through unnoticed.
    int found = 0;
    for (const std::string &name : names) {
        struct stat st;
        ASSERT_EQ(::stat(cardPath(rel + "/" + name).c_str(), &st), 0) << name;
        const dcf::ExfatEntry *e = index.find(name.c_str());
        // The index must not answer for a name that is not plain, even though readdir shows that
        // it exists.
        if (!dcf::isPlainName(name.c_str())) {
            EXPECT_EQ(e, nullptr) << name;
            continue;
        }
        ASSERT_NE(e, nullptr) << name;
        ++found;
        // Either spelling must lead to the very same entry, so the pointers are compared.
        EXPECT_EQ(index.find(withCase(name, true).c_str()), e) << name;
        EXPECT_EQ(index.find(withCase(name, false).c_str()), e) << name;
        EXPECT_TRUE(e->checksumGood) << name;
        EXPECT_EQ(e->validLength, static_cast<uint64_t>(st.st_size)) << name;
        // Holds for the files here because they are written in full, which leaves no allocated
        // part without valid data.
        EXPECT_EQ(e->dataLength, e->validLength) << name;
        EXPECT_EQ((e->attributes & dcf::kExfatFolder) != 0, S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ((e->attributes & dcf::kExfatReadOnly) != 0, (st.st_mode & S_IWUSR) == 0) << name;
        // Rounds the length up to whole clusters and counts them in the 512-byte units of
        // st_blocks. With clusters of 32768 bytes, a file of 37 bytes takes 1 cluster and so 64
        // blocks.
        uint64_t clusters = (e->dataLength + volume.clusterBytes() - 1) / volume.clusterBytes();
        EXPECT_EQ(clusters * volume.clusterBytes() / 512, static_cast<uint64_t>(st.st_blocks))
            << name;
    }
    EXPECT_GT(found, 0);
    for (const std::string &name : gone) {
        struct stat st;
        // Absence is checked on both sides. ENOENT makes sure that the status call failed because
        // the name is missing and not for some other reason.
        EXPECT_TRUE(index.lacks(name.c_str())) << name;
        EXPECT_NE(::stat(cardPath(rel + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    // Freed after the last lookup, through the same table of system calls that the library uses.
    dcf::sys.free(data);
}

// Two camera folders written in turns with large files between (their clusters lie apart and
// their folders grow along the FAT), holes from removed recordings, read-only ones, a sub
// folder, and names that fill the name entries or lie outside ASCII; read warm and after a
// remount.
TEST_F(ExfatFolderCardTest, FoldersReadFromTheCardAgreeWithReaddirAndStatus) {
    dcftest::makeDirs("Normal/A/.s_A");
    dcftest::makeDirs("Normal/B");
    std::vector<std::string> gone;
    for (int seq = 1; seq <= 300; ++seq) {
        // Even numbers go to A and odd ones to B, so both folders grow in turns and neither gets
        // its clusters in one run.
        std::string folder = seq % 2 == 0 ? "Normal/A/" : "Normal/B/";
        // Sizes run from 37 to 11100 bytes, each its own, so an entry mixed up with another shows
        // in the length. Each fifth file is read-only.
        dcftest::writeFile(folder + recording(seq), static_cast<std::size_t>(seq) * 37,
                           seq % 5 == 0 ? 0444 : 0644);
        if (seq % 50 == 0) dcftest::writeFile("filler" + std::to_string(seq), 256 * 1024);
        // Removes 7, 14, 21, 28, 42 and so on; 35 and the other multiples of 5 are read-only and
        // stay. Only the even ones were in A, and so only those go into its list of missing names.
        if (seq % 7 == 0 && seq % 5 != 0) {
            dcftest::removeFile(folder + recording(seq));
            if (seq % 2 == 0) gone.push_back(recording(seq));
        }
    }
    dcftest::writeFile("Normal/A/" + std::string(255, 'x'), 1);
    dcftest::writeFile("Normal/A/Mixed.Case.MP4", 2);
    dcftest::writeFile("Normal/A/caf\xc3\xa9.mp4", 3);
    dcftest::writeFile("Normal/A/.s_A/" + recording(2), 5);
    // A name that was never written, next to those whose deleted sets may still lie in the folder.
    gone.push_back("REC20240101-125959-9999.mp4");
    // The sync in each round brings the entries to the device first, because the folders are read
    // from there and not through the driver.
    for (bool cold : {false, true}) {
        SCOPED_TRACE(cold ? "after a remount" : "warm");
        if (cold) dcftest::remountCard();
        ::sync();
        struct stat root;
        // The root's device number leads to the mount and so to the device to open; the volume
        // gets the same number and the block size as well.
        ASSERT_EQ(::stat(cardPath("").c_str(), &root), 0);
        dcf::CardMount mount;
        ASSERT_TRUE(dcf::findCardMount(root.st_dev, mount));
        ASSERT_TRUE(mount.exfat);
        // A new volume per round, so nothing read before the remount can answer after it.
        dcf::ExfatVolume volume;
        ASSERT_TRUE(volume.open(mount.device, root.st_dev, root.st_blksize));
        expectFolderAgrees(volume, "Normal/A", gone);
        // Recording 2 was written to A and its sub folder but not to B, so finding it here would
        // mean that the wrong folder was read.
        expectFolderAgrees(volume, "Normal/B", {recording(2)});
        expectFolderAgrees(volume, "Normal/A/.s_A", {recording(4)});
        // This folder holds folders, which tests the kind bit and the lengths of entries that are
        // not files.
        expectFolderAgrees(volume, "Normal", {"C"});
    }
}

// The offset on the device of the file entry of the set named name (up to 15 characters): the
// entry two before the name entry that holds it.
off_t setOnDevice(int device, const std::u16string &name) {
    std::vector<uint8_t> chunk(1 << 20);
    for (off_t at = 0;; at += static_cast<off_t>(chunk.size())) {
        ssize_t n = ::pread(device, chunk.data(), chunk.size(), at);
        if (n <= 0) return -1;
        for (ssize_t i = 64; i + 32 <= n; i += 32) {
            const uint8_t *e = chunk.data() + i;
            if (e[0] != 0xC1 || e[-32] != 0xC0 || e[-64] != 0x85 || e[-32 + 3] != name.size()) {
                continue;
            }
            bool same = true;
            for (std::size_t c = 0; c < name.size(); ++c) {
                same = same && e[2 + 2 * c] == (name[c] & 0xFF) && e[3 + 2 * c] == name[c] >> 8;
            }
            if (same) return at + i - 64;
        }
    }
}

// Points the set of the empty file name at cluster, its checksum sealed again, as another
// system may leave it.
void pointEmptySetAt(int device, const std::u16string &name, uint32_t cluster) {
    off_t at = setOnDevice(device, name);
    ASSERT_GE(at, 0);
    Set set(3, Entry(32));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::pread(device, set[i].data(), 32, at + 32 * i), 32);
    ASSERT_EQ(set[1][8], 0) << "an empty file";
    for (int i = 0; i < 4; ++i) set[1][20 + i] = static_cast<uint8_t>(cluster >> (8 * i));
    sealChecksum(set);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::pwrite(device, set[i].data(), 32, at + 32 * i), 32);
}

dcf::ExfatVolume *openVolume(dcf::ExfatVolume &volume) {
    struct stat root;
    dcf::CardMount mount;
    bool open = ::stat(cardPath("").c_str(), &root) == 0 &&
                dcf::findCardMount(root.st_dev, mount) && mount.exfat &&
                volume.open(mount.device, root.st_dev, root.st_blksize);
    return open ? &volume : nullptr;
}

// Empty files whose sets name a cluster (the driver gives them none): one free, one inside
// another file's run. Neither cluster is known to be another's, so that the file before it may
// be seen to grow into it; the clusters where files of some length begin are.
TEST_F(ExfatFolderCardTest, EmptyFilesOwnNoCluster) {
    dcftest::makeDirs("Normal/A");
    const std::string run = recording(1);
    dcftest::writeFile("Normal/A/" + run, 3 * 4096);
    dcftest::writeFile("Normal/A/emptyfree", 0);
    dcftest::writeFile("Normal/A/emptyinside", 0);
    ::sync();
    dcf::ExfatVolume before;
    ASSERT_NE(openVolume(before), nullptr);
    dcf::ExfatFolder folder;
    uint8_t *data;
    std::size_t len;
    ASSERT_TRUE(before.folderAt(cardPath("Normal/A").c_str(), folder));
    ASSERT_TRUE(before.readFolder(folder, data, len));
    dcf::ExfatFolderIndex index;
    ASSERT_TRUE(index.parse(data, len, before.upcase()));
    dcf::sys.free(data);
    const dcf::ExfatEntry *file = index.find(run.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->noFatChain);
    ASSERT_EQ(before.clusterBytes(), 4096u);
    const uint32_t first = file->firstCluster;
    const uint32_t inside = first + 1;
    uint32_t freeCluster = first + 100;
    while (before.isCluster(freeCluster) && !before.isFree(freeCluster)) ++freeCluster;
    ASSERT_TRUE(before.isFree(freeCluster));
    dcftest::patchCardImage([&](int device) {
        pointEmptySetAt(device, u"emptyfree", freeCluster);
        pointEmptySetAt(device, u"emptyinside", inside);
    });
    ASSERT_EQ(dcftest::listDir("Normal/A").size(), 3u);

    dcf::ExfatVolume volume;
    ASSERT_NE(openVolume(volume), nullptr);
    ASSERT_TRUE(volume.isFree(freeCluster));
    ASSERT_TRUE(volume.isInUse(inside));
    dcf::ExfatClusterOwners owners;
    ASSERT_TRUE(owners.read(volume));
    EXPECT_TRUE(owners.owned(first));
    EXPECT_FALSE(owners.owned(freeCluster));
    EXPECT_FALSE(owners.owned(inside));
    ASSERT_TRUE(volume.folderAt(cardPath("Normal/A").c_str(), folder));
    ASSERT_TRUE(volume.readFolder(folder, data, len));
    ASSERT_TRUE(index.parse(data, len, volume.upcase()));
    dcf::sys.free(data);
    EXPECT_TRUE(index.holdsStartOf(first));
    EXPECT_FALSE(index.holdsStartOf(freeCluster));
    EXPECT_FALSE(index.holdsStartOf(inside));
}

}  // namespace
