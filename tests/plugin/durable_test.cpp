// A browser killed dead at every step of an engine install, an update, a
// resumed download, the keeping of a broken one and an install across file
// systems, each in its own round, then started again: every round ends with
// no engine or a verified one running, and an update's old engine stays in
// place until its replacement is verified.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "durable_browser.h"
#include "plugin/plug_engineresume.h"
#include "plugin/plug_engineseal.h"
#include "plugin_fixture.h"

namespace {

using kivtest::BrowserOutcome;
using kivtest::BrowserRound;
using kivtest::RangeServer;
using kivtest::ReadFile;
using kivtest::Sha256Hex;
using kivtest::WriteFile;

// The named steps of an install, in their order: verified, file flushed,
// renamed into place, engine folder flushed, the seal's data written and
// flushed, the seal renamed into place, sealed.
const std::vector<std::string> install_steps = {"engine-verified",  "engine-flushed",  "engine-renamed",
                                                "engine-folder-synced", "durable-written", "durable-renamed",
                                                "engine-sealed"};

enum Start { FRESH, OLD_ENGINE, KEPT_PART, CUT_DOWNLOAD };

struct Scenario {
    const char *name;
    Start start;
    std::vector<std::string> steps;
};

const Scenario scenarios[] = {
    {"first install", FRESH, install_steps},
    {"update of an engine of another digest", OLD_ENGINE, install_steps},
    {"a kept download resumed", KEPT_PART, install_steps},
    // The first durable write of a broken download is its resume record.
    {"a broken download kept", CUT_DOWNLOAD, {"durable-written", "durable-renamed"}},
};

struct Paths {
    std::string home, statehome;
    std::string kivdir() const { return home + "/.kiv"; }
    std::string installed() const { return kivdir() + "/curtestgl"; }
    std::string statedir() const
    {
        return statehome.empty() ? home + "/.local/state/kivarena" : statehome + "/kivarena";
    }
};

void MakeFolders(const Paths &p)
{
    mkdir(p.kivdir().c_str(), 0700);
    if (p.statehome.empty()) {
        mkdir((p.home + "/.local").c_str(), 0700);
        mkdir((p.home + "/.local/state").c_str(), 0700);
    }
    mkdir(p.statedir().c_str(), 0700);
}

// The state a round starts from, as an earlier browser left it.
void Prepare(const Paths &p, Start start, const std::string &engine, const std::string &old, const std::string &url,
             const std::string &digest)
{
    MakeFolders(p);
    if (start == OLD_ENGINE) {
        // Installed and sealed by a plug-in built for the old engine.
        WriteFile(p.installed(), old);
        chmod(p.installed().c_str(), 0500);
        int statefd = open(p.statedir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (statefd >= 0 && stat(p.installed().c_str(), &st) == 0)
            Plug_SealEngine(statefd, st, Sha256Hex(old).c_str());
        if (statefd >= 0)
            close(statefd);
    }
    if (start == KEPT_PART) {
        WriteFile(p.statedir() + "/pendingtestgl.tmp", engine.substr(0, engine.size() / 2));
        chmod((p.statedir() + "/pendingtestgl.tmp").c_str(), 0600);
        char record[PLUG_RESUME_RECORD_MAX];
        ASSERT_TRUE(Plug_ResumeRecordText(url.c_str(), digest.c_str(), "\"v1\"", record, sizeof(record)));
        WriteFile(p.statedir() + "/pendingtestgl.resume", record);
        chmod((p.statedir() + "/pendingtestgl.resume").c_str(), 0600);
    }
}

// Every round of every scenario under the given state folder's base (empty:
// below HOME); returns what failed.
std::string RunRounds(const std::vector<Scenario> &list, const std::string &statebase)
{
    std::string failures;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok)
            failures += what + "\n";
    };
    std::string engine = ReadFile(KIVENGINE_PATH);
    std::string old = engine + "an older build";  // runs as well, with another digest
    std::string digest = Sha256Hex(engine);
    for (const Scenario &s : list) {
        for (const std::string &step : s.steps) {
            std::string round = std::string(s.name) + ", killed at " + step + ": ";
            kivtest::TempDir dir;
            Paths p = {dir.path(), statebase.empty() ? "" : statebase + "/" + std::to_string(failures.size()) + step};
            if (!p.statehome.empty())
                mkdir(p.statehome.c_str(), 0700);
            RangeServer server(engine, s.start == CUT_DOWNLOAD ? engine.size() / 3 : std::string::npos);
            Prepare(p, s.start, engine, old, server.url(), digest);

            BrowserOutcome first = kivtest::RunBrowser({p.home, p.statehome, server.url(), digest, step, {}});
            check(first.killed, round + "the browser was not killed there (the step was not reached):\n" + first.log);
            check(first.ran.empty() || first.ran == digest, round + "an engine that is not the verified one ran");
            std::string left = ReadFile(p.installed());
            bool present = access(p.installed().c_str(), F_OK) == 0;
            if (s.start == OLD_ENGINE)
                check(left == old || left == engine, round + "the old engine was lost before its replacement was in place");
            else
                check(!present || left == engine, round + "something else than the verified engine is installed");

            BrowserOutcome again = kivtest::RunBrowser({p.home, p.statehome, server.url(), digest, "", {}});
            check(again.exited && again.exitcode == 0, round + "the browser started again did not end well:\n" + again.log);
            check(again.ran == digest, round + "the start after the crash did not run the verified engine:\n" + again.log);
            check(ReadFile(p.installed()) == engine, round + "the engine is not installed after the start again");
            check(access((p.statedir() + "/curtestgl.seal").c_str(), F_OK) == 0, round + "not sealed after the start again");
        }
    }
    return failures;
}

TEST(CrashRoundsTest, EveryStepOfAnInstallAndAnUpdateSurvivesAKill)
{
    std::vector<Scenario> list(std::begin(scenarios), std::end(scenarios));
    EXPECT_EQ(RunRounds(list, ""), "");
}

// The state folder on a tmpfs of its own, in a private mount namespace of a
// forked child (as root may): the install is a flushed copy linked in.
TEST(CrashRoundsTest, EveryStepOfAnInstallAcrossFileSystemsSurvivesAKill)
{
    kivtest::TempDir base;
    std::string statebase = base.file("statefs");
    mkdir(statebase.c_str(), 0700);
    std::string failures = kivtest::OnTmpfsOfItsOwn(
        statebase, [&] { return RunRounds({{"install across file systems", FRESH, install_steps}}, statebase); });
    if (failures == "skip")
        GTEST_SKIP() << "no private mount namespace with a tmpfs to be had here";
    EXPECT_EQ(failures, "");
}

}  // namespace
