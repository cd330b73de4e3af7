// Asking for the rest of a body: the Content-Range reader, the Range and
// If-Range lines of the request, and how a 206 or 416 answer is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "http/http_range.h"
#include "script_server.h"

namespace {

using kivtest::Exchange;
using kivtest::Head;
using kivtest::LogCapture;

// A range counts both ends, so the last byte must lie below the total: 0-9/10 is the whole body,
// while 0-10/10 is malformed.
TEST(ContentRangeTest, Values)
{
    struct {
        std::string value;
        int kind;
        int64_t first, last, total;
    } cases[] = {
        {"bytes 0-9/10", HTTP_RANGE_BYTES, 0, 9, 10},
        {" BYTES  5-9/10 \r", HTTP_RANGE_BYTES, 5, 9, 10},
        {"bytes 9-9/10", HTTP_RANGE_BYTES, 9, 9, 10},
        {"bytes 0-4/*", HTTP_RANGE_NOTOTAL, 0, 4, -1},
        {"bytes */10", HTTP_RANGE_UNSATISFIED, -1, -1, 10},
        {"bytes 0-9223372036854775806/9223372036854775807", HTTP_RANGE_BYTES, 0, 9223372036854775806,
         9223372036854775807},
        // Beyond 2^63 - 1, however it is written, and anything off the grammar.
        {"bytes 0-1/9223372036854775808", HTTP_RANGE_MALFORMED, 0, 1, -1},
        {"bytes 0-18446744073709551616/18446744073709551617", HTTP_RANGE_MALFORMED, 0, -1, -1},
        {"bytes 0-1/" + std::string(300, '9'), HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"bytes 0-1/00000000000000000000000000000000000002", HTTP_RANGE_BYTES, 0, 1, 2},
        {"bytes 5-4/10", HTTP_RANGE_MALFORMED, 5, 4, -1},
        {"bytes 0-10/10", HTTP_RANGE_MALFORMED, 0, 10, 10},
        {"bytes 0-9/0", HTTP_RANGE_MALFORMED, 0, 9, 0},
        {"bytes */*", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"bytes -1-9/10", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"bytes 0-9/10x", HTTP_RANGE_MALFORMED, 0, 9, 10},
        {"bytes 0-9/10, 12-13/14", HTTP_RANGE_MALFORMED, 0, 9, 10},
        {"bytes 0-9", HTTP_RANGE_MALFORMED, 0, 9, -1},
        {"bytes=0-9/10", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"items 0-9/10", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"bytes 0 - 9/10", HTTP_RANGE_MALFORMED, 0, -1, -1},
        {"bytes +0-9/10", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"", HTTP_RANGE_MALFORMED, -1, -1, -1},
        {"bytes ", HTTP_RANGE_MALFORMED, -1, -1, -1},
    };
    for (const auto &c : cases) {
        httprange_t r;
        // The parser gets a begin and an end pointer, so the length of the value bounds it and not
        // a terminator.
        EXPECT_EQ(HTTP_ParseContentRange(c.value.data(), c.value.data() + c.value.size(), &r), c.kind) << c.value;
        // For a malformed value only the kind is a promise. The numbers in those rows are not
        // compared, and callers must not use the fields.
        if (c.kind == HTTP_RANGE_MALFORMED)
            continue;
        EXPECT_EQ(r.first, c.first) << c.value;
        EXPECT_EQ(r.last, c.last) << c.value;
        EXPECT_EQ(r.total, c.total) << c.value;
    }
}

// A validator goes back to the server in a header line: it is kept only
// whole and without control bytes.
TEST(ContentRangeTest, HeaderValuesAreKeptWholeAndClean)
{
    // Surrounding blanks and the trailing carriage return are trimmed, but a control byte inside
    // the value drops all of it.
    struct {
        std::string value;
        std::string kept;
    } cases[] = {
        {" \"abc\" \r", "\"abc\""},
        {"Tue, 15 Nov 1994 12:45:26 GMT", "Tue, 15 Nov 1994 12:45:26 GMT"},
        {"\"a\rb\"", ""},
        {"\"a\x01\"", ""},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), ""},
    };
    for (const auto &c : cases) {
        // One byte goes to the terminator: 255 characters fit, and 256 give an empty string
        // instead of a cut one. A shortened validator would name a different body.
        char out[256];
        // The filler makes an output that was never written show up as a run of q's instead of
        // passing for an empty string.
        memset(out, 'q', sizeof(out));
        HTTP_CopyHeaderValue(c.value.data(), c.value.data() + c.value.size(), out, sizeof(out));
        EXPECT_EQ(std::string(out), c.kept) << c.value;
    }
}

// A download that asks for the rest of a 10-byte body from byte 4.
struct PartialCase {
    const char *name;
    // Everything the server sends, head and body together.
    std::string reply;
    // The first byte asked for; 0 asks for the whole body.
    uint64_t rangestart;
    int status;
    // What the download reports, which can differ from the reply: a 206 whose whole body is above
    // the limit is reported as 413.
    int httpcode;
    // The bytes that reach the reader. A refused part delivers none, while a part that is cut
    // short leaves what arrived before the end.
    std::string body;
    // Set when the server's answer cannot continue the body from rangestart, including a 416 to a
    // range request. It stays 0 for a cut transfer, for the size limit, and for a 416 when no
    // range was asked.
    int rangerefused;
    std::string log;
    // The default lets rows that are not about the limit leave this out.
    uint64_t maxbodysize = DL_DEFAULT_MAXBODYSIZE;
};

// A part is taken only if it starts at rangestart, ends at the last byte of a known total, and
// agrees with a Content-Length if there is one: 4-9/10 needs 9 - 4 + 1 = 6 bytes. Without a
// Content-Length the range still fixes the length, so three bytes and a closed connection count as
// a failure.
TEST(PartialContentTest, Answers)
{
    const std::string part = "206 Partial Content";
    // Bytes 4 to 9 of "abcdefghij".
    const std::string rest = "efghij";
    const std::string refused = "HTTP: refusing partial content ";
    std::vector<PartialCase> cases = {
        {"the rest", Head(part, "Content-Range: bytes 4-9/10\r\nContent-Length: 6\r\n") + rest, 4, DLS_COMPLETE,
         206, rest, 0, ""},
        {"the rest without a length", Head(part, "Content-Range: bytes 4-9/10\r\n") + rest, 4, DLS_COMPLETE, 206,
         rest, 0, ""},
        {"the rest, chunked",
         Head(part, "Content-Range: bytes 4-9/10\r\nTransfer-Encoding: chunked\r\n") + kivtest::Chunked(rest, 4),
         4, DLS_COMPLETE, 206, rest, 0, ""},
        {"the rest cut short", Head(part, "Content-Range: bytes 4-9/10\r\n") + "efg", 4, DLS_FAILED, 206, "efg", 0,
         ""},
        {"the whole body instead", Head("200 OK", "Content-Length: 10\r\n") + "abcdefghij", 4, DLS_COMPLETE, 200,
         "abcdefghij", 0, ""},
        {"another start", Head(part, "Content-Range: bytes 3-9/10\r\n") + "d" + rest, 4, DLS_FAILED, 206, "", 1,
         refused + "from another byte than asked for\n"},
        {"stops before the end", Head(part, "Content-Range: bytes 4-8/10\r\n") + "efghi", 4, DLS_FAILED, 206, "", 1,
         refused + "that stops before the body's end\n"},
        {"unknown total", Head(part, "Content-Range: bytes 4-9/*\r\n") + rest, 4, DLS_FAILED, 206, "", 1,
         refused + "with a Content-Range that gives no usable range\n"},
        {"malformed range", Head(part, "Content-Range: bytes 4-9/1x0\r\n") + rest, 4, DLS_FAILED, 206, "", 1,
         refused + "with a Content-Range that gives no usable range\n"},
        {"no Content-Range", Head(part) + rest, 4, DLS_FAILED, 206, "", 1, refused + "without a Content-Range\n"},
        {"length against the range", Head(part, "Content-Range: bytes 4-9/10\r\nContent-Length: 7\r\n") + rest, 4,
         DLS_FAILED, 206, "", 1, refused + "whose length disagrees with its Content-Range\n"},
        {"partial to a request for the whole", Head(part, "Content-Range: bytes 4-9/10\r\n") + rest, 0, DLS_FAILED,
         206, "", 1, refused + "to a request for the whole body\n"},
        // The limit is on the whole body, not on the part that is sent.
        {"whole body above the limit", Head(part, "Content-Range: bytes 4-9/10\r\n") + rest, 4, DLS_FAILED, 413, "",
         0, "HTTP: request exceeds size limit\n", 9},
        {"whole body at the limit", Head(part, "Content-Range: bytes 4-9/10\r\n") + rest, 4, DLS_COMPLETE, 206, rest,
         0, "", 10},
        {"not satisfiable", Head("416 Range Not Satisfiable", "Content-Range: bytes */4\r\n"), 4, DLS_FAILED, 416,
         "", 1, "HTTP: 416 Range Not Satisfiable\n"},
        {"not satisfiable without a range asked", Head("416 Range Not Satisfiable"), 0, DLS_FAILED, 416, "", 0,
         "HTTP: 416 Range Not Satisfiable\n"},
    };
    for (const auto &c : cases) {
        // Declared before the exchange, so it is already capturing when the exchange starts and
        // outlives it.
        LogCapture log;
        Exchange ex;
        // Both settings must stand before Play, because the reply is judged against them.
        ex.dl->rangestart = c.rangestart;
        ex.dl->maxbodysize = c.maxbodysize;
        ex.Play({c.reply});
        EXPECT_EQ(ex.Status(), c.status) << c.name;
        EXPECT_EQ(ex.dl->httpcode, c.httpcode) << c.name;
        EXPECT_EQ(ex.Body(), c.body) << c.name;
        EXPECT_EQ(ex.dl->rangerefused, c.rangerefused) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        if (c.status == DLS_COMPLETE) {
            // A completed part reports the total from its Content-Range, 10 and not the 6 bytes
            // sent. For a 200 the body received is the whole.
            int64_t whole = c.httpcode == 206 ? 10 : static_cast<int64_t>(c.body.size());
            EXPECT_EQ(Sys_AtomicLoad(&ex.dl->totalsize), whole) << c.name;
        }
    }
}

// Progress counts the whole body: the bytes asked to be skipped count as
// received from the moment the head is taken.
TEST(PartialContentTest, ProgressCountsTheWholeBody)
{
    Exchange ex;
    ex.dl->rangestart = 4;
    ex.Send(Head("206 Partial Content", "Content-Range: bytes 4-9/10\r\n") + "ef");
    EXPECT_EQ(ex.Work(), 1);
    EXPECT_EQ(ex.Status(), DLS_RECEIVING);
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->totalsize), 10);
    // Only the skipped bytes count so far, although "ef" came along with the head; body bytes are
    // added by the next step.
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 4);
    ex.Send("gh");
    EXPECT_EQ(ex.Work(), 1);
    // 4 skipped, plus "ef" left over from the first send, plus "gh".
    EXPECT_EQ(Sys_AtomicLoad(&ex.dl->completed), 8);
}

// Header names match in any case and need no blank after the colon. An ETag too long for its field
// is dropped, not cut, and the download still completes.
TEST(PartialContentTest, ValidatorsOfTheHeadAreReported)
{
    struct {
        std::string headers;
        std::string etag, lastmodified;
    } cases[] = {
        {"ETag: \"v1\"\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n", "\"v1\"",
         "Tue, 15 Nov 1994 12:45:26 GMT"},
        {"etag:W/\"weak\"\r\n", "W/\"weak\"", ""},
        {"ETag: \"" + std::string(300, 'x') + "\"\r\n", "", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        Exchange ex;
        // An old value is planted so that a reply without a usable ETag must clear it, not merely
        // leave it alone.
        Q_strncpyz(ex.dl->etag, "stale", sizeof(ex.dl->etag));
        ex.Play({Head("200 OK", c.headers + "Content-Length: 1\r\n") + "x"});
        EXPECT_EQ(ex.Status(), DLS_COMPLETE) << c.headers;
        EXPECT_EQ(std::string(ex.dl->etag), c.etag) << c.headers;
        EXPECT_EQ(std::string(ex.dl->lastmodified), c.lastmodified) << c.headers;
    }
}

}  // namespace
