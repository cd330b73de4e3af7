// The state of our host program: the plug-in it loaded, the X connection and
// the instances of the page. There is one host per process, as the browser
// functions receive nothing but the instance.
#pragma once

#include <X11/Intrinsic.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_page.h"
#include "npapi/np_funcs.h"

namespace kivhost {

// Which browser family the host behaves as (--mode).
enum class HostMode {
    Gtk2,      // a Gecko-family GTK2 build: Xt widget windows, no XEmbed offered
    Gtk3,      // a Gecko-family GTK3 build: XEmbed offered, a real GtkSocket; no window without it
    QtWebKit,  // windowed plug-ins refused, windowless offered, the element inside a page
};

struct HostInstance {
    int index = 0;
    NPP_t npp = {};
    PageTag tag;
    // The attributes handed to NPP_New; they live as long as the instance.
    std::vector<std::string> names, values;
    std::vector<char *> argn, argv;
    bool created = false;    // NPP_New answered NPERR_NO_ERROR
    bool destroyed = false;  // NPP_Destroy has been called
    Widget shell = nullptr;
    Widget widget = nullptr;  // the plug-in's widget inside the shell
    Window window = 0;        // the widget's window, handed to the plug-in
    unsigned width = 0, height = 0;
    NPWindow npwindow = {};
    NPSetWindowCallbackStruct wsinfo = {};
    NPObject *scriptobject = nullptr;  // what page script holds of the instance

    // GTK3 mode: the top-level GtkWindow and the GtkSocket in it.
    void *gtkwindow = nullptr;
    void *gtksocket = nullptr;
    bool xembed = false;  // the plug-in answered NPPVpluginNeedsXEmbed true
    // QtWebKit mode: window is the page's view inside the shell, below a
    // bar; the element sits at (elemx, elemy - scrolly) in it.
    int elemx = 0, elemy = 0, scrolly = 0;
    bool windowless = false;  // the plug-in asked for NPPVpluginWindowBool false
    bool dirty = false;       // the element wants painting
    NPObject *element = nullptr;
};

struct Host {
    bool verbose = false;
    HostMode mode = HostMode::Gtk2;
    Display *display = nullptr;
    XtAppContext app = nullptr;
    void *library = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NPPluginFuncs pfuncs = {};
    NPNetscapeFuncs bfuncs = {};
    std::string mimedescription;
    std::string pageurl;
    std::vector<std::unique_ptr<HostInstance>> instances;
    std::vector<std::thread> fetchers;
    std::atomic<bool> cancelfetches{false};
    bool quit = false;
    // What NPN_GetValueForURL answers for NPNURLVProxy, for every URL
    // (--proxy or KIVHOST_PROXY); unset: the query is refused, as a browser
    // that knows no proxies would.
    bool hasproxyanswer = false;
    std::string proxyanswer;
};

extern Host host;

HostInstance *Host_InstanceOf(NPP npp);
// Log line on standard error (always for errors, with --verbose for traces).
void Host_Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Host_Trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The browser's function table (host_browser.cpp).
void Browser_FillFuncs(NPNetscapeFuncs *funcs);

// URL requests and stream delivery (host_streams.cpp).
NPError Streams_Request(HostInstance *inst, const std::string &url, const char *target, bool notify,
                        void *notifydata);
void Streams_Finish();  // stops and joins the fetches at exit

// Windows and events (host_window.cpp).
bool Window_Open(const char *displayname);
bool Window_Create(HostInstance *inst);
void Window_SendSetWindow(HostInstance *inst);
void Window_Destroy(HostInstance *inst);
bool Window_Click(HostInstance *inst, int button, int px, int py);
bool Window_Resize(HostInstance *inst, unsigned width, unsigned height);
bool Window_Snapshot(HostInstance *inst, const std::string &path, std::string &error);
// The window that shows the instance as the user sees it: the instance's
// window, or in the QtWebKit mode the browser's top-level, which holds the
// view and the plug-in's own windows above it (the view's pixels under them
// are not the screen's).
Window Window_Shown(const HostInstance *inst);
// The element's rectangle inside that window.
void Window_ElementRect(const HostInstance *inst, int *x, int *y);
// QtWebKit mode: scrolls the page so that the element moves up by dy.
bool Window_Scroll(HostInstance *inst, int dy);
// Dispatches X events, Xt timers and queued main-thread calls for up to
// timeoutms milliseconds; returns early once extrafd (if >= 0) is readable.
// Returns true when extrafd is readable.
bool Window_Pump(int timeoutms, int extrafd);
bool Window_AnyOpen();

// The GTK3 side of the GTK3 mode (host_gtk3.cpp): a GtkWindow with a
// GtkSocket per instance, on GDK's own connection.
bool Gtk3_Open(const char *displayname);
unsigned long Gtk3_CreateSocket(HostInstance *inst, unsigned width, unsigned height, const std::string &title);
void Gtk3_Destroy(HostInstance *inst);
bool Gtk3_Resize(HostInstance *inst, unsigned width, unsigned height);
void Gtk3_Pump();
int Gtk3_Fd();  // -1 when GTK is not in use

// The QtWebKit mode's page (host_qtwebkit.cpp): the element painted through
// NPP_HandleEvent exposures, presses passed on in the element's coordinates,
// the element's rectangle for page script.
void Qt_CreatePage(HostInstance *inst, unsigned width, unsigned height);
// The view's size for an element of the given size, with the page around it.
unsigned Qt_ViewWidth(unsigned width);
unsigned Qt_ViewHeight(unsigned height);
// Page script as the QtWebKit mode answers it: the window sizes pages read.
bool Qt_Evaluate(const NPString *script, NPVariant *result);
void Qt_SendSetWindow(HostInstance *inst);
void Qt_Paint(HostInstance *inst);
bool Qt_Press(HostInstance *inst, int type, int button, int px, int py, int rootx, int rooty);
NPObject *Qt_ElementObject(HostInstance *inst);
void Qt_Release(HostInstance *inst);

// Instance life (host_main.cpp). Create makes a destroyed instance anew from
// its tag.
NPError Host_CreateInstance(HostInstance *inst);
NPError Host_DestroyInstance(HostInstance *inst);

// Page script (host_script.cpp): executes one command line and returns its
// one-line result.
std::string Script_Execute(const std::string &line);

}  // namespace kivhost
