// End to end under Xvfb: the built plug-in in our host program, the splash
// pictures and the engine served from loopback. What the windows show is
// checked by colours and regions: the placeholder with and without a splash,
// the progress bar growing during a slow first download of the engine, and
// the engine once it runs.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "host_process.h"
#include "image_fixtures.h"
#include "npapi/np_paint.h"
#include "test_support.h"
#include "view_support.h"

namespace {

// The plug-in's engine URL names a fixed port: run as root, this program
// takes a network of its own, so another suite on this machine cannot hold
// that port (otherwise the tests take turns through a CTest lock).
[[maybe_unused]] const bool kPrivateNetwork = kivtest::EnterPrivateNetwork();

using kivtest::CountNear;
using kivtest::Region;
using kivtest::Rgb8;
using kivtest::Screenshot;

Rgb8 Colour(unsigned rgb)
{
    return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}

const Rgb8 kBackground = Colour(NPKIV_COLOUR_BACKGROUND);
const Rgb8 kText = Colour(NPKIV_COLOUR_TEXT);
const Rgb8 kFill = Colour(NPKIV_COLOUR_BARFILL);
const Rgb8 kEngineScene = {0x1e, 0x32, 0x5a};  // the reference engine's background
const Rgb8 kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255};

// Two colours side by side, or one when both are the same.
std::string Picture(bool jpeg, int width, int height, Rgb8 left, Rgb8 right)
{
    kivimg::Picture p;
    p.width = width;
    p.height = height;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            Rgb8 c = x < width / 2 ? left : right;
            p.pixels.insert(p.pixels.end(), {c.r, c.g, c.b, 255});
        }
    kivimg::Bytes bytes = jpeg ? kivimg::JpegFromPicture(p, 95) : kivimg::PngFromPicture(p, false);
    return std::string(bytes.begin(), bytes.end());
}

class ViewE2ETest : public kivtest::XvfbTest {
protected:
    void Open(const std::string &plugin, const std::string &body)
    {
        kivtest::WriteFile(dir_.file("page.html"), "<html><body>" + body + "</body></html>");
        host_ = std::make_unique<kivtest::HostProcess>(display_name(), dir_.file("page.html"),
                                                       std::vector<std::string>{"HOME=" + dir_.path()},
                                                       std::vector<std::string>{"--plugin", plugin});
    }
    Window WindowOf(int index)
    {
        std::string reply = host_->Send("window " + std::to_string(index));
        return static_cast<Window>(strtoul(reply.c_str(), nullptr, 16));
    }
    Screenshot Grab(Window window)
    {
        Screenshot shot;
        EXPECT_TRUE(kivtest::GrabWindow(dpy(), window, &shot));
        return shot;
    }
    // Lets the host run until the window shows what the check wants.
    template <typename Check>
    bool WaitFor(Window window, Check check, int seconds = 15)
    {
        for (int i = 0; i < seconds * 10; i++) {
            Screenshot shot;
            if (kivtest::GrabWindow(dpy(), window, &shot) && check(shot))
                return true;
            host_->Send("sleep 0.1");
        }
        return false;
    }
    // For people to look at: KIV_VIEW_SHOTS names a folder to keep them in.
    void Keep(const Screenshot &shot, const std::string &name)
    {
        const char *folder = getenv("KIV_VIEW_SHOTS");
        kivtest::SavePng(shot, (folder ? std::string(folder) : dir_.path()) + "/" + name);
    }
    void ExpectCleanExit()
    {
        EXPECT_EQ(host_->Send("quit"), "bye");
        int status = host_->Finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
    }

    kivtest::TempDir dir_;
    std::unique_ptr<kivtest::HostProcess> host_;
};

TEST_F(ViewE2ETest, PlaceholdersWithoutAndWithPngAndJpegSplash)
{
    kivtest::LoopbackServer server;
    server.Serve("/splash.png", Picture(false, 64, 32, kRed, kGreen), "image/png");
    server.Serve("/splash.jpg", Picture(true, 64, 48, kBlue, kBlue), "image/jpeg");
    const std::string embed = "<embed type=application/x-kivplugin width=240 height=180";
    Open(KIV_PLUGIN_PATH, embed + ">" + embed + " splash=" + server.Url("/splash.png") + ">" + embed +
                              " splash=" + server.Url("/splash.jpg") + ">");
    Window plain = WindowOf(0), png = WindowOf(1), jpeg = WindowOf(2);
    ASSERT_TRUE(plain && png && jpeg);

    // Without a splash: the background, and the hint on its band.
    ASSERT_TRUE(WaitFor(plain, [](const Screenshot &s) { return CountNear(s, kBackground, 4, {0, 0, 240, 150}) == 240 * 150; }));
    Screenshot shot = Grab(plain);
    EXPECT_GT(CountNear(shot, kText, 40, {0, 150, 240, 30}), 30) << "the hint";
    Keep(shot, "idle.png");

    // The PNG, 2:1: 240 x 120 from y = 30, the background above it.
    ASSERT_TRUE(WaitFor(png, [](const Screenshot &s) { return CountNear(s, kRed, 8) > 0; })) << host_->Log();
    shot = Grab(png);
    EXPECT_EQ(CountNear(shot, kBackground, 4, {0, 0, 240, 28}), 240 * 28);
    EXPECT_EQ(CountNear(shot, kRed, 8, {4, 34, 110, 100}), 110 * 100);
    EXPECT_EQ(CountNear(shot, kGreen, 8, {126, 34, 110, 100}), 110 * 100);
    EXPECT_GT(CountNear(shot, kText, 40, {0, 150, 240, 30}), 30) << "the hint over the splash";
    Keep(shot, "splash-png.png");

    // The JPEG, 4:3, fills the window; made tall, it is centred with the
    // background above and below.
    ASSERT_TRUE(WaitFor(jpeg, [](const Screenshot &s) { return CountNear(s, kBlue, 24, {0, 0, 240, 140}) == 240 * 140; }))
        << host_->Log();
    EXPECT_EQ(host_->Send("resize 2 180 240"), "ok");
    ASSERT_TRUE(WaitFor(jpeg, [](const Screenshot &s) {
        return s.width == 180 && CountNear(s, kBlue, 24, {0, 60, 180, 120}) == 180 * 120;
    }));
    shot = Grab(jpeg);
    EXPECT_EQ(CountNear(shot, kBackground, 4, {0, 0, 180, 48}), 180 * 48);
    Keep(shot, "splash-jpeg.png");
    // The two instances' downloads run on threads of their own: either may
    // reach the server first.
    std::vector<std::string> requests = server.Requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"/splash.jpg", "/splash.png"}));
    ExpectCleanExit();
}

#ifdef KIV_E2E_PLUGIN_PATH
TEST_F(ViewE2ETest, ProgressBarGrowsDuringTheFirstDownloadThenTheEngineRuns)
{
    std::string engine = kivtest::ReadFile(KIVENGINE_PATH);
    // The engine's fixed port is free at once in this program's own network.
    kivtest::LoopbackServer server(KIV_E2E_PORT);
    // In three pieces, each further one let go by the test.
    server.Serve("/quenbo/linux_amd64/kivarena.gl64", engine, "application/octet-stream", engine.size() / 3 + 1);
    server.Serve("/splash.png", Picture(false, 64, 48, Rgb8{0x60, 0x30, 0x10}, Rgb8{0x10, 0x30, 0x20}), "image/png");
    Open(KIV_E2E_PLUGIN_PATH, "<embed type=application/x-kivplugin width=320 height=240 map=e1m1 splash=" +
                                  server.Url("/splash.png") + ">");
    Window window = WindowOf(0);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(WaitFor(window, [](const Screenshot &s) { return CountNear(s, Rgb8{0x60, 0x30, 0x10}, 8) > 1000; }));
    EXPECT_EQ(CountNear(Grab(window), kFill, 30), 0) << "no bar before the click";

    EXPECT_EQ(host_->Send("click 0"), "ok");
    long first = 0;
    ASSERT_TRUE(WaitFor(window, [&](const Screenshot &s) { return (first = CountNear(s, kFill, 30)) > 0; }))
        << host_->Log();
    Keep(Grab(window), "download.png");
    server.Release(1);
    long later = 0;
    EXPECT_TRUE(WaitFor(window, [&](const Screenshot &s) { return (later = CountNear(s, kFill, 30)) > first; }, 30))
        << "the bar grows: " << first << " then " << later;
    EXPECT_GT(CountNear(Grab(window), kText, 40, {0, 200, 320, 40}), 30) << "the status text";
    server.Release();

    // Then the engine draws over the whole window.
    ASSERT_TRUE(WaitFor(window, [](const Screenshot &s) { return CountNear(s, kEngineScene, 8) > 320 * 240 / 2; }, 30))
        << host_->Log();
    Screenshot shot = Grab(window);
    EXPECT_EQ(CountNear(shot, kFill, 30), 0);
    Keep(shot, "engine.png");
    EXPECT_EQ(host_->Send("get 0 running"), "int32 1");

    // The engine gone, the placeholder is back.
    EXPECT_EQ(host_->Send("set 0 running bool false"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 0 10"), "ok");
    EXPECT_TRUE(WaitFor(window, [](const Screenshot &s) { return CountNear(s, Rgb8{0x60, 0x30, 0x10}, 8) > 1000; }));
    ExpectCleanExit();
}
#endif

}  // namespace
