// Replacing a state file durably: the new content under the name, nothing
// left under the temporary name, the old content kept when the write fails,
// and no link at the temporary name followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "plugin/plug_durable.h"
#include "test_support.h"

namespace {

using kivtest::ReadFile;
using kivtest::WriteFile;

class DurableWriteTest : public ::testing::Test {
protected:
    void SetUp() override { dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { close(dirfd_); }
    int Write(const std::string &text) { return Plug_WriteDurably(dirfd_, "state", text.data(), text.size(), 0600); }
    kivtest::TempDir dir_;
    int dirfd_ = -1;
};

TEST_F(DurableWriteTest, ReplacesTheFileAndLeavesNoTemporaryName)
{
    for (const std::string &text : {std::string("first\n"), std::string("second, longer\n"), std::string()}) {
        ASSERT_EQ(Write(text), 1);
        EXPECT_EQ(ReadFile(dir_.file("state")), text);
        struct stat st;
        ASSERT_EQ(stat(dir_.file("state").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(access(dir_.file("state.new").c_str(), F_OK), 0);
    }
}

// Whoever could write the folder put a link at the temporary name: it is
// removed, not written through.
TEST_F(DurableWriteTest, ALinkAtTheTemporaryNameIsNotFollowed)
{
    kivtest::TempDir elsewhere;
    std::string target = elsewhere.file("victim");
    WriteFile(target, "the user's own\n");
    ASSERT_EQ(symlink(target.c_str(), dir_.file("state.new").c_str()), 0);
    ASSERT_EQ(Write("new\n"), 1);
    EXPECT_EQ(ReadFile(target), "the user's own\n");
    EXPECT_EQ(ReadFile(dir_.file("state")), "new\n");
}

// A write that cannot finish (the name is a folder, so the rename fails)
// leaves what was there and no temporary file.
TEST_F(DurableWriteTest, AFailedWriteKeepsWhatWasThere)
{
    ASSERT_EQ(mkdir(dir_.file("state").c_str(), 0700), 0);
    WriteFile(dir_.file("state/inside"), "kept");
    EXPECT_EQ(Write("new\n"), 0);
    EXPECT_EQ(ReadFile(dir_.file("state/inside")), "kept");
    EXPECT_NE(access(dir_.file("state.new").c_str(), F_OK), 0);
}

}  // namespace
