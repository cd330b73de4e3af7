// Shared pieces of the plug-in core's tests: a temporary home directory with
// or without an installed engine, contexts that record their status changes,
// and waits that give up after a bound.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "plugin/plug_context.h"
#include "plugin/plug_runevents.h"
#include "script_server.h"
#include "test_support.h"

namespace kivtest {

// Points HOME at a fresh directory for the object's life, with
// XDG_STATE_HOME unset so that the state folder is the one below it (a
// developer's own never leaks in), and the engine download at a loopback
// port where nothing listens, so no test ever reaches beyond this machine by
// accident. The download phase's poll interval and the engine confinement
// mode are put back as well.
class EngineHome {
public:
    EngineHome();
    ~EngineHome();
    EngineHome(const EngineHome &) = delete;
    EngineHome &operator=(const EngineHome &) = delete;

    const std::string &home() const { return dir_.path(); }
    // The engine folder, which the engine may write, and what it holds.
    std::string kivdir() const { return dir_.path() + "/.kiv/"; }
    std::string installed() const { return kivdir() + "curtestgl"; }
    // The state folder (XDG_STATE_HOME unset), out of the engine's reach, and
    // what it holds.
    std::string statedir() const { return dir_.path() + "/.local/state/kivarena/"; }
    std::string pending() const { return statedir() + "pendingtestgl.tmp"; }
    std::string seal() const { return statedir() + "curtestgl.seal"; }
    std::string record() const { return statedir() + "pendingtestgl.resume"; }

    // Writes a program as the installed engine (mode 0755).
    void InstallEngine(const std::string &program);
    // Makes the engine folder and the state folder as a download does.
    void MakeFolders();
    // Writes a file as the pending engine with the given mode, making the
    // folders first.
    void WritePending(const std::string &data, int mode);

private:
    TempDir dir_;
    RefusingLoopbackPort refused_;
    std::string oldhome_;
    bool hadhome_ = false;
    std::string oldstate_;
    bool hadstate_ = false;
    std::string url_;
    const char *oldurl_;
    const char *oldsha_;
    double oldpoll_;
    int oldconfinement_;
};

// A context whose status changes are recorded; destroyed with the object.
class RecordingContext {
public:
    RecordingContext();
    ~RecordingContext();
    RecordingContext(const RecordingContext &) = delete;
    RecordingContext &operator=(const RecordingContext &) = delete;

    pluginctx_t *ctx() const { return ctx_; }
    void Destroy();
    // Every status text seen at a notification, in order.
    std::vector<std::string> Statuses();
    std::string Status();
    // Whether a notification ever showed this text.
    bool Saw(const std::string &text);
    int Notifications();
    bool Running() const;
    // Waits, bounded, until the context's runs that ended number `ended`
    // and none runs; what the page would hear of them in *runs.
    bool WaitForRunsEnded(unsigned int ended, plugrunevents_t *runs);

private:
    // Records the text under the context lock, which a browser's callback
    // must not take; tests of a start by script under that lock use a
    // context without it.
    static void OnStatus(void *self);
    pluginctx_t *ctx_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> statuses_;
};

// A shell-script engine for runs that need one to behave in a chosen way. It
// writes its process id to <dir>/pid, its arguments to <dir>/args and a
// listing of its open descriptors to <dir>/fds, then runs the body. The
// default body prints "status Started", records every input line in
// <dir>/input, prints the rest of any line "say TEXT" and exits on
// "quit force" or at the end of its input.
std::string ScriptEngine(const std::string &dir, const std::string &body = "");

// Counts the process's descriptors and threads when made; Check() reports
// any that are left over after a test has cleaned up.
class LeakCheck {
public:
    LeakCheck();
    void Check() const;

private:
    int fds_;
    int threads_;
};

// The lower-case hex SHA-256 of some bytes, as the build setting writes it.
std::string Sha256Hex(const std::string &data);
// A valid digest that nothing a test serves has: a build with it starts the
// engine download, where a build without one never does.
extern const char some_digest[65];

// Threads of this process.
int CountThreads();
// Whether a process id is a child of this process that has not been reaped.
bool IsUnreapedChild(int pid);

// Runs body in a forked child, in a private mount namespace with a tmpfs of
// its own mounted at dir (as root may), and returns what body returned:
// "skip" when no such namespace can be had, or a failure when the child did
// not exit by itself.
std::string OnTmpfsOfItsOwn(const std::string &dir, const std::function<std::string()> &body);

// Collects and closes an engine download left behind by a test.
void CollectEngineDownload();

// What the reference engine's probes (KIVENGINE_PROBE) reach for in a home
// folder, made there: a secret file, an ssh key and a listening UNIX socket
// standing for an agent or a bus (closed with the object). The browser's
// environment gets the secrets the engine must not see.
class ProbeTargets {
public:
    explicit ProbeTargets(const std::string &home);
    ~ProbeTargets();
    ProbeTargets(const ProbeTargets &) = delete;
    ProbeTargets &operator=(const ProbeTargets &) = delete;

private:
    int socket_ = -1;
};

// The probes the reference engine reports, in its order.
extern const char *const probe_names[16];
// The outcome of every probe found in a log, as the plug-in logs the
// engine's lines: name to true (allowed) or false (denied).
std::map<std::string, bool> ProbeOutcomes(const std::string &log);

}  // namespace kivtest
