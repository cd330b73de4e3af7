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
};

struct Host {
    bool verbose = false;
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
// Dispatches X events, Xt timers and queued main-thread calls for up to
// timeoutms milliseconds; returns early once extrafd (if >= 0) is readable.
// Returns true when extrafd is readable.
bool Window_Pump(int timeoutms, int extrafd);
bool Window_AnyOpen();

// Instance life (host_main.cpp). Create makes a destroyed instance anew from
// its tag.
NPError Host_CreateInstance(HostInstance *inst);
NPError Host_DestroyInstance(HostInstance *inst);

// Page script (host_script.cpp): executes one command line and returns its
// one-line result.
std::string Script_Execute(const std::string &line);

}  // namespace kivhost
