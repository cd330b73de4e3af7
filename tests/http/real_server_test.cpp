// Whole downloads from a real HTTP server process: Python's http.server
// (static_server.py) serving a directory of files made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "http/download.h"
#include "http/vfs_stream.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"

// Passed to posix_spawnp so that the server runs with the environment of the test.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The server process; stopped by its process id whatever the test does.
class PythonServer {
public:
    // Starts the server and waits until it prints its port. On any failure port_ stays 0, which
    // the fixture checks.
    explicit PythonServer(const std::string &dir)
    {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy made on descriptor 1 does
        // not carry the flag, so only standard output survives the exec.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string script = KIV_HTTP_TEST_DIR "/static_server.py";
        // Without -u Python would buffer its output to a pipe, and the port line might not arrive
        // while the server runs.
        const char *argv[] = {"python3", "-u", script.c_str(), dir.c_str(), nullptr};
        int err = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read would never report end of file if the server
        // dies early.
        close(out[1]);
        if (err != 0) {
            // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling a
            // stranger.
            pid_ = -1;
            close(out[0]);
            return;
        }
        // "port 40123" once it listens.
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::smatch match;
        // The newline is part of the pattern, so a number split over two reads, such as "port 401"
        // and "23\n", is not taken too early.
        const std::regex portline("port ([0-9]+)\n");
        while (Clock::now() < deadline && !std::regex_search(text, match, portline)) {
            pollfd pfd = {out[0], POLLIN, 0};
            // The short timeout brings the loop back to its deadline check while the server is
            // silent.
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (std::regex_search(text, match, portline))
            port_ = std::stoi(match[1]);

    }
    ~PythonServer()
    {
        // kill with 0 or -1 would reach a process group or every process the test may signal, so
        // nothing is sent unless a child was started.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // Reaping keeps the child from staying a zombie. A server that ignores SIGTERM for five
        // seconds is killed.
        if (!kivtest::ReapWithin(pid_, 5000)) {
            kill(pid_, SIGKILL);
            kivtest::ReapWithin(pid_, 5000);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Result {
    // Raised last in TakeBody, so whoever sees it above 0 can read status and body.
    std::atomic<int> calls{0};
    int status = -1;
    std::string body;
};

// Completion callback: empties the pipe until a read gives nothing, closes it, and clears the
// pointer so the download no longer refers to a closed stream.
void TakeBody(download_t *dl)
{
    auto *result = static_cast<Result *>(dl->user);
    char buf[8192];
    int n;
    while ((n = dl->file->ReadBytes(dl->file, buf, sizeof(buf))) > 0)
        result->body.append(buf, static_cast<size_t>(n));
    dl->file->Close(dl->file);
    dl->file = nullptr;
    result->status = Sys_AtomicLoad(&dl->status);
    result->calls++;
}

class RealServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivtest::WriteFile(dir_.file("engine.bin"), body_);
        mkdir(dir_.file("sub").c_str(), 0755);
        kivtest::WriteFile(dir_.file("sub/index.html"), "<p>index</p>");
        server_ = std::make_unique<PythonServer>(dir_.path());
        ASSERT_NE(server_->port(), 0) << "static_server.py did not start; is python3 installed?";
    }

    // Runs one download to its end; samples the progress on the way.
    void Fetch(const std::string &path, Result *result, int64_t *lasttotal = nullptr)
    {
        std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
        download_t *dl = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
        ASSERT_NE(dl, nullptr);
        // Must be set before the thread starts, since the callback finds its result here.
        dl->user = result;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), TakeBody), 1);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        int64_t lastcompleted = 0;
        while (result->calls == 0 && Clock::now() < deadline) {
            int64_t completed = Sys_AtomicLoad(&dl->completed);
            int64_t total = Sys_AtomicLoad(&dl->totalsize);
            EXPECT_GE(completed, lastcompleted);
            // 0 means that the total is not known yet.
            if (total > 0) {
                EXPECT_LE(completed, total);
            }
            lastcompleted = completed;
            if (lasttotal && total)
                *lasttotal = total;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        DL_Close(dl);
    }

    kivtest::TempDir dir_;
    // 6291579 bytes, 123 more than a multiple of the 8192-byte reads, so the last piece is a short
    // one.
    std::string body_ = kivtest::Pattern(6 * 1024 * 1024 + 123);
    std::unique_ptr<PythonServer> server_;
};

TEST_F(RealServerTest, FetchesSeveralMebibytes)
{
    Result result;
    int64_t total = 0;
    Fetch("/engine.bin", &result, &total);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, DLS_COMPLETE);
    EXPECT_EQ(total, static_cast<int64_t>(body_.size()));
    // Compared as a bool so that a failure prints the size and not megabytes of data.
    EXPECT_TRUE(result.body == body_) << "body of " << result.body.size() << " bytes differs";
}

// http.server answers a directory path without its final slash with a redirect to "/sub/", and
// serves index.html there.
TEST_F(RealServerTest, FollowsTheServersRedirect)
{
    Result result;
    Fetch("/sub", &result);
    EXPECT_EQ(result.status, DLS_COMPLETE);
    EXPECT_EQ(result.body, "<p>index</p>");
}

TEST_F(RealServerTest, MissingFileFails)
{
    kivtest::LogCapture log;
    Result result;
    Fetch("/missing.bin", &result);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, DLS_FAILED);
    // The text after the code is the server's own wording, so only the prefix is fixed.
    EXPECT_EQ(log.text().substr(0, 10), "HTTP: 404 ");
}

}  // namespace
