// The browser's proxy answers, from the question the front end asks to the
// downloads that use them: the kept answer itself, what the front end hands
// over for each browser, and the engine download and the splash going
// through real squid proxies (or past them) by the browser's answer, in a
// private network with a test CA, as the TLS tests of the download client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_browser.h"
#include "host/host_runtime.h"
#include "image_fixtures.h"
#include "npapi/np_front.h"
#include "plugin/plug_install.h"
#include "plugin/plug_proxyanswer.h"
#include "plugin_fixture.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivtest::FakeBrowser;

const char refusedtext[] = "Engine download refused: it was not the expected engine, and it was not run.";

std::string Kept(pluginctx_t *ctx, plugurlkind_t which, const char *url)
{
    char answer[PLUG_PROXY_ANSWER_SIZE];
    Plug_ProxyAnswerFor(ctx, which, url, answer, sizeof(answer));
    return answer;
}

// ------------------------------------------------------------ the kept answer

TEST(ProxyAnswerTest, KeptForItsUrlAndKindOnly)
{
    pluginctx_t a = {}, b = {};
    const char *url = "https://www.example.org/e";
    Plug_SetProxyAnswer(&a, PLUG_URL_ENGINE, url, "PROXY 127.0.0.1:3128");
    Plug_SetProxyAnswer(&a, PLUG_URL_SPLASH, "http://s/1.png", "DIRECT");
    EXPECT_EQ(Kept(&a, PLUG_URL_ENGINE, url), "PROXY 127.0.0.1:3128");
    EXPECT_EQ(Kept(&b, PLUG_URL_ENGINE, url), "PROXY 127.0.0.1:3128") << "one engine download for the process";
    EXPECT_EQ(Kept(&a, PLUG_URL_ENGINE, "https://www.example.org/other"), "") << "asked for another URL";
    EXPECT_EQ(Kept(&a, PLUG_URL_SPLASH, "http://s/1.png"), "DIRECT");
    EXPECT_EQ(Kept(&b, PLUG_URL_SPLASH, "http://s/1.png"), "") << "another context's splash";
    EXPECT_EQ(Kept(&a, PLUG_URL_SPLASH, url), "") << "the engine's answer is not a splash's";
    // No answer, or an empty one, drops what was kept.
    Plug_SetProxyAnswer(&a, PLUG_URL_SPLASH, "http://s/1.png", "");
    EXPECT_EQ(Kept(&a, PLUG_URL_SPLASH, "http://s/1.png"), "");
    Plug_SetProxyAnswer(&a, PLUG_URL_ENGINE, url, nullptr);
    EXPECT_EQ(Kept(&a, PLUG_URL_ENGINE, url), "");
}

TEST(ProxyAnswerTest, BoundedCopies)
{
    std::string entry = "PROXY proxy-with-a-long-name.example.org:3128";
    std::string many;
    while (many.size() < PLUG_PROXY_ANSWER_SIZE + 100)
        many += entry + "; ";
    std::string fits = many.substr(0, PLUG_PROXY_ANSWER_SIZE - 1);
    fits = fits.substr(0, fits.rfind(';'));
    const struct {
        const char *name;
        std::string url;
        std::string answer;
        std::string kept;
    } cases[] = {
        {"just fits", "http://s/a.png", std::string(PLUG_PROXY_ANSWER_SIZE - 7, 'x').insert(0, "PROXY "),
         std::string(PLUG_PROXY_ANSWER_SIZE - 7, 'x').insert(0, "PROXY ")},
        {"too long: its leading whole entries", "http://s/a.png", many, fits},
        {"one entry too long for any cut", "http://s/a.png", "PROXY " + std::string(PLUG_PROXY_ANSWER_SIZE, 'h'), ""},
        {"a URL longer than a splash URL is kept by no download", "http://s/" + std::string(PLUG_TEXT_SIZE, 'p'),
         "DIRECT", ""},
    };
    for (const auto &c : cases) {
        pluginctx_t ctx = {};
        Plug_SetProxyAnswer(&ctx, PLUG_URL_SPLASH, c.url.c_str(), c.answer.c_str());
        EXPECT_EQ(Kept(&ctx, PLUG_URL_SPLASH, c.url.c_str()), c.kept) << c.name;
    }
    // A short buffer gets a terminated prefix.
    pluginctx_t ctx = {};
    Plug_SetProxyAnswer(&ctx, PLUG_URL_SPLASH, "http://s/a.png", "PROXY 10.0.0.1:8080");
    char small[8];
    EXPECT_EQ(Plug_ProxyAnswerFor(&ctx, PLUG_URL_SPLASH, "http://s/a.png", small, sizeof(small)), 1);
    EXPECT_STREQ(small, "PROXY 1");
}

// -------------------------------------------------------- asking the browser

// The front end and its instances, made through NPP_New with the fake
// browser's table as it is when Initialize is called.
class Front {
public:
    ~Front() { DestroyAll(); }
    NPNetscapeFuncs browser = {};

    void Initialize()
    {
        plugin_.size = sizeof(plugin_);
        EXPECT_EQ(NP_Initialize(&browser, &plugin_), NPERR_NO_ERROR);
    }
    NPP New(std::vector<std::pair<const char *, std::string>> attrs)
    {
        std::vector<char *> names, values;
        for (auto &a : attrs) {
            names.push_back(const_cast<char *>(a.first));
            values.push_back(a.second.data());
        }
        NPP npp = &npps_[used_++];
        kivhost::Runtime_SetInstanceLive(npp, true);  // as the browser's own record of it
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_New(type, npp, NP_EMBED, static_cast<int16_t>(names.size()), names.data(), values.data(),
                          nullptr),
                  NPERR_NO_ERROR);
        return npp;
    }
    static pluginctx_t *Ctx(NPP npp) { return static_cast<pluginctx_t *>(npp->pdata); }
    static void Destroy(NPP npp)
    {
        if (npp->pdata)
            NPP_Destroy(npp, nullptr);
        kivhost::Runtime_SetInstanceLive(npp, false);
    }
    void DestroyAll()
    {
        for (NPP_t &npp : npps_)
            Destroy(&npp);
        kivhost::Runtime_RunPending();  // drops what was queued for them
        Plug_SetProxyAnswer(nullptr, PLUG_URL_ENGINE, nullptr, nullptr);
    }
    // Writes a string property through the scriptable object, as page script does.
    void ScriptSet(NPP npp, const char *name, const std::string &value)
    {
        NPObject *obj = nullptr;
        ASSERT_EQ(NPP_GetValue(npp, NPPVpluginScriptableNPObject, &obj), NPERR_NO_ERROR);
        NPVariant v;
        v.type = NPVariantType_String;
        v.value.stringValue = {value.c_str(), static_cast<uint32_t>(value.size())};
        EXPECT_TRUE(obj->_class->setProperty(obj, browser.getstringidentifier(name), &v));
        browser.releaseobject(obj);
    }

private:
    NPPluginFuncs plugin_ = {};
    NPP_t npps_[8] = {};
    int used_ = 0;
};

class FrontProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeBrowser::Reset();
        front_.browser = FakeBrowser::Table();
    }
    Front front_;
};

// What the core is handed for each kind of browser: the answer's own
// length is read (the fake's answers have no terminator), the browser's
// memory is released, and no call means the environment. A bare DIRECT
// counts only from a browser naming a GTK toolkit: QtWebKit, which names
// none, says DIRECT whenever its page has no proxy factory of its own.
TEST_F(FrontProxyTest, WhatTheBrowserAnswersIsHandedOver)
{
    const char *splash = "http://127.0.0.1:1/s.png";
    const struct {
        const char *name;
        std::map<std::string, std::string> proxies;
        int toolkit;
        uint16_t version;
        bool function;
        std::string engine, splash;
        size_t asks;
    } cases[] = {
        {"an answer for each", {{plug_engineurl, "PROXY 10.0.0.1:3128"}, {splash, "DIRECT"}}, NPNVGtk2, 27, true,
         "PROXY 10.0.0.1:3128", "DIRECT", 2},
        {"no toolkit: a proxy counts, DIRECT does not",
         {{plug_engineurl, "PROXY 10.0.0.1:3128"}, {splash, " direct "}}, 0, 27, true, "PROXY 10.0.0.1:3128", "", 2},
        {"no toolkit: a list ending in DIRECT counts", {{"*", "PROXY 10.0.0.1:3128; DIRECT"}}, 0, 27, true,
         "PROXY 10.0.0.1:3128; DIRECT", "PROXY 10.0.0.1:3128; DIRECT", 2},
        {"a refusal", {}, NPNVGtk2, 27, true, "", "", 2},
        {"an empty answer", {{"*", ""}}, NPNVGtk2, 27, true, "", "", 2},
        {"an older browser is not asked", {{"*", "DIRECT"}}, NPNVGtk2, 20, true, "", "", 0},
        {"a browser without the call", {{"*", "DIRECT"}}, NPNVGtk2, 27, false, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrowser::Reset();
        FakeBrowser::proxies = c.proxies;
        FakeBrowser::toolkit = c.toolkit;
        front_.browser = FakeBrowser::Table();
        front_.browser.version = c.version;
        if (!c.function)
            front_.browser.getvalueforurl = nullptr;
        front_.Initialize();
        NPP npp = front_.New({{"splash", splash}});
        EXPECT_EQ(Kept(Front::Ctx(npp), PLUG_URL_ENGINE, plug_engineurl), c.engine);
        EXPECT_EQ(Kept(Front::Ctx(npp), PLUG_URL_SPLASH, splash), c.splash);
        EXPECT_EQ(FakeBrowser::proxyasks.size(), c.asks);
        EXPECT_EQ(FakeBrowser::proxyanswersheld, 0) << "an answer not released with NPN_MemFree";
        Front::Destroy(npp);
    }
}

// A script's write of splash asks for the new URL before the value is
// handed over; other properties ask nothing.
TEST_F(FrontProxyTest, AScriptsSplashWriteAsksForItsUrl)
{
    FakeBrowser::proxies = {{"*", "PROXY 10.0.0.2:8080"}};
    front_.browser = FakeBrowser::Table();
    front_.Initialize();
    NPP npp = front_.New({});
    FakeBrowser::proxyasks.clear();
    front_.ScriptSet(npp, "server", "10.0.0.1:27500");
    EXPECT_TRUE(FakeBrowser::proxyasks.empty());
    front_.ScriptSet(npp, "Splash", "http://127.0.0.1:1/new.png");
    EXPECT_EQ(FakeBrowser::proxyasks, std::vector<std::string>{"http://127.0.0.1:1/new.png"});
    EXPECT_EQ(Kept(Front::Ctx(npp), PLUG_URL_SPLASH, "http://127.0.0.1:1/new.png"), "PROXY 10.0.0.2:8080");
}

// ------------------------------------------------ downloads through squid

// The front end in a private network with nginx serving the engine over
// TLS, a plain server serving the splash, and squid proxies.
class ProxyRouteTest : public kivtest::TlsFixture {
protected:
    void SetUp() override
    {
        TlsFixture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        FakeBrowser::Reset();
        kivimg::Bytes png = kivimg::PngFromPicture(kivimg::MakePicture(8, 4, false), false);
        splash_.assign(png.begin(), png.end());
        plug_enginesha256 = kivtest::some_digest;  // the body arrives whole and is refused: nothing runs
        plug_downloadpoll = 0.05;
    }
    void TearDown() override
    {
        front_.DestroyAll();
        TlsFixture::TearDown();
    }
    // An instance of a browser with the given answers (and without the call
    // when function is false), with a splash from the plain server.
    NPP New(bool function, const std::string &splashurl)
    {
        front_.browser = FakeBrowser::Table();
        if (!function)
            front_.browser.getvalueforurl = nullptr;
        front_.Initialize();
        return front_.New({{"splash", splashurl}});
    }
    static pluginctx_t *Ctx(NPP npp) { return Front::Ctx(npp); }
    // A plain server for the splash picture. Each case has its own: the
    // scripted server gives up when no connection comes for a while.
    std::unique_ptr<kivtest::ScriptServer> SplashServer() const
    {
        return std::make_unique<kivtest::ScriptServer>(
            std::vector<kivtest::Script>{
                {{kivtest::Head("200 OK", "Content-Length: " + std::to_string(splash_.size()) + "\r\n") + splash_}}},
            true);
    }
    static bool HasSplash(pluginctx_t *ctx)
    {
        Plug_LockPlugin(ctx, 1);
        bool has = ctx->splashdata != nullptr;
        Plug_LockPlugin(ctx, 0);
        return has;
    }
    static std::string Status(pluginctx_t *ctx)
    {
        Plug_LockPlugin(ctx, 1);
        std::string text = ctx->statusmessage;
        Plug_LockPlugin(ctx, 0);
        return text;
    }
    // Starts a run, which downloads the engine, and gives the status it ends with.
    static std::string RunDownload(pluginctx_t *ctx)
    {
        if (Plug_StartContext(ctx) != 1)
            return "not started";
        if (!kivtest::WaitFor([&] { return !Sys_AtomicLoad(&ctx->running); }, 60s))
            return "still running";
        return Status(ctx);
    }
    static bool Logged(kivtest::Squid *squid, const std::string &line)
    {
        return kivtest::WaitFor([&] { return squid->accesslog().find(line) != std::string::npos; }, 20s);
    }

    kivtest::EngineHome home_;  // puts the engine URL, digest and poll back
    std::string splash_;  // a PNG
    Front front_;
};

// The browser's answer routes both downloads, whatever the environment
// says; without an answer the environment does. squid "passing" serves
// anything; squid "refusing" refuses the servers here (403), so a download
// that completes did not go through it.
TEST_F(ProxyRouteTest, TheBrowsersAnswerRoutesTheEngineAndTheSplash)
{
    KIV_NEED(nginx, StartNginx());
    KIV_NEED(passing, StartSquid());
    kivtest::Squid refusing("", "", "127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    std::string engineurl = Https(nginx->tlsport(), "/engine.bin");
    plug_engineurl = engineurl.c_str();
    std::string viapassing = "PROXY 127.0.0.1:" + std::to_string(passing->port());
    const struct {
        const char *name;
        bool function;
        int toolkit;
        std::map<std::string, std::string> answers;
        kivtest::Squid *environment;  // the proxy the variables name, or none
        kivtest::Squid *expected;     // the proxy both downloads must have gone through, or none
    } cases[] = {
        {"the browser's proxy, no variable", true, 0, {{"*", viapassing}}, nullptr, passing},
        {"DIRECT over the variables", true, NPNVGtk2, {{"*", "DIRECT"}}, &refusing, nullptr},
        {"DIRECT from a browser naming no toolkit: the variables", true, 0, {{"*", "DIRECT"}}, passing, passing},
        {"a browser without the call: the variables", false, NPNVGtk2, {{"*", "DIRECT"}}, passing, passing},
        {"a refused question: the variables", true, NPNVGtk2, {}, passing, passing},
        {"an empty answer: the variables", true, NPNVGtk2, {{"*", ""}}, passing, passing},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::ClearProxyEnvironment();
        if (c.environment) {
            std::string proxy = ProxyUrl(c.environment->port());
            setenv("http_proxy", proxy.c_str(), 1);
            setenv("https_proxy", proxy.c_str(), 1);
        }
        FakeBrowser::Reset();
        FakeBrowser::proxies = c.answers;
        FakeBrowser::toolkit = c.toolkit;
        auto server = SplashServer();
        std::string splashurl = server->url("/splash-" + std::to_string(++row) + ".png");
        NPP npp = New(c.function, splashurl);
        EXPECT_TRUE(kivtest::WaitFor([&] { return HasSplash(Ctx(npp)); }, 20s)) << "no splash picture";
        EXPECT_EQ(RunDownload(Ctx(npp)), refusedtext) << "the engine's body did not arrive whole";
        if (c.expected) {
            EXPECT_TRUE(Logged(c.expected, "GET " + splashurl)) << c.expected->accesslog();
            EXPECT_TRUE(Logged(c.expected, "CONNECT 127.0.0.1:" + std::to_string(nginx->tlsport())))
                << c.expected->accesslog();
        }
        Front::Destroy(npp);
        kivtest::CollectEngineDownload();
    }
    // The variables were set for the later rows only: the first went through
    // squid by the browser's word alone, and the refusing one served nothing.
    EXPECT_EQ(refusing.accesslog().find("splash"), std::string::npos) << refusing.accesslog();
}

// A splash written by script goes by the answer for its own URL: here the
// browser names the proxy only for the new value.
TEST_F(ProxyRouteTest, AScriptsNewSplashGoesByItsOwnAnswer)
{
    KIV_NEED(squid, StartSquid());
    auto server = SplashServer();
    std::string first = server->url("/first.png");
    std::string second = server->url("/second.png");
    FakeBrowser::proxies = {{second, "PROXY 127.0.0.1:" + std::to_string(squid->port())}, {"*", "DIRECT"}};
    NPP npp = New(true, first);
    ASSERT_TRUE(kivtest::WaitFor([&] { return HasSplash(Ctx(npp)); }, 20s));
    auto serial = [&] {
        Plug_LockPlugin(Ctx(npp), 1);
        unsigned int n = Ctx(npp)->splashserial;
        Plug_LockPlugin(Ctx(npp), 0);
        return n;
    };
    unsigned int before = serial();
    front_.ScriptSet(npp, "splash", second);
    EXPECT_TRUE(kivtest::WaitFor(
[&] { return serial() != before && HasSplash(Ctx(npp)); }, 20s));
    EXPECT_TRUE(Logged(squid, "GET " + second)) << squid->accesslog();
    EXPECT_EQ(squid->accesslog().find(first), std::string::npos) << "the first went straight";
}

}  // namespace
