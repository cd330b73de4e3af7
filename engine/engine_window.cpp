#include "engine/engine_window.h"

#include "engine/engine_mouselook.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace kiveng {

namespace {

// Xlib reports errors through one process-wide handler; the engine has one
// display connection, so a plain global is enough. The first error since the
// last trap wins.
int g_x_error = 0;
bool g_display_lost = false;

// Replaces Xlib's default handler, which would end the process. One failed request often makes the
// following ones fail as well, such as naming a window that was never made, so the first code is
// kept as the cause.
int OnXError(Display *, XErrorEvent *event)
{
    if (!g_x_error)
        g_x_error = event->error_code;
    return 0;
}

// Xlib runs this and then the display's exit handler, whose default ends the process. Going on
// headless therefore depends on OnIOErrorExit being installed.
int OnIOError(Display *)
{
    g_display_lost = true;
    return 0;
}

#ifdef KIVENGINE_HAVE_IOERROR_EXIT
// Returning instead of exiting leaves the connection marked dead; Xlib then
// ignores every further request on it.
void OnIOErrorExit(Display *, void *)
{
    g_display_lost = true;
}
#endif

// X sizes are 16-bit; the engine keeps to a sane range.
constexpr int kMaxWindowSize = 16384;

// A width or height of 0 is a BadValue error in X, hence the lower bound: 0 and -5 become 1, and
// 20000 becomes 16384.
unsigned int ClampSize(int value)
{
    return static_cast<unsigned int>(std::clamp(value, 1, kMaxWindowSize));
}

std::string Hex(std::uint64_t value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace

struct EngineWindow::Impl {
    Display *dpy = nullptr;
    XFontStruct *font = nullptr;
    Atom wm_protocols = 0;
    Atom wm_delete = 0;

    Window window = 0;           // our window, 0 when there is none
    std::uint64_t handle = 0;    // the parent it was made for (0: top-level)
    GC gc = nullptr;
    Colormap colormap = 0;
    std::map<unsigned long, unsigned long> pixels;  // 0xRRGGBB -> pixel in `colormap`
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;

    Scene scene;
    bool have_scene = false;
    bool close_requested = false;
    std::vector<std::string> reports;  // trouble, and the game's input
    MouseLook look;

    // Starts a trapped stretch of requests: earlier ones are done and their
    // errors are forgotten.
    void TrapBegin()
    {
        // The sync comes before the reset, so that late errors of earlier requests land first and
        // are wiped. Trapped stretches must not nest: an inner TrapBegin would wipe the outer
        // one's error too.
        XSync(dpy, False);
        g_x_error = 0;
    }

    // Ends it: waits until the server has seen every request and returns the
    // first error among them (0 for none).
    int TrapEnd()
    {
        XSync(dpy, False);
        int code = g_x_error;
        g_x_error = 0;
        return code;
    }

    void Report(int code, const std::string &what)
    {
        char text[160] = "";
        XGetErrorText(dpy, code, text, sizeof text);
        reports.push_back("Window trouble: " + std::string(text) + " " + what);
    }

    // Looks the colour up in `pixels` and asks the server only the first time. When the allocation
    // fails, white or black stands in by average brightness, and that choice is cached too: (200,
    // 150, 100) averages 150 and becomes white.
    unsigned long Pixel(const Rgb &c)
    {
        unsigned long key = (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b;
        auto it = pixels.find(key);
        if (it != pixels.end())
            return it->second;
        XColor xc{};
        // Multiplying by 257 stretches 8 bits to X's 16: 0 stays 0 and 255 becomes 65535.
        xc.red = static_cast<unsigned short>(c.r * 257);
        xc.green = static_cast<unsigned short>(c.g * 257);
        xc.blue = static_cast<unsigned short>(c.b * 257);
        xc.flags = DoRed | DoGreen | DoBlue;
        unsigned long pixel = (c.r + c.g + c.b) / 3 >= 128 ? WhitePixel(dpy, DefaultScreen(dpy))
                                                            : BlackPixel(dpy, DefaultScreen(dpy));
        if (XAllocColor(dpy, colormap, &xc))
            pixel = xc.pixel;
        pixels[key] = pixel;
        return pixel;
    }

    void Forget()
    {
        if (gc)
            XFreeGC(dpy, gc);
        gc = nullptr;
        window = 0;
        look.Forget();
    }

    void Destroy()
    {
        if (!window)
            return;
        TrapBegin();
        XDestroyWindow(dpy, window);
        TrapEnd();  // the parent may have taken it along already
        Forget();
    }

    void Create(const WindowGeometry &g)
    {
        Window parent = g.handle ? static_cast<Window>(g.handle) : DefaultRootWindow(dpy);
        XWindowAttributes pa{};
        TrapBegin();
        Status ok = XGetWindowAttributes(dpy, parent, &pa);
        int code = TrapEnd();
        if (!ok || code) {
            Report(code ? code : BadWindow, "for window " + Hex(g.handle));
            return;
        }
        // Draw with the parent's visual and colormap, so a host window of any
        // depth can hold ours.
        if (pa.colormap != colormap) {
            colormap = pa.colormap;
            // Pixel values hold only for the colormap they were allocated in.
            pixels.clear();
        }
        XSetWindowAttributes attrs{};
        attrs.background_pixel = Pixel(have_scene ? scene.background : kSceneBackground);
        attrs.border_pixel = 0;
        attrs.colormap = pa.colormap;
        // The mouse and the keyboard in the window are the game's, as in any
        // game: selecting them here keeps them from the host's window below,
        // where a click would start or stop the engine.
        attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                           KeyPressMask | KeyReleaseMask | PointerMotionMask;

        TrapBegin();
        window = XCreateWindow(dpy, parent, g.x, g.y, ClampSize(g.width), ClampSize(g.height), 0, pa.depth,
                               InputOutput, pa.visual, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask,
                               &attrs);
        if (g.handle) {
            XStoreName(dpy, window, "kivengine");
        } else {
            XStoreName(dpy, window, "Kivarena engine");
            XSizeHints hints{};
            hints.flags = USPosition | USSize;
            hints.x = g.x;
            hints.y = g.y;
            hints.width = static_cast<int>(ClampSize(g.width));
            hints.height = static_cast<int>(ClampSize(g.height));
            XSetWMNormalHints(dpy, window, &hints);
            XSetWMProtocols(dpy, window, &wm_delete, 1);
        }
        gc = XCreateGC(dpy, window, 0, nullptr);
        if (font)
            XSetFont(dpy, gc, font->fid);
        XMapWindow(dpy, window);
        code = TrapEnd();
        // Xlib picks the window id before the server answers, so `window` is set even when the
        // creation failed. Destroy clears it and frees the GC, and a later Place starts afresh.
        if (code) {
            Report(code, "making a window in " + Hex(g.handle));
            Destroy();
            return;
        }
        handle = g.handle;
        x = g.x;
        y = g.y;
        width = static_cast<int>(ClampSize(g.width));
        height = static_cast<int>(ClampSize(g.height));
    }

    // Moves the window when its parent is the same and otherwise makes a new one, as it also does
    // after a loss, when `window` is 0. A move that fails is reported and falls through to the
    // remake.
    void Place(const WindowGeometry &g)
    {
        if (window && handle == g.handle) {
            int w = static_cast<int>(ClampSize(g.width));
            int h = static_cast<int>(ClampSize(g.height));
            if (g.x == x && g.y == y && w == width && h == height)
                return;
            TrapBegin();
            XMoveResizeWindow(dpy, window, g.x, g.y, static_cast<unsigned>(w), static_cast<unsigned>(h));
            int code = TrapEnd();
            if (!code) {
                x = g.x;
                y = g.y;
                width = w;
                height = h;
                return;
            }
            Report(code, "moving the window in " + Hex(handle));
        }
        Destroy();
        Create(g);
    }

    void DrawText(int tx, int ty, const std::string &text)
    {
        XDrawString(dpy, window, gc, tx, ty, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 512)));
    }

    void Draw()
    {
        if (!window || !have_scene)
            return;
        int band = std::max(1, height / kBandDivisor);
        TrapBegin();
        XSetForeground(dpy, gc, Pixel(scene.background));
        XFillRectangle(dpy, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSetForeground(dpy, gc, Pixel(scene.band));
        XFillRectangle(dpy, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(band));
        if (font) {
            int ascent = font->ascent;
            int line = font->ascent + font->descent + 2;
            XSetForeground(dpy, gc, Pixel(scene.band_text));
            // Centres the label in the band, counting from the baseline: with band 40, ascent 11
            // and descent 2 the baseline is 24, so the glyphs span 13 to 26.
            DrawText(8, (band + ascent - font->descent) / 2, scene.band_label);
            XSetForeground(dpy, gc, Pixel(scene.text));
            // The top of the first line sits 6 pixels below the band; with the same numbers its
            // baseline is 57 and the next one 72.
            int ty = band + 6 + ascent;
            for (const std::string &text : scene.lines) {
                DrawText(8, ty, text);
                ty += line;
            }
        }
        int code = TrapEnd();
        // Lost sets `window` to 0, so the late DestroyNotify no longer matches and the loss is
        // reported once.
        if (code == BadWindow || code == BadDrawable)
            Lost();  // gone with its parent, and its DestroyNotify still on the way
        else if (code)
            Report(code, "drawing into " + Hex(handle));
    }

    void Lost()
    {
        Forget();
        reports.push_back(handle ? "Window lost: its parent " + Hex(handle) + " went away"
                                 : std::string("Window lost: the engine's own window went away"));
    }

    void HandleEvent(const XEvent &ev)
    {
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.window == window && ev.xexpose.count == 0)
                Draw();
            break;
        case ConfigureNotify:
            if (ev.xconfigure.window == window &&
                (ev.xconfigure.width != width || ev.xconfigure.height != height)) {
                width = ev.xconfigure.width;
                height = ev.xconfigure.height;
                Draw();  // the band follows the height; shrinking brings no Expose
            }
            break;
        case DestroyNotify:
            if (ev.xdestroywindow.window == window)
                Lost();
            break;
        case ButtonPress:
            if (ev.xbutton.window == window) {
                // A click into the game asks for the keyboard too.
                TrapBegin();
                XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
                TrapEnd();
                reports.push_back("Input: button " + std::to_string(ev.xbutton.button) + " at " +
                                  std::to_string(ev.xbutton.x) + "," + std::to_string(ev.xbutton.y));
                TrapBegin();
                look.Press(dpy, window, width, height, &reports);
                TrapEnd();
            }
            break;
        case ButtonRelease:
            if (ev.xbutton.window == window) {
                TrapBegin();
                look.Retry(dpy, window, width, height, &reports);
                TrapEnd();
            }
            break;
        case MotionNotify:
            if (ev.xmotion.window == window) {
                TrapBegin();
                look.Retry(dpy, window, width, height, &reports);
                look.Motion(dpy, window, ev.xmotion, &reports);
                TrapEnd();
            }
            break;
        case KeyPress:
            if (ev.xkey.window == window) {
                XKeyEvent key = ev.xkey;
                const char *name = XKeysymToString(XLookupKeysym(&key, 0));
                reports.push_back(std::string("Input: key ") + (name ? name : "unknown"));
                TrapBegin();
                look.Key(dpy, XLookupKeysym(&key, 0), &reports);
                TrapEnd();
            }
            break;
        case ClientMessage:
            if (ev.xclient.window == window && ev.xclient.message_type == wm_protocols &&
                static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete)
                close_requested = true;
            break;
        default:
            break;
        }
    }

    // The Xlib callbacks only set the flag, so the cleanup happens here, once the calls into Xlib
    // have returned. The flag stays set, and the null dpy is what keeps the report from being
    // repeated.
    void CheckLost()
    {
        if (!g_display_lost || !dpy)
            return;
        // The connection is dead and Xlib ignores requests on it, so these
        // calls only free what the client side holds.
        Forget();
        if (font)
            XFreeFont(dpy, font);
        font = nullptr;
        XCloseDisplay(dpy);
        dpy = nullptr;
        reports.push_back("Display lost, running headless");
    }
};

EngineWindow::EngineWindow() : impl_(std::make_unique<Impl>()) {}

EngineWindow::~EngineWindow()
{
    Shutdown();
}

bool EngineWindow::Open(std::string *why)
{
    why->clear();
    const char *name = getenv("DISPLAY");
    if (!name || !*name)
        return false;
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIOError);
    Display *dpy = XOpenDisplay(name);
    if (!dpy) {
        *why = "cannot open display \"" + Eng_Printable(name, 200) + "\"";
        return false;
    }
#ifdef KIVENGINE_HAVE_IOERROR_EXIT
    XSetIOErrorExitHandler(dpy, OnIOErrorExit, nullptr);
#endif
    impl_->dpy = dpy;
    impl_->font = XLoadQueryFont(dpy, "fixed");
    impl_->wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    impl_->wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    return true;
}

bool EngineWindow::open() const
{
    return impl_->dpy != nullptr;
}

// The XSync calls in Place and Show can pull events into Xlib's own queue, where they no longer
// make this descriptor readable, so a caller has to run ProcessEvents before it waits.
int EngineWindow::fd() const
{
    return impl_->dpy ? ConnectionNumber(impl_->dpy) : -1;
}

void EngineWindow::Place(const WindowGeometry &geometry)
{
    if (!impl_->dpy)
        return;
    impl_->Place(geometry);
    impl_->CheckLost();
}

void EngineWindow::Show(const Scene &scene)
{
    impl_->scene = scene;
    impl_->have_scene = true;
    if (!impl_->dpy)
        return;
    impl_->Draw();
    impl_->CheckLost();
}

void EngineWindow::ProcessEvents()
{
    Impl &w = *impl_;
    if (!w.dpy)
        return;
    // The flag is checked first, so that the loop stops when the connection died while an event
    // was handled.
    while (!g_display_lost && XPending(w.dpy)) {
        XEvent ev;
        XNextEvent(w.dpy, &ev);
        w.HandleEvent(ev);
    }
    if (!g_display_lost)
        XFlush(w.dpy);
    w.CheckLost();
}

std::vector<std::string> EngineWindow::TakeReports()
{
    std::vector<std::string> out;
    out.swap(impl_->reports);
    return out;
}

bool EngineWindow::close_requested() const
{
    return impl_->close_requested;
}

void EngineWindow::Shutdown()
{
    Impl &w = *impl_;
    if (!w.dpy)
        return;
    // The window, the GC and the font go before the connection they belong to. The null dpy makes
    // a second call, such as the destructor's, do nothing.
    w.Destroy();
    if (w.font)
        XFreeFont(w.dpy, w.font);
    XCloseDisplay(w.dpy);
    w.dpy = nullptr;
    w.font = nullptr;
}

}  // namespace kiveng
