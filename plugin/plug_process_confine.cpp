// The page picks the server the engine joins, so the engine parses what a
// stranger's server sends; an engine exploited that way must reach only its
// own files, the display, the GPU and sound. Before the engine's program
// runs, the child enters a Landlock domain (made here, in the host, for each
// start; the host itself stays unrestricted) and a seccomp filter.
//
// What the engine may touch, and the Landlock rights it needs:
//
//   system libraries (/usr/lib, /lib, /lib64, ...)   read file, read dir, execute
//       execute: the kernel opens the dynamic loader as an executable
//   the rest of /usr (/usr/share: fonts, locale)       read file, read dir
//   the engine file itself                             read file, execute
//   configuration: the loader's cache, fonts, locale,  read file (read dir for folders)
//       time zone, name service, X, sound, GPU files
//   /proc and /sys                                     read file, read dir
//       another process's memory or environment stays out of reach: a
//       Landlock domain may not trace (or open /proc/PID/mem of) any
//       process outside it, and the filter refuses ptrace outright
//   ~/.kiv, the engine's own folder (the engine's      read, write, make and remove files,
//       settings and downloads; TMPDIR is ~/.kiv/tmp)  directories, links, sockets, fifos;
//                                                       refer (ABI 2), truncate (ABI 3)
//   /dev/null, zero, full, random, urandom             read file, write file;
//                                                       truncate (ABI 3, for O_TRUNC), ioctl (ABI 5)
//   /dev/dri, /dev/snd                                 the same and read dir
//   /dev/shm                                           as ~/.kiv
//   /tmp/.X11-unix                                     read dir (connecting to a socket is
//                                                       not a right Landlock governs)
//   the X authority file (XAUTHORITY, ~/.Xauthority)  read file
//   the user's runtime folder (XDG_RUNTIME_DIR)        read file, read dir, write file
//
// Nothing else: not the rest of the home folder, not other users' files, no
// program folder is executable (a "#!" engine, which only tests use, gets
// /usr/bin and /bin as well, since its interpreter and tools must run).
//
// Rights by ABI version, all of which the ruleset handles when the kernel
// offers them (a right not handled is not restricted):
//   ABI 1: execute, write file, read file, read dir, remove dir, remove file,
//          make char, make dir, make reg, make sock, make fifo, make block,
//          make sym
//   ABI 2: refer (link or rename across directories)
//   ABI 3: truncate
//   ABI 4: TCP bind and connect; not handled: the engine must reach servers
//   ABI 5: ioctl on devices
//   ABI 6: scopes; signals are scoped (the engine may signal only its own
//          domain), abstract UNIX sockets are not (X and sound servers
//          listen there)
//   ABI 7: audit logging flags; no new rights
#include "plugin/plug_process_confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv_config.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

int plug_confinement = KIV_ENGINE_CONFINEMENT_MODE;

namespace {

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#endif

// The kernel's Landlock interface, declared here so the build does not
// depend on how new the installed kernel headers are.
struct landlockruleset_t {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
struct __attribute__((packed)) landlockpath_t {
    uint64_t allowed_access;
    int32_t parent_fd;
};
constexpr uint32_t ll_create_version = 1U << 0;
constexpr int ll_rule_path_beneath = 1;

constexpr uint64_t ll_execute = 1ULL << 0;
constexpr uint64_t ll_write_file = 1ULL << 1;
constexpr uint64_t ll_read_file = 1ULL << 2;
constexpr uint64_t ll_read_dir = 1ULL << 3;
constexpr uint64_t ll_remove_dir = 1ULL << 4;
constexpr uint64_t ll_remove_file = 1ULL << 5;
constexpr uint64_t ll_make_char = 1ULL << 6;
constexpr uint64_t ll_make_dir = 1ULL << 7;
constexpr uint64_t ll_make_reg = 1ULL << 8;
constexpr uint64_t ll_make_sock = 1ULL << 9;
constexpr uint64_t ll_make_fifo = 1ULL << 10;
constexpr uint64_t ll_make_block = 1ULL << 11;
constexpr uint64_t ll_make_sym = 1ULL << 12;
constexpr uint64_t ll_refer = 1ULL << 13;     // ABI 2
constexpr uint64_t ll_truncate = 1ULL << 14;  // ABI 3
constexpr uint64_t ll_ioctl_dev = 1ULL << 15; // ABI 5
constexpr uint64_t ll_scope_signal = 1ULL << 1;  // ABI 6

// Rights that apply to a file (the others only to directories).
constexpr uint64_t ll_file_rights = ll_execute | ll_write_file | ll_read_file | ll_truncate | ll_ioctl_dev;

constexpr uint64_t ll_r = ll_read_file | ll_read_dir;
constexpr uint64_t ll_rx = ll_r | ll_execute;
constexpr uint64_t ll_rwtree = ll_r | ll_write_file | ll_remove_dir | ll_remove_file | ll_make_dir | ll_make_reg |
                               ll_make_sym | ll_make_sock | ll_make_fifo | ll_refer | ll_truncate;
constexpr uint64_t ll_dev = ll_read_file | ll_write_file | ll_truncate | ll_ioctl_dev;

uint64_t Plug_HandledRights(int abi)
{
    uint64_t rights = ll_execute | ll_write_file | ll_read_file | ll_read_dir | ll_remove_dir | ll_remove_file |
                      ll_make_char | ll_make_dir | ll_make_reg | ll_make_sock | ll_make_fifo | ll_make_block |
                      ll_make_sym;
    if (abi >= 2)
        rights |= ll_refer;
    if (abi >= 3)
        rights |= ll_truncate;
    if (abi >= 5)
        rights |= ll_ioctl_dev;
    return rights;
}

struct pathrule_t {
    const char *path;
    uint64_t access;
};

// Folders and files of the system, allowed to every engine where they exist.
const pathrule_t plug_systemrules[] = {
    {"/usr", ll_r},
    {"/usr/lib", ll_rx},
    {"/usr/lib32", ll_rx},
    {"/usr/lib64", ll_rx},
    {"/usr/libx32", ll_rx},
    {"/usr/local/lib", ll_rx},
    {"/lib", ll_rx},
    {"/lib32", ll_rx},
    {"/lib64", ll_rx},
    {"/etc/ld.so.cache", ll_r},
    {"/etc/ld.so.conf", ll_r},
    {"/etc/ld.so.conf.d", ll_r},
    {"/etc/ld.so.preload", ll_r},
    {"/etc/fonts", ll_r},
    {"/etc/locale.alias", ll_r},
    {"/etc/locale.conf", ll_r},
    {"/etc/default/locale", ll_r},
    {"/etc/localtime", ll_r},
    {"/etc/timezone", ll_r},
    {"/etc/resolv.conf", ll_r},
    {"/etc/hosts", ll_r},
    {"/etc/host.conf", ll_r},
    {"/etc/nsswitch.conf", ll_r},
    {"/etc/gai.conf", ll_r},
    {"/etc/services", ll_r},
    {"/etc/protocols", ll_r},
    {"/etc/passwd", ll_r},
    {"/etc/group", ll_r},
    {"/etc/machine-id", ll_r},
    {"/etc/ssl", ll_r},
    {"/etc/ca-certificates", ll_r},
    {"/etc/X11", ll_r},
    {"/etc/drirc", ll_r},
    {"/etc/glvnd", ll_r},
    {"/etc/vulkan", ll_r},
    {"/etc/alsa", ll_r},
    {"/etc/asound.conf", ll_r},
    {"/etc/pulse", ll_r},
    {"/etc/openal", ll_r},
    {"/proc", ll_r},
    {"/sys", ll_r},
    {"/dev/null", ll_dev},
    {"/dev/zero", ll_dev},
    {"/dev/full", ll_dev},
    {"/dev/random", ll_dev},
    {"/dev/urandom", ll_dev},
    {"/dev/dri", ll_dev | ll_read_dir},
    {"/dev/snd", ll_dev | ll_read_dir},
    {"/dev/shm", ll_rwtree},
    {"/tmp/.X11-unix", ll_r},
};

// What a "#!" engine needs beyond that: its interpreter and its tools.
const pathrule_t plug_scriptrules[] = {
    {"/usr/bin", ll_rx}, {"/bin", ll_rx}, {"/usr/sbin", ll_rx}, {"/sbin", ll_rx}, {"/usr/local/bin", ll_rx},
};

int Plug_LandlockAbi(void)
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, ll_create_version);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// Adds a rule for an open descriptor; rights the ruleset does not handle and
// directory rights on a file are left out, as the kernel would refuse them.
bool Plug_AddRule(int rulesetfd, int fd, uint64_t access, uint64_t handled)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    access &= handled;
    if (!S_ISDIR(st.st_mode))
        access &= ll_file_rights;
    if (!access)
        return true;
    landlockpath_t rule = {access, fd};
    return syscall(SYS_landlock_add_rule, rulesetfd, ll_rule_path_beneath, &rule, 0) == 0;
}

// A path that does not exist here is simply not allowed.
bool Plug_AddPathRule(int rulesetfd, const char *path, uint64_t access, uint64_t handled)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    bool ok = Plug_AddRule(rulesetfd, fd, access, handled);
    close(fd);
    return ok;
}

// The mode of this start: the build's, or the environment's choice.
int Plug_ConfinementMode(void)
{
    int mode = plug_confinement;
    const char *env = getenv("KIV_ENGINE_CONFINEMENT");
    if (!env || mode == PLUG_CONFINE_REQUIRE)
        return mode;
    if (!strcmp(env, "off"))
        return PLUG_CONFINE_OFF;
    if (!strcmp(env, "auto"))
        return PLUG_CONFINE_AUTO;
    if (!strcmp(env, "require"))
        return PLUG_CONFINE_REQUIRE;
    return mode;
}

// Builds the ruleset; -1 with the reason in *why.
int Plug_BuildRuleset(int abi, int programfd, int dirfd, int script, const char *xauthority, const char **why)
{
    uint64_t handled = Plug_HandledRights(abi);
    landlockruleset_t attr = {handled, 0, abi >= 6 ? ll_scope_signal : 0};
    int rulesetfd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
    if (rulesetfd < 0) {
        *why = strerror(errno);
        return -1;
    }
    bool ok = true;
    for (const pathrule_t &rule : plug_systemrules)
        ok = ok && Plug_AddPathRule(rulesetfd, rule.path, rule.access, handled);
    if (script) {
        for (const pathrule_t &rule : plug_scriptrules)
            ok = ok && Plug_AddPathRule(rulesetfd, rule.path, rule.access, handled);
    }
    ok = ok && Plug_AddRule(rulesetfd, programfd, ll_read_file | ll_execute, handled);
    ok = ok && Plug_AddRule(rulesetfd, dirfd, ll_rwtree, handled);
    if (xauthority && xauthority[0])
        ok = ok && Plug_AddPathRule(rulesetfd, xauthority, ll_read_file, handled);
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        ok = ok && Plug_AddPathRule(rulesetfd, runtime, ll_r | ll_write_file, handled);
    if (!ok) {
        *why = strerror(errno);
        close(rulesetfd);
        return -1;
    }
    return rulesetfd;
}

// System calls no game needs and an attacker wants: tracing and reading other
// processes, kernel modules and BPF programs, mounts, keyrings, performance
// counters, and the odd few that reach the kernel's internals. Each fails
// with EPERM; everything else is allowed so real engines keep working. A
// call made through another architecture's entry (32-bit or x32) fails too,
// as the numbers below mean nothing there.
const int plug_deniedcalls[] = {
    SYS_ptrace,          SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,
    SYS_init_module,     SYS_finit_module,     SYS_delete_module,     SYS_kexec_load,
    SYS_kexec_file_load, SYS_bpf,              SYS_perf_event_open,   SYS_mount,
    SYS_umount2,         SYS_pivot_root,       SYS_move_mount,        SYS_open_tree,
    SYS_fsopen,          SYS_fsconfig,         SYS_fsmount,           SYS_fspick,
    442 /* mount_setattr */, SYS_add_key,       SYS_request_key,       SYS_keyctl,
    SYS_swapon,          SYS_swapoff,          SYS_reboot,            SYS_acct,
    SYS_iopl,            SYS_ioperm,           SYS_userfaultfd,
};
constexpr unsigned int plug_denycount = sizeof(plug_deniedcalls) / sizeof(plug_deniedcalls[0]);

// The denied numbers are tested as a search tree: a JGE splits the sorted
// numbers in halves down to leaves of at most plug_filterleaf JEQ tests, so
// an allowed call passes about a dozen instructions instead of one test per
// denied call. That matters at every start: when the filter is installed,
// the kernel runs it once for every system call number to learn which calls
// are always allowed, and that work, in the child while the browser's thread
// waits, grows with the instructions each call passes.
constexpr unsigned int plug_filterleaf = 3;

// Instructions of the tree over count sorted numbers.
constexpr unsigned int Plug_TreeLength(unsigned int count)
{
    return count <= plug_filterleaf ? count : 1 + Plug_TreeLength(count / 2) + Plug_TreeLength(count - count / 2);
}

// Load arch, refuse others; load nr, refuse x32; the tree, each denied
// number jumping to the refusal at the end; allow.
constexpr unsigned int plug_filterlength = 4 + Plug_TreeLength(plug_denycount) + 2;
static_assert(plug_filterlength < 256, "every jump must fit a filter instruction's 8-bit offset");
sock_filter plug_filtercode[plug_filterlength];
sock_fprog plug_filter = {plug_filterlength, plug_filtercode};

// Emits the tree over sorted[0, count) at *at; allow and deny are the
// indices of the two returns.
void Plug_EmitTree(const unsigned int *sorted, unsigned int count, unsigned int *at, unsigned int allow,
                   unsigned int deny)
{
    auto jumpto = [&](unsigned int target) { return static_cast<unsigned char>(target - *at - 1); };
    if (count <= plug_filterleaf) {
        for (unsigned int i = 0; i < count; i++) {
            // A number that is none of the leaf's goes to allow from the last test.
            unsigned char miss = i + 1 == count ? jumpto(allow) : 0;
            plug_filtercode[*at] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sorted[i], jumpto(deny), miss);
            ++*at;
        }
        return;
    }
    unsigned int half = count / 2;
    // nr >= sorted[half]: the upper half, which follows the lower half's tree.
    unsigned int upper = *at + 1 + Plug_TreeLength(half);
    plug_filtercode[*at] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, sorted[half], jumpto(upper), 0);
    ++*at;
    Plug_EmitTree(sorted, half, at, allow, deny);
    Plug_EmitTree(sorted + half, count - half, at, allow, deny);
}

void Plug_MakeFilter(void)
{
    unsigned int sorted[plug_denycount];
    for (unsigned int i = 0; i < plug_denycount; i++)
        sorted[i] = static_cast<unsigned int>(plug_deniedcalls[i]);
    std::sort(sorted, sorted + plug_denycount);
    unsigned int at = 0;
    const unsigned int allow = plug_filterlength - 2, deny = plug_filterlength - 1;
    auto jumpto = [&](unsigned int target) { return static_cast<unsigned char>(target - at - 1); };
    plug_filtercode[at] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    at++;
    plug_filtercode[at] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, jumpto(deny));
    at++;
    plug_filtercode[at] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    at++;
    plug_filtercode[at] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, jumpto(deny), 0);
    at++;
    Plug_EmitTree(sorted, plug_denycount, &at, allow, deny);
    plug_filtercode[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    plug_filtercode[at] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
}

// "NAME=value" into a buffer; false when it does not fit.
bool Plug_EnvText(char *buffer, size_t size, const char *name, const char *value, const char *suffix = "")
{
    int n = snprintf(buffer, size, "%s=%s%s", name, value, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

const sock_fprog *Plug_EngineFilter(void)
{
    static const bool made = (Plug_MakeFilter(), true);
    (void)made;
    return &plug_filter;
}

int Plug_PrepareConfinement(plugconfine_t *c, int programfd, int dirfd, const char *dirpath, int script)
{
    c->rulesetfd = -1;
    c->abi = 0;
    c->tmpdir[0] = 0;
    int mode = Plug_ConfinementMode();
    if (mode == PLUG_CONFINE_OFF) {
        Con_Printf("Engine runs unconfined: confinement is off\n");
        return 1;
    }

    const char *why = nullptr;
    c->abi = Plug_LandlockAbi();
    if (!c->abi)
        why = errno == EOPNOTSUPP ? "Landlock is disabled in this kernel" : "this kernel has no Landlock";

    // The private temporary folder lies in the engine's own folder; the X
    // authority file is the one XAUTHORITY names, else ~/.Xauthority.
    char dir[1024];
    Q_strncpyz(dir, dirpath, sizeof(dir));
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        dir[--len] = 0;
    char xauthpath[1024] = "";
    if (!why) {
        const char *xauth = getenv("XAUTHORITY");
        const char *home = getenv("HOME");
        if (xauth && xauth[0])
            Q_strncpyz(xauthpath, xauth, sizeof(xauthpath));
        else if (home && home[0])
            snprintf(xauthpath, sizeof(xauthpath), "%s/.Xauthority", home);
        mkdirat(dirfd, "tmp", 0700);
        if (!Plug_EnvText(c->tmpdir, sizeof(c->tmpdir), "TMPDIR", dir, "/tmp"))
            why = "the engine folder's path is too long";
    }
    if (!why)
        c->rulesetfd = Plug_BuildRuleset(c->abi, programfd, dirfd, script, xauthpath, &why);

    if (c->rulesetfd >= 0) {
        Con_Printf("Engine runs confined (Landlock ABI %d, system-call filter)\n", c->abi);
        return 1;
    }
    c->tmpdir[0] = 0;
    if (mode == PLUG_CONFINE_REQUIRE) {
        Con_Printf("Engine not started: it cannot be confined (%s)\n", why);
        return 0;
    }
    Con_Printf("Engine runs unconfined: %s\n", why);
    return 1;
}

void Plug_ReleaseConfinement(plugconfine_t *c)
{
    if (c->rulesetfd >= 0)
        close(c->rulesetfd);
    c->rulesetfd = -1;
}

char **Plug_ConfinedEnvironment(const plugconfine_t *c, char *const *envp)
{
    size_t count = 0;
    while (envp[count])
        count++;
    auto **out = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (!out)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        if (!c->tmpdir[0] || strncmp(envp[i], "TMPDIR=", 7) != 0)
            out[n++] = envp[i];
    }
    if (c->tmpdir[0])
        out[n++] = const_cast<char *>(c->tmpdir);
    out[n] = nullptr;
    return out;
}
