// Shared parts of the soak, fault and abuse campaign: what the campaign
// watches of the host process from outside (its descriptors, threads,
// memory and children), the sanitizers' reports in its log, pages, hostile
// values and the campaign's figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host_process.h"
#include "script_server.h"
#include "test_support.h"

namespace kivsoak {

// Seconds the campaign may run, from KIV_SOAK_SECONDS (default: fallback).
double SoakSeconds(double fallback);
// The random seed, from KIV_SOAK_SEED or the clock; printed so a run can be
// repeated.
unsigned SoakSeed();

struct ProcessStats {
    int fds = -1;
    // Of those, what the core keeps as long as the plug-in is loaded: the
    // Landlock ruleset and the watch on the system's folders, for confined
    // engine starts, and the fetch helper's control socket and pidfd while it
    // runs.
    int keptfds = 0;
    int threads = -1;
    long rsskb = -1;
};
ProcessStats StatsOf(pid_t pid);

struct Child {
    pid_t pid;
    char state;  // as in /proc/PID/stat: R, S, Z, ...
    bool helper;  // the fetch helper, kept while the plug-in is loaded
};
// The processes whose parent is pid.
std::vector<Child> ChildrenOf(pid_t pid);
// Processes running the program at the path.
using kivtest::ProcessesOf;

// Lines of a log that are sanitizer reports (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer).
std::vector<std::string> SanitizerReports(const std::string &log);

// A quoted text for kivhost's command language (\" \\ \n \xNN escapes), so
// any bytes survive the trip.
std::string ScriptQuote(const std::string &bytes);

// The hostile values of the abuse cases, by name.
const std::vector<std::pair<std::string, std::string>> &HostileValues();

// The engine download as a loopback server on the plug-in's compiled-in
// port: the head at once, then the body in pieces with pauses.
kivtest::Script EngineReply(const std::string &body, int pieces, int pausems);

// A command timed on the host's side of the pipe: the round trip of one
// command is how long the browser's thread was busy with it.
struct Timed {
    std::string reply;
    double seconds;
};
Timed SendTimed(kivtest::HostProcess &host, const std::string &command, int timeoutms = 15000);

// The longest a single call may hold the browser's thread.
constexpr double kMaxBlockSeconds = 3.5;

// Sends commands to a host, expecting each to hold the browser's thread less
// than kMaxBlockSeconds, and keeps the longest hold for the report.
class BlockWatch {
public:
    explicit BlockWatch(kivtest::HostProcess &host) : host_(host) {}
    std::string operator()(const std::string &command);
    double longest() const { return longest_; }

private:
    kivtest::HostProcess &host_;
    double longest_ = 0;
};

// Figures the campaign writes for the report: one "key value" line each,
// appended to the file named by KIV_SOAK_REPORT (when set).
void Report(const std::string &key, const std::string &value);

// Installs a program as the engine in HOME/.kiv/curtestgl, mode 0500.
void InstallEngine(const std::string &home, const std::string &program);
// Whether the engine directory or the state directory holds an executable
// file, or the pending file.
bool AnyExecutableIn(const std::string &dir);

}  // namespace kivsoak
