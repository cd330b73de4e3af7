// --self-check: the engine runs a copy of itself the way the plug-in does
// (command line, pipes, first line "vid_recenter") and checks what it says.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_run.h"

extern char **environ;

namespace kiveng {

namespace {

// The two addresses differ so that the answer to connect cannot be mistaken for the answer to
// +join.
constexpr const char *kServer = "127.0.0.1:27500";
constexpr const char *kNextServer = "127.0.0.2:27501";
// Must not occur in other expected output, because Leaked searches whole lines for it.
constexpr const char *kPassword = "self-check-secret";

long NowMs()
{
    // The monotonic clock keeps deadlines right when the system time is changed. 1 s and 500000000
    // ns give 1500.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Call Start first, then Send and ReadLine as needed, then Finish. There is no destructor, so
// after a successful start only Finish closes the pipes and collects the process.
struct Child {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
    std::string buffered;
    bool eof = false;

    bool Start()
    {
        int in[2], out[2];
        // Close-on-exec removes the child's spare pipe ends, while the copies made by dup2 stay
        // open. Without it the child would hold the write end of its own input and never see that
        // input end.
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        // Everything the child needs is made before the fork.
        std::vector<std::string> env;
        // The copy must run without faults even when this process was given some. The 16
        // characters include the equals sign.
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "KIVENGINE_FAULT=", 16) != 0)
                env.emplace_back(*e);
        }
        std::vector<char *> envp;
        // These pointers lead into the strings of env, so env must not grow after this point.
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string server = kServer;
        char *argv[] = {const_cast<char *>("kivengine"), const_cast<char *>("-autoupdate"),
                        const_cast<char *>("-plugin"),   const_cast<char *>("+join"),
                        server.data(),                   const_cast<char *>("-quake"),
                        const_cast<char *>("-usehome"),  nullptr};
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execve("/proc/self/exe", argv, envp.data());
            // _exit skips the stdio flush; otherwise report text still buffered from the parent
            // could be printed twice.
            _exit(127);
        }
        // While this process held out[1], reading from the child would never reach the end.
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        if (pid < 0) {
            close(to);
            close(from);
            return false;
        }
        return true;
    }

    void Send(const std::string &text)
    {
        // A short write counts as a failure too. It is only printed here; the answer that then
        // fails to come is what Expect counts.
        if (to >= 0 && write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            printf("  write to the engine failed: %s\n", strerror(errno));
    }

    // The next line, or false when none came before the deadline or the end.
    bool ReadLine(long deadline, std::string *line)
    {
        for (;;) {
            // Buffered lines are served before the deadline and the end are looked at, so lines
            // from the last read are not lost. A last piece without a newline is never returned.
            std::size_t nl = buffered.find('\n');
            if (nl != std::string::npos) {
                *line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return true;
            }
            long left = deadline - NowMs();
            if (eof || left <= 0)
                return false;
            pollfd p = {from, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the clock decides.
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[1024];
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0)
                eof = true;
            else
                buffered.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for the exit; a child still there at the deadline is killed.
    int Finish(long deadline)
    {
        // The end of input gives an engine that missed the quit a second reason to leave.
        if (to >= 0)
            close(to);
        to = -1;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (NowMs() >= deadline) {
                kill(pid, SIGKILL);
                // This replaces status with the death by signal, so the later test for exit status
                // 0 fails as it should.
                waitpid(pid, &status, 0);
                break;
            }
            usleep(10 * 1000);
        }
        close(from);
        pid = -1;
        return status;
    }
};

class Checker {
public:
    explicit Checker(Child &child) : child_(child) {}

    // Reads lines until `want` arrives, keeping everything in `seen_`.
    void Expect(const std::string &want, const char *what)
    {
        // The 10 seconds cover the whole wait, not each line.
        long deadline = NowMs() + 10000;
        std::string line;
        // Other lines in between are skipped, but expected lines must come in the order they are
        // asked for, since a line once read is not looked at again.
        while (child_.ReadLine(deadline, &line)) {
            seen_.push_back(line);
            if (line == want) {
                printf("  ok    %-34s %s\n", what, want.c_str());
                return;
            }
        }
        printf("  FAIL  %-34s no \"%s\"\n", what, want.c_str());
        failures_++;
    }

    void Check(bool ok, const char *what)
    {
        printf("  %s  %s\n", ok ? "ok  " : "FAIL", what);
        if (!ok)
            failures_++;
    }

    void ReadToEnd()
    {
        // Run before Leaked so that the search also covers what the engine says after the last
        // Expect.
        long deadline = NowMs() + 10000;
        std::string line;
        while (child_.ReadLine(deadline, &line))
            seen_.push_back(line);
    }

    bool Leaked(const char *secret) const
    {
        for (const std::string &line : seen_) {
            if (line.find(secret) != std::string::npos)
                return true;
        }
        return false;
    }

    int failures() const { return failures_; }

private:
    Child &child_;
    std::vector<std::string> seen_;
    int failures_ = 0;
};

}  // namespace

int Eng_SelfCheck()
{
    // Otherwise writing to an engine that has died would end this process before it could report
    // the failure.
    signal(SIGPIPE, SIG_IGN);
    const char *display = getenv("DISPLAY");
    bool shown = display && *display;
    printf("kivengine self-check: running a copy of the engine on pipes%s\n",
           shown ? " (its window opens for a moment)" : ", headless");

    Child child;
    if (!child.Start()) {
        printf("  FAIL  could not start the engine: %s\n", strerror(errno));
        return 1;
    }
    Checker check(child);
    check.Expect("status Starting", "start line");
    // The engine holds back its +join command until the first vid_recenter, so the checks for it
    // have to follow this.
    child.Send("vid_recenter 40 40 480 240 (nil)\n");
    check.Expect("status Ready", "window (null handle) or headless");
    check.Expect(std::string("status Connecting to ") + kServer, "+join start command");
    check.Expect(std::string("curserver ") + kServer, "server reported");

    child.Send("name \"Self Check\"\n");
    child.Send(std::string("password \"") + kPassword + "\"\n");
    // Two commands in one write also test that the engine splits its input at newlines.
    child.Send("name\npassword\n");
    check.Expect("\"name\" is \"Self Check\"", "player name kept");
    check.Expect("\"password\" is set", "password kept");

    child.Send(std::string("connect \"") + kNextServer + "\"\n");
    check.Expect(std::string("status Connecting to ") + kNextServer, "connect command");
    check.Expect(std::string("curserver ") + kNextServer, "new server reported");

    if (shown)
        sleep(2);  // long enough for a person to see the window
    child.Send("quit force\n");
    check.ReadToEnd();
    // The 5 seconds start after the output has ended or ReadToEnd has given up, so the two waits
    // add up to 15 at most.
    int status = child.Finish(NowMs() + 5000);
    check.Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "exited with status 0 after \"quit force\"");
    check.Check(!check.Leaked(kPassword), "the password never appeared in the output");

    if (check.failures()) {
        printf("self-check FAILED (%d problems)\n", check.failures());
        return 1;
    }
    printf("self-check passed\n");
    return 0;
}

}  // namespace kiveng
