// The order of the calls that install an engine and keep a broken download,
// as strace sees them in a browser child: nothing that vouches for a file
// (the seal, the resume record) may exist before the data it vouches for and
// the folder that names it have been flushed. A power loss is not simulated:
// this order is what makes a seal mean "this content is on disk".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "durable_browser.h"
#include "plugin_fixture.h"

namespace {

using kivtest::BrowserOutcome;
using kivtest::RangeServer;
using kivtest::ReadFile;

// The lines of a trace, and the first at or after a line that matches.
struct Trace {
    std::vector<std::string> lines;
    size_t Find(const std::string &pattern, size_t from = 0) const
    {
        std::regex re(pattern);
        for (size_t i = from; i < lines.size(); i++)
            if (std::regex_search(lines[i], re))
                return i;
        return std::string::npos;
    }
};

std::string Quote(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A flush of the file or folder at path (strace -y shows the descriptor's path).
std::string Flush(const std::string &path)
{
    return R"(\b(fsync|fdatasync)\(\d+<)" + Quote(path) + R"(>\)\s*= 0)";
}

// The call that makes name exist: its creation, or a rename onto it.
std::string Made(const std::string &name)
{
    return R"(\bopenat\(.*")" + Quote(name) + R"(", [^)]*O_CREAT.*\)\s*= \d+|\brename\w*\(.*, ")" + Quote(name) +
           R"("(, \w+)?\)\s*= 0)";
}

// The engine moved into place: the pending file renamed onto the engine's name.
const char engine_renamed[] = R"(\brename\w*\(.*"pendingtestgl\.tmp", .*"curtestgl"(, \w+)?\)\s*= 0)";

bool HaveStrace()
{
    return system("strace -V >/dev/null 2>&1") == 0;
}

Trace Traced(const std::string &home, const std::string &url, const std::string &digest)
{
    std::string log = home + "/strace.log";
    BrowserOutcome out = kivtest::RunBrowser(
        {home, "", url, digest, "", {"strace", "-f", "-y", "-qq", "-o", log, "-e",
                                     "trace=%file,fsync,fdatasync,rename,renameat2"}});
    EXPECT_TRUE(out.exited && out.exitcode == 0) << out.log;
    // A call that another thread's calls interrupted is split into its start
    // and its end: joined again, in the place of its end (when it took effect).
    Trace trace;
    std::map<std::string, std::string> unfinished;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
        std::string pid = line.substr(0, line.find(' '));
        size_t cut = line.find(" <unfinished ...>");
        size_t resumed = line.find(" resumed>");
        if (cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        if (resumed != std::string::npos && line.find("<... ") != std::string::npos) {
            line = unfinished[pid] + line.substr(resumed + 9);
            unfinished.erase(pid);
        }
        trace.lines.push_back(line);
    }
    return trace;
}

// First install: the file flushed, renamed, its folder flushed, and only
// then the seal, whose own data is flushed before its rename and whose folder
// after it.
TEST(OrderTest, TheSealFollowsTheFlushedEngineAndFolder)
{
    if (!HaveStrace())
        GTEST_SKIP() << "strace is not installed (scripts/deps.sh test)";
    kivtest::TempDir dir;
    std::string engine = ReadFile(KIVENGINE_PATH);
    RangeServer server(engine);
    Trace t = Traced(dir.path(), server.url(), kivtest::Sha256Hex(engine));
    std::string kiv = dir.path() + "/.kiv";
    std::string state = dir.path() + "/.local/state/kivarena";
    size_t sealed = t.Find(Made("curtestgl.seal"));
    ASSERT_NE(sealed, std::string::npos) << "no seal was written";
    size_t renamed = t.Find(engine_renamed);
    ASSERT_NE(renamed, std::string::npos) << "the engine was not renamed into place";
    size_t flushed = t.Find(Flush(state + "/pendingtestgl.tmp"));
    EXPECT_LT(flushed, renamed) << "the engine's data is not flushed before its rename";
    size_t folder = t.Find(Flush(kiv), renamed);
    EXPECT_LT(folder, sealed) << "the engine folder is not flushed between the rename and the seal";
    EXPECT_LT(renamed, sealed) << "the seal is written before the engine is in place";
    size_t sealdata = t.Find(Flush(state + "/curtestgl.seal.new"));
    EXPECT_LT(sealdata, sealed) << "the seal's own data is not flushed before its rename";
    EXPECT_NE(t.Find(Flush(state), sealed), std::string::npos) << "the state folder is not flushed after the seal";
}

// A download that broke off: the kept bytes are flushed before the record
// that counts them is made, and the record is flushed before its rename.
TEST(OrderTest, TheResumeRecordFollowsTheFlushedKeptBytes)
{
    if (!HaveStrace())
        GTEST_SKIP() << "strace is not installed (scripts/deps.sh test)";
    kivtest::TempDir dir;
    std::string engine = ReadFile(KIVENGINE_PATH);
    RangeServer server(engine, engine.size() / 3);
    Trace t = Traced(dir.path(), server.url(), kivtest::Sha256Hex(engine));
    std::string state = dir.path() + "/.local/state/kivarena";
    size_t recorded = t.Find(Made("pendingtestgl.resume"));
    ASSERT_NE(recorded, std::string::npos) << "no resume record was written";
    EXPECT_LT(t.Find(Flush(state + "/pendingtestgl.tmp")), recorded) << "the kept bytes are not flushed first";
    EXPECT_LT(t.Find(Flush(state + "/pendingtestgl.resume.new")), recorded)
        << "the record's data is not flushed before its rename";
    EXPECT_NE(t.Find(Flush(state), recorded), std::string::npos) << "the state folder is not flushed after it";
}

}  // namespace
