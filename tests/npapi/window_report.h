// A window report as a browser on X hands it to NPP_SetWindow: the window
// (0 for a windowless drawable), its size with all of it visible, and
// ws_info naming the display's default visual.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "npapi/np_funcs.h"

namespace kivtest {

struct WindowReport {
    NPSetWindowCallbackStruct ws = {};
    NPWindow window = {};

    WindowReport(Display *dpy, Window xwindow, uint32_t width, uint32_t height, NPWindowType type)
    {
        int screen = DefaultScreen(dpy);
        ws = {NP_SETWINDOW, dpy, DefaultVisual(dpy, screen), DefaultColormap(dpy, screen), 24};
        window.window = reinterpret_cast<void *>(xwindow);
        window.width = width;
        window.height = height;
        window.clipRect = {0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
        window.ws_info = &ws;
        window.type = type;
    }
    // ws_info points into the report itself.
    WindowReport(const WindowReport &) = delete;
    WindowReport &operator=(const WindowReport &) = delete;
};

}  // namespace kivtest
