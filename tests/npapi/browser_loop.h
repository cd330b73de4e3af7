// The browser's main loop, as the in-process front-end tests run it: the calls
// the plug-in queued for the main thread (the host runtime's) run after each
// X round trip, and the wake pipe is waited on between rounds.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include "host/host_runtime.h"

namespace kivtest {

// Runs the queued calls until check holds or about five seconds have gone
// (250 rounds of at most 20 ms); returns the last check.
template <typename Check>
bool RunBrowserUntil(Display *dpy, Check check)
{
    for (int i = 0; i < 250; i++) {
        XSync(dpy, False);
        kivhost::Runtime_RunPending();
        if (check())
            return true;
        pollfd fd = {kivhost::Runtime_WakeFd(), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return check();
}

}  // namespace kivtest
