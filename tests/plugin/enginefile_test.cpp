// The engine file's stream and the thread that hashes it behind the writer:
// bodies of many pieces, kept bytes hashed first, a restart over kept bytes
// already read, and a stop that ends the hash without finishing the file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "plugin/plug_enginefile.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"

namespace {

using kivtest::ReadFile;
using kivtest::Sha256Hex;
using kivtest::WaitFor;

constexpr int64_t MiB = 1 << 20;

std::string Bytes(int64_t size, unsigned seed)
{
    std::string s(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// The bytes the hash thread has read so far (its task's read count), or -1
// while no thread of that name runs.
int64_t HashThreadRead()
{
    DIR *tasks = opendir("/proc/self/task");
    int64_t read = -1;
    while (dirent *e = tasks ? readdir(tasks) : nullptr) {
        std::string task = std::string("/proc/self/task/") + e->d_name;
        if (e->d_name[0] == '.' || ReadFile(task + "/comm") != "enginehash\n")
            continue;
        std::ifstream io(task + "/io");
        std::string key;
        int64_t value;
        while (io >> key >> value)
            if (key == "rchar:")
                read = value;
    }
    if (tasks)
        closedir(tasks);
    return read;
}

int64_t ProcessRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

class EngineFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        con_logpath = logfile_.c_str();
        dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override
    {
        close(dirfd_);
        con_logpath = "/tmp/kivlog";
    }
    std::string Path() const { return dir_.file("engine"); }
    // A file kept from a broken-off download, reopened to be continued.
    vfsstream_t *Reopen(const std::string &kept)
    {
        kivtest::WriteFile(Path(), kept);
        chmod(Path().c_str(), 0600);
        return Plug_ReopenEngineFile(dirfd_, "engine", Path().c_str(), INT64_MAX);
    }
    std::string Log() { return ReadFile(logfile_); }

    kivtest::TempDir dir_;
    std::string logfile_ = dir_.file("log");
    int dirfd_ = -1;
};

void Write(vfsstream_t *file, const std::string &body, size_t piece)
{
    for (size_t at = 0; at < body.size(); at += piece) {
        int n = static_cast<int>(std::min(piece, body.size() - at));
        ASSERT_EQ(file->WriteBytes(file, body.data() + at, n), n);
    }
}

struct FollowCase {
    const char *name;
    int64_t kept;       // bytes kept from before (0: a fresh file)
    bool restart;       // a 200 over the range request: the kept bytes go
    int64_t body;       // bytes written by this download
    size_t piece;       // the size of each write
};

// Whole pieces, a tail that ends within one, kept bytes before new ones,
// and a reset after the thread has read kept bytes all end in the digest
// of exactly the file's bytes.
const FollowCase follow_cases[] = {
    {"FreshBodyOfManyPieces", 0, false, 3 * MiB + 777, 65536 + 3},
    {"EmptyBody", 0, false, 0, 1},
    {"KeptBytesThenTheRest", 2 * MiB + MiB / 2, false, MiB + 5, 16384},
    {"RestartAfterKeptBytesWereRead", 3 * MiB, true, MiB + MiB / 2, 32768},
};

class EngineFileFollowTest : public EngineFileTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(EngineFileFollowTest, DigestIsOfTheFileAsItEnds)
{
    const FollowCase &c = GetParam();
    std::string kept = Bytes(c.kept, 7);
    std::string body = Bytes(c.body, 11);
    vfsstream_t *file = c.kept ? Reopen(kept) : Plug_CreateEngineFile(dirfd_, "engine", Path().c_str());
    ASSERT_NE(file, nullptr) << Log();
    if (c.kept) {
        Plug_ContinueEngineFile(file);
        ASSERT_TRUE(WaitFor([] { return HashThreadRead() >= MiB; })) << "the kept bytes are read back at once";
    }
    if (c.restart) {
        ASSERT_EQ(Plug_RestartEngineFile(file), 1);
        kept.clear();
    }
    Write(file, body, c.piece);
    std::string whole = kept + body;
    std::string digest = Sha256Hex(whole);
    int keeprunning = 1;
    struct stat st;
    EXPECT_EQ(Plug_FinishEngineFile(file, static_cast<int64_t>(whole.size()), digest.c_str(), &keeprunning, &st),
              PLUG_ENGINE_VERIFIED)
        << Log();
    file->Close(file);
    EXPECT_EQ(ReadFile(Path()), whole);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFileFollowTest, ::testing::ValuesIn(follow_cases),
                         [](const ::testing::TestParamInfo<FollowCase> &info) { return info.param.name; });

// A stop in the completion step: the hash gives no verdict, the file is not
// made executable and goes at Close.
TEST_F(EngineFileTest, StopDuringCompletionGivesNoVerdict)
{
    vfsstream_t *file = Plug_CreateEngineFile(dirfd_, "engine", Path().c_str());
    ASSERT_NE(file, nullptr);
    std::string body = Bytes(2 * MiB + 1, 3);
    Write(file, body, 65536);
    int keeprunning = 0;  // the worker let go
    struct stat st;
    EXPECT_EQ(Plug_FinishEngineFile(file, static_cast<int64_t>(body.size()), Sha256Hex(body).c_str(), &keeprunning,
                                    &st),
              PLUG_ENGINE_IOFAILED);
    EXPECT_EQ(Log().find("refused"), std::string::npos) << Log();
    file->Close(file);
    EXPECT_EQ(access(Path().c_str(), F_OK), -1);
}

// The stream closed while its thread reads a large kept file back: Close
// ends and joins the thread between two pieces, long before the file's end
// (a sparse 4 GiB file, which takes seconds to hash).
TEST_F(EngineFileTest, CloseEndsTheHashWithoutFinishingTheFile)
{
    constexpr int64_t size = 4096 * MiB;
    int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    vfsstream_t *file = Plug_ReopenEngineFile(dirfd_, "engine", Path().c_str(), INT64_MAX);
    ASSERT_NE(file, nullptr) << Log();
    int64_t before = ProcessRead();
    Plug_ContinueEngineFile(file);
    ASSERT_TRUE(WaitFor([] { return HashThreadRead() >= MiB; }));
    file->Close(file);
    EXPECT_EQ(HashThreadRead(), -1) << "joined: no hash thread is left";
    EXPECT_LT(ProcessRead() - before, size) << "stopped before the file's end";
    EXPECT_EQ(access(Path().c_str(), F_OK), -1);
}

}  // namespace
