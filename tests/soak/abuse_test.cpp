// Abuse: hostile page values through attributes and script reach the
// engine's command line and console only as the one argument or value they
// were meant to be; a splash URL holding control bytes or spaces never puts
// a second request line on the wire; a browser whose standard error nobody
// reads is never held by the plug-in's log; a symbolic or hard link planted
// at the log's name is not followed; an engine directory that someone else
// owns or may write, or another user's link in its place, is not trusted.
#include "xvfb.h"  // GoogleTest before Xlib

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "hostile_server.h"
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

// A splash URL with control bytes (CR LF above all) or spaces, as a tag
// attribute and through script: a URL with a control byte (DEL too) is
// refused before anything is sent, spaces go out percent-encoded, and no server ever
// receives more than the one request line of its connection.
TEST_F(AbuseTest, SplashUrlsWithControlBytesNeverSplitTheRequest)
{
    struct Case {
        const char *name;
        std::string path;
        bool refused;
    };
    const Case cases[] = {
        {"CR LF and a second request", "/a.png HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"line feed alone", "/a.png\nGET /second HTTP/1.1", true},
        {"carriage return alone", "/a.png\rGET /second HTTP/1.1", true},
        {"tab", "/a\tb.png", true},
        {"escape and other low bytes", "/a\x01\x1b[2J.png", true},
        {"DEL", "/a\x7f.png", true},
        {"spaces", "/a b c.png", false},
        {"space and a version of its own", "/a.png HTTP/1.0 x", false},
        {"plain (control)", "/plain.png", false},
    };
    const size_t n = std::size(cases);
    kivsoak::HostileServer server;
    std::string page;
    for (const Case &c : cases)
        page += "<embed type=application/x-kivplugin width=40 height=30 splash=\"" +
                AttributeValue(server.Url(c.path)) + "\">";
    for (size_t i = 0; i < n; i++)
        page += "<embed type=application/x-kivplugin width=40 height=30>";
    Open(page);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(host_->Send("set " + std::to_string(n + i) + " splash string " +
                              kivsoak::ScriptQuote(server.Url(cases[i].path))),
                  "true")
            << cases[i].name;

    // Each refusal is logged; each URL that is taken makes one connection.
    size_t refused = 0, taken = 0;
    for (const Case &c : cases)
        (c.refused ? refused : taken) += 2;
    auto count = [](const std::string &text, const std::string &what) {
        size_t k = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            k++;
        return k;
    };
    const std::string refusal = "HTTP: refusing a URL with control characters";
    for (int i = 0; i < 600 && (count(host_->Log(), refusal) < refused || server.Connections().size() < taken); i++)
        host_->Send("sleep 0.05");
    EXPECT_EQ(count(host_->Log(), refusal), refused) << host_->Log().substr(0, 4000);
    for (size_t i = 0; i < 2 * n; i++)
        EXPECT_EQ(host_->Send("destroy " + std::to_string(i)), "NPERR 0");
    Close();

    std::vector<kivsoak::HostileServer::Connection> connections = server.Connections();
    EXPECT_EQ(connections.size(), taken);
    const std::regex requestline("(GET|HEAD|POST|PUT|DELETE|OPTIONS|CONNECT|TRACE|PATCH) [!-~]+ HTTP/1\\.[01]");
    // A request line is one that starts with a method or names a version.
    const std::regex method("^(GET|HEAD|POST|PUT|DELETE|OPTIONS|CONNECT|TRACE|PATCH) ");
    for (const auto &c : connections) {
        std::vector<std::string> lines = Split(c.received, '\n');
        size_t requestlines = 0;
        for (const std::string &line : lines)
            requestlines += std::regex_search(line, method) || line.find(" HTTP/1.") != std::string::npos;
        std::string first = lines.empty() ? "" : lines[0].substr(0, lines[0].size() - 1);
        EXPECT_TRUE(std::regex_match(first, requestline)) << first;
        EXPECT_EQ(requestlines, 1u) << c.received.substr(0, 2000);
        EXPECT_EQ(c.received.find("\r\n\r\n"), c.received.size() - 4) << "bytes after the request's end";
    }
}

// kivhost with its standard error a pipe nobody reads: what the plug-in
// logs must never hold the browser's thread.
class UnreadStderrHost {
public:
    UnreadStderrHost(const std::string &display, const std::string &page, const std::vector<std::string> &env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // One page, which the first lines fill: a writer that waited for
        // room would be held from then on.
        fcntl(err_[1], F_SETPIPE_SZ, 4096);
        signal(SIGPIPE, SIG_IGN);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err_[1], 2);
            setenv("DISPLAY", display.c_str(), 1);
            for (auto &e : env)
                putenv(strdup(e.c_str()));
            execl(KIVHOST_PATH, KIVHOST_PATH, "--timeout", "120", "--plugin", KIV_PLUGIN_PATH, page.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err_[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~UnreadStderrHost()
    {
        close(in_);
        close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_[0]);
    }
    std::string Send(const std::string &command, int timeoutms = 15000)
    {
        std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "<eof>";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms);
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return reply;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "<timeout>";
            char buf[4096];
            ssize_t got = read(out_, buf, sizeof(buf));
            if (got <= 0)
                return "<eof>";
            pending_.append(buf, static_cast<size_t>(got));
        }
    }
    // The exit status once the host has ended by itself (-1 if it did not).
    int Wait(int timeoutms)
    {
        int status = -1;
        if (!kivtest::ReapWithin(pid_, timeoutms, &status))
            return -1;
        pid_ = -1;
        return status;
    }
    // What waits, unread, in the standard error pipe (read only now).
    std::string Unread() const
    {
        std::string text;
        fcntl(err_[0], F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(err_[0], buf, sizeof(buf))) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_[2] = {-1, -1};
    std::string pending_;
};

TEST_F(AbuseTest, UnreadStandardErrorNeverHoldsTheBrowser)
{
    kivtest::WriteFile(dir_.file("page.html"), "<html><body><embed type=application/x-kivplugin width=40 "
                                               "height=30></body></html>");
    UnreadStderrHost host(display_name(), dir_.file("page.html"),
                          {"HOME=" + dir_.path(), "KIV_ENGINE_CONFINEMENT=off"});
    ASSERT_EQ(host.Send("set 0 running bool true"), "true");
    for (int i = 0; i < 200 && access(dir_.file("args").c_str(), F_OK) != 0; i++)
        host.Send("sleep 0.05");
    ASSERT_EQ(access(dir_.file("args").c_str(), F_OK), 0) << "the engine started";
    // Each write is a command too long to send, which the plug-in logs in a
    // line of 46 bytes: the page makes it log at will, many times what the
    // pipe holds.
    const std::string command = "set 0 server string " + std::string(1100, 's');
    double maxblock = 0;
    int answered = 0;
    for (int i = 0; i < 2000; i++) {
        kivsoak::Timed t;
        auto start = std::chrono::steady_clock::now();
        t.reply = host.Send(command);
        t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        maxblock = std::max(maxblock, t.seconds);
        if (t.reply != "true")
            break;
        answered++;
    }
    EXPECT_EQ(answered, 2000) << "the browser's thread was held";
    EXPECT_LT(maxblock, kivsoak::kMaxBlockSeconds);
    EXPECT_FALSE(host.Unread().empty()) << "nothing was written to standard error";
    EXPECT_EQ(host.Send("destroy 0"), "NPERR 0");
    EXPECT_EQ(host.Send("quit"), "bye");
    int status = host.Wait(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    kivsoak::Report("abuse.unread_stderr", std::to_string(answered) + " commands, max block " +
                                               std::to_string(maxblock) + " s");
}

// The log is appended to in a world-writable directory: a link planted
// there, symbolic or hard (where fs.protected_hardlinks is off, another user
// can make one to a file of the user's), must not lead the plug-in into
// writing to the file it names.
TEST_F(AbuseTest, PlantedLogLinksAreNotFollowed)
{
    struct Case {
        const char *name;
        int (*plant)(const char *target, const char *linkpath);
        bool symbolic;
    };
    const Case cases[] = {{"symbolic link", symlink, true}, {"hard link", link, false}};
    const std::string log = "/tmp/kivlog";
    std::string aside = dir_.file("kivlog.aside");
    bool hadlog = rename(log.c_str(), aside.c_str()) == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = dir_.file("victim");
        kivtest::WriteFile(target, "untouched\n");
        unlink(dir_.file("args").c_str());
        ASSERT_EQ(c.plant(target.c_str(), log.c_str()), 0);

        Open("<embed type=application/x-kivplugin width=40 height=30>");
        EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
        EXPECT_TRUE(WaitFile(dir_.file("args")));
        EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
        Close();
        EXPECT_NE(host_->Log().find("eof on pipe"), std::string::npos) << "the plug-in logged";

        EXPECT_EQ(kivtest::ReadFile(target), "untouched\n");
        struct stat st;
        EXPECT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symbolic) << "the plug-in replaced what was planted";
        unlink(log.c_str());
        unlink(target.c_str());
    }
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
