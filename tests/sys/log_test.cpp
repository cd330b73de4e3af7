#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    void TearDown() override { con_logpath = saved_; }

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
};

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

}  // namespace
