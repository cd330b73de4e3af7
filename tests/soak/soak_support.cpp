#include "soak_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace {

// The plug-in's engine URL names a fixed port: run as root, this program
// takes a network of its own, so another suite on this machine cannot hold
// that port (otherwise the tests take turns through a CTest lock).
[[maybe_unused]] const bool kPrivateNetwork = kivtest::EnterPrivateNetwork();

}  // namespace

namespace kivsoak {

double SoakSeconds(double fallback)
{
    const char *text = getenv("KIV_SOAK_SECONDS");
    // Text that is no number reads as 0, so unset, "abc", "0" and negative values all end in the
    // fallback.
    double seconds = text ? atof(text) : 0;
    return seconds > 0 ? seconds : fallback;
}

unsigned SoakSeed()
{
    // Initialised once, on the first call, so the printed seed is the one every later caller gets.
    static unsigned seed = [] {
        const char *text = getenv("KIV_SOAK_SEED");
        // Base 0 also accepts hex: "0x10" gives 16. Text that is no number gives seed 0, not the
        // clock.
        unsigned s = text ? static_cast<unsigned>(strtoul(text, nullptr, 0))
                          : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        printf("soak seed %u (KIV_SOAK_SEED=%u repeats this run)\n", s, s);
        return s;
    }();
    return seed;
}

namespace {

// A file that cannot be opened, such as that of a process just gone, yields an empty string.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns -1 for a folder that cannot be opened, to tell it from an empty one (0).
int CountEntries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

}  // namespace

ProcessStats StatsOf(pid_t pid)
{
    ProcessStats stats;
    std::string base = "/proc/" + std::to_string(pid);
    stats.fds = CountEntries(base + "/fd");
    if (DIR *d = opendir((base + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
            target[n > 0 ? n : 0] = 0;
            if (!strcmp(target, "anon_inode:[landlock-ruleset]") || !strcmp(target, "anon_inode:inotify"))
                stats.keptfds++;
        }
        closedir(d);
    }
    // A live fetch helper is held by its control socket and its pidfd.
    for (const Child &c : ChildrenOf(pid))
        stats.keptfds += c.helper && c.state != 'Z' ? 2 : 0;
    stats.threads = CountEntries(base + "/task");
    std::string status = Slurp(base + "/status");
    size_t at = status.find("\nVmRSS:");
    if (at != std::string::npos)
        stats.rsskb = atol(status.c_str() + at + 7);
    return stats;
}

std::vector<Child> ChildrenOf(pid_t pid)
{
    std::vector<Child> children;
    DIR *proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent *e = readdir(proc)) {
        pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        char state = stat[close + 2];
        pid_t parent = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
        size_t open = stat.find('(');
        bool helper = open != std::string::npos && stat.compare(open, close - open + 1, "(kivfetch)") == 0;
        if (parent == pid)
            children.push_back({p, state, helper});
    }
    closedir(proc);
    return children;
}

std::vector<std::string> SanitizerReports(const std::string &log)
{
    static const char *const marks[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "ThreadSanitizer:",
        "runtime error:",          "UndefinedBehaviorSanitizer",
    };
    std::vector<std::string> reports;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        for (const char *mark : marks)
            if (line.find(mark) != std::string::npos) {
                // One entry per line, even if several marks match: "WARNING: ThreadSanitizer: data
                // race" holds two of them.
                reports.push_back(line);
                break;
            }
    return reports;
}

std::string ScriptQuote(const std::string &bytes)
{
    std::string out = "\"";
    // Unsigned, so that byte 0xff prints as \xff rather than sign-extended. A newline becomes
    // \x0a, which keeps the command on one line.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const std::vector<std::pair<std::string, std::string>> &HostileValues()
{
    // The value with the NUL needs its explicit length, 12, or it would end after "before".
    static const std::vector<std::pair<std::string, std::string>> values = {
        {"double quote", "a\"b"},
        {"quote breaking out", "x\" +exec evil \""},
        {"semicolon", "a;quit"},
        {"dollar", "$rcon_password"},
        {"newline", "a\nquit force"},
        {"carriage return", "a\rquit"},
        {"leading dash", "-exec evil.cfg"},
        {"leading plus", "+exec evil.cfg"},
        {"blanks then dash", "   -dedicated"},
        {"tab inside", "a\tb"},
        {"64 KiB", std::string(65536, 'k')},
        {"invalid UTF-8", "\xff\xfe\xc3(\x80"},
        {"embedded NUL", std::string("before\0after", 12)},
        {"backslash", "a\\\"b"},
        {"only blanks", "   "},
    };
    return values;
}

kivtest::Script EngineReply(const std::string &body, int pieces, int pausems)
{
    kivtest::Script script;
    script.push_back({kivtest::Head("200 OK", "Content-Type: application/octet-stream\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n"),
                      0});
    // The added 1 keeps the step above zero and the count within pieces: 1000 bytes in 10 give
    // nine of 101 and one of 91. An empty body sends the head alone.
    size_t piece = body.size() / static_cast<size_t>(pieces > 0 ? pieces : 1) + 1;
    for (size_t at = 0; at < body.size(); at += piece)
        script.push_back({body.substr(at, piece), pausems});
    return script;
}

Timed SendTimed(kivtest::HostProcess &host, const std::string &command, int timeoutms)
{
    auto start = std::chrono::steady_clock::now();
    Timed t;
    t.reply = host.Send(command, timeoutms);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// Unlike the soak test's own Send, this exempts no command: a "sleep" counts in full towards the
// limit and the longest hold.
std::string BlockWatch::operator()(const std::string &command)
{
    Timed t = SendTimed(host_, command);
    longest_ = std::max(longest_, t.seconds);
    EXPECT_LT(t.seconds, kMaxBlockSeconds) << command;
    return t.reply;
}

void Report(const std::string &key, const std::string &value)
{
    printf("figure: %s %s\n", key.c_str(), value.c_str());
    const char *path = getenv("KIV_SOAK_REPORT");
    if (!path)
        return;
    // Appending keeps the figures of earlier tests and runs. If the file cannot be opened, the
    // printed line is all that remains.
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    fprintf(f, "%s %s\n", key.c_str(), value.c_str());
    fclose(f);
}

void InstallEngine(const std::string &home, const std::string &program)
{
    std::string dir = home + "/.kiv";
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/curtestgl";
    // An engine installed before has mode 0500, which an ordinary owner cannot open for writing.
    // Removing it also leaves a still running engine its old file.
    unlink(path.c_str());
    kivtest::WriteFile(path, program);
    chmod(path.c_str(), 0500);
}

bool AnyExecutableIn(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        std::string path = dir + "/" + e->d_name;
        // lstat judges a symbolic link itself, and Linux gives links mode 0777, so any link counts
        // as executable, as does a subfolder with a search bit.
        if (lstat(path.c_str(), &st) == 0 && (st.st_mode & 0111))
            found = true;
        // The pending file counts by its name, whatever its mode.
        if (std::string(e->d_name) == "pendingtestgl.tmp")
            found = true;
    }
    closedir(d);
    return found;
}

}  // namespace kivsoak
