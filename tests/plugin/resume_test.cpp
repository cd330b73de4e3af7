// Engine downloads that break off and are resumed: what is kept on disk, the
// Range and If-Range lines the next attempt sends, and how each answer to
// them is taken, against the scripted loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "http/download.h"
#include "plugin/plug_install.h"
#include "plugin_fixture.h"
#include "script_server.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using kivtest::EngineHome;
using kivtest::Head;
using kivtest::ReadFile;
using kivtest::Script;
using kivtest::ScriptServer;
using kivtest::Sha256Hex;

const char etag[] = "ETag: \"v1\"\r\n";
const char lastmodified[] = "Last-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n";

// The whole body with a validator, in one reply.
std::string Whole(const std::string &body, const std::string &validator)
{
    return Head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n" + validator) + body;
}

// The first part of a reply whose connection then closes: a body cut short.
std::string CutAt(const std::string &body, size_t offset, const std::string &validator)
{
    return Whole(body, validator).substr(0, Whole(body, validator).size() - body.size() + offset);
}

// The rest of the body from offset, as a 206 answer.
std::string Rest(const std::string &body, size_t offset, const std::string &extra = "")
{
    return Head("206 Partial Content", "Content-Range: bytes " + std::to_string(offset) + "-" +
                                           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                           "\r\nContent-Length: " + std::to_string(body.size() - offset) + "\r\n" +
                                           extra) +
           body.substr(offset);
}

// The request lines of a resume after offset bytes, or none.
std::string RangeLines(size_t offset, const std::string &ifrange)
{
    return "Range: bytes=" + std::to_string(offset) + "-\r\nIf-Range: " + ifrange + "\r\n";
}

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logfile_ = home_.home() + "/log";
        con_logpath = logfile_.c_str();
        body_ = kivtest::Pattern(300000);
        Expect(body_);
    }
    void TearDown() override
    {
        kivtest::CollectEngineDownload();
        server_.reset();
        con_logpath = "/tmp/kivlog";
    }
    void Expect(const std::string &body)
    {
        digest_ = Sha256Hex(body);
        plug_enginesha256 = digest_.c_str();
    }
    void Serve(std::vector<Script> scripts)
    {
        server_ = std::make_unique<ScriptServer>(std::move(scripts));
        url_ = server_->url("/quenbo/linux_amd64/kivarena.gl64");
        plug_engineurl = url_.c_str();
    }
    // One start: collects the last download (waiting for its install) and
    // starts the next when no engine is installed, which it waits for.
    // Returns whether the start found the engine installed.
    bool Start()
    {
        char path[1024] = "";
        if (Plug_GetDownloadedName(path, sizeof(path))) {
            Plug_CloseRetiredDownload();  // the install of a download just collected is over
            return true;
        }
        download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
        EXPECT_NE(dl, nullptr);
        if (dl) {
            EXPECT_TRUE(kivtest::WaitFor([dl] { return Plug_DownloadSettled(dl) != 0; }));
        }
        return false;
    }
    std::string Request(size_t i)
    {
        std::vector<std::string> requests = server_->requests();
        return i < requests.size() ? requests[i] : "";
    }
    // Mode and size of a file, or -1, -1.
    static std::pair<int, long long> ModeAndSize(const std::string &path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return {-1, -1};
        return {static_cast<int>(st.st_mode & 07777), static_cast<long long>(st.st_size)};
    }

    EngineHome home_;
    std::string logfile_;
    std::string body_;
    std::string digest_;
    std::string url_;
    std::unique_ptr<ScriptServer> server_;
};

// A body that breaks off is kept (mode 0600, never promoted) when the server
// named it with a strong validator; the next start asks for the rest and the
// engine that results is whole. Without a usable validator nothing is kept
// and the next start asks for the whole body again.
TEST_F(ResumeTest, BrokenDownloadIsResumedAfterItsKeptBytes)
{
    struct {
        const char *name;
        size_t offset;
        std::string validator;
        std::string ifrange;  // empty: not resumed
    } cases[] = {
        {"one byte kept", 1, etag, "\"v1\""},
        {"half kept", 150000, etag, "\"v1\""},
        {"all but one byte kept", 299999, etag, "\"v1\""},
        {"a date as the validator", 150000, lastmodified, "Tue, 15 Nov 1994 12:45:26 GMT"},
        {"the tag preferred to the date", 150000, std::string(lastmodified) + etag, "\"v1\""},
        {"a weak tag", 150000, "ETag: W/\"v1\"\r\n" + std::string(lastmodified), ""},
        {"no validator", 150000, "", ""},
        {"nothing received", 0, etag, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home;
        Serve({{{CutAt(body_, c.offset, c.validator)}},
               {{c.ifrange.empty() ? Whole(body_, c.validator) : Rest(body_, c.offset)}}});
        EXPECT_FALSE(Start());
        if (c.ifrange.empty()) {
            EXPECT_EQ(ModeAndSize(home.pending()).first, -1) << "nothing is kept";
        } else {
            EXPECT_EQ(ModeAndSize(home.pending()), std::make_pair(0600, static_cast<long long>(c.offset)));
            EXPECT_EQ(ModeAndSize(home.record()).first, 0600);
        }
        EXPECT_FALSE(Start()) << "a kept part is never promoted";
        // The second download installs what it completed as soon as it has
        // settled: nothing but the whole engine is ever in place.
        EXPECT_TRUE(ModeAndSize(home.installed()).first == -1 || ReadFile(home.installed()) == body_);
        EXPECT_EQ(Request(0).find("Range:"), std::string::npos);
        std::string second = Request(1);
        if (c.ifrange.empty()) {
            EXPECT_EQ(second.find("Range:"), std::string::npos) << second;
        } else {
            std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
            EXPECT_NE(second.find(host + RangeLines(c.offset, c.ifrange)), std::string::npos) << second;
        }
        EXPECT_TRUE(Start());
        EXPECT_EQ(ReadFile(home.installed()), body_);
        EXPECT_EQ(ModeAndSize(home.record()).first, -1);
    }
}

// The second attempt's answers other than the rest itself: each must leave
// the whole-file digest right, or start over.
TEST_F(ResumeTest, AnswersThatDoNotContinueTheKeptBytes)
{
    const size_t offset = 100000;
    std::string changed = kivtest::Pattern(200000) + "changed";
    struct {
        const char *name;
        std::string answer;
        std::string engine;     // the engine installed at the end
        bool retry;             // the second attempt fails; a third starts over
    } cases[] = {
        {"the server ignores the range", Whole(body_, etag), body_, false},
        {"the file has changed", Whole(changed, "ETag: \"v2\"\r\n"), changed, false},
        {"a 206 from another byte",
         Head("206 Partial Content", "Content-Range: bytes 99999-299999/300000\r\n") + body_.substr(99999), body_,
         true},
        {"a 206 with an unknown total",
         Head("206 Partial Content", "Content-Range: bytes 100000-299999/*\r\n") + body_.substr(offset), body_, true},
        {"a 206 without a range", Head("206 Partial Content") + body_.substr(offset), body_, true},
        {"not satisfiable", Head("416 Range Not Satisfiable", "Content-Range: bytes */300000\r\n"), body_, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineHome home;
        Expect(c.engine);
        Serve({{{CutAt(body_, offset, etag)}}, {{c.answer}}, {{Whole(c.engine, etag)}}});
        EXPECT_FALSE(Start());
        EXPECT_EQ(ModeAndSize(home.pending()).second, static_cast<long long>(offset));
        EXPECT_FALSE(Start());
        EXPECT_NE(Request(1).find(RangeLines(offset, "\"v1\"")), std::string::npos) << Request(1);
        if (c.retry) {
            EXPECT_EQ(ModeAndSize(home.pending()).first, -1) << "the kept part is dropped";
            EXPECT_EQ(ModeAndSize(home.record()).first, -1);
            EXPECT_FALSE(Start());
            EXPECT_EQ(Request(2).find("Range:"), std::string::npos) << Request(2);
        }
        EXPECT_TRUE(Start());
        EXPECT_EQ(ReadFile(home.installed()), c.engine);
    }
}

// The digest covers the whole file, the kept bytes read back from disk
// included: a kept part changed between two attempts is refused at the end,
// and nothing is run.
TEST_F(ResumeTest, KeptBytesChangedOnDiskAreRefused)
{
    const size_t offset = 100000;
    Serve({{{CutAt(body_, offset, etag)}}, {{Rest(body_, offset)}}});
    EXPECT_FALSE(Start());
    std::string kept = ReadFile(home_.pending());
    ASSERT_EQ(kept.size(), offset);
    kept[5] ^= 1;
    kivtest::WriteFile(home_.pending(), kept);
    EXPECT_FALSE(Start());
    EXPECT_NE(Request(1).find(RangeLines(offset, "\"v1\"")), std::string::npos);
    download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
    ASSERT_NE(dl, nullptr);
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED);
    EXPECT_TRUE(Plug_EngineRefused(dl));
    EXPECT_EQ(ModeAndSize(home_.pending()).first, -1);
    EXPECT_EQ(ModeAndSize(home_.installed()).first, -1);
}

// What is kept belongs to one URL and one digest: a plug-in built for
// another engine, or fetching it from elsewhere, starts over.
TEST_F(ResumeTest, KeptPartOfAnotherDownloadIsNotResumed)
{
    const size_t offset = 100000;
    std::string other = kivtest::Pattern(1000) + "other";
    for (bool otherdigest : {true, false}) {
        SCOPED_TRACE(otherdigest ? "another digest" : "another URL");
        EngineHome home;
        Expect(body_);
        Serve({{{CutAt(body_, offset, etag)}}, {{Whole(body_, etag)}}});
        EXPECT_FALSE(Start());
        ASSERT_EQ(ModeAndSize(home.pending()).second, static_cast<long long>(offset));
        std::string otherurl;
        if (otherdigest) {
            Expect(other);
            server_ = std::make_unique<ScriptServer>(std::vector<Script>{{{Whole(other, etag)}}});
            otherurl = server_->url("/quenbo/linux_amd64/kivarena.gl64");
        } else {
            server_ = std::make_unique<ScriptServer>(std::vector<Script>{{{Whole(body_, etag)}}});
            otherurl = server_->url("/elsewhere");
        }
        url_ = otherurl;
        plug_engineurl = url_.c_str();
        EXPECT_FALSE(Start());
        EXPECT_EQ(Request(0).find("Range:"), std::string::npos) << Request(0);
        EXPECT_TRUE(Start());
        EXPECT_EQ(ReadFile(home.installed()), otherdigest ? other : body_);
    }
}

}  // namespace
