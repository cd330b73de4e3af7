// The engine's output lines, fed as the read loop feeds them: in pieces of
// any size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/plug_engineline.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"

namespace {

// One engine output and the state it must leave, whatever the sizes of the pieces it arrives in.
struct LineCase {
    const char *name;
    std::string output;          // what the engine writes
    std::string status;          // statusmessage afterwards
    const char *curserver;       // null: never set
    int notifications;
    // Empty means that the log must stay empty, so a row whose output logs something has to list a
    // part of it.
    std::vector<std::string> logged;  // parts the log must hold
};

// The long rows sit on both sides of the line limit. "status " is 7 characters, so 1016 more make
// a line of 1023, which is kept, while 1024 characters without a line end are dropped and the
// "tail" after them is read as a line of its own.
const LineCase line_cases[] = {
    {"TwoStatusLinesAtOnce", "status Loading maps\nstatus Ready\n", "Ready", nullptr, 2, {}},
    {"StatusIsCutTo255", "status " + std::string(300, 's') + "\n", std::string(255, 's'), nullptr, 1, {}},
    {"BareStatusEmptiesAndLogs", "status Busy\nstatus\n", "", nullptr, 2, {"Status changed to \"\"\n"}},
    {"StatusWithoutItsLineEndWaits", "status Ready\nstatus Half", "Ready", nullptr, 1, {}},
    {"Curserver", "curserver 10.0.0.1:27500\n", "", "10.0.0.1:27500", 1, {}},
    {"BareCurserver", "curserver 10.0.0.1\ncurserver\n", "", "", 2, {}},
    {"CurserverNeedsItsBlank", "curserverx\n", "", nullptr, 0, {"Unknown command from engine \"curserverx\"\n"}},
    {"UnknownLine", "hello\n\n", "", nullptr, 0,
     {"Unknown command from engine \"hello\"\n", "Unknown command from engine \"\"\n"}},
    {"StatusNeedsItsBlank", "statusbar on\n", "", nullptr, 0, {"Unknown command from engine \"statusbar on\"\n"}},
    {"OverlongLineIsDroppedAndReadingGoesOn", std::string(1024, 'x') + "tail\nstatus After\n", "After", nullptr, 1,
     {"ERROR: Pipe full!\n", "Unknown command from engine \"tail\"\n"}},
    {"LineOf1023CharactersFits", "status " + std::string(1016, 'y') + "\n", std::string(255, 'y'), nullptr, 1, {}},
};

class EngineLineTest : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override { con_logpath = logfile_.c_str(); }
    // con_logpath points into logfile_, so it must be set back before the fixture and its string
    // are destroyed.
    void TearDown() override { con_logpath = "/tmp/kivlog"; }
    kivtest::TempDir dir_;
    std::string logfile_ = dir_.file("kivlog");
};

TEST_P(EngineLineTest, HandlesLinesInAnyPieces)
{
    const LineCase &c = GetParam();
    // Whole, byte by byte, and two uneven splits: 7 ends the first piece right after "status ",
    // and 1000 breaks the long lines before their end.
    for (size_t piece : {c.output.size(), size_t{1}, size_t{7}, size_t{1000}}) {
        // Each round needs a fresh log, or messages from the round before would satisfy or break
        // its checks.
        unlink(logfile_.c_str());
        kivtest::RecordingContext rec;
        pluglinebuf_t buf;
        // One buffer serves all pieces of a round, since it carries the unfinished line from one
        // call to the next; it starts with nothing pending.
        buf.pending = 0;
        for (size_t at = 0; at < c.output.size(); at += piece) {
            // substr stops at the end of the output, so the last piece may be shorter: 1042
            // characters in pieces of 1000 give 1000 and 42.
            std::string part = c.output.substr(at, piece);
            Plug_FeedEngineOutput(rec.ctx(), &buf, part.data(), static_cast<int>(part.size()));
        }
        EXPECT_EQ(rec.Status(), c.status) << "pieces of " << piece;
        EXPECT_EQ(rec.Notifications(), c.notifications) << "pieces of " << piece;
        // Null and "" differ here: a bare "curserver" must leave an empty string, not a null
        // pointer.
        if (c.curserver) {
            ASSERT_NE(rec.ctx()->curserver, nullptr);
            EXPECT_STREQ(rec.ctx()->curserver, c.curserver);
        } else {
            EXPECT_EQ(rec.ctx()->curserver, nullptr);
        }
        std::string log = kivtest::ReadFile(logfile_);
        for (const std::string &part : c.logged)
            EXPECT_NE(log.find(part), std::string::npos) << part << " in pieces of " << piece;
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        }
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EngineLineTest, ::testing::ValuesIn(line_cases),
                         [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

}  // namespace
