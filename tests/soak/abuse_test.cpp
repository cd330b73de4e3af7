// Abuse: hostile page values through attributes and script reach the
// engine's command line and console only as the one argument or value they
// were meant to be; a symbolic or hard link planted at the log's name is not
// followed; an engine directory that someone else owns or may write, or
// another user's link in its place, is not trusted.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "soak_support.h"
#include "test_support.h"

namespace {

using kivtest::HostProcess;

// An engine that records its arguments (NUL-separated) and every console
// line it reads, says it started, and quits when told.
std::string RecordingEngine(const std::string &dir)
{
    return "#!/bin/sh\n"
           "D='" + dir + "'\n"
           "printf '%s\\0' \"$@\" > \"$D/args.tmp\"; mv \"$D/args.tmp\" \"$D/args\"\n"
           "echo 'status Started'\n"
           "while IFS= read -r line; do\n"
           "  printf '%s\\n' \"$line\" >> \"$D/input\"\n"
           "  [ \"$line\" = 'quit force' ] && exit 0\n"
           "done\n";
}

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    if (start < text.size())
        parts.push_back(text.substr(start));
    return parts;
}

// An attribute value as a page writes it: the quote and the markup
// characters as references, every other byte as it is.
std::string AttributeValue(const std::string &value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        default: out += c;
        }
    }
    return out;
}

bool PageText(const std::string &arg)
{
    for (unsigned char c : arg)
        if (c < 32 || c == ';' || c == '"')
            return false;
    return arg.empty() || (arg[0] != '-' && arg[0] != '+') || arg == "badarg";
}

class AbuseTest : public kivtest::XvfbTest {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        kivsoak::InstallEngine(dir_.path(), RecordingEngine(dir_.path()));
        chmod(dir_.file(".kiv/curtestgl").c_str(), 0700);
    }
    void Open(const std::string &body, const std::vector<std::string> &env = {})
    {
        kivtest::WriteFile(dir_.file("page.html"), "<html><body>" + body + "</body></html>");
        // The recording engine is a script that writes where the test reads
        // and runs the system's tools: it runs unconfined.
        std::vector<std::string> e = {"HOME=" + dir_.path(), "KIV_ENGINE_CONFINEMENT=off"};
        e.insert(e.end(), env.begin(), env.end());
        // The plug-in without a built-in digest runs the recording engine put
        // in place by hand; the downloading copy would replace it first.
        host_ = std::make_unique<HostProcess>(display_name(), dir_.file("page.html"), e,
                                              std::vector<std::string>{"--plugin", KIV_PLUGIN_PATH});
    }
    void Close()
    {
        EXPECT_EQ(host_->Send("quit"), "bye");
        int status = host_->Finish(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->Log();
        auto reports = kivsoak::SanitizerReports(host_->Log());
        EXPECT_TRUE(reports.empty()) << host_->Log();
    }
    bool WaitFile(const std::string &path)
    {
        for (int i = 0; i < 100; i++) {
            if (access(path.c_str(), F_OK) == 0)
                return true;
            host_->Send("sleep 0.05");
        }
        return false;
    }

    kivtest::TempDir dir_;
    std::unique_ptr<HostProcess> host_;
};

// Every hostile value as the server and the manifest through the tag, then
// through script into every property that reaches the running engine.
TEST_F(AbuseTest, HostileValuesStayOneArgumentOrValue)
{
    const auto &values = kivsoak::HostileValues();
    std::string page;
    for (auto &v : values)
        page += "<embed type=application/x-kivplugin width=40 height=30 server=\"" + AttributeValue(v.second) +
                "\" datadownload=\"" + AttributeValue(v.second) + "\">";
    Open(page);
    static const char *const toengine[] = {"playername", "skin",   "team", "topcolor", "password",
                                           "mapsrc",     "server", "join", "stream",   "map"};
    const std::regex consoleline("[a-z_]+ \"[^\"\\x01-\\x1f]*\"");
    for (size_t i = 0; i < values.size(); i++) {
        SCOPED_TRACE(values[i].first);
        unlink(dir_.file("args").c_str());
        unlink(dir_.file("input").c_str());
        std::string index = std::to_string(i);
        ASSERT_EQ(host_->Send("set " + index + " running bool true"), "true");
        ASSERT_TRUE(WaitFile(dir_.file("args"))) << host_->Log();

        // Path, -autoupdate, -plugin, +join and its target, -quake, -usehome,
        // -manifest and its location: the two page texts stay one argument.
        // A server value the setter refuses leaves no start command.
        std::vector<std::string> args = Split(kivtest::ReadFile(dir_.file("args")), '\0');
        if (args.size() > 2 && args[2] != "+join")
            args.insert(args.begin() + 2, {"+join", ""});
        ASSERT_EQ(args.size(), 8u) << kivtest::ReadFile(dir_.file("args")).substr(0, 400);
        EXPECT_EQ(args[1], "-plugin");
        EXPECT_EQ(args[4], "-quake");
        EXPECT_EQ(args[5], "-usehome");
        EXPECT_EQ(args[6], "-manifest");
        EXPECT_TRUE(PageText(args[3])) << args[3];
        EXPECT_TRUE(PageText(args[7])) << args[7].substr(0, 200);

        for (const char *name : toengine)
            host_->Send("set " + index + " " + name + " string " + kivsoak::ScriptQuote(values[i].second));
        host_->Send("sleep 0.3");
        std::string input = kivtest::ReadFile(dir_.file("input"));
        std::vector<std::string> lines = Split(input, '\n');
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("vid_recenter ", 0), 0u) << lines[0];
        EXPECT_LE(lines.size(), 1 + std::size(toengine)) << input.substr(0, 2000);
        for (size_t l = 1; l < lines.size(); l++)
            EXPECT_TRUE(std::regex_match(lines[l], consoleline)) << "console line: " << lines[l].substr(0, 200);
        ASSERT_EQ(host_->Send("destroy " + index), "NPERR 0");
    }
    Close();
}

// The log is appended to in a world-writable directory: a link planted
// there must not lead the plug-in into writing somewhere else.
TEST_F(AbuseTest, PlantedLogLinkIsNotFollowed)
{
    const std::string log = "/tmp/kivlog";
    std::string aside = dir_.file("kivlog.aside");
    bool hadlog = rename(log.c_str(), aside.c_str()) == 0;
    std::string target = dir_.file("victim");
    kivtest::WriteFile(target, "untouched\n");
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);

    Open("<embed type=application/x-kivplugin width=40 height=30>");
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_TRUE(WaitFile(dir_.file("args")));
    EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
    Close();
    EXPECT_NE(host_->Log().find("eof on pipe"), std::string::npos) << "the plug-in logged";

    EXPECT_EQ(kivtest::ReadFile(target), "untouched\n");
    struct stat st;
    EXPECT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(log.c_str());
    if (hadlog)
        rename(aside.c_str(), log.c_str());
}

// A hard link planted at the log's name (where fs.protected_hardlinks is
// off, another user can make one to a file of the user's) must not lead the
// plug-in into appending to that file.
TEST_F(AbuseTest, PlantedLogHardLinkIsNotAppended)
{
    const std::string log = "/tmp/kivlog";
    std::string aside = dir_.file("kivlog.aside");
    bool hadlog = rename(log.c_str(), aside.c_str()) == 0;
    std::string target = dir_.file("profile");
    kivtest::WriteFile(target, "untouched\n");
    ASSERT_EQ(link(target.c_str(), log.c_str()), 0);

    Open("<embed type=application/x-kivplugin width=40 height=30>");
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_TRUE(WaitFile(dir_.file("args")));
    EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
    Close();
    EXPECT_NE(host_->Log().find("eof on pipe"), std::string::npos) << "the plug-in logged";
    EXPECT_EQ(kivtest::ReadFile(target), "untouched\n");
    unlink(log.c_str());
    if (hadlog)
        rename(aside.c_str(), log.c_str());
}

// Another user's link at ~/.kiv, leading to a folder that holds a program:
// it is not followed, so nothing there runs and nothing is downloaded into it.
TEST_F(AbuseTest, EngineDirectoryLinkOfAnotherUserIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a link to another user";
    const std::string kivdir = dir_.file(".kiv"), theirs = dir_.file("theirs");
    ASSERT_EQ(rename(kivdir.c_str(), theirs.c_str()), 0);
    ASSERT_EQ(symlink(theirs.c_str(), kivdir.c_str()), 0);
    ASSERT_EQ(lchown(kivdir.c_str(), 4242, 4242), 0);
    unlink(dir_.file("args").c_str());
    kivtest::ScriptServer server({kivsoak::EngineReply(kivtest::ReadFile(KIVENGINE_PATH), 1, 0)}, true,
                                 KIV_E2E_PORT);

    Open("<embed type=application/x-kivplugin width=40 height=30>");
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 0 10"), "ok");
    EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
    Close();
    EXPECT_NE(access(dir_.file("args").c_str(), F_OK), 0) << "the engine behind the link ran";
    EXPECT_EQ(server.connections(), 0) << "a download into that directory was started";
    EXPECT_NE(host_->Log().find("a link owned by another user"), std::string::npos) << host_->Log();
    unlink(kivdir.c_str());
    rename(theirs.c_str(), kivdir.c_str());
}

// An engine directory (or engine) that another user owns, or that others
// may write, may hold anybody's program: nothing there is run, and nothing
// is downloaded into it.
TEST_F(AbuseTest, EngineDirectoryOfOthersIsNotTrusted)
{
    const std::string kivdir = dir_.file(".kiv"), engine = dir_.file(".kiv/curtestgl");
    struct Case {
        const char *name;
        int dirmode;
        bool dirforeign;
        bool engineforeign;
    } cases[] = {
        {"directory writable by others", 0777, false, false},
        {"directory writable by the group", 0770, false, false},
        {"directory owned by another user", 0755, true, false},
        {"engine owned by another user", 0700, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.dirforeign || c.engineforeign) && geteuid() != 0) {
            printf("skipped \"%s\": only root can give a file to another user\n", c.name);
            continue;
        }
        kivsoak::InstallEngine(dir_.path(), RecordingEngine(dir_.path()));
        chmod(engine.c_str(), 0700);
        chmod(kivdir.c_str(), static_cast<mode_t>(c.dirmode));
        ASSERT_EQ(chown(kivdir.c_str(), c.dirforeign ? 4242 : geteuid(), c.dirforeign ? 4242 : getegid()), 0);
        ASSERT_EQ(chown(engine.c_str(), c.engineforeign ? 4242 : geteuid(), getegid()), 0);
        unlink(dir_.file("args").c_str());
        kivtest::ScriptServer server({kivsoak::EngineReply(kivtest::ReadFile(KIVENGINE_PATH), 1, 0)}, true,
                                     KIV_E2E_PORT);

        Open("<embed type=application/x-kivplugin width=40 height=30>");
        EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
        EXPECT_EQ(host_->Send("wait 0 running 0 10"), "ok");
        EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
        Close();
        EXPECT_NE(access(dir_.file("args").c_str(), F_OK), 0) << "the engine ran";
        EXPECT_EQ(server.connections(), 0) << "a download into that directory was started";
        EXPECT_NE(host_->Log().find("not safe"), std::string::npos) << host_->Log();
        EXPECT_EQ(chown(kivdir.c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(chown(engine.c_str(), geteuid(), getegid()), 0);
        chmod(kivdir.c_str(), 0700);
    }
}

}  // namespace
