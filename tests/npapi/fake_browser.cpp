#include "fake_browser.h"

#include <cstdlib>

#include "host/host_runtime.h"

namespace kivtest {

int FakeBrowser::toolkit = 0;
void *FakeBrowser::xtappcontext = nullptr;
bool FakeBrowser::xembed = false;
std::vector<std::string> FakeBrowser::requests;
NPError FakeBrowser::geturlanswer = NPERR_NO_ERROR;
bool FakeBrowser::failalloc = false;

namespace {

NPError GetValue(NPP, NPNVariable variable, void *value)
{
    if (variable == NPNVToolkit && FakeBrowser::toolkit) {
        *static_cast<int *>(value) = FakeBrowser::toolkit;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVxtAppContext && FakeBrowser::xtappcontext) {
        *static_cast<void **>(value) = FakeBrowser::xtappcontext;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVSupportsXEmbedBool && FakeBrowser::xembed) {
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError GetURLNotify(NPP, const char *url, const char *, void *)
{
    FakeBrowser::requests.push_back(url ? url : "");
    return FakeBrowser::geturlanswer;
}

void *MemAlloc(uint32_t size)
{
    return FakeBrowser::failalloc ? nullptr : malloc(size);
}

}  // namespace

NPNetscapeFuncs FakeBrowser::Table()
{
    NPNetscapeFuncs funcs = {};
    kivhost::Runtime_FillFuncs(&funcs);
    funcs.size = sizeof(funcs);
    funcs.version = 27;
    funcs.getvalue = GetValue;
    funcs.geturlnotify = GetURLNotify;
    funcs.memalloc = MemAlloc;
    return funcs;
}

void FakeBrowser::Reset()
{
    toolkit = 0;
    xtappcontext = nullptr;
    xembed = false;
    requests.clear();
    geturlanswer = NPERR_NO_ERROR;
    failalloc = false;
}

}  // namespace kivtest
