// `dcfcard check` against cards spoiled by hand: on the card between two mounts, and in the
// held catalogue right after a mount.
#include "check.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "card.hpp"
#include "simulate.hpp"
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
                  {Kind::SlotNumbering},
                  {Kind::SlotNumbering}},
        CardSpoil{"SlotWithoutNumber",
                  true,
                  [] { dcftest::writeFile("Normal/B/.FREEx", 2 * kMiB); },
                  {Kind::SlotNumbering},
                  {Kind::SlotNumbering}},
        CardSpoil{"SlotNumberingGap",
                  true,
                  [] { dcftest::removeFile("Normal/A/.FREE2"); },
                  {},
                  {Kind::SlotNumbering}},
        CardSpoil{"HighestSlotGoneIsNoGap",
                  true,
                  [] { dcftest::removeFile("Normal/B/.FREE6"); },
                  {},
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
    EXPECT_EQ(dcfcard::checkCard(2, false, out, err), dcfcard::kExitCannot);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "dcfcard check: could not check: the card is not formatted: /mnt/mmc/Normal is "
              "missing\n");

    record(false);
    out.str("");
    EXPECT_EQ(dcfcard::checkCard(2, false, out, err), dcfcard::kExitOk);
    EXPECT_EQ(out.str().rfind("check: clean (", 0), 0u) << out.str();

    dcftest::writeFile("Normal/.s_B/REC20240301-090000-99.mp4", 4096);
    out.str("");
    EXPECT_EQ(dcfcard::checkCard(2, false, out, err), dcfcard::kExitFindings);
    EXPECT_EQ(out.str(),
              "orphan sub file: Normal/.s_B/REC20240301-090000-99.mp4 has no recording in "
              "Normal/B\ncheck: 1 finding\n");
}

}  // namespace
