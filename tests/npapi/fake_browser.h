// A browser table for driving the front end in-process: the host's script
// runtime plus answers the tests choose.
#pragma once

#include <string>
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
    // Every NPN_GetURLNotify: the URL, with the answer given.
    static std::vector<std::string> requests;
    static NPError geturlanswer;
    // When set, NPN_MemAlloc fails.
    static bool failalloc;

    // A full table (size of the whole structure) with the answers above.
    static NPNetscapeFuncs Table();
    static void Reset();
};

}  // namespace kivtest
