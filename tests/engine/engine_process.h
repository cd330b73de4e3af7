// The real kivengine binary as a child on pipes, owned by the test: the
// destructor kills it (SIGKILL) if it still runs and always reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivtest {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kEngineWait = std::chrono::seconds(30);

class EngineProcess {
public:
    struct Options {
        std::vector<std::string> args;            // after entry 0
        std::map<std::string, std::string> env;   // set on top of ours
        std::string display;                      // DISPLAY; empty: unset (headless)
    };

    explicit EngineProcess(const Options &options);
    ~EngineProcess();
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Writes raw bytes to the engine's input; false once it stopped reading.
    bool Send(const std::string &bytes);
    void CloseInput();

    // The default waits are deadlines for a failure, not expected times: they
    // return as soon as the awaited output or exit comes, and are generous so
    // that a busy machine does not turn a slow reply into a failure.
    // The next output line (without "\n"), or nothing when none came in time
    // or the output ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kEngineWait);
    // Reads lines until one equals `want`; every line read is kept in lines().
    bool WaitForLine(const std::string &want, std::chrono::milliseconds timeout = kEngineWait);
    // Reads until the output ends; false when it did not end in time.
    bool ReadToEnd(std::chrono::milliseconds timeout = kEngineWait);
    // Reads whatever arrives within the time, at most `limit` bytes.
    std::size_t Drain(std::size_t limit, std::chrono::milliseconds timeout);

    bool output_ended() const { return eof_; }
    // Every byte read so far, and the complete lines among them.
    const std::string &output() const { return output_; }
    const std::vector<std::string> &lines() const { return lines_; }
    // What the engine wrote to standard error so far.
    std::string Errors() const;

    // The raw wait status once the engine has ended, nothing when it still
    // runs at the deadline.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = kEngineWait);
    void Signal(int sig);

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string errpath_;
    std::string output_;
    std::string pending_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::optional<int> status_;
};

// Expectation helpers for wait statuses.
bool ExitedWith(const std::optional<int> &status, int code);
bool KilledBy(const std::optional<int> &status, int sig);

}  // namespace kivtest
