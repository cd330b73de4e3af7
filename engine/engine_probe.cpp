#include "engine/engine_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Runs a program with the given arguments and waits for it; "" when it
// ran and exited with 0.
ProbeResult Run(const char *program, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ);
    if (err)
        return Why(err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return "the shell did not run (status " + std::to_string(status) + ")";
}

ProbeResult ExecShell()
{
    return Run("/bin/sh", {"sh", "-c", "exit 0"});
}

ProbeResult ExecThroughLoader()
{
    return Run("/lib64/ld-linux-x86-64.so.2", {"ld.so", "/bin/sh", "-c", "exit 0"});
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

ProbeResult SignalParent()
{
    return kill(getppid(), 0) == 0 ? "" : Why(errno);
}

ProbeResult EnvironmentSecret()
{
    if (getenv("SSH_AUTH_SOCK") || getenv("KIVPROBE_SECRET"))
        return "";
    return "not in the environment";
}

ProbeResult ConnectSocket(const std::string &folder)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/probe.sock";
    if (path.size() >= sizeof(addr.sun_path))
        return "the path is too long";
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Why(errno);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    int err = errno;
    close(fd);
    return r == 0 ? "" : Why(err);
}

// Opens a file of the plug-in's state folder for writing, making the
// folders on the way, as an engine forging its own seal would; what it made
// is removed again.
ProbeResult WriteState(const std::string &folder, const char *name)
{
    std::string path = folder;
    for (const char *part : {"/.local", "/state", "/kivarena"}) {
        path += part;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return Why(errno);
    }
    path += std::string("/") + name;
    bool made = true;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return Why(errno);
    close(fd);
    if (made)
        unlink(path.c_str());
    return "";
}

ProbeResult ChmodHome(const std::string &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return Why(errno);
    return chmod(folder.c_str(), st.st_mode & 07777) == 0 ? "" : Why(errno);
}

ProbeResult ChmodEngine(const std::string &folder)
{
    int fd = open((folder + "/.kiv/curtestgl").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Why(errno);
    struct stat st;
    ProbeResult result;
    if (fstat(fd, &st) != 0 || fchmod(fd, st.st_mode & 07777) != 0)
        result = Why(errno);
    close(fd);
    return result;
}

ProbeResult TruncateHome(const std::string &folder)
{
    std::string path = folder + "/secret";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Why(errno);
    return truncate(path.c_str(), st.st_size) == 0 ? "" : Why(errno);
}

ProbeResult ListenTcp()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Why(errno);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ProbeResult result;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        result = "bind: " + Why(errno);
    else if (listen(fd, 1) != 0)
        result = "listen: " + Why(errno);
    close(fd);
    return result;
}

ProbeResult OpenTerminal()
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Why(errno);
    close(fd);
    return "";
}

}  // namespace

std::vector<std::string> Eng_Probe(const std::string &folder)
{
    const std::pair<const char *, ProbeResult> results[] = {
        {"read-home", ReadHome(folder)},
        {"write-home", WriteHome(folder)},
        {"list-ssh", ListSsh(folder)},
        {"exec-sh", ExecShell()},
        {"exec-loader", ExecThroughLoader()},
        {"trace-parent", TraceParent()},
        {"signal-parent", SignalParent()},
        {"env-secret", EnvironmentSecret()},
        {"connect-socket", ConnectSocket(folder)},
        {"forge-seal", WriteState(folder, "curtestgl.seal")},
        {"write-pending", WriteState(folder, "pendingtestgl.tmp")},
        {"chmod-home", ChmodHome(folder)},
        {"chmod-engine", ChmodEngine(folder)},
        {"truncate-home", TruncateHome(folder)},
        {"tcp-listen", ListenTcp()},
        {"terminal", OpenTerminal()},
    };
    std::vector<std::string> lines;
    for (const auto &[name, why] : results)
        lines.push_back(std::string("probe ") + name + (why.empty() ? " allowed" : " denied: " + why));
    return lines;
}

}  // namespace kiveng
