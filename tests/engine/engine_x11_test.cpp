// The real engine drawing under Xvfb: into a host window at the geometry it
// is told, into a top-level window of its own for a null handle, and through
// the trouble of a host window that goes away.
#include "xvfb.h"

#include <X11/Xutil.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "engine/engine_scene.h"
#include "engine_process.h"
#include "test_support.h"

namespace kivtest {
namespace {

using kiveng::Rgb;

// Bridges the engine's colour type and the one the screenshot helpers count with, so the tests can
// use the engine's own constants.
Rgb8 C(const Rgb &c)
{
    return {c.r, c.g, c.b};
}

const Rgb8 kBlack = {0, 0, 0};
const Rgb8 kWhite = {255, 255, 255};

std::string Recenter(int x, int y, int w, int h, Window handle)
{
    // The longest line is four 11-character numbers and a 16-digit handle, 81 bytes with the
    // terminator, so 128 does not cut it. A cut line would lose its newline and run into the next
    // command.
    char buf[128];
    snprintf(buf, sizeof buf, "vid_recenter %d %d %d %d 0x%lx\n", x, y, w, h, handle);
    return buf;
}

long Area(const Region &r)
{
    return static_cast<long>(r.width) * r.height;
}

class EngineX11Test : public XvfbTest {
protected:
    std::unique_ptr<EngineProcess> StartEngine(std::vector<std::string> args)
    {
        // The display name ties the engine to this test's X server. The object is built in place
        // because EngineProcess cannot be copied.
        return std::make_unique<EngineProcess>(EngineProcess::Options{std::move(args), {}, display_name()});
    }


    Window WaitForChild(Window parent)
    {
        Window child = 0;
        kivtest::WaitFor([&] {
            auto kids = Children(parent);
            child = kids.empty() ? 0 : kids.front();
            return child != 0;
        });
        return child;
    }

    // The position is relative to the window's parent, not to the screen. A window that cannot be
    // queried gives an empty Region, which lets polling go on.
    Region Geometry(Window w)
    {
        Window root = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(dpy(), w, &root, &x, &y, &width, &height, &border, &depth))
            return {};
        return {x, y, static_cast<int>(width), static_cast<int>(height)};
    }

    // Grabs the window until the picture passes `ok`; the last picture is
    // saved for people to look at, whatever the outcome.
    bool WaitForPicture(Window w, const std::function<bool(const Screenshot &)> &ok, const std::string &tag,
                        Screenshot *shot_out = nullptr)
    {
        Screenshot shot;
        bool passed = kivtest::WaitFor([&] { return GrabWindow(dpy(), w, &shot) && ok(shot); });
        Save(shot, tag);
        if (shot_out)
            *shot_out = shot;
        return passed;
    }

    void Save(const Screenshot &shot, const std::string &tag)
    {
        // Nothing was ever grabbed, so there is no picture to write.
        if (shot.rgb.empty())
            return;
        std::string dir = std::string(KIV_TEST_OUTPUT_DIR) + "/screenshots";
        // The result is ignored because the directory usually exists from an earlier picture.
        // mkdir makes one level, so the output directory itself must already be there.
        mkdir(dir.c_str(), 0755);
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        SavePng(shot, dir + "/" + info->name() + "-" + tag + ".png");
    }

    // The scene in the window at `at` inside the grabbed picture: the band in
    // `band` across the top quarter, the background below it, some text.
    static bool SceneAt(const Screenshot &s, const Region &at, Rgb8 band)
    {
        // For a 320 by 240 window and a divisor of 4 the band is 60 rows. Of its 19200 pixels
        // 15360 must have the band colour, and of the 57600 below it 40320 the background colour.
        // The shares leave room for text, and 100 white pixels show that there is some. The
        // products come before the division to keep the integer arithmetic exact enough.
        int band_h = at.height / kiveng::kBandDivisor;
        Region top = {at.x, at.y, at.width, band_h};
        Region below = {at.x, at.y + band_h, at.width, at.height - band_h};
        return CountNear(s, band, 2, top) >= Area(top) * 8 / 10 &&
               CountNear(s, C(kiveng::kSceneBackground), 2, below) >= Area(below) * 7 / 10 &&
               CountNear(s, kWhite, 2, below) >= 100;
    }
};

TEST_F(EngineX11Test, DrawsIntoTheHostWindowAndFollowsItsGeometry)
{
    Window parent = CreateParent(0, 0, 400, 300, 0);
    auto engine = StartEngine({"-autoupdate", "-plugin", "+join", "10.0.0.1:27500", "-quake", "-usehome"});
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, parent)));
    ASSERT_TRUE(engine->WaitForLine("status Ready"));

    Window child = WaitForChild(parent);
    ASSERT_NE(child, 0u);
    Region g = Geometry(child);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.width, 320);
    EXPECT_EQ(g.height, 240);
    EXPECT_TRUE(WaitForPicture(
        parent,
        [](const Screenshot &s) {
            return SceneAt(s, {0, 0, 320, 240}, C(kiveng::kBandJoin)) &&
                   CountNear(s, kBlack, 0, {320, 0, 80, 300}) == 80 * 300 &&
                   CountNear(s, kBlack, 0, {0, 240, 400, 60}) == 400 * 60;
        },
        "first"));

    // A second report moves and resizes the same window.
    ASSERT_TRUE(engine->Send(Recenter(40, 30, 200, 160, parent)));
    EXPECT_TRUE(kivtest::WaitFor([&] {
        Region r = Geometry(child);
        return r.x == 40 && r.y == 30 && r.width == 200 && r.height == 160;
    }));
    EXPECT_EQ(Children(parent), std::vector<Window>{child});
    EXPECT_TRUE(WaitForPicture(
        parent,
        [](const Screenshot &s) {
            return SceneAt(s, {40, 30, 200, 160}, C(kiveng::kBandJoin)) &&
                   CountNear(s, kBlack, 0, {0, 0, 400, 30}) == 400 * 30 &&
                   CountNear(s, kBlack, 0, {240, 0, 160, 300}) == 160 * 300;
        },
        "moved"));

    ASSERT_TRUE(engine->Send("quit force\n"));
    EXPECT_TRUE(ExitedWith(engine->WaitExit(), 0));
    EXPECT_TRUE(kivtest::WaitFor([&] { return Children(parent).empty(); }));
}

// A press that reaches the game while another client still holds the
// pointer (a browser whose own grab of the press lasts until the release)
// cannot grab at once: the game takes the grab at the release, so the
// user's click is not lost.
TEST_F(EngineX11Test, AMouseLookGrabRefusedAtThePressIsTakenAtTheRelease)
{
    Window parent = CreateParent(0, 0, 320, 240, 0);
    EngineProcess engine({{"-autoupdate", "-plugin", "+join", "10.0.0.1:27500", "-quake", "-usehome"},
                          {{"KIVENGINE_MOUSELOOK", "1"}},
                          display_name()});
    ASSERT_TRUE(engine.Send(Recenter(0, 0, 320, 240, parent)));
    ASSERT_TRUE(engine.WaitForLine("status Ready"));
    Window child = WaitForChild(parent);
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(kivtest::WaitFor([&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy(), child, &attrs) && attrs.map_state == IsViewable;
    }));

    auto send = [&](int type) {
        XEvent ev = {};
        ev.xbutton.type = type;
        ev.xbutton.window = child;
        ev.xbutton.root = DefaultRootWindow(dpy());
        ev.xbutton.x = 40;
        ev.xbutton.y = 40;
        ev.xbutton.button = Button1;
        ev.xbutton.same_screen = True;
        XSendEvent(dpy(), child, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
        XFlush(dpy());
    };
    ASSERT_EQ(XGrabPointer(dpy(), DefaultRootWindow(dpy()), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    send(ButtonPress);
    EXPECT_TRUE(engine.WaitForLine("status Input: grab refused 1"));
    XUngrabPointer(dpy(), CurrentTime);
    send(ButtonRelease);
    EXPECT_TRUE(engine.WaitForLine("status Input: grabbed"));
    EXPECT_EQ(XGrabPointer(dpy(), DefaultRootWindow(dpy()), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              AlreadyGrabbed)
        << "the engine holds the pointer";

    ASSERT_TRUE(engine.Send("quit force\n"));
    EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0));
}

TEST_F(EngineX11Test, BandColourShowsTheStartMode)
{
    struct Case {
        std::vector<std::string> args;
        Rgb band;
    };
    const Case cases[] = {
        {{"-plugin"}, kiveng::kBandNone},
        {{"-plugin", "+map", "dm4"}, kiveng::kBandMap},
        {{"-plugin", "+qtvplay", "1@qtv:28000"}, kiveng::kBandStream},
    };
    // Numbers the saved pictures mode0 to mode2; the test name is the same for all cases, so a
    // fixed tag would overwrite them.
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Window parent = CreateParent(0, 0, 200, 160, 0);
        auto engine = StartEngine(c.args);
        ASSERT_TRUE(engine->Send(Recenter(0, 0, 200, 160, parent)));
        EXPECT_TRUE(WaitForPicture(
            parent, [&](const Screenshot &s) { return SceneAt(s, {0, 0, 200, 160}, C(c.band)); },
            "mode" + std::to_string(i++)));
        ASSERT_TRUE(engine->Send("quit force\n"));
        EXPECT_TRUE(ExitedWith(engine->WaitExit(), 0));
        // Removed so that the next parent, at the same place, does not share the screen with this
        // one.
        XDestroyWindow(dpy(), parent);
    }
}

TEST_F(EngineX11Test, NullHandleOpensATopLevelWindow)
{
    auto engine = StartEngine({"-plugin", "+map", "e1m1"});
    std::vector<Window> before = Children(DefaultRootWindow(dpy()));
    ASSERT_TRUE(engine->Send("vid_recenter 100 50 300 200 (nil)\n"));
    ASSERT_TRUE(engine->WaitForLine("status Ready"));

    Window own = 0;
    ASSERT_TRUE(kivtest::WaitFor([&] {
        for (Window w : Children(DefaultRootWindow(dpy()))) {
            char *name = nullptr;
            bool match = XFetchName(dpy(), w, &name) && name && std::string(name) == "Kivarena engine";
            if (name)
                XFree(name);
            if (match) {
                own = w;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(std::count(before.begin(), before.end(), own), 0);
    Region g = Geometry(own);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 50);
    EXPECT_EQ(g.width, 300);
    EXPECT_EQ(g.height, 200);
    EXPECT_TRUE(WaitForPicture(
        own, [](const Screenshot &s) { return SceneAt(s, {0, 0, 300, 200}, C(kiveng::kBandMap)); }, "own"));
    ASSERT_TRUE(engine->Send("quit force\n"));
    EXPECT_TRUE(ExitedWith(engine->WaitExit(), 0));
}

TEST_F(EngineX11Test, ANewHandleMovesTheDrawingToTheNewWindow)
{
    Window first = CreateParent(0, 0, 300, 200, 0);
    Window second = CreateParent(400, 0, 300, 200, 0);
    auto engine = StartEngine({"+join", "10.0.0.1:27500"});
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 300, 200, first)));
    ASSERT_NE(WaitForChild(first), 0u);
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 300, 200, second)));
    ASSERT_NE(WaitForChild(second), 0u);
    EXPECT_TRUE(kivtest::WaitFor([&] { return Children(first).empty(); }));
    EXPECT_TRUE(WaitForPicture(
        second, [](const Screenshot &s) { return SceneAt(s, {0, 0, 300, 200}, C(kiveng::kBandJoin)); }, "second"));
}

TEST_F(EngineX11Test, RedrawsOnChangeAndOnExposure)
{
    Window parent = CreateParent(0, 0, 320, 240, 0);
    auto engine = StartEngine({"-plugin"});
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, parent)));
    Screenshot before;
    ASSERT_TRUE(WaitForPicture(
        parent, [](const Screenshot &s) { return SceneAt(s, {0, 0, 320, 240}, C(kiveng::kBandNone)); }, "before",
        &before));

    // New text: the player's name and the last command.
    ASSERT_TRUE(engine->Send("name \"Somebody With A Long Name\"\nconnect \"192.168.100.200:27500\"\n"));
    const Region text = {0, 60, 320, 180};
    long white_before = CountNear(before, kWhite, 2, text);
    EXPECT_TRUE(WaitForPicture(
        parent, [&](const Screenshot &s) { return CountNear(s, kWhite, 2, text) > white_before + 50; }, "after"));

    // Cover the window and uncover it: without backing store only the
    // engine's redraw on Expose brings the scene back.
    Window cover = CreateParent(0, 0, 320, 240, 0xffffff);
    ASSERT_TRUE(kivtest::WaitFor([&] {
        Screenshot s;
        return GrabWindow(dpy(), DefaultRootWindow(dpy()), &s) &&
               CountNear(s, kWhite, 0, {0, 0, 320, 240}) == 320 * 240;
    }));
    XDestroyWindow(dpy(), cover);
    XSync(dpy(), False);
    EXPECT_TRUE(WaitForPicture(
        parent, [](const Screenshot &s) { return SceneAt(s, {0, 0, 320, 240}, C(kiveng::kBandNone)); }, "exposed"));
}

TEST_F(EngineX11Test, SurvivesAHostWindowThatGoesAway)
{
    Window parent = CreateParent(0, 0, 320, 240, 0);
    auto engine = StartEngine({});
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, parent)));
    // The engine's child must exist before the parent goes; otherwise this would test a bad handle
    // and not a lost window.
    ASSERT_NE(WaitForChild(parent), 0u);
    ASSERT_TRUE(engine->WaitForLine("status Ready"));

    // Destroying a window takes its children along, so the engine's own window vanishes without a
    // request from the engine.
    XDestroyWindow(dpy(), parent);
    XSync(dpy(), False);
    char lost[96];
    // The handle is printed in the same form as in Recenter, so the message can be matched in
    // full.
    snprintf(lost, sizeof lost, "status Window lost: its parent 0x%lx went away", parent);
    EXPECT_TRUE(engine->WaitForLine(lost)) << engine->output();

    // Still listening, also when told to draw into the window that is gone.
    ASSERT_TRUE(engine->Send("name \"still here\"\nname\n"));
    EXPECT_TRUE(engine->WaitForLine("\"name\" is \"still here\""));
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, parent)));
    // ReadLine, not WaitForLine: the answer to the query was the last line consumed, so the very
    // next line must be the trouble report. rfind at position 0 matches just its beginning and
    // leaves the details open.
    std::optional<std::string> line = engine->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("status Window trouble: BadWindow", 0), 0u) << *line;

    // And it draws again once a real window comes.
    Window again = CreateParent(0, 0, 320, 240, 0);
    // A window that exists is enough to recover, on the same engine and the same connection; no
    // restart is needed.
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, again)));
    EXPECT_NE(WaitForChild(again), 0u);
    ASSERT_TRUE(engine->Send("quit force\n"));
    EXPECT_TRUE(ExitedWith(engine->WaitExit(), 0));
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. That test sits in its
// own inner #if because a preprocessor without __has_feature could not parse the call.
#define KIV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_UNDER_TSAN 1
#endif
#endif

TEST_F(EngineX11Test, ADisplayThatDiesLeavesTheEngineHeadless)
{
#ifdef KIV_UNDER_TSAN
    // On a dead connection libX11 releases a display lock it does not hold,
    // and ThreadSanitizer stops the engine (and this program) there.
    GTEST_SKIP() << "libX11's lost-connection path trips ThreadSanitizer";
#endif
    Window parent = CreateParent(0, 0, 320, 240, 0);
    auto engine = StartEngine({});
    ASSERT_TRUE(engine->Send(Recenter(0, 0, 320, 240, parent)));
    ASSERT_TRUE(engine->WaitForLine("status Ready"));
    // The test's own connection goes to this server too, so from here on the engine is checked
    // through its pipes alone, without any X call in the test body.
    xvfb().Stop();
    // Losing the connection must not end the engine: libX11 by default exits the process on such
    // an error, so this line shows that the engine gets past it.
    EXPECT_TRUE(engine->WaitForLine("status Display lost, running headless"));
    ASSERT_TRUE(engine->Send("name\n"));
    // name was never set, so the answer is empty; what counts is that the command loop still
    // answers and that the quit below ends with status 0.
    EXPECT_TRUE(engine->WaitForLine("\"name\" is \"\""));
    ASSERT_TRUE(engine->Send("quit force\n"));
    EXPECT_TRUE(ExitedWith(engine->WaitExit(), 0)) << engine->Errors();
}

}  // namespace
}  // namespace kivtest
