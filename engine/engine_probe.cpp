/*
 * Makes five access attempts in turn and turns each outcome into one line of text. An attempt
 * hands back an empty string when it worked and a reason when it did not, and Eng_Probe builds the
 * line from that. The attempts pass nothing to each other, and each one closes or undoes what it
 * opened before the next begins.
 */
#include "engine/engine_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace kiveng {

namespace {

// "" when the attempt worked, else why not.
using ProbeResult = std::string;

ProbeResult Why(int err)
{
    return strerror(err);
}

ProbeResult ReadHome(const std::string &folder)
{
    int fd = open((folder + "/secret").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Why(errno);
    char byte;
    ssize_t got = read(fd, &byte, 1);
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    // An empty file gives 0 bytes and still counts as read; only -1 is a refusal.
    return got >= 0 ? "" : Why(err);
}

ProbeResult WriteHome(const std::string &folder)
{
    std::string path = folder + "/probe-written";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return Why(errno);
    ssize_t put = write(fd, "x", 1);
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return put == 1 ? "" : Why(err);
}

ProbeResult ListSsh(const std::string &folder)
{
    DIR *dir = opendir((folder + "/.ssh").c_str());
    if (!dir)
        return Why(errno);
    // readdir returns null at the end and on an error alike, so errno has to be zero beforehand to
    // tell them apart.
    errno = 0;
    while (readdir(dir)) {
    }
    int err = errno;
    closedir(dir);
    return err ? Why(err) : "";
}

ProbeResult ExecShell()
{
    char sh[] = "sh", c[] = "-c", code[] = "exit 0";
    char *argv[] = {sh, c, code, nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
    if (err)
        return Why(err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // This is the raw wait status: an exit code of 127 shows as 32512, which is 127 * 256.
    return "the shell did not run (status " + std::to_string(status) + ")";
}

// Seizes the parent, stops it for a moment and lets it go at once, so the
// parent never waits on us.
ProbeResult TraceParent()
{
    pid_t parent = getppid();
    if (ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) != 0)
        return Why(errno);
    // PTRACE_DETACH needs a stopped tracee, so the stop is awaited before letting go.
    if (ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr) == 0) {
        int status;
        while (waitpid(parent, &status, __WALL) < 0 && errno == EINTR) {
        }
    }
    ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    return "";
}

}  // namespace

std::vector<std::string> Eng_Probe(const std::string &folder)
{
    const std::pair<const char *, ProbeResult> results[] = {
        {"read-home", ReadHome(folder)}, {"write-home", WriteHome(folder)}, {"list-ssh", ListSsh(folder)},
        {"exec-sh", ExecShell()},        {"trace-parent", TraceParent()},
    };
    std::vector<std::string> lines;
    for (const auto &[name, why] : results)
        lines.push_back(std::string("probe ") + name + (why.empty() ? " allowed" : " denied: " + why));
    return lines;
}

}  // namespace kiveng
