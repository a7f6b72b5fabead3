// `dcfcard check` against cards spoiled by hand: on the card between two mounts, and in the
// held catalogue right after a mount.
#include "check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "card.hpp"
#include "commands.hpp"
#include "simulate.hpp"
#include "units.hpp"
#include "virtual_card.hpp"

namespace {

using dcfcard::CheckResult;
using dcfcard::Kind;
using dcftest::kMiB;

// A few minutes of the simulated recorder: both cameras in Normal with sub files and GPS
// tracks, one event moved to Event, photos, two parking clips; the card is left unmounted.
dcfcard::SimOptions shortRun(bool formatFree) {
    dcfcard::SimOptions o;
    o.hours = 0.1;
    o.parkingMinutes = 2;
    o.bitrate[0] = 400'000;
    o.bitrate[1] = 200'000;
    o.subBitrate = 100'000;
    o.events = 1;
    o.formatFree = formatFree;
    return o;
}

std::set<Kind> kindsOf(const std::vector<dcfcard::Finding> &findings) {
    std::set<Kind> kinds;
    for (const auto &f : findings) kinds.insert(f.kind);
    return kinds;
}

std::string describe(const CheckResult &r) {
    std::ostringstream out;
    dcfcard::printCheck(r, out);
    return out.str();
}

class CheckTest : public dcftest::CardTest {
  protected:
    void record(bool formatFree) {
        dcfcard::SimReport report = dcfcard::simulate(shortRun(formatFree));
        ASSERT_TRUE(report.problems.empty()) << report.problems.front();
        ASSERT_TRUE(report.check.findings.empty()) << describe(report.check);
    }

    // A blank format-free Normal with seven slot pairs .FREE0 to .FREE6, and nothing recorded.
    void formatSlots() {
        g_sDB[DCF_DB_NORMAL].formatFree = 1;
        g_sDB[DCF_DB_NORMAL].freeFileSize[0] = 4 * kMiB;
        g_sDB[DCF_DB_NORMAL].freeFileSize[1] = 2 * kMiB;
        ASSERT_EQ(dcftest::capture([] { ASSERT_EQ(DCF_Format(64 * kMiB, 2), 0); }).err, "");
        ASSERT_TRUE(dcftest::exists("Normal/A/.FREE6"));
        ASSERT_FALSE(dcftest::exists("Normal/A/.FREE7"));
    }

    CheckResult checkFreshMount() {
        dcfcard::mountCatalogue(2);
        CheckResult result = dcfcard::checkCatalogue(2);
        DCF_UnMount();
        return result;
    }

    // Path of the newest recording of (db, cam) on the card.
    std::string newest(int db, int cam) {
        dcfcard::mountCatalogue(2);
        const char *path = DCF_GetFileNameFromTailByIdx(db, cam, 0);
        std::string copy = path != nullptr ? path : "";
        DCF_UnMount();
        return copy;
    }
};

TEST_F(CheckTest, RecordedCardsAreClean) {
    for (bool formatFree : {false, true}) {
        dcftest::enterVirtualCard(64 * kMiB);
        dcftest::restoreDefaultTable();
        record(formatFree);
        CheckResult result = checkFreshMount();
        EXPECT_TRUE(result.findings.empty()) << describe(result);
        EXPECT_GT(result.recordings, 10);
        EXPECT_GT(result.gpsTracks, 3);
        EXPECT_EQ(result.subFiles > 0, !formatFree);
    }
}

// Spoiled on the card between two mounts, as a PC or a crashed recorder leaves a card.
struct CardSpoil {
    const char *name;
    bool formatFreeSlots;  // on a blank card with slot files, else on a recorded card
    std::function<void()> spoil;
    std::set<Kind> findings;
    std::set<Kind> notes;
};

void PrintTo(const CardSpoil &c, std::ostream *out) {
    *out << c.name;
}

class SpoiledCard : public CheckTest, public ::testing::WithParamInterface<CardSpoil> {};

TEST_P(SpoiledCard, CheckFindsIt) {
    const CardSpoil &c = GetParam();
    if (c.formatFreeSlots) {
        formatSlots();
    } else {
        record(false);
    }
    c.spoil();
    CheckResult result = checkFreshMount();
    EXPECT_EQ(kindsOf(result.findings), c.findings) << describe(result);
    std::set<Kind> notes = c.notes;
    // exFAT reserves no slot space at all, and check says so for every card with slots.
    if (c.formatFreeSlots && dcftest::cardIsExfat()) notes.insert(Kind::SlotSpace);
    EXPECT_EQ(kindsOf(result.notes), notes) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Check, SpoiledCard,
    ::testing::Values(
        CardSpoil{"OrphanSubFile",
                  false,
                  [] { dcftest::writeFile("Normal/.s_A/REC20240301-090000-99.mp4", 4096); },
                  {Kind::OrphanSub},
                  {}},
        CardSpoil{"OrphanGpsTrack",
                  false,
                  // A name off the track rule: the mount removes only tracks by the rule.
                  [] { dcftest::writeText("GPSdata/REC20240301-090000-99.txt", "$GPRMC*00\r\n"); },
                  {Kind::OrphanGps},
                  {}},
        CardSpoil{"EventRecordingInNormal",
                  false,
                  [] { dcftest::writeFile("Normal/B/SOS20240301-090000-7.mp4", 4096); },
                  {Kind::WrongFolder},
                  {}},
        CardSpoil{"RecordingBesideTheCameraFolders",
                  false,
                  [] { dcftest::writeFile("Event/SOS20240301-090000-7.mp4", 4096); },
                  {Kind::WrongFolder},
                  {}},
        CardSpoil{"NameTheMountSkips",
                  false,
                  [] { dcftest::writeFile("Parking/A/PAR20240301-090000-7.MP4", 4096); },
                  {Kind::Untracked},
                  {}},
        CardSpoil{"SlotFileWithoutSlots",
                  false,
                  [] { dcftest::writeFile("Event/B/.FREE0", 4096); },
                  {Kind::Untracked},
                  {}},
        CardSpoil{"SlotNumberHeldTwice",
                  true,
                  [] { dcftest::writeFile("Normal/A/.FREE01", 4 * kMiB); },
                  {Kind::SlotNumbering, Kind::SlotShortfall},
                  {Kind::SlotNumbering}},
        CardSpoil{"SlotWithoutNumber",
                  true,
                  [] { dcftest::writeFile("Normal/B/.FREEx", 2 * kMiB); },
                  {Kind::SlotNumbering, Kind::SlotShortfall},
                  {Kind::SlotNumbering}},
        CardSpoil{"SlotNumberingGap",
                  true,
                  [] { dcftest::removeFile("Normal/A/.FREE2"); },
                  {Kind::SlotShortfall},
                  {Kind::SlotNumbering}},
        CardSpoil{"HighestSlotGoneIsNoGap",
                  true,
                  [] { dcftest::removeFile("Normal/B/.FREE6"); },
                  {Kind::SlotShortfall},
                  {}}),
    [](const ::testing::TestParamInfo<CardSpoil> &info) { return std::string(info.param.name); });

// Spoiled in the held catalogue or behind its back after the mount: what only a running
// recorder can get into.
struct HeldSpoil {
    const char *name;
    bool formatFreeSlots;
    std::function<void()> spoil;
    std::set<Kind> findings;
};

void PrintTo(const HeldSpoil &c, std::ostream *out) {
    *out << c.name;
}

class SpoiledCatalogue : public CheckTest, public ::testing::WithParamInterface<HeldSpoil> {};

DCF_FileInfo *newestRecord(int db, int cam) {
    DCF_FileInfo *last = nullptr;
    for (DCF_FileInfo *r = g_QueueHead[db * 2 + cam].tqh_first; r != nullptr;
         r = r->link.tqe_next) {
        last = r;
    }
    return last;
}

TEST_P(SpoiledCatalogue, CheckFindsIt) {
    const HeldSpoil &c = GetParam();
    if (c.formatFreeSlots) {
        formatSlots();
    } else {
        record(false);
    }
    dcfcard::mountCatalogue(2);
    ASSERT_TRUE(dcfcard::checkCatalogue(2).findings.empty());
    c.spoil();
    CheckResult result = dcfcard::checkCatalogue(2);
    EXPECT_EQ(kindsOf(result.findings), c.findings) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Check, SpoiledCatalogue,
    ::testing::Values(
        HeldSpoil{"RecordingRemoved",
                  false,
                  [] { ::unlink(newestRecord(DCF_DB_NORMAL, 0)->path); },
                  {Kind::MissingFile}},
        HeldSpoil{"SubFileRemoved",
                  false,
                  [] { ::unlink(newestRecord(DCF_DB_PARKING, 1)->subPath); },
                  {Kind::MissingFile}},
        HeldSpoil{"SlotFileRemoved",
                  true,
                  [] { dcftest::removeFile("Normal/B/.FREE3"); },
                  {Kind::MissingFile}},
        HeldSpoil{"FileCount", false, [] { ++g_sDB[DCF_DB_NORMAL].fileCount[0]; }, {Kind::Counter}},
        HeldSpoil{
            "UsedSize", false, [] { g_sDB[DCF_DB_EVENT].usedSize[1] += 512; }, {Kind::Counter}},
        HeldSpoil{"FreeFileCount",
                  true,
                  [] { --g_sDB[DCF_DB_NORMAL].freeFileCount[1]; },
                  {Kind::Counter}},
        HeldSpoil{
            "NextIndexNotAbove",
            false,
            [] { g_sDB[DCF_DB_PARKING].nextIndex[0] = newestRecord(DCF_DB_PARKING, 0)->index; },
            {Kind::NextNumber}},
        HeldSpoil{"NextIndexNegative",
                  false,
                  [] { g_sDB[DCF_DB_PHOTO].nextIndex[1] = -5; },
                  {Kind::NextNumber}},
        // The record names the other camera's file: listed in the wrong folder, and its own
        // file is left to nobody.
        HeldSpoil{"RecordListedUnderTheWrongCamera",
                  false,
                  [] {
                      DCF_FileInfo *r = newestRecord(DCF_DB_NORMAL, 0);
                      char *cam = std::strstr(r->path, "/Normal/A/");
                      ASSERT_NE(cam, nullptr);
                      cam[8] = 'B';
                  },
                  {Kind::WrongFolder, Kind::Untracked}}),
    [](const ::testing::TestParamInfo<HeldSpoil> &info) { return std::string(info.param.name); });

TEST_F(CheckTest, HeldCatalogueComparedWithAFreshMount) {
    record(false);
    dcfcard::mountCatalogue(2);
    std::vector<dcfcard::CameraList> held = dcfcard::snapshot(2);
    std::string gone = newestRecord(DCF_DB_NORMAL, 1)->path;
    DCF_UnMount();
    dcftest::removeFile(gone.substr(std::strlen(DCF_ROOT) + 1));
    dcftest::writeFile("Normal/A/REC20240301-090000-50.mp4", 8192);
    dcfcard::mountCatalogue(2);
    std::vector<dcfcard::Finding> differences =
        dcfcard::compareCatalogues(held, dcfcard::snapshot(2));
    DCF_UnMount();
    std::string all;
    for (const auto &d : differences) all += d.text + "\n";
    EXPECT_EQ(kindsOf(differences), std::set<Kind>{Kind::Differs});
    EXPECT_NE(all.find(gone + " was catalogued, a fresh mount does not list it"), std::string::npos)
        << all;
    EXPECT_NE(all.find("REC20240301-090000-50.mp4 is on the card but was not catalogued"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("Normal/B: fileCount was"), std::string::npos) << all;
}

// What the card really reserves for slot files, against the slot size the catalogue counts
// for each: a fresh format on FAT32 holds it; FAT32 keeps a keep-size reservation only while the
// file's inode is cached, so after the card was out of the recorder the slots hold nothing, and
// exFAT reserves nothing at all. Where that is the card's nature it is a note, not a finding.
TEST_F(CheckTest, SlotSpaceAsTheCardHoldsIt) {
    const char *fileSystem =
        dcftest::cardIsExfat() ? "exfat" : (dcftest::cardIsFat() ? "vfat" : "tmpfs");
    EXPECT_EQ(dcfcard::cardFileSystem(), fileSystem);
    formatSlots();
    CheckResult fresh = checkFreshMount();
    EXPECT_FALSE(fresh.has(Kind::SlotSpace)) << describe(fresh);
    EXPECT_EQ(fresh.noted(Kind::SlotSpace), dcftest::cardIsExfat()) << describe(fresh);
    dcftest::remountCard();
    CheckResult later = checkFreshMount();
    EXPECT_FALSE(later.has(Kind::SlotSpace)) << describe(later);
    EXPECT_EQ(later.noted(Kind::SlotSpace), dcftest::cardIsFat()) << describe(later);
}

TEST_F(CheckTest, CommandStatusAndOutput) {
    std::ostringstream out, err;
    EXPECT_EQ(dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err),
              dcfcard::kExitFindings);
    EXPECT_EQ(out.str(),
              "blank card: the card holds no category folder and no GPSdata: it was never "
              "formatted; remedy: dcfcard format\ncheck: 1 finding\n");
    EXPECT_EQ(err.str(), "");

    record(false);
    out.str("");
    EXPECT_EQ(dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err), dcfcard::kExitOk);
    EXPECT_EQ(out.str().rfind("check: clean (", 0), 0u) << out.str();

    dcftest::writeFile("Normal/.s_B/REC20240301-090000-99.mp4", 4096);
    out.str("");
    EXPECT_EQ(dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err),
              dcfcard::kExitFindings);
    EXPECT_EQ(out.str(),
              "orphan sub file: Normal/.s_B/REC20240301-090000-99.mp4 has no recording in "
              "Normal/B; remedy: delete it\ncheck: 1 finding\n");
    EXPECT_EQ(err.str(), "");
}

// A small card laid out by hand: both cameras in Normal (two pairs) and one protected pair in
// Event, without sub files or tracks.
class DamagedCard : public CheckTest {
  protected:
    void SetUp() override {
        CheckTest::SetUp();
        dcftest::layOutCard(2);
        for (const char *cam : {"A", "B"}) {
            std::string c = cam;
            dcftest::writeFile("Normal/" + c + "/REC20240301-080000-1.mp4", 8192);
            dcftest::writeFile("Normal/" + c + "/REC20240301-080100-2.mp4", 8192);
            dcftest::writeFile("Event/" + c + "/SOS20240301-080200-3.mp4", 8192, 0444);
        }
    }
};

TEST_F(DamagedCard, SoundAsLaidOut) {
    CheckResult result = dcfcard::checkCard(2);
    EXPECT_TRUE(result.findings.empty()) << describe(result);
    EXPECT_EQ(result.recordings, 6);
}

void removeAll(const std::string &rel) {
    std::filesystem::remove_all(dcftest::cardPath(rel));
}

// Clears every write bit, as FAT keeps them: one read-only attribute, other bits unchanged.
void protectOnCard(const std::string &rel) {
    struct stat st {};
    std::string path = dcftest::cardPath(rel);
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << rel;
    ASSERT_EQ(::chmod(path.c_str(), st.st_mode & ~0222 & 07777), 0) << rel;
}

void renameOnCard(const std::string &from, const std::string &to) {
    ASSERT_EQ(std::rename(dcftest::cardPath(from).c_str(), dcftest::cardPath(to).c_str()), 0)
        << from;
}

// One damage planted on the sound card, and the finding check gives it: its kind, the start of
// its text and its remedy. Other kinds the damage brings along are named in `alongside`.
struct Damage {
    const char *name;
    std::function<void()> plant;
    Kind kind;
    std::string text;
    std::string remedy;
    std::set<Kind> alongside = {};
    bool tmpfsOnly = false;  // needs what FAT cannot hold (links)
};

void PrintTo(const Damage &d, std::ostream *out) {
    *out << d.name;
}

class PlantedDamage : public DamagedCard, public ::testing::WithParamInterface<Damage> {};

// One pass of fsck.fat -a can leave an unreadable entry that the next pass removes.
const std::string kFsck =
    "run the file system's check on the card's device (fsck.fat -a, fsck.exfat), again after "
    "each pass that mends something, until one mends nothing more";

TEST_P(PlantedDamage, IsNamedWithItsRemedy) {
    const Damage &d = GetParam();
    if (d.tmpfsOnly) DCF_SKIP_ON_FAT("links, or two names on one chain");
    d.plant();
    CheckResult result = dcfcard::checkCard(2);
    std::set<Kind> kinds = d.alongside;
    kinds.insert(d.kind);
    EXPECT_EQ(kindsOf(result.findings), kinds) << describe(result);
    auto found = std::find_if(result.findings.begin(), result.findings.end(),
                              [&](const dcfcard::Finding &f) { return f.kind == d.kind; });
    ASSERT_NE(found, result.findings.end()) << describe(result);
    EXPECT_EQ(found->text.substr(0, d.text.size()), d.text) << describe(result);
    // On FAT32 and exFAT the mount removes debris only once its chain is sound and its own: a cut
    // may leave an entry on clusters that another name holds.
    std::string remedy = d.remedy == "a mount removes it" && dcftest::cardIsFat()
                             ? "a mount removes it on FAT32 and exFAT once its cluster chain is "
                               "sound and its own; where it stays: " +
                                   kFsck + ", then mount again"
                             : d.remedy;
    EXPECT_EQ(found->remedy, remedy) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Check, PlantedDamage,
    ::testing::Values(
        Damage{"Blank",
               [] {
                   for (const std::string &name : dcftest::listDir("")) removeAll(name);
               },
               Kind::BlankCard,
               "the card holds no category folder and no GPSdata: it was never formatted",
               "dcfcard format"},
        Damage{"MissingMarker", [] { dcftest::removeFile("Parking/.kaldo.format"); },
               Kind::MissingLayout, "Parking has neither .kaldo.format nor .kaldo.formatfree",
               "dcfcard repair"},
        Damage{"MissingCategoryFolder", [] { removeAll("Photo"); }, Kind::MissingLayout,
               "Photo is missing", "dcfcard repair"},
        Damage{"MissingCameraFolder", [] { removeAll("Parking/B"); }, Kind::MissingLayout,
               "Parking/B is missing", "dcfcard repair"},
        Damage{"MissingGpsFolder", [] { removeAll("GPSdata"); }, Kind::MissingLayout,
               "GPSdata is missing: the GPS tracks of the catalogue's 6 videos went with it",
               "a mount creates it"},
        Damage{"LinkToNowhere",
               [] { dcftest::makeSymlink("/mnt/mmc/gone", "Normal/A/REC20240301-090000-7.mp4"); },
               Kind::Unreadable,
               "Normal/A/REC20240301-090000-7.mp4 is a link that points nowhere, so the card "
               "does not mount",
               "dcfcard repair",
               {},
               true},
        Damage{"EmptyRecording",
               [] {
                   dcftest::writeFile("Normal/A/REC20240301-080300-4.mp4", 0);
                   dcftest::writeFile("Normal/B/REC20240301-080300-4.mp4", 8192);
               },
               Kind::EmptyRecording, "Normal/A/REC20240301-080300-4.mp4 holds no data (0 bytes)",
               "delete it"},
        Damage{"SetAsideForItsChain",
               [] { dcftest::writeFile("Normal/A/.CHAIN.REC20240301-080300-4.mp4", 8192); },
               Kind::SetAside,
               "Normal/A/.CHAIN.REC20240301-080300-4.mp4 was set aside: its cluster chain "
               "disagreed with its length",
               std::string(kFsck) + "; the next mount then reclaims it"},
        Damage{"RecordingCutShort",
               [] {
                   // An ftyp box of 16 bytes, then an mdat box that claims 1 MiB, in 8192 bytes.
                   std::string mp4(
                       "\0\0\0\x10"
                       "ftypisom\0\0\0\0"
                       "\0\x10\0\0"
                       "mdat",
                       24);
                   mp4.resize(8192, 'x');
                   dcftest::writeText("Normal/B/REC20240301-080100-2.mp4", mp4);
               },
               Kind::CutShort,
               "Normal/B/REC20240301-080100-2.mp4 ends inside its data: a box claims 1040400 "
               "bytes beyond its 8192 (cut short by a power cut or by the file system's check)",
               "keep it (what was recorded before the cut can be recovered), or delete it"},
        Damage{"StrayAtTheRoot", [] { dcftest::writeText("notes.txt", "hello"); }, Kind::Stray,
               "notes.txt lies at the card root and is no part of the card layout",
               "delete it, or move it off the card"},
        Damage{"FileSystemCheckLeftover", [] { dcftest::writeFile("FSCK0000.REC", 4096); },
               Kind::CheckLeftover,
               "FSCK0000.REC was left at the card root by the file system's check",
               "look into it, then delete it: the file system's check keeps lost data there"},
        Damage{"DiskCheckFolderOfAPc", [] { dcftest::makeDirs("FOUND.000"); }, Kind::CheckLeftover,
               "FOUND.000 was left at the card root by the file system's check",
               "look into it, then delete it: the file system's check keeps lost data there"},
        Damage{"ShortNameLeftover", [] { dcftest::writeFile("Event/A/SOS202~5.MP4", 8192); },
               Kind::CutLeftover, "Event/A/SOS202~5.MP4 is a short-name leftover of a cut",
               "a mount removes it"},
        Damage{"OrphanTrack",
               [] { dcftest::writeText("GPSdata/REC20240301-090000-9.TXT", "$GPRMC*00\r\n"); },
               Kind::OrphanGps, "GPSdata/REC20240301-090000-9.TXT has no video in the catalogue",
               "a mount removes it"},
        Damage{"TrackOfAMovedClip",
               [] { dcftest::writeText("GPSdata/REC20240301-080200-3.TXT", "$GPRMC*00\r\n"); },
               Kind::OrphanGps,
               "GPSdata/REC20240301-080200-3.TXT is named for another category than its video "
               "Event/A/SOS20240301-080200-3.mp4 (left by an event move)",
               "a mount renames it to GPSdata/SOS20240301-080200-3.TXT"},
        Damage{"NoRoomForTheNextClip",
               [] {
                   for (const char *cam : {"A", "B"}) {
                       for (const char *clip :
                            {"REC20240301-080000-1.mp4", "REC20240301-080100-2.mp4"}) {
                           protectOnCard("Normal/" + std::string(cam) + "/" + clip);
                       }
                   }
                   dcftest::fillCard();
               },
               Kind::NoRoom,
               "the card has ",
               "release protected clips or delete old ones (copy events off the card first)",
               {Kind::Stray}},
        Damage{"OneCameraProtected", [] { protectOnCard("Normal/A/REC20240301-080000-1.mp4"); },
               Kind::Protection,
               "Normal/A/REC20240301-080000-1.mp4 is protected, Normal/B/REC20240301-080000-1.mp4 "
               "of the same second is not",
               "protect Normal/B/REC20240301-080000-1.mp4 too, or release "
               "Normal/A/REC20240301-080000-1.mp4"},
        Damage{"PartnerGone", [] { dcftest::removeFile("Normal/B/REC20240301-080100-2.mp4"); },
               Kind::Unpaired, "Normal/A/REC20240301-080100-2.mp4 has no partner in Normal/B",
               "keep it: the other camera's clip of that second is gone, or that camera did not "
               "record"},
        Damage{"HalfAnEventMove",
               [] {
                   renameOnCard("Event/B/SOS20240301-080200-3.mp4",
                                "Normal/B/REC20240301-080200-3.mp4");
               },
               Kind::SplitPair,
               "Normal/B/REC20240301-080200-3.mp4 and Event/A/SOS20240301-080200-3.mp4 are one "
               "pair split between Normal and Event (an event move cut short)",
               "finish the move: rename Normal/B/REC20240301-080200-3.mp4 to "
               "Event/B/SOS20240301-080200-3.mp4, with its sub file and GPS track"},
        Damage{"ClipUnderTwoNames",
               [] {
                   // A link of the Event clip. On FAT32 and exFAT two names are one clip only
                   // on one chain, which a file written here is not (the mount lists both);
                   // MountTest plants that chain in the card's image.
                   const std::string event = "Event/A/SOS20240301-080200-3.mp4",
                                     normal = "Normal/A/REC20240301-080200-3.mp4";
                   ASSERT_EQ(
                       link(dcftest::cardPath(event).c_str(), dcftest::cardPath(normal).c_str()),
                       0);
                   dcftest::writeFile("Normal/B/REC20240301-080200-3.mp4", 8192);
               },
               Kind::TwoNames,
               // FAT32 and exFAT show each its own clusters.
               "Normal/A/REC20240301-080200-3.mp4 and Event/A/SOS20240301-080200-3.mp4 are one "
               "clip under two names (an event move cut short); ",
               kFsck + ", then mount: the mount keeps the clip under "
                       "Event/A/SOS20240301-080200-3.mp4, protected; delete neither name",
               {},
               true},
        Damage{"NoRoomWithNormalEmpty",
               [] {
                   // A card full of events: loop recording has nothing to delete.
                   for (const char *cam : {"A", "B"}) {
                       for (const char *clip :
                            {"REC20240301-080000-1.mp4", "REC20240301-080100-2.mp4"}) {
                           dcftest::removeFile("Normal/" + std::string(cam) + "/" + clip);
                       }
                   }
                   dcftest::fillCard();
               },
               Kind::NoRoom,
               "the card has ",
               "release protected clips or delete old ones (copy events off the card first)",
               {Kind::Stray}}),
    [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

// The slot pools of a format-free card: one camera's pool short of the other's, and a camera
// whose slot files all hold no space, whose slot size the card therefore does not show.
TEST_F(CheckTest, SlotPoolsAsTheCardShowsThem) {
    formatSlots();
    dcftest::removeFile("Normal/B/.FREE3");
    CheckResult result = dcfcard::checkCard(2);
    ASSERT_TRUE(result.has(Kind::SlotShortfall)) << describe(result);
    // exFAT reserves nothing, so its cards never show the slot size.
    std::string bytes = dcftest::cardIsExfat() ? "SIZE" : "2097152";
    EXPECT_NE(describe(result).find(
                  "slot shortfall: Normal/B: 6 slot files and 0 recordings, 1 fewer than Normal/A "
                  "holds (the format makes slot files in pairs); remedy: dcfcard repair --config "
                  "FILE, the recorder's configuration, fills the pool; or make the missing slot "
                  "file: .FREEn with a free number, of length 0 with " +
                  bytes + " bytes reserved (touch FILE; fallocate -n -l " + bytes + " FILE)\n"),
              std::string::npos)
        << describe(result);

    // Camera A loses a slot file too: neither camera is short of the other, both of the format.
    dcftest::removeFile("Normal/A/.FREE6");
    result = dcfcard::checkCard(2);
    EXPECT_FALSE(result.has(Kind::SlotShortfall)) << describe(result);
    // The card's size as statfs gives it: a FAT card keeps some of it for its tables.
    std::string note =
        "note: slot shortfall: Normal: 6 slot pairs (slot files and recordings), "
        "fewer than the 7 that a format of the card's " +
        dcfcard::humanBytes(dcfcard::cardSpace().total) +
        " makes for its 70 % (formatted for a smaller capacity, or slot files "
        "lost)\n";
    // exFAT shows no slot size, so the pairs a format makes cannot be told there.
    EXPECT_EQ(describe(result).find(note) != std::string::npos, !dcftest::cardIsExfat())
        << describe(result);

    for (int n = 0; n < 6; ++n) {
        std::string slot = "Normal/A/.FREE" + std::to_string(n);
        dcftest::removeFile(slot);
        dcftest::writeFile(slot, 0);
    }
    result = dcfcard::checkCard(2);
    std::string line =
        "Normal/A: none of its 6 slot files reserves any space, so the card does not show the "
        "slot size: unknown, the catalogue counts 0 B for each";
    const auto &where = dcftest::cardIsFat() ? result.notes : result.findings;
    EXPECT_TRUE(std::any_of(where.begin(), where.end(), [&](const dcfcard::Finding &f) {
        return f.kind == Kind::SlotSpace && f.text.rfind(line, 0) == 0;
    })) << describe(result);
}

// With one camera asked for, the other camera's folders are named as not looked at.
TEST_F(DamagedCard, OneCameraOfTwoSaysSoOfTheOther) {
    dcftest::removeFile("Normal/B/REC20240301-080100-2.mp4");
    CheckResult result = dcfcard::checkCard(1);
    EXPECT_TRUE(result.findings.empty()) << describe(result);
    ASSERT_TRUE(result.noted(Kind::NotChecked)) << describe(result);
    EXPECT_NE(describe(result).find("note: not checked: camera B was not looked at (--cameras 1), "
                                    "though the card has its folders: Normal/B, Event/B, "
                                    "Photo/B, Parking/B\n"),
              std::string::npos)
        << describe(result);
}

// Everything on the card as lstat sees it, with each file's contents; on FAT also a hash of the
// whole image as its device holds it once synced (taken last: reading the files may set their
// access dates, which the hash taken after a command then holds as well).
std::string cardState() {
    std::ostringstream state;
    for (const auto &[path, what] : dcftest::treeOf(dcftest::cardPath(""))) {
        state << path << " " << what << "\n";
    }
    if (dcftest::cardIsFat()) {
        ::sync();
        std::ifstream info("/proc/self/mountinfo");
        std::string line, device;
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point, word;
            fields >> id >> parent >> numbers >> root >> point;
            if (point != "/mnt/mmc") continue;
            while (fields >> word && word != "-") {
            }
            fields >> word >> device;
        }
        int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << device;
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        char block[1 << 16];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, block, sizeof block)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                hash = (hash ^ static_cast<unsigned char>(block[i])) * 1099511628211ull;
        }
        if (fd >= 0) ::close(fd);
        state << device << " " << std::hex << hash << "\n";
    }
    return state.str();
}

// check, ls and dump look at a card and change nothing on it, also where a recorder's mount
// would: a track without its video and a leftover of a cut (which the mount removes), a
// missing GPS folder (which the mount creates).
TEST_F(DamagedCard, LookingChangesNothing) {
    std::vector<std::function<void()>> plants = {
        [] {
            dcftest::writeText("GPSdata/REC20240301-090000-9.TXT", "$GPRMC*00\r\n");
            dcftest::writeFile("Normal/B/REC202~1.MP4", 8192);
        },
        [] { removeAll("GPSdata"); }};
    for (const auto &plant : plants) {
        plant();
        std::string before = cardState();
        std::ostringstream out, err;
        dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err);
        EXPECT_EQ(cardState(), before) << "check";
        dcfcard::listCard(2, true, out);
        EXPECT_EQ(cardState(), before) << "ls";
        dcfcard::dumpCard(2, out);
        EXPECT_EQ(cardState(), before) << "dump";
    }
}

}  // namespace
