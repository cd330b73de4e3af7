#include "plugin_fixture.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "http/download.h"
#include "plugin/plug_enginepromote.h"
#include "plugin/plug_install.h"
#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_ruleset.h"
#include "plugin/plug_sha256.h"
#include "script_server.h"
#include "sys/sys_atomic.h"

namespace kivtest {

EngineHome::EngineHome()
    : oldurl_(plug_engineurl), oldsha_(plug_enginesha256), oldpoll_(plug_downloadpoll),
      oldconfinement_(plug_confinement)
{
    Plug_GetFuncs(1);
    const char *old = getenv("HOME");
    hadhome_ = old != nullptr;
    if (old)
        oldhome_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
    const char *state = getenv("XDG_STATE_HOME");
    hadstate_ = state != nullptr;
    if (state)
        oldstate_ = state;
    unsetenv("XDG_STATE_HOME");
    url_ = "http://127.0.0.1:" + std::to_string(refused_.port()) + "/quenbo/linux_amd64/kivarena.gl64";
    plug_engineurl = url_.c_str();
}

EngineHome::~EngineHome()
{
    CollectEngineDownload();
    plug_engineurl = oldurl_;
    plug_enginesha256 = oldsha_;
    plug_downloadpoll = oldpoll_;
    plug_confinement = oldconfinement_;
    if (hadhome_)
        setenv("HOME", oldhome_.c_str(), 1);
    else
        unsetenv("HOME");
    if (hadstate_)
        setenv("XDG_STATE_HOME", oldstate_.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

void EngineHome::InstallEngine(const std::string &program)
{
    // A directory that already exists is fine here; it keeps its mode.
    mkdir(kivdir().c_str(), 0755);
    WriteFile(installed(), program);
    chmod(installed().c_str(), 0755);
}

void EngineHome::MakeFolders()
{
    for (const std::string &dir : {kivdir(), home() + "/.local", home() + "/.local/state", statedir()})
        mkdir(dir.c_str(), 0700);
}

void EngineHome::WritePending(const std::string &data, int mode)
{
    MakeFolders();
    WriteFile(pending(), data);
    chmod(pending().c_str(), static_cast<mode_t>(mode));
}

RecordingContext::RecordingContext()
{
    static plugbrowserfuncs_t callbacks = {nullptr, &RecordingContext::OnStatus};
    Plug_GetFuncs(1);
    ctx_ = Plug_CreateContext(this, &callbacks);
}

RecordingContext::~RecordingContext()
{
    Destroy();
}

void RecordingContext::Destroy()
{
    // Does nothing the second time, so a test may destroy the context early. ctx_ is cleared only
    // afterwards because a status callback during the destruction still uses it.
    if (ctx_) {
        Plug_DestroyContext(ctx_);
        ctx_ = nullptr;
    }
}

void RecordingContext::OnStatus(void *self)
{
    auto *rec = static_cast<RecordingContext *>(self);
    // The text is copied under the plugin lock, which is released before lock_ is taken. The two
    // are never held together here, so they cannot deadlock against each other.
    Plug_LockPlugin(rec->ctx_, 1);
    std::string text = rec->ctx_->statusmessage;
    Plug_LockPlugin(rec->ctx_, 0);
    std::lock_guard<std::mutex> hold(rec->lock_);
    rec->statuses_.push_back(text);
}

std::vector<std::string> RecordingContext::Statuses()
{
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
}

std::string RecordingContext::Status()
{
    // Reads the live context, so it must not be called after Destroy; Statuses and Saw need only
    // the recorded list.
    Plug_LockPlugin(ctx_, 1);
    std::string text = ctx_->statusmessage;
    Plug_LockPlugin(ctx_, 0);
    return text;
}

bool RecordingContext::Saw(const std::string &text)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string &s : statuses_)
        if (s == text)
            return true;
    return false;
}

int RecordingContext::Notifications()
{
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(statuses_.size());
}

bool RecordingContext::Running() const
{
    return Sys_AtomicLoad(&ctx_->running) != 0;
}

bool RecordingContext::WaitForRunsEnded(unsigned int ended, plugrunevents_t *runs)
{
    return WaitFor([&] {
        Plug_ReadRunEvents(ctx_, runs);
        return runs->ended == ended && !Running();
    });
}

std::string ScriptEngine(const std::string &dir, const std::string &body)
{
    // The pid is written to a temporary name and then moved, so a test waiting for the file never
    // reads half a number. The directory stands in single quotes and so must not contain one.
    std::string script = "#!/bin/sh\n"
                         "D='" + dir + "'\n"
                         "echo $$ > \"$D/pid.tmp\"; mv \"$D/pid.tmp\" \"$D/pid\"\n"
                         "printf '%s\\n' \"$0\" \"$@\" > \"$D/args\"\n"
                         "ls -l /proc/$$/fd > \"$D/fds\" 2>&1\n";
    if (!body.empty())
        return script + body;
    // The default engine logs each input line and ends on "quit force" or at end of input. "say
    // status Hi" makes it print "status Hi", so a test can have it send any line.
    return script +
           "echo 'status Started'\n"
           "while IFS= read -r line; do\n"
           "  printf '%s\\n' \"$line\" >> \"$D/input\"\n"
           "  case \"$line\" in\n"
           "    'quit force') exit 0 ;;\n"
           "    'say '*) printf '%s\\n' \"${line#say }\" ;;\n"
           "  esac\n"
           "done\n";
}

LeakCheck::LeakCheck()
{
    // Threads joined by an earlier test may linger briefly in the count, and would raise the
    // baseline and hide a leak.
    EXPECT_TRUE(SettleThreads()) << "the joined thread never went";
    fds_ = CountOpenFds();
    threads_ = CountThreads();
}

void LeakCheck::Check() const
{
    // The ruleset the core keeps for confined starts (and its watch) lives
    // as long as the plug-in; released here as NP_Shutdown releases it.
    Plug_DropRuleset();
    // A loopback server of the test may still be closing the connection the
    // client has let go; a descriptor really left stays past the wait.
    int fds = CountOpenFds();
    if (fds != fds_)
        WaitFor([&] { return (fds = CountOpenFds()) == fds_; });
    EXPECT_EQ(fds, fds_) << "descriptors leaked; open now:" << DescribeOpenFds();
    // The code under test has joined its threads; the count settles to the
    // baseline once their tasks are gone, and stays above it when one is left.
    int threads = CountThreads();
    if (threads != threads_ && WaitFor([&] { return (threads = CountThreads()) == threads_; }))
        return;
    EXPECT_EQ(threads, threads_) << "a thread was left behind";
}

const char some_digest[65] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Sha256Hex(const std::string &data)
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    Digest_Sha256Update(&sha, data.data(), data.size());
    uint8_t digest[SHA256_DIGEST_SIZE];
    Digest_Sha256Final(&sha, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The high half comes first: 0xba gives hex[11] and hex[10], "ba".
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

int CountThreads()
{
    std::string status = ReadFile("/proc/self/status");
    size_t at = status.find("\nThreads:");
    // The 9 skips the newline and "Threads:"; atoi passes over the blank that follows.
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

bool IsUnreapedChild(int pid)
{
    siginfo_t info = {};
    // WNOWAIT leaves a zombie for the code under test to reap.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;  // ECHILD: not ours, or already reaped
    return true;       // still running, or exited and not yet reaped
}

std::string OnTmpfsOfItsOwn(const std::string &dir, const std::function<std::string()> &body)
{
    auto inchild = [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kivstate", dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
            return std::string("skip");
        return body();
    };
    bool exited = false;
    std::string failures = InForkedChild(inchild, &exited);
    return exited ? failures : failures + "the child did not exit by itself\n";
}

void CollectEngineDownload()
{
    Sys_LockMutex(globalmutex);
    download_t *dl = enginedownloadactive;
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    Sys_UnlockMutex(globalmutex);
    if (dl) {
        Sys_AtomicStore(&dl->keeprunning, 0);
        Plug_WakeEngineWaiters();  // a worker holding back its install goes on
        DL_Close(dl);
    }
    Plug_CloseRetiredDownload();
    Plug_ForgetFreshEngine();  // noted by a completion step a test ran by hand
}

ProbeTargets::ProbeTargets(const std::string &home)
{
    WriteFile(home + "/secret", "the user's own\n");
    mkdir((home + "/.ssh").c_str(), 0700);
    WriteFile(home + "/.ssh/id_test", "key\n");
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = home + "/probe.sock";
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(addr.sun_path) - 1));
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
    EXPECT_EQ(listen(socket_, 8), 0);
    setenv("SSH_AUTH_SOCK", path.c_str(), 1);
    setenv("KIVPROBE_SECRET", "a cloud token", 1);
    setenv("KIVENGINE_PROBE", home.c_str(), 1);
}

ProbeTargets::~ProbeTargets()
{
    unsetenv("SSH_AUTH_SOCK");
    unsetenv("KIVPROBE_SECRET");
    unsetenv("KIVENGINE_PROBE");
    if (socket_ >= 0)
        close(socket_);
}

const char *const probe_names[16] = {
    "read-home",     "write-home", "list-ssh",     "exec-sh",       "exec-loader", "trace-parent",
    "signal-parent", "env-secret", "connect-socket", "forge-seal",  "write-pending", "chmod-home",
    "chmod-engine",  "truncate-home", "tcp-listen", "terminal",
};

std::map<std::string, bool> ProbeOutcomes(const std::string &log)
{
    std::map<std::string, bool> found;
    const std::string mark = "Unknown command from engine \"probe ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t name = at + mark.size();
        size_t space = log.find(' ', name);
        if (space == std::string::npos)
            break;
        found[log.substr(name, space - name)] = log.compare(space + 1, 7, "allowed") == 0;
    }
    return found;
}

}  // namespace kivtest
