// Cards whose mode the recorder knows and the card cannot always tell, planted on the virtual card
// (a tmpfs, or FAT32 and exFAT in the FAT pass): what check names, what repair refuses without
// changing the card, and the recorder's boot with its configuration after the remedy.
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "card.hpp"
#include "commands.hpp"
#include "repair.hpp"
#include "virtual_card.hpp"

namespace {

namespace fs = std::filesystem;
using dcfcard::Configuration;
using dcfcard::Setting;

Configuration formatFreeNormal() {
    Configuration c;
    c.formatFree = Setting{"Normal", "--format-free"};
    c.slotSizes = Setting{"Normal:A:1M,Normal:B:1M", "--slot-size"};
    c.shares = Setting{"Normal:40", "--share"};
    return c;
}

// The library's defaults, as a configuration file without keys gives them.
Configuration plain() {
    Configuration c;
    c.fromFile = true;
    return c;
}

std::string card(const std::string &relative) {
    return dcfcard::cardPath(relative);
}

// Every entry below the card root with its size: what a look-only command must leave alone.
std::string cardTree() {
    std::ostringstream out;
    for (const auto &e : fs::recursive_directory_iterator(DCF_ROOT)) {
        out << e.path().string() << (e.is_directory() ? "/" : " " + std::to_string(e.file_size()))
            << "\n";
    }
    return out.str();
}

void writeClip(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::app) << data;
}

// Every slot pair of Normal taken by a recording pair, as loop recording leaves a full pool.
void takeAllSlots() {
    for (int n = 0; fs::exists(card("Normal/A/.FREE" + std::to_string(n))); ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "REC20240301-0800%02d-%d.mp4", n, n);
        for (const char *cam : {"A", "B"}) {
            std::string folder = card(std::string("Normal/") + cam + "/");
            fs::rename(folder + ".FREE" + std::to_string(n), folder + name);
            writeClip(folder + name, "clip");
        }
    }
}

void recordPlain() {
    for (const char *cam : {"A", "B"}) {
        writeClip(card(std::string("Normal/") + cam + "/REC20240301-080001-1.mp4"), "clip");
    }
}

class ConfiguredCard : public dcftest::CardTest {
  protected:
    void format(const Configuration &config) {
        dcfcard::FormatOptions options;
        options.config = config;
        options.quiet = true;
        std::ostringstream out, err;
        // exFAT reserves no slot space, which the format reports.
        int expected =
            dcftest::cardIsExfat() && config.formatFree ? dcfcard::kExitFindings : dcfcard::kExitOk;
        ASSERT_EQ(dcfcard::formatCard(options, out, err), expected) << err.str();
    }
    int repair(const Configuration &config) {
        out_.str("");
        err_.str("");
        return dcfcard::repairCard(2, config, out_, err_);
    }
    // The recorder's boot with its configuration: DCF_Mount, and DCF_Repair where it refuses.
    int boot(const Configuration &config) {
        dcfcard::configureTable(config, 2);
        int mounted = DCF_Mount(2);
        if (mounted != 0 && DCF_Repair(2) == 0) mounted = DCF_Mount(2);
        DCF_UnMount();
        return mounted;
    }
    std::ostringstream out_, err_;
};

struct Planted {
    const char *name;
    Configuration formattedWith;
    std::function<void()> plant;
    Configuration recorder;  // what the recorder runs with
    const char *conflict;    // what check names with the recorder's configuration, or null
    const char *refusal;     // what repair says, refusing (with the configuration where it
                             // names a conflict, else without)
    std::function<void()> remedy;
    bool carMendsIt = false;  // the recorder's own boot mends the planted card
};

TEST_F(ConfiguredCard, PlantedCardsRefusedUnchangedThenBootAfterTheRemedy) {
    const Planted cases[] = {
        {"a lost format-free marker, no slot left", formatFreeNormal(),
         [] {
             takeAllSlots();
             fs::remove(card("Normal/.kaldo.formatfree"));
         },
         formatFreeNormal(), nullptr,
         "Normal lost its marker, and holds no slot file and no sub folder to show its mode", [] {},
         true},
        {"the format-free marker on a plain card", plain(),
         [] {
             recordPlain();
             fs::rename(card("Normal/.kaldo.format"), card("Normal/.kaldo.formatfree"));
         },
         plain(),
         "Normal carries the marker of the format-free mode (.kaldo.formatfree) while the "
         "recorder's configuration calls it plain",
         "Normal carries the marker of the format-free mode",
         [] { fs::rename(card("Normal/.kaldo.formatfree"), card("Normal/.kaldo.format")); }},
        {"the plain marker on a format-free card", formatFreeNormal(),
         [] { fs::rename(card("Normal/.kaldo.formatfree"), card("Normal/.kaldo.format")); },
         formatFreeNormal(),
         "Normal carries the marker of the plain mode (.kaldo.format) while the recorder's "
         "configuration calls it format-free",
         "Normal carries the marker of the plain mode",
         [] { fs::rename(card("Normal/.kaldo.format"), card("Normal/.kaldo.formatfree")); }},
        {"a file where a camera folder belongs", plain(),
         [] {
             recordPlain();
             fs::remove(card("Photo/B"));
             writeClip(card("Photo/B"), "kept");
         },
         plain(), nullptr, "a file or link lies where a folder belongs",
         [] { fs::remove(card("Photo/B")); }},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &e : fs::directory_iterator(DCF_ROOT)) fs::remove_all(e.path());
        format(c.formattedWith);
        c.plant();
        std::string planted = cardTree();
        if (!c.carMendsIt) {
            EXPECT_NE(boot(c.recorder), 0) << "the car records on the planted card as it is";
            EXPECT_EQ(cardTree(), planted) << "the refused boot changed the card";
        }

        dcfcard::configureTable(c.recorder, 2);
        std::vector<dcfcard::LayoutConflict> conflicts = dcfcard::layoutConflicts(2, true);
        if (c.conflict != nullptr) {
            ASSERT_EQ(conflicts.size(), 1u);
            EXPECT_EQ(conflicts[0].text.rfind(c.conflict, 0), 0u) << conflicts[0].text;
        } else {
            EXPECT_TRUE(conflicts.empty());
        }
        EXPECT_EQ(repair(c.conflict != nullptr ? c.recorder : Configuration{}),
                  dcfcard::kExitFindings);
        EXPECT_NE(err_.str().find(c.refusal), std::string::npos) << err_.str();
        EXPECT_EQ(cardTree(), planted) << "the refused repair changed the card";

        c.remedy();
        EXPECT_EQ(repair(c.recorder), dcfcard::kExitOk) << out_.str() << err_.str();
        EXPECT_EQ(boot(c.recorder), 0) << "the car does not record after the remedy";
    }
}

// A format cut before its pool was complete: the repair with the configuration fills it to the
// configured share, as the format would have; without the configuration it fills nothing.
TEST_F(ConfiguredCard, ShortPoolFilledToTheConfiguredShare) {
    format(formatFreeNormal());
    auto slots = [] {
        int n = 0;
        for (const auto &e : fs::directory_iterator(card("Normal/A")))
            n += e.path().filename().string().rfind(".FREE", 0) == 0;
        return n;
    };
    int full = slots();
    ASSERT_GT(full, 2);
    for (int n = full - 1; n >= 2; --n) {
        for (const char *cam : {"A", "B"})
            fs::remove(card(std::string("Normal/") + cam + "/.FREE" + std::to_string(n)));
    }
    fs::remove(card("Normal/.kaldo.formatfree"));
    EXPECT_EQ(repair(Configuration{}), dcfcard::kExitOk) << err_.str();
    EXPECT_EQ(slots(), 2) << "a repair without the configuration filled the pool";
    fs::remove(card("Normal/.kaldo.formatfree"));
    EXPECT_EQ(repair(formatFreeNormal()), dcfcard::kExitOk) << err_.str();
    EXPECT_EQ(slots(), full);
}

}  // namespace
