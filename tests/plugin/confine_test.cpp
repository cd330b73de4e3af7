// Engine starts on a kernel without Landlock, made without another kernel: a
// test child first installs a system-call filter under which the three
// Landlock calls never reach the kernel. A handler of the child answers them
// as a kernel without Landlock (ENOSYS) or with it disabled (EOPNOTSUPP)
// does, and counts them, so a mode that must not even try is seen trying.
// Then the child starts a script engine through the core and reports what
// happened to the test on a pipe.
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
#include <string>

#include "plugin/plug_process_confine.h"
#include "plugin/plug_props.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using kivtest::ReadFile;
using kivtest::WaitFor;

constexpr int landlock_first = 444;  // landlock_create_ruleset, then add_rule, restrict_self
constexpr int landlock_calls = 3;

volatile sig_atomic_t answer_errno;
volatile sig_atomic_t attempts[landlock_calls];

// A Landlock call stopped by the filter: counted, and answered as the
// kernel being imitated would.
void OnLandlockCall(int, siginfo_t *info, void *context)
{
    int call = info->si_syscall - landlock_first;
    if (call >= 0 && call < landlock_calls)
        attempts[call] = attempts[call] + 1;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -answer_errno;
}

// Traps the Landlock calls of this process and everything it starts; every
// other call goes through.
bool HideLandlock(int err)
{
    answer_errno = err;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnLandlockCall;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0)
        return false;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, landlock_first, 0, 1),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, landlock_first + landlock_calls, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog filter = {sizeof(code) / sizeof(code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

struct NoLandlockCase {
    const char *name;
    int mode;
    int err;              // what the hidden Landlock calls answer
    bool starts;          // whether the engine runs
    const char *logline;  // the one line each start logs about confinement
    bool tries;           // whether Landlock is asked at all
};

const NoLandlockCase no_landlock_cases[] = {
    {"AutoWithoutLandlock", PLUG_CONFINE_AUTO, ENOSYS, true, "Engine runs unconfined: this kernel has no Landlock",
     true},
    {"AutoWithLandlockDisabled", PLUG_CONFINE_AUTO, EOPNOTSUPP, true,
     "Engine runs unconfined: Landlock is disabled in this kernel", true},
    {"RequireWithoutLandlock", PLUG_CONFINE_REQUIRE, ENOSYS, false,
     "Engine not started: it cannot be confined (this kernel has no Landlock)", true},
    {"RequireWithLandlockDisabled", PLUG_CONFINE_REQUIRE, EOPNOTSUPP, false,
     "Engine not started: it cannot be confined (Landlock is disabled in this kernel)", true},
    {"Off", PLUG_CONFINE_OFF, ENOSYS, true, "Engine runs unconfined: confinement is off", false},
};

// What the child saw.
struct Outcome {
    int ready = 0;      // the filter was in place
    int started = 0;    // the context thread ran the engine
    int ran = 0;        // the engine's program ran
    int confined = -1;  // the property while it ran
    int attempts[landlock_calls] = {};
    char status[160] = "";
};

Outcome RunWithoutLandlock(const NoLandlockCase &c, const std::string &log)
{
    Outcome out;
    if (!HideLandlock(c.err))
        return out;
    out.ready = 1;
    con_logpath = log.c_str();
    unsetenv("KIV_ENGINE_CONFINEMENT");
    kivtest::EngineHome home;
    kivtest::TempDir dir;
    home.InstallEngine(kivtest::ScriptEngine(dir.path()));
    plug_confinement = c.mode;
    {
        kivtest::RecordingContext rec;
        pluginctx_t *ctx = rec.ctx();
        if (Plug_StartContext(ctx) == 1) {
            out.started = 1;
            // Ends at once when refused; else the engine records its pid.
            WaitFor([&] {
                return Sys_AtomicLoad(&ctx->threadended) != 0 || access(dir.file("pid").c_str(), F_OK) == 0;
            });
            out.ran = access(dir.file("pid").c_str(), F_OK) == 0;
            if (out.ran)
                Plug_GetInteger(ctx, Plug_FindProp(ctx, "confined"), &out.confined);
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

class NoLandlockTest : public ::testing::TestWithParam<NoLandlockCase> {};

TEST_P(NoLandlockTest, EachModeActsAsOnAKernelWithoutLandlock)
{
    const NoLandlockCase &c = GetParam();
    kivtest::TempDir dir;
    std::string log = dir.file("kivlog");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        Outcome out = RunWithoutLandlock(c, log);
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
    EXPECT_EQ(Count(text, "Engine runs confined"), 0u) << text;
    if (c.starts) {
        EXPECT_EQ(out.confined, 0);
    } else {
        EXPECT_STREQ(out.status, "The engine cannot be confined on this system; it was not started.");
    }
    if (c.tries)
        EXPECT_GE(out.attempts[0], 1) << "Landlock was never asked";
    else
        EXPECT_EQ(out.attempts[0], 0) << "Landlock was asked though confinement is off";
    EXPECT_EQ(out.attempts[1] + out.attempts[2], 0) << "rules were made without a ruleset";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoLandlockTest, ::testing::ValuesIn(no_landlock_cases),
                         [](const ::testing::TestParamInfo<NoLandlockCase> &info) { return info.param.name; });

}  // namespace
