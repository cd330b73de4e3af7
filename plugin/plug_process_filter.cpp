// The engine's system-call filter. An exploited engine must not reach what
// Landlock leaves open, nor the kernel's riskier corners. The filter refuses
// these with EPERM on every kernel (everything else is allowed, so real
// engines keep working):
//   - tracing and reading other processes, kernel modules, BPF, performance
//     counters, mounts, keyrings, swap, reboot and a few more that reach the
//     kernel's internals;
//   - the path forms of chmod, chown, utimes and extended attributes, which
//     Landlock does not govern; the "*at" forms fully, since with
//     AT_EMPTY_PATH they act on O_PATH descriptors Landlock never checks.
//     Of the descriptor forms, fchmod, fsetxattr and fremovexattr are refused
//     too: on a descriptor the engine may open for reading, such as its own
//     program (mode 0500), they would make the file writable (a mode or an
//     ACL), so that it could be rewritten in place between the check of a
//     start and the program's exec, or as it is installed. fchown and
//     utimensat with a null path stay: a change of owner needs a privilege,
//     and times are no permission;
//   - io_uring, whose queued operations never pass this filter;
//   - new namespaces (unshare and clone with a CLONE_NEW* flag, setns): user
//     namespaces are a large attack surface. clone3 answers ENOSYS, as its
//     flags lie behind a pointer the filter cannot read: the C library then
//     falls back to clone, whose flags it can;
//   - listen: no game accepts connections (UDP serves game servers), and a
//     listening TCP socket is a door for anyone on the network, also where
//     Landlock cannot govern TCP bind;
//   - TIOCSTI and TIOCLINUX, which type into a terminal; kill(-1, ...).
// Where Landlock lacks a right, the filter stands in for it:
//   - below ABI 3 (no truncate right): truncate by path (ftruncate needs a
//     descriptor opened for writing, which Landlock did check), and opening
//     for reading with O_TRUNC, which empties a file the rules only let the
//     engine read (the X authority file); opening for writing with O_TRUNC
//     needs the write right, which Landlock checks. openat2 answers ENOSYS
//     there, as its flags lie behind a pointer (the C library's open does
//     not use it);
//   - below ABI 6 (no signal scoping): signals reach only the engine's own
//     process group. kill and rt_sigqueueinfo may name 0, the engine's pid or
//     minus it; tgkill and rt_tgsigqueueinfo the engine's pid as the thread
//     group; tkill and pidfd_send_signal are refused. F_SETOWN may name the
//     same three, F_SETOWN_EX and the ioctls FIOSETOWN and SIOCSPGRP are
//     refused (they direct SIGIO at any process). The pid is the engine's
//     own, written by the child before it installs the filter; a child the
//     engine forks inherits the filter with that pid, so signals to the child
//     by its own pid (raise in the child included) are refused, while those
//     to the group reach it (kill(0, ...)).
// Calls through another architecture's entry (32-bit or x32) are refused, as
// the numbers below mean nothing there.
//
// The shape: the kernel runs the filter once for each system call number as
// it installs it, at every engine start (in the child while the context
// thread waits), to find the calls it always allows. The numbers form runs
// ("segments") of one verdict each; a search tree of JGE nodes over them,
// shaped so that the fewest instructions are passed over all numbers, ends in
// a jump to a return, or for a call whose arguments decide to a check block
// after the tree. Arguments are compared as the kernel reads them: an int
// argument (a pid, a command, flags) by its low half alone, since the kernel
// ignores the high half (comparing both would let a caller that leaves the
// high half zero pass -1 for a refused value), and a pointer by both halves.
#include "plugin/plug_process_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace {

// Where a jump may lead: a return, a check block, or the next instruction.
enum label_t : uint8_t {
    L_ALLOW,
    L_EPERM,
    L_ENOSYS,
    L_NOTALL,     // kill where signals are scoped: anything but -1
    L_OWNGROUP,   // kill, rt_sigqueueinfo: 0, the pid or minus it
    L_OWNTGID,    // tgkill, rt_tgsigqueueinfo: the pid as the thread group
    L_FCNTL,      // F_SETOWN as kill, F_SETOWN_EX refused
    L_IOCTL,      // TIOCSTI, TIOCLINUX refused
    L_IOCTLOWNER, // the same and FIOSETOWN, SIOCSPGRP
    L_CLONE,      // no CLONE_NEW* flag
    L_UNSHARE,    // no CLONE_NEW* flag
    L_NULLPATH,   // utimensat: only with a null path
    L_OPENTRUNC,  // open: no O_TRUNC when opening for reading
    L_OPENATTRUNC,// openat: the same
    L_COUNT,
    L_NEXT = 0xff,
};
constexpr uint8_t plug_firstcheck = L_NOTALL;

// Refused on every kernel.
// clang-format off
const uint16_t plug_refused[] = {
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,
    438 /* pidfd_getfd: another process's descriptors */,
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load,
    SYS_bpf, SYS_perf_event_open,
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_move_mount, SYS_open_tree, SYS_fsopen, SYS_fsconfig,
    SYS_fsmount, SYS_fspick, 442 /* mount_setattr */,
    SYS_add_key, SYS_request_key, SYS_keyctl,
    SYS_swapon, SYS_swapoff, SYS_reboot, SYS_acct, SYS_iopl, SYS_ioperm, SYS_userfaultfd,
    SYS_chmod, SYS_fchmodat, 452 /* fchmodat2 */, SYS_fchmod, SYS_chown, SYS_lchown, SYS_fchownat,
    SYS_utime, SYS_utimes, SYS_futimesat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
    463 /* setxattrat */,
    466 /* removexattrat */,
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    SYS_setns,
    SYS_listen,
};
// clang-format on
// Refused below ABI 3, which brought Landlock's truncate right, and the
// calls decided there by their arguments.
const uint16_t plug_refusedbelow3[] = {SYS_truncate};
struct decidedbelow3_t {
    uint16_t nr;
    uint8_t label;
};
const decidedbelow3_t plug_decidedbelow3[] = {
    {SYS_open, L_OPENTRUNC},
    {SYS_openat, L_OPENATTRUNC},
    {437 /* openat2 */, L_ENOSYS},
};
// Calls whose verdict depends on signal scoping (ABI 6) or on their
// arguments: the label below ABI 6, and from it.
struct decided_t {
    uint16_t nr;
    uint8_t below6, scoped;
};
const decided_t plug_decided[] = {
    {SYS_clone3, L_ENOSYS, L_ENOSYS},
    {SYS_clone, L_CLONE, L_CLONE},
    {SYS_unshare, L_UNSHARE, L_UNSHARE},
    {SYS_utimensat, L_NULLPATH, L_NULLPATH},
    {SYS_ioctl, L_IOCTLOWNER, L_IOCTL},
    {SYS_kill, L_OWNGROUP, L_NOTALL},
    {SYS_rt_sigqueueinfo, L_OWNGROUP, L_ALLOW},
    {SYS_tgkill, L_OWNTGID, L_ALLOW},
    {SYS_rt_tgsigqueueinfo, L_OWNTGID, L_ALLOW},
    {SYS_fcntl, L_FCNTL, L_ALLOW},
    {SYS_tkill, L_EPERM, L_ALLOW},
    {SYS_pidfd_send_signal, L_EPERM, L_ALLOW},
};

// Every number above is below this; the kernel's own count is lower.
constexpr uint32_t plug_callcount = 512;
constexpr uint32_t plug_x32 = 0x40000000;

constexpr uint32_t plug_newnamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                        CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                        0x80 /* CLONE_NEWTIME */;
// clone's low byte is the exit signal, where CLONE_NEWTIME's bit would lie.
constexpr uint32_t plug_clonesignal = 0xff;

// A check block is written as a few operations, each one instruction.
enum opkind_t : uint8_t { OP_LOAD, OP_JEQ, OP_JEQPID, OP_JEQNEGPID, OP_JSET };
struct op_t {
    opkind_t kind;
    uint32_t k;      // what is loaded, or compared with
    uint8_t yes, no; // labels
};

constexpr op_t LoadLow(int arg)
{
    return {OP_LOAD, static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg), 0, 0};
}
constexpr op_t LoadHigh(int arg)
{
    return {OP_LOAD, static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg + 4), 0, 0};
}
constexpr op_t Eq(uint32_t k, uint8_t yes, uint8_t no)
{
    return {OP_JEQ, k, yes, no};
}
constexpr op_t EqPid(uint8_t yes, uint8_t no)
{
    return {OP_JEQPID, 0, yes, no};
}
constexpr op_t EqNegPid(uint8_t yes, uint8_t no)
{
    return {OP_JEQNEGPID, 0, yes, no};
}
constexpr op_t AnyBit(uint32_t k, uint8_t yes, uint8_t no)
{
    return {OP_JSET, k, yes, no};
}

constexpr op_t plug_notall[] = {LoadLow(0), Eq(0xffffffffu, L_EPERM, L_ALLOW)};
constexpr op_t plug_owngroup[] = {LoadLow(0), Eq(0, L_ALLOW, L_NEXT), EqPid(L_ALLOW, L_NEXT),
                                  EqNegPid(L_ALLOW, L_EPERM)};
constexpr op_t plug_owntgid[] = {LoadLow(0), EqPid(L_ALLOW, L_EPERM)};
constexpr op_t plug_fcntl[] = {LoadLow(1),
                               Eq(F_SETOWN_EX, L_EPERM, L_NEXT),
                               Eq(F_SETOWN, L_NEXT, L_ALLOW),
                               LoadLow(2),
                               Eq(0, L_ALLOW, L_NEXT),
                               EqPid(L_ALLOW, L_NEXT),
                               EqNegPid(L_ALLOW, L_EPERM)};
constexpr op_t plug_ioctl[] = {LoadLow(1), Eq(TIOCSTI, L_EPERM, L_NEXT), Eq(TIOCLINUX, L_EPERM, L_ALLOW)};
constexpr op_t plug_ioctlowner[] = {LoadLow(1), Eq(TIOCSTI, L_EPERM, L_NEXT), Eq(TIOCLINUX, L_EPERM, L_NEXT),
                                    Eq(FIOSETOWN, L_EPERM, L_NEXT), Eq(SIOCSPGRP, L_EPERM, L_ALLOW)};
constexpr op_t plug_clone[] = {LoadLow(0), AnyBit(plug_newnamespaces & ~plug_clonesignal, L_EPERM, L_ALLOW)};
constexpr op_t plug_unshare[] = {LoadLow(0), AnyBit(plug_newnamespaces, L_EPERM, L_ALLOW)};
constexpr op_t plug_nullpath[] = {LoadLow(1), Eq(0, L_NEXT, L_EPERM), LoadHigh(1), Eq(0, L_ALLOW, L_EPERM)};
// O_RDONLY is 0: refused when O_TRUNC is set and neither write mode is.
constexpr op_t plug_opentrunc[] = {LoadLow(1), AnyBit(O_TRUNC, L_NEXT, L_ALLOW), AnyBit(O_ACCMODE, L_ALLOW, L_EPERM)};
constexpr op_t plug_openattrunc[] = {LoadLow(2), AnyBit(O_TRUNC, L_NEXT, L_ALLOW),
                                     AnyBit(O_ACCMODE, L_ALLOW, L_EPERM)};

struct block_t {
    const op_t *ops;
    unsigned int count;
};
constexpr block_t plug_blocks[L_COUNT] = {
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {plug_notall, std::size(plug_notall)},
    {plug_owngroup, std::size(plug_owngroup)},
    {plug_owntgid, std::size(plug_owntgid)},
    {plug_fcntl, std::size(plug_fcntl)},
    {plug_ioctl, std::size(plug_ioctl)},
    {plug_ioctlowner, std::size(plug_ioctlowner)},
    {plug_clone, std::size(plug_clone)},
    {plug_unshare, std::size(plug_unshare)},
    {plug_nullpath, std::size(plug_nullpath)},
    {plug_opentrunc, std::size(plug_opentrunc)},
    {plug_openattrunc, std::size(plug_openattrunc)},
};

constexpr unsigned int Plug_CheckCode(void)
{
    unsigned int n = 0;
    for (const block_t &b : plug_blocks)
        n += b.count;
    return n;
}

constexpr unsigned int plug_labeledmax =
    std::size(plug_refused) + std::size(plug_refusedbelow3) + std::size(plug_decidedbelow3) + std::size(plug_decided);
// Each labeled number starts a run and may start the one after it; then the
// run of numbers above the list (allowed) and the x32 entry's (refused).
constexpr unsigned int plug_maxsegments = 2 * plug_labeledmax + 1 + 2;
// Load arch, refuse others; load nr; the tree's nodes; the check blocks; the
// three returns.
constexpr unsigned int plug_codemax = 3 + (plug_maxsegments - 1) + Plug_CheckCode() + 3;
static_assert(plug_codemax <= PLUG_FILTER_MAXCODE,
              "every jump is forward, so a program this long keeps each offset within 8 bits");
static_assert(plug_maxsegments <= 256, "the tree's splits are kept in bytes");

constexpr unsigned int Plug_PidCompares(void)
{
    unsigned int n = 0;
    for (const block_t &b : plug_blocks) {
        for (unsigned int i = 0; i < b.count; i++)
            n += b.ops[i].kind == OP_JEQPID || b.ops[i].kind == OP_JEQNEGPID;
    }
    return n;
}
static_assert(Plug_PidCompares() <= PLUG_FILTER_MAXPIDS, "every pid compare has its slot");

struct segment_t {
    uint32_t start; // the run is [start, next run's start)
    uint8_t label;
    uint32_t weight; // system call numbers below plug_callcount in it
};

// A jump to a label, patched once every label has its place.
struct fixup_t {
    unsigned int at;
    uint8_t label;
    bool whenyes;
};

struct builder_t {
    plugfilter_t *f;
    unsigned int at;
    unsigned int labelat[L_COUNT];
    fixup_t fixups[2 * PLUG_FILTER_MAXCODE];
    unsigned int fixupcount;
    segment_t seg[plug_maxsegments];
    unsigned int segcount;
    // split[i][j]: the last run of the left subtree of runs i..j; cost[i][j]:
    // that subtree's instructions passed, over all numbers.
    unsigned char split[plug_maxsegments][plug_maxsegments];
    uint32_t cost[plug_maxsegments][plug_maxsegments];
};

// The verdict of every number below plug_callcount for this ABI.
void Plug_LabelCalls(uint8_t *label, int abi)
{
    memset(label, L_ALLOW, plug_callcount);
    for (uint16_t nr : plug_refused)
        label[nr] = L_EPERM;
    if (abi < 3) {
        for (uint16_t nr : plug_refusedbelow3)
            label[nr] = L_EPERM;
        for (const decidedbelow3_t &d : plug_decidedbelow3)
            label[d.nr] = d.label;
    }
    for (const decided_t &d : plug_decided)
        label[d.nr] = abi < 6 ? d.below6 : d.scoped;
}

void Plug_MakeSegments(builder_t *b, const uint8_t *label)
{
    b->segcount = 0;
    auto add = [b](uint32_t start, uint8_t l) {
        if (b->segcount && b->seg[b->segcount - 1].label == l)
            return;
        b->seg[b->segcount++] = {start, l, 0};
    };
    for (uint32_t nr = 0; nr < plug_callcount; nr++)
        add(nr, label[nr]);
    add(plug_callcount, L_ALLOW);
    add(plug_x32, L_EPERM);
    for (unsigned int i = 0; i < b->segcount; i++) {
        uint32_t end = i + 1 < b->segcount ? b->seg[i + 1].start : plug_x32;
        b->seg[i].weight = std::min(end, plug_callcount) - std::min(b->seg[i].start, plug_callcount);
    }
}

// The optimal tree: the one whose nodes, each counted once for every
// number that passes it, add up to the least.
void Plug_ShapeTree(builder_t *b)
{
    uint32_t weight[plug_maxsegments + 1] = {0};
    for (unsigned int i = 0; i < b->segcount; i++)
        weight[i + 1] = weight[i] + b->seg[i].weight;
    for (unsigned int len = 2; len <= b->segcount; len++) {
        for (unsigned int i = 0; i + len <= b->segcount; i++) {
            unsigned int j = i + len - 1;
            uint32_t best = UINT32_MAX;
            for (unsigned int k = i; k < j; k++) {
                uint32_t c = (k > i ? b->cost[i][k] : 0) + (k + 1 < j ? b->cost[k + 1][j] : 0);
                if (c < best) {
                    best = c;
                    b->split[i][j] = static_cast<unsigned char>(k);
                }
            }
            b->cost[i][j] = best + weight[j + 1] - weight[i];
        }
    }
}

// A jump whose targets are labels: the next instruction now, the others
// once they have their places.
void Plug_EmitJump(builder_t *b, uint16_t code, uint32_t k, uint8_t yes, uint8_t no)
{
    unsigned int at = b->at++;
    b->f->code[at] = BPF_JUMP(code, k, 0, 0);
    if (yes != L_NEXT)
        b->fixups[b->fixupcount++] = {at, yes, true};
    if (no != L_NEXT)
        b->fixups[b->fixupcount++] = {at, no, false};
}

// Emits the subtree of runs i..j (i < j) at b->at: the node, then its left
// subtree, then its right; a child that is a single run is a jump to its
// label.
void Plug_EmitTree(builder_t *b, unsigned int i, unsigned int j)
{
    unsigned int node = b->at++;
    unsigned int k = b->split[i][j];
    sock_filter ins = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, b->seg[k + 1].start, 0, 0);
    if (k == i)
        b->fixups[b->fixupcount++] = {node, b->seg[i].label, false};
    else
        Plug_EmitTree(b, i, k); // starts right after the node: offset 0
    if (k + 1 == j) {
        b->fixups[b->fixupcount++] = {node, b->seg[j].label, true};
    } else {
        ins.jt = static_cast<unsigned char>(b->at - node - 1);
        Plug_EmitTree(b, k + 1, j);
    }
    b->f->code[node] = ins;
}

void Plug_EmitBlock(builder_t *b, const block_t &block)
{
    plugfilter_t *f = b->f;
    for (unsigned int i = 0; i < block.count; i++) {
        const op_t &op = block.ops[i];
        switch (op.kind) {
        case OP_LOAD:
            f->code[b->at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, op.k);
            break;
        case OP_JEQPID:
        case OP_JEQNEGPID:
            f->pidat[f->pidcount] = static_cast<unsigned char>(b->at);
            f->negated[f->pidcount++] = op.kind == OP_JEQNEGPID;
            Plug_EmitJump(b, BPF_JMP | BPF_JEQ | BPF_K, 0, op.yes, op.no);
            break;
        case OP_JEQ:
            Plug_EmitJump(b, BPF_JMP | BPF_JEQ | BPF_K, op.k, op.yes, op.no);
            break;
        case OP_JSET:
            Plug_EmitJump(b, BPF_JMP | BPF_JSET | BPF_K, op.k, op.yes, op.no);
            break;
        }
    }
}

void Plug_BuildFilter(builder_t *b, plugfilter_t *f, int abi)
{
    memset(f, 0, sizeof(*f));
    b->f = f;
    b->at = 0;
    b->fixupcount = 0;
    uint8_t label[plug_callcount];
    Plug_LabelCalls(label, abi);
    Plug_MakeSegments(b, label);
    Plug_ShapeTree(b);

    f->code[b->at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    Plug_EmitJump(b, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, L_NEXT, L_EPERM);
    f->code[b->at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    Plug_EmitTree(b, 0, b->segcount - 1);

    bool used[L_COUNT] = {};
    for (unsigned int i = 0; i < b->segcount; i++)
        used[b->seg[i].label] = true;
    for (uint8_t l = plug_firstcheck; l < L_COUNT; l++) {
        if (used[l]) {
            b->labelat[l] = b->at;
            Plug_EmitBlock(b, plug_blocks[l]);
        }
    }
    b->labelat[L_ALLOW] = b->at;
    f->code[b->at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    b->labelat[L_EPERM] = b->at;
    f->code[b->at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    b->labelat[L_ENOSYS] = b->at;
    f->code[b->at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));

    for (unsigned int i = 0; i < b->fixupcount; i++) {
        const fixup_t &fx = b->fixups[i];
        auto offset = static_cast<unsigned char>(b->labelat[fx.label] - fx.at - 1);
        if (fx.whenyes)
            f->code[fx.at].jt = offset;
        else
            f->code[fx.at].jf = offset;
    }
    f->len = static_cast<unsigned short>(b->at);
}

// The filter depends on the ABI only through the thresholds above.
struct templates_t {
    plugfilter_t below3, below6, scoped;
};

const templates_t *Plug_FilterTemplates(void)
{
    static const templates_t *made = [] {
        static templates_t t;
        static builder_t scratch;
        Plug_BuildFilter(&scratch, &t.below3, 0);
        Plug_BuildFilter(&scratch, &t.below6, 3);
        Plug_BuildFilter(&scratch, &t.scoped, 6);
        return &t;
    }();
    return made;
}

} // namespace

void Plug_MakeEngineFilter(plugfilter_t *f, int abi)
{
    const templates_t *t = Plug_FilterTemplates();
    *f = abi < 3 ? t->below3 : abi < 6 ? t->below6 : t->scoped;
}

__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) void
Plug_FinishEngineFilter(plugfilter_t *f, int pid, sock_fprog *prog)
{
    for (unsigned int i = 0; i < f->pidcount; i++)
        f->code[f->pidat[i]].k = f->negated[i] ? 0u - static_cast<uint32_t>(pid) : static_cast<uint32_t>(pid);
    prog->len = f->len;
    prog->filter = f->code;
}
