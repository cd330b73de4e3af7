// The response side of the exchange, driven over a socket pair so that every
// receive of the client sees exactly the bytes a case sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "http/cookies.h"
#include "script_server.h"

namespace {

using kivtest::Chunked;
using kivtest::Exchange;
using kivtest::Head;
using kivtest::LogCapture;

// Play polls up to four times after a piece before it sends the next, so the way a row splits its
// pieces decides where the client's receives end. The server's end is closed after the last one.
struct ReplyCase {
    const char *name;
    std::vector<std::string> pieces;
    int status;
    // Taken from the status line, with exceptions: 0 when no code was read, 200 when the answer
    // has no head, and 413 set by the client itself when a limit is exceeded, whatever the server
    // said.
    int httpcode;
    std::string body;
    std::string log;
    uint64_t maxbodysize = DL_DEFAULT_MAXBODYSIZE;
};

TEST(ExchangeTest, Replies)
{
    const std::string ok = "200 OK";
    // 4294967301 is 2 to the power 32 plus 5, so a 32-bit counter would see 5 and accept it.
    // 2147483648 equals the default limit and is refused all the same; it is one more than a
    // signed 32-bit integer holds. With a limit of 4, hello in chunks of 2, 2 and 1 is refused
    // before a byte reaches the stream, while the body without a length keeps abc, which an
    // earlier receive had already written.
    std::vector<ReplyCase> cases = {
        {"length, body with the head", {Head(ok, "Content-Length: 5\r\n") + "hello"}, DLS_COMPLETE, 200, "hello", ""},
        {"length, body apart", {Head(ok, "Content-Length: 5\r\n"), "he", "llo"}, DLS_COMPLETE, 200, "hello", ""},
        {"bytes beyond the length", {Head(ok, "Content-Length: 3\r\n") + "hello"}, DLS_COMPLETE, 200, "hel", ""},
        {"cut short", {Head(ok, "Content-Length: 10\r\n"), "abcd"}, DLS_FAILED, 200, "abcd", ""},
        {"no length: up to the close", {Head(ok), "abc", "def"}, DLS_COMPLETE, 200, "abcdef", ""},
        {"empty body, length 0", {Head(ok, "Content-Length: 0\r\n")}, DLS_COMPLETE, 200, "", ""},
        {"head split in its line ends", {"HTTP/1.1 200 OK\r", "\nContent-Length: 2\r\n\r", "\nhi"}, DLS_COMPLETE,
         200, "hi", ""},
        {"bare line feeds", {"HTTP/1.0 200 OK\nContent-Length: 2\n\nhi"}, DLS_COMPLETE, 200, "hi", ""},
        {"headers after blanks, any case",
         {"HTTP/1.1 200 OK\r\n \tcontent-length: 2\r\nTRANSFER-ENCODING: identity\r\n\r\nhi!"}, DLS_COMPLETE, 200,
         "hi", ""},
        {"chunked", {Head(ok, "Transfer-Encoding: chunked\r\n") + Chunked("hello", 5)}, DLS_COMPLETE, 200, "hello",
         ""},
        {"chunked with extension",
         {Head(ok, "Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nhello\r\n0\r\n\r\n"}, DLS_COMPLETE, 200, "hello",
         ""},
        {"chunked, cut between chunks",
         {Head(ok, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n"}, DLS_FAILED, 200, "hello", ""},
        {"chunked, cut inside a chunk", {Head(ok, "Transfer-Encoding: chunked\r\n") + "a\r\nhello"}, DLS_FAILED, 200,
         "hello", ""},
        {"encodings naming neither chunked nor gzip",
         {Head(ok, "Transfer-Encoding: identity\r\nContent-Encoding: deflate\r\n") + "raw"}, DLS_COMPLETE, 200,
         "raw", ""},
        {"gzip", {Head(ok, "Content-Encoding: gzip\r\n") + "\x1f\x8b"}, DLS_FAILED, 200, "",
         "HTTP: no support for gzipped files \"\"\n"},
        {"not found", {Head("404 Not Found", "Content-Length: 3\r\n") + "nope"}, DLS_FAILED, 404, "",
         "HTTP: 404 Not Found\n"},
        {"no reason phrase", {"HTTP/1.1 500\r\n\r\n"}, DLS_FAILED, 500, "", "HTTP: 500\n"},
        {"no code", {"HTTP/1.1\r\n\r\n"}, DLS_FAILED, 0, "", "HTTP: \n"},
        {"server closes before the head ends", {"HTTP/1.1 200 OK\r\nContent-"}, DLS_FAILED, 0, "", ""},
        {"continue, then the answer",
         {Head("100 Continue"), Head(ok, "Content-Length: 2\r\n") + "hi"}, DLS_COMPLETE, 200, "hi", ""},
        // The answer after a 100 is examined only after a later receive.
        {"continue and answer together, then close",
         {Head("100 Continue") + Head(ok, "Content-Length: 2\r\n") + "hi"}, DLS_FAILED, 100, "", ""},
        {"no head at all", {"just bytes", " and more"}, DLS_COMPLETE, 200, "just bytes and more", ""},
        {"no head, starting like one", {"HTTP", " is a word"}, DLS_COMPLETE, 200, "HTTP is a word", ""},
        {"head split inside HTTP/", {"HT", "TP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}, DLS_COMPLETE, 200, "hi",
         ""},
        {"length above the limit", {Head(ok, "Content-Length: 5\r\n") + "hello"}, DLS_FAILED, 413, "",
         "HTTP: request exceeds size limit\n", 4},
        {"length of 2^31", {Head(ok, "Content-Length: 2147483648\r\n") + "x"}, DLS_FAILED, 413, "",
         "HTTP: request exceeds size limit\n"},
        {"length that would wrap to 5", {Head(ok, "Content-Length: 4294967301\r\n") + "hello"}, DLS_FAILED, 413, "",
         "HTTP: request exceeds size limit\n"},
        {"negative length", {Head(ok, "Content-Length: -5\r\n") + "hello"}, DLS_FAILED, 413, "",
         "HTTP: request exceeds size limit\n"},
        {"no length, body above the limit", {Head(ok), "abc", "de"}, DLS_FAILED, 413, "abc",
         "HTTP: request exceeds size limit\n", 4},
        {"chunked body above the limit", {Head(ok, "Transfer-Encoding: chunked\r\n") + Chunked("hello", 2)},
         DLS_FAILED, 413, "", "HTTP: request exceeds size limit\n", 4},
        // The size line announces more than the limit allows: refused before
        // the chunk's data is received, not after.
        {"chunk announced above the limit", {Head(ok, "Transfer-Encoding: chunked\r\n") + "ffffff\r\nab", "cd"},
         DLS_FAILED, 413, "", "HTTP: request exceeds size limit\n", 1000},
        {"chunks announced up to the limit", {Head(ok, "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n"},
         DLS_COMPLETE, 200, "abcd", "", 4},
    };
    for (const auto &c : cases) {
        LogCapture log;
        Exchange ex;
        ex.dl->maxbodysize = c.maxbodysize;
        ex.Play(c.pieces);
        EXPECT_EQ(ex.Status(), c.status) << c.name;
        EXPECT_EQ(ex.dl->httpcode, c.httpcode) << c.name;
        // Body drains the stream, so a second call would return nothing.
        EXPECT_EQ(ex.Body(), c.body) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        if (c.status == DLS_FAILED)
            EXPECT_EQ(ex.dl->connection, nullptr) << c.name;
        else
            EXPECT_NE(ex.dl->connection, nullptr) << c.name << ": a completed download keeps its connection";
    }
}

// A body that has all its announced bytes with the head completes at the next
// receive that brings data or the end of the stream, not at one that finds
// nothing to read.
TEST(ExchangeTest, CompletesOnlyAfterAReceiveThatReturns)
{
    Exchange ex;
    ex.Send(Head("200 OK", "Content-Length: 5\r\n") + "hello");
    EXPECT_EQ(ex.Work(), 1);
    EXPECT_EQ(ex.Status(), DLS_RECEIVING);
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->totalsize), 5);
    // Nothing new has arrived, so this receive finds no data. The five body bytes are in hand but
    // not yet passed to the stream, which is why Body is empty.
    EXPECT_EQ(ex.Work(), 1);
    EXPECT_EQ(ex.Status(), DLS_RECEIVING);
    EXPECT_EQ(ex.Body(), "");
    // This byte lies beyond the announced length and does not reach the body; it is there to make
    // a receive return data.
    ex.Send("x");
    EXPECT_EQ(ex.Work(), 0);
    EXPECT_EQ(ex.Status(), DLS_COMPLETE);
    EXPECT_EQ(ex.Body(), "hello");
}

TEST(ExchangeTest, ProgressFollowsTheBody)
{
    Exchange ex;
    ex.Send(Head("200 OK", "Content-Length: 10\r\n"));
    ex.Work();
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->totalsize), 10);
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 0);
    ex.Send("abcd");
    // completed counts the body bytes of the receives so far: 4 after the first piece, 4 + 3 = 7
    // after the second. It stays below 10, so the download is still unfinished when ex is
    // destroyed.
    ex.Work();
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 4);
    ex.Send("efg");
    ex.Work();
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 7);

    Exchange nolength;
    nolength.Send(Head("200 OK"));
    nolength.Work();
    // -1 stands for an unknown length, so a reader of totalsize must not treat it as a byte count.
    EXPECT_EQ(Sys_AtomicLoad(&nolength.dl->totalsize), -1);
}

TEST(ExchangeTest, WholeRepliesSplitAtEveryByte)
{
    const std::vector<std::pair<std::string, std::string>> replies = {
        {Head("200 OK", "Content-Length: 11\r\n") + "hello world", "hello world"},
        {Head("200 OK", "Transfer-Encoding: chunked\r\n") + Chunked("hello", 5), "hello"},
        {Head("200 OK", "Transfer-Encoding: chunked\r\n") + "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", "abcde"},
    };
    for (const auto &[reply, body] : replies) {
        // cut runs from 1 to size - 1, so neither piece is empty, and the border falls once
        // between every pair of neighbouring bytes: inside the status line, between a carriage
        // return and its line feed, inside a chunk's data.
        for (size_t cut = 1; cut < reply.size(); cut++) {
            Exchange ex;
            // A body that is already whole may still need one more receive to complete; the close
            // at the end of Play supplies it.
            ex.Play({reply.substr(0, cut), reply.substr(cut)});
            ASSERT_EQ(ex.Status(), DLS_COMPLETE) << cut << " in " << reply;
            ASSERT_EQ(ex.Body(), body) << cut;
        }
    }
}

// A stream that takes fewer bytes than offered.
int ShortWrite(vfsstream_t *, const void *, int count)
{
    // Stores nothing and reports one byte less than offered: for hello it returns 4 of 5, which
    // the client has to treat as a failed write and not as progress.
    return count - 1;
}

TEST(ExchangeTest, ShortWriteFailsWithTheWriteError)
{
    LogCapture log;
    Exchange ex;
    ex.dl->file->WriteBytes = ShortWrite;
    ex.Play({Head("200 OK", "Content-Length: 5\r\n"), "hello"});
    EXPECT_EQ(ex.Status(), DLS_FAILED);
    EXPECT_EQ(log.text(), "Write error whilst downloading \nDisk full?\n");
}

TEST(ExchangeTest, NoStreamToWriteTo)
{
    for (const char *localpath : {"", "/some/file"}) {
        LogCapture log;
        Exchange ex;
        // The pipe is closed here because the download forgets it when the pointer is cleared and
        // can no longer close it.
        ex.dl->file->Close(ex.dl->file);
        ex.dl->file = nullptr;
        Q_strncpyz(ex.dl->localpath, localpath, sizeof(ex.dl->localpath));
        ex.Play({Head("200 OK") + "x"});
        EXPECT_EQ(ex.Status(), DLS_FAILED);
        EXPECT_EQ(log.text(), *localpath ? "HTTP: Couldn't open file \"/some/file\"\n"
                                         : "HTTP: Couldn't open temporary file\n");
    }
}

// onheaders is a plain function pointer and cannot capture, so RecordHeaders hands its argument to
// the test and takes its answer through these two variables. Both have to be set again for each
// case.
std::string seencontenttype;
int onheadersresult;
int RecordHeaders(download_t *, const char *contenttype)
{
    // contenttype is null when the answer names no type; building a std::string from null is
    // undefined, so a marker text takes its place.
    seencontenttype = contenttype ? contenttype : "(null)";
    return onheadersresult;
}
// A non-null value for notifycomplete. No worker runs here, so the test looks at whether the
// pointer was cleared and not at a call.
void NeverCalled(download_t *) {}

TEST(ExchangeTest, OnHeadersSeesTheContentTypeAndMayRefuse)
{
    // The expected text/html; shows how the value is cut: leading blanks are skipped and the first
    // space ends it, so the semicolon stays and charset=x is lost. An answer without a head still
    // gets the call, with null.
    struct {
        std::string reply;
        int result;
        const char *contenttype;
        int status;
    } cases[] = {
        {Head("200 OK", "Content-Type:  text/html; charset=x\r\n") + "<p>", 1, "text/html;", DLS_COMPLETE},
        {Head("200 OK") + "x", 1, "(null)", DLS_COMPLETE},
        {"headless", 1, "(null)", DLS_COMPLETE},
        {Head("200 OK", "Content-Type: image/png\r\n") + "x", 0, "image/png", DLS_FAILED},
    };
    for (const auto &c : cases) {
        Exchange ex;
        ex.dl->onheaders = RecordHeaders;
        ex.dl->notifycomplete = NeverCalled;
        onheadersresult = c.result;
        seencontenttype = "not called";
        ex.Play({c.reply});
        EXPECT_EQ(seencontenttype, c.contenttype) << c.reply;
        EXPECT_EQ(ex.Status(), c.status) << c.reply;
        // Refusing the headers, result 0, also clears the completion callback, so the requester is
        // not told through it.
        EXPECT_EQ(ex.dl->notifycomplete == nullptr, c.result == 0) << c.reply;
    }
}

TEST(ExchangeTest, CookiesInTheMiddleOfTheHead)
{
    Cookie_Monster();
    Exchange ex("http://example.test/file", "example.test");
    ex.Play({"HTTP/1.1 200 OK\r\nSet-Cookie: plain=1\r\nContent-Length: 2\r\nSet-Cookie: "
              "attr=2; path=/\nSet-Cookie: last=3\r\n\r\nhi"});
    EXPECT_EQ(ex.Status(), DLS_COMPLETE);
    EXPECT_EQ(ex.Body(), "hi");
    char line[256];
    Cookie_Regurgitate("example.test", 0, line, sizeof(line));
    // The newest cookie comes first, and path=/ is an attribute that is not sent back.
    EXPECT_STREQ(line, "Cookie: last=3; attr=2; plain=1\r\n");
    Cookie_Monster();
}

TEST(ExchangeTest, CookiesOfAnErrorAnswerAreKept)
{
    Cookie_Monster();
    Exchange ex;
    ex.Play({Head("403 Forbidden", "Set-Cookie: seen=yes\r\n")});
    EXPECT_EQ(ex.Status(), DLS_FAILED);
    char line[256];
    Cookie_Regurgitate("example.test", 0, line, sizeof(line));
    EXPECT_STREQ(line, "Cookie: seen=yes\r\n");
    Cookie_Monster();
}

// Feeds a head that never ends in pieces the socket pair can hold.
TEST(ExchangeTest, HeadThatNeverEndsIsCapped)
{
    LogCapture log;
    Exchange ex;
    ex.Send("HTTP/1.1 200 OK\r\n");
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    int result = 1;
    size_t sent = 0;
    // Beyond its first 512 KiB the buffer grows in small steps, so the client
    // takes little per receive: send only what the socket takes.
    for (int i = 0; i < 100000 && result && sent < 2 * HTTP_MAX_HEAD_SIZE; i++) {
        // Sends directly and not through Exchange::Send, which keeps polling until its text is
        // taken or the client stalls. A full socket gives -1, nothing is counted, and the poll
        // below makes room. MSG_NOSIGNAL keeps a client that has hung up from ending the test with
        // SIGPIPE.
        ssize_t n = send(ex.peer, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        result = ex.Poll();
    }
    EXPECT_EQ(result, 0);
    // sent also counts bytes that the socket took but the client has not read, hence the margin
    // above the limit.
    EXPECT_LT(sent, HTTP_MAX_HEAD_SIZE + 600000u);
    EXPECT_EQ(ex.Status(), DLS_FAILED);
    EXPECT_EQ(log.text(), "HTTP: response head exceeds size limit\n");
}

TEST(ExchangeTest, RedirectTargets)
{
    // A set redirecturl stands for an earlier redirect and replaces url as the base, so /d is
    // joined to the host other:82 and not to h. The base is cut before its path, if it has one. A
    // location that does not begin with a slash is taken over unchanged, so relative.html is not
    // resolved and fails in the next step.
    struct {
        const char *url;
        const char *redirecturl;  // set before the answer, when not empty
        const char *location;
        const char *target;
    } cases[] = {
        {"http://h:81/old", "", "/new", "http://h:81/new"},
        {"http://h:81", "", "/new?q=1", "http://h:81/new?q=1"},
        {"http://h/a", "http://other:82/b/c", "/d", "http://other:82/d"},
        {"http://h/a", "", "http://elsewhere/x", "http://elsewhere/x"},
        {"HTTP://H:81/old", "", "/new", "HTTP://H:81/new"},
        {"http://h/a", "", "ftp://h/x", "ftp://h/x"},
        {"http://h/a", "", "relative.html", "relative.html"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        Exchange ex(c.url);
        Q_strncpyz(ex.dl->redirecturl, c.redirecturl, sizeof(ex.dl->redirecturl));
        ex.Send(Head("302 Found", std::string("Location: ") + c.location + "\r\nContent-Length: 4\r\n") + "body");
        // 1 means that there is more to do: the connection is gone and the body was not waited
        // for, but DL_Decide has yet to examine the new target at the next poll.
        EXPECT_EQ(ex.Poll(), 1) << c.location;
        EXPECT_EQ(ex.dl->connection, nullptr);
        EXPECT_EQ(ex.dl->closeconnection, nullptr);
        EXPECT_EQ(ex.Status(), DLS_PENDING);
        EXPECT_EQ(ex.dl->pollfunc, DL_Decide);
        EXPECT_STREQ(ex.dl->redirecturl, c.target);
        EXPECT_EQ(ex.dl->redirects, 1);
        EXPECT_EQ(log.text(), std::string("HTTP: 302 Found (") + c.location + ")\n");
        bool accepted = !strncasecmp(c.target, "http://", 7);
        EXPECT_EQ(ex.dl->pollfunc(ex.dl), accepted ? 1 : 0) << c.target;
        EXPECT_EQ(ex.Status(), accepted ? DLS_PENDING : DLS_FAILED);
    }
}

// The head reader ends a Location value at its first space or control byte;
// what is left may still hold bytes no request may carry, and the target is
// refused before any request is built from it.
TEST(ExchangeTest, RedirectToAnUnsafeUrlFails)
{
    // The first location is joined to the scheme and host of the current URL before the check, so
    // the check covers the finished URL and not just absolute locations. The others break the
    // rules for the server name.
    for (const char *location : {"/a\x7f", "http://h\x7f/x", "http://user@h/x", "http://h?q/x"}) {
        Exchange ex;
        ex.Send(Head("302 Found", std::string("Location: ") + location + "\r\nContent-Length: 0\r\n"));
        EXPECT_EQ(ex.Poll(), 1) << location;
        EXPECT_EQ(ex.dl->pollfunc, DL_Decide);
        // Started after the poll, so that the line about the 302 itself is not part of the text.
        LogCapture log;
        EXPECT_EQ(ex.dl->pollfunc(ex.dl), 0) << location;
        EXPECT_EQ(ex.Status(), DLS_FAILED);
        EXPECT_EQ(log.text(), "HTTP: refusing a URL with control characters or a malformed server name\n");
    }
}

TEST(ExchangeTest, RedirectCodesAndTheirProgressReset)
{
    for (const char *code : {"301 Moved Permanently", "302 Found", "303 See Other"}) {
        Exchange ex;
        ex.Send(Head(code, "Location: /x\r\n"));
        EXPECT_EQ(ex.Poll(), 1) << code;
        EXPECT_EQ(ex.dl->connection, nullptr) << code;
        // A head without a length would otherwise leave totalsize at -1; after a redirect it is 0,
        // so the progress of the next answer starts afresh.
        EXPECT_EQ(Sys_AtomicLoad(&ex.dl->totalsize), 0);
        EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 0);
    }
}

TEST(ExchangeTest, RedirectWithoutLocationFailsAtTheClose)
{
    LogCapture log;
    Exchange ex;
    // Content-Length: 0 does not end this download: without a Location the client stays on the
    // connection and goes on reading, without using the further bytes, until the server closes.
    ex.Send(Head("302 Found", "Content-Length: 0\r\n"));
    EXPECT_EQ(ex.Poll(), 1);
    ex.Send("more bytes\r\n\r\n");
    EXPECT_EQ(ex.Poll(), 1);
    EXPECT_NE(ex.dl->connection, nullptr);
    ex.CloseServer();
    EXPECT_EQ(ex.PollWhileBusy(), 0);
    EXPECT_EQ(ex.Status(), DLS_FAILED);
    EXPECT_EQ(log.text(), "HTTP: 302 Found ()\nServer redirected to null location\n");
}

TEST(ExchangeTest, RedirectLoopEnds)
{
    LogCapture log;
    Exchange ex;
    // Starts at the limit instead of serving that many redirects; one more is then refused before
    // its target is followed.
    ex.dl->redirects = HTTP_MAX_REDIRECTS;
    ex.Send(Head("302 Found", "Location: /again\r\n"));
    EXPECT_EQ(ex.Poll(), 0);
    EXPECT_EQ(ex.Status(), DLS_FAILED);
    EXPECT_EQ(ex.dl->connection, nullptr);
    EXPECT_EQ(log.text(), "HTTP: 302 Found (/again)\nHTTP: too many redirects\n");
}

TEST(ExchangeTest, CookiesOfARedirectAreStoredBeforeFollowing)
{
    Cookie_Monster();
    Exchange ex("http://example.test:81/a", "example.test:81");
    ex.Send(Head("302 Found", "Set-Cookie: sid=abc; path=/\r\nLocation: /b\r\n"));
    EXPECT_EQ(ex.Poll(), 1);
    char line[256];
    Cookie_Regurgitate("example.test:81", 0, line, sizeof(line));
    EXPECT_STREQ(line, "Cookie: sid=abc\r\n");
    // The port is part of the key, so the same host without it has no cookies. line still holds
    // the previous result, so the empty string also shows that the call overwrites it.
    Cookie_Regurgitate("example.test", 0, line, sizeof(line));
    EXPECT_STREQ(line, "");
    Cookie_Monster();
}

}  // namespace
