// Whole downloads: DL_Create, the worker thread, the completion callback and
// DL_Close, against the scripted loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "http/cookies.h"
#include "http/download.h"
#include "http/http_conn.h"
#include "http/vfs_stream.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"

namespace {

using kivtest::Chunked;
using kivtest::Head;
using kivtest::LogCapture;
using kivtest::Pattern;
using kivtest::Script;
using kivtest::ScriptServer;
using Clock = std::chrono::steady_clock;

// A wait ends as soon as its condition holds, so only a failing test spends these twenty seconds.
constexpr auto kDeadline = std::chrono::seconds(20);
// A bound that only catches a hang: far beyond a close's slice of waiting,
// far below the system's connect timeout.
constexpr auto kHangGuard = std::chrono::seconds(30);

// TCP connects to the loopback port that still wait for an answer (SYN
// sent): a listener with a full accept queue leaves them so.
int ConnectsPendingTo(int port)
{
    int pending = 0;
    for (const kivtest::TcpSocketRow &row : kivtest::TcpSockets())
        pending += row.state == 2 && row.remoteport == port;
    return pending;
}

// Closes the download however the test leaves its scope, so that a failed
// assertion never leaves a worker running on a dead test's objects.
using DownloadPtr = std::unique_ptr<download_t, decltype(&DL_Close)>;
// A refused URL gives an empty pointer, for which unique_ptr does not call DL_Close. Tests declare
// the server and the Recorder before this owner: locals are destroyed in reverse order, so the
// download is closed while the objects its worker uses still exist.
DownloadPtr Download(const std::string &url)
{
    return DownloadPtr(DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE), DL_Close);
}

// What the completion callback saw. The callback drains the stream in
// 8192-byte pieces into a buffer on the worker's own stack, closes it and
// takes it from the download, as the engine installation does.
struct Recorder {
    // Guards the results below, which the worker writes in OnComplete. Tests read them without the
    // lock after WaitForCall, the worker's end or DL_Close, which relies on the callback running
    // once per download.
    std::mutex mutex;
    std::condition_variable cv;
    // When false, OnComplete leaves dl->file in place, so closing the stream falls to the worker.
    bool takestream = true;
    int calls = 0;
    int status = -1;
    std::string body;
    std::thread::id thread;
    int sock = -1;

    bool WaitForCall()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a callback that ran before the wait began as well as spurious
        // wakeups. On timeout the result is false.
        return cv.wait_until(lock, Clock::now() + kDeadline, [this] { return calls > 0; });
    }
};

void OnComplete(download_t *dl)
{
    // Runs on the worker, possibly right after DL_CreateThread, so a test has to set dl->user
    // before starting the thread.
    auto *rec = static_cast<Recorder *>(dl->user);
    char buf[8192];
    std::string body;
    if (rec->takestream && dl->file) {
        int n;
        // Zero or a negative count ends the loop. A body of 300000 bytes needs at least 37 reads:
        // 36 full buffers give 294912 bytes and one more brings the remaining 5088.
        while ((n = dl->file->ReadBytes(dl->file, buf, sizeof(buf))) > 0)
            body.append(buf, static_cast<size_t>(n));
        dl->file->Close(dl->file);
        // Clearing the pointer tells the worker that the stream is taken; left set, the worker
        // would close the same stream again.
        dl->file = nullptr;
    }
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->calls++;
    rec->status = Sys_AtomicLoad(&dl->status);
    rec->body = body;
    rec->thread = std::this_thread::get_id();
    rec->sock = dl->connection ? dl->connection->sock : -1;
    // Notifying under the lock keeps the waiting test from moving on, and from destroying cv,
    // before this call has returned.
    rec->cv.notify_all();
}

// The scripts serve successive connections. The trailing members have defaults so that a row can
// stop early; a row that sets maxbodysize must also spell out repeatlast, as the size limit case
// does.
struct DownloadCase {
    const char *name;
    std::vector<Script> scripts;
    int status;
    int httpcode;
    std::string body;
    // Counts the first connection too. The redirect loop expects 21: the original request and 20
    // followed redirects, after which the next one is refused.
    int connections;
    std::string secondrequest;  // the start of the second request, when there is one
    bool repeatlast = false;
    uint64_t maxbodysize = DL_DEFAULT_MAXBODYSIZE;
};

TEST(DownloadTest, ScriptedServers)
{
    const std::string big = Pattern(300000);
    // Gives 74 chunks: 73 times 4096 is 299008, which leaves 992 bytes for the last. 4096 is 1000
    // in hex, so the case that cuts after two characters shows the client 10, a complete number by
    // itself; the client must wait for the line end before it uses a size.
    const std::string chunked = Chunked(big, 4096);
    const std::string ok = "200 OK";
    // A failure does not imply an empty body: the case closed early announces 100 bytes, sends 10
    // and still hands those 10 to the callback. A refused length does leave it empty: 1000
    // announced against a limit of 100 ends as code 413 with nothing written. The plain body is
    // cut inside the name Content-Length and then into 1000, 150000 and 149000 bytes.
    std::vector<DownloadCase> cases = {
        {"plain body in pieces",
         {{{"HTTP/1.1 200 OK\r\nContent-", 20}, {"Length: 300000\r\n\r\n" + big.substr(0, 1000), 20},
           {big.substr(1000, 150000), 20}, {big.substr(151000)}}},
         DLS_COMPLETE, 200, big, 1, ""},
        {"chunked body split in its lines",
         {{{Head(ok, "Transfer-Encoding: chunked\r\n") + chunked.substr(0, 2), 20},
           {chunked.substr(2, 4099), 20}, {chunked.substr(4101, 100000), 20}, {chunked.substr(104101)}}},
         DLS_COMPLETE, 200, big, 1, ""},
        {"no length, ends at the close", {{{Head(ok) + "part one,", 30}, {" part two"}}}, DLS_COMPLETE, 200,
         "part one, part two", 1, ""},
        {"no head at all", {{{"raw bytes"}}}, DLS_COMPLETE, 200, "raw bytes", 1, ""},
        {"not found", {{{Head("404 Not Found", "Content-Length: 9\r\n") + "not here!"}}}, DLS_FAILED, 404, "", 1,
         ""},
        {"continue first", {{{Head("100 Continue"), 30}, {Head(ok, "Content-Length: 2\r\n") + "ok"}}}, DLS_COMPLETE,
         200, "ok", 1, ""},
        {"closed early", {{{Head(ok, "Content-Length: 100\r\n") + "only ten b"}}}, DLS_FAILED, 200, "only ten b", 1,
         ""},
        {"chunked, closed between chunks", {{{Head(ok, "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n"}}},
         DLS_FAILED, 200, "abc", 1, ""},
        {"size limit", {{{Head(ok, "Content-Length: 1000\r\n") + std::string(1000, 'x')}}}, DLS_FAILED, 413, "", 1,
         "", false, 100},
        {"gzip", {{{Head(ok, "Content-Encoding: gzip\r\n") + "\x1f\x8b\x08"}}}, DLS_FAILED, 200, "", 1, ""},
        {"relative redirect",
         {{{Head("302 Found", "Location: /second\r\n")}}, {{Head(ok, "Content-Length: 3\r\n") + "two"}}},
         DLS_COMPLETE, 200, "two", 2, "GET /second HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n"},
        {"absolute redirect",
         {{{Head("301 Moved Permanently", "Location: http://127.0.0.1:{PORT}/abs\r\n")}},
          {{Head(ok, "Content-Length: 3\r\n") + "abs"}}},
         DLS_COMPLETE, 200, "abs", 2, "GET /abs HTTP/1.1\r\n"},
        {"redirect to a refused scheme", {{{Head("303 See Other", "Location: ftp://127.0.0.1/x\r\n")}}}, DLS_FAILED,
         303, "", 1, ""},
        {"cookies across a redirect",
         {{{Head("302 Found", "Set-Cookie: sid=42; path=/\r\nLocation: /next\r\n")}},
          {{Head(ok, "Content-Length: 1\r\n") + "!"}}},
         DLS_COMPLETE, 200, "!", 2, "GET /next HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nCookie: sid=42\r\n"},
        {"redirect loop", {{{Head("302 Found", "Location: /loop\r\n")}}}, DLS_FAILED, 302, "", 21, "", true},
    };
    for (const auto &c : cases) {
        // The cookie store is shared by the whole process. A cookie left by an earlier case could
        // add a Cookie line to a request, and the exact comparison below would fail.
        Cookie_Monster();
        ScriptServer server(c.scripts, c.repeatlast);
        Recorder rec;
        DownloadPtr owner = Download(server.url("/first"));
        download_t *dl = owner.get();
        ASSERT_NE(dl, nullptr);
        dl->user = &rec;
        dl->maxbodysize = c.maxbodysize;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), OnComplete), 1);
        ASSERT_TRUE(rec.WaitForCall()) << c.name;
        EXPECT_EQ(rec.status, c.status) << c.name;
        EXPECT_EQ(rec.body, c.body) << c.name;
        EXPECT_NE(rec.thread, std::this_thread::get_id());
        // The callback runs before the worker is finished. Waiting for keeprunning to drop makes
        // it possible to read httpcode and file, which are plain fields, without racing the
        // worker.
        ASSERT_TRUE(kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }, kDeadline)) << c.name;
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), c.status) << c.name;
        EXPECT_EQ(dl->httpcode, c.httpcode) << c.name;
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(dl->file, nullptr);
        owner.reset();

        std::vector<std::string> requests = server.requests();
        EXPECT_EQ(server.connections(), c.connections) << c.name;
        ASSERT_FALSE(requests.empty()) << c.name;
        // The first request is compared whole, so an added, missing or reordered header fails the
        // test, and so does a stray Cookie line.
        EXPECT_EQ(requests[0], "GET /first HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nConnection: close\r\nUser-Agent: Kivarena\r\n\r\n")
            << c.name;
        if (!c.secondrequest.empty()) {
            std::string expected = c.secondrequest;
            for (size_t at; (at = expected.find("{PORT}")) != std::string::npos;)
                expected.replace(at, 6, std::to_string(server.port()));
            ASSERT_GE(requests.size(), 2u) << c.name;
            // Compares a prefix, so a row states just the lines it cares about.
            EXPECT_EQ(requests[1].substr(0, expected.size()), expected) << c.name;
        }
    }
    Cookie_Monster();
}

TEST(DownloadLifecycleTest, CreateAcceptsOnlyHttpSchemes)
{
    EXPECT_EQ(DL_Create("ftp://example.test/file", DL_DEFAULT_MAXBODYSIZE), nullptr);
    EXPECT_EQ(DL_Create("file:///etc/passwd", DL_DEFAULT_MAXBODYSIZE), nullptr);
    EXPECT_EQ(DL_Create("", DL_DEFAULT_MAXBODYSIZE), nullptr);
    EXPECT_EQ(DL_Create(nullptr, DL_DEFAULT_MAXBODYSIZE), nullptr);

    const char *url = "HTTP://Example.Test/File";
    DownloadPtr owner = Download(url);
    download_t *dl = owner.get();
    ASSERT_NE(dl, nullptr);
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_PENDING);
    EXPECT_EQ(dl->pollfunc, HTTPDL_Poll);
    EXPECT_STREQ(dl->url, url);
    // The text is stored directly behind the struct: dl + 1 is the first byte after it. The URL
    // therefore lives as long as the download and must not be freed separately.
    EXPECT_EQ(dl->url, reinterpret_cast<const char *>(dl + 1));
    EXPECT_EQ(dl->maxbodysize, 2147483648ull);
    EXPECT_EQ(dl->user, nullptr);
    EXPECT_EQ(dl->totalsize, 0);
    EXPECT_EQ(dl->completed, 0);
    EXPECT_EQ(dl->thread, nullptr);
    EXPECT_EQ(dl->file, nullptr);
    EXPECT_EQ(dl->redirecturl[0], 0);
    owner.reset();

    // https passes creation; the refusal comes later, from the worker, as
    // ClosingBeforeAnyThreadOrAfterAFailure shows.
    EXPECT_NE(Download("https://example.test/"), nullptr);

    // Each download carries the limit its requester gave.
    DownloadPtr limited(DL_Create("http://example.test/", 12345), DL_Close);
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->maxbodysize, 12345u);
}

// A URL is copied into the request line and the Host header: a line break in
// it would let a page write a request of its own to any server.
TEST(DownloadLifecycleTest, CreateRefusesUrlsThatCouldSplitTheRequest)
{
    // Two rules are at work. Control characters, including tab and 0x7F, are refused in the path
    // as well as in the server name. The server name is held to more: a space, a byte above 0x7E,
    // a user part or a question mark before the first slash refuses the URL, though a query after
    // the path is fine.
    struct {
        const char *url;
        bool accepted;
    } cases[] = {
        {"http://h/a\r\nGET /evil HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"http://h/a\nb", false},
        {"http://h/a\rb", false},
        {"http://h/a\tb", false},
        {"http://h/a\x7f", false},
        {"http://h/a\x01", false},
        {"http://h\r\nX-Injected: 1/a", false},
        {"http://h x/a", false},
        {"http://h\xc3\xa9/a", false},
        {"http://user@h/a", false},
        {"http://h?q/a", false},
        // Space and bytes above 0x7E in the path are encoded, not refused.
        {"http://h/a b.png", true},
        {"http://h/caf\xc3\xa9.png", true},
        {"http://[::1]:8080/x", true},
        {"http://h.example-1.test:81/a?b=c&d=%20#frag", true},
    };
    for (const auto &c : cases) {
        LogCapture log;
        DownloadPtr dl = Download(c.url);
        EXPECT_EQ(dl != nullptr, c.accepted) << c.url;
        if (!c.accepted) {
            EXPECT_EQ(log.text(), "HTTP: refusing a URL with control characters or a malformed server name\n");
        }
    }
}

TEST(DownloadLifecycleTest, CreateThreadKeepsEarlierStreamAndCallback)
{
    EXPECT_EQ(DL_CreateThread(nullptr, nullptr, nullptr), 0);
    ScriptServer server({{{Head("200 OK", "Content-Length: 4\r\n") + "kept"}}});
    Recorder rec;
    DownloadPtr owner = Download(server.url("/"));
    download_t *dl = owner.get();
    dl->user = &rec;
    // Null arguments to DL_CreateThread mean that the stream and callback already set stay in use.
    // Losing the callback would make WaitForCall time out; losing the stream would leave the body
    // empty.
    dl->file = VFSPIPE_Open();
    dl->notifycomplete = OnComplete;
    ASSERT_EQ(DL_CreateThread(dl, nullptr, nullptr), 1);
    ASSERT_TRUE(rec.WaitForCall());
    EXPECT_EQ(rec.body, "kept");
    owner.reset();
}

// Without a callback, or with one that leaves the stream, the worker closes
// the stream when the download ends; DL_Close then closes nothing twice
// (ASan would see a double free).
TEST(DownloadLifecycleTest, WorkerClosesAStreamNobodyTook)
{
    for (bool withcallback : {false, true}) {
        ScriptServer server({{{Head("200 OK", "Content-Length: 1\r\n") + "x"}}});
        Recorder rec;
        rec.takestream = false;
        DownloadPtr owner = Download(server.url("/"));
        download_t *dl = owner.get();
        dl->user = &rec;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), withcallback ? OnComplete : nullptr), 1);
        // Waits for the worker's end and not for the callback, since the first round has none.
        ASSERT_TRUE(kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }, kDeadline));
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
        EXPECT_EQ(dl->file, nullptr);
        EXPECT_EQ(rec.calls, withcallback ? 1 : 0);
        owner.reset();
    }
}

TEST(DownloadLifecycleTest, CompletedDownloadKeepsItsSocketUntilClosed)
{
    // Taken before the server exists and compared after the inner block has destroyed everything,
    // so a descriptor left open by either side shows up as a difference.
    int before = kivtest::CountOpenFds();
    {
        ScriptServer server({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
        Recorder rec;
        DownloadPtr owner = Download(server.url("/"));
        download_t *dl = owner.get();
        dl->user = &rec;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), OnComplete), 1);
        ASSERT_TRUE(rec.WaitForCall());
        ASSERT_TRUE(kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }, kDeadline));
        ASSERT_GE(rec.sock, 0);
        // fcntl fails with -1 on a closed descriptor, so this shows that the socket outlived the
        // worker.
        EXPECT_NE(fcntl(rec.sock, F_GETFD), -1);
        EXPECT_EQ(dl->connection->sock, rec.sock);
        owner.reset();
    }
    EXPECT_EQ(kivtest::CountOpenFds(), before);
}

TEST(DownloadLifecycleTest, CloseWhileReceivingIsPromptAndSkipsTheCallback)
{
    int before = kivtest::CountOpenFds();
    {
        // The server stalls for far longer than a close may take.
        ScriptServer server({{{Head("200 OK", "Content-Length: 100000\r\n") + "start", 60000}, {"never"}}});
        Recorder rec;
        DownloadPtr owner = Download(server.url("/"));
        download_t *dl = owner.get();
        dl->user = &rec;
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), OnComplete), 1);
        // DLS_RECEIVING means the head has been read, so the close below meets a worker that is
        // waiting for body bytes: 5 of 100000 have been sent.
        EXPECT_TRUE(kivtest::WaitFor([&] { return Sys_AtomicLoad(&dl->status) == DLS_RECEIVING; }, kDeadline));
        owner.reset();
        // Had the close waited for the network, the server would be past its
        // pause by now.
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(server.finished(), 0) << "the close waited for the stalled server";
        EXPECT_EQ(rec.calls, 0);
    }
    EXPECT_EQ(kivtest::CountOpenFds(), before);
}

// A listener whose accept queue is full leaves new connects pending.
TEST(DownloadLifecycleTest, CloseWhileConnectingIsPrompt)
{
    int before = kivtest::CountOpenFds();
    int port = 0;
    int listener = kivtest::ListenLoopback(0, &port);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    std::vector<int> fillers;
    bool pending = false;
    // Fills the accept queue with non-blocking connects. poll returning 0 means that the connect
    // neither succeeded nor failed within 300 ms, so the loop stops with the last filler still
    // pending. A refused connect would make poll report an event instead.
    for (int i = 0; i < 64 && !pending; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr *>(&addr), len);
        fillers.push_back(s);
        pollfd pfd = {s, POLLOUT, 0};
        pending = poll(&pfd, 1, 300) == 0;
    }
    if (!pending) {
        for (int s : fillers)
            close(s);
        close(listener);
        GTEST_SKIP() << "this system completes every connect";
    }

    // The last filler is already pending, so the worker's connect shows as a rise above this count
    // and not as a nonzero count.
    int waiting = ConnectsPendingTo(port);
    Recorder rec;
    LogCapture log;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    DownloadPtr owner = Download(url);
    download_t *dl = owner.get();
    dl->user = &rec;
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), OnComplete), 1);
    // The worker's own connect is among the pending ones: it waits inside it.
    ASSERT_TRUE(kivtest::WaitFor([&] { return ConnectsPendingTo(port) > waiting; }, kDeadline));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING);
    auto start = Clock::now();
    owner.reset();
    // A close that waited for the connect would have waited for the system's
    // connect timeout (minutes), and its failure would be in the log.
    EXPECT_LT(Clock::now() - start, kHangGuard);
    EXPECT_EQ(log.text(), "") << "the close waited for the connect to fail";
    EXPECT_EQ(rec.calls, 0);
    for (int s : fillers)
        close(s);
    close(listener);
    EXPECT_EQ(kivtest::CountOpenFds(), before);
}

TEST(DownloadLifecycleTest, ClosingBeforeAnyThreadOrAfterAFailure)
{
    Download("http://127.0.0.1:9/").reset();

    LogCapture log;
    Recorder rec;
    DownloadPtr failed = Download("http:///nohost");
    failed->user = &rec;
    ASSERT_EQ(DL_CreateThread(failed.get(), VFSPIPE_Open(), OnComplete), 1);
    ASSERT_TRUE(rec.WaitForCall());
    EXPECT_EQ(rec.status, DLS_FAILED);
    failed.reset();
    EXPECT_EQ(log.text(), "");
}

TEST(DownloadLifecycleTest, DownloadsRunSideBySide)
{
    const int count = 4;
    std::vector<Script> scripts;
    // Each body has a length of its own, 20000 to 20003 bytes, which identifies the script that
    // served it. Without a Content-Length the body ends at the close.
    for (int i = 0; i < count; i++)
        scripts.push_back({{Head("200 OK", "Set-Cookie: n=" + std::to_string(i) + "\r\n") + Pattern(20000 + i)}});
    ScriptServer server(scripts);
    Recorder recs[count];
    std::vector<DownloadPtr> dls;
    for (int i = 0; i < count; i++) {
        dls.push_back(Download(server.url("/" + std::to_string(i))));
        dls.back()->user = &recs[i];
        ASSERT_EQ(DL_CreateThread(dls.back().get(), VFSPIPE_Open(), OnComplete), 1);
    }
    std::vector<size_t> sizes;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(recs[i].WaitForCall());
        EXPECT_EQ(recs[i].status, DLS_COMPLETE);
        sizes.push_back(recs[i].body.size());
        // Closes one download while later ones may still be running, which must not disturb them.
        dls[static_cast<size_t>(i)].reset();
    }
    // The downloads may connect in a different order than they were started, so download 0 may get
    // script 2. Sorting compares the set of sizes; a script served twice would show as a repeated
    // size.
    std::sort(sizes.begin(), sizes.end());
    for (int i = 0; i < count; i++)
        EXPECT_EQ(sizes[static_cast<size_t>(i)], static_cast<size_t>(20000 + i));
    Cookie_Monster();
}

}  // namespace
