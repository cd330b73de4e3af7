// The page picks the server the engine joins, so the engine parses what a
// stranger's server sends; an engine exploited that way must reach only its
// own files, the display, the GPU and sound. Before the engine's program
// runs, the child enters a Landlock domain (the ruleset is made in the host,
// which stays unrestricted: plugin/plug_process_ruleset.cpp says what it
// allows and why) and a seccomp filter, and it is given an environment of
// what a game needs, not the browser's whole one.
//
// What holds depends on the kernel. The filter and the environment hold in
// every mode but off, Landlock or not; the file rules need Landlock, and
// connecting only to the X and sound servers' sockets needs a Landlock that
// governs path-named sockets. Where Landlock lacks a right the filter stands
// in for it (truncate by path before ABI 3, signals beyond the engine's own
// processes before ABI 6, listening before TCP bind rules, and always). What
// a start cannot hold is named in its log line and in the context's
// "confinement" property; "confined" reads 1 only when everything holds.
#include "plugin/plug_process_confine.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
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
#include "plugin/plug_process_ruleset.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

int plug_confinement = KIV_ENGINE_CONFINEMENT_MODE;

namespace {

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

// The filter is a search tree over the number line. The denied numbers make
// runs ("segments") of numbers that are all denied or all allowed, numbers
// of the x32 entry (0x40000000 and up) being one more denied run; each node
// is one JGE at a run's start, each leaf a jump to one of the two returns.
// The tree is shaped by how many system call numbers fall in each run: when
// the filter is installed, at every engine start, the kernel runs it once
// for each number to learn which calls are always allowed, in the child
// while the context thread waits, so the tree that passes the fewest
// instructions over all numbers (the long allowed runs near the root) is the
// one that starts the engine soonest.
constexpr uint32_t plug_x32 = 0x40000000;
constexpr uint32_t plug_callcount = 512;  // more than the kernel's system call numbers
constexpr unsigned int plug_maxsegments = 2 * plug_denycount + 2;

// Load arch, refuse others; load nr; the tree; allow; refuse.
constexpr unsigned int plug_filtermax = 3 + plug_maxsegments - 1 + 2;
static_assert(plug_filtermax < 256, "every jump must fit a filter instruction's 8-bit offset");
sock_filter plug_filtercode[plug_filtermax];
sock_fprog plug_filter = {0, plug_filtercode};

struct segment_t {
    uint32_t start;  // the run is [start, next run's start)
    bool denied;
    uint32_t weight;  // system call numbers below plug_callcount in it
};

struct filtertree_t {
    segment_t seg[plug_maxsegments];
    unsigned int count;
    // split[i][j]: the last run of the left subtree of runs i..j.
    unsigned char split[plug_maxsegments][plug_maxsegments];
    unsigned int at;
    unsigned int allow, deny;
};

// Runs of the sorted, distinct denied numbers.
void Plug_MakeSegments(filtertree_t *t, const uint32_t *sorted, unsigned int n)
{
    t->count = 0;
    auto add = [t](uint32_t start, bool denied) {
        if (t->count && t->seg[t->count - 1].denied == denied)
            return;
        t->seg[t->count++] = {start, denied, 0};
    };
    add(0, false);
    for (unsigned int i = 0; i < n; i++) {
        add(sorted[i], true);
        if (i + 1 == n || sorted[i + 1] != sorted[i] + 1)
            add(sorted[i] + 1, false);
    }
    add(plug_x32, true);
    for (unsigned int i = 0; i < t->count; i++) {
        uint32_t end = i + 1 < t->count ? t->seg[i + 1].start : plug_x32;
        uint32_t lo = std::min(t->seg[i].start, plug_callcount), hi = std::min(end, plug_callcount);
        t->seg[i].weight = hi - lo;
    }
}

// The optimal tree: the one whose nodes, each counted once for every
// number that passes it, add up to the least.
void Plug_ShapeTree(filtertree_t *t)
{
    static uint32_t cost[plug_maxsegments][plug_maxsegments];
    uint32_t weight[plug_maxsegments + 1] = {0};
    for (unsigned int i = 0; i < t->count; i++)
        weight[i + 1] = weight[i] + t->seg[i].weight;
    for (unsigned int len = 2; len <= t->count; len++) {
        for (unsigned int i = 0; i + len <= t->count; i++) {
            unsigned int j = i + len - 1;
            uint32_t best = UINT32_MAX;
            for (unsigned int k = i; k < j; k++) {
                uint32_t c = (k > i ? cost[i][k] : 0) + (k + 1 < j ? cost[k + 1][j] : 0);
                if (c < best) {
                    best = c;
                    t->split[i][j] = static_cast<unsigned char>(k);
                }
            }
            cost[i][j] = best + weight[j + 1] - weight[i];
        }
    }
}

// Emits the subtree of runs i..j (i < j) at t->at: the node, then its left
// subtree, then its right; a child that is a single run is a jump straight
// to its return.
void Plug_EmitTree(filtertree_t *t, unsigned int i, unsigned int j)
{
    unsigned int node = t->at++;
    unsigned int k = t->split[i][j];
    unsigned int left = k == i ? (t->seg[i].denied ? t->deny : t->allow) : t->at;
    if (k > i)
        Plug_EmitTree(t, i, k);
    unsigned int right = k + 1 == j ? (t->seg[j].denied ? t->deny : t->allow) : t->at;
    if (k + 1 < j)
        Plug_EmitTree(t, k + 1, j);
    plug_filtercode[node] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, t->seg[k + 1].start,
                                     static_cast<unsigned char>(right - node - 1),
                                     static_cast<unsigned char>(left - node - 1));
}

void Plug_MakeFilter(void)
{
    uint32_t sorted[plug_denycount];
    for (unsigned int i = 0; i < plug_denycount; i++)
        sorted[i] = static_cast<uint32_t>(plug_deniedcalls[i]);
    std::sort(sorted, sorted + plug_denycount);
    unsigned int n = static_cast<unsigned int>(std::unique(sorted, sorted + plug_denycount) - sorted);
    static filtertree_t tree;
    Plug_MakeSegments(&tree, sorted, n);
    Plug_ShapeTree(&tree);
    unsigned int length = 3 + tree.count - 1 + 2;
    tree.allow = length - 2;
    tree.deny = length - 1;
    plug_filtercode[0] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
    plug_filtercode[1] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0,
                                  static_cast<unsigned char>(tree.deny - 2));
    plug_filtercode[2] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    tree.at = 3;
    Plug_EmitTree(&tree, 0, tree.count - 1);
    plug_filtercode[tree.allow] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    plug_filtercode[tree.deny] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    plug_filter.len = static_cast<unsigned short>(length);
}

// The environment a confined engine keeps, by name or by family (a name
// ending in '_' is a prefix): who it is and where its home and programs are,
// its language, time zone and temporary folder; the X display and its
// authority; the runtime folder and the sound servers' own variables
// (PulseAudio, PipeWire, ALSA, OpenAL Soft, SDL's audio and video choices);
// the GPU drivers' (Mesa and its Gallium and Vulkan drivers, libGL, the
// vendor-neutral GL and EGL dispatch, NVIDIA's __GL_, the Vulkan loader,
// DRI_PRIME for the GPU of a laptop with two); and KIVENGINE_, the reference
// engine's own. Everything else stays with the browser: agent and bus
// addresses (SSH_AUTH_SOCK, DBUS_SESSION_BUS_ADDRESS), tokens and
// credentials users keep in their environment, proxy settings, and the
// loader's LD_ variables.
const char *const plug_engineenvironment[] = {
    "HOME", "USER", "LOGNAME", "PATH", "LANG", "LANGUAGE", "LC_", "TZ", "TMPDIR",
    "DISPLAY", "XAUTHORITY", "XMODIFIERS", "XDG_RUNTIME_DIR",
    "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_LATENCY_MSEC", "PIPEWIRE_RUNTIME_DIR",
    "PIPEWIRE_REMOTE", "PIPEWIRE_LATENCY", "ALSA_CONFIG_PATH", "ALSA_CARD", "AUDIODEV", "ALSOFT_", "SDL_",
    "MESA_", "GALLIUM_", "LIBGL_", "RADV_", "ANV_", "__GLX_", "__EGL_", "EGL_PLATFORM", "__GL_", "VK_",
    "DRI_PRIME", "vblank_mode",
    "KIVENGINE_",
};

// Whether the engine keeps the "NAME=value" entry.
bool Plug_EngineKeeps(const char *entry)
{
    const char *equals = strchr(entry, '=');
    if (!equals)
        return false;
    size_t namelen = static_cast<size_t>(equals - entry);
    for (const char *allowed : plug_engineenvironment) {
        size_t len = strlen(allowed);
        bool family = len && allowed[len - 1] == '_';
        if (family ? namelen > len && !strncmp(entry, allowed, len) : namelen == len && !strncmp(entry, allowed, len))
            return true;
    }
    return false;
}

// Whether a seccomp filter can be installed here.
bool Plug_HasSeccomp(void)
{
    return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

// Appends a word to the list of what does not hold.
void Plug_Lacks(plugconfine_t *c, const char *word)
{
    size_t len = strlen(c->lacking);
    snprintf(c->lacking + len, sizeof(c->lacking) - len, "%s%s", len ? " " : "", word);
}

// The sockets of the sound server the engine may connect to beside the
// system's: PipeWire's and PulseAudio's in the runtime folder, and the
// socket PULSE_SERVER names.
void Plug_SoundSockets(char paths[PLUG_RULESET_SOCKETS][1024])
{
    for (int i = 0; i < PLUG_RULESET_SOCKETS; i++)
        paths[i][0] = 0;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        snprintf(paths[0], sizeof(paths[0]), "%s/pipewire-0", runtime);
        snprintf(paths[1], sizeof(paths[1]), "%s/pulse", runtime);
    }
    const char *server = getenv("PULSE_SERVER");
    if (server && !strncmp(server, "unix:/", 6) && !strchr(server, ' '))
        Q_strncpyz(paths[2], server + 5, sizeof(paths[2]));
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
    c->filtered = 0;
    c->tmpdir[0] = 0;
    c->lacking[0] = 0;
    int mode = Plug_ConfinementMode();
    if (mode == PLUG_CONFINE_OFF) {
        Q_strncpyz(c->lacking, "off", sizeof(c->lacking));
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
    if (!why) {
        char sockets[PLUG_RULESET_SOCKETS][1024];
        Plug_SoundSockets(sockets);
        plugrulesetfor_t in = {c->abi, programfd, dirfd, script, xauthpath, {}};
        for (int i = 0; i < PLUG_RULESET_SOCKETS; i++)
            in.sockets[i] = sockets[i];
        c->rulesetfd = Plug_TakeRuleset(&in, &why);
    }
    if (c->rulesetfd < 0) {
        c->tmpdir[0] = 0;
        if (mode == PLUG_CONFINE_REQUIRE) {
            Con_Printf("Engine not started: it cannot be confined (%s)\n", why);
            return 0;
        }
    }

    // What the rules do not hold on this kernel, the filter and the
    // environment standing in where they can.
    int abi = c->rulesetfd >= 0 ? c->abi : 0;
    c->filtered = Plug_HasSeccomp();
    if (!Plug_RulesetHolds(abi, PLUG_HOLDS_FILES))
        Plug_Lacks(c, "files");
    if (!Plug_RulesetHolds(abi, PLUG_HOLDS_UNIX_SOCKETS))
        Plug_Lacks(c, "unix-sockets");
    if (!c->filtered)
        Plug_Lacks(c, "system-calls");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_TCP_BIND))
        Plug_Lacks(c, "tcp-listen");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_SIGNALS))
        Plug_Lacks(c, "signals");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_TRUNCATE))
        Plug_Lacks(c, "truncate");

    const char *filter = c->filtered ? "system-call filter" : "no system-call filter";
    if (c->rulesetfd >= 0 && !c->lacking[0])
        Con_Printf("Engine runs confined (Landlock ABI %d, %s)\n", c->abi, filter);
    else if (c->rulesetfd >= 0)
        Con_Printf("Engine runs confined (Landlock ABI %d, %s); not held on this kernel: %s\n", c->abi, filter,
                   c->lacking);
    else
        Con_Printf("Engine runs partly confined (%s): %s; not held on this kernel: %s\n", filter, why, c->lacking);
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
        if (c->filtered && !Plug_EngineKeeps(envp[i]))
            continue;
        if (!c->tmpdir[0] || strncmp(envp[i], "TMPDIR=", 7) != 0)
            out[n++] = envp[i];
    }
    if (c->tmpdir[0])
        out[n++] = const_cast<char *>(c->tmpdir);
    out[n] = nullptr;
    return out;
}
