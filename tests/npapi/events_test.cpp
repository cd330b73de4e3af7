// Script events: the handlers a page hands the scriptable object, called on
// the main thread when a status change reaches it, driven in-process through
// the host's script runtime as the browser.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_xwindow.h"
#include "plugin/plug_run.h"
#include "plugin/plug_runevents.h"

namespace {

using kivtest::FakeBrowser;

// The object's class functions take NPAPI identifiers, not strings, so names pass through the host
// runtime that plays the browser.
NPIdentifier Id(const char *name)
{
    return kivhost::Runtime_StringIdentifier(name);
}

// Turns a variant into text so that a handler's whole argument list can be compared as one string.
// Strings are put in quotes, which tells the string "true" from the boolean true: a false followed
// by the string stopped is recorded as false, "stopped".
std::string Describe(const NPVariant &v)
{
    switch (v.type) {
    case NPVariantType_Bool: return v.value.boolValue ? "true" : "false";
    case NPVariantType_Int32: return std::to_string(v.value.intValue);
    // The cast cuts the fraction off, so 2.9 reads as 2.
    case NPVariantType_Double: return std::to_string(static_cast<long long>(v.value.doubleValue));
    case NPVariantType_String:
        // The length is taken from the variant because NPAPI strings need not end in a zero byte.
        return "\"" + std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length) + "\"";
    case NPVariantType_Null: return "null";
    case NPVariantType_Object: {
        // A null name means the object is not one of the runtime's functions, and it reads as
        // plain "object".
        const char *name = kivhost::Runtime_FunctionName(v.value.objectValue);
        return name ? std::string("function ") + name : "object";
    }
    default: return "void";
    }
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeBrowser::Reset();
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
        saved_ = x;
        x.drawing = 0;  // nothing to paint: only the events are delivered
        mainthread_ = std::this_thread::get_id();
    }
    void TearDown() override
    {
        for (NPP_t &npp : npps_) {
            if (npp.pdata)
                NPP_Destroy(&npp, nullptr);
            kivhost::Runtime_SetInstanceLive(&npp, false);
        }
        for (NPObject *obj : objects_)
            browser_.releaseobject(obj);
        kivhost::Runtime_RunPending();
        kivhost::Runtime_ClearFunctions();
        x = saved_;
        activecontext = nullptr;
    }
    NPP New(std::vector<std::pair<const char *, const char *>> attrs = {})
    {
        std::vector<char *> names, values;
        for (auto &a : attrs) {
            names.push_back(const_cast<char *>(a.first));
            values.push_back(const_cast<char *>(a.second));
        }
        NPP npp = &npps_[used_++];
        char type[] = "application/x-kivplugin";
        kivhost::Runtime_SetInstanceLive(npp, true);  // from NPP_New on, as in a browser
        EXPECT_EQ(NPP_New(type, npp, NP_EMBED, static_cast<int16_t>(names.size()), names.data(), values.data(),
                          nullptr),
                  NPERR_NO_ERROR);
        return npp;
    }
    static pluginctx_t *Ctx(NPP npp) { return static_cast<pluginctx_t *>(npp->pdata); }
    NPObject *Object(NPP npp)
    {
        NPObject *obj = nullptr;
        EXPECT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &obj), NPERR_NO_ERROR);
        objects_.push_back(obj);
        return obj;
    }
    // A global function that records its calls, then runs then().
    NPObject *Function(const std::string &name, bool throws = false, std::function<void()> then = nullptr)
    {
        return kivhost::Runtime_DefineFunction(name, [this, name, throws, then](const NPVariant *args, uint32_t n) {
            std::string call;
            for (uint32_t i = 0; i < n; i++)
                call += (i ? ", " : "") + Describe(args[i]);
            calls_[name].push_back(call);
            if (std::this_thread::get_id() != mainthread_)
                offmain_++;
            if (then)
                then();
            return !throws;
        });
    }
    bool Set(NPObject *obj, const char *name, NPVariant value)
    {
        return obj->_class->setProperty(obj, Id(name), &value);
    }
    bool SetFunction(NPObject *obj, const char *name, NPObject *fn)
    {
        NPVariant v = {};
        v.type = NPVariantType_Object;
        v.value.objectValue = fn;
        return Set(obj, name, v);
    }
    std::string Get(NPObject *obj, const char *name)
    {
        NPVariant v = {};
        if (!obj->_class->getProperty(obj, Id(name), &v))
            return "<false>";
        std::string text = Describe(v);
        browser_.releasevariantvalue(&v);
        return text;
    }
    // A status change as the context thread reports it.
    static void Report(NPP npp, const char *text)
    {
        Plug_SetStatus(Ctx(npp), text);
        Plug_Notify(Ctx(npp));
    }
    static void Server(NPP npp, const char *address)
    {
        Plug_LockPlugin(Ctx(npp), 1);
        free(Ctx(npp)->curserver);
        Ctx(npp)->curserver = strdup(address);
        Plug_LockPlugin(Ctx(npp), 0);
        Plug_Notify(Ctx(npp));
    }
    // Runs what is queued for the main thread, and what that queues, until
    // nothing is left.
    static void Deliver()
    {
        for (int i = 0; i < 10 && kivhost::Runtime_RunPending(); i++) {
        }
    }
    std::vector<std::string> Calls(const std::string &name) { return calls_[name]; }

    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    npkivx_t saved_ = {};
    // A fixed array keeps the NPP addresses stable while the plug-in and queued calls hold them; a
    // null pdata marks a slot without an instance.
    NPP_t npps_[4] = {};
    int used_ = 0;
    std::vector<NPObject *> objects_;
    std::map<std::string, std::vector<std::string>> calls_;
    std::thread::id mainthread_;
    int offmain_ = 0;
};

TEST_F(EventsTest, PropertiesHoldAFunctionAGlobalNameOrNothing)
{
    NPP npp = New();
    NPObject *obj = Object(npp);
    NPObject *fn = Function("pageStatus");
    const NPClass &c = npscript_class;
    // The last name differs from the first in case alone and must find the same kind of property.
    for (const char *name : {"onstatus", "onprogress", "onrunning", "onserver", "OnStatus"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(c.hasProperty(obj, Id(name)));
        EXPECT_FALSE(c.hasMethod(obj, Id(name))) << "an event is a property, not a method";
        EXPECT_FALSE(c.removeProperty(obj, Id(name)));
        EXPECT_EQ(Get(obj, name), "null");
    }
    // The rows build on each other, so their order matters. After the function is stored, the int,
    // bool and double are refused and the function is still read back; the name then replaces it
    // and reads back as a string, and both null and void clear the handler.
    const struct {
        const char *what;
        NPVariantType type;
        bool answer;
        const char *reads;
    } writes[] = {
        {"function", NPVariantType_Object, true, "function pageStatus"},
        {"int", NPVariantType_Int32, false, "function pageStatus"},
        {"bool", NPVariantType_Bool, false, "function pageStatus"},
        {"double", NPVariantType_Double, false, "function pageStatus"},
        {"name", NPVariantType_String, true, "\"pageStatus\""},
        {"null", NPVariantType_Null, true, "null"},
        {"function again", NPVariantType_Object, true, "function pageStatus"},
        {"void", NPVariantType_Void, true, "null"},
    };
    for (auto &w : writes) {
        SCOPED_TRACE(w.what);
        NPVariant value = {};
        value.type = w.type;
        if (w.type == NPVariantType_Object)
            value.value.objectValue = fn;
        // 10 is the length of pageStatus without its ending zero.
        if (w.type == NPVariantType_String)
            value.value.stringValue = {"pageStatus", 10};
        EXPECT_EQ(Set(obj, "onstatus", value), w.answer);
        EXPECT_EQ(Get(obj, "onstatus"), w.reads);
        EXPECT_EQ(Get(obj, "onserver"), "null") << "events are held apart";
    }
    // The object holds one reference while it keeps the function, none after.
    ASSERT_TRUE(SetFunction(obj, "onrunning", fn));
    // One reference is the runtime's own for the global function and one is the object's for
    // onrunning. The last row above cleared onstatus, so it adds none.
    EXPECT_EQ(fn->referenceCount, 2u);
    ASSERT_TRUE(SetFunction(obj, "onrunning", fn));
    EXPECT_EQ(fn->referenceCount, 2u) << "the same function again";
    NPP_Destroy(npp, nullptr);
    EXPECT_EQ(fn->referenceCount, 1u) << "destroying the instance lets go";
    // A refused function must not be retained either, so the count stays at the runtime's one.
    EXPECT_FALSE(SetFunction(obj, "onstatus", fn)) << "no instance to hold it";
    EXPECT_EQ(fn->referenceCount, 1u);
}

// Changes reported from another thread, as the context thread does, reach
// the handler on the main thread only, coalesced to the latest.
TEST_F(EventsTest, AFloodOfChangesIsOneCallOnTheMainThread)
{
    NPP npp = New();
    NPObject *obj = Object(npp);
    ASSERT_TRUE(SetFunction(obj, "onstatus", Function("status")));
    ASSERT_TRUE(SetFunction(obj, "onserver", Function("server")));
    // The test's own thread plays the main loop and waits in join, so all 200 status changes and
    // the server change are in place before the first delivery.
    std::thread context([npp] {
        for (int i = 0; i < 200; i++)
            Report(npp, ("step " + std::to_string(i)).c_str());
        Server(npp, "10.0.0.1:27500");
    });
    context.join();
    Deliver();
    EXPECT_EQ(Calls("status"), (std::vector<std::string>{"\"step 199\""}));
    EXPECT_EQ(Calls("server"), (std::vector<std::string>{"\"10.0.0.1:27500\""}));
    EXPECT_EQ(offmain_, 0);
    // A notification without a change must not repeat the last value to the handler.
    Plug_Notify(Ctx(npp));
    Deliver();
    EXPECT_EQ(Calls("status").size(), 1u) << "nothing changed since";
}

// Unlike status texts, starts and ends are not folded into the latest one: a run that starts and
// ends between two deliveries gives both calls, in order. An end carries its reason as a second
// argument.
TEST_F(EventsTest, RunsReportTheirStartAndWhyTheyEnded)
{
    NPP npp = New();
    NPObject *obj = Object(npp);
    ASSERT_TRUE(SetFunction(obj, "onrunning", Function("running")));
    pluginctx_t *ctx = Ctx(npp);
    auto start = [ctx] { Plug_NoteRunStart(ctx); };
    auto end = [ctx](int reason) { Plug_NoteRunEnd(ctx, reason); };
    // The run state carries over from step to step, and calls lists just what a step adds. The
    // steps that end a run send no Plug_Notify of their own, yet their events must arrive.
    const struct {
        const char *what;
        std::function<void()> happen;
        std::vector<std::string> calls;  // added by this step
    } steps[] = {
        {"start", [&] { start(); Plug_Notify(ctx); }, {"true"}},
        {"the engine exits", [&] { end(PLUG_END_EXITED); }, {"false, \"engine exited\""}},
        {"a whole run between two deliveries", [&] { start(); end(PLUG_END_STOPPED); },
         {"true", "false, \"stopped\""}},
        {"start", [&] { start(); Plug_Notify(ctx); }, {"true"}},
        {"an end and a new start", [&] { end(PLUG_END_DOWNLOADFAILED); start(); },
         {"false, \"download failed\"", "true"}},
        {"end", [&] { end(PLUG_END_STOPPED); }, {"false, \"stopped\""}},
        {"nothing new", [&] { Plug_Notify(ctx); }, {}},
    };
    std::vector<std::string> expected;
    for (auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.happen();
        Deliver();
        // The recorded list is never cleared, so the expected one grows along with it; this also
        // catches a late repeat of an earlier event.
        expected.insert(expected.end(), step.calls.begin(), step.calls.end());
        EXPECT_EQ(Calls("running"), expected);
    }

    // A start that the single-instance rule refuses.
    NPP other = New();
    // With another context active, the start is refused and returns 0. The handler then gets a
    // false with its reason and no true before it, as no run began.
    activecontext = Ctx(other);
    EXPECT_EQ(Plug_StartContext(ctx), 0);
    activecontext = nullptr;
    Deliver();
    expected.push_back("false, \"refused\"");
    EXPECT_EQ(Calls("running"), expected);
}

TEST_F(EventsTest, NothingIsCalledForADestroyedInstance)
{
    NPP npp = New();
    NPObject *obj = Object(npp);
    NPObject *fn = Function("status");
    ASSERT_TRUE(SetFunction(obj, "onstatus", fn));
    Report(npp, "queued");  // the call waits for the main thread
    // Destroying comes between the queueing and the delivery, so the waiting call finds an
    // instance that has gone.
    ASSERT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
    kivhost::Runtime_SetInstanceLive(npp, true);  // a browser that still runs calls for it
    Deliver();
    EXPECT_TRUE(Calls("status").empty());
    // The queued call must not keep a reference to the handler; what is left is the runtime's own.
    EXPECT_EQ(fn->referenceCount, 1u);
}

// Page script inside a call may throw, replace the handler being called or
// destroy the instance; none of it may harm the delivery or the plug-in.
TEST_F(EventsTest, HandlersThatThrowReplaceThemselvesOrDestroyTheInstance)
{
    NPP npp = New();
    NPObject *obj = Object(npp);
    ASSERT_TRUE(SetFunction(obj, "onserver", Function("server")));

    // The second argument makes this handler throw once its call has been recorded.
    ASSERT_TRUE(SetFunction(obj, "onstatus", Function("status", true)));
    Report(npp, "thrown");
    Server(npp, "10.0.0.1");
    Deliver();
    EXPECT_EQ(Calls("status"), (std::vector<std::string>{"\"thrown\""}));
    EXPECT_EQ(Calls("server"), (std::vector<std::string>{"\"10.0.0.1\""})) << "the next handler still runs";

    // Replaced, and its global redefined, during its own call: it stays alive
    // until the call returns, and the next change goes to the new handler.
    NPObject *replacement = Function("replacement");
    // Both references to the running function go during its call: the object's when the handler is
    // replaced, and the runtime's when the global name is defined again. The delivery therefore
    // needs a reference of its own.
    ASSERT_TRUE(SetFunction(obj, "onstatus", Function("status", false, [this, obj, replacement] {
                    SetFunction(obj, "onstatus", replacement);
                    Function("status");  // the old function loses its global reference too
                })));
    Report(npp, "replaced");
    Deliver();
    Report(npp, "after");
    Deliver();
    // Two different functions named status wrote to this list, one call each; the third, defined
    // inside the handler, was not called.
    EXPECT_EQ(Calls("status"), (std::vector<std::string>{"\"thrown\"", "\"replaced\""}));
    EXPECT_EQ(Calls("replacement"), (std::vector<std::string>{"\"after\""}));

    // Destroyed during the status call: the server change that was due is
    // not delivered, and nothing is touched afterwards.
    ASSERT_TRUE(SetFunction(obj, "onstatus", Function("status", false, [npp] { NPP_Destroy(npp, nullptr); })));
    Report(npp, "destroying");
    Server(npp, "10.0.0.9");
    Deliver();
    EXPECT_EQ(npp->pdata, nullptr);
    EXPECT_EQ(Calls("status").back(), "\"destroying\"");
    // The one call is from the first server change near the top of the test.
    EXPECT_EQ(Calls("server").size(), 1u);
}

// A tag attribute names a global function, looked up at each call: it may
// be defined after the tag, and redefined.
TEST_F(EventsTest, AttributesNameGlobalFunctions)
{
    // ONRUNNING is written in capitals because attribute names are matched without regard to case.
    NPP npp = New({{"onstatus", "pageStatus"}, {"ONRUNNING", "pageRunning"}, {"game", "qw"}});
    EXPECT_STREQ(Ctx(npp)->game, "qw") << "the other attributes still apply";
    NPObject *obj = Object(npp);
    // Reading gives back the name as a string, not the function, since the function is looked up
    // when a call is made.
    EXPECT_EQ(Get(obj, "onstatus"), "\"pageStatus\"");
    EXPECT_EQ(Get(obj, "onrunning"), "\"pageRunning\"");
    Report(npp, "before the function");
    Deliver();  // nothing defined yet: nothing called
    Function("pageStatus");
    Report(npp, "defined");
    Deliver();
    // The extra list shows that the new function ran, as both functions record under pageStatus.
    Function("pageStatus", false, [this] { calls_["redefined"].push_back("yes"); });
    Report(npp, "redefined");
    Deliver();
    // The change reported before the function existed is missing: it is dropped, not kept for a
    // later definition.
    EXPECT_EQ(Calls("pageStatus"), (std::vector<std::string>{"\"defined\"", "\"redefined\""}));
    EXPECT_EQ(Calls("redefined").size(), 1u);
}

}  // namespace
