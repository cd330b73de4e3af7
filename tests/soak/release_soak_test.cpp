// Signed releases in rounds, in the core: between rounds the release server
// changes what it publishes (a newer release, one that raises the minimum,
// the same description again, a rollback, a tampered description, a key
// that is not built in, an expired one, the accepted version with another
// digest, the server gone), and in each round pages start, stop and are
// destroyed while the description and the engine are fetched behind them.
// After every round: the installed engine is the last release accepted (or
// the one before, while the update waits for the next start), engineversion
// and the release state say so, no refused release's engine was ever asked
// for, no run is left, and no descriptor or thread is left at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/download.h"
#include "plugin/plug_install.h"
#include "plugin/plug_release.h"
#include "plugin/plug_releasestate.h"
#include "plugin_fixture.h"
#include "release_publisher.h"
#include "release_server.h"
#include "soak_support.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using namespace std::chrono_literals;
using kivtest::ReadFile;
using kivtest::RecordingContext;
using kivtest::WaitFor;

enum Change {
    NEWER,
    SECURITY,  // newer, and the minimum raised to it
    UNCHANGED,
    ROLLBACK,
    TAMPERED,
    UNKNOWNKEY,
    EXPIRED,
    REDIGEST,
    OFFLINE,
    CHANGES
};
const char *const kChangeNames[] = {"newer", "security", "unchanged", "rollback", "tampered",
                                    "unknown_key", "expired", "redigest", "offline"};

class ReleaseSoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        con_logpath = log_.c_str();
        unsetenv("DISPLAY");
        unsetenv("KIVENGINE_FAULT");
        base_ = ReadFile(KIVENGINE_PATH);
        settings_.Apply(publisher_.key(), server_.url("/rel/engine.release"));
        rng_.seed(kivsoak::SoakSeed());
    }
    void TearDown() override
    {
        settings_.Restore();
        con_logpath = "/tmp/kivlog";
    }

    // Each version's engine: the same program with bytes of its own after it.
    std::string EngineOf(int version)
    {
        return base_ + std::string(512, '\0') + "release " + std::to_string(version);
    }
    std::string PathOf(int version, const char *kind)
    {
        return "/rel/" + std::string(kind) + "-" + std::to_string(version);
    }
    void Put(const std::string &desc, const std::string &sig)
    {
        server_.Put("/rel/engine.release", {desc});
        server_.Put("/rel/engine.release.minisig", {sig});
    }
    std::string Desc(int version, const std::string &engine, const std::string &path, int minimum = 1,
                     const std::string &expires = kivtest::kReleaseFuture)
    {
        return kivtest::ReleaseDescription(version, kivtest::Sha256Hex(engine), minimum, expires, path.substr(5),
                                           engine.size());
    }
    // Publishes what the change asks for; returns whether it is to be accepted.
    bool Apply(Change change)
    {
        int next = accepted_ + 1;
        switch (change) {
        case NEWER:
        case SECURITY: {
            std::string path = PathOf(next, "engine");
            server_.Put(path, {EngineOf(next)});
            std::string desc = Desc(next, EngineOf(next), path, change == SECURITY ? next : 1);
            Put(desc, publisher_.Sign(desc));
            return true;
        }
        case UNCHANGED:
            Put(lastdesc_, lastsig_);  // the same bytes: a 304, or the same release again after a break
            return false;
        case ROLLBACK: {
            if (accepted_ < 2)
                return Apply(UNCHANGED);
            std::string path = PathOf(accepted_ - 1, "refused");
            std::string desc = Desc(accepted_ - 1, EngineOf(accepted_ - 1), path);
            Put(desc, publisher_.Sign(desc));
            refusedpaths_.push_back(path);
            return false;
        }
        case TAMPERED: {
            std::string path = PathOf(next, "refused");
            std::string signedtext = Desc(next, EngineOf(next), PathOf(next, "engine"));
            Put(Desc(next, EngineOf(next), path), publisher_.Sign(signedtext));
            refusedpaths_.push_back(path);
            return false;
        }
        case UNKNOWNKEY:
        case EXPIRED:
        case REDIGEST: {
            int version = change == REDIGEST ? accepted_ : next;
            std::string path = PathOf(version, "refused");
            std::string engine = EngineOf(version) + "other";
            std::string desc = Desc(version, engine, path, 1, change == EXPIRED ? "2001-01-01T00:00:00Z"
                                                                                 : kivtest::kReleaseFuture);
            Put(desc, (change == UNKNOWNKEY ? stranger_ : publisher_).Sign(desc));
            refusedpaths_.push_back(path);
            return false;
        }
        default:
            server_.Remove("/rel/engine.release");
            server_.Remove("/rel/engine.release.minisig");
            return false;
        }
    }

    // Starts a page that allows several engines (so that pages run side by
    // side) and returns it.
    RecordingContext *Page()
    {
        pages_.push_back(std::make_unique<RecordingContext>());
        RecordingContext *rec = pages_.back().get();
        EXPECT_EQ(Plug_SetFloat(rec->ctx(), Plug_FindProp(rec->ctx(), "multiple"), 1), 1);
        EXPECT_EQ(Plug_StartContext(rec->ctx()), 1);
        return rec;
    }
    // The fetch the last start began has settled: a new one begins only
    // then. The engine download it may have started has settled too.
    void Settle()
    {
        int before = server_.Served("/rel/engine.release");
        EXPECT_TRUE(WaitFor([&] {
            Plug_ReleaseFetch();
            return server_.Served("/rel/engine.release") >= before + 1;
        }, 30s));
        EXPECT_TRUE(WaitFor([&] {
            download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
            return !dl || Plug_DownloadSettled(dl);
        }, 60s));
    }
    int InstalledVersion(const std::string &bytes)
    {
        for (int v = 1; v <= accepted_; v++)
            if (bytes == EngineOf(v))
                return v;
        return -1;
    }
    void EndPages()
    {
        for (auto &page : pages_)
            page->Destroy();
        pages_.clear();
    }

    kivtest::EngineHome home_;
    kivtest::TempDir dir_;
    std::string log_ = dir_.file("kivlog");
    kivtest::TempDir keydir_, strangerdir_;
    kivtest::ReleasePublisher publisher_{keydir_.path()}, stranger_{strangerdir_.path()};
    kivtest::ReleaseServer server_;
    std::string base_, lastdesc_, lastsig_;
    kivtest::ReleaseSettings settings_;
    std::mt19937 rng_;
    int accepted_ = 0;
    std::vector<std::string> refusedpaths_;
    std::vector<std::unique_ptr<RecordingContext>> pages_;
};

TEST_F(ReleaseSoakTest, ReleasesChangeBetweenRounds)
{
    kivtest::LeakCheck leaks;
    // A third of the campaign's soak time, and every kind of change at least once.
    double seconds = kivsoak::SoakSeconds(60) / 3;
    std::map<std::string, int> seen;
    auto begin = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    for (int round = 0; round < CHANGES || elapsed() < seconds; round++) {
        // Round 0 publishes the first release; then every kind in turn
        // once, then at random.
        Change change = round == 0 ? NEWER
                        : round < CHANGES ? static_cast<Change>(round)
                                          : static_cast<Change>(std::uniform_int_distribution<int>(0, CHANGES - 1)(rng_));
        bool accepting = Apply(change);
        seen[kChangeNames[change]]++;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + kChangeNames[change]);
        int before = accepted_;

        // The first page runs what is allowed now (or, with nothing
        // installed, waits for the release); its start fetches the
        // description and any newer engine behind it.
        RecordingContext *first = Page();
        ASSERT_TRUE(WaitFor([&] { return first->Saw("Ready"); }, 60s)) << first->Status() << "\n" << ReadFile(log_);
        Settle();
        if (accepting)
            accepted_++;
        // Two more pages, one destroyed while it starts: the other promotes
        // an update that waits and runs it.
        RecordingContext *gone = Page();
        RecordingContext *second = Page();
        gone->Destroy();
        ASSERT_TRUE(WaitFor([&] { return second->Saw("Ready"); }, 60s)) << second->Status() << "\n"
                                                                        << ReadFile(log_);
        EndPages();

        int installed = InstalledVersion(ReadFile(home_.installed()));
        EXPECT_EQ(installed, accepted_) << "the last accepted release runs from the next start on";
        EXPECT_EQ(Plug_ReleaseInstalledVersion(), static_cast<uint64_t>(accepted_));
        std::string statetext = ReadFile(home_.statedir() + plug_releasestatename);
        EXPECT_NE(statetext.find("accepted " + std::to_string(accepted_) + " "), std::string::npos)
            << statetext;
        for (const std::string &path : refusedpaths_) {
            EXPECT_EQ(server_.Served(path), 0) << path << ": a refused release's engine was asked for";
        }
        if (!accepting) {
            EXPECT_EQ(accepted_, before);
        }
        if (accepting) {
            std::string desc = Desc(accepted_, EngineOf(accepted_), PathOf(accepted_, "engine"),
                                    change == SECURITY ? accepted_ : 1);
            lastdesc_ = desc;
            lastsig_ = publisher_.Sign(desc);
        }
    }
    for (const auto &[name, count] : seen)
        kivsoak::Report("release_soak." + name, std::to_string(count));
    kivsoak::Report("release_soak.accepted_versions", std::to_string(accepted_));
    Plug_ReleaseClose();
    kivtest::CollectEngineDownload();
    leaks.Check();
}

}  // namespace
