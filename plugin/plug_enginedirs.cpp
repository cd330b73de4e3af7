// Where the engine's files live, and whether the folders that hold them may
// be trusted.
//
// The engine folder, "$HOME/.kiv/", holds the installed engine
// ("curtestgl"). The engine runs confined to it but may read and write there
// (its settings and downloads), so nothing that decides whether the engine is
// trusted may live there: the seal, the download being written and the
// record that resumes a broken download live in the state folder,
// "$XDG_STATE_HOME/kivarena/" (only an absolute XDG_STATE_HOME counts, as the
// XDG rule says; else "$HOME/.local/state/kivarena/"). A state folder within
// the engine folder is refused, as the engine could write it: the opened
// state folder is walked up by ".." to the root, and each folder met is
// compared with the engine folder by device and inode.
//
// Each folder is opened, and judged by what was opened, never by a path that
// another user could swap between a check and its use: whoever may write to
// the folder that holds it (a group-writable home) could put a link or a
// directory of theirs there at any moment. A link at the folder's own name is
// followed only when it is ours (the user's own choice); either way the
// directory reached must be ours and writable by nobody else. Without HOME
// there is neither folder: the working directory of a browser is no place to
// install or run a program from.
#include "plugin/plug_enginedirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/con_log.h"
#include "sys/q_string.h"

namespace {

// Splits the folder part of a path into its parent and its own name
// ("/h/.kiv/curtestgl" and "/h/.kiv/" both give "/h" and ".kiv").
bool Plug_SplitFolder(const char *path, char *parent, size_t parentsize, const char **leaf)
{
    Q_strncpyz(parent, path, static_cast<int>(parentsize));
    char *slash = strrchr(parent, '/');
    if (!slash)
        return false;
    *slash = 0;  // drops the file name, if any
    while (slash > parent && slash[-1] == '/')
        *--slash = 0;
    slash = strrchr(parent, '/');
    if (!slash || !slash[1])
        return false;
    *slash = 0;
    *leaf = slash + 1;
    if (!parent[0])
        Q_strncpyz(parent, "/", static_cast<int>(parentsize));
    return true;
}

bool Plug_SameInode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The deepest folder tree walked before giving up on telling.
constexpr int PLUG_MAX_FOLDER_DEPTH = 4096;

}  // namespace

int Update_GetHomeDirectory(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    const char *home = getenv("HOME");
    Q_strncpyz(buffer, home ? home : ".", size);
    int len = static_cast<int>(strlen(buffer));
    Q_strncpyz(buffer + len, "/.kiv/", size - len);
    buffer[size - 1] = 0;
    return home != nullptr;
}

int Plug_GetStateDirectory(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    if (!Plug_HomeIsSet())
        return 0;
    const char *base = getenv("XDG_STATE_HOME");
    const char *tail = "/kivarena/";
    if (!base || base[0] != '/') {
        base = getenv("HOME");
        tail = "/.local/state/kivarena/";
    }
    size_t len = strlen(base);
    while (len > 1 && base[len - 1] == '/')
        len--;
    if (len == 1)
        len = 0;  // the root itself: "/kivarena/", not "//kivarena/"
    if (len + strlen(tail) + 1 > static_cast<size_t>(size))
        return 0;
    memcpy(buffer, base, len);
    Q_strncpyz(buffer + len, tail, size - static_cast<int>(len));
    return 1;
}

int Plug_HomeIsSet(void)
{
    const char *home = getenv("HOME");
    return home && home[0];
}

const char *Plug_Untrusted(const struct stat &st)
{
    if (st.st_uid != geteuid())
        return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by others";
    return nullptr;
}

void Plug_MakeDirectories(char *path)
{
    for (char *c = path + 1; *c; c++) {
        if (*c != '/' && *c != '\\')
            continue;
        *c = 0;
        mkdir(path, 0700);
        *c = '/';
    }
}

int Plug_OpenFolderOf(const char *path, const char *what, int *missing)
{
    *missing = 0;
    if (!Plug_HomeIsSet()) {
        Con_Printf("HOME is not set: no engine is installed or run\n");
        return -1;
    }
    char parent[1024];
    const char *leaf = nullptr;
    if (!Plug_SplitFolder(path, parent, sizeof(parent), &leaf))
        return -1;
    int parentfd = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parentfd < 0) {
        *missing = errno == ENOENT;
        return -1;
    }
    struct stat st;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    const char *why = nullptr;
    if (fstatat(parentfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *missing = errno == ENOENT;
        close(parentfd);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != geteuid())
            why = "a link owned by another user";
        flags &= ~O_NOFOLLOW;  // our own link: where it leads is judged below
    }
    int fd = -1;
    if (!why) {
        fd = openat(parentfd, leaf, flags);
        if (fd < 0 && errno == ENOENT)
            *missing = 1;
        else if (fd < 0)
            why = errno == ENOTDIR || errno == ELOOP ? "not a directory" : strerror(errno);
        else if (fstat(fd, &st) != 0)
            why = strerror(errno);
        else
            why = S_ISDIR(st.st_mode) ? Plug_Untrusted(st) : "not a directory";
    }
    close(parentfd);
    if (!why)
        return fd;
    if (fd >= 0)
        close(fd);
    Con_Printf("%s %s/%s is not safe (%s); not using it\n", what, parent, leaf, why);
    return -1;
}

int Plug_OpenEngineDirectory(int create, int *missing)
{
    char path[1024];
    Update_GetHomeDirectory(path, sizeof(path));
    // Without HOME nothing is made under the working directory; opening the
    // folder logs why.
    if (create && Plug_HomeIsSet())
        Plug_MakeDirectories(path);
    return Plug_OpenFolderOf(path, "Engine directory", missing);
}

int Plug_OpenStateDirectory(int enginedirfd, int create, int *missing)
{
    *missing = 0;
    char path[1024];
    if (!Plug_GetStateDirectory(path, sizeof(path))) {
        if (Plug_HomeIsSet())
            Con_Printf("The state directory's path is too long; not using it\n");
        return -1;
    }
    if (create)
        Plug_MakeDirectories(path);
    int fd = Plug_OpenFolderOf(path, "State directory", missing);
    if (fd < 0 || enginedirfd < 0 || Plug_StateDirectoryApart(fd, enginedirfd))
        return fd;
    close(fd);
    return -1;
}

int Plug_StateDirectoryApart(int statefd, int enginedirfd)
{
    int within = Plug_DirectoryWithin(statefd, enginedirfd);
    const char *what = "the engine directory";
    // The one other folder a confined engine may write (its rules give it
    // /dev/shm, for shared memory): an XDG_STATE_HOME pointed there is no
    // place for the seal either.
    if (within == 0) {
        int shmfd = open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (shmfd >= 0) {
            within = Plug_DirectoryWithin(statefd, shmfd) > 0 ? 1 : 0;
            close(shmfd);
            what = "/dev/shm";
        }
    }
    if (within == 0)
        return 1;
    char path[1024];
    Plug_GetStateDirectory(path, sizeof(path));
    Con_Printf("State directory %s %s %s, which the engine may write; not using it\n", path,
               within > 0 ? "lies within" : "cannot be told apart from", what);
    return 0;
}

int Plug_DirectoryWithin(int dirfd, int outerfd)
{
    struct stat outer;
    struct stat at;
    if (fstat(outerfd, &outer) != 0)
        return -1;
    int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    int within = -1;
    for (int depth = 0; fd >= 0 && depth < PLUG_MAX_FOLDER_DEPTH; depth++) {
        if (fstat(fd, &at) != 0)
            break;
        if (Plug_SameInode(at, outer)) {
            within = 1;
            break;
        }
        int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat parent;
        if (up < 0 || fstat(up, &parent) != 0) {
            if (up >= 0)
                close(up);
            break;
        }
        close(fd);
        fd = up;
        if (Plug_SameInode(parent, at)) {
            within = 0;  // the root is its own parent
            break;
        }
    }
    if (fd >= 0)
        close(fd);
    return within;
}

int Plug_SameMount(int dirfd, int otherfd)
{
    struct statx a;
    struct statx b;
    if (statx(dirfd, "", AT_EMPTY_PATH, STATX_MNT_ID, &a) == 0 &&
        statx(otherfd, "", AT_EMPTY_PATH, STATX_MNT_ID, &b) == 0 && (a.stx_mask & STATX_MNT_ID) &&
        (b.stx_mask & STATX_MNT_ID))
        return a.stx_mnt_id == b.stx_mnt_id;
    // A kernel that does not tell the mount: two file systems differ in
    // their devices at least.
    struct stat sa;
    struct stat sb;
    return fstat(dirfd, &sa) == 0 && fstat(otherfd, &sb) == 0 && sa.st_dev == sb.st_dev;
}
