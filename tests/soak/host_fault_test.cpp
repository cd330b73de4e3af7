// The fault table through kivhost under Xvfb: the browser survives every
// case (no crash, its thread never held for long), no engine or zombie is
// left, and nothing executable stays behind unless a download was complete
// and verified; each case while other instances are created, started and
// destroyed.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/wait.h>

#include "fault_support.h"
#include "soak_support.h"
#include "test_support.h"

namespace {

using kivsoak::FaultCase;
using kivsoak::Since;
using Clock = std::chrono::steady_clock;

class HostFaultTest : public kivtest::XvfbTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HostFaultTest, BrowserSurvivesWhileOthersAreDestroyed)
{
    const FaultCase &fc = GetParam();
    // The resolver cases need a process of one thread for their namespaces,
    // which kivhost under Xvfb is not: the core's run of the table covers them.
    if (!fc.resolver.empty())
        GTEST_SKIP() << "resolver cases run in the core's fault table";
    if (!fc.helperfault.empty())
        GTEST_SKIP() << "the plug-in starts the helper installed beside it: its faults run in the core's table";
    if (!fc.via.empty())
        GTEST_SKIP() << "the plug-in's engine URL is built in: cases over TLS or a proxy run in the core's table";
    kivtest::TempDir dir;
    std::string engine = kivtest::ReadFile(KIVENGINE_PATH);
    std::unique_ptr<kivtest::ScriptServer> server;
    if (fc.reply) {
        server = std::make_unique<kivtest::ScriptServer>(kivsoak::ServerScripts(fc, engine), true,
                                                         KIV_E2E_PORT);
    } else {
        kivsoak::InstallFor(fc, dir.path(), engine);
    }
    std::string page = "<html><body><embed type=application/x-kivplugin width=80 height=60 server=10.0.0.1:27500>";
    for (int i = 1; i < 4; i++)
        page += "<embed type=application/x-kivplugin width=80 height=60 multiple=1>";
    kivtest::WriteFile(dir.file("page.html"), page + "</body></html>");
    // An empty XDG_STATE_HOME does not count: the state folder is below HOME.
    std::vector<std::string> env = {"HOME=" + dir.path(), "XDG_STATE_HOME="};
    if (!fc.enginefault.empty())
        env.push_back("KIVENGINE_FAULT=" + fc.enginefault);
    // The plug-in without a built-in digest runs an engine put in place by
    // hand as it is; the downloading copy would replace a file that is no
    // program before trying it.
    kivtest::HostProcess host(display_name(), dir.file("page.html"), env,
                              {"--plugin", fc.installed == "garbage" ? KIV_PLUGIN_PATH : KIV_E2E_PLUGIN_PATH,
                               "--timeout", "200"});

    kivsoak::BlockWatch send(host);
    ASSERT_EQ(send("set 0 running bool true"), "true") << host.Log();
    auto begin = Clock::now();
    int bystanders = 0;
    bool ended = false;
    while (Since(begin) < (fc.endsbyitself ? 25.0 : 4.0)) {
        if (fc.endsbyitself && Since(begin) > 1.0 && send("get 0 running") == "int32 0") {
            ended = true;
            break;
        }
        send("set 0 playername string Bystander");
        int b = 1 + bystanders % 3;
        send("set " + std::to_string(b) + " running bool true");
        send("sleep 0.15");
        EXPECT_EQ(send("destroy " + std::to_string(b)), "NPERR 0");
        EXPECT_EQ(send("create " + std::to_string(b)), "NPERR 0");
        bystanders++;
    }
    if (fc.endsbyitself) {
        EXPECT_TRUE(ended) << "the run did not end by itself";
    } else {
        EXPECT_EQ(send("get 0 running"), "int32 1") << "the run ended";
    }
    EXPECT_EQ(send("destroy 0"), "NPERR 0");
    EXPECT_EQ(send("quit"), "bye");
    int status = host.Finish(30000);
    std::string log = host.Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log.substr(0, 8000);
    auto reports = kivsoak::SanitizerReports(log);
    EXPECT_TRUE(reports.empty()) << reports.size() << " sanitizer reports\n" << log.substr(0, 20000);
    EXPECT_TRUE(kivsoak::ProcessesOf(dir.file(".kiv/curtestgl")).empty()) << "engine left running";
    if (!fc.logtext.empty()) {
        EXPECT_NE(log.find(fc.logtext), std::string::npos) << log.substr(0, 8000);
    }
    if (!fc.installs) {
        EXPECT_FALSE(kivsoak::AnyExecutableIn(dir.file(".kiv")) ||
                     kivsoak::AnyExecutableIn(dir.file(".local/state/kivarena")))
            << "something executable was left behind";
    }
    server.reset();
    kivsoak::Report("fault.host." + kivsoak::CaseName({fc, 0}),
                    std::string(fc.endsbyitself ? "ends by itself" : "runs until destroyed") + ", " +
                        std::to_string(bystanders) + " bystanders, max block " + std::to_string(send.longest()) + " s");
}

INSTANTIATE_TEST_SUITE_P(Faults, HostFaultTest, ::testing::ValuesIn(kivsoak::FaultCases()), kivsoak::CaseName);

}  // namespace
