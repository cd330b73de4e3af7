/*
 * Drives the in-memory pipe through the function pointers of its stream handle and checks what
 * each call does to its buffer. The fixture opens one pipe per test and casts the handle to
 * memorypipe_t, so a test can compare returned bytes with the offsets behind them. Unread bytes
 * lie between readoffset and writeoffset, and writeoffset never passes allocated. Growth,
 * compaction, ordering and a two-thread run come first. A derived fixture then swaps in a huge
 * mapping to reach the INT_MAX limit.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <random>
#include <string>
#include <thread>

#include "http/vfs_stream.h"
#include "script_server.h"

namespace {

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = VFSPIPE_Open();
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override { file_->Close(file_); }

    // The cast holds only while the stream is the first thing in a memorypipe_t.
    memorypipe_t *pipe() { return reinterpret_cast<memorypipe_t *>(file_); }
    int Write(const std::string &bytes) { return file_->WriteBytes(file_, bytes.data(), static_cast<int>(bytes.size())); }
    // Allocates count bytes, then shrinks to what ReadBytes returned, so a short read gives a
    // short string and an empty pipe gives "". The count must not be negative, because the cast to
    // size_t would turn it into a huge size.
    std::string Read(int count)
    {
        std::string out(static_cast<size_t>(count), 0);
        out.resize(static_cast<size_t>(file_->ReadBytes(file_, out.data(), count)));
        return out;
    }

    vfsstream_t *file_ = nullptr;
};

TEST_F(PipeTest, NewPipeIsEmptyAndFilledLikeAStream)
{
    EXPECT_EQ(file_->ReadBytes, VFSPIPE_ReadBytes);
    EXPECT_EQ(file_->WriteBytes, VFSPIPE_WriteBytes);
    EXPECT_EQ(file_->GetLen, VFSPIPE_GetLen);
    EXPECT_EQ(file_->Close, VFSPIPE_Close);
    EXPECT_EQ(file_->Seek, nullptr);
    EXPECT_EQ(file_->Tell, nullptr);
    EXPECT_EQ(file_->Flush, nullptr);
    EXPECT_EQ(file_->streamkind, 1);
    // No buffer exists before the first write.
    EXPECT_EQ(pipe()->data, nullptr);
    EXPECT_EQ(file_->GetLen(file_), 0);
    EXPECT_EQ(Read(100), "");
}

TEST_F(PipeTest, GrowthTakesTheLargerOfNeedAndTwiceTheUnread)
{
    EXPECT_EQ(Write(std::string(100, 'a')), 100);
    EXPECT_EQ(pipe()->allocated, 100);
    EXPECT_EQ(Read(50), std::string(50, 'a'));
    EXPECT_EQ(Write(std::string(100, 'b')), 100);
    // The first write ended at offset 100, and 100 + 100 = 200. Twice the 50 unread bytes would be
    // only 100, so the need decides.
    EXPECT_EQ(pipe()->allocated, 200);
    EXPECT_EQ(Read(1000), std::string(50, 'a') + std::string(100, 'b'));
    EXPECT_EQ(Read(1), "");
}

TEST_F(PipeTest, FullBufferDoublesOnASmallWrite)
{
    Write(std::string(1000, 'x'));
    ASSERT_EQ(pipe()->allocated, 1000);
    Write(std::string(10, 'y'));
    // Here doubling decides: 1010 bytes are needed, but twice the 1000 unread is 2000.
    EXPECT_EQ(pipe()->allocated, 2000);
    EXPECT_EQ(file_->GetLen(file_), 1010);
}

TEST_F(PipeTest, CompactsOnceMoreThan8192AreConsumed)
{
    std::string data = kivtest::Pattern(10000);
    Write(data);
    EXPECT_EQ(Read(8192), data.substr(0, 8192));
    // Exactly 8192 consumed bytes do not trigger a move; the one-byte read below makes it 8193 and
    // does. The 10000 - 8193 = 1807 unread bytes then start at offset 0.
    EXPECT_EQ(pipe()->readoffset, 8192);
    EXPECT_EQ(file_->GetLen(file_), 1808);
    EXPECT_EQ(Read(1), data.substr(8192, 1));
    EXPECT_EQ(pipe()->readoffset, 0);
    EXPECT_EQ(pipe()->writeoffset, 1807);
    EXPECT_EQ(Read(5000), data.substr(8193));
}

// Draining a large pipe in 8192-byte pieces must not move the unread rest
// after every other read, which would be quadratic in the pipe's size.
TEST_F(PipeTest, DrainingInSmallPiecesMovesLittle)
{
    // A multiple of 8192, so the loop makes 1024 full reads and unread - 8192 is never negative.
    // Moving the rest after every other read would copy about 2 GiB in total.
    const int size = 8 * 1024 * 1024;
    std::string data = kivtest::Pattern(size);
    Write(data);
    int compactions = 0;
    int64_t moved = 0;
    std::string out;
    while (file_->GetLen(file_) > 0) {
        int before = pipe()->readoffset;
        int unread = pipe()->writeoffset - pipe()->readoffset;
        out += Read(8192);
        // A read only advances readoffset, so a smaller value afterwards means that the unread
        // rest was moved to the front.
        if (pipe()->readoffset < before) {
            compactions++;
            moved += unread - 8192;
        }
    }
    EXPECT_EQ(out, data);
    EXPECT_LE(moved, int64_t{8192});
    EXPECT_LE(compactions, 1);
}

// A writer that keeps refilling what a reader takes reuses the consumed front
// instead of growing the buffer.
TEST_F(PipeTest, SteadyWriterAndReaderKeepTheBufferBounded)
{
    const std::string piece = kivtest::Pattern(50000);
    // This extra piece stays ahead of the reader, so the pipe never runs empty and the bound
    // cannot be met by a reset on empty.
    Write(piece);
    for (int round = 0; round < 1000; round++) {
        ASSERT_EQ(Write(piece), 50000);
        ASSERT_EQ(Read(50000), piece);
    }
    EXPECT_LE(pipe()->allocated, 200000);
    EXPECT_EQ(Read(100000), piece);
}

TEST_F(PipeTest, BytesKeepTheirOrderAcrossAnyInterleaving)
{
    // The fixed seed repeats the same sequence of sizes and directions on each run.
    std::mt19937 rng(7);
    // Each of the 2000 rounds writes at most 11999 bytes, so substr never runs short and a chunk
    // has exactly n bytes.
    const std::string source = kivtest::Pattern(2000 * 12000);
    std::string written, read;
    for (int round = 0; round < 2000; round++) {
        int n = static_cast<int>(rng() % 12000);
        if (rng() % 2) {
            std::string chunk = source.substr(written.size(), static_cast<size_t>(n));
            ASSERT_EQ(Write(chunk), n);
            written += chunk;
        } else {
            read += Read(n);
        }
        ASSERT_LE(pipe()->readoffset, pipe()->writeoffset);
        ASSERT_LE(pipe()->writeoffset, pipe()->allocated);
    }
    read += Read(INT_MAX);
    EXPECT_EQ(read, written);
}

TEST_F(PipeTest, OneWriterOneReaderOnTwoThreads)
{
    const size_t total = 4 * 1024 * 1024;
    std::string data = kivtest::Pattern(total);
    std::thread writer([&] {
        // 3001 does not divide the reader's 8192, so write and read boundaries keep shifting
        // against each other. The last piece has 1907 bytes.
        for (size_t pos = 0; pos < total; pos += 3001) {
            int n = static_cast<int>(std::min<size_t>(3001, total - pos));
            EXPECT_EQ(file_->WriteBytes(file_, data.data() + pos, n), n);
        }
    });
    std::string out;
    char buf[8192];
    // ReadBytes returns 0 on an empty pipe instead of waiting, so the loop polls. Without a
    // deadline a lost byte would keep it spinning forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < total && std::chrono::steady_clock::now() < deadline) {
        int n = file_->ReadBytes(file_, buf, sizeof(buf));
        out.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(out, data);
}

TEST_F(PipeTest, RefusesNonPositiveCounts)
{
    char buf[4] = {};
    EXPECT_EQ(file_->WriteBytes(file_, buf, 0), 0);
    EXPECT_EQ(file_->WriteBytes(file_, buf, -5), 0);
    Write("abc");
    EXPECT_EQ(file_->ReadBytes(file_, buf, -1), 0);
    EXPECT_EQ(file_->GetLen(file_), 3);
}

// Offsets are 32-bit: near 2^31 - 1 bytes the pipe refuses what would not fit,
// and makes room by compacting when only the write offset would overflow. The
// storage is a reserved, mostly untouched mapping so the test needs no 2 GiB.
class PipeLimitTest : public PipeTest {
protected:
    void SetUp() override
    {
        PipeTest::SetUp();
        mapping_ = mmap(nullptr, INT_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(mapping_, MAP_FAILED);
        pipe()->data = static_cast<unsigned char *>(mapping_);
        pipe()->allocated = INT_MAX;
    }
    void TearDown() override
    {
        // The mapping is taken away before the base class closes the pipe, so Close never meets
        // memory that came from mmap.
        pipe()->data = nullptr;
        munmap(mapping_, INT_MAX);
        PipeTest::TearDown();
    }
    void *mapping_ = nullptr;
};

TEST_F(PipeLimitTest, RefusesAWriteThatWouldPassTheLimit)
{
    // Everything from offset 0 is unread, so compacting gains nothing and 10 bytes are left.
    // Eleven are refused whole, with no partial write; ten land exactly on INT_MAX.
    pipe()->writeoffset = INT_MAX - 10;
    pipe()->readoffset = 0;
    EXPECT_EQ(Write(std::string(11, 'z')), 0);
    EXPECT_EQ(pipe()->writeoffset, INT_MAX - 10);
    EXPECT_EQ(Write(std::string(10, 'z')), 10);
    EXPECT_EQ(pipe()->writeoffset, INT_MAX);
    EXPECT_EQ(Write("z"), 0);
}

TEST_F(PipeLimitTest, CompactsWhenOnlyTheOffsetWouldOverflow)
{
    // Four bytes are unread and only four fit behind them, so adding six would overflow the
    // offset. Moved to the front, the pipe ends at 4 + 6 = 10.
    pipe()->writeoffset = INT_MAX - 4;
    pipe()->readoffset = INT_MAX - 8;
    memcpy(pipe()->data + pipe()->readoffset, "abcd", 4);
    EXPECT_EQ(Write("efghij"), 6);
    EXPECT_EQ(pipe()->readoffset, 0);
    EXPECT_EQ(pipe()->writeoffset, 10);
    EXPECT_EQ(Read(100), "abcdefghij");
}

}  // namespace
