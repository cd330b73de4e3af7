// The front end's calls into the core (plugin/plug_api.h): properties by
// name with the context's lock taken and let go inside each call, texts
// copied whole into the caller's record, and what a page hears of the runs.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plugin/plug_api.h"
#include "plugin/plug_engineline.h"
#include "plugin/plug_install.h"
#include "plugin_fixture.h"
#include "sys/sys_atomic.h"

namespace {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lock a first start would make, so each call has one to take.
        ctx()->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    }
    void TearDown() override { Sys_AtomicStore(&ctx()->running, 0u); }
    pluginctx_t *ctx() { return rec_.ctx(); }

    // Whether another thread can take the context's lock now: the lock is
    // re-entrant, so this thread's own try would succeed while held.
    bool LockIsFree()
    {
        bool took = false;
        std::thread([&] {
            took = Sys_TryLockMutex(ctx()->mutex) != 0;
            if (took)
                Sys_UnlockMutex(ctx()->mutex);
        }).join();
        return took;
    }

    static plugvalue_t Text(const char *text)
    {
        plugvalue_t v = {};
        v.type = PLUG_VALUE_STRING;
        v.text = text;
        return v;
    }
    static plugvalue_t Integer(int i)
    {
        plugvalue_t v = {};
        v.type = PLUG_VALUE_INTEGER;
        v.integer = i;
        return v;
    }
    static plugvalue_t Number(double d)
    {
        plugvalue_t v = {};
        v.type = PLUG_VALUE_FLOAT;
        v.number = d;
        return v;
    }

    kivtest::RecordingContext rec_;
};

// Writes and reads by name, letter case ignored; each kind comes back as the
// property gives it, and a name or kind the core lacks is refused. No call
// leaves the context's lock held.
TEST_F(ApiTest, PropertiesByName)
{
    struct Case {
        const char *name;
        plugvalue_t write;  // PLUG_VALUE_NONE: nothing written first
        int written;
        int read;  // what the read answers
        int type;
        std::string text;
        int integer;
        double number;
    };
    const Case cases[] = {
        {"StartServer", Text("host:27500"), 1, 1, PLUG_VALUE_STRING, "host:27500", 0, 0},
        {"server", {}, 0, 1, PLUG_VALUE_STRING, "host:27500", 0, 0},  // not running: the server to start
        {"multiple", Integer(3), 1, 1, PLUG_VALUE_FLOAT, "", 0, 1.0},
        {"MULTIPLE", Number(0), 1, 1, PLUG_VALUE_FLOAT, "", 0, 0.0},
        {"plugver", {}, 0, 1, PLUG_VALUE_FLOAT, "", 0, 10500.0},
        {"confined", {}, 0, 1, PLUG_VALUE_INTEGER, "", 0, 0},
        {"availver", Text("10600"), 1, 0, PLUG_VALUE_NONE, "", 0, 0},  // written, never read
        {"plugver", Number(1), 0, 1, PLUG_VALUE_FLOAT, "", 0, 10500.0},
        {"skin", Text("a\"b"), 0, 0, PLUG_VALUE_NONE, "", 0, 0},  // unsafe for the engine
        {"skin", {}, 0, 0, PLUG_VALUE_NONE, "", 0, 0},            // a kind it takes nothing of
        {"nosuch", Integer(1), 0, 0, PLUG_VALUE_NONE, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Plug_ApiSetProperty(ctx(), c.name, &c.write), c.written);
        EXPECT_TRUE(LockIsFree()) << "after the write";
        plugvalue_t v;
        EXPECT_EQ(Plug_ApiGetProperty(ctx(), c.name, &v), c.read);
        EXPECT_TRUE(LockIsFree()) << "after the read";
        ASSERT_EQ(v.type, c.read ? c.type : PLUG_VALUE_NONE);
        if (v.type == PLUG_VALUE_STRING) {
            EXPECT_EQ(v.text, v.buffer) << "the text is in the caller's record";
            EXPECT_EQ(v.text, c.text);
        } else if (v.type == PLUG_VALUE_INTEGER) {
            EXPECT_EQ(v.integer, c.integer);
        } else if (v.type == PLUG_VALUE_FLOAT) {
            EXPECT_EQ(v.number, c.number);
        }
    }
}

// Without a context nothing is read or written, but a name is known by the
// table alone, as a script's "has property" asks before any instance is
// looked up.
TEST_F(ApiTest, NoContext)
{
    plugvalue_t v;
    plugvalue_t one = Integer(1);
    EXPECT_EQ(Plug_ApiGetProperty(nullptr, "plugver", &v), 0);
    EXPECT_EQ(v.type, PLUG_VALUE_NONE);
    EXPECT_EQ(Plug_ApiSetProperty(nullptr, "multiple", &one), 0);
    EXPECT_EQ(Plug_ApiHasProperty(nullptr, "Splash"), 1);
    EXPECT_EQ(Plug_ApiHasProperty(ctx(), "nosuch"), 0);
    EXPECT_EQ(Plug_ApiHasProperty(ctx(), nullptr), 0);
    EXPECT_EQ(Plug_ApiGetProperty(ctx(), nullptr, &v), 0);
}

// The server an engine names can be as long as its line: the property gives
// all of it, while the runs' record keeps a short text's worth, as a page's
// event has always been told.
TEST_F(ApiTest, TheEnginesServerComesBackWhole)
{
    const std::string server(900, 's');
    Sys_AtomicStore(&ctx()->running, 1u);
    Plug_HandleEngineLine(ctx(), ("curserver " + server).c_str());

    plugvalue_t v;
    ASSERT_EQ(Plug_ApiGetProperty(ctx(), "server", &v), 1);
    ASSERT_EQ(v.type, PLUG_VALUE_STRING);
    EXPECT_EQ(std::string(v.text), server);

    plugapiruns_t runs;
    Plug_ApiReadRuns(ctx(), &runs);
    EXPECT_EQ(std::string(runs.server), server.substr(0, PLUG_TEXT_SIZE - 1));
    EXPECT_TRUE(LockIsFree());

    Plug_HandleEngineLine(ctx(), "curserver");
    Plug_ApiReadRuns(ctx(), &runs);
    EXPECT_STREQ(runs.server, "");
}

TEST_F(ApiTest, TheEngineUrlFitsOrIsRefused)
{
    char url[PLUG_COMMAND_SIZE];
    ASSERT_EQ(Plug_ApiEngineUrl(url, sizeof(url)), 1);
    EXPECT_STREQ(url, plug_engineurl);
    char small[4];
    EXPECT_EQ(Plug_ApiEngineUrl(small, sizeof(small)), 0);
    EXPECT_EQ(Plug_ApiEngineUrl(nullptr, 0), 0);
}

// A script's start that the single-instance rule refuses tells the front
// end, and the front end's callback runs with the context's lock free: the
// core holds it across the property's write, so the notification waits for
// the write's end.
struct Told {
    pluginctx_t *ctx = nullptr;
    int calls = 0;
    bool lockfree = true;
};

void OnToldStatus(void *host)
{
    auto *told = static_cast<Told *>(host);
    told->calls++;
    std::thread([&] {
        bool took = Sys_TryLockMutex(told->ctx->mutex) != 0;
        if (took)
            Sys_UnlockMutex(told->ctx->mutex);
        told->lockfree = told->lockfree && took;
    }).join();
}

TEST_F(ApiTest, ARefusedStartIsToldWithTheLockFree)
{
    Told told;
    plugbrowserfuncs_t funcs = {nullptr, OnToldStatus};
    told.ctx = Plug_ApiCreate(&told, &funcs);
    ASSERT_NE(told.ctx, nullptr);
    told.ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    Sys_AtomicStore(&activecontext, ctx());  // another page holds the place
    plugvalue_t start = Integer(1);
    EXPECT_EQ(Plug_ApiSetProperty(told.ctx, "running", &start), 1);
    Sys_AtomicStore(&activecontext, static_cast<pluginctx_t *>(nullptr));
    EXPECT_EQ(told.calls, 1);
    EXPECT_TRUE(told.lockfree);
    plugapiruns_t runs;
    Plug_ApiReadRuns(told.ctx, &runs);
    EXPECT_EQ(runs.runs.refused, 1u);
    Plug_ApiDestroy(told.ctx);
}

}  // namespace
