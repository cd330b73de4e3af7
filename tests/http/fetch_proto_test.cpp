// The plug-in's judge of what the fetch helper sends: each record that a
// broken or exploited helper could send against the request is refused.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "http/fetch_proto.h"

namespace {

fetchexpect_t Expect()
{
    fetchexpect_t e{};
    e.id = 7;
    e.maxbodysize = 1000;
    e.hasfile = 1;
    e.maxside = 16;
    return e;
}

fetchprogress_t Progress(int status, int64_t completed, int64_t written)
{
    return {FETCH_PROGRESS, 7, status, 0, completed, 1000, written};
}

fetchhead_t HeadRecord(int code)
{
    fetchhead_t h{};
    h.kind = FETCH_HEAD;
    h.id = 7;
    h.httpcode = code;
    h.totalsize = 1000;
    return h;
}

fetchresult_t Result(int status)
{
    fetchresult_t r{};
    r.kind = FETCH_RESULT;
    r.id = 7;
    r.status = status;
    return r;
}

template <typename T>
uint32_t Check(fetchexpect_t *e, const T &record, int fd = -1, size_t len = sizeof(T))
{
    fetchmessage_t out;
    return Fetch_CheckMessage(e, &record, len, fd, &out);
}

TEST(FetchProtoTest, AWholeExchangeIsTaken)
{
    fetchexpect_t e = Expect();
    EXPECT_EQ(Check(&e, Progress(DLS_RESOLVING, 0, 0)), static_cast<uint32_t>(FETCH_PROGRESS));
    EXPECT_EQ(Check(&e, HeadRecord(200)), static_cast<uint32_t>(FETCH_HEAD));
    e.goonsent = 1;
    EXPECT_EQ(Check(&e, Progress(DLS_RECEIVING, 500, 500)), static_cast<uint32_t>(FETCH_PROGRESS));
    fetchresult_t r = Result(DLS_COMPLETE);
    r.completed = r.written = r.totalsize = 1000;
    EXPECT_EQ(Check(&e, r), static_cast<uint32_t>(FETCH_RESULT));
    // Nothing after the result.
    EXPECT_EQ(Check(&e, Progress(DLS_RECEIVING, 1000, 1000)), 0u);
}

TEST(FetchProtoTest, WhatDoesNotFitMarksTheHelperBroken)
{
    struct Case {
        const char *what;
        std::function<uint32_t(fetchexpect_t *)> send;
    };
    const Case cases[] = {
        {"another request's id",
         [](fetchexpect_t *e) {
             fetchprogress_t p = Progress(DLS_RESOLVING, 0, 0);
             p.id = 8;
             return Check(e, p);
         }},
        {"a state going backwards",
         [](fetchexpect_t *e) {
             e->status = DLS_REQUESTING;
             return Check(e, Progress(DLS_RESOLVING, 0, 0));
         }},
        {"a final state in a progress", [](fetchexpect_t *e) { return Check(e, Progress(DLS_COMPLETE, 0, 0)); }},
        {"the body before the head was answered",
         [](fetchexpect_t *e) { return Check(e, Progress(DLS_RECEIVING, 10, 10)); }},
        {"written past the body's limit",
         [](fetchexpect_t *e) {
             e->goonsent = 1;
             return Check(e, Progress(DLS_RECEIVING, 1001, 1001));
         }},
        {"a count that shrinks",
         [](fetchexpect_t *e) {
             e->goonsent = 1;
             e->written = e->completed = 50;
             return Check(e, Progress(DLS_RECEIVING, 50, 40));
         }},
        {"bytes written without a file",
         [](fetchexpect_t *e) {
             e->hasfile = 0;
             e->goonsent = 1;
             return Check(e, Progress(DLS_RECEIVING, 10, 10));
         }},
        {"a record of the wrong size",
         [](fetchexpect_t *e) { return Check(e, Progress(DLS_RESOLVING, 0, 0), -1, sizeof(fetchprogress_t) - 4); }},
        {"a descriptor beside a progress", [](fetchexpect_t *e) { return Check(e, Progress(DLS_RESOLVING, 0, 0), 5); }},
        {"a second head",
         [](fetchexpect_t *e) {
             e->headseen = 1;
             return Check(e, HeadRecord(200));
         }},
        {"a string without its end",
         [](fetchexpect_t *e) {
             fetchhead_t h = HeadRecord(200);
             memset(h.etag, 'x', sizeof(h.etag));
             return Check(e, h);
         }},
        {"a validator with a line break",
         [](fetchexpect_t *e) {
             fetchhead_t h = HeadRecord(200);
             strcpy(h.etag, "\"v1\"\nsha256 0000");
             return Check(e, h);
         }},
        {"a 206 not asked for", [](fetchexpect_t *e) { return Check(e, HeadRecord(206)); }},
        {"a complete body whose head was not answered",
         [](fetchexpect_t *e) { return Check(e, Result(DLS_COMPLETE)); }},
        {"a failure kind out of range",
         [](fetchexpect_t *e) {
             fetchresult_t r = Result(DLS_FAILED);
             r.failkind = 99;
             return Check(e, r);
         }},
        {"a picture not asked for",
         [](fetchexpect_t *e) {
             e->goonsent = 1;
             fetchresult_t r = Result(DLS_COMPLETE);
             r.picturewidth = r.pictureheight = 4;
             return Check(e, r, 5);
         }},
        {"a picture past the limit",
         [](fetchexpect_t *e) {
             e->goonsent = 1;
             e->picture = 1;
             fetchresult_t r = Result(DLS_COMPLETE);
             r.picturewidth = 17;
             r.pictureheight = 4;
             return Check(e, r, 5);
         }},
        {"a picture without its file",
         [](fetchexpect_t *e) {
             e->goonsent = 1;
             e->picture = 1;
             fetchresult_t r = Result(DLS_COMPLETE);
             r.picturewidth = r.pictureheight = 4;
             return Check(e, r, -1);
         }},
        {"an unknown kind",
         [](fetchexpect_t *e) {
             fetchprogress_t p = Progress(DLS_RESOLVING, 0, 0);
             p.kind = FETCH_HELLO;
             return Check(e, p);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fetchexpect_t e = Expect();
        EXPECT_EQ(c.send(&e), 0u);
    }
}

}  // namespace
