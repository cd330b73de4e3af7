// Engine runs end to end with an installed engine: a real child process on
// real pipes, started, steered, stopped and destroyed through the core's
// operations.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin/plug_install.h"
#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_spawn.h"
#include "plugin/plug_props.h"
#include "plugin/plug_refusal.h"
#include "plugin/plug_run.h"
#include "plugin/plug_runevents.h"
#include "plugin/plug_view.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using namespace std::chrono_literals;
using kivtest::EngineHome;
using kivtest::ReadFile;
using kivtest::RecordingContext;
using kivtest::WaitFor;

// A stop grace longer than any correct destroy could take even on a loaded
// machine: with it in force, a destroy that returns before it has not waited
// the grace out, so the engine ended the run when told to.
constexpr std::chrono::duration<double> kPatientGrace{60.0};
// Grace periods short enough to keep a test that must terminate the engine
// quick.
constexpr double kShortGrace = 0.1;
// A bound that only catches a hang: far beyond the short graces, far below
// the minute the engines' own children in these tests wait for.
constexpr auto kHangGuard = 20s;

// activecontext as the context threads write it: atomically.
pluginctx_t *Active()
{
    return Sys_AtomicLoad(&activecontext);
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        leaks_ = std::make_unique<kivtest::LeakCheck>();
        con_logpath = logfile_.c_str();
    }
    void TearDown() override
    {
        for (auto &rec : recs_)
            rec->Destroy();
        recs_.clear();
        plug_stopgrace = PLUG_STOP_GRACE;
        plug_termgrace = PLUG_TERM_GRACE;
        con_logpath = "/tmp/kivlog";
        unsetenv("KIVENGINE_FAULT");
        EXPECT_EQ(Active(), nullptr);
        if (pid_ > 0) {
            EXPECT_FALSE(kivtest::IsUnreapedChild(pid_)) << "the engine was not reaped";
            EXPECT_NE(kill(pid_, 0), 0) << "the engine still runs";
        }
        leaks_->Check();
    }

    RecordingContext *NewContext()
    {
        recs_.push_back(std::make_unique<RecordingContext>());
        return recs_.back().get();
    }
    // The reference engine, headless, with the given faults.
    void InstallReference(const char *faults = nullptr)
    {
        home_.InstallEngine(ReadFile(KIVENGINE_PATH));
        unsetenv("DISPLAY");
        if (faults)
            setenv("KIVENGINE_FAULT", faults, 1);
        else
            unsetenv("KIVENGINE_FAULT");
    }
    // A script engine, for what the reference engine does not report: its
    // exact arguments and input, or misbehaviour beyond its faults. It runs
    // unconfined: it writes where the test reads and runs the system's tools.
    void Install(const std::string &body = "")
    {
        home_.InstallEngine(kivtest::ScriptEngine(dir_.path(), body));
        plug_confinement = PLUG_CONFINE_OFF;
    }
    // The running engine's process id, as the core recorded it.
    int ChildPid(pluginctx_t *ctx)
    {
        EXPECT_TRUE(WaitFor([&] {
            Plug_LockPlugin(ctx, 1);
            int pid = ctx->enginepid;
            Plug_LockPlugin(ctx, 0);
            pid_ = pid > 0 ? pid : pid_;
            return pid > 0;
        }));
        return pid_;
    }
    // Waits for a script engine to have started and returns its process id.
    int EnginePid()
    {
        EXPECT_TRUE(WaitFor([&] { return access(dir_.file("pid").c_str(), F_OK) == 0; }));
        pid_ = std::stoi(ReadFile(dir_.file("pid")));
        return pid_;
    }
    // The grace periods of the stops to come; set before the run starts and
    // put back after the test.
    static void Graces(double stop, double term)
    {
        plug_stopgrace = stop;
        plug_termgrace = term;
    }
    // How long a destruction held the caller.
    static std::chrono::steady_clock::duration DestroyTook(RecordingContext *rec)
    {
        auto start = std::chrono::steady_clock::now();
        rec->Destroy();
        return std::chrono::steady_clock::now() - start;
    }
    std::string Input() { return ReadFile(dir_.file("input")); }
    std::string Log() { return ReadFile(logfile_); }
    static bool Contains(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }

    EngineHome home_;
    kivtest::TempDir dir_;  // where script engines record what they saw
    std::string logfile_ = dir_.file("kivlog");
    std::vector<std::unique_ptr<RecordingContext>> recs_;
    int pid_ = -1;
    std::unique_ptr<kivtest::LeakCheck> leaks_;
};

TEST_F(RunTest, ReferenceEngineRunsIsSteeredAndStopped)
{
    InstallReference();
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    Plug_ChangeTarget(ctx, {0}, 0, 0, 640, 480);
    Plug_SetString(ctx, Plug_FindProp(ctx, "map"), "dm4");

    ASSERT_EQ(Plug_StartContext(ctx), 1);
    EXPECT_EQ(Active(), ctx);
    EXPECT_EQ(Plug_StartContext(ctx), 0) << "the active context itself is refused";
    ChildPid(ctx);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Loading map dm4"; })) << rec->Status();
    EXPECT_TRUE(rec->Saw("Starting"));
    EXPECT_TRUE(rec->Saw("Ready")) << "the engine read the window line first";

    // Script writes during the run become engine commands.
    EXPECT_EQ(Plug_SetString(ctx, Plug_FindProp(ctx, "server"), "10.0.0.1:27500"), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Connecting to 10.0.0.1:27500"; }));
    ASSERT_TRUE(WaitFor([&] {
        const char *server = nullptr;
        Plug_GetString(ctx, Plug_FindProp(ctx, "server"), &server);
        std::string text = server;
        Plug_GotString(server);
        return text == "10.0.0.1:27500";
    }));
    EXPECT_EQ(Plug_SetString(ctx, Plug_FindProp(ctx, "playername"), "Ranger"), 1);
    Plug_ExecuteCommand(ctx, "name\n");  // the engine answers with the value
    EXPECT_TRUE(WaitFor([&] { return Contains(Log(), "Unknown command from engine \"\"name\" is \"Ranger\"\"\n"); }))
        << Log();

    Plug_StopContext(ctx, 1);
    EXPECT_FALSE(rec->Running());
    EXPECT_EQ(Active(), nullptr);
    EXPECT_EQ(ctx->pipetoengine, 0);
    EXPECT_EQ(ctx->contextthread, nullptr);
    EXPECT_TRUE(Contains(Log(), "eof on pipe\n"));
    EXPECT_EQ(rec->Status(), "");
    EXPECT_EQ(Plug_SetString(ctx, Plug_FindProp(ctx, "playername"), "late"), 1) << "kept for the next run";
}

// What a page sets before the click reaches the engine right after its
// window line, on every start, with the writes made during a run.
TEST_F(RunTest, SettingsGivenBeforeARunReachEveryEngine)
{
    Install();
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    auto prop = [ctx](const char *name) { return Plug_FindProp(ctx, name); };
    Plug_ChangeTarget(ctx, {0x3e00007}, 0, 0, 640, 480);
    EXPECT_EQ(Plug_SetInteger(ctx, prop("fullscreen"), 1), 1);
    EXPECT_EQ(Plug_SetString(ctx, prop("playername"), "Nobody"), 1);
    EXPECT_EQ(Plug_SetString(ctx, prop("playername"), "Visitor"), 1);
    EXPECT_EQ(Plug_SetString(ctx, prop("team"), "red;quit"), 0);
    EXPECT_EQ(Plug_SetString(ctx, prop("skin"), "base"), 1);

    ASSERT_EQ(Plug_StartContext(ctx), 1);
    EnginePid();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Started"; }));
    EXPECT_EQ(Plug_SetString(ctx, prop("team"), "blue"), 1);
    Plug_StopContext(ctx, 1);
    const std::string first = "vid_recenter 0 0 640 480 0x3e00007\n"
                              "name \"Visitor\"\n"
                              "skin \"base\"\n"
                              "vid_fullscreen \"1\"\n"
                              "team \"blue\"\n"
                              "quit force\n";
    EXPECT_EQ(Input(), first);

    ASSERT_EQ(Plug_StartContext(ctx), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Started"; }));
    Plug_StopContext(ctx, 1);
    EXPECT_EQ(Input(), first + "vid_recenter 0 0 640 480 0x3e00007\n"
                               "name \"Visitor\"\n"
                               "skin \"base\"\n"
                               "team \"blue\"\n"
                               "vid_fullscreen \"1\"\n"
                               "quit force\n");
}

TEST_F(RunTest, EngineSeesItsCommandLineAndTheWindowFirst)
{
    Install();
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    Plug_ChangeTarget(ctx, {0x3e00007}, 0, 0, 640, 480);
    Plug_SetString(ctx, Plug_FindProp(ctx, "stream"), "1@qtv.example:28000");
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    EnginePid();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Started"; }));
    Plug_ChangeTarget(ctx, {0x3e00007}, 0, 0, 800, 600);
    Plug_SetString(ctx, Plug_FindProp(ctx, "skin"), "base");
    Plug_StopContext(ctx, 1);

    // A script started from its opened file is read by its interpreter
    // through that descriptor, which is what its name says; the path it was
    // looked up by is never used again.
    std::vector<std::string> args = {"-autoupdate", "-plugin", "+qtvplay", "1@qtv.example:28000", "-quake",
                                     "-usehome"};
    std::string expected;
    for (const std::string &a : args)
        expected += a + "\n";
    std::string seen = ReadFile(dir_.file("args"));
    size_t firstline = seen.find('\n');
    ASSERT_NE(firstline, std::string::npos);
    EXPECT_EQ(seen.substr(0, 8), "/dev/fd/") << seen;
    EXPECT_EQ(seen.substr(firstline + 1), expected);
    EXPECT_EQ(Input(), "vid_recenter 0 0 640 480 0x3e00007\n"
                       "vid_recenter 0 0 800 600 0x3e00007\n"
                       "skin \"base\"\n"
                       "quit force\n");
}

TEST_F(RunTest, EngineInheritsOnlyItsStandardStreams)
{
    int sentinel[2];
    ASSERT_EQ(pipe(sentinel), 0);  // deliberately without close-on-exec
    home_.InstallEngine(ReadFile(KIVTEST_FD_LISTER));
    plug_confinement = PLUG_CONFINE_OFF;  // it writes its list where the test reads
    std::string listfile = dir_.file("fds");
    setenv("KIVTEST_FDS", listfile.c_str(), 1);

    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Listed"; }));
    Plug_StopContext(rec->ctx(), 1);
    unsetenv("KIVTEST_FDS");
    close(sentinel[0]);
    close(sentinel[1]);
    EXPECT_EQ(ReadFile(listfile), "0\n1\n2\n");
}

TEST_F(RunTest, StatusLinesArriveInOrderWithANotificationEach)
{
    Install("printf 'status Loading maps\\nstatus Ready\\n'\nprintf 'status\\nhello\\ncurserver\\n'\n"
            "read -r line\n");
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    EnginePid();
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Unknown command from engine \"hello\"\n"); }));
    Plug_StopContext(rec->ctx(), 1);

    std::vector<std::string> statuses = rec->Statuses();
    std::vector<std::string> expected = {"", "Loading maps", "Ready", "", "", "", ""};
    // engine phase entry, two status lines, the bare "status", the server,
    // run end and the run's end noted
    EXPECT_EQ(statuses, expected);
    EXPECT_TRUE(Contains(Log(), "Status changed to \"\"\n"));
    EXPECT_STREQ(rec->ctx()->curserver, "");
}

TEST_F(RunTest, EngineThatExitsEndsTheRunAndCanRunAgain)
{
    InstallReference();
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    int firstpid = ChildPid(ctx);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }));
    Plug_ExecuteCommand(ctx, "quit\n");  // the engine leaves of its own accord
    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }));
    EXPECT_EQ(Active(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return !kivtest::IsUnreapedChild(firstpid); })) << "reaped without anyone waiting";
    EXPECT_EQ(rec->Statuses().back(), "");
    // The thread stays to be collected; a new start does that and runs again.
    EXPECT_NE(ctx->contextthread, nullptr);
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    EXPECT_NE(ChildPid(ctx), firstpid);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }));
}

// Reference engines that end their run by themselves, one way or another.
struct EndingCase {
    const char *name;
    const char *faults;
    const char *laststatus;  // before the run end's empty text; null: none at all
};

const EndingCase ending_cases[] = {
    {"CrashesAtStart", "crash-start", nullptr},
    {"CrashesAfterTheWindowLine", "crash-after=1", "Ready"},
    {"ExitsAtOnce", "exit-now", nullptr},
    {"ClosesItsOutput", "close-stdout", nullptr},
};

class EndingEngineTest : public RunTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingEngineTest, RunEndsCleanly)
{
    InstallReference(GetParam().faults);
    Graces(kPatientGrace.count(), PLUG_TERM_GRACE);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }));
    EXPECT_EQ(Active(), nullptr);
    EXPECT_EQ(rec->Status(), "");
    std::vector<std::string> statuses = rec->Statuses();
    std::vector<std::string> engine;
    for (const std::string &s : statuses)
        if (!s.empty())
            engine.push_back(s);
    if (GetParam().laststatus) {
        ASSERT_FALSE(engine.empty());
        EXPECT_EQ(engine.back(), GetParam().laststatus);
    } else {
        EXPECT_TRUE(engine.empty() || engine.back() == "Starting") << engine.back();
    }
    EXPECT_LT(DestroyTook(rec), kPatientGrace) << "the destroy of an ended run waited out the grace";
}

INSTANTIATE_TEST_SUITE_P(Cases, EndingEngineTest, ::testing::ValuesIn(ending_cases),
                         [](const ::testing::TestParamInfo<EndingCase> &info) { return info.param.name; });

TEST_F(RunTest, SilentEngineIsStillSteeredAndStopped)
{
    InstallReference("silent");
    Graces(kPatientGrace.count(), PLUG_TERM_GRACE);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ChildPid(rec->ctx());
    EXPECT_LT(DestroyTook(rec), kPatientGrace) << "it obeys quit force";
}

TEST_F(RunTest, CommandsAfterTheEngineClosedItsInputDoNotEndTheHost)
{
    // Standard input closed, output kept: every command meets a broken pipe.
    Install("exec 0<&-\necho 'status Deaf'\nwhile :; do sleep 0.05 </dev/null; done\n");
    Graces(kShortGrace, kShortGrace);
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    EnginePid();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Deaf"; }));
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the host's own handling is the default";
    for (int i = 0; i < 3; i++) {
        Plug_SetString(ctx, Plug_FindProp(ctx, "skin"), "base");
        Plug_ChangeTarget(ctx, {0}, 0, 0, 10, 10);
    }
    // "quit force" meets the broken pipe too; the engine is terminated.
    EXPECT_LT(DestroyTook(rec), kHangGuard);
}

struct StubbornCase {
    const char *name;
    const char *faults;  // the reference engine with these faults, or
    const char *body;    // a script engine with this body
};

const StubbornCase stubborn_cases[] = {
    {"IgnoresQuit", "ignore-quit", nullptr},
    {"IgnoresQuitAndTerm", "ignore-quit,ignore-term", nullptr},
    {"LeavesAChildHoldingItsOutput", nullptr,
     "(trap '' TERM; exec sleep 60 </dev/null) &\necho $! > \"$D/childpid\"\necho 'status Forked'\n"
     "while read -r line; do :; done\ntrap '' TERM\nwhile :; do sleep 0.05 </dev/null; done\n"},
    {"ClosesItsOutputButKeepsRunning", nullptr,
     "echo 'status Closing'\nexec 1>&-\nwhile :; do sleep 0.05 </dev/null; done\n"},
};

class StubbornEngineTest : public RunTest, public ::testing::WithParamInterface<StubbornCase> {};

// Whatever the engine does, a destroy returns once the graces are over (here
// short ones), without waiting for the engine or what it started, and the
// engine is gone afterwards.
TEST_P(StubbornEngineTest, DestroyIsBounded)
{
    if (GetParam().faults)
        InstallReference(GetParam().faults);
    else
        Install(GetParam().body);
    Graces(kShortGrace, kShortGrace);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    if (GetParam().faults)
        ChildPid(rec->ctx());
    else
        EnginePid();
    ASSERT_TRUE(WaitFor([&] { return rec->Notifications() >= 2; }));
    EXPECT_LT(DestroyTook(rec), kHangGuard);
    EXPECT_FALSE(kivtest::IsUnreapedChild(pid_));
    std::string child = GetParam().faults ? "" : ReadFile(dir_.file("childpid"));
    if (!child.empty())
        kill(std::stoi(child), SIGKILL);  // the engine's own child, which outlives it
}

INSTANTIATE_TEST_SUITE_P(Cases, StubbornEngineTest, ::testing::ValuesIn(stubborn_cases),
                         [](const ::testing::TestParamInfo<StubbornCase> &info) { return info.param.name; });

// A process's state letter and process group from /proc; false when it is
// not there (any more).
bool ProcessState(const std::string &pid, char *state, int *group)
{
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    size_t paren = stat.rfind(')');
    int parent = 0;
    return paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %c %d %d", state, &parent, group) == 3;
}

// Whether a process is gone: no such process, or one that has exited and
// waits only for whoever adopted it.
bool ProcessGone(int pid)
{
    if (kill(pid, 0) != 0)
        return true;
    char state = 0;
    int group = 0;
    return ProcessState(std::to_string(pid), &state, &group) && state == 'Z';
}

// Whether no process of the group is left but ones that have exited and wait
// for whoever adopted them.
bool GroupGone(int group)
{
    if (kill(-group, 0) != 0)
        return true;
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    bool gone = true;
    while (dirent *entry = readdir(proc)) {
        char state = 0;
        int member = 0;
        if (isdigit(static_cast<unsigned char>(entry->d_name[0])) && ProcessState(entry->d_name, &state, &member) &&
            member == group && state != 'Z')
            gone = false;
    }
    closedir(proc);
    return gone;
}

// An engine that exits while a child of its own keeps its output open: the
// run ends by itself, the engine is reaped, and the child does not outlive
// the run.
TEST_F(RunTest, EngineThatExitsWhileItsChildHoldsTheOutputEndsTheRun)
{
    Install("(trap '' TERM; exec sleep 30 </dev/null) &\necho $! > \"$D/childpid\"\n"
            "echo 'status Forked'\nexit 0\n");
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    int engine = EnginePid();
    ASSERT_TRUE(WaitFor([&] { return access(dir_.file("childpid").c_str(), F_OK) == 0; }));
    int child = std::stoi(ReadFile(dir_.file("childpid")));
    EXPECT_TRUE(WaitFor([&] { return !rec->Running(); })) << "the run ended without a stop";
    EXPECT_TRUE(WaitFor([&] { return !kivtest::IsUnreapedChild(engine); })) << "the engine was reaped";
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); })) << "the engine's child outlived the run";
    EXPECT_TRUE(Contains(Log(), "Engine exited; its output was still held open\n"));
    if (!ProcessGone(child))
        kill(child, SIGKILL);
}

// A stop reaches the engine's whole process group: a child that ignores
// SIGTERM and keeps running is gone once the stop has returned.
TEST_F(RunTest, StopEndsWhatTheEngineStarted)
{
    Install("(trap '' TERM; exec sleep 30 </dev/null >/dev/null) &\necho $! > \"$D/childpid\"\n"
            "echo 'status Forked'\nwhile read -r line; do [ \"$line\" = 'quit force' ] && exit 0; done\n");
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    EnginePid();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Forked"; }));
    int child = std::stoi(ReadFile(dir_.file("childpid")));
    EXPECT_EQ(getpgid(child), pid_) << "the engine leads a group of its own";
    EXPECT_NE(getpgid(child), getpgid(0));
    Plug_StopContext(rec->ctx(), 1);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); })) << "the engine's child survived the stop";
    if (!ProcessGone(child))
        kill(child, SIGKILL);
}

// Records a context's engine at each of its notifications, passing each on
// to the context's own recorder. The engine phase's first notification
// comes after the engine is created and before it is reaped, so even an
// engine that exits at once is seen. The engine leads a process group of its
// own, numbered by its pid.
class GroupWatch {
public:
    explicit GroupWatch(pluginctx_t *ctx) : ctx_(ctx), next_(ctx->statuschanged), nexthost_(ctx->hostinstance)
    {
        ctx->statuschanged = &GroupWatch::OnStatus;
        ctx->hostinstance = this;
    }
    int group() const { return group_.load(); }

private:
    static void OnStatus(void *self)
    {
        auto *watch = static_cast<GroupWatch *>(self);
        Plug_LockPlugin(watch->ctx_, 1);
        int pid = watch->ctx_->enginepid;
        Plug_LockPlugin(watch->ctx_, 0);
        if (pid > 0)
            watch->group_.store(pid);
        watch->next_(watch->nexthost_);
    }
    pluginctx_t *ctx_;
    void (*next_)(void *);
    void *nexthost_;
    std::atomic<int> group_{0};
};

// Stops made without waiting, as a script's write of running = 0 or a click
// makes them: nobody waits on the browser's thread, yet the run must end.
class ScriptStopTest : public RunTest {
protected:
    // Watches a context's engines; the watch outlives the context, which
    // TearDown destroys before the fixture goes.
    GroupWatch *Watch(RecordingContext *rec)
    {
        watches_.push_back(std::make_unique<GroupWatch>(rec->ctx()));
        return watches_.back().get();
    }
    static int SetRunning(pluginctx_t *ctx, int value)
    {
        return Plug_SetInteger(ctx, Plug_FindProp(ctx, "running"), value);
    }
    // Whether a status appeared among a context's notifications after the
    // first `from`.
    static bool SawSince(RecordingContext *rec, size_t from, const std::string &text)
    {
        std::vector<std::string> statuses = rec->Statuses();
        for (size_t i = from; i < statuses.size(); i++)
            if (statuses[i] == text)
                return true;
        return false;
    }
    int Terminations()
    {
        std::string log = Log();
        int count = 0;
        for (size_t at = log.find(kTerminating); at != std::string::npos; at = log.find(kTerminating, at + 1))
            count++;
        return count;
    }
    static constexpr const char *kTerminating = "Engine did not quit; terminating it";

private:
    std::vector<std::unique_ptr<GroupWatch>> watches_;
};

struct ScriptStopCase {
    const char *name;
    const char *faults;  // the reference engine with these faults (null: none), or
    const char *body;    // a script engine with this body
    const char *ready;   // the status that shows the engine has set itself up; null: it says nothing
    bool terminated;     // whether the engine has to be signalled
};

const ScriptStopCase script_stop_cases[] = {
    {"ObeysQuit", nullptr, nullptr, "Ready", false},
    {"IgnoresQuit", "ignore-quit", nullptr, "Ready", true},
    {"IgnoresQuitAndTerm", "ignore-quit,ignore-term", nullptr, "Ready", true},
    {"LeavesAChildThatIgnoresTerm", "leave-child", nullptr, nullptr, false},
    {"IgnoresQuitAndLeavesAChildThatIgnoresTerm", nullptr,
     "(trap '' TERM; exec sleep 60 </dev/null) &\necho 'status Forked'\n"
     "while read -r line; do :; done\ntrap '' TERM\nwhile :; do sleep 0.05 </dev/null; done\n",
     "Forked", true},
};

class ScriptStopCaseTest : public ScriptStopTest, public ::testing::WithParamInterface<ScriptStopCase> {};

// A stop without wait ends the run whatever the engine does: an engine that
// obeys "quit force" within its grace is never signalled, one that does not
// is terminated with all its group once the grace is over. Then the
// single-instance place is free for another page, and the same page can
// start again, with a grace of its own.
TEST_P(ScriptStopCaseTest, EndsTheRunAndFreesThePlace)
{
    const ScriptStopCase &c = GetParam();
    if (c.body)
        Install(c.body);
    else
        InstallReference(c.faults);
    // An engine that obeys gets a grace no correct run waits out.
    Graces(c.terminated ? kShortGrace : kPatientGrace.count(), kShortGrace);
    RecordingContext *page = NewContext();
    GroupWatch *watch = Watch(page);
    pluginctx_t *ctx = page->ctx();
    ASSERT_EQ(SetRunning(ctx, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return watch->group() > 0; }));
    int group = watch->group();
    if (c.ready) {
        ASSERT_TRUE(WaitFor([&] { return page->Saw(c.ready); })) << page->Status();
    }

    EXPECT_EQ(SetRunning(ctx, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return !page->Running(); }, kHangGuard)) << "the stop never ended the run";
    EXPECT_EQ(Active(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return GroupGone(group); }, kHangGuard)) << "a process of the engine's group is left";
    EXPECT_EQ(Terminations(), c.terminated ? 1 : 0) << Log();
    if (!GroupGone(group))
        kill(-group, SIGKILL);

    InstallReference();
    Graces(kPatientGrace.count(), kShortGrace);
    RecordingContext *other = NewContext();
    ASSERT_EQ(SetRunning(other->ctx(), 1), 1) << "another page is refused";
    EXPECT_NE(ChildPid(other->ctx()), group);
    EXPECT_TRUE(WaitFor([&] { return other->Saw("Ready"); })) << other->Status();
    other->Destroy();

    // The same page again: its new run's stop gets a grace of its own, so an
    // engine that obeys is not signalled.
    size_t before = page->Statuses().size();
    ASSERT_EQ(SetRunning(ctx, 1), 1);
    EXPECT_NE(ChildPid(ctx), group);
    ASSERT_TRUE(WaitFor([&] { return SawSince(page, before, "Ready"); })) << page->Status();
    EXPECT_EQ(SetRunning(ctx, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return !page->Running(); }, kHangGuard));
    EXPECT_EQ(Terminations(), c.terminated ? 1 : 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptStopCaseTest, ::testing::ValuesIn(script_stop_cases),
                         [](const ::testing::TestParamInfo<ScriptStopCase> &info) { return info.param.name; });

// How the end of a stopped engine is awaited after a stop without wait: by a
// script watching running, or by a destroy right after (the page closes).
struct StopBoundCase {
    const char *name;
    bool destroy;
};

const StopBoundCase stop_bound_cases[] = {
    {"ScriptWatchesRunning", false},
    {"PageClosesAtOnce", true},
};

class StopBoundTest : public ScriptStopTest, public ::testing::WithParamInterface<StopBoundCase> {};

// A stop grace long beside any delay of a loaded machine, so that the
// engine's output is seen to be read on during it.
constexpr double kBoundGrace = 2.0;

// An engine that ignores quit and SIGTERM takes both graces in full; it
// floods its output, which is still read during the stop's grace.
TEST_P(StopBoundTest, RunEndsAfterTheGraceReadingTheEngineToTheEnd)
{
    InstallReference("flood,ignore-quit,ignore-term");
    Graces(kBoundGrace, kShortGrace);
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    ChildPid(ctx);
    ASSERT_TRUE(WaitFor([&] { return rec->Notifications() > 100; }));

    Plug_StopContext(ctx, 0);
    int atstop = rec->Notifications();
    if (GetParam().destroy)
        rec->Destroy();
    else
        ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }, kHangGuard));
    EXPECT_GT(rec->Notifications(), atstop + 100) << "the engine's output was not read during the grace";
    EXPECT_EQ(Terminations(), 1) << Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopBoundTest, ::testing::ValuesIn(stop_bound_cases),
                         [](const ::testing::TestParamInfo<StopBoundCase> &info) { return info.param.name; });

// The engine runs from the file that was opened and checked: a program
// renamed over it afterwards (as someone who could swap the directory
// would) is not what runs.
TEST_F(RunTest, EngineIsStartedFromTheFileThatWasChecked)
{
    home_.InstallEngine("#!/bin/sh\necho checked > '" + dir_.file("ran") + "'\n");
    int dirfd = -1;
    int programfd = Plug_OpenEngineProgram(home_.installed().c_str(), &dirfd);
    ASSERT_GE(programfd, 0);
    std::string swapped = home_.kivdir() + "swapped";
    kivtest::WriteFile(swapped, "#!/bin/sh\necho swapped > '" + dir_.file("ran") + "'\n");
    chmod(swapped.c_str(), 0700);
    ASSERT_EQ(rename(swapped.c_str(), home_.installed().c_str()), 0);

    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string name = home_.installed();
    char *argv[] = {name.data(), nullptr};
    plugspawn_t spawn = {argv, environ, null, null, programfd, 1, -1, nullptr};
    int pid = -1, execerror = 0;
    ASSERT_EQ(Plug_Spawn(&spawn, &pid, &execerror), 0);
    ASSERT_GT(pid, 0) << strerror(execerror);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(null);
    close(programfd);
    close(dirfd);
    EXPECT_EQ(ReadFile(dir_.file("ran")), "checked\n");
}

// An engine that must run confined but cannot be is not started, and the
// run ends at once with the reason. Standard input is a pipe nobody writes
// here: a run that read from it in place of the missing engine's output
// would never end.
TEST_F(RunTest, EngineThatMustBeConfinedButCannotBeIsNotStarted)
{
    Install("echo ran > \"$D/ran\"\n");
    plug_confinement = PLUG_CONFINE_REQUIRE;
    // An X authority path that cannot be opened (a link to itself) leaves no
    // ruleset to build, on a kernel with Landlock or without.
    std::string loop = dir_.file("xauthloop");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const char *oldxauth = getenv("XAUTHORITY");
    std::string savedxauth = oldxauth ? oldxauth : "";
    setenv("XAUTHORITY", loop.c_str(), 1);
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0);
    int savedstdin = dup(0);
    dup2(quiet[0], 0);

    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    bool ended = WaitFor([&] { return Sys_AtomicLoad(&rec->ctx()->threadended) != 0; });
    dup2(savedstdin, 0);
    close(savedstdin);
    close(quiet[0]);
    close(quiet[1]);
    if (oldxauth)
        setenv("XAUTHORITY", savedxauth.c_str(), 1);
    else
        unsetenv("XAUTHORITY");
    ASSERT_TRUE(ended) << "the run waited on standard input";
    EXPECT_EQ(rec->Status(), "The engine cannot be confined on this system; it was not started.");
    plugrunevents_t runs = {};
    Plug_ReadRunEvents(rec->ctx(), &runs);
    EXPECT_STREQ(Plug_RunEndText(runs.lastend), "not confined");
    EXPECT_TRUE(Contains(Log(), "Engine not started: it cannot be confined")) << Log();
    EXPECT_EQ(access(dir_.file("ran").c_str(), F_OK), -1) << "the engine ran";
}

// The reference engine's probes, confined and not: what an exploited engine
// would try is refused only under confinement, and the confined engine
// still runs and answers. What the kernel cannot hold ("confinement" names
// it) is the one thing a confined engine still reaches.
struct ProbeCase {
    const char *name;
    int mode;
    bool confined;
};

const ProbeCase probe_cases[] = {
    {"Confined", PLUG_CONFINE_AUTO, true},
    {"Unconfined", PLUG_CONFINE_OFF, false},
};

class ProbeTest : public RunTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ProbesAreRefusedOnlyWhenConfined)
{
    const ProbeCase &c = GetParam();
    if (c.confined && syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U) <= 0)
        GTEST_SKIP() << "this kernel has no Landlock";
    InstallReference();
    plug_confinement = c.mode;
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    {
        kivtest::ProbeTargets targets(home_.home());
        ASSERT_EQ(Plug_StartContext(ctx), 1);
        ChildPid(ctx);
        ASSERT_TRUE(WaitFor([&] { return kivtest::ProbeOutcomes(Log()).size() == std::size(kivtest::probe_names); }))
            << Log();
    }

    std::string log = Log();
    EXPECT_TRUE(Contains(log, c.confined ? "Engine runs confined (Landlock ABI" : "Engine runs unconfined"));
    const char *confinement = nullptr;
    ASSERT_EQ(Plug_GetString(ctx, Plug_FindProp(ctx, "confinement"), &confinement), 1);
    std::string lacking = confinement;
    Plug_GotString(confinement);
    EXPECT_EQ(lacking.empty() || lacking == "unix-sockets", c.confined) << lacking;
    EXPECT_EQ(lacking == "off", !c.confined) << lacking;

    std::map<std::string, bool> outcomes = kivtest::ProbeOutcomes(log);
    bool yama = ReadFile("/proc/sys/kernel/yama/ptrace_scope").find_first_of("123") == 0;
    for (const char *probe : kivtest::probe_names) {
        SCOPED_TRACE(probe);
        bool allowed = !c.confined;
        if (!strcmp(probe, "terminal"))
            allowed = false;  // the engine has a session of its own, without a terminal
        if (c.confined && !strcmp(probe, "connect-socket") && lacking == "unix-sockets")
            allowed = true;  // said so by "confinement"
        if (!c.confined && yama && !strcmp(probe, "trace-parent"))
            continue;  // Yama keeps even an unconfined child from tracing its parent
        EXPECT_EQ(outcomes[probe], allowed) << log;
    }
    EXPECT_EQ(access((home_.home() + "/probe-written").c_str(), F_OK), -1);

    // Still running and answering.
    int confined = -1;
    ASSERT_EQ(Plug_GetInteger(ctx, Plug_FindProp(ctx, "confined"), &confined), 1);
    EXPECT_EQ(confined, c.confined && lacking.empty() ? 1 : 0);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; })) << rec->Status();
    EXPECT_EQ(Plug_SetString(ctx, Plug_FindProp(ctx, "playername"), "Prober"), 1);
    Plug_ExecuteCommand(ctx, "name\n");
    EXPECT_TRUE(WaitFor([&] { return Contains(Log(), "\"name\" is \"Prober\""); })) << Log();
    Plug_StopContext(ctx, 1);
    ASSERT_EQ(Plug_GetInteger(ctx, Plug_FindProp(ctx, "confined"), &confined), 1);
    EXPECT_EQ(confined, 0) << "no engine, nothing confined";
    ASSERT_EQ(Plug_GetString(ctx, Plug_FindProp(ctx, "confinement"), &confinement), 1);
    EXPECT_STREQ(confinement, "");
    Plug_GotString(confinement);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest, ::testing::ValuesIn(probe_cases),
                         [](const ::testing::TestParamInfo<ProbeCase> &info) { return info.param.name; });

TEST_F(RunTest, FloodingEngineIsReadAndStopped)
{
    InstallReference("flood");
    Graces(kPatientGrace.count(), PLUG_TERM_GRACE);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ChildPid(rec->ctx());
    ASSERT_TRUE(WaitFor([&] { return rec->Notifications() > 1000; }));
    EXPECT_LT(DestroyTook(rec), kPatientGrace) << "it still obeys quit force";
}

TEST_F(RunTest, OverlongLineIsDroppedAndReadingGoesOn)
{
    InstallReference("long-line=5000");
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ChildPid(rec->ctx());
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }));
    EXPECT_TRUE(Contains(Log(), "ERROR: Pipe full!\n"));
    Plug_StopContext(rec->ctx(), 1);
}

TEST_F(RunTest, ProgramThatCannotBeExecuted)
{
    home_.InstallEngine("not a program");
    chmod(home_.installed().c_str(), 0644);
    RecordingContext *rec = NewContext();
    kivtest::CaptureFd err(2);
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }));
    std::string text = err.Finish();
    EXPECT_TRUE(Contains(text, "invoking engine\nexecv failed: " + home_.installed() + "\n")) << text;
    EXPECT_EQ(rec->Status(), "");
}

// No engine, and no download can be started for it: the run ends with a
// text that says what to do and tells the page why, each cause its own
// reason; only a download that could not be had is "download failed".
struct NothingToRunCase {
    const char *name;
    std::function<void(EngineHome &, const std::string &scratch)> prepare;
    const char *status;
    const char *reason;
};

const char noenginetext[] = "Unable to determine engine to run. Plugin is not correctly installed.";
const char nochecksumtext[] =
    "This plug-in was built without an engine checksum, so it cannot install the engine. Install the engine by hand "
    "or use a package built with one.";

const NothingToRunCase nothing_cases[] = {
    {"UrlTheClientRefuses", [](EngineHome &, const std::string &) { plug_engineurl = "ftp://127.0.0.1/kivarena.gl64"; },
     noenginetext, "download failed"},
    {"BothEngineNamesCutAway",
     [](EngineHome &, const std::string &) { setenv("HOME", ("/" + std::string(1020, 'h')).c_str(), 1); },
     noenginetext, "no engine folder"},
    {"NoHome", [](EngineHome &, const std::string &) { unsetenv("HOME"); }, noenginetext, "no engine folder"},
    {"EngineFolderOthersMayWrite",
     [](EngineHome &h, const std::string &) {
         mkdir(h.kivdir().c_str(), 0700);
         chmod(h.kivdir().c_str(), 0777);
     },
     noenginetext, "no engine folder"},
    {"StateFolderWithinTheEngineFolder",
     [](EngineHome &h, const std::string &) {
         mkdir(h.kivdir().c_str(), 0700);
         setenv("XDG_STATE_HOME", (h.kivdir() + "state").c_str(), 1);
     },
     noenginetext, "no engine folder"},
    {"EngineOthersMayWrite",
     [](EngineHome &h, const std::string &scratch) {
         h.InstallEngine(kivtest::ScriptEngine(scratch));
         chmod(h.installed().c_str(), 0777);
     },
     noenginetext, "engine not safe"},
    {"NoDigestBuiltIn", [](EngineHome &, const std::string &) { plug_enginesha256 = ""; }, nochecksumtext,
     "no checksum"},
};

class NothingToRunTest : public RunTest, public ::testing::WithParamInterface<NothingToRunCase> {};

TEST_P(NothingToRunTest, EndsTheRunWithItsTextAndReason)
{
    const NothingToRunCase &c = GetParam();
    plug_enginesha256 = kivtest::some_digest;  // a download would be started where one can be
    c.prepare(home_, dir_.path());
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    plugrunevents_t runs = {};
    ASSERT_TRUE(rec->WaitForRunsEnded(1, &runs));
    setenv("HOME", home_.home().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(rec->Status(), c.status);
    EXPECT_STREQ(Plug_RunEndText(runs.lastend), c.reason);
    EXPECT_EQ(Active(), nullptr);
    EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingToRunTest, ::testing::ValuesIn(nothing_cases),
                         [](const ::testing::TestParamInfo<NothingToRunCase> &info) { return info.param.name; });

TEST_F(RunTest, SingleInstanceRule)
{
    InstallReference();
    RecordingContext *first = NewContext();
    RecordingContext *second = NewContext();
    ASSERT_EQ(Plug_StartContext(first->ctx()), 1);
    int firstpid = ChildPid(first->ctx());
    EXPECT_EQ(Plug_StartContext(second->ctx()), 0);
    EXPECT_FALSE(second->Running());

    // What the front end does on a refused click: stop the active context.
    Plug_StopContext(nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return Active() == nullptr && !first->Running(); }));
    EXPECT_TRUE(WaitFor([&] { return !kivtest::IsUnreapedChild(firstpid); }));
    ASSERT_EQ(Plug_StartContext(second->ctx()), 1);
    EXPECT_EQ(Active(), second->ctx());
    ChildPid(second->ctx());

    // A context with "multiple" runs beside it and never becomes active.
    RecordingContext *third = NewContext();
    Plug_SetInteger(third->ctx(), Plug_FindProp(third->ctx(), "multiple"), 1);
    ASSERT_EQ(Plug_StartContext(third->ctx()), 1);
    EXPECT_EQ(Active(), second->ctx());
    ASSERT_TRUE(WaitFor([&] { return third->Status() == "Ready"; }));
    third->Destroy();
    EXPECT_EQ(Active(), second->ctx());
}

// The window's notice, as a front end reads it.
std::string Notice(pluginctx_t *ctx)
{
    plugview_t view = {};
    Plug_ReadView(ctx, 0, 0, &view);
    Plug_ReleaseView(&view);
    return view.notice;
}

// A page whose start is refused while another page's engine runs says why,
// and its window is told again once that run ends, when the notice has
// gone; the page's own running engine refusing its click is no other page.
// A refused page destroyed before the run ends is never told (the sanitizer
// builds catch a tell that reaches it).
TEST_F(RunTest, RefusedStartSaysWhyUntilTheOtherEngineEnds)
{
    InstallReference();
    RecordingContext *first = NewContext();
    RecordingContext *second = NewContext();
    RecordingContext *gone = NewContext();
    ASSERT_EQ(Plug_StartContext(first->ctx()), 1);
    ChildPid(first->ctx());

    int before = second->Notifications();
    EXPECT_EQ(Plug_StartContext(second->ctx()), 0);
    EXPECT_EQ(Plug_StartContext(gone->ctx()), 0);
    EXPECT_EQ(Plug_StartContext(second->ctx()), 0) << "a second refusal of the same page";
    EXPECT_EQ(Notice(second->ctx()), PLUG_REFUSED_TEXT);
    EXPECT_GT(second->Notifications(), before) << "the window was not told of the refusal";
    EXPECT_EQ(Notice(first->ctx()), "");
    EXPECT_EQ(Plug_StartContext(first->ctx()), 0) << "a click on the running page";
    EXPECT_EQ(Notice(first->ctx()), "") << "the page's own engine is no other page's";
    gone->Destroy();

    int refused = second->Notifications();
    Plug_StopContext(first->ctx(), 0);
    ASSERT_TRUE(WaitFor([&] { return Active() == nullptr; }));
    EXPECT_TRUE(WaitFor([&] { return second->Notifications() > refused; })) << "not told when the place was freed";
    EXPECT_EQ(Notice(second->ctx()), "");

    // Refused again by the next holder, then started itself once free.
    ASSERT_TRUE(WaitFor([&] { return !first->Running(); }));
    ASSERT_EQ(Plug_StartContext(first->ctx()), 1);
    EXPECT_EQ(Plug_StartContext(second->ctx()), 0);
    EXPECT_EQ(Notice(second->ctx()), PLUG_REFUSED_TEXT);
    Plug_StopContext(first->ctx(), 1);
    ASSERT_EQ(Plug_StartContext(second->ctx()), 1);
    EXPECT_EQ(Notice(second->ctx()), "");
    ChildPid(second->ctx());
    Plug_StopContext(second->ctx(), 1);
}

TEST_F(RunTest, RunningPropertyStartsAndStops)
{
    InstallReference();
    RecordingContext *rec = NewContext();
    pluginctx_t *ctx = rec->ctx();
    int running = Plug_FindProp(ctx, "running");
    // The first start by script: the context has no lock yet, so the
    // scriptable object takes none; the start creates it.
    ASSERT_EQ(ctx->mutex, nullptr);
    EXPECT_EQ(Plug_SetString(ctx, running, "1"), 1);
    ASSERT_NE(ctx->mutex, nullptr);
    EXPECT_TRUE(rec->Running());
    ChildPid(ctx);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }));
    int value = 0;
    EXPECT_EQ(Plug_GetInteger(ctx, running, &value), 1);
    EXPECT_EQ(value, 1);
    // Later writes come with the lock held, and the setter takes it again.
    Plug_LockPlugin(ctx, 1);
    EXPECT_EQ(Plug_SetFloat(ctx, running, 0.7f), 1);  // truncates to 0: stop without waiting
    Plug_LockPlugin(ctx, 0);
    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); })) << "the engine obeyed quit force";
}

TEST_F(RunTest, StopRightAfterStartStartsNoEngineOrQuitsIt)
{
    Install();
    for (int i = 0; i < 5; i++) {
        RecordingContext *rec = NewContext();
        ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
        Plug_StopContext(rec->ctx(), 1);
        EXPECT_FALSE(rec->Running());
        rec->Destroy();
    }
    // Any engine that started found "quit force" behind its first line.
    std::string input = access(dir_.file("input").c_str(), F_OK) == 0 ? Input() : "";
    size_t starts = 0, quits = 0;
    for (size_t at = input.find("vid_recenter"); at != std::string::npos; at = input.find("vid_recenter", at + 1))
        starts++;
    for (size_t at = input.find("quit force"); at != std::string::npos; at = input.find("quit force", at + 1))
        quits++;
    EXPECT_EQ(starts, quits) << input;
    pid_ = -1;
}

}  // namespace
