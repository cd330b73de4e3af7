// The host's windows: one top-level shell per instance holding the Xt widget
// the plug-in draws in (in the QtWebKit mode the view the element sits in; in
// the GTK3 mode a GtkWindow with a GtkSocket instead, host_gtk3.cpp), the
// event loop, and the window operations of page script (click, resize,
// snapshot).
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <png.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_pixels.h"
#include "host/host_runtime.h"

namespace kivhost {
namespace {

// Size of a tag that gives none (or a relative one), as in HTML.
constexpr unsigned kDefaultWidth = 300;
constexpr unsigned kDefaultHeight = 150;
// Bounds width and height attributes as well as resizes: a larger attribute gives the fallback
// size, while Window_Resize refuses a larger size.
constexpr unsigned kMaxSize = 8192;
// Gap between the instances' windows, laid out left to right.
constexpr int kGap = 16;

// Interned by Window_Open, so that must succeed before a shell is created: Window_Create registers
// this atom and ShellMessage compares against it.
Atom wmdelete;
// Grows by each Xt shell's width plus the gap and never shrinks, so a closed window's place is not
// reused. After a first window 300 wide, the second starts at 16 + 300 + 16 = 332.
int nextx = kGap;

// Replaces Xlib's default handler, which ends the process. Here a failed request is only logged,
// and the caller has to notice the failure by its result.
int XErrorLogger(Display *display, XErrorEvent *event)
{
    char text[256];
    XGetErrorText(display, event->error_code, text, sizeof(text));
    Host_Log("X error: %s (request %d.%d, resource 0x%lx)", text, event->request_code, event->minor_code,
             event->resourceid);
    return 0;
}

// Xlib does not allow the program to go on after this handler, so it leaves at once; _exit skips
// exit handlers and static destructors, which might still use the dead connection.
int XIOErrorExit(Display *)
{
    Host_Log("lost the connection to the X display");
    _exit(1);
}

// Only the attribute's own name is lowered, so name must be given in lower case. The first match
// decides, even when its value is unusable. "200px" gives 200, since strtoul stops at the first
// non-digit; "50%" gives the fallback.
unsigned SizeAttribute(const Attributes &attributes, const char *name, unsigned fallback)
{
    for (auto &attr : attributes) {
        if (Page_Lower(attr.first) != name)
            continue;
        char *end;
        unsigned long value = strtoul(attr.second.c_str(), &end, 10);
        // An end still at the start means no digits. A negative number wraps to a huge unsigned
        // value and so fails the kMaxSize test.
        if (end == attr.second.c_str() || *end == '%' || value == 0 || value > kMaxSize)
            return fallback;
        return static_cast<unsigned>(value);
    }
    return fallback;
}

// The window manager's close button ends the instance, as closing a tab does.
void ShellMessage(Widget, XtPointer data, XEvent *event, Boolean *)
{
    auto *inst = static_cast<HostInstance *>(data);
    if (event->type != ClientMessage || static_cast<Atom>(event->xclient.data.l[0]) != wmdelete)
        return;
    if (inst->created && !inst->destroyed)
        Host_DestroyInstance(inst);
    Window_Destroy(inst);
}

// The shell resizes its one child to fill it; a new size is reported to the
// plug-in as a new NPP_SetWindow. The shell itself may consume the configure
// event of a resize it asked for, so a resize also checks directly.
void CheckSize(HostInstance *inst)
{
    // Null once Window_Destroy has run, which can happen through a close message handled while
    // Window_Resize is pumping events.
    if (!inst->widget)
        return;
    Dimension w = 0, h = 0;
    XtVaGetValues(inst->widget, XtNwidth, &w, XtNheight, &h, nullptr);
    if (w == inst->width && h == inst->height)
        return;
    // Stored even when the plug-in is not created yet, so a later Window_SendSetWindow reports the
    // current size.
    inst->width = w;
    inst->height = h;
    if (inst->created && !inst->destroyed)
        Window_SendSetWindow(inst);
}

void ShellConfigured(Widget, XtPointer data, XEvent *event, Boolean *)
{
    if (event->type == ConfigureNotify)
        CheckSize(static_cast<HostInstance *>(data));
}

// Expects rgb to hold width * height * 3 bytes without row padding: at width 300, row 2 starts at
// byte 1800.
bool WritePng(const std::string &path, unsigned width, unsigned height, const std::vector<unsigned char> &rgb)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    // libpng reports an error by jumping back here with a non-zero value. The block is then
    // skipped with ok still false, and the cleanup below runs as usual.
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (unsigned y = 0; y < height; y++)
            png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only in fclose, so its result counts too. It stands first
    // so that the file is closed even when ok is false.
    return fclose(file) == 0 && ok;
}

}  // namespace

bool Window_Open(const char *displayname)
{
    XtToolkitInitialize();
    host.app = XtCreateApplicationContext();
    int argc = 0;
    host.display = XtOpenDisplay(host.app, displayname, "kivhost", "KivHost", nullptr, 0, &argc, nullptr);
    if (!host.display)
        return false;
    XSetErrorHandler(XErrorLogger);
    XSetIOErrorHandler(XIOErrorExit);
    wmdelete = XInternAtom(host.display, "WM_DELETE_WINDOW", False);
    return host.mode != HostMode::Gtk3 || Gtk3_Open(displayname);
}

// Succeeds when the instance has a window id. The GTK3 mode returns early with a socket and leaves
// shell and widget unset, which other functions here use to tell the modes apart.
bool Window_Create(HostInstance *inst)
{
    unsigned width = SizeAttribute(inst->tag.attributes, "width", kDefaultWidth);
    unsigned height = SizeAttribute(inst->tag.attributes, "height", kDefaultHeight);
    std::string title = "kivhost: " + host.pageurl + " [" + std::to_string(inst->index) + "]";
    if (host.mode == HostMode::Gtk3) {
        inst->window = Gtk3_CreateSocket(inst, width, height, title);
        inst->width = width;
        inst->height = height;
        XSync(host.display, False);
        return inst->window != 0;
    }
    // In the QtWebKit mode width and height become the view's, which size the shell's child and
    // the page. The instance itself keeps the element's size, so that is saved here.
    unsigned elementwidth = width, elementheight = height;
    if (host.mode == HostMode::QtWebKit) {
        width = Qt_ViewWidth(width);
        height = Qt_ViewHeight(height);
    }
    inst->shell = XtVaAppCreateShell("kivhost", "KivHost", topLevelShellWidgetClass, host.display, XtNx, nextx, XtNy,
                                     kGap, XtNtitle, title.c_str(), nullptr);
    nextx += static_cast<int>(width) + kGap;
    inst->widget = XtVaCreateManagedWidget("plugin", widgetClass, inst->shell, XtNwidth, width, XtNheight, height,
                                           XtNborderWidth, 0, nullptr);
    XtAddEventHandler(inst->shell, StructureNotifyMask, False, ShellConfigured, inst);
    // ClientMessage has no event mask bit; it is delivered only to handlers registered as
    // nonmaskable, hence NoEventMask with True.
    XtAddEventHandler(inst->shell, NoEventMask, True, ShellMessage, inst);
    XtRealizeWidget(inst->shell);
    // Needs the X window that realizing has just made. Without this protocol a window manager
    // closes the window by cutting the client's connection, which would end the whole host.
    XSetWMProtocols(host.display, XtWindow(inst->shell), &wmdelete, 1);
    inst->window = XtWindow(inst->widget);
    inst->width = elementwidth;
    inst->height = elementheight;
    if (host.mode == HostMode::QtWebKit)
        Qt_CreatePage(inst, width, height);
    XSync(host.display, False);
    return inst->window != 0;
}

// Fills the structures kept inside the instance, so the pointers handed to the plug-in stay valid
// after the call. The QtWebKit mode takes its own path.
void Window_SendSetWindow(HostInstance *inst)
{
    if (host.mode == HostMode::QtWebKit) {
        Qt_SendSetWindow(inst);
        return;
    }
    if (host.mode == HostMode::Gtk3 && !inst->xembed) {
        Host_Log("instance %d: no window, the plug-in does not ask for XEmbed", inst->index);
        return;
    }
    if (!host.pfuncs.setwindow || !inst->window)
        return;
    Colormap colormap = DefaultColormap(host.display, DefaultScreen(host.display));
    int depth = DefaultDepth(host.display, DefaultScreen(host.display));
    // A GTK3 instance has no Xt widget and keeps the default screen's colormap and depth.
    if (inst->widget)
        XtVaGetValues(inst->widget, XtNcolormap, &colormap, XtNdepth, &depth, nullptr);
    inst->wsinfo.type = NP_SETWINDOW;
    inst->wsinfo.display = host.display;
    inst->wsinfo.visual = DefaultVisual(host.display, DefaultScreen(host.display));
    inst->wsinfo.colormap = colormap;
    inst->wsinfo.depth = static_cast<unsigned>(depth);
    // On X11 this pointer field carries the window's id, not an address.
    inst->npwindow.window = reinterpret_cast<void *>(inst->window);
    inst->npwindow.x = 0;
    inst->npwindow.y = 0;
    inst->npwindow.width = inst->width;
    inst->npwindow.height = inst->height;
    // The order is top, left, bottom, right, so height comes before width: 300x150 gives {0, 0,
    // 150, 300}.
    inst->npwindow.clipRect = {0, 0, static_cast<uint16_t>(inst->height), static_cast<uint16_t>(inst->width)};
    inst->npwindow.ws_info = &inst->wsinfo;
    inst->npwindow.type = NPWindowTypeWindow;
    NPError err = host.pfuncs.setwindow(&inst->npp, &inst->npwindow);
    Host_Trace("NPP_SetWindow [%d] 0x%lx %ux%u -> %d", inst->index, inst->window, inst->width, inst->height, err);
}

// Can be called again for an Xt instance: the cleared shell pointer ends the second call early.
void Window_Destroy(HostInstance *inst)
{
    Qt_Release(inst);
    if (inst->gtkwindow) {
        Gtk3_Destroy(inst);
        inst->window = 0;
    }
    if (!inst->shell)
        return;
    // Destroys the child widget as well, so both pointers are cleared. Inside an event handler, as
    // from ShellMessage, Xt puts off the actual destruction until the dispatch is over.
    XtDestroyWidget(inst->shell);
    inst->shell = nullptr;
    inst->widget = nullptr;
    inst->window = 0;
    XFlush(host.display);
}

bool Window_AnyOpen()
{
    for (auto &inst : host.instances)
        if (inst->shell || inst->gtkwindow)
            return true;
    return false;
}

// Takes px and py in the element's coordinates. In the QtWebKit mode the result is that of the
// press; otherwise true means only that the events were sent, not that the plug-in used them.
bool Window_Click(HostInstance *inst, int button, int px, int py)
{
    if (!inst->window)
        return false;
    Window root = DefaultRootWindow(host.display), child;
    int rx = 0, ry = 0;
    int ex = 0, ey = 0;
    Window_ElementRect(inst, &ex, &ey);
    XTranslateCoordinates(host.display, inst->window, root, ex + px, ey + py, &rx, &ry, &child);
    if (host.mode == HostMode::QtWebKit) {
        // As QtWebKit passes a click on the element: two events through
        // NPP_HandleEvent, in the element's coordinates.
        bool inside = Qt_Press(inst, ButtonPress, button, px, py, rx, ry);
        Qt_Press(inst, ButtonRelease, button, px, py, rx, ry);
        Window_Pump(50, -1);
        return inside;
    }
    // In a socket, the click goes to the window embedded at the point.
    Window target = inst->window;
    if (host.mode == HostMode::Gtk3) {
        int cx = 0, cy = 0;
        Window inner = 0;
        // Translating from the window to itself leaves the point alone but yields the child under
        // it. With no child there, the socket window stays the target.
        if (XTranslateCoordinates(host.display, inst->window, inst->window, px, py, &cx, &cy, &inner) && inner)
            target = inner;
    }
    XEvent event = {};
    XButtonEvent &b = event.xbutton;
    b.type = ButtonPress;
    b.display = host.display;
    b.window = target;
    b.root = root;
    b.time = CurrentTime;
    b.x = px;
    b.y = py;
    b.x_root = rx;
    b.y_root = ry;
    b.button = static_cast<unsigned>(button);
    b.same_screen = True;
    // Sent to the window's creator, which is this host: Xt dispatches it to
    // the widget's handlers like a click of the pointer.
    XSendEvent(host.display, target, False, NoEventMask, &event);
    b.type = ButtonRelease;
    // X reports the state just before an event, so a release shows its own button as held, while
    // the press has state 0. Button 1 gives 0x100 and button 3 gives 0x400; button must be from 1
    // to 5.
    b.state = static_cast<unsigned>(Button1Mask << (button - 1));
    XSendEvent(host.display, target, False, NoEventMask, &event);
    XSync(host.display, False);
    Window_Pump(50, -1);
    return true;
}

// In the GTK3 mode true means Gtk3_Resize accepted the size. For an Xt shell it means the widget
// really reached it, since a window manager may delay, change or refuse the request.
bool Window_Resize(HostInstance *inst, unsigned width, unsigned height)
{
    if (host.mode == HostMode::Gtk3) {
        if (width == 0 || height == 0 || width > kMaxSize || height > kMaxSize || !Gtk3_Resize(inst, width, height))
            return false;
        inst->width = width;
        inst->height = height;
        if (inst->created && !inst->destroyed)
            Window_SendSetWindow(inst);
        return true;
    }
    if (host.mode == HostMode::QtWebKit)
        return false;  // the element's size is the page's
    if (!inst->shell || width == 0 || height == 0 || width > kMaxSize || height > kMaxSize)
        return false;
    XtVaSetValues(inst->shell, XtNwidth, width, XtNheight, height, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        // Checked before pumping, so a size already in effect ends the loop without a wait.
        // CheckSize also sends the plug-in its new size.
        CheckSize(inst);
        if ((inst->width == width && inst->height == height) || std::chrono::steady_clock::now() >= deadline)
            break;
        Window_Pump(20, -1);
    }
    return inst->width == width && inst->height == height;
}

bool Window_Snapshot(HostInstance *inst, const std::string &path, std::string &error)
{
    if (!inst->window) {
        error = "no window";
        return false;
    }
    XSync(host.display, False);
    int ex = 0, ey = 0;
    Window_ElementRect(inst, &ex, &ey);
    // The server refuses an area that is not viewable or lies partly off the screen. As
    // XErrorLogger returns, that arrives here as a null image.
    XImage *image = XGetImage(host.display, Window_Shown(inst), ex, ey, inst->width, inst->height, AllPlanes, ZPixmap);
    if (!image) {
        error = "XGetImage failed";
        return false;
    }
    Visual *visual = DefaultVisual(host.display, DefaultScreen(host.display));
    std::vector<unsigned char> rgb = Pixels_FromImage(image, visual);
    XDestroyImage(image);
    // The extension is matched in any case and needs a name before it: "a.PPM" is written as PPM,
    // a bare ".ppm" and everything else as PNG.
    bool ppm = path.size() > 4 && Page_Lower(path.substr(path.size() - 4)) == ".ppm";
    bool ok = ppm ? Pixels_WritePpm(path, inst->width, inst->height, rgb)
                  : WritePng(path, inst->width, inst->height, rgb);
    if (!ok)
        error = "cannot write " + path;
    return ok;
}

// Returns true only when extrafd has something to report; a negative extrafd means none. Even a
// timeout of 0 makes one full pass over the pending work.
bool Window_Pump(int timeoutms, int extrafd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms);
    for (;;) {
        Runtime_RunPending();
        // Drained before the poll because Xlib may already have read events into its own queue,
        // where the descriptor no longer signals them. XtAppProcessEvent would block with nothing
        // pending.
        while (XtAppPending(host.app))
            XtAppProcessEvent(host.app, XtIMAll);
        Gtk3_Pump();
        // Painting after the events gives a dirty instance one Qt_Paint call per pass, however
        // many events marked it.
        for (auto &inst : host.instances)
            if (inst->dirty)
                Qt_Paint(inst.get());
        // poll does not send Xlib's buffered requests, so they must go out before the wait.
        XFlush(host.display);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[4] = {{ConnectionNumber(host.display), POLLIN, 0},
                         {Runtime_WakeFd(), POLLIN, 0},
                         {Gtk3_Fd(), POLLIN, 0},
                         {extrafd, POLLIN, 0}};
        int count = extrafd >= 0 ? 4 : 3;
        // Capped at 50 ms so that work not signalled by these descriptors, such as Xt timers, gets
        // its turn: 200 ms left waits 50, a passed deadline waits 0.
        int wait = static_cast<int>(std::max<long>(0, std::min<long>(left.count(), 50)));
        int n = poll(fds, static_cast<nfds_t>(count), wait);
        if (n > 0 && extrafd >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        // Uses the time left before the poll, so a wait that runs out is followed by one more
        // pass, which handles what arrived meanwhile.
        if (left.count() <= 0 || host.quit)
            return false;
    }
}

}  // namespace kivhost
