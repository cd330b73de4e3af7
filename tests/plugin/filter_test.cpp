// The engine's system-call filter: run by a small interpreter of the few
// classic BPF instructions it uses, for every system call number, and once
// in a real child process, where the kernel checks and enforces it.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include "plugin/plug_process_confine.h"

namespace {

// What the engine must never do; every other call is allowed.
const std::set<uint32_t> kDenied = {
    SYS_ptrace,        SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,         SYS_init_module,
    SYS_finit_module,  SYS_delete_module,    SYS_kexec_load,        SYS_kexec_file_load, SYS_bpf,
    SYS_perf_event_open, SYS_mount,          SYS_umount2,           SYS_pivot_root,   SYS_move_mount,
    SYS_open_tree,     SYS_fsopen,           SYS_fsconfig,          SYS_fsmount,      SYS_fspick,
    442 /* mount_setattr */, SYS_add_key,    SYS_request_key,       SYS_keyctl,       SYS_swapon,
    SYS_swapoff,       SYS_reboot,           SYS_acct,              SYS_iopl,         SYS_ioperm,
    SYS_userfaultfd,
};

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;

struct Verdict {
    uint32_t ret = 0;
    int steps = 0;
    bool valid = false;  // only known instructions, jumps inside the program
};

Verdict Interpret(const sock_fprog *prog, uint32_t arch, uint32_t nr)
{
    seccomp_data data = {};
    data.arch = arch;
    data.nr = static_cast<int>(nr);
    Verdict v;
    uint32_t acc = 0;
    for (unsigned int pc = 0; pc < prog->len; pc++) {
        const sock_filter &ins = prog->filter[pc];
        v.steps++;
        switch (ins.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (ins.k == offsetof(seccomp_data, arch))
                acc = data.arch;
            else if (ins.k == offsetof(seccomp_data, nr))
                acc = static_cast<uint32_t>(data.nr);
            else
                return v;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += acc == ins.k ? ins.jt : ins.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += acc >= ins.k ? ins.jt : ins.jf;
            break;
        case BPF_RET | BPF_K:
            v.ret = ins.k;
            v.valid = true;
            return v;
        default:
            return v;
        }
    }
    return v;  // ran off the end
}

TEST(EngineFilter, RefusesExactlyTheDeniedCallsOnTheNativeEntry)
{
    const sock_fprog *prog = Plug_EngineFilter();
    int moststeps = 0, steps = 0;
    for (uint32_t nr = 0; nr < 1024; nr++) {
        Verdict v = Interpret(prog, AUDIT_ARCH_X86_64, nr);
        ASSERT_TRUE(v.valid) << nr;
        EXPECT_EQ(v.ret, kDenied.count(nr) ? kRefuse : kAllow) << "system call " << nr;
        if (!kDenied.count(nr))
            moststeps = std::max(moststeps, v.steps);
        if (nr < 512)
            steps += v.steps;
    }
    // The kernel runs the filter for every system call number when it is
    // installed, at each engine start, and that time grows with the
    // instructions passed: a balanced tree over the denied numbers passes 11
    // a number, a chain of tests over 30; the runs of allowed numbers near the
    // root keep it under 8.
    EXPECT_LE(moststeps, 16);
    EXPECT_LE(steps, 8 * 512);
}

TEST(EngineFilter, RefusesOtherEntries)
{
    const sock_fprog *prog = Plug_EngineFilter();
    struct Case {
        uint32_t arch, nr;
    } cases[] = {
        {AUDIT_ARCH_X86_64, 0x40000000u},           // x32: read
        {AUDIT_ARCH_X86_64, 0x40000000u | SYS_ptrace},
        {AUDIT_ARCH_X86_64, 0xffffffffu},
        {AUDIT_ARCH_I386, 0},
        {AUDIT_ARCH_I386, 3},  // read there
        {AUDIT_ARCH_I386, 26},  // ptrace there
    };
    for (const Case &c : cases) {
        Verdict v = Interpret(prog, c.arch, c.nr);
        ASSERT_TRUE(v.valid);
        EXPECT_EQ(v.ret, kRefuse) << std::hex << c.arch << " " << c.nr;
    }
}

// The kernel takes the program, and in a child that entered it the denied
// calls fail with EPERM while ordinary ones work.
TEST(EngineFilter, KernelEnforcesIt)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, Plug_EngineFilter()) != 0)
            _exit(10);
        errno = 0;
        if (syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0) != -1 || errno != EPERM)
            _exit(11);
        errno = 0;
        if (syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0) != -1 || errno != EPERM)
            _exit(12);
        if (syscall(SYS_getppid) <= 0 || syscall(SYS_write, 1, "", 0) != 0)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: refused by the kernel, 11-12: a denied call ran, 13: an allowed call failed";
}

}  // namespace
