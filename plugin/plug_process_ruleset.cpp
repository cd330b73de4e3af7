// The Landlock ruleset a confined engine enters: what it may touch on the
// filesystem, opened and added rule by rule in the host (the host itself is
// never restricted by it).
//
// What the engine may touch, and the Landlock rights it needs:
//
//   system libraries (/usr/lib, /lib, /lib64, ...)   read file, read dir, execute
//       execute: the kernel opens the dynamic loader as an executable
//   the system's data (/usr/share: fonts, locale)      read file, read dir
//       not the program folders (/usr/bin, /bin, ...): the dynamic loader,
//       which must be executable, would run any program it can read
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
//   /tmp/.X11-unix                                     read dir, connect to its sockets
//   the sound server's sockets: PipeWire's and         connect (and read dir for PulseAudio's
//       PulseAudio's in the runtime folder, a             folder)
//       PULSE_SERVER socket, /run/pulse
//   the X authority file (XAUTHORITY, ~/.Xauthority)  read file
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
//   ABI 4: TCP bind and connect; bind is handled with no rule (no game
//          needs to accept TCP connections, and a listening port is a
//          door for anyone on the network), connect is not (the engine
//          must reach its servers); UDP is no right of Landlock's
//   ABI 5: ioctl on devices
//   ABI 6: scopes; signals are scoped (the engine may signal only its own
//          domain), abstract UNIX sockets are not (X and sound servers
//          listen there)
//   ABI 7: audit logging flags; no new rights
//   later: connecting to path-named UNIX sockets (a file right, handled
//          where the kernel takes it): the engine may connect only to the
//          X and sound servers' sockets, not to the ssh agent, the session
//          bus or any other service of the user's
//
// A ruleset is kept between starts: building one opens, checks and adds some
// fifty paths, a cost paid again only when what it was built from changed.
// A start takes a copy of the kept descriptor when every path still names
// the file or folder the ruleset was built from (the same device and inode,
// or still missing), with the same engine file, engine folder and Landlock
// version; any change (the loader's cache rewritten by an upgrade,
// resolv.conf replaced on a network change, an engine update, another X
// authority file) builds a new one, so no rule points at a file its path no
// longer names. Landlock holds the inodes of its rules, so a kept ruleset
// keeps their numbers from being reused.
//
// Looking at every path again would cost a start half of what a build does,
// so the folders above the system paths are watched (inotify) and a system
// path the watch vouches for is not looked at while none of their entries
// has changed. What the watch cannot vouch for is looked at each start:
// paths that are links or lie under one (the kernel's name of the opened
// file tells), paths under folders not watched because they change all the
// time (/tmp), and the engine file, its folder, the X authority file and the
// sound server's sockets.
#include "plugin/plug_process_ruleset.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sys/sys_io.h"
#include "sys/sys_threads.h"

const char *plug_systemroot = "";
int plug_rulesetwatch = 1;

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
constexpr uint64_t ll_resolve_unix = 1ULL << 16;  // connect to a path-named UNIX socket
constexpr uint64_t ll_net_bind_tcp = 1ULL << 0;   // ABI 4
constexpr uint64_t ll_scope_abstract_unix = 1ULL << 0;  // ABI 6
constexpr uint64_t ll_scope_signal = 1ULL << 1;   // ABI 6
// The first ABI that may have ll_resolve_unix (none up to 7 does); whether a
// kernel has it is asked of the kernel itself.
constexpr int ll_resolve_unix_abi = 8;

// Rights that apply to a file (the others only to directories).
constexpr uint64_t ll_file_rights =
    ll_execute | ll_write_file | ll_read_file | ll_truncate | ll_ioctl_dev | ll_resolve_unix;

constexpr uint64_t ll_r = ll_read_file | ll_read_dir;
constexpr uint64_t ll_rx = ll_r | ll_execute;
constexpr uint64_t ll_rwtree = ll_r | ll_write_file | ll_remove_dir | ll_remove_file | ll_make_dir | ll_make_reg |
                               ll_make_sym | ll_make_sock | ll_make_fifo | ll_refer | ll_truncate;
constexpr uint64_t ll_dev = ll_read_file | ll_write_file | ll_truncate | ll_ioctl_dev;

// Whether the kernel takes a ruleset that handles ll_resolve_unix; asked
// once (the answer cannot change while the system runs).
bool Plug_KernelHasResolveUnix(void)
{
    static const bool has = [] {
        landlockruleset_t attr = {ll_resolve_unix, 0, 0};
        int fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }();
    return has;
}

bool Plug_HandlesResolveUnix(int abi)
{
    return abi >= ll_resolve_unix_abi && Plug_KernelHasResolveUnix();
}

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
    if (Plug_HandlesResolveUnix(abi))
        rights |= ll_resolve_unix;
    return rights;
}

struct pathrule_t {
    const char *path;
    uint64_t access;
};

// Folders and files of the system, allowed to every engine where they exist.
const pathrule_t plug_systemrules[] = {
    {"/usr/share", ll_r},
    {"/usr/local/share", ll_r},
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
    {"/tmp/.X11-unix", ll_r | ll_resolve_unix},
    {"/run/pulse", ll_r | ll_resolve_unix},
};

// What a "#!" engine needs beyond that: its interpreter and its tools.
const pathrule_t plug_scriptrules[] = {
    {"/usr/bin", ll_rx}, {"/bin", ll_rx}, {"/usr/sbin", ll_rx}, {"/sbin", ll_rx}, {"/usr/local/bin", ll_rx},
};

// What a path named when it was looked at: its device and inode, or why
// it could not be opened.
struct pathid_t {
    dev_t dev;
    ino_t ino;
    int err;
    bool operator==(const pathid_t &) const = default;
};

constexpr size_t plug_systemcount = std::size(plug_systemrules);
constexpr size_t plug_scriptcount = std::size(plug_scriptrules);

// Everything a ruleset is made from. A start compares what it finds now with
// the key of the kept ruleset.
struct rulesetkey_t {
    int abi;
    int script;
    pathid_t program;
    pathid_t dir;
    pathid_t xauthority;
    pathid_t sockets[PLUG_RULESET_SOCKETS];
    pathid_t system[plug_systemcount];
    pathid_t scripts[plug_scriptcount];
    bool operator==(const rulesetkey_t &) const = default;
};

// Folders whose entries are watched between starts. A system path all of
// whose folders are watched, and that is no link and lies under none, can
// only come to name another file through an entry of a watched folder
// changing (a rename, a creation, a removal); while none has changed since
// the kept ruleset was confirmed, such a path is not looked at again. Other
// paths (links, and paths under folders that change all the time, such as
// /tmp) are looked at at every start.
const char *const plug_watchedfolders[] = {"/", "/usr", "/usr/local", "/etc", "/etc/default", "/dev"};
constexpr uint32_t plug_watchevents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The kept ruleset and what it was made from. The lock guards every field
// and is never held across a call that can wait: only dup, close and a
// read of the watch that does not block are made under it.
struct keptruleset_t {
    int fd = -1;
    rulesetkey_t key;
    // Which of key.system and key.scripts the watch covers.
    bool covered[plug_systemcount + plug_scriptcount];
    // The watch on plug_watchedfolders (inotify), -1 when there is none,
    // and which folders it holds.
    int watchfd = -1;
    pid_t watchpid = 0;            // the process that made it
    unsigned int watchserial = 0;  // counts the watches made
    bool watched[std::size(plug_watchedfolders)];
    // Counts the looks at the watch that found a change (or a new watch);
    // the kept key's covered paths are trusted while confirmed equals it.
    unsigned int changes = 0;
    unsigned int confirmed = ~0u;
    unsigned int builds = 0;
};
sys_mutex_t plug_rulesetlock = SYS_MUTEX_INITIALIZER(SYS_LOCK_RULESET);
keptruleset_t plug_kept;

// A path that does not exist here (or cannot be reached) is simply not
// allowed; any other failure fails the ruleset.
bool Plug_Tolerated(int err)
{
    return err == ENOENT || err == ENOTDIR || err == EACCES;
}

pathid_t Plug_IdOfStat(const struct stat &st)
{
    return pathid_t{st.st_dev, st.st_ino, 0};
}

// What the path names now, as the ruleset's rule would see it (links
// followed). An unused path (null or empty) is "missing".
pathid_t Plug_PathId(const char *path)
{
    if (!path || !path[0])
        return pathid_t{0, 0, ENOENT};
    struct stat st;
    if (stat(path, &st) != 0)
        return pathid_t{0, 0, errno};
    return Plug_IdOfStat(st);
}

pathid_t Plug_FdId(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return pathid_t{0, 0, errno};
    return Plug_IdOfStat(st);
}

// A system path below plug_systemroot.
struct rootedpath_t {
    char text[PATH_MAX];
    const char *Of(const char *path)
    {
        if (!plug_systemroot[0])
            return path;
        int n = snprintf(text, sizeof(text), "%s%s", plug_systemroot, path);
        return n > 0 && static_cast<size_t>(n) < sizeof(text) ? text : "";
    }
};

// The key a start would build for. Paths the watch vouches for (trusted[i])
// keep the kept key's value; every other path is looked at now.
void Plug_CurrentKey(const plugrulesetfor_t *in, const rulesetkey_t *kept, const bool *trusted,
                     rulesetkey_t *key)
{
    rootedpath_t rooted;
    memset(key, 0, sizeof(*key));
    key->abi = in->abi;
    key->script = in->script;
    key->program = Plug_FdId(in->programfd);
    key->dir = Plug_FdId(in->dirfd);
    key->xauthority = Plug_PathId(in->xauthority);
    for (int i = 0; i < PLUG_RULESET_SOCKETS; i++)
        key->sockets[i] = Plug_PathId(in->sockets[i]);
    for (size_t i = 0; i < plug_systemcount; i++)
        key->system[i] = trusted[i] ? kept->system[i] : Plug_PathId(rooted.Of(plug_systemrules[i].path));
    for (size_t i = 0; in->script && i < plug_scriptcount; i++) {
        const bool *scripttrusted = trusted + plug_systemcount;
        key->scripts[i] =
            scripttrusted[i] ? kept->scripts[i] : Plug_PathId(rooted.Of(plug_scriptrules[i].path));
    }
}

// Whether the folder path[0, len) ("/" when len is 0) is watched.
bool Plug_FolderWatched(const char *path, size_t len, const bool *watched)
{
    for (size_t f = 0; f < std::size(plug_watchedfolders); f++) {
        const char *folder = plug_watchedfolders[f];
        if (len == 0 ? !strcmp(folder, "/") : strlen(folder) == len && !strncmp(folder, path, len))
            return watched[f];
    }
    return false;
}

// Whether every folder above a system path is watched (each a folder, not
// a link, when the watch was made).
bool Plug_UnderWatch(const char *path, const bool *watched)
{
    for (const char *slash = path; (slash = strchr(slash, '/')) != nullptr; slash++) {
        if (!Plug_FolderWatched(path, static_cast<size_t>(slash - path), watched))
            return false;
    }
    return true;
}

// Adds a rule for an open descriptor and records what it names; rights the
// ruleset does not handle and directory rights on a file are left out, as
// the kernel would refuse them.
bool Plug_AddRule(int rulesetfd, int fd, const struct stat &st, uint64_t access, uint64_t handled,
                  pathid_t *id)
{
    *id = Plug_IdOfStat(st);
    access &= handled;
    if (!S_ISDIR(st.st_mode))
        access &= ll_file_rights;
    if (!access)
        return true;
    landlockpath_t rule = {access, fd};
    return syscall(SYS_landlock_add_rule, rulesetfd, ll_rule_path_beneath, &rule, 0) == 0;
}

bool Plug_AddFdRule(int rulesetfd, int fd, uint64_t access, uint64_t handled, pathid_t *id)
{
    struct stat st;
    return fstat(fd, &st) == 0 && Plug_AddRule(rulesetfd, fd, st, access, handled, id);
}

// Opens a path for a rule (O_PATH, with more flags) and takes its status;
// -1 with errno set when either fails.
int Plug_OpenPath(const char *path, int flags, struct stat *st)
{
    int fd = open(path, O_PATH | O_CLOEXEC | flags);
    if (fd >= 0 && fstat(fd, st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A rule for a path where it exists. For a system path (covered given),
// *covered says whether the watch vouches for it from now on: the folders
// above it are watched and it is no link (a link's target may lie in a
// folder nobody watches). A system path is first opened without following
// a link, so that what is no link is opened once.
bool Plug_AddPathRule(int rulesetfd, const pathrule_t &rule, uint64_t handled, const bool *watched,
                      pathid_t *id, bool *covered)
{
    *id = pathid_t{0, 0, ENOENT};
    if (covered)
        *covered = false;
    rootedpath_t rooted;
    const char *path = covered ? rooted.Of(rule.path) : rule.path;
    if (!path || !path[0])
        return true;
    struct stat st;
    int fd = Plug_OpenPath(path, covered ? O_NOFOLLOW : 0, &st);
    bool link = fd >= 0 && S_ISLNK(st.st_mode);
    if (link) {
        close(fd);
        fd = Plug_OpenPath(path, 0, &st);
    }
    if (fd < 0) {
        id->err = errno;
        if (covered)
            *covered = !link && Plug_UnderWatch(rule.path, watched);
        return Plug_Tolerated(id->err);
    }
    bool ok = Plug_AddRule(rulesetfd, fd, st, rule.access, handled, id);
    if (covered)
        *covered = ok && !link && Plug_UnderWatch(rule.path, watched);
    close(fd);
    return ok;
}

// Builds a ruleset, the key of what it was built from and which of its
// paths the watch covers; -1 with the reason in *why.
int Plug_BuildRuleset(const plugrulesetfor_t *in, const bool *watched, rulesetkey_t *key, bool *covered,
                      const char **why)
{
    memset(key, 0, sizeof(*key));
    key->abi = in->abi;
    key->script = in->script;
    uint64_t handled = Plug_HandledRights(in->abi);
    landlockruleset_t attr = {handled, in->abi >= 4 ? ll_net_bind_tcp : 0, in->abi >= 6 ? ll_scope_signal : 0};
    int rulesetfd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
    if (rulesetfd < 0) {
        *why = strerror(errno);
        return -1;
    }
    bool ok = true;
    for (size_t i = 0; i < plug_systemcount + plug_scriptcount; i++)
        covered[i] = false;
    for (size_t i = 0; ok && i < plug_systemcount; i++)
        ok = Plug_AddPathRule(rulesetfd, plug_systemrules[i], handled, watched, &key->system[i], &covered[i]);
    for (size_t i = 0; ok && in->script && i < plug_scriptcount; i++)
        ok = Plug_AddPathRule(rulesetfd, plug_scriptrules[i], handled, watched, &key->scripts[i],
                              &covered[plug_systemcount + i]);
    ok = ok && Plug_AddFdRule(rulesetfd, in->programfd, ll_read_file | ll_execute, handled, &key->program);
    ok = ok && Plug_AddFdRule(rulesetfd, in->dirfd, ll_rwtree, handled, &key->dir);
    const pathrule_t xauthority = {in->xauthority, ll_read_file};
    ok = ok && Plug_AddPathRule(rulesetfd, xauthority, handled, watched, &key->xauthority, nullptr);
    for (int i = 0; ok && i < PLUG_RULESET_SOCKETS; i++) {
        const pathrule_t socket = {in->sockets[i], ll_r | ll_resolve_unix};
        ok = Plug_AddPathRule(rulesetfd, socket, handled, watched, &key->sockets[i], nullptr);
    }
    if (!ok) {
        *why = strerror(errno);
        close(rulesetfd);
        return -1;
    }
    return rulesetfd;
}

// A new watch on the folders above the system paths, and which it holds.
int Plug_MakeWatch(bool *watched)
{
    int fd = Sys_AboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    rootedpath_t rooted;
    for (size_t f = 0; f < std::size(plug_watchedfolders); f++) {
        const char *folder = rooted.Of(plug_watchedfolders[f]);
        watched[f] = fd >= 0 && inotify_add_watch(fd, folder, plug_watchevents) >= 0;
    }
    return fd;
}

// Reads what the watch has seen, without waiting. Returns 0 when nothing
// changed, 1 when an entry changed, -1 when the watch no longer holds (a
// folder went, or events were lost) and must be made again.
int Plug_ReadWatch(int fd)
{
    alignas(inotify_event) char events[4096];
    int seen = 0;
    for (;;) {
        ssize_t n = read(fd, events, sizeof(events));
        if (n <= 0)
            return n < 0 && errno != EAGAIN && errno != EINTR ? -1 : seen;
        seen = 1;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                return -1;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Reads what the watch has seen since the last look, counting a change when
// it saw any, and closes a watch that no longer holds. A process made by
// fork from the one that made the watch shares its events (what one reads,
// the other misses), so there the watch counts as no longer holding.
// Whether a watch is in place.
bool Plug_LookAtWatch(pid_t self)
{
    int stale = -1;
    Sys_LockMutex(&plug_rulesetlock);
    if (plug_kept.watchfd >= 0) {
        int seen = plug_kept.watchpid == self ? Plug_ReadWatch(plug_kept.watchfd) : -1;
        if (seen != 0)
            plug_kept.changes++;
        if (seen < 0) {
            stale = plug_kept.watchfd;
            plug_kept.watchfd = -1;
        }
    }
    bool havewatch = plug_kept.watchfd >= 0;
    Sys_UnlockMutex(&plug_rulesetlock);
    if (stale >= 0)
        close(stale);
    return havewatch;
}

// Makes a watch where there is none. A ruleset kept from before had no
// watch, or another: it is dropped, so that this start builds anew and
// works out what the new watch covers.
void Plug_PutWatch(pid_t self)
{
    bool watched[std::size(plug_watchedfolders)];
    int watchfd = Plug_MakeWatch(watched), unwatched = -1;
    Sys_LockMutex(&plug_rulesetlock);
    if (plug_kept.watchfd < 0 && watchfd >= 0) {
        plug_kept.watchfd = watchfd;
        plug_kept.watchpid = self;
        plug_kept.watchserial++;
        memcpy(plug_kept.watched, watched, sizeof(watched));
        unwatched = plug_kept.fd;
        plug_kept.fd = -1;
        plug_kept.changes++;
        watchfd = -1;
    }
    Sys_UnlockMutex(&plug_rulesetlock);
    if (watchfd >= 0)
        close(watchfd);
    if (unwatched >= 0)
        close(unwatched);
}

// A descriptor of its own for the caller, above the standard three.
int Plug_CopyRuleset(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

int Plug_LandlockAbi(void)
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, ll_create_version);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

int Plug_RulesetHolds(int abi, unsigned int what)
{
    switch (what) {
    case PLUG_HOLDS_FILES:
        return abi > 0;
    case PLUG_HOLDS_UNIX_SOCKETS:
        return Plug_HandlesResolveUnix(abi);
    case PLUG_HOLDS_TCP_BIND:
        return abi >= 4;
    case PLUG_HOLDS_SIGNALS:
        return abi >= 6;
    case PLUG_HOLDS_TRUNCATE:
        return abi >= 3;
    default:
        return 0;
    }
}

int Plug_TakeRuleset(const plugrulesetfor_t *in, const char **why)
{
    pid_t self = getpid();
    // The watch is made before any path is looked at, so that a change
    // after the look is seen at a later start.
    if (!Plug_LookAtWatch(self) && plug_rulesetwatch)
        Plug_PutWatch(self);

    // Which paths of the kept key the watch still vouches for.
    rulesetkey_t kept{};
    bool trusted[plug_systemcount + plug_scriptcount] = {};
    bool watched[std::size(plug_watchedfolders)] = {};
    Sys_LockMutex(&plug_rulesetlock);
    unsigned int look = plug_kept.changes, serial = plug_kept.watchserial;
    bool havekept = plug_kept.fd >= 0;
    if (havekept && plug_kept.watchfd >= 0 && plug_kept.confirmed == look) {
        kept = plug_kept.key;
        memcpy(trusted, plug_kept.covered, sizeof(trusted));
    }
    if (plug_kept.watchfd >= 0)
        memcpy(watched, plug_kept.watched, sizeof(watched));
    Sys_UnlockMutex(&plug_rulesetlock);

    // Looked at with no lock held: a slow filesystem holds up only this start.
    int copy = -1;
    if (havekept) {
        rulesetkey_t now;
        Plug_CurrentKey(in, &kept, trusted, &now);
        Sys_LockMutex(&plug_rulesetlock);
        if (plug_kept.fd >= 0 && now == plug_kept.key) {
            copy = Plug_CopyRuleset(plug_kept.fd);
            // Every path was as the kept key says after the look at the
            // watch: from here on the watch vouches for the covered ones.
            if (plug_kept.changes == look)
                plug_kept.confirmed = look;
        }
        Sys_UnlockMutex(&plug_rulesetlock);
        if (copy >= 0)
            return copy;
    }

    rulesetkey_t built;
    bool covered[plug_systemcount + plug_scriptcount];
    int fd = Plug_BuildRuleset(in, watched, &built, covered, why);
    if (fd < 0)
        return -1;
    copy = Plug_CopyRuleset(fd);
    if (copy < 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    Sys_LockMutex(&plug_rulesetlock);
    int old = plug_kept.fd;
    plug_kept.fd = fd;
    plug_kept.key = built;
    // What the build found covered holds for the watch it was told of; a
    // watch made since (another start's) vouches for nothing of it.
    if (plug_kept.watchserial == serial)
        memcpy(plug_kept.covered, covered, sizeof(covered));
    else
        memset(plug_kept.covered, 0, sizeof(plug_kept.covered));
    // The build looked at every path after the look at the watch; a change
    // counted since then (by another start) leaves this unconfirmed.
    plug_kept.confirmed = look;
    plug_kept.builds++;
    Sys_UnlockMutex(&plug_rulesetlock);
    if (old >= 0)
        close(old);
    return copy;
}

void Plug_DropRuleset(void)
{
    Sys_LockMutex(&plug_rulesetlock);
    int fd = plug_kept.fd, watchfd = plug_kept.watchfd;
    plug_kept.fd = -1;
    plug_kept.watchfd = -1;
    plug_kept.changes++;
    Sys_UnlockMutex(&plug_rulesetlock);
    if (fd >= 0)
        close(fd);
    if (watchfd >= 0)
        close(watchfd);
}

int Plug_ReadOnlyRuleset(int abi, const char *const *paths, int count, const char **why)
{
    uint64_t handled = Plug_HandledRights(abi);
    landlockruleset_t attr = {handled, abi >= 4 ? ll_net_bind_tcp : 0,
                              abi >= 6 ? ll_scope_signal | ll_scope_abstract_unix : 0};
    int rulesetfd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
    if (rulesetfd < 0) {
        *why = strerror(errno);
        return -1;
    }
    bool ok = true;
    for (int i = 0; ok && i < count; i++) {
        pathid_t id;
        ok = Plug_AddPathRule(rulesetfd, pathrule_t{paths[i], ll_r}, handled, nullptr, &id, nullptr);
    }
    if (!ok) {
        *why = strerror(errno);
        close(rulesetfd);
        return -1;
    }
    return rulesetfd;
}

unsigned int Plug_RulesetBuilds(void)
{
    Sys_LockMutex(&plug_rulesetlock);
    unsigned int builds = plug_kept.builds;
    Sys_UnlockMutex(&plug_rulesetlock);
    return builds;
}
