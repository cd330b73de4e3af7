// The soak: a page of 20 instances in kivhost under Xvfb, the reference
// engine, and the plug-in's engine download from a loopback server on its
// compiled-in port. Rounds of random starts (clicks and script), stops,
// script writes to every property, window resizes and destroys (also during
// the engine download, the engine's start and its shutdown) run until the
// time is up. After every round all instances are destroyed and made anew,
// and the host must be back where it was: no child process but the fetch
// helper (kept while the plug-in is loaded), no zombie, no
// extra descriptor or thread, and memory that stops growing.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "soak_support.h"
#include "test_support.h"

namespace {

using kivsoak::ProcessStats;
using kivtest::HostProcess;

constexpr int kInstances = 20;
constexpr double kRoundSeconds = 12.0;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every property of the table by its name ("running" has actions of its own).
const char *const kProperties[] = {
    "",         "server",      "startserver", "join",  "playername", "skin",         "team",
    "topcolor", "bottomcolor", "password",    "mapsrc", "fullscreen", "datadownload", "game",
    "availver", "plugver",     "multiple",    "splash", "stream",     "map",          "build",
};

std::string SoakPage()
{
    std::string body;
    for (int i = 0; i < kInstances; i++) {
        body += "<embed type=application/x-kivplugin width=64 height=48";
        if (i % 5 == 0)
            body += " multiple=1";
        switch (i % 4) {
        case 0: body += " server=10.0.0." + std::to_string(i + 1) + ":27500"; break;
        case 1: body += " map=e1m" + std::to_string(i % 8 + 1); break;
        case 2: body += " stream=qtv" + std::to_string(i) + "@10.0.0.2:27599"; break;
        default: body += " game=\"q2 extra\" playername=Soak" + std::to_string(i); break;
        }
        body += ">\n";
    }
    return "<html><body>\n" + body + "</body></html>\n";
}

class SoakTest : public kivtest::XvfbTest {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        engine_ = kivtest::ReadFile(KIVENGINE_PATH);
        enginepath_ = dir_.file(".kiv/curtestgl");
        rng_.seed(kivsoak::SoakSeed());
    }
    void TearDown() override
    {
        host_.reset();
        server_.reset();
        EXPECT_TRUE(kivsoak::ProcessesOf(enginepath_).empty()) << "engine processes left running";
        kivtest::XvfbTest::TearDown();
    }

    int Random(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string Index(int i) { return std::to_string(i); }

    std::string Send(const std::string &command)
    {
        kivsoak::Timed t = kivsoak::SendTimed(*host_, command);
        commands_++;
        bool pause = command.rfind("sleep", 0) == 0 || command.rfind("wait", 0) == 0;
        if (!pause && t.seconds > maxblock_) {
            maxblock_ = t.seconds;
            maxblockcommand_ = command.substr(0, 60);
        }
        EXPECT_LT(t.seconds, kivsoak::kMaxBlockSeconds) << command.substr(0, 80);
        if (t.reply == "<eof>" || t.reply == "<timeout>") {
            hostgone_ = true;
            ADD_FAILURE() << "the host did not answer " << command.substr(0, 80) << ": " << t.reply << "\n"
                          << host_->Log().substr(0, 20000);
        }
        return t.reply;
    }

    std::string RandomString()
    {
        static const char *const plain[] = {
            "e1m2", "10.0.0.9:27500", "Visitor", "blue", "4", "q2", "qw", "hexen2 extra", "http://127.0.0.1:1/none.png",
            "", "dm4",
        };
        const auto &hostile = kivsoak::HostileValues();
        if (Random(3) == 0) {
            const std::string &v = hostile[static_cast<size_t>(Random(static_cast<int>(hostile.size())))].second;
            if (v.size() > 4096 && Random(4) != 0)
                return plain[0];  // the 64 KiB value now and then, not at every write
            return v;
        }
        return plain[Random(static_cast<int>(std::size(plain)))];
    }

    void WriteProperty(int i, const char *name)
    {
        std::string target = "set " + Index(i) + " " + kivsoak::ScriptQuote(name) + " ";
        switch (Random(4)) {
        case 0: Send(target + "string " + kivsoak::ScriptQuote(RandomString())); break;
        case 1: {
            static const char *const ints[] = {"0", "1", "-1", "2147483647", "-2147483648", "13"};
            Send(target + "int " + ints[Random(6)]);
            break;
        }
        case 2: {
            static const char *const doubles[] = {"0.5", "1e30", "-0.0", "nan", "inf", "10600", "3.75"};
            Send(target + "double " + doubles[Random(7)]);
            break;
        }
        default: Send(target + "bool " + (Random(2) ? "true" : "false")); break;
        }
        propertywrites_++;
    }

    void Destroy(int i)
    {
        if (!live_[static_cast<size_t>(i)])
            return;
        EXPECT_EQ(Send("destroy " + Index(i)), "NPERR 0");
        live_[static_cast<size_t>(i)] = false;
        destroys_++;
    }
    void Create(int i)
    {
        if (live_[static_cast<size_t>(i)])
            return;
        EXPECT_EQ(Send("create " + Index(i)), "NPERR 0");
        live_[static_cast<size_t>(i)] = true;
        creates_++;
    }
    int LiveOne()
    {
        for (int tries = 0; tries < 50; tries++) {
            int i = Random(kInstances);
            if (live_[static_cast<size_t>(i)])
                return i;
        }
        return -1;
    }

    // One random step on a live instance.
    void Step()
    {
        int i = LiveOne();
        if (i < 0) {
            Create(Random(kInstances));
            return;
        }
        switch (Random(14)) {
        case 0:
        case 1: Send("click " + Index(i)); starts_++; break;
        case 2:
        case 3: Send("set " + Index(i) + " running bool true"); starts_++; break;
        case 4: Send("set " + Index(i) + " running bool false"); break;
        case 5:  // a script that writes every property, now and then during a run
            for (const char *name : kProperties)
                WriteProperty(i, name);
            break;
        case 6: WriteProperty(i, kProperties[Random(static_cast<int>(std::size(kProperties)))]); break;
        case 7: Send("resize " + Index(i) + " " + std::to_string(32 + Random(160)) + " " +
                     std::to_string(24 + Random(120)));
            resizes_++;
            break;
        case 8: Send("set " + Index(i) + " multiple bool " + (Random(2) ? "true" : "false")); break;
        case 9:  // destroyed while its engine starts
            Send("set " + Index(i) + " running bool true");
            starts_++;
            Destroy(i);
            destroysatstart_++;
            break;
        case 10:  // destroyed while its engine shuts down
            Send("set " + Index(i) + " running bool false");
            Destroy(i);
            destroysatstop_++;
            break;
        case 11: Destroy(i); break;
        case 12: Create(Random(kInstances)); break;
        default: Send("sleep 0." + std::to_string(1 + Random(3))); break;
        }
        if (++steps_ % 25 == 0)
            maxengines_ = std::max(maxengines_, static_cast<long>(kivsoak::ProcessesOf(enginepath_).size()));
    }

    // Takes the engine away and serves it again, so that the next start
    // downloads it; destroys one instance while the download runs.
    void DownloadPhase()
    {
        server_.reset();
        server_ = std::make_unique<kivtest::ScriptServer>(
            std::vector<kivtest::Script>{kivsoak::EngineReply(engine_, 10, 150)}, true, KIV_E2E_PORT);
        unlink(enginepath_.c_str());
        int a = LiveOne(), b = LiveOne();
        if (a < 0 || b < 0)
            return;
        Send("set " + Index(a) + " multiple bool true");
        Send("set " + Index(b) + " multiple bool true");
        Send("set " + Index(a) + " running bool true");
        Send("set " + Index(b) + " running bool true");
        Send("sleep 0.4");
        Destroy(a);
        destroysatdownload_++;
        // The other one goes on to run the downloaded engine.
        EXPECT_EQ(Send("wait " + Index(b) + " running 0 0.1"), "timeout");
        downloads_++;
    }

    // Three instances that allow several engines start theirs one after the
    // other: the page must then hold three engines at once. Done on purpose,
    // since the random steps seldom line three such runs up within a short
    // soak.
    void ManyEnginesPhase()
    {
        std::vector<int> three;
        for (int i = 0; i < kInstances && three.size() < 3; i++)
            if (live_[static_cast<size_t>(i)])
                three.push_back(i);
        if (three.size() < 3)
            return;
        for (int i : three) {
            Send("set " + Index(i) + " multiple bool true");
            Send("set " + Index(i) + " running bool true");
            starts_++;
        }
        kivtest::WaitFor(
            [&] {
                maxengines_ = std::max(maxengines_, static_cast<long>(kivsoak::ProcessesOf(enginepath_).size()));
                return maxengines_ >= 3;
            },
            std::chrono::seconds(30));
    }

    // Every instance destroyed in random order, then the host must be as it
    // was; then every instance is made anew.
    ProcessStats EndRound()
    {
        std::vector<int> order(kInstances);
        for (int i = 0; i < kInstances; i++)
            order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng_);
        for (int i : order)
            Destroy(i);

        pid_t pid = host_->pid();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            // The fetch helper stays while the plug-in is loaded.
            auto children = kivsoak::ChildrenOf(pid);
            std::erase_if(children, [](const kivsoak::Child &c) { return c.helper && c.state != 'Z'; });
            for (auto &c : children)
                if (c.state == 'Z')
                    zombies_++;
            if (children.empty() && kivsoak::StatsOf(pid).threads <= basethreads_)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << children.size() << " children and " << kivsoak::StatsOf(pid).threads
                              << " threads left after every instance was destroyed";
                break;
            }
            usleep(20000);
        }
        for (int i : order)
            Create(i);
        // A start collects an engine download that ended after the last
        // one (the core keeps it until the next lookup), then goes again.
        Send("set 0 running bool true");
        Destroy(0);
        Create(0);
        return kivsoak::StatsOf(pid);
    }

    kivtest::TempDir dir_;
    std::string engine_, enginepath_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<kivtest::ScriptServer> server_;
    std::mt19937 rng_;
    std::vector<bool> live_ = std::vector<bool>(kInstances, true);
    bool hostgone_ = false;
    int basethreads_ = 0;
    double maxblock_ = 0;
    std::string maxblockcommand_;
    long commands_ = 0, propertywrites_ = 0, starts_ = 0, destroys_ = 0, creates_ = 0, resizes_ = 0;
    long steps_ = 0, maxengines_ = 0;
    long destroysatstart_ = 0, destroysatstop_ = 0, destroysatdownload_ = 0, downloads_ = 0, zombies_ = 0;
};

TEST_F(SoakTest, PageOfTwentyInstancesInRounds)
{
    double seconds = kivsoak::SoakSeconds(60);
    kivsoak::InstallEngine(dir_.path(), engine_);
    kivtest::WriteFile(dir_.file("page.html"), SoakPage());
    host_ = std::make_unique<HostProcess>(
        display_name(), dir_.file("page.html"), std::vector<std::string>{"HOME=" + dir_.path()},
        std::vector<std::string>{"--plugin", KIV_E2E_PLUGIN_PATH, "--timeout",
                                 std::to_string(static_cast<int>(seconds) + 300)});
    ASSERT_EQ(host_->Send("instances"), std::to_string(kInstances)) << host_->Log();
    ProcessStats start = kivsoak::StatsOf(host_->pid());
    // A sanitizer's own helper thread may start later on.
    basethreads_ = start.threads + (kSanitized ? 1 : 0);

    std::vector<ProcessStats> rounds;
    auto begin = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    for (int round = 0; !hostgone_ && (round < 3 || elapsed() < seconds); round++) {
        double roundstart = elapsed();
        if (round % 3 == 1)
            DownloadPhase();
        if (round % 3 == 2)
            ManyEnginesPhase();
        while (!hostgone_ && elapsed() - roundstart < kRoundSeconds)
            Step();
        if (hostgone_)
            break;
        rounds.push_back(EndRound());
        const ProcessStats &s = rounds.back();
        printf("round %d: %.0f s, fds %d, threads %d, rss %ld KiB\n", round, elapsed(), s.fds, s.threads, s.rsskb);
        fflush(stdout);
    }
    ASSERT_FALSE(hostgone_);
    EXPECT_GE(maxengines_, 3) << "several engines at once";
    EXPECT_TRUE(kivtest::ReadFile(enginepath_) == engine_) << "the downloaded engine is installed";

    EXPECT_EQ(Send("quit"), "bye");
    int status = host_->Finish(30000);
    std::string log = host_->Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log.substr(0, 20000);
    EXPECT_NE(log.find("NP_Shutdown -> 0"), std::string::npos);
    auto reports = kivsoak::SanitizerReports(log);
    EXPECT_TRUE(reports.empty()) << reports.size() << " sanitizer reports, first: " << reports[0] << "\n"
                                 << log.substr(0, 20000);
    EXPECT_EQ(zombies_, 0) << "zombie engines seen";

    // No descriptor or thread left, round after round (but the ruleset and
    // watch the core keeps for confined starts while it is loaded); memory
    // stops growing once the first rounds have warmed the caches up.
    ASSERT_GE(rounds.size(), 3u);
    for (size_t r = 0; r < rounds.size(); r++) {
        EXPECT_EQ(rounds[r].fds - rounds[r].keptfds, start.fds - start.keptfds) << "round " << r;
        EXPECT_LE(rounds[r].keptfds, 4) << "round " << r
                                        << ": one ruleset, one watch, the fetch helper's socket and pidfd at most";
        EXPECT_EQ(rounds[r].threads, rounds[0].threads) << "round " << r;
        EXPECT_LE(rounds[r].threads, basethreads_) << "round " << r;
    }
    size_t warm = rounds.size() / 3;
    long growth = rounds.back().rsskb - rounds[warm].rsskb;
    // Under a sanitizer the allocator holds freed memory back on purpose
    // (ASan's quarantine, TSan's histories); there its leak checker at exit
    // is the proof, and the bound is wider.
    long allowed = std::max(kSanitized ? 65536L : 4096L, rounds[warm].rsskb / 20);
    EXPECT_LT(growth, allowed) << "RSS grew from " << rounds[warm].rsskb << " KiB after round " << warm << " to "
                               << rounds.back().rsskb << " KiB";

    kivsoak::Report("soak.seconds", std::to_string(static_cast<int>(elapsed())));
    kivsoak::Report("soak.rounds", std::to_string(rounds.size()));
    kivsoak::Report("soak.instances", std::to_string(creates_ + kInstances));
    kivsoak::Report("soak.commands", std::to_string(commands_));
    kivsoak::Report("soak.starts", std::to_string(starts_));
    kivsoak::Report("soak.property_writes", std::to_string(propertywrites_));
    kivsoak::Report("soak.resizes", std::to_string(resizes_));
    kivsoak::Report("soak.destroys", std::to_string(destroys_));
    kivsoak::Report("soak.destroys_during_start", std::to_string(destroysatstart_));
    kivsoak::Report("soak.destroys_during_shutdown", std::to_string(destroysatstop_));
    kivsoak::Report("soak.destroys_during_download", std::to_string(destroysatdownload_));
    kivsoak::Report("soak.downloads", std::to_string(downloads_));
    kivsoak::Report("soak.max_engines_at_once", std::to_string(maxengines_));
    kivsoak::Report("soak.max_block_seconds", std::to_string(maxblock_) + " (" + maxblockcommand_ + ")");
    kivsoak::Report("soak.rss_kib_first_last", std::to_string(rounds[warm].rsskb) + " " +
                                                   std::to_string(rounds.back().rsskb));
    kivsoak::Report("soak.fds_threads", std::to_string(start.fds) + " " + std::to_string(start.threads));
}

}  // namespace
