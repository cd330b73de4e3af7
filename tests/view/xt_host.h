// An Xt host inside the test program: shells with a plug-in widget each, on
// the fixture's Xvfb, and the front end's NPP operations called directly
// with the fake browser's table. The plug-in binds the same libXt and libX11
// the test links, so it finds these widgets as it would a browser's.
#pragma once

#include "xvfb.h"  // GoogleTest before Xlib

#include <X11/Intrinsic.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "npapi/np_front.h"

namespace kivtest {

class XtHostTest : public XvfbTest {
protected:
    struct Instance {
        NPP_t npp = {};
        Widget shell = nullptr;
        Widget widget = nullptr;
        Window window = 0;
        NPWindow npwindow = {};
        NPSetWindowCallbackStruct wsinfo = {};
        pluginctx_t *ctx() const { return static_cast<pluginctx_t *>(npp.pdata); }
    };

    void SetUp() override;
    void TearDown() override;

    // Before SetUp: a browser table without NPN_PluginThreadAsyncCall, as
    // an older browser hands out.
    bool noasynccall_ = false;

    // A new instance in a shell of its own, with its window reported.
    Instance *New(int width, int height, const std::vector<std::pair<std::string, std::string>> &attrs = {});
    // The browser reports the window (again), at a new size when given.
    void SetWindow(Instance *inst, int width = 0, int height = 0);
    NPError Destroy(Instance *inst);
    // Dispatches X events and queued main-thread calls for a while.
    void Pump(int ms = 100);
    // Pumps until the check holds or the time is up; true when it held.
    template <typename Check>
    bool PumpUntil(Check check, int ms = 5000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (check())
                return true;
            Pump(20);
        }
        return check();
    }
    Screenshot Grab(const Instance *inst);
    // The placeholder the painter composes for what the instance's context
    // shows now, at the window's size, as a screenshot of it would read.
    Screenshot Composed(const Instance *inst, int showstatus = 1);
    // Whether the window shows exactly that.
    bool ShowsComposed(const Instance *inst, int showstatus = 1);
    Display *xtdisplay() const { return xtdisplay_; }

    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};

private:
    XtAppContext app_ = nullptr;
    Display *xtdisplay_ = nullptr;
    std::vector<std::unique_ptr<Instance>> instances_;
};

// The placeholder's colours as a screenshot shows them.
Rgb8 Colour(unsigned rgb);

}  // namespace kivtest
