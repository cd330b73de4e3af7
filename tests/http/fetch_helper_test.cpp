// Downloads through the fetch helper kivfetch (its test build): the body
// written to the file by the helper, the picture decoded there, the head
// judged here first, and a helper that dies, hangs or answers nonsense
// failing its download with DLF_NETWORK and started again for the next.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include "http/download.h"
#include "http/fetch_client.h"
#include "plugin/plug_process_confine.h"
#include "fake_resolver.h"
#include "script_server.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"
#include "test_support.h"

namespace {

using kivtest::Head;
using kivtest::Pattern;
using kivtest::Script;
using kivtest::ScriptServer;

// A file the helper fills through its descriptor; what it was told of the
// writes is kept for the test.
struct TestFile {
    vfsstream_t funcs{};
    int fd = -1;
    int64_t written = 0;
    int failed = 0;
    bool closed = false;
};

TestFile *Of(vfsstream_t *f)
{
    return reinterpret_cast<TestFile *>(f);
}

int TestDescriptor(vfsstream_t *f)
{
    return Of(f)->fd;
}
void TestWroteOutside(vfsstream_t *f, int64_t written, int failed)
{
    Of(f)->written = written;
    Of(f)->failed |= failed;
}
// In this process (no helper), the body is written here.
int TestWrite(vfsstream_t *f, const void *buffer, int count)
{
    ssize_t put = write(Of(f)->fd, buffer, static_cast<size_t>(count));
    if (put > 0)
        Of(f)->written += put;
    return static_cast<int>(put);
}
int64_t TestGetLen(vfsstream_t *f)
{
    return Of(f)->written;
}
int TestClose(vfsstream_t *f)
{
    Of(f)->closed = true;
    return 1;
}

struct Outcome {
    std::atomic<bool> ended{false};
    std::atomic<int> headcalls{0};
    std::string contenttype;
    bool refusehead = false;
};

int OnHeaders(download_t *dl, const char *contenttype)
{
    auto *o = static_cast<Outcome *>(dl->user);
    o->headcalls++;
    o->contenttype = contenttype ? contenttype : "";
    return !o->refusehead;
}

void OnComplete(download_t *dl)
{
    static_cast<Outcome *>(dl->user)->ended = true;
}

std::string ThreadNames()
{
    std::string names;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            names += kivtest::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    }
    if (d)
        closedir(d);
    return names;
}

int CountThreads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n - 2;
}

class FetchHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = plug_confinement;
        plug_confinement = PLUG_CONFINE_AUTO;
        unsetenv("KIV_ENGINE_CONFINEMENT");
        fetch_program = KIV_FETCH_TEST_PROGRAM;
        fetch_route = FETCH_ROUTE_CONFINEMENT;
        SetArgs(nullptr);
        fetch_stallseconds = 5.0;
        file_.funcs.Descriptor = TestDescriptor;
        file_.funcs.WroteOutside = TestWroteOutside;
        file_.funcs.GetLen = TestGetLen;
        file_.funcs.WriteBytes = TestWrite;
        file_.funcs.Close = TestClose;
        file_.fd = open(dir_.file("body").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file_.fd, 0);
    }
    void TearDown() override
    {
        Fetch_Shutdown();
        close(file_.fd);
        SetArgs(nullptr);
        fetch_program = nullptr;
        plug_confinement = saved_;
    }
    static void SetArgs(const char *a, const char *b = nullptr)
    {
        fetch_extraargs[0] = a;
        fetch_extraargs[1] = b;
        fetch_extraargs[2] = nullptr;
    }

    // Runs one download of url into the test file (or as a picture), to its
    // end within the deadline, and closes it.
    download_t *Start(const std::string &url, bool picture = false, uint64_t limit = 1 << 26)
    {
        download_t *dl = DL_Create(url.c_str(), limit);
        EXPECT_NE(dl, nullptr);
        if (!dl)
            return nullptr;
        dl->user = &outcome_;
        dl->onheaders = OnHeaders;
        dl->picturewanted = picture;
        EXPECT_TRUE(DL_CreateThread(dl, picture ? VFSPIPE_Open() : &file_.funcs, OnComplete));
        return dl;
    }
    bool AwaitEnd(download_t *dl)
    {
        return kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }, std::chrono::seconds(30));
    }
    std::string FileBody() { return kivtest::ReadFile(dir_.file("body")); }

    kivtest::TempDir dir_;
    TestFile file_;
    Outcome outcome_;
    int saved_ = 0;
};

TEST_F(FetchHelperTest, BodyGoesToTheFileThroughTheHelper)
{
    std::string body = Pattern(300000);
    ScriptServer server({{{Head("200 OK", "Content-Type: application/octet-stream\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\nETag: \"v1\"\r\n") +
                           body}}});
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(dl->httpcode, 200);
    EXPECT_STREQ(dl->etag, "\"v1\"");
    EXPECT_EQ(Sys_AtomicLoad(&dl->totalsize), static_cast<int64_t>(body.size()));
    EXPECT_EQ(outcome_.headcalls, 1);
    EXPECT_EQ(outcome_.contenttype, "application/octet-stream");
    EXPECT_TRUE(outcome_.ended);
    EXPECT_EQ(file_.written, static_cast<int64_t>(body.size()));
    EXPECT_EQ(FileBody(), body);
    EXPECT_NE(Fetch_HelperPid(), 0);
    DL_Close(dl);
}

// A name is looked up in the confined helper: the name service's files are
// within its rules, its sockets within its filter.
TEST_F(FetchHelperTest, NamesAreLookedUpInTheHelper)
{
    ScriptServer server({{{Head("200 OK", "Content-Length: 4\r\n") + "name"}}});
    download_t *dl = Start("http://localhost:" + std::to_string(server.port()) + "/engine");
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(FileBody(), "name");
    EXPECT_NE(Fetch_HelperPid(), 0);
    DL_Close(dl);
}

// And a name the system's resolver asks a DNS server for (a server of the
// test's own, in namespaces of a child's own): the query goes out over UDP
// from the confined helper, which reads the resolver's configuration.
TEST_F(FetchHelperTest, NamesAreLookedUpByDnsInTheHelper)
{
    int status = kivtest::RunIsolated(
        [&](kivtest::FakeResolver &resolver) {
            ScriptServer server({{{Head("200 OK", "Content-Length: 3\r\n") + "dns"}}});
            download_t *dl = Start("http://engine.slow.test:" + std::to_string(server.port()) + "/engine");
            bool ended = AwaitEnd(dl);
            bool ok = ended && Sys_AtomicLoad(&dl->status) == DLS_COMPLETE && FileBody() == "dns" &&
                      resolver.Queries() > 0 && Fetch_HelperPid() != 0;
            DL_Close(dl);
            Fetch_Shutdown();
            return ok;
        },
        0);
    if (status == 77)
        GTEST_SKIP() << "needs root for a private network and mount namespace";
    EXPECT_EQ(status, 0);
}

TEST_F(FetchHelperTest, RefusedHeadWritesNothing)
{
    outcome_.refusehead = true;
    ScriptServer server({{{Head("200 OK", "Content-Length: 5\r\n") + "abcde"}}});
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED);
    EXPECT_FALSE(outcome_.ended);  // a refused head has no completion, as in this process
    EXPECT_EQ(file_.written, 0);
    EXPECT_EQ(FileBody(), "");
    DL_Close(dl);
}

// The requester may empty the file when it takes the head (a whole body
// instead of the rest): the helper writes nothing before the answer, and
// then from where the requester left the offset.
int RestartFile(download_t *dl, const char *)
{
    int fd = dl->file->Descriptor(dl->file);
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0;
}

TEST_F(FetchHelperTest, HeadHandlerMayRestartTheFileBeforeTheBody)
{
    ASSERT_EQ(write(file_.fd, "stale bytes", 11), 11);
    ScriptServer server({{{Head("200 OK", "Content-Length: 5\r\n") + "fresh"}}});
    download_t *dl = DL_Create(server.url("/engine").c_str(), 1 << 20);
    dl->onheaders = RestartFile;
    ASSERT_TRUE(DL_CreateThread(dl, &file_.funcs, nullptr));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(FileBody(), "fresh");
    DL_Close(dl);
}

TEST_F(FetchHelperTest, RangeContinuesAtTheAskedByte)
{
    ScriptServer server({{{Head("206 Partial Content", "Content-Range: bytes 3-5/6\r\nContent-Length: 3\r\n") +
                           "def"}}});
    // The kept bytes, and the file's offset at their end, as a resumed engine
    // file is: the helper's writes through its copy of the descriptor go on
    // from there.
    ASSERT_EQ(write(file_.fd, "abc", 3), 3);
    download_t *dl = DL_Create(server.url("/engine").c_str(), 1 << 20);
    dl->user = &outcome_;
    dl->rangestart = 3;
    strcpy(dl->ifrange, "\"v1\"");
    ASSERT_TRUE(DL_CreateThread(dl, &file_.funcs, OnComplete));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(dl->httpcode, 206);
    EXPECT_EQ(Sys_AtomicLoad(&dl->totalsize), 6);
    EXPECT_EQ(FileBody(), "abcdef");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Range: bytes=3-"), std::string::npos);
    EXPECT_NE(requests[0].find("If-Range: \"v1\""), std::string::npos);
    DL_Close(dl);
}

TEST_F(FetchHelperTest, PictureIsDecodedInTheHelper)
{
    const int w = 64, h = 48;
    std::string rgb(static_cast<size_t>(w * h * 3), '\0');
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgb[i] = static_cast<char>(200);  // red
    std::string png;
    stbi_write_png_to_func(
        [](void *ctx, void *data, int size) { static_cast<std::string *>(ctx)->append(static_cast<char *>(data), size); },
        &png, w, h, 3, rgb.data(), w * 3);
    ScriptServer server({{{Head("200 OK", "Content-Type: image/png\r\nContent-Length: " +
                                              std::to_string(png.size()) + "\r\n") +
                           png}}});
    download_t *dl = Start(server.url("/splash.png"), true);
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    ASSERT_NE(dl->picture, nullptr);
    EXPECT_EQ(dl->picturewidth, w);
    EXPECT_EQ(dl->pictureheight, h);
    // Blue, green, red: a red picture.
    EXPECT_EQ(dl->picture[0], 0);
    EXPECT_EQ(dl->picture[2], 200);
    DL_Close(dl);
}

// The helper breaks at each point of a download: the download fails as a
// network failure, the helper is ended, and the next download starts a new
// one that works.
TEST_F(FetchHelperTest, BrokenHelperFailsItsDownloadAndIsReplaced)
{
    struct Case {
        const char *fault;
        bool headseen;
    };
    const Case cases[] = {
        {"--fault=die-before-head", false},
        {"--fault=die-mid-body", true},
        {"--fault=die-before-result", true},
        {"--fault=nonsense", false},
        {"--fault=hang", false},
    };
    fetch_stallseconds = 1.0;
    std::string body = Pattern(200000);
    ScriptServer server({{{Head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body}}},
                        true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Fetch_Shutdown();
        outcome_.headcalls = 0;
        SetArgs(c.fault);
        unsigned int starts = Fetch_HelperStarts();
        download_t *dl = Start(server.url("/engine"));
        ASSERT_TRUE(AwaitEnd(dl));
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED);
        EXPECT_EQ(Sys_AtomicLoad(&dl->failkind), DLF_NETWORK);
        EXPECT_EQ(outcome_.headcalls > 0, c.headseen);
        EXPECT_EQ(Fetch_HelperPid(), 0);
        DL_Close(dl);

        SetArgs(nullptr);
        ASSERT_EQ(ftruncate(file_.fd, 0), 0);
        ASSERT_EQ(lseek(file_.fd, 0, SEEK_SET), 0);
        dl = Start(server.url("/engine"));
        ASSERT_TRUE(AwaitEnd(dl));
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
        EXPECT_EQ(Fetch_HelperStarts(), starts + 2);
        DL_Close(dl);
    }
}

// A stop while the helper hangs returns at once (within a slice), and
// leaves no thread and no descriptor behind once the helper is ended.
TEST_F(FetchHelperTest, CloseDoesNotWaitForAHungHelper)
{
    ScriptServer server({{{Head("200 OK", "Content-Length: 5\r\n") + "abcde"}}}, true);
    ASSERT_TRUE(kivtest::SettleThreads());
    int fds = kivtest::CountOpenFds();
    int threads = CountThreads();
    SetArgs("--fault=hang");
    fetch_stallseconds = 3600;
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(kivtest::WaitFor([&] { return Fetch_HelperPid() != 0 && server.connections() > 0; }));
    DL_Close(dl);  // bounded by its slice: the test's own time limit catches a wait
    Fetch_Shutdown();
    EXPECT_TRUE(kivtest::WaitFor([&] { return CountThreads() == threads; }, std::chrono::seconds(10)))
        << ThreadNames();
    EXPECT_EQ(kivtest::CountOpenFds(), fds) << kivtest::DescribeOpenFds();
}

TEST_F(FetchHelperTest, RequireRefusesWithoutAHelper)
{
    fetch_program = "/nonexistent/kivfetch";
    plug_confinement = PLUG_CONFINE_REQUIRE;
    ScriptServer server({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED);
    EXPECT_EQ(server.connections(), 0);
    DL_Close(dl);

    // Under auto the download runs in this process instead, and says so.
    plug_confinement = PLUG_CONFINE_AUTO;
    dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(Fetch_HelperPid(), 0);
    EXPECT_EQ(FileBody(), "ok");
    DL_Close(dl);
}

// With confinement off the download runs in this process, helper or not.
TEST_F(FetchHelperTest, OffRunsInThisProcess)
{
    plug_confinement = PLUG_CONFINE_OFF;
    ScriptServer server({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(Fetch_HelperPid(), 0);
    EXPECT_EQ(FileBody(), "ok");
    DL_Close(dl);
    // The environment's choice does the same, as for the engine.
    plug_confinement = PLUG_CONFINE_AUTO;
    setenv("KIV_ENGINE_CONFINEMENT", "off", 1);
    ASSERT_EQ(ftruncate(file_.fd, 0), 0);
    ASSERT_EQ(lseek(file_.fd, 0, SEEK_SET), 0);
    ScriptServer again({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
    dl = Start(again.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    EXPECT_EQ(Fetch_HelperPid(), 0);
    DL_Close(dl);
    unsetenv("KIV_ENGINE_CONFINEMENT");
}

// The planted probe does what an exploited parser would. Confined, every
// attempt is refused; with the confinement off (the test build's switch)
// every one succeeds, so the refusals are the confinement's doing.
TEST_F(FetchHelperTest, ProbeIsRefusedOnlyWhenConfined)
{
    kivtest::WriteFile(dir_.file("secret"), "secret");
    std::string sockpath = dir_.file("agent.sock");
    int pathsock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sockpath.c_str());
    ASSERT_EQ(bind(pathsock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(pathsock, 8), 0);
    std::string abstractname = "kivfetch-test-x-" + std::to_string(getpid());
    int abstractsock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un aaddr{};
    aaddr.sun_family = AF_UNIX;
    memcpy(aaddr.sun_path + 1, abstractname.data(), abstractname.size());
    ASSERT_EQ(bind(abstractsock, reinterpret_cast<sockaddr *>(&aaddr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractname.size())),
              0);
    ASSERT_EQ(listen(abstractsock, 8), 0);
    setenv("KIVFETCH_PROBE_SECRET", dir_.file("secret").c_str(), 1);
    setenv("KIVFETCH_PROBE_DIR", dir_.path().c_str(), 1);
    setenv("KIVFETCH_PROBE_SOCKET", sockpath.c_str(), 1);
    setenv("KIVFETCH_PROBE_ABSTRACT", abstractname.c_str(), 1);
    const char *const attempts[] = {"read-home", "write-outside", "start-program", "trace-browser", "x-display",
                                    "path-socket"};
    for (bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "unconfined");
        Fetch_Shutdown();
        SetArgs(confined ? nullptr : "--unconfined");
        ASSERT_EQ(ftruncate(file_.fd, 0), 0);
        ASSERT_EQ(lseek(file_.fd, 0, SEEK_SET), 0);
        unlink(dir_.file("written-by-kivfetch").c_str());
        download_t *dl = Start("http://127.0.0.1:1/kivfetch-probe");
        ASSERT_TRUE(AwaitEnd(dl));
        DL_Close(dl);
        std::string report = FileBody();
        for (const char *attempt : attempts) {
            std::string ok = std::string(attempt) + " ok\n";
            std::string refused = std::string(attempt) + " refused";
            EXPECT_NE(report.find(confined ? refused : ok), std::string::npos) << attempt << "\n" << report;
        }
        EXPECT_EQ(access(dir_.file("written-by-kivfetch").c_str(), F_OK) == 0, !confined);
    }
    // The browser (this process) is unharmed and the next download works.
    Fetch_Shutdown();
    SetArgs(nullptr);
    ASSERT_EQ(ftruncate(file_.fd, 0), 0);
    ASSERT_EQ(lseek(file_.fd, 0, SEEK_SET), 0);
    ScriptServer server({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
    download_t *dl = Start(server.url("/engine"));
    ASSERT_TRUE(AwaitEnd(dl));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_COMPLETE);
    DL_Close(dl);
    for (const char *name : {"KIVFETCH_PROBE_SECRET", "KIVFETCH_PROBE_DIR", "KIVFETCH_PROBE_SOCKET",
                             "KIVFETCH_PROBE_ABSTRACT"})
        unsetenv(name);
    close(pathsock);
    close(abstractsock);
}

// A kernel without Landlock, imitated for this process and what it starts
// (the helper among them): every Landlock call answers ENOSYS.
bool ImitateNoLandlock()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 447, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {sizeof(code) / sizeof(code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Without Landlock, auto runs the helper with its filter alone and says so;
// require refuses the download. The probe shows what the filter alone holds:
// everything but reading a file.
TEST_F(FetchHelperTest, WithoutLandlockAutoRunsFilteredAndRequireRefuses)
{
    kivtest::WriteFile(dir_.file("secret"), "secret");
    setenv("KIVFETCH_PROBE_SECRET", dir_.file("secret").c_str(), 1);
    setenv("KIVFETCH_PROBE_DIR", dir_.path().c_str(), 1);
    setenv("KIVFETCH_PROBE_SOCKET", dir_.file("none.sock").c_str(), 1);
    setenv("KIVFETCH_PROBE_ABSTRACT", "kivfetch-test-none", 1);
    std::string log = dir_.file("kivlog");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        con_logpath = log.c_str();
        if (!ImitateNoLandlock())
            _exit(2);
        // auto: the probe's report comes back through the file.
        download_t *dl = Start("http://127.0.0.1:1/kivfetch-probe");
        if (!AwaitEnd(dl))
            _exit(3);
        DL_Close(dl);
        Fetch_Shutdown();
        // require: refused on the helper's hello, nothing fetched.
        plug_confinement = PLUG_CONFINE_REQUIRE;
        ScriptServer server({{{Head("200 OK", "Content-Length: 2\r\n") + "ok"}}});
        dl = Start(server.url("/engine"));
        if (!AwaitEnd(dl))
            _exit(4);
        int refused = Sys_AtomicLoad(&dl->status) == DLS_FAILED && server.connections() == 0;
        DL_Close(dl);
        Fetch_Shutdown();
        _exit(refused ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string text = kivtest::ReadFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    EXPECT_NE(text.find("not held on this kernel: files"), std::string::npos) << text;
    EXPECT_NE(text.find("the fetch helper cannot be confined on this kernel (files)"), std::string::npos) << text;
    std::string report = FileBody();
    struct Expect {
        const char *attempt;
        bool works;
    };
    for (const Expect &e : {Expect{"read-home", true}, Expect{"write-outside", false}, Expect{"start-program", false},
                            Expect{"trace-browser", false}, Expect{"x-display", false}, Expect{"path-socket", false}}) {
        std::string line = std::string(e.attempt) + (e.works ? " ok\n" : " refused");
        EXPECT_NE(report.find(line), std::string::npos) << e.attempt << "\n" << report;
    }
    for (const char *name : {"KIVFETCH_PROBE_SECRET", "KIVFETCH_PROBE_DIR", "KIVFETCH_PROBE_SOCKET",
                             "KIVFETCH_PROBE_ABSTRACT"})
        unsetenv(name);
}

}  // namespace
