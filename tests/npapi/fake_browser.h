// A browser table for driving the front end in-process: the host's script
// runtime plus answers the tests choose.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "npapi/np_funcs.h"

namespace kivtest {

struct FakeBrowser {
    // What NPN_GetValue answers: the toolkit (0 = refuse the query) and the
    // Xt application context (null = refuse).
    static int toolkit;
    static void *xtappcontext;
    // What NPNVSupportsXEmbedBool answers (false: refuse the query).
    static bool xembed;
    // What NPNVSupportsWindowless answers; with it NPN_SetValue of
    // NPPVpluginWindowBool is accepted, and refused without.
    static bool windowless;
    // NPNVxDisplay (an Xlib Display), NPNVnetscapeWindow and
    // NPNVPluginElementNPObject (retained for the caller); 0: refused.
    static void *xdisplay;
    static unsigned long netscapewindow;
    static NPObject *element;
    // Every NPN_SetValue as (variable, value), and the NPN_InvalidateRect
    // count and rectangles.
    static std::vector<std::pair<int, void *>> setvalues;
    static int invalidations;
    static std::vector<NPRect> invalidated;
    // Every NPN_GetURLNotify: the URL, with the answer given.
    static std::vector<std::string> requests;
    static NPError geturlanswer;
    // What NPN_Evaluate answers a script with as a string (set: true), or
    // nothing (false) for a script not in the map.
    static std::map<std::string, std::string> evaluations;
    // When set, NPN_MemAlloc fails.
    static bool failalloc;
    // What NPN_GetValueForURL answers for NPNURLVProxy, by URL ("*" for any
    // URL not in the map); a URL with no answer is refused. Every URL asked
    // for, in order, and how many answers given out NPN_MemFree has not
    // released yet.
    static std::map<std::string, std::string> proxies;
    static std::vector<std::string> proxyasks;
    static int proxyanswersheld;

    // A full table (size of the whole structure) with the answers above.
    static NPNetscapeFuncs Table();
    static void Reset();
};

}  // namespace kivtest
