// What the windowless mode's composed path costs per frame: a 640 x 480
// engine drawing 60 frames a second, shown through the plug-in in a minimal
// browser of this program's own (the QtWebKit answers: windowless, a
// top-level window, NPN_InvalidateRect, NPN_PluginThreadAsyncCall), under a
// private Xvfb. Against the child-window mode (the same run on a server
// without Composite), where the engine's frames reach the screen with no
// work of the browser's.
//
// The engine stands in as a child process with an X connection of its own:
// each frame is one XPutImage of the whole window whose first pixel holds
// the frame's number, and it stamps the moment it sent the frame
// (CLOCK_MONOTONIC, shared memory). The browser gathers the rectangles of
// NPN_InvalidateRect and answers them, at its next turn of the loop, with
// one GraphicsExpose of their union in a pixmap of the element's size, as
// QtWebKit paints, and reads back the first pixel of what the plug-in put
// there (one 1 x 1 XGetImage per paint, which this figure includes) to
// learn which frame the paint showed: the delay is the paint's end less
// that frame's stamp. Its loop sleeps in poll until the plug-in's wake-up
// pipe turns readable, as a browser's loop does. The browser's CPU time is this process's
// (every thread: the plug-in's main-thread work, its connection watcher,
// the minimal browser's loop) over the measured seconds; the X server's is
// given apart.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_compose [seconds]   (10 unless told)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "plugin/plug_context.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kFps = 60, kFrames = 1 << 16;

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double CpuSeconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double ProcessCpu(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p)
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t StartXvfb(bool composite, std::string *display)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 3);
        int devnull = open("/dev/null", 1);
        dup2(devnull, 2);
        if (composite)
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24",
                   static_cast<char *>(nullptr));
        else
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24",
                   "-extension", "Composite", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0)
        return -1;
    buf[strcspn(buf, "\n")] = 0;
    *display = std::string(":") + buf;
    return pid;
}

// The engine: frames into the window until killed, stamping each.
[[noreturn]] void Engine(const char *display, Window window, double *stamps)
{
    Display *dpy = XOpenDisplay(display);
    if (!dpy)
        _exit(1);
    Visual *visual = DefaultVisual(dpy, DefaultScreen(dpy));
    std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);
    XImage *image = XCreateImage(dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char *>(pixels.data()), kWidth,
                                 kHeight, 32, 0);
    GC gc = XCreateGC(dpy, window, 0, nullptr);
    double next = Now();
    for (uint32_t frame = 1;; frame++) {
        uint32_t shade = (frame * 3) & 0xff;
        for (size_t i = 0; i < pixels.size(); i += 64)
            pixels[i] = shade << 8;
        pixels[0] = frame & 0xffffff;
        stamps[frame % kFrames] = Now();
        XPutImage(dpy, window, gc, image, 0, 0, 0, 0, kWidth, kHeight);
        XFlush(dpy);
        next += 1.0 / kFps;
        double wait = next - Now();
        if (wait > 0) {
            timespec ts = {static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(
                                                                                    static_cast<time_t>(wait))) * 1e9)};
            nanosleep(&ts, nullptr);
        }
    }
}

// The minimal browser's answers.
Window toplevel;
bool invalidated = false;
NPRect asked;  // the union of the rectangles asked for since the last paint

NPError GetValue(NPP, NPNVariable variable, void *value)
{
    switch (variable) {
    case NPNVSupportsWindowless:
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    case NPNVnetscapeWindow:
        *static_cast<unsigned long *>(value) = toplevel;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}
NPError SetValue(NPP, NPPVariable, void *)
{
    return NPERR_NO_ERROR;
}
void InvalidateRect(NPP, NPRect *rect)
{
    if (!invalidated) {
        asked = *rect;
    } else {
        asked.left = rect->left < asked.left ? rect->left : asked.left;
        asked.top = rect->top < asked.top ? rect->top : asked.top;
        asked.right = rect->right > asked.right ? rect->right : asked.right;
        asked.bottom = rect->bottom > asked.bottom ? rect->bottom : asked.bottom;
    }
    invalidated = true;
}

struct Result {
    double browsercpu = 0, servercpu = 0, seconds = 0;
    int paints = 0;
    std::vector<double> delays;
};

Result Run(bool composite, double seconds, const char *enginepath)
{
    Result r;
    std::string display;
    pid_t xvfb = StartXvfb(composite, &display);
    if (xvfb < 0)
        return r;
    Display *dpy = XOpenDisplay(display.c_str());
    toplevel = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0x808080);
    XMapWindow(dpy, toplevel);
    XSync(dpy, False);
    setenv("DISPLAY", display.c_str(), 1);
    NPNetscapeFuncs browser = {};
    kivhost::Runtime_FillFuncs(&browser);
    browser.size = sizeof(browser);
    browser.version = 27;
    browser.getvalue = GetValue;
    browser.setvalue = SetValue;
    browser.invalidaterect = InvalidateRect;
    NPPluginFuncs plugin = {};
    plugin.size = sizeof(plugin);
    NP_Initialize(&browser, &plugin);
    NPP_t npp = {};
    kivhost::Runtime_SetInstanceLive(&npp, true);
    char type[] = "application/x-kivplugin";
    NPP_New(type, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr);
    NPSetWindowCallbackStruct info = {NP_SETWINDOW, dpy, DefaultVisual(dpy, 0), DefaultColormap(dpy, 0), 24};
    NPWindow window = {};
    window.width = kWidth;
    window.height = kHeight;
    window.clipRect = {0, 0, kHeight, kWidth};
    window.type = NPWindowTypeDrawable;
    window.ws_info = &info;
    NPP_SetWindow(&npp, &window);
    kivhost::Runtime_RunPending();
    Window target = static_cast<pluginctx_t *>(npp.pdata)->windowtarget.xwindow;
    // The core runs the reference engine in the window (a click starts it);
    // the stand-in then draws into the engine's own window inside it.
    (void)enginepath;
    XEvent press = {};
    press.xbutton.type = ButtonPress;
    press.xbutton.button = 1;
    NPP_HandleEvent(&npp, &press);
    Window enginewindow = 0;
    for (double until = Now() + 20; Now() < until && !enginewindow;) {
        pollfd fd = {kivhost::Runtime_WakeFd(), POLLIN, 0};
        poll(&fd, 1, 10);
        kivhost::Runtime_RunPending();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, target, &root, &parent, &children, &count) && children) {
            if (count)
                enginewindow = children[count - 1];
            XFree(children);
        }
    }
    if (!enginewindow) {
        fprintf(stderr, "the engine made no window\n");
        exit(1);
    }

    auto *stamps = static_cast<double *>(
        mmap(nullptr, sizeof(double) * kFrames, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pid_t engine = fork();
    if (engine == 0)
        Engine(display.c_str(), enginewindow, stamps);
    Pixmap drawable = XCreatePixmap(dpy, toplevel, kWidth, kHeight, 24);
    double warm = Now() + 1, end = warm + seconds, cpu0 = 0, server0 = 0;
    bool measuring = false;
    while (Now() < end) {
        if (!measuring && Now() >= warm) {
            measuring = true;
            cpu0 = CpuSeconds();
            server0 = ProcessCpu(xvfb);
        }
        pollfd fd = {kivhost::Runtime_WakeFd(), POLLIN, 0};
        poll(&fd, 1, 100);
        kivhost::Runtime_RunPending();
        if (!invalidated)
            continue;
        invalidated = false;
        XEvent expose = {};
        expose.xgraphicsexpose.type = GraphicsExpose;
        expose.xgraphicsexpose.drawable = drawable;
        expose.xgraphicsexpose.x = asked.left;
        expose.xgraphicsexpose.y = asked.top;
        expose.xgraphicsexpose.width = asked.right - asked.left;
        expose.xgraphicsexpose.height = asked.bottom - asked.top;
        NPP_HandleEvent(&npp, &expose);
        XImage *first = XGetImage(dpy, drawable, 0, 0, 1, 1, AllPlanes, ZPixmap);
        double painted = Now();
        if (first) {
            uint32_t frame = static_cast<uint32_t>(XGetPixel(first, 0, 0) & 0xffffff);
            XDestroyImage(first);
            if (measuring && frame && stamps[frame % kFrames] > 0) {
                r.delays.push_back((painted - stamps[frame % kFrames]) * 1000);
                r.paints++;
            }
        }
    }
    r.browsercpu = CpuSeconds() - cpu0;
    r.servercpu = ProcessCpu(xvfb) - server0;
    r.seconds = seconds;
    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    NPP_Destroy(&npp, nullptr);
    kivhost::Runtime_RunPending();
    NP_Shutdown();
    XCloseDisplay(dpy);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    munmap(stamps, sizeof(double) * kFrames);
    return r;
}

void Print(const char *name, const Result &r)
{
    kivbench::Spread d = kivbench::Summarise(r.delays);
    printf("%-13s browser CPU %5.2f %% of a core, X server %5.2f %%; %d paints in %.0f s (%.1f/s)", name,
           100 * r.browsercpu / r.seconds, 100 * r.servercpu / r.seconds, r.paints, r.seconds,
           r.paints / r.seconds);
    if (d.count)
        printf("; delay draw -> paint median %.2f ms (quartiles %.2f-%.2f, %.2f-%.2f)", d.median, d.q1, d.q3, d.min,
               d.max);
    printf("\n");
}

}  // namespace

// A home folder with the reference engine installed, as a user's.
void MakeHome()
{
    char templ[] = "/tmp/kivbench-compose.XXXXXX";
    const char *home = mkdtemp(templ);
    if (!home)
        exit(1);
    std::string kiv = std::string(home) + "/.kiv";
    mkdir(kiv.c_str(), 0700);
    std::string cmd = std::string("cp ") + KIVBENCH_ENGINE + " " + kiv + "/curtestgl && chmod 500 " + kiv +
                      "/curtestgl";
    if (system(cmd.c_str()) != 0)
        exit(1);
    setenv("HOME", home, 1);
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    MakeHome();
    Print("composed", Run(true, seconds, nullptr));
    Print("child window", Run(false, seconds, nullptr));
    return 0;
}
