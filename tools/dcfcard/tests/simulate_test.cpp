// The simulated recorder in short runs on the virtual card.
#include "simulate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "card.hpp"
#include "output.hpp"
#include "virtual_card.hpp"

namespace {

using dcftest::kMiB;

// Each test simulates a whole recording run on the fixture's virtual card, then checks the
// returned report and sometimes the report text or the page. A test that simulates more than once
// has to enter a new virtual card between runs, since simulate refuses a card that holds anything.
class SimulateTest : public dcftest::CardTest {
  protected:
    // Small on purpose, so that the loop has to delete within a few minutes. At the rates of
    // options(), a one-minute pair takes (2 + 1) Mbit/s * 60 s / 8 = 22.5 MB before its sub files,
    // and 96 MiB is about 100.7 MB, so four pairs nearly fill the card.
    std::size_t cardBytes() const override { return 96 * kMiB; }

    // The counts expected below follow from these values: 0.25 hours give 15 one-minute clip pairs
    // and the 5 parking minutes give 5 more. Each call returns a new copy, so a test can change
    // single fields without touching the others.
    static dcfcard::SimOptions options() {
        dcfcard::SimOptions o;
        o.hours = 0.25;
        o.parkingMinutes = 5;
        o.bitrate[0] = 2'000'000;
        o.bitrate[1] = 1'000'000;
        o.subBitrate = 200'000;
        o.events = 2;
        return o;
    }

    // The report as printed, both for checks on its wording and as the message of a failed
    // assertion.
    static std::string text(const dcfcard::SimOptions &o, const dcfcard::SimReport &r) {
        std::ostringstream out;
        dcfcard::printReport(o, r, out);
        return out.str();
    }

    // Looks up how often a library function was called in the run's latency table.
    static std::size_t callsOf(const dcfcard::SimReport &r, const std::string &name) {
        for (const auto &row : r.latencies.rows()) {
            if (row.name == name) return row.calls;
        }
        // A name without a row counts as no calls, which lets a test expect 0 for a function that
        // the run must not use.
        return 0;
    }
};

TEST_F(SimulateTest, LoopRecordingWithEventsAndParking) {
    dcfcard::SimOptions o = options();
    dcfcard::SimReport r = dcfcard::simulate(o);
    ASSERT_FALSE(r.failed()) << text(o, r);
    // 15 clip pairs from the quarter of an hour and 5 from parking.
    EXPECT_EQ(r.clipPairs, 15 + 5);  // every clip found room
    EXPECT_EQ(r.skipped, 0);
    EXPECT_GT(r.deleted, 0) << "a 96 MiB card holds a few minutes only";
    EXPECT_EQ(r.events, 2);
    // Recordings are counted per camera, so the two events kept as pairs make four.
    EXPECT_EQ(r.recordingsAtEnd[DCF_DB_EVENT], 4);
    EXPECT_EQ(r.photos, 2 * 2) << "a photo with both cameras for each event";
    EXPECT_EQ(r.recordingsAtEnd[DCF_DB_PHOTO], 4);
    EXPECT_EQ(r.recordingsAtEnd[DCF_DB_PARKING], 10);
    EXPECT_LT(r.lowestFree, 96 * kMiB);
    // Twenty pairs with one file name for each camera give 40 calls. The GPS track below is shared
    // by the pair, hence 20.
    EXPECT_EQ(callsOf(r, "DCF_CreateFileName"), 2u * 20);
    EXPECT_EQ(callsOf(r, "DCF_CreateSubFileName"), 2u * 20);
    EXPECT_EQ(callsOf(r, "GpsCreateNemaFileName"), 20u);
    EXPECT_EQ(callsOf(r, "DCF_MoveLastFile"), 2u);
    // The deleted count goes up per recording, not per pair, so it has to match the library calls
    // one to one.
    EXPECT_EQ(callsOf(r, "DCF_DeleteFileFromHeadByIdx"), static_cast<std::size_t>(r.deleted));
    // Every track the card keeps belongs to a clip on it: one per pair still recorded.
    long pairsOnCard = (r.recordingsAtEnd[DCF_DB_NORMAL] + r.recordingsAtEnd[DCF_DB_EVENT] +
                        r.recordingsAtEnd[DCF_DB_PARKING]) /
                       2;
    // Photos are left out of the sum because they have no track. A surplus here means a track
    // outlived its clip, a shortfall means a clip lost its track.
    EXPECT_EQ(r.check.gpsTracks, pairsOnCard);
    std::string report = text(o, r);
    EXPECT_NE(report.find("  kept as events         2 pairs, protected and moved to Event\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\ncheck: clean ("), std::string::npos) << report;
}

TEST_F(SimulateTest, FormatFreeRecyclesSlotsAndKeepsNoStrayTracks) {
    dcfcard::SimOptions o = options();
    o.formatFree = true;
    o.parkingMinutes = 0;
    o.events = 1;  // the pool holds two pairs: one kept, one recycled clip after clip
    dcfcard::SimReport r = dcfcard::simulate(o);
    ASSERT_FALSE(r.failed()) << text(o, r);
    EXPECT_EQ(r.clipPairs, 15);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(r.events, 1);
    EXPECT_GT(r.deleted, 0) << "the slot pool of a 96 MiB card is used up within minutes";
    EXPECT_EQ(r.recordingsAtEnd[DCF_DB_EVENT], 0) << "no event move in format-free mode";
    EXPECT_EQ(callsOf(r, "DCF_CreateSubFileName"), 0u);
    // Both recordings of a pair share one track, so two deletions in the report go with one track
    // deletion.
    EXPECT_EQ(callsOf(r, "GpsDeleteFileByVideoFileName"), static_cast<std::size_t>(r.deleted / 2));
    // Parking is off and no event is moved in this mode, so the normal recordings alone account
    // for the tracks.
    EXPECT_EQ(r.check.gpsTracks, r.recordingsAtEnd[DCF_DB_NORMAL] / 2);
}

TEST_F(SimulateTest, SameSeedSameRun) {
    dcfcard::SimOptions o = options();
    o.seed = 7;
    dcfcard::SimReport first = dcfcard::simulate(o);
    // The first run filled the card, and simulate accepts an empty one only. The capacity must
    // stay the same too, or the deletions could differ for a reason other than the seed.
    dcftest::enterVirtualCard(cardBytes());
    dcfcard::SimReport second = dcfcard::simulate(o);
    EXPECT_EQ(first.bytesWritten, second.bytesWritten);
    EXPECT_EQ(first.deleted, second.deleted);
    EXPECT_EQ(first.usedAtEnd, second.usedAtEnd);
    dcftest::enterVirtualCard(cardBytes());
    o.seed = 8;
    // A different seed has to change the bytes written, otherwise the equalities above would also
    // hold for a simulator that ignores its seed.
    EXPECT_NE(dcfcard::simulate(o).bytesWritten, first.bytesWritten);
}

TEST_F(SimulateTest, RefusesACardThatIsNotEmpty) {
    dcftest::writeFile("notes.txt", 10);
    // Caught by hand rather than with EXPECT_THROW because the message is checked as well; it must
    // name the file found.
    try {
        dcfcard::simulate(options());
        FAIL() << "simulated on a card that holds a file";
    } catch (const dcfcard::CardError &e) {
        EXPECT_STREQ(e.what(),
                     "the card at /mnt/mmc is not empty (it holds notes.txt); simulate formats a "
                     "blank card");
    }
    // The refusal has to come before formatting: the file is still there and nothing was added
    // beside it.
    EXPECT_EQ(dcftest::listDir(""), std::vector<std::string>{"notes.txt"});
}

// Events that a full card could not keep fail the run; the card stays sound, and check names
// what stops the next clip: the events fill it and Normal holds nothing to delete.
TEST_F(SimulateTest, CardTooSmallForTheEventsSkipsClipsAndFails) {
    dcfcard::SimOptions o = options();
    o.bitrate[0] = 8'000'000;  // 60 MB a clip: one event pair fills the card
    o.events = 15;
    dcfcard::SimReport r = dcfcard::simulate(o);
    EXPECT_GT(r.skipped, 0);
    EXPECT_LT(r.events, 15);
    ASSERT_EQ(r.problems.size(), 1u) << text(o, r);
    EXPECT_EQ(r.problems[0], "kept " + std::to_string(r.events) +
                                 " of 15 events: their clips found no room on the card");
    EXPECT_TRUE(r.failed());
    ASSERT_EQ(r.check.findings.size(), 1u) << text(o, r);
    EXPECT_EQ(r.check.findings[0].kind, dcfcard::Kind::NoRoom) << text(o, r);
    EXPECT_NE(r.check.findings[0].text.find("; Normal holds none)"), std::string::npos)
        << text(o, r);
    EXPECT_NE(text(o, r).find(" (no room left)\n"), std::string::npos);
    // Each event lost has its mark on the page, apart from those kept.
    EXPECT_EQ(r.lostEventMinutes.size(), static_cast<std::size_t>(15 - r.events));
    EXPECT_EQ(r.eventMinutes.size(), static_cast<std::size_t>(r.events));
    EXPECT_NE(dcfcard::htmlReport(o, r).find("class=\"lost-event\""), std::string::npos);
}

TEST_F(SimulateTest, NothingRecordedFails) {
    dcfcard::SimOptions o = options();
    o.bitrate[0] = 100'000'000;  // 750 MB a clip: nothing fits on 96 MiB
    o.events = 0;
    o.parkingMinutes = 0;
    dcfcard::SimReport r = dcfcard::simulate(o);
    EXPECT_EQ(r.clipPairs, 0);
    EXPECT_EQ(r.photos, 0) << "no event, no photo";
    ASSERT_EQ(r.problems.size(), 1u) << text(o, r);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.problems[0].rfind("no clip pair was recorded", 0), 0u) << r.problems[0];
}

// The library's lines go to the innermost capture, on to its log, and back to the capture
// around it when that one ends; then to standard output again.
TEST_F(SimulateTest, LibraryOutputNestsAndFeedsItsLog) {
    const std::string line = "DCF error : check app flow\n";  // a getter out of the app's flow
    auto say = [] { DCF_IsDBFormatFreeEmpty(DCF_DB_NORMAL, 0); };
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    auto out = dcftest::capture([&] {
        // The outer capture has a log and the inner one has none. Of the four calls of say(), the
        // first and third reach the outer capture and its log, the second stays with the inner
        // one, and the fourth comes after end() and reaches standard output.
        dcfcard::LibraryOutput outer(fileno(log), "log");
        say();
        {
            dcfcard::LibraryOutput inner;
            say();
            EXPECT_EQ(inner.text(), line);
        }
        say();
        // The inner capture's line is not counted here.
        EXPECT_EQ(outer.lines(), 2);
        // Ended by hand, before its scope closes, so that the last call can show standard output
        // is restored.
        outer.end();
        say();
    });
    EXPECT_EQ(out.out, line);
    std::string logged(64, '\0');
    // Reads from offset 0 whatever the file position is after the writes. Two lines of 27
    // characters fit in the 64, with room for a surplus to show up as a mismatch.
    logged.resize(pread(fileno(log), logged.data(), logged.size(), 0));
    EXPECT_EQ(logged, line + line);
    std::fclose(log);
}

// The page carries the numbers of the text report and draws every sample it was given.
TEST_F(SimulateTest, ReportPageHoldsTheReportRows) {
    dcfcard::SimOptions o = options();
    dcfcard::SimReport r = dcfcard::simulate(o);
    EXPECT_EQ(r.timeline.size(), 1u + 15 + 5) << "one sample at the start, one per clip pair";
    EXPECT_EQ(r.eventMinutes.size(), 2u);
    std::string page = dcfcard::htmlReport(o, r);
    // Takes the expected cells from the same rows as the text report, so a row missing from the
    // page fails under its own label.
    for (const auto &[label, value] : dcfcard::reportRows(o, r)) {
        EXPECT_NE(page.find("<td class=\"label\">" + label + "</td><td class=\"value\">" + value +
                            "</td>"),
                  std::string::npos)
            << label;
    }
    // The page has to stand on its own, with no script, no loaded resource and no link.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
}

}  // namespace
