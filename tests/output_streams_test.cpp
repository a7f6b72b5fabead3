// The two streams of the library's lines: standard output and standard error until the
// application sets others, then every line on the stream of its kind, and back again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DCF.h"
#include "virtual_card.hpp"

namespace {

using dcftest::capture;

// What each kind of line reads when writeBothKinds() runs.
const std::string kOutLines =
    "Output #0, txt, to  :/mnt/mmc/GPSdata/REC20240101-120000-0.TXT\n"
    "DCF error : check app flow\n";
const std::string kErrLines = "statfs3 fail: No such file or directory\n";

// A stream that keeps in memory what is written to it.
class MemoryStream {
  public:
    MemoryStream() : file_(open_memstream(&data_, &size_)) {}
    ~MemoryStream() {
        std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    FILE *file() const { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    FILE *file_;
};

class OutputStreamsTest : public dcftest::CardTest {
  protected:
    void TearDown() override {
        DCF_SetOutputStreams(nullptr, nullptr);
        CardTest::TearDown();
    }

    // Lines of both kinds, from several parts of the library: a track file opened and a getter
    // asked out of the application's flow (standard output), then the dump's card query after
    // the card is gone (standard error, with the system's reason).
    static void writeBothKinds() {
        dcftest::layOutCard();
        GpsCreateNemaFileName(DCF_DB_NORMAL, 0, "/mnt/mmc/Normal/A/REC20240101-120000-0.mp4");
        GpsCloseNemaFile();
        DCF_IsDBFormatFreeEmpty(DCF_DB_NORMAL, 0);
        dcftest::removeCard();
        DCF_DumpInfo();
    }
};

TEST_F(OutputStreamsTest, StandardStreamsUntilSet) {
    auto out = capture(writeBothKinds);
    EXPECT_EQ(out.out, kOutLines);
    EXPECT_EQ(out.err, kErrLines);
}

TEST_F(OutputStreamsTest, EveryLineGoesToTheStreamOfItsKind) {
    MemoryStream lines, failures;
    DCF_SetOutputStreams(lines.file(), failures.file());
    auto out = capture(writeBothKinds);
    EXPECT_EQ(out.out, "") << "nothing on standard output";
    EXPECT_EQ(out.err, "") << "nothing on standard error";
    EXPECT_EQ(lines.text(), kOutLines);
    EXPECT_EQ(failures.text(), kErrLines);
}

TEST_F(OutputStreamsTest, OneStreamForBothKeepsTheOrder) {
    MemoryStream log;
    DCF_SetOutputStreams(log.file(), log.file());
    capture(writeBothKinds);
    EXPECT_EQ(log.text(), kOutLines + kErrLines);
}

// Null gives a kind of line back to its standard stream, the other one staying where it was set.
TEST_F(OutputStreamsTest, NullRestoresTheStandardStream) {
    MemoryStream log;
    DCF_SetOutputStreams(log.file(), log.file());
    DCF_SetOutputStreams(nullptr, log.file());
    auto out = capture(writeBothKinds);
    EXPECT_EQ(out.out, kOutLines);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(log.text(), kErrLines);
}

}  // namespace
