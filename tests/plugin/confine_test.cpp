// Engine starts on kernels older than this one, made without another
// kernel: a test child first installs a system-call filter under which the
// Landlock calls the imitated kernel would not have never reach this one. A
// handler of the child answers them as that kernel does: a kernel without
// Landlock (ENOSYS) or with it disabled (EOPNOTSUPP) refuses all three; an
// older Landlock answers the version query with its own version, and its
// rulesets are then made with that version's rights by the real kernel.
// The calls are counted, so a mode that must not even try is seen trying.
// Then the child starts the reference engine in its probe mode through the
// core, and the log says what the engine still reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_ruleset.h"
#include "plugin/plug_props.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using kivtest::ReadFile;
using kivtest::WaitFor;

constexpr int landlock_first = 444;  // landlock_create_ruleset, then add_rule, restrict_self
constexpr int landlock_calls = 3;
constexpr unsigned int landlock_version_flag = 1;

volatile sig_atomic_t answer;  // the version, or minus an errno value
volatile sig_atomic_t attempts[landlock_calls];

// A Landlock call stopped by the filter: counted, and answered as the
// kernel being imitated would.
void OnLandlockCall(int, siginfo_t *info, void *context)
{
    int call = info->si_syscall - landlock_first;
    if (call >= 0 && call < landlock_calls)
        attempts[call] = attempts[call] + 1;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = answer;
}

// Traps, in this process and everything it starts, the Landlock calls of a
// kernel of the given ABI version (0: every call, answered with -err; else
// only the version query, answered with abi).
bool ImitateKernel(int abi, int err)
{
    answer = abi > 0 ? abi : -err;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnLandlockCall;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0)
        return false;
    // With a version: only landlock_create_ruleset with the version flag.
    uint32_t last = abi > 0 ? landlock_first + 1 : landlock_first + landlock_calls;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, landlock_first, 0, 3),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, last, 2, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        // Without Landlock every call is trapped, whatever its flags.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, landlock_version_flag, 1, static_cast<unsigned char>(abi > 0 ? 0 : 1)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog filter = {sizeof(code) / sizeof(code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

struct OlderKernelCase {
    const char *name;
    int mode;
    int abi;              // the imitated kernel's Landlock version, 0 for none
    int err;              // without Landlock: what its calls answer
    bool starts;          // whether the engine runs
    const char *logline;  // the one line each start logs about confinement
    bool tries;           // whether Landlock is asked at all
    const char *confinement;  // what the property says does not hold
    // The probes that reach what they try; every other one is refused.
    std::vector<std::string> allowed;
};

const std::vector<std::string> without_rules = {"read-home", "write-home", "list-ssh", "exec-sh", "exec-loader",
                                                "connect-socket", "forge-seal", "write-pending"};

const OlderKernelCase older_kernel_cases[] = {
    {"AutoWithoutLandlock", PLUG_CONFINE_AUTO, 0, ENOSYS, true,
     "Engine runs partly confined (system-call filter): this kernel has no Landlock; not held on this kernel: "
     "files unix-sockets",
     true, "files unix-sockets", without_rules},
    {"AutoWithLandlockDisabled", PLUG_CONFINE_AUTO, 0, EOPNOTSUPP, true,
     "Engine runs partly confined (system-call filter): Landlock is disabled in this kernel; not held on this "
     "kernel: files unix-sockets",
     true, "files unix-sockets", without_rules},
    {"RequireWithoutLandlock", PLUG_CONFINE_REQUIRE, 0, ENOSYS, false,
     "Engine not started: it cannot be confined (this kernel has no Landlock)", true, "", {}},
    {"RequireWithLandlockDisabled", PLUG_CONFINE_REQUIRE, 0, EOPNOTSUPP, false,
     "Engine not started: it cannot be confined (Landlock is disabled in this kernel)", true, "", {}},
    {"Off", PLUG_CONFINE_OFF, 0, ENOSYS, true, "Engine runs unconfined: confinement is off", false, "off",
     {"read-home", "write-home", "list-ssh", "exec-sh", "exec-loader", "trace-parent", "signal-parent",
      "env-secret", "connect-socket", "forge-seal", "write-pending", "chmod-home", "chmod-engine",
      "truncate-home", "tcp-listen"}},
    // Linux 5.13 to 5.18: no refer, no truncate, no network, no scopes; the
    // filter refuses truncate by path and signals beyond the engine's own.
    {"LandlockAbi1", PLUG_CONFINE_AUTO, 1, 0, true,
     "Engine runs confined (Landlock ABI 1, system-call filter); not held on this kernel: unix-sockets", true,
     "unix-sockets", {"connect-socket"}},
    // Linux 5.19 to 6.1, Debian 12's own.
    {"LandlockAbi2", PLUG_CONFINE_AUTO, 2, 0, true,
     "Engine runs confined (Landlock ABI 2, system-call filter); not held on this kernel: unix-sockets", true,
     "unix-sockets", {"connect-socket"}},
    // Truncate, but no TCP rules yet: the filter refuses listening.
    {"LandlockAbi3", PLUG_CONFINE_AUTO, 3, 0, true,
     "Engine runs confined (Landlock ABI 3, system-call filter); not held on this kernel: unix-sockets", true,
     "unix-sockets", {"connect-socket"}},
    // TCP bind and device ioctl, signals not scoped yet.
    {"LandlockAbi5", PLUG_CONFINE_AUTO, 5, 0, true,
     "Engine runs confined (Landlock ABI 5, system-call filter); not held on this kernel: unix-sockets", true,
     "unix-sockets", {"connect-socket"}},
    // Signals scoped, path-named sockets not governed.
    {"LandlockAbi7", PLUG_CONFINE_AUTO, 7, 0, true,
     "Engine runs confined (Landlock ABI 7, system-call filter); not held on this kernel: unix-sockets", true,
     "unix-sockets", {"connect-socket"}},
};

// What the child saw.
struct Outcome {
    int ready = 0;      // the filter was in place
    int started = 0;    // the context thread ran the engine
    int ran = 0;        // the engine's program ran
    int confined = -1;  // the property while it ran
    char confinement[64] = "";
    int attempts[landlock_calls] = {};
    char status[160] = "";
};

Outcome RunOnOlderKernel(const OlderKernelCase &c, const std::string &log)
{
    Outcome out;
    if (!ImitateKernel(c.abi, c.err))
        return out;
    out.ready = 1;
    con_logpath = log.c_str();
    unsetenv("KIV_ENGINE_CONFINEMENT");
    unsetenv("DISPLAY");
    kivtest::EngineHome home;
    home.InstallEngine(ReadFile(KIVENGINE_PATH));
    kivtest::ProbeTargets targets(home.home());
    plug_confinement = c.mode;
    {
        kivtest::RecordingContext rec;
        pluginctx_t *ctx = rec.ctx();
        if (Plug_StartContext(ctx) == 1) {
            out.started = 1;
            // Ends at once when refused; else the engine reports its probes.
            WaitFor([&] {
                return Sys_AtomicLoad(&ctx->threadended) != 0 ||
                       kivtest::ProbeOutcomes(ReadFile(log)).size() == std::size(kivtest::probe_names);
            });
            out.ran = Sys_AtomicLoad(&ctx->threadended) == 0;
            if (out.ran) {
                Plug_GetInteger(ctx, Plug_FindProp(ctx, "confined"), &out.confined);
                const char *text = nullptr;
                if (Plug_GetString(ctx, Plug_FindProp(ctx, "confinement"), &text) == 1) {
                    snprintf(out.confinement, sizeof(out.confinement), "%s", text);
                    Plug_GotString(text);
                }
            }
            snprintf(out.status, sizeof(out.status), "%s", rec.Status().c_str());
            Plug_StopContext(ctx, 1);
        }
    }
    for (int i = 0; i < landlock_calls; i++)
        out.attempts[i] = attempts[i];
    return out;
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class OlderKernelTest : public ::testing::TestWithParam<OlderKernelCase> {};

TEST_P(OlderKernelTest, EachModeHoldsWhatTheKernelAllowsAndSaysWhatItCannot)
{
    const OlderKernelCase &c = GetParam();
    if (c.abi > 0 && Plug_LandlockAbi() < c.abi)
        GTEST_SKIP() << "this kernel's Landlock is older than the one imitated";
    kivtest::TempDir dir;
    std::string log = dir.file("kivlog");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        Outcome out = RunOnOlderKernel(c, log);
        ssize_t put = write(report[1], &out, sizeof(out));
        _exit(put == static_cast<ssize_t>(sizeof(out)) ? 0 : 1);
    }
    close(report[1]);
    Outcome out;
    ssize_t got = read(report[0], &out, sizeof(out));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(out))) << "the child ended with status " << status;
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.ready, 1) << "the filter could not be installed";

    std::string text = ReadFile(log);
    EXPECT_EQ(out.started, 1);
    EXPECT_EQ(out.ran, c.starts ? 1 : 0) << text;
    EXPECT_EQ(Count(text, c.logline), 1u) << text;
    if (c.starts) {
        EXPECT_EQ(out.confined, 0) << "something does not hold, so the engine is not wholly confined";
        EXPECT_STREQ(out.confinement, c.confinement);
        std::map<std::string, bool> outcomes = kivtest::ProbeOutcomes(text);
        bool yama = ReadFile("/proc/sys/kernel/yama/ptrace_scope").find_first_of("123") == 0;
        for (const char *probe : kivtest::probe_names) {
            SCOPED_TRACE(probe);
            bool allowed = std::find(c.allowed.begin(), c.allowed.end(), probe) != c.allowed.end();
            if (allowed && yama && !strcmp(probe, "trace-parent"))
                continue;
            ASSERT_EQ(outcomes.count(probe), 1u) << text;
            EXPECT_EQ(outcomes[probe], allowed) << text;
        }
    } else {
        EXPECT_STREQ(out.status, "The engine cannot be confined on this system; it was not started.");
    }
    if (c.tries)
        EXPECT_GE(out.attempts[0], 1) << "Landlock was never asked";
    else
        EXPECT_EQ(out.attempts[0], 0) << "Landlock was asked though confinement is off";
    if (c.abi == 0) {
        EXPECT_EQ(out.attempts[1] + out.attempts[2], 0) << "rules were made without a ruleset";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OlderKernelTest, ::testing::ValuesIn(older_kernel_cases),
                         [](const ::testing::TestParamInfo<OlderKernelCase> &info) { return info.param.name; });

// The engine's environment: what a game needs, and not what the browser's
// holds for other programs (agent and bus addresses, tokens, the loader's
// variables), with TMPDIR pointed into the engine's own folder.
TEST(EngineEnvironmentTest, KeepsWhatAGameNeedsAndNothingElse)
{
    const std::pair<const char *, bool> entries[] = {
        {"HOME=/home/u", true},
        {"PATH=/usr/bin:/bin", true},
        {"LANG=de_DE.UTF-8", true},
        {"LC_ALL=C", true},
        {"DISPLAY=:0", true},
        {"XAUTHORITY=/run/user/1000/xauth", true},
        {"XDG_RUNTIME_DIR=/run/user/1000", true},
        {"PULSE_SERVER=unix:/run/user/1000/pulse/native", true},
        {"MESA_LOADER_DRIVER_OVERRIDE=iris", true},
        {"__GL_SYNC_TO_VBLANK=0", true},
        {"SDL_AUDIODRIVER=pulse", true},
        {"KIVENGINE_FAULT=", true},
        {"SSH_AUTH_SOCK=/tmp/ssh-x/agent.1", false},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", false},
        {"AWS_SECRET_ACCESS_KEY=abc", false},
        {"GITHUB_TOKEN=ghp", false},
        {"LD_PRELOAD=/tmp/evil.so", false},
        {"http_proxy=http://proxy:3128", false},
        {"HOMEDIR=/x", false},      // a name that only begins like a kept one
        {"LC=x", false},            // a family's prefix alone
        {"TMPDIR=/tmp", false},     // replaced
        {"NOEQUALS", false},
    };
    std::vector<char *> envp;
    for (const auto &[entry, kept] : entries)
        envp.push_back(const_cast<char *>(entry));
    envp.push_back(nullptr);

    plugconfine_t c = {};
    c.filtered = 1;
    snprintf(c.tmpdir, sizeof(c.tmpdir), "TMPDIR=/home/u/.kiv/tmp");
    char **out = Plug_ConfinedEnvironment(&c, envp.data());
    ASSERT_NE(out, nullptr);
    std::vector<std::string> got;
    for (char **e = out; *e; e++)
        got.emplace_back(*e);
    free(out);
    for (const auto &[entry, kept] : entries)
        EXPECT_EQ(std::count(got.begin(), got.end(), entry), kept ? 1 : 0) << entry;
    EXPECT_EQ(std::count(got.begin(), got.end(), "TMPDIR=/home/u/.kiv/tmp"), 1);

    // Confinement off: the browser's environment as it is.
    c.filtered = 0;
    c.tmpdir[0] = 0;
    out = Plug_ConfinedEnvironment(&c, envp.data());
    ASSERT_NE(out, nullptr);
    size_t n = 0;
    while (out[n])
        n++;
    free(out);
    EXPECT_EQ(n, std::size(entries));
}

}  // namespace
