// The front end's entry points and instance operations, driven in-process
// through our NPAPI declarations with a fake browser table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_browser.h"
#include "http/download.h"
#include "http/fetch_client.h"
#include "sys/sys_atomic.h"
#include "test_support.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_mode.h"
#include "npapi/np_xt.h"
#include "plugin/plug_context.h"

namespace {

using kivtest::FakeBrowser;

// ---------------------------------------------------------------- entries

TEST(EntryPointsTest, PluginTableSizeRule)
{
    // The values lie on both sides of the limit: 119 is one byte short, 120 just fits, and 121 and
    // 168 are larger than needed.
    for (uint16_t size : {0, 1, 119, 120, 121, 168}) {
        SCOPED_TRACE(size);
        NPPluginFuncs table;
        // The pattern makes a write visible: a byte that no longer reads 0xa5 was touched.
        memset(&table, 0xa5, sizeof(table));
        table.size = size;
        NPPluginFuncs before = table;
        NPError err = NP_GetEntryPoints(&table);
        // 120 bytes reach to the end of setvalue: the two 16-bit fields padded to 8 bytes, then 14
        // pointers of 8 bytes each.
        if (size < 120) {
            EXPECT_EQ(err, NPERR_INVALID_FUNCTABLE_ERROR);
            EXPECT_EQ(memcmp(&table, &before, sizeof(table)), 0) << "a refused table must stay unchanged";
            continue;
        }
        ASSERT_EQ(err, NPERR_NO_ERROR);
        // The size is written back as what was filled in, so a table that came in with 168 leaves
        // with 120.
        EXPECT_EQ(table.size, 120);
        EXPECT_EQ(table.version, 19);
        EXPECT_EQ(table.newp, &NPP_New);
        EXPECT_EQ(table.destroy, &NPP_Destroy);
        EXPECT_EQ(table.setwindow, &NPP_SetWindow);
        EXPECT_EQ(table.newstream, &NPP_NewStream);
        EXPECT_EQ(table.destroystream, &NPP_DestroyStream);
        EXPECT_EQ(table.asfile, &NPP_StreamAsFile);
        EXPECT_EQ(table.writeready, &NPP_WriteReady);
        EXPECT_EQ(table.write, &NPP_Write);
        EXPECT_EQ(table.print, &NPP_Print);
        EXPECT_EQ(table.event, &NPP_HandleEvent);
        EXPECT_EQ(table.urlnotify, &NPP_URLNotify);
        EXPECT_EQ(table.javaClass, nullptr);
        EXPECT_EQ(table.getvalue, &NPP_GetValue);
        EXPECT_EQ(table.setvalue, &NPP_SetValue);
        // Past setvalue nothing is written.
        const auto *tail = reinterpret_cast<const unsigned char *>(&table) + 120;
        // Covers the bytes from 120 to the end of the structure, even for the larger sizes, where
        // the caller said there was room.
        for (size_t i = 0; i < sizeof(table) - 120; i++)
            ASSERT_EQ(tail[i], 0xa5) << "byte " << 120 + i;
    }
    EXPECT_EQ(NP_GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST(EntryPointsTest, InitializeRefusesMissingOrShortTables)
{
    NPNetscapeFuncs browser = FakeBrowser::Table();
    NPPluginFuncs table = {};
    table.size = sizeof(table);
    EXPECT_EQ(NP_Initialize(nullptr, &table), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(table.newp, nullptr) << "nothing is handed out without a browser table";
    EXPECT_EQ(NP_Initialize(&browser, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    table.size = 119;
    EXPECT_EQ(NP_Initialize(&browser, &table), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(table.newp, nullptr);
    table.size = sizeof(table);
    void *xtbefore = xt.lib;
    EXPECT_EQ(NP_Initialize(&browser, &table), NPERR_NO_ERROR);
    EXPECT_NE(x.x11lib, nullptr);
    EXPECT_NE(x.XSelectInput, nullptr);
    EXPECT_EQ(xt.lib, xtbefore) << "libXt is the Xt mode's to bind";
    // Shutting down releases nothing: the bindings stay for a new start.
    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    EXPECT_NE(x.XSelectInput, nullptr);
    EXPECT_EQ(NPKIV_BindX11(), 1);
}

// The fetch helper a download started is ended by NP_Shutdown, which waits
// for nothing: the browser may unload the plug-in next.
TEST(EntryPointsTest, ShutdownEndsTheFetchHelper)
{
    struct Sink {
        vfsstream_t funcs{};
        int fd = -1;
    } sink;
    sink.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    sink.funcs.Descriptor = [](vfsstream_t *f) { return reinterpret_cast<Sink *>(f)->fd; };
    sink.funcs.WroteOutside = [](vfsstream_t *, int64_t, int) {};
    sink.funcs.Close = [](vfsstream_t *) { return 1; };
    fetch_program = KIV_FETCH_TEST_PROGRAM;
    download_t *dl = DL_Create("http://127.0.0.1:1/engine", 1 << 20);
    ASSERT_TRUE(DL_CreateThread(dl, &sink.funcs, nullptr));
    ASSERT_TRUE(kivtest::WaitFor([&] { return !Sys_AtomicLoad(&dl->keeprunning); }));
    DL_Close(dl);
    int pid = Fetch_HelperPid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(Fetch_HelperPid(), 0);
    // Killed: gone, or a zombie for the next start to reap.
    EXPECT_TRUE(kivtest::WaitFor([&] {
        std::string stat = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    fetch_program = nullptr;
    close(sink.fd);
}

// The library-wide query knows the name and the description alone. The scriptable object belongs
// to an instance and is refused here, while NPP_GetValue answers it and refuses the name.
TEST(EntryPointsTest, GetValueGivesNameAndDescription)
{
    const struct {
        NPPVariable variable;
        NPError err;
        const char *text;
    } cases[] = {
        {NPPVpluginNameString, NPERR_NO_ERROR, "Kivarena"},
        {NPPVpluginDescriptionString, NPERR_NO_ERROR, "Kivarena"},
        {NPPVpluginNeedsXEmbed, NPERR_INVALID_PARAM, nullptr},
        {NPPVpluginScriptableNPObject, NPERR_INVALID_PARAM, nullptr},
        {static_cast<NPPVariable>(0), NPERR_INVALID_PARAM, nullptr},
    };
    for (auto &c : cases) {
        // Starts as null so that a refused query can be seen to leave it alone.
        const char *text = nullptr;
        EXPECT_EQ(NP_GetValue(nullptr, c.variable, &text), c.err) << c.variable;
        if (c.text)
            EXPECT_STREQ(text, c.text);
        else
            EXPECT_EQ(text, nullptr);
    }
    // The variable is a known one, so it is the missing place for the answer that is refused.
    EXPECT_EQ(NP_GetValue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

// The format is type:extensions:description, with a semicolon between entries; browsers split the
// text on these marks, so the whole string is compared.
TEST(EntryPointsTest, MimeDescription)
{
    EXPECT_STREQ(NP_GetMIMEDescription(),
                 "text/x-quaketvident:qtv:QTV Stream Description;application/x-multiviewdemo:mvd:Multiview "
                 "Demo;application/x-kivplugin:kmf:KIV Engine Plugin");
}

// -------------------------------------------------------------- instances

// Records the X calls the front end makes; the front end's bindings are
// pointed at these for the test and restored afterwards.
struct XCalls {
    // Names of the X and Xt calls in the order they were made; tests compare the whole list, so an
    // extra call fails as well as a missing one.
    std::vector<std::string> calls;
    long selectmask = 0;
    EventMask handlermask = 0;
    // The client data given when the handler was added, to be compared with the context and with
    // removeddata.
    XtPointer handlerdata = nullptr;
    XtPointer removeddata = nullptr;
    // The error handler now installed. It starts as null, so reading null after a trap has ended
    // shows that the old handler was put back.
    XErrorHandler previous = nullptr;
};
// Global because the stubs have plain Xlib and Xt signatures and are given no pointer to the
// fixture.
XCalls xcalls;
// Its address serves as a widget that is not null; the stubs do not look inside it.
char fakewidget;
// The one window for which the lookup finds no widget.
constexpr Window kNoWidget = 0xdead;

Widget StubWindowToWidget(Display *, Window window)
{
    xcalls.calls.push_back("XtWindowToWidget");
    return window == kNoWidget ? nullptr : reinterpret_cast<Widget>(&fakewidget);
}
int StubSelectInput(Display *, Window, long mask)
{
    xcalls.calls.push_back("XSelectInput");
    xcalls.selectmask = mask;
    return 1;
}
void StubAddEventHandler(Widget, EventMask mask, Boolean, XtEventHandler, XtPointer data)
{
    xcalls.calls.push_back("XtAddEventHandler");
    xcalls.handlermask = mask;
    xcalls.handlerdata = data;
}
void StubRemoveEventHandler(Widget, EventMask, Boolean, XtEventHandler, XtPointer data)
{
    xcalls.calls.push_back("XtRemoveEventHandler");
    xcalls.removeddata = data;
}
// Not put in the list, so the expected calls stay those of the hook-up itself.
int StubSync(Display *, Bool)
{
    return 1;
}
// Returns the handler that was in place, as Xlib does, so code that traps errors can restore it.
// It is left out of the list like XSync.
XErrorHandler StubSetErrorHandler(XErrorHandler handler)
{
    XErrorHandler old = xcalls.previous;
    xcalls.previous = handler;
    return old;
}

class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeBrowser::Reset();
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
        ASSERT_EQ(NPKIV_BindXt(), 1);  // bound before the stubs replace its functions
        saved_ = x;
        savedxt_ = xt;
        xt.XtWindowToWidget = StubWindowToWidget;
        x.XSelectInput = StubSelectInput;
        xt.XtAddEventHandler = StubAddEventHandler;
        xt.XtRemoveEventHandler = StubRemoveEventHandler;
        x.XSync = StubSync;
        x.XSetErrorHandler = StubSetErrorHandler;
        x.drawing = 0;  // drawing in the window has tests of its own, on a real X server
        xcalls = XCalls();
    }
    void TearDown() override
    {
        for (NPP_t &npp : npps_) {
            if (npp.pdata)
                NPP_Destroy(&npp, nullptr);
            kivhost::Runtime_SetInstanceLive(&npp, false);
        }
        kivhost::Runtime_RunPending();  // drops what was queued for them
        x = saved_;
        xt = savedxt_;
    }
    // A new instance with the given tag attributes.
    NPP New(std::vector<std::pair<const char *, const char *>> attrs = {}, uint16_t mode = NP_EMBED)
    {
        std::vector<char *> names, values;
        for (auto &a : attrs) {
            names.push_back(const_cast<char *>(a.first));
            values.push_back(const_cast<char *>(a.second));
        }
        NPP npp = &npps_[used_++];
        kivhost::Runtime_SetInstanceLive(npp, true);  // as the browser's own record of it
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_New(type, npp, mode, static_cast<int16_t>(names.size()), names.data(), values.data(), nullptr),
                  NPERR_NO_ERROR);
        return npp;
    }
    static pluginctx_t *Ctx(NPP npp) { return static_cast<pluginctx_t *>(npp->pdata); }

    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    npkivx_t saved_ = {};
    npkivxt_t savedxt_ = {};
    NPP_t npps_[8] = {};
    int used_ = 0;
};

// Modes 0 and 3 lie on either side of the two valid ones. A refused call must leave pdata null,
// because pdata is what marks an instance as live.
TEST_F(FrontEndTest, NewChecksModeAndInstance)
{
    const struct {
        uint16_t mode;
        NPError err;
    } modes[] = {{0, NPERR_INVALID_PLUGIN_ERROR}, {NP_EMBED, NPERR_NO_ERROR}, {NP_FULL, NPERR_NO_ERROR},
                 {3, NPERR_INVALID_PLUGIN_ERROR}};
    for (auto &m : modes) {
        NPP npp = &npps_[used_++];
        EXPECT_EQ(NPP_New(nullptr, npp, m.mode, 0, nullptr, nullptr, nullptr), m.err) << m.mode;
        EXPECT_EQ(npp->pdata != nullptr, m.err == NPERR_NO_ERROR);
    }
    EXPECT_EQ(NPP_New(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    // A second NPP_New on a live instance keeps its context.
    NPP npp = &npps_[1];
    // Slot 1 was filled by the NP_EMBED row of the loop, so it holds a live context.
    void *ctx = npp->pdata;
    EXPECT_EQ(NPP_New(nullptr, npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(npp->pdata, ctx);
}

TEST_F(FrontEndTest, DestroyTwice)
{
    NPP npp = New();
    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(npp->pdata, nullptr);
    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(NPP_Destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
}

TEST_F(FrontEndTest, AttributesApplyInOrderWithoutCase)
{
    NPP npp = New({{"type", "application/x-kivplugin"},
                   {"stream", "qtv.example:28000"},
                   {"map", "e1m1"},
                   {"GAME", "qw"},
                   {"width", "640"},
                   {"nosuchproperty", "1"}});
    pluginctx_t *ctx = Ctx(npp);
    EXPECT_EQ(ctx->launchmode, LAUNCH_MAP);
    EXPECT_STREQ(ctx->launchtarget, "e1m1");
    ASSERT_NE(ctx->game, nullptr);
    EXPECT_STREQ(ctx->game, "qw");
    EXPECT_EQ(ctx->running, 0u) << "NPP_New must not start the engine";

    // The other order: the stream wins.
    pluginctx_t *other = Ctx(New({{"map", "e1m1"}, {"Stream", "qtv.example:28000"}}));
    EXPECT_EQ(other->launchmode, LAUNCH_STREAM);
}

TEST_F(FrontEndTest, MissingAttributeArraysAndEntries)
{
    NPP npp = &npps_[used_++];
    char *names[] = {nullptr, const_cast<char *>("server"), const_cast<char *>("game")};
    char *values[] = {const_cast<char *>("x"), nullptr, const_cast<char *>("q2")};
    EXPECT_EQ(NPP_New(nullptr, npp, NP_EMBED, 3, names, values, nullptr), NPERR_NO_ERROR);
    EXPECT_STREQ(Ctx(npp)->game, "q2");
    EXPECT_EQ(Ctx(npp)->launchmode, LAUNCH_NONE);
    NPP none = &npps_[used_++];
    EXPECT_EQ(NPP_New(nullptr, none, NP_EMBED, -4, names, values, nullptr), NPERR_NO_ERROR);
    EXPECT_STREQ(Ctx(none)->game, "q1");
    NPP null = &npps_[used_++];
    EXPECT_EQ(NPP_New(nullptr, null, NP_EMBED, 3, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
}

TEST_F(FrontEndTest, StreamsAreAcceptedAndDiscarded)
{
    NPP npp = New();
    NPStream stream = {};
    stream.url = "http://127.0.0.1/x.kmf";
    // Each type goes in with the browser's choice and must come back the same, as the plug-in asks
    // for no other way of delivery.
    for (uint16_t stype : {NP_NORMAL, NP_ASFILE, NP_ASFILEONLY}) {
        uint16_t kept = stype;
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_NewStream(npp, type, &stream, 0, &kept), NPERR_NO_ERROR);
        EXPECT_EQ(kept, stype) << "the stream type stays as the browser set it";
    }
    // Large enough for the longest write below.
    std::vector<char> data(100000, 'k');
    // A write reports its whole length as taken even when it is larger than the 8192 that
    // NPP_WriteReady offered. A smaller number would make the browser send the rest again.
    for (int32_t len : {0, 1, 8192, 100000}) {
        EXPECT_EQ(NPP_WriteReady(npp, &stream), 8192);
        EXPECT_EQ(NPP_Write(npp, &stream, 0, len, data.data()), len);
    }
    NPP_StreamAsFile(npp, &stream, "/nonexistent");
    EXPECT_EQ(NPP_DestroyStream(npp, &stream, NPRES_DONE), NPERR_NO_ERROR);
    NPP_URLNotify(npp, stream.url, NPRES_DONE, nullptr);
    NPP_Print(npp, nullptr);
    // 0 tells the browser that the event was not handled.
    EXPECT_EQ(NPP_HandleEvent(npp, nullptr), 0);
}

// Two queries give two objects for the same context, each with one reference that belongs to the
// caller. Releasing one must not affect the other.
TEST_F(FrontEndTest, GetValueMakesANewScriptableObjectEachTime)
{
    NPP npp = New();
    NPObject *first = nullptr, *second = nullptr;
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &first), NPERR_NO_ERROR);
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &second), NPERR_NO_ERROR);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->_class, &npscript_class);
    EXPECT_EQ(first->referenceCount, 1u);
    EXPECT_EQ(npscript_context(reinterpret_cast<scriptobject_t *>(first)), Ctx(npp));
    browser_.releaseobject(first);
    browser_.releaseobject(second);

    void *value = nullptr;
    // The instance query refuses what it does not know, and also the name, which belongs to
    // NP_GetValue.
    EXPECT_EQ(NPP_GetValue(npp, NPPVpluginNeedsXEmbed, &value), NPERR_INVALID_PARAM);
    EXPECT_EQ(NPP_GetValue(npp, NPPVpluginNameString, &value), NPERR_INVALID_PARAM);
    EXPECT_EQ(NPP_SetValue(npp, NPNVToolkit, &value), NPERR_INVALID_PARAM);
}

TEST_F(FrontEndTest, BeginDownloadAsksTheBrowser)
{
    NPP npp = New();
    // Only its address is passed, as the notify data; the value is not read.
    int notify;
    EXPECT_EQ(NPKIV_BeginDownload(npp, &notify, "http://127.0.0.1:1/x"), 1);
    FakeBrowser::geturlanswer = NPERR_GENERIC_ERROR;
    EXPECT_EQ(NPKIV_BeginDownload(npp, &notify, "http://127.0.0.1:1/y"), 0);
    // The refused request is listed too: the return value of 0 comes from the browser's answer,
    // not from the request being held back.
    EXPECT_EQ(FakeBrowser::requests, (std::vector<std::string>{"http://127.0.0.1:1/x", "http://127.0.0.1:1/y"}));
    NPKIV_StatusChanged(npp);  // drawing is off here: nothing to repaint
}

// ------------------------------------------------------ scriptable object

NPIdentifier Id(const char *name)
{
    return kivhost::Runtime_StringIdentifier(name);
}

// The browser may keep calling an object after NPP_Destroy without having
// invalidated it; the NPP (and here even its address) may already belong to
// a new instance. The object must reach neither the freed context nor the
// new one.
TEST_F(FrontEndTest, ObjectOfADestroyedInstanceFindsNothing)
{
    // The map attribute gives the old context a launch target, so a read or write that reached the
    // wrong context could be noticed.
    NPP npp = New({{"map", "e1m1"}});
    NPObject *obj = nullptr;
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &obj), NPERR_NO_ERROR);
    NPVariant result = {};
    // The read works while the instance lives, which shows that the later failures come from its
    // end and not from the name.
    ASSERT_TRUE(obj->_class->getProperty(obj, Id("startserver"), &result));
    browser_.releasevariantvalue(&result);

    ASSERT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
    char type[] = "application/x-kivplugin";
    // The same NPP now leads to a new context. An object that looked its context up through the
    // NPP would find that one.
    ASSERT_EQ(NPP_New(type, npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);  // same NPP again

    // Set back so that the check below can tell that the failed reads wrote nothing.
    result.type = NPVariantType_Void;
    EXPECT_FALSE(obj->_class->getProperty(obj, Id("running"), &result));
    EXPECT_FALSE(obj->_class->getProperty(obj, Id("startserver"), &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    NPVariant value = {};
    value.type = NPVariantType_String;
    // 3 is the length of dm4 without the ending zero.
    value.value.stringValue = {"dm4", 3};
    EXPECT_TRUE(obj->_class->setProperty(obj, Id("map"), &value)) << "a handled kind answers true";
    // The answer was true, but the value must have gone nowhere: the new context still has no
    // launch mode and an empty target.
    EXPECT_EQ(Ctx(npp)->launchmode, LAUNCH_NONE) << "the write reached the new instance";
    EXPECT_STREQ(Ctx(npp)->launchtarget, "");
    EXPECT_TRUE(obj->_class->hasProperty(obj, Id("map"))) << "names are the table's, with or without an instance";

    // The new instance's own object works.
    NPObject *fresh = nullptr;
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &fresh), NPERR_NO_ERROR);
    // The same value written through the new instance's own object does arrive, so the earlier
    // write was dropped because of the object and not the value.
    EXPECT_TRUE(fresh->_class->setProperty(fresh, Id("map"), &value));
    EXPECT_STREQ(Ctx(npp)->launchtarget, "dm4");
    browser_.releaseobject(fresh);
    browser_.releaseobject(obj);
}

// Browsers ask hasMethod and enumerate of every object they meet; the object
// has no methods and lists nothing, and removes and constructs nothing.
TEST_F(FrontEndTest, OperationsThatAnswerFalse)
{
    NPP npp = New();
    NPObject *live = nullptr, *dead = nullptr;
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &live), NPERR_NO_ERROR);
    ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &dead), NPERR_NO_ERROR);
    // After this the object has no context, as when a browser invalidates it on leaving the page;
    // the answers must be the same as for the live one.
    dead->_class->invalidate(dead);
    const NPClass &c = npscript_class;
    NPVariant arg = {};
    arg.type = NPVariantType_Int32;
    arg.value.intValue = 1;
    for (NPObject *obj : {live, dead}) {
        SCOPED_TRACE(obj == live ? "live" : "invalidated");
        // The list mixes real properties, the empty name, an unknown name, one that scripts look
        // up on ordinary objects, and an integer identifier.
        for (NPIdentifier name : {Id("running"), Id("map"), Id(""), Id("nosuchname"), Id("toString"),
                                  kivhost::Runtime_IntIdentifier(0)}) {
            EXPECT_FALSE(c.hasMethod(obj, name));
            // A zeroed variant is of type void, so the check below shows that the failed calls
            // left the result alone.
            NPVariant result = {};
            EXPECT_FALSE(c.invoke(obj, name, &arg, 1, &result));
            EXPECT_FALSE(c.invoke(obj, name, nullptr, 0, &result));
            EXPECT_EQ(result.type, NPVariantType_Void);
            EXPECT_FALSE(c.removeProperty(obj, name));
        }
        NPVariant result = {};
        EXPECT_FALSE(c.invokeDefault(obj, &arg, 1, &result));
        EXPECT_FALSE(c.invokeDefault(obj, nullptr, 0, &result));
        EXPECT_FALSE(c.construct(obj, &arg, 1, &result));
        EXPECT_FALSE(c.construct(obj, nullptr, 0, &result));
        EXPECT_EQ(result.type, NPVariantType_Void);
        NPIdentifier *ids = nullptr;
        // 7 is an arbitrary mark that would change if a failed enumerate wrote a count.
        uint32_t count = 7;
        EXPECT_FALSE(c.enumerate(obj, &ids, &count));
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(count, 7u);
    }
    // Removing did not remove: the property is still there.
    EXPECT_TRUE(c.hasProperty(live, Id("map")));
    browser_.releaseobject(live);
    browser_.releaseobject(dead);
}

// Debug and sanitizer builds end the process at a browser or X call made
// off the thread that initialised the plug-in.
TEST_F(FrontEndTest, BrowserAndXCallsOffTheMainThreadAreCaught)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug and sanitizer builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NPP npp = New();
    EXPECT_DEATH(
        {
            std::thread other([npp] { NPKIV_BeginDownload(npp, nullptr, "http://127.0.0.1:1/x"); });
            other.join();
        },
        "NPN geturlnotify called off the browser's main thread");
    EXPECT_DEATH(
        {
            std::thread other([] { NPKIV_TrapXErrors(nullptr); });
            other.join();
        },
        "X called off the browser's main thread");
    // On the main thread the same calls go through.
    EXPECT_EQ(NPKIV_BeginDownload(npp, nullptr, "http://127.0.0.1:1/x"), 1);
#endif
}

// The mark noreturn holds because of the abort; the failure is added before it so that the reason
// is printed.
[[noreturn]] NPError PoisonGetURLNotify(NPP, const char *, const char *, void *)
{
    ADD_FAILURE() << "an entry past the browser table's size was called";
    abort();
}

// A browser built against an older interface hands out a shorter table;
// entries past its size are never read, whatever the memory there holds.
TEST_F(FrontEndTest, BrowserEntriesPastTheTableSizeAreNotUsed)
{
    NPP npp = New();
    // The table is changed after NP_Initialize and the change counts, because the front end reads
    // browser_ itself through the pointer it was given, not a copy.
    browser_.geturlnotify = PoisonGetURLNotify;
    // The offset of an entry is the size of a table that ends just before it, so geturlnotify is
    // the first entry left out.
    browser_.size = offsetof(NPNetscapeFuncs, geturlnotify);
    // The request fails with 0, as when the browser refuses it, instead of calling the function
    // set above.
    EXPECT_EQ(NPKIV_BeginDownload(npp, nullptr, "http://127.0.0.1:1/x"), 0);
    // The table now reaches past geturlnotify but stops before createobject, which the scriptable
    // object is made with; the query must fail and hand out no object.
    browser_.size = offsetof(NPNetscapeFuncs, createobject);
    NPObject *obj = nullptr;
    EXPECT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &obj), NPERR_GENERIC_ERROR);
    EXPECT_EQ(obj, nullptr);
}

// ------------------------------------------------------------ X hook-up

NPSetWindowCallbackStruct wsinfo = {NP_SETWINDOW, reinterpret_cast<_XDisplay *>(0x1234), nullptr, 0, 24};

// Builds the record a browser passes to NPP_SetWindow. The default info carries a made-up display,
// which is enough because the stubs do not use it.
NPWindow MakeWindow(Window window, uint32_t width, uint32_t height, void *info = &wsinfo)
{
    NPWindow w = {};
    w.window = reinterpret_cast<void *>(window);
    w.width = width;
    w.height = height;
    w.ws_info = info;
    w.type = NPWindowTypeWindow;
    return w;
}

TEST_F(FrontEndTest, XtHookupOnlyInXtBrowsers)
{
    const struct {
        const char *host;
        int toolkit;
        void *appcontext;
        bool xt;
    } hosts[] = {
        {"GTK2", NPNVGtk2, nullptr, true},
        {"Xt application context", 0, reinterpret_cast<void *>(0x77), true},
        {"GTK 1.2", NPNVGtk12, nullptr, false},
        {"neither", 0, nullptr, false},
    };
    for (auto &h : hosts) {
        SCOPED_TRACE(h.host);
        FakeBrowser::toolkit = h.toolkit;
        FakeBrowser::xtappcontext = h.appcontext;
        xcalls = XCalls();
        NPP npp = New();
        EXPECT_STREQ(NPKIV_FindInstance(npp)->mode->name, h.xt ? "Xt" : "window");
        NPWindow window = MakeWindow(0x400001, 640, 480);
        EXPECT_EQ(NPP_SetWindow(npp, &window), NPERR_NO_ERROR);
        if (h.xt) {
            EXPECT_EQ(xcalls.calls,
                      (std::vector<std::string>{"XtWindowToWidget", "XSelectInput", "XtAddEventHandler"}));
            EXPECT_EQ(xcalls.selectmask, 0x5f);
            EXPECT_EQ(xcalls.handlermask, 0x4cu);
            EXPECT_EQ(xcalls.handlerdata, Ctx(npp));
            EXPECT_EQ(xcalls.previous, nullptr) << "the browser's error handler is put back";
        } else {
            EXPECT_TRUE(xcalls.calls.empty()) << "no Xt call outside an Xt browser";
        }
        // The engine gets the window either way.
        EXPECT_EQ(Ctx(npp)->windowtarget.xwindow, 0x400001u);
        EXPECT_EQ(Ctx(npp)->windowwidth, 640);
        EXPECT_EQ(Ctx(npp)->windowheight, 480);
        EXPECT_EQ(Ctx(npp)->windowx, 0);
        xcalls.calls.clear();
        EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
        if (h.xt) {
            EXPECT_EQ(xcalls.calls, (std::vector<std::string>{"XtWindowToWidget", "XtRemoveEventHandler"}));
            EXPECT_EQ(xcalls.removeddata, window.window ? xcalls.handlerdata : nullptr);
        } else {
            EXPECT_TRUE(xcalls.calls.empty());
        }
    }
}

// The engine's first line and every later one that tells it where to draw
// end with its window: "0x" and the id in hex, or "(nil)" for none.
TEST_F(FrontEndTest, TheEngineIsToldItsWindowByItsId)
{
    NPP npp = New();
    pluginctx_t *ctx = Ctx(npp);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ctx->pipetoengine = fds[1];
    ctx->running = 1;
    auto line = [&] {
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    const struct {
        unsigned long id;
        const char *line;
    } cases[] = {
        {0x400001, "vid_recenter 0 0 640 480 0x400001\n"},
        {0x1, "vid_recenter 0 0 640 480 0x1\n"},
        {0xffffffff, "vid_recenter 0 0 640 480 0xffffffff\n"},
    };
    for (const auto &c : cases) {
        NPWindow window = MakeWindow(c.id, 640, 480);
        ASSERT_EQ(NPP_SetWindow(npp, &window), NPERR_NO_ERROR);
        EXPECT_EQ(line(), c.line);
    }
    EXPECT_EQ(Plug_ChangeTarget(ctx, {0}, 1, 2, 3, 4), 1);
    EXPECT_EQ(line(), "vid_recenter 1 2 3 4 (nil)\n");
    ctx->running = 0;
    ctx->pipetoengine = 0;
    close(fds[0]);
    close(fds[1]);
}

TEST_F(FrontEndTest, WindowReportsWithoutWhatTheHookupNeeds)
{
    FakeBrowser::toolkit = NPNVGtk2;
    NPP npp = New();
    NPWindow good = MakeWindow(0x400001, 320, 200);
    ASSERT_EQ(NPP_SetWindow(npp, &good), NPERR_NO_ERROR);

    NPSetWindowCallbackStruct nodisplay = {NP_SETWINDOW, nullptr, nullptr, 0, 24};
    const struct {
        const char *what;
        NPWindow window;
        bool null;
        std::vector<std::string> calls;
        unsigned long target;  // what the context keeps
    } cases[] = {
        {"no window record", {}, true, {}, 0x400001},
        {"no window", MakeWindow(0, 100, 100), false, {}, 0x400001},
        {"no ws_info", MakeWindow(0x400002, 100, 100, nullptr), false, {}, 0x400002},
        {"no display", MakeWindow(0x400003, 100, 100, &nodisplay), false, {}, 0x400003},
        {"no widget", MakeWindow(kNoWidget, 100, 100), false, {"XtWindowToWidget"}, kNoWidget},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        xcalls.calls.clear();
        NPWindow window = c.window;
        EXPECT_EQ(NPP_SetWindow(npp, c.null ? nullptr : &window), NPERR_NO_ERROR);
        EXPECT_EQ(xcalls.calls, c.calls);
        EXPECT_EQ(Ctx(npp)->windowtarget.xwindow, c.target);
    }
    // Without a context there is nothing to report to.
    NPP_t bare = {};
    EXPECT_EQ(NPP_SetWindow(&bare, &good), NPERR_NO_ERROR);
    EXPECT_EQ(NPP_SetWindow(nullptr, &good), NPERR_NO_ERROR);
}

TEST_F(FrontEndTest, ResizeKeepsOneHandler)
{
    FakeBrowser::toolkit = NPNVGtk2;
    NPP npp = New();
    NPWindow window = MakeWindow(0x400001, 320, 200);
    ASSERT_EQ(NPP_SetWindow(npp, &window), NPERR_NO_ERROR);
    window.width = 800;
    window.height = 600;
    // Cleared so that the list holds the calls of the second report alone.
    xcalls.calls.clear();
    ASSERT_EQ(NPP_SetWindow(npp, &window), NPERR_NO_ERROR);
    // The same handler and client data again, which Xt merges into one;
    // nothing is removed for the same widget.
    EXPECT_EQ(xcalls.calls, (std::vector<std::string>{"XtWindowToWidget", "XSelectInput", "XtAddEventHandler"}));
    EXPECT_EQ(Ctx(npp)->windowwidth, 800);
    EXPECT_EQ(Ctx(npp)->windowheight, 600);
}

TEST_F(FrontEndTest, EventsOtherThanALeftPressAreIgnored)
{
    NPP npp = New();
    pluginctx_t *ctx = Ctx(npp);
    XEvent events[3] = {};
    events[0].type = ButtonPress;
    events[0].xbutton.button = 3;
    events[1].type = ButtonRelease;
    events[1].xbutton.button = 1;
    events[2].type = MotionNotify;
    for (XEvent &event : events) {
        NPKIV_XtPress(nullptr, ctx, &event, nullptr);
        EXPECT_EQ(ctx->running, 0u) << event.type;
        EXPECT_EQ(ctx->contextthread, nullptr);
    }
    NPKIV_XtPress(nullptr, ctx, nullptr, nullptr);
    // A press for a context that has gone does nothing.
    XEvent left = {};
    left.type = ButtonPress;
    left.xbutton.button = 1;
    pluginctx_t gone = {};
    NPKIV_XtPress(nullptr, &gone, &left, nullptr);
    EXPECT_EQ(gone.running, 0u);
}

}  // namespace
