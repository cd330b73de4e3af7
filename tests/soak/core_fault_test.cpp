// The fault table in the core itself: the status texts a front end would
// show, what is left on disk, descriptors and threads; each case while other
// contexts are created, started and destroyed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fake_resolver.h"
#include "fault_support.h"
#include "http/fetch_client.h"
#include "http/net_resolve.h"
#include "image_fixtures.h"
#include "plugin/plug_install.h"
#include "plugin_fixture.h"
#include "soak_support.h"
#include "sys/con_log.h"

namespace {

using kivsoak::FaultCase;
using kivsoak::Since;
using Clock = std::chrono::steady_clock;

class CoreFaultTest : public ::testing::TestWithParam<FaultCase> {};

// A slow resolver answers this long after each query.
constexpr int kSlowResolverMs = 1500;

void RunCoreCase(const FaultCase &fc)
{
    // The home holds a refusing port of its own for its whole life: made
    // before the baseline, it is no leak.
    kivtest::EngineHome home;
    kivtest::LeakCheck leaks;
    int threadsatstart = kivtest::CountThreads();
    kivtest::LogCapture log;
    std::string engine = kivtest::ReadFile(KIVENGINE_PATH);
    std::string digest = kivtest::Sha256Hex(engine);
    plug_enginesha256 = digest.c_str();
    unsetenv("DISPLAY");
    if (fc.enginefault.empty())
        unsetenv("KIVENGINE_FAULT");
    else
        setenv("KIVENGINE_FAULT", fc.enginefault.c_str(), 1);

    std::unique_ptr<kivtest::ScriptServer> server;
    std::string url;
    if (fc.reply) {
        server = std::make_unique<kivtest::ScriptServer>(kivsoak::ServerScripts(fc, engine), true);
        url = kivsoak::EngineUrlFor(fc, server->port());
        plug_engineurl = url.c_str();
    } else {
        kivsoak::InstallFor(fc, home.home(), engine);
        // An engine put in place by hand is run as it is only without a
        // built-in digest; with one, a file that is no program would be
        // replaced by a download before anything tried to run it.
        if (fc.installed == "garbage")
            plug_enginesha256 = "";
    }

    if (!fc.helperfault.empty()) {
        fetch_program = KIVFETCH_TEST_PATH;
        fetch_extraargs[0] = fc.helperfault.c_str();
        fetch_stallseconds = 1.0;
    }

    double maxblock = 0;
    auto timed = [&](auto &&call) {
        auto t = Clock::now();
        call();
        maxblock = std::max(maxblock, Since(t));
    };
    auto victim = std::make_unique<kivtest::RecordingContext>();
    Plug_SetString(victim->ctx(), Plug_FindProp(victim->ctx(), "server"), "10.0.0.1:27500");
    timed([&] { ASSERT_EQ(Plug_StartContext(victim->ctx()), 1); });

    auto begin = Clock::now();
    int bystanders = 0;
    while (Since(begin) < (fc.endsbyitself ? 12.0 : 4.0)) {
        if (fc.endsbyitself && Since(begin) > 1.0 && !victim->Running())
            break;
        if (victim->Running())
            Plug_SetString(victim->ctx(), Plug_FindProp(victim->ctx(), "playername"), "Bystander");
        kivtest::RecordingContext other;
        Plug_SetFloat(other.ctx(), Plug_FindProp(other.ctx(), "multiple"), 1.0f);
        timed([&] { Plug_StartContext(other.ctx()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        timed([&] { other.Destroy(); });
        bystanders++;
    }
    std::vector<std::string> seen = victim->Statuses();
    if (fc.endsbyitself) {
        EXPECT_FALSE(victim->Running()) << "the run did not end by itself";
        std::string last = victim->Status();
        EXPECT_TRUE(fc.statusprefix ? last.rfind(fc.status, 0) == 0 : last == fc.status) << last;
    } else {
        EXPECT_TRUE(victim->Running()) << "the run ended: " << victim->Status();
        EXPECT_TRUE(kivsoak::SawStatus(seen, fc)) << "status \"" << fc.status << "\" never shown; last: " << victim->Status();
    }
    timed([&] { victim->Destroy(); });
    EXPECT_LT(maxblock, kivsoak::kMaxBlockSeconds);
    kivtest::CollectEngineDownload();
    server.reset();

    if (!fc.logtext.empty()) {
        EXPECT_NE(log.text().find(fc.logtext), std::string::npos) << log.text().substr(0, 4000);
    }
    if (fc.installs) {
        struct stat st;
        EXPECT_EQ(stat(home.installed().c_str(), &st), 0);
    } else {
        EXPECT_FALSE(kivsoak::AnyExecutableIn(home.kivdir()) || kivsoak::AnyExecutableIn(home.statedir()))
            << "something executable was left behind";
    }
    unsetenv("KIVENGINE_FAULT");
    kivsoak::ClearRoute();
    Fetch_Shutdown();
    fetch_program = nullptr;
    fetch_extraargs[0] = nullptr;
    fetch_stallseconds = 5.0;
    if (fc.resolver == "dead") {
        // The lookup nobody answers is still blocked on its thread, which
        // nothing waited for; everything else is gone.
        EXPECT_EQ(NET_LookupsRunning(), 1);
        EXPECT_EQ(kivtest::CountThreads(), threadsatstart + 1);
    } else {
        leaks.Check();
    }
    kivsoak::Report("fault.core." + kivsoak::CaseName({fc, 0}),
                    "ok " + std::to_string(bystanders) + " bystanders, max block " + std::to_string(maxblock) + " s");
}

TEST_P(CoreFaultTest, OutcomeWhileOthersAreDestroyed)
{
    const FaultCase &fc = GetParam();
    if (fc.resolver.empty()) {
        RunCoreCase(fc);
        return;
    }
    // The resolver's namespaces can only be made by a process of one thread:
    // the case runs in a child of its own.
    int status = kivtest::RunIsolated(
        [&](kivtest::FakeResolver &) {
            RunCoreCase(fc);
            return !::testing::Test::HasFailure();
        },
        kSlowResolverMs);
    if (status == 77)
        GTEST_SKIP() << "needs root for a private network and mount namespace";
    EXPECT_EQ(status, 0) << "see the child's failures above";
}

INSTANTIATE_TEST_SUITE_P(Faults, CoreFaultTest, ::testing::ValuesIn(kivsoak::FaultCases()), kivsoak::CaseName);

// Splash hosts whose names resolve late or never (a DNS server of the
// test's own, in a child of its own, as for the engine's cases above): the
// late one's picture arrives, and destroying the one that never resolves
// returns at once, leaving only its lookup behind.
TEST(CoreSplashFaultTest, SplashHostsThatResolveSlowlyOrNever)
{
    int status = kivtest::RunIsolated(
        [](kivtest::FakeResolver &resolver) {
            kivimg::Bytes picture = kivimg::PngFromPicture(kivimg::MakePicture(2, 2, false), false);
            std::string png(picture.begin(), picture.end());
            kivtest::ScriptServer server(
                {{{kivtest::Head("200 OK", "Content-Type: image/png\r\nContent-Length: " +
                                               std::to_string(png.size()) + "\r\n") + png}}});
            std::string port = std::to_string(server.port());
            auto slow = std::make_unique<kivtest::RecordingContext>();
            auto dead = std::make_unique<kivtest::RecordingContext>();
            Plug_SetString(slow->ctx(), Plug_FindProp(slow->ctx(), "splash"),
                           ("http://splash.slow.test:" + port + "/s.png").c_str());
            Plug_SetString(dead->ctx(), Plug_FindProp(dead->ctx(), "splash"),
                           ("http://splash.dead.test:" + port + "/s.png").c_str());
            EXPECT_TRUE(resolver.WaitForQueries(2, 30)) << "both names were looked up";

            auto shown = [&] {
                Plug_LockPlugin(slow->ctx(), 1);
                bool has = slow->ctx()->splashdata != nullptr;
                Plug_LockPlugin(slow->ctx(), 0);
                return has;
            };
            EXPECT_TRUE(kivtest::WaitFor(shown)) << "the picture from the slowly resolved host";
            EXPECT_EQ(server.connections(), 1);

            auto t = Clock::now();
            dead->Destroy();
            double seconds = Since(t);
            EXPECT_LT(seconds, kivsoak::kMaxBlockSeconds) << "destroy waited for the lookup";
            slow->Destroy();
            EXPECT_EQ(NET_LookupsRunning(), 1) << "the unanswered lookup is left on its own thread";
            kivsoak::Report("fault.core.splash_hosts_resolve_slowly_or_never",
                            "ok, destroy during the lookup " + std::to_string(seconds) + " s");
            return !::testing::Test::HasFailure();
        },
        kSlowResolverMs);
    if (status == 77)
        GTEST_SKIP() << "needs root for a private network and mount namespace";
    EXPECT_EQ(status, 0) << "see the child's failures above";
}

}  // namespace
