#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "sys/con_log.h"
#include "test_support.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logpath_ = dir_.file("kivlog");
        saved_ = con_logpath;
        con_logpath = logpath_.c_str();
    }
    void TearDown() override
    {
        con_logpath = saved_;
        con_clock = savedclock_;
        Con_ResetRateLimit();
    }

    // Logs one message and returns what reached standard error.
    std::string Log(const std::string &message)
    {
        kivtest::CaptureFd err(2);
        Con_Printf("%s", message.c_str());
        return err.Finish();
    }

    kivtest::TempDir dir_;
    std::string logpath_;
    const char *saved_ = nullptr;
    double (*savedclock_)(void) = con_clock;
};

// A clock that moves only when the test says.
double fakenow;
double FakeClock()
{
    return fakenow;
}

size_t CountLines(const std::string &text, const std::string &line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        count++;
    return count;
}

TEST_F(LogTest, WritesLogAndStandardErrorUnchanged)
{
    EXPECT_EQ(Log("first 1\n"), "first 1\n");
    EXPECT_EQ(Log("second\n"), "second\n");
    EXPECT_EQ(kivtest::ReadFile(logpath_), "first 1\nsecond\n");
}

TEST_F(LogTest, CreatesLogPrivate)
{
    Log("x\n");
    struct stat st;
    ASSERT_EQ(stat(logpath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, LongMessageCutTo255Characters)
{
    std::string longtext(400, 'a');
    std::string err = Log(longtext + "\n");
    EXPECT_EQ(err, std::string(255, 'a'));
    EXPECT_EQ(kivtest::ReadFile(logpath_), std::string(255, 'a'));
}

TEST_F(LogTest, PlantedSymlinkIsNotFollowed)
{
    std::string target = dir_.file("victim");
    kivtest::WriteFile(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), logpath_.c_str()), 0);
    EXPECT_EQ(Log("attack\n"), "attack\n");
    EXPECT_EQ(kivtest::ReadFile(target), "precious\n");
}

TEST_F(LogTest, HardLinkedLogIsNotAppended)
{
    std::string target = dir_.file("profile");
    kivtest::WriteFile(target, "precious\n");
    ASSERT_EQ(link(target.c_str(), logpath_.c_str()), 0);
    EXPECT_EQ(Log("attack\n"), "attack\n");
    EXPECT_EQ(kivtest::ReadFile(target), "precious\n");
}

TEST_F(LogTest, PlantedFifoDoesNotBlock)
{
    ASSERT_EQ(mkfifo(logpath_.c_str(), 0666), 0);
    EXPECT_EQ(Log("still here\n"), "still here\n");
}

TEST_F(LogTest, FileOfAnotherUserIsNotAppended)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a file owned by someone else";
    kivtest::WriteFile(logpath_, "theirs\n");
    ASSERT_EQ(chown(logpath_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Log("mine\n"), "mine\n");
    EXPECT_EQ(kivtest::ReadFile(logpath_), "theirs\n");
}

TEST_F(LogTest, UnwritableLogStillReachesStandardError)
{
    con_logpath = "/nonexistent-dir/kivlog";
    EXPECT_EQ(Log("only stderr\n"), "only stderr\n");
}

// Standard error a pipe whose reader never reads, already full: every
// message must return at once (the line is dropped), and once there is room
// again a line arrives whole.
TEST_F(LogTest, UnreadStandardErrorNeverBlocks)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::string filler(PIPE_BUF, 'f');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);  // as blocking as a browser's stderr
    int saved = dup(2);
    dup2(ends[1], 2);
    Con_ResetRateLimit();  // every message below is within the burst
    auto done = std::async(std::launch::async, [] {
        for (int i = 0; i < 500; i++)
            Con_Printf("message %d that nobody reads\n", i);
    });
    bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
        // Unblock the writer so the test can end and report.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        char sink[65536];
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            while (read(ends[0], sink, sizeof(sink)) > 0) {
            }
        }
    }
    EXPECT_TRUE(returned) << "Con_Printf blocked on a full standard error";

    // Drain: the next line fits and arrives in one piece.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char sink[65536];
    while (read(ends[0], sink, sizeof(sink)) > 0) {
    }
    Con_Printf("after draining\n");
    dup2(saved, 2);
    close(saved);
    close(ends[1]);
    ssize_t got = read(ends[0], sink, sizeof(sink));
    close(ends[0]);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(sink, static_cast<size_t>(got)), "after draining\n");
}

// A flood is cut to the burst; once time has passed the next message is
// preceded by one line that counts what was dropped.
TEST_F(LogTest, FloodIsRateLimitedAndTheDropIsReported)
{
    con_clock = FakeClock;
    fakenow = 100.0;
    Con_ResetRateLimit();
    kivtest::CaptureFd err(2);
    for (int i = 0; i < 1500; i++)
        Con_Printf("flood\n");
    fakenow += 1.0;  // room for 50 more
    Con_Printf("later\n");
    std::string stderrtext = err.Finish();
    std::string logtext = kivtest::ReadFile(logpath_);
    for (const std::string &text : {stderrtext, logtext}) {
        EXPECT_EQ(CountLines(text, "flood\n"), 1000u);
        EXPECT_NE(text.find("flood\n500 log messages dropped\nlater\n"), std::string::npos);
    }
}

}  // namespace
