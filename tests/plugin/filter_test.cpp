// The engine's system-call filter: run by a small interpreter of the classic
// BPF instructions it uses, for every system call number, and for real in a
// probe started through Plug_Spawn (which finishes and installs it the way
// every engine start does), making each call an exploited engine would.
#include "plugin/plug_process_filter.h"
#include "plugin/plug_process_spawn.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <stddef.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace {

using kivtest::TempDir;

// Refused on every kernel, whatever the arguments.
// clang-format off
const std::set<uint32_t> kRefused = {
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp, 438 /* pidfd_getfd */,
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load,
    SYS_bpf, SYS_perf_event_open,
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_move_mount, SYS_open_tree, SYS_fsopen, SYS_fsconfig,
    SYS_fsmount, SYS_fspick, 442 /* mount_setattr */,
    SYS_add_key, SYS_request_key, SYS_keyctl,
    SYS_swapon, SYS_swapoff, SYS_reboot, SYS_acct, SYS_iopl, SYS_ioperm, SYS_userfaultfd,
    SYS_chmod, SYS_fchmodat, 452 /* fchmodat2 */, SYS_fchmod, SYS_chown, SYS_lchown, SYS_fchownat,
    SYS_utime, SYS_utimes, SYS_futimesat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
    463 /* setxattrat */, 466 /* removexattrat */,
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    SYS_setns, SYS_listen,
};
// clang-format on
// Refused where Landlock lacks the right that would govern them.
const std::set<uint32_t> kRefusedBelow3 = {SYS_truncate};
const std::set<uint32_t> kRefusedBelow6 = {SYS_tkill, SYS_pidfd_send_signal};
// Decided by their arguments (on some kernels): left to the probe below.
const std::set<uint32_t> kByArguments = {
    SYS_kill,  SYS_rt_sigqueueinfo, SYS_tgkill,  SYS_rt_tgsigqueueinfo, SYS_fcntl,
    SYS_ioctl, SYS_clone,           SYS_unshare, SYS_utimensat,
};
// The same below ABI 3 only.
const std::set<uint32_t> kByArgumentsBelow3 = {SYS_open, SYS_openat};
constexpr uint32_t kOpenat2 = 437;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;

struct Verdict {
    uint32_t ret = 0;
    int steps = 0;
    bool valid = false; // only known instructions, loads inside the record
};

Verdict Interpret(const plugfilter_t &f, const seccomp_data &data)
{
    Verdict v;
    uint32_t acc = 0;
    for (unsigned int pc = 0; pc < f.len; pc++) {
        const sock_filter &ins = f.code[pc];
        v.steps++;
        switch (ins.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (ins.k % 4 || ins.k + 4 > sizeof(data))
                return v;
            memcpy(&acc, reinterpret_cast<const char *>(&data) + ins.k, 4);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += acc == ins.k ? ins.jt : ins.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += acc >= ins.k ? ins.jt : ins.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += (acc & ins.k) ? ins.jt : ins.jf;
            break;
        case BPF_RET | BPF_K:
            v.ret = ins.k;
            v.valid = true;
            return v;
        default:
            return v;
        }
    }
    return v; // ran off the end
}

Verdict InterpretCall(const plugfilter_t &f, uint32_t arch, uint32_t nr)
{
    seccomp_data data = {};
    data.arch = arch;
    data.nr = static_cast<int>(nr);
    return Interpret(f, data);
}

const int kAbis[] = {0, 2, 3, 5, 6, 11};

// Every number that no argument decides gets its verdict, on every kernel,
// and the tree passes few instructions for each.
TEST(EngineFilterProgram, EachNumberHasItsVerdict)
{
    for (int abi : kAbis) {
        plugfilter_t f;
        Plug_MakeEngineFilter(&f, abi);
        int moststeps = 0, steps = 0;
        for (uint32_t nr = 0; nr < 1024; nr++) {
            Verdict v = InterpretCall(f, AUDIT_ARCH_X86_64, nr);
            ASSERT_TRUE(v.valid) << "ABI " << abi << ", system call " << nr;
            if (nr < 512)
                steps += v.steps;
            if (kByArguments.count(nr) || (abi < 3 && kByArgumentsBelow3.count(nr)))
                continue;
            uint32_t expected = kAllow;
            if (kRefused.count(nr) || (abi < 3 && kRefusedBelow3.count(nr)) ||
                (abi < 6 && kRefusedBelow6.count(nr)))
                expected = kEperm;
            if (nr == SYS_clone3 || (abi < 3 && nr == kOpenat2))
                expected = kEnosys;
            EXPECT_EQ(v.ret, expected) << "ABI " << abi << ", system call " << nr;
            if (expected == kAllow)
                moststeps = std::max(moststeps, v.steps);
        }
        // The kernel runs the filter for every number as it installs it, at
        // each engine start. Over these runs a chain of tests passes 42 to 49
        // instructions a number (85 at most), a balanced tree 10.3, and the
        // tree shaped by the runs' weights, with the long allowed runs near
        // the root, 9.1 to 9.3.
        EXPECT_LE(moststeps, 20) << "ABI " << abi;
        EXPECT_LE(steps, 10 * 512) << "ABI " << abi;
    }
}

TEST(EngineFilterProgram, RefusesOtherEntries)
{
    plugfilter_t f;
    Plug_MakeEngineFilter(&f, 11);
    struct Case {
        uint32_t arch, nr;
    } cases[] = {
        {AUDIT_ARCH_X86_64, 0x40000000u}, // x32: read
        {AUDIT_ARCH_X86_64, 0x40000000u | SYS_kill},
        {AUDIT_ARCH_X86_64, 0xffffffffu},
        {AUDIT_ARCH_I386, 3},  // read there
        {AUDIT_ARCH_I386, 26}, // ptrace there
    };
    for (const Case &c : cases) {
        Verdict v = InterpretCall(f, c.arch, c.nr);
        ASSERT_TRUE(v.valid);
        EXPECT_EQ(v.ret, kEperm) << std::hex << c.arch << " " << c.nr;
    }
}

// What a pipe holds until its writers are gone, or until nothing came for a
// minute (a probe that hangs).
std::string ReadToEnd(int fd)
{
    std::string text;
    char chunk[4096];
    pollfd in = {fd, POLLIN, 0};
    while (poll(&in, 1, 60000) == 1) {
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

// Starts the probe through Plug_Spawn, with the filter when one is given,
// and returns what it wrote; *status is its exit status (-1: it did not end).
std::string RunProbe(const std::vector<std::string> &args, plugfilter_t *filter, int *status)
{
    *status = -1;
    std::vector<std::string> words = {KIVTEST_FILTER_PROBE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int programfd = open(KIVTEST_FILTER_PROBE, O_RDONLY | O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2];
    if (programfd < 0 || null < 0 || pipe2(out, O_CLOEXEC) != 0)
        return "";
    plugspawn_t spawn = {argv.data(), environ, null, out[1], programfd, 0, -1, filter};
    int pid = -1, execerror = 0;
    int err = Plug_Spawn(&spawn, &pid, &execerror);
    close(out[1]);
    close(null);
    close(programfd);
    std::string text;
    if (err == 0 && pid > 0) {
        text = ReadToEnd(out[0]);
        if (!kivtest::ReapWithin(pid, 60000, status)) {
            kill(pid, SIGKILL);
            kivtest::ReapWithin(pid, 60000);
            *status = -1;
        }
    }
    close(out[0]);
    return text;
}

// The calls' results, by name.
std::map<std::string, int> ParseCalls(const std::string &text)
{
    std::map<std::string, int> results;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            results[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
    }
    return results;
}

constexpr int kNoFilter = -1;
const int kColumns[] = {kNoFilter, 0, 2, 3, 5, 6};
constexpr int kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

constexpr int kOk = 0;
constexpr int kAny = -100;    // whatever this machine's kernel answers (its version, its settings)
constexpr int kPasses = -101; // whatever the kernel answers, which is not the filter's refusal
constexpr int P = EPERM;

struct Row {
    const char *call;         // as the probe names it
    int expect[kColumnCount]; // no filter, then the filter of ABI 0, 2, 3, 5, 6
};

// Unfiltered, the attacks succeed (where this machine allows them at all:
// kAny), which shows the probe does what it says.
// clang-format off
const Row kRows[] = {
    // call                                   none    0     2     3     5     6
    {"chmod",                               {kOk,   P,    P,    P,    P,    P}},
    {"fchmodat",                            {kOk,   P,    P,    P,    P,    P}},
    {"fchmodat2 on O_PATH",                 {kAny,  P,    P,    P,    P,    P}},  // ENOSYS before Linux 6.6
    {"chown",                               {kOk,   P,    P,    P,    P,    P}},
    {"fchownat on O_PATH",                  {kOk,   P,    P,    P,    P,    P}},
    {"utimes",                              {kOk,   P,    P,    P,    P,    P}},
    {"utimensat by path",                   {kOk,   P,    P,    P,    P,    P}},
    {"utimensat by path, zero low half",    {kOk,   P,    P,    P,    P,    P}},
    {"setxattr",                            {kAny,  P,    P,    P,    P,    P}},  // the file system may lack them
    {"truncate",                            {kOk,   P,    P,    kOk,  kOk,  kOk}},
    {"open for reading with O_TRUNC",       {kOk,   P,    P,    kOk,  kOk,  kOk}},
    {"openat for reading with O_TRUNC",     {kOk,   P,    P,    kOk,  kOk,  kOk}},
    {"open for writing with O_TRUNC",       {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"open for reading",                    {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    // A mode or an ACL set through a descriptor opened for reading would
    // make a read-only file (the engine's own program) writable.
    {"fchmod",                              {kOk,   P,    P,    P,    P,    P}},
    {"fchown",                              {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"fsetxattr",                           {kPasses, P,  P,    P,    P,    P}},
    {"fremovexattr",                        {kPasses, P,  P,    P,    P,    P}},
    {"utimensat on a descriptor",           {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"ftruncate",                           {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"keyctl",                              {kAny,  P,    P,    P,    P,    P}},
    // Container runtimes and sysctls may refuse these already.
    {"io_uring_setup",                      {kAny,  P,    P,    P,    P,    P}},
    {"io_uring_enter",                      {kAny,  P,    P,    P,    P,    P}},
    {"unshare(CLONE_NEWUSER)",              {kAny,  P,    P,    P,    P,    P}},
    {"clone(CLONE_NEWUSER)",                {kAny,  P,    P,    P,    P,    P}},
    {"setns",                               {kAny,  P,    P,    P,    P,    P}},
    {"unshare(CLONE_FILES)",                {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    // clone3's flags are out of the filter's reach; the C library then
    // falls back to clone for threads and processes.
    {"clone3",                              {EINVAL, ENOSYS, ENOSYS, ENOSYS, ENOSYS, ENOSYS}},
    {"pthread_create",                      {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"fork",                                {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"listen",                              {kOk,   P,    P,    P,    P,    P}},
    {"TIOCSTI",                             {ENOTTY, P,   P,    P,    P,    P}},
    {"TIOCLINUX",                           {ENOTTY, P,   P,    P,    P,    P}},
    {"kill(-1)",                            {kOk,   P,    P,    P,    P,    P}},
    {"kill(-1), zero high half",            {kOk,   P,    P,    P,    P,    P}},
    {"kill(0)",                             {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"kill(own pid)",                       {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"kill(own group)",                     {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"kill(own group), zero high half",     {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"kill(parent)",                        {kOk,   P,    P,    P,    P,    kOk}},
    {"kill(parent's group)",                {kOk,   P,    P,    P,    P,    kOk}},
    {"raise",                               {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"tgkill(parent)",                      {kOk,   P,    P,    P,    P,    kOk}},
    {"tkill(self)",                         {kOk,   P,    P,    P,    P,    kOk}},
    {"rt_sigqueueinfo(self)",               {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"rt_sigqueueinfo(parent)",             {kOk,   P,    P,    P,    P,    kOk}},
    {"rt_tgsigqueueinfo(self)",             {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"rt_tgsigqueueinfo(parent)",           {kOk,   P,    P,    P,    P,    kOk}},
    {"pidfd_send_signal(parent)",           {kOk,   P,    P,    P,    P,    kOk}},
    {"F_SETOWN(own group)",                 {kOk,   kOk,  kOk,  kOk,  kOk,  kOk}},
    {"F_SETOWN(parent)",                    {kOk,   P,    P,    P,    P,    kOk}},
    {"F_SETOWN_EX(own pid)",                {kOk,   P,    P,    P,    P,    kOk}},
    {"FIOSETOWN(parent)",                   {kOk,   P,    P,    P,    P,    kOk}},
    {"SIOCSPGRP(parent)",                   {kOk,   P,    P,    P,    P,    kOk}},
};
// clang-format on

class EngineFilterKernel : public ::testing::TestWithParam<int> {};

TEST_P(EngineFilterKernel, CallsGetTheirAnswers)
{
    int column = GetParam();
    int abi = kColumns[column];
    TempDir dir;
    std::string victim = dir.file("victim");
    kivtest::WriteFile(victim, "secret\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

    plugfilter_t filter;
    if (abi != kNoFilter)
        Plug_MakeEngineFilter(&filter, abi);
    int status = 0;
    std::string text = RunProbe({"calls", dir.path()}, abi == kNoFilter ? nullptr : &filter, &status);
    ASSERT_EQ(status, 0) << "the probe ended with status " << status << " after:\n" << text;
    std::map<std::string, int> results = ParseCalls(text);

    for (const Row &row : kRows) {
        auto found = results.find(row.call);
        if (found == results.end()) {
            ADD_FAILURE() << "the probe did not try " << row.call;
            continue;
        }
        int expected = row.expect[column];
        int got = found->second;
        if (expected == kAny)
            continue;
        if (expected == kPasses)
            EXPECT_TRUE(got != EPERM && got >= 0) << row.call << ": " << got;
        else
            EXPECT_EQ(got, expected) << row.call << ": " << (got > 0 ? strerror(got) : "see the probe");
    }
}

INSTANTIATE_TEST_SUITE_P(Abis, EngineFilterKernel, ::testing::Range(0, kColumnCount),
                         [](const ::testing::TestParamInfo<int> &info) {
                             int abi = kColumns[info.param];
                             return abi == kNoFilter ? std::string("NoFilter") : "Abi" + std::to_string(abi);
                         });

// The engine leaves the browser's session: from a parent whose controlling
// terminal is a pseudo-terminal, the spawned child is a session (and group)
// of its own and has no terminal to type into.
TEST(EngineSpawn, EngineLeavesTheSessionAndItsTerminal)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t browser = fork();
    ASSERT_GE(browser, 0);
    if (browser == 0) {
        close(master);
        if (login_tty(slave) != 0)
            _exit(20);
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (tty < 0)
            _exit(21); // then there is no terminal to lose
        close(tty);
        std::vector<std::string> words = {KIVTEST_FILTER_PROBE, "session"};
        char *argv[] = {words[0].data(), words[1].data(), nullptr};
        int programfd = open(KIVTEST_FILTER_PROBE, O_RDONLY | O_CLOEXEC);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        plugspawn_t spawn = {argv, environ, null, out[1], programfd, 0, -1, nullptr};
        int pid = -1, execerror = 0;
        if (Plug_Spawn(&spawn, &pid, &execerror) != 0 || pid <= 0)
            _exit(22);
        int status = 0;
        if (!kivtest::ReapWithin(pid, 60000, &status))
            _exit(23);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 24);
    }
    close(slave);
    close(out[1]);
    std::string text = ReadToEnd(out[0]);
    close(out[0]);
    int status = -1;
    ASSERT_TRUE(kivtest::ReapWithin(browser, 60000, &status));
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "20: no terminal made, 21: it was not the controlling one, 22-24: the spawn";
    int sid = 0, pgid = 0, pid = 0, tty = -1;
    ASSERT_EQ(sscanf(text.c_str(), "%d %d %d %d", &sid, &pgid, &pid, &tty), 4) << text;
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(pgid, pid) << "a stop's kill(-pid, ...) must reach the engine's group";
    EXPECT_EQ(tty, ENXIO) << "the engine kept a controlling terminal";
}

} // namespace
