// Showing the painter's frames with X on a real server: what the drawable
// holds afterwards is the frame, pixel for pixel on a 24-bit screen and in
// the nearest colours a 16-bit one has, through a shared-memory image or a
// plain one; and a server that cannot attach the plug-in's segment (as one
// on another machine cannot) is given plain images.
#include "xvfb.h"  // GoogleTest before Xlib

#include <X11/Xutil.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "npapi/np_xpresent.h"
#include "plugin/plug_splash.h"
#include "test_support.h"

namespace {

constexpr int kWidth = 200, kHeight = 150;

// A context showing a picture of many colours, as the splash loader
// installs one, behind the idle placeholder's texts.
pluginctx_t *ColourfulContext()
{
    static int host;
    plugbrowserfuncs_t funcs{nullptr, nullptr};
    if (!Plug_GetFuncs(1))
        return nullptr;
    pluginctx_t *ctx = Plug_CreateContext(&host, &funcs);
    if (!ctx)
        return nullptr;
    const int w = 64, h = 48;
    auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(w) * h * 4));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = data + (static_cast<size_t>(y) * w + x) * 4;
            p[0] = static_cast<unsigned char>(x * 4);      // blue
            p[1] = static_cast<unsigned char>(y * 5);      // green
            p[2] = static_cast<unsigned char>(x * y % 251);  // red
            p[3] = 0;
        }
    Plug_SplashInstall(ctx, data, w, h);
    return ctx;
}

// The first pixel of the drawable that is not the frame's colour as the
// visual holds it, as text; empty when all are.
std::string Mismatch(Display *dpy, Drawable drawable, const Visual *visual, const npkivcanvas_t *frame)
{
    XImage *image = XGetImage(dpy, drawable, 0, 0, static_cast<unsigned>(frame->width),
                              static_cast<unsigned>(frame->height), AllPlanes, ZPixmap);
    if (!image)
        return "no image";
    std::string out;
    unsigned long r = visual->red_mask, g = visual->green_mask, b = visual->blue_mask;
    for (int y = 0; y < frame->height && out.empty(); y++)
        for (int x = 0; x < frame->width && out.empty(); x++) {
            uint32_t want = frame->pixels[static_cast<size_t>(y) * frame->width + x];
            uint32_t near = NPKIV_UnpackPixel(NPKIV_PackPixel(want, r, g, b), r, g, b);
            uint32_t got = NPKIV_UnpackPixel(XGetPixel(image, x, y), r, g, b);
            if (got != near) {
                char text[96];
                snprintf(text, sizeof(text), "(%d, %d) holds %06x, want %06x", x, y, got, near);
                out = text;
            }
        }
    XDestroyImage(image);
    return out;
}

// Shows the context's placeholder into a new pixmap of the screen's depth;
// the frame shown, or null.
const npkivcanvas_t *ShowInPixmap(Display *dpy, npkivxsurface_t *s, pluginctx_t *ctx, Pixmap *pixmap)
{
    int screen = DefaultScreen(dpy);
    *pixmap = XCreatePixmap(dpy, RootWindow(dpy, screen), kWidth, kHeight,
                            static_cast<unsigned>(DefaultDepth(dpy, screen)));
    NPKIV_XSurfaceSetVisual(s, dpy, nullptr);
    return NPKIV_XSurfaceShow(s, ctx, *pixmap, kWidth, kHeight, 0);
}

class PresentTest : public kivtest::XvfbTest {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(NPKIV_BindX11(), 1);
        ctx_ = ColourfulContext();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override
    {
        if (ctx_)
            Plug_DestroyContext(ctx_);
        kivtest::XvfbTest::TearDown();
    }
    pluginctx_t *ctx_ = nullptr;
};

TEST_F(PresentTest, TheDrawableHoldsTheFrameThroughEitherImage)
{
    const struct {
        const char *what;
        int noshm;
    } cases[] = {
        {"shared memory", 0},
        {"plain image", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        npkivxsurface_t s = {};
        s.noshm = c.noshm;
        Pixmap pixmap = 0;
        const npkivcanvas_t *frame = ShowInPixmap(dpy(), &s, ctx_, &pixmap);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(Mismatch(dpy(), pixmap, s.visual, frame), "");
        EXPECT_EQ(s.shmputs > 0, !c.noshm);
        // A second frame of the same size goes through the same image.
        XImage *image = s.image;
        ASSERT_NE(NPKIV_XSurfaceShow(&s, ctx_, pixmap, kWidth, kHeight, 0), nullptr);
        EXPECT_EQ(s.image, image);
        NPKIV_XSurfaceFree(&s);
        XFreePixmap(dpy(), pixmap);
        EXPECT_EQ(TakeXError(), 0);
    }
}

// A 16-bit screen: the server holds each colour in 5, 6 and 5 bits.
TEST(PresentDepthTest, ASixteenBitScreenHoldsTheNearestColours)
{
    if (!kivtest::Xvfb::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    kivtest::Xvfb server("640x480x16");
    Display *dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(dpy, nullptr);
    ASSERT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), 16);
    ASSERT_EQ(NPKIV_BindX11(), 1);
    pluginctx_t *ctx = ColourfulContext();
    ASSERT_NE(ctx, nullptr);
    for (int noshm : {0, 1}) {
        SCOPED_TRACE(noshm ? "plain image" : "shared memory");
        npkivxsurface_t s = {};
        s.noshm = noshm;
        Pixmap pixmap = 0;
        const npkivcanvas_t *frame = ShowInPixmap(dpy, &s, ctx, &pixmap);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(s.visual->red_mask, 0xf800u);
        EXPECT_EQ(Mismatch(dpy, pixmap, s.visual, frame), "");
        NPKIV_XSurfaceFree(&s);
        XFreePixmap(dpy, pixmap);
    }
    Plug_DestroyContext(ctx);
    XCloseDisplay(dpy);
}

// In an IPC namespace of its own, the process makes segments the server
// cannot see, as a server on another machine cannot: attaching fails, and
// the frame arrives all the same, through a plain image. Run in a child, so
// the namespace stays there; the exit status says what went wrong.
TEST_F(PresentTest, AServerThatCannotAttachTheSegmentGetsPlainImages)
{
    std::string name = display_name();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(77);
        Display *dpy = XOpenDisplay(name.c_str());
        if (!dpy)
            _exit(2);
        npkivxsurface_t s = {};
        Pixmap pixmap = 0;
        const npkivcanvas_t *frame = ShowInPixmap(dpy, &s, ctx_, &pixmap);
        if (!frame)
            _exit(3);
        std::string mismatch = Mismatch(dpy, pixmap, s.visual, frame);
        if (!mismatch.empty()) {
            fprintf(stderr, "%s\n", mismatch.c_str());
            _exit(4);
        }
        _exit(s.noshm && s.shmputs == 0 && !s.shm.shmaddr ? 0 : 5);
    }
    int status = 0;
    ASSERT_TRUE(kivtest::ReapWithin(pid, 60000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no IPC namespace of its own for this process";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Colours go into pixels of the visual's layout and come back out: exactly
// where each channel has 8 bits, to within what fewer bits can hold, and a
// visual without a channel reads it as 0.
TEST(PixelTest, ColoursSurviveTheTripThroughEachVisualsLayout)
{
    struct Case {
        const char *name;
        unsigned long red, green, blue;
        int tolerance;
    };
    const Case cases[] = {
        {"24-bit", 0xff0000, 0x00ff00, 0x0000ff, 0},
        {"24-bit, blue first", 0x0000ff, 0x00ff00, 0xff0000, 0},
        {"16-bit 565", 0xf800, 0x07e0, 0x001f, 8},
        {"15-bit 555", 0x7c00, 0x03e0, 0x001f, 8},
    };
    const uint32_t colours[] = {0x000000, 0xffffff, NPKIV_COLOUR_BACKGROUND, NPKIV_COLOUR_BARFILL, 0x123456, 0xfedcba};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t rgb : colours) {
            unsigned long pixel = NPKIV_PackPixel(rgb, c.red, c.green, c.blue);
            EXPECT_EQ(pixel & ~(c.red | c.green | c.blue), 0u) << "bits outside the masks";
            uint32_t back = NPKIV_UnpackPixel(pixel, c.red, c.green, c.blue);
            for (int shift = 0; shift < 24; shift += 8) {
                int d = static_cast<int>(back >> shift & 0xff) - static_cast<int>(rgb >> shift & 0xff);
                EXPECT_LE(d < 0 ? -d : d, c.tolerance) << std::hex << rgb << " came back as " << back;
            }
        }
    }
    EXPECT_EQ(NPKIV_UnpackPixel(0xffffff, 0xff0000, 0x00ff00, 0), 0xffff00u);
}

}  // namespace
