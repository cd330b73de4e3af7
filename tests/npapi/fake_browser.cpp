#include "fake_browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/host_runtime.h"

namespace kivtest {

int FakeBrowser::toolkit = 0;
void *FakeBrowser::xtappcontext = nullptr;
bool FakeBrowser::xembed = false;
bool FakeBrowser::windowless = false;
void *FakeBrowser::xdisplay = nullptr;
unsigned long FakeBrowser::netscapewindow = 0;
NPObject *FakeBrowser::element = nullptr;
std::vector<std::pair<int, void *>> FakeBrowser::setvalues;
int FakeBrowser::invalidations = 0;
std::vector<NPRect> FakeBrowser::invalidated;
std::vector<std::string> FakeBrowser::requests;
NPError FakeBrowser::geturlanswer = NPERR_NO_ERROR;
bool FakeBrowser::failalloc = false;
std::map<std::string, std::string> FakeBrowser::evaluations;
std::map<std::string, std::string> FakeBrowser::proxies;
std::vector<std::string> FakeBrowser::proxyasks;
int FakeBrowser::proxyanswersheld = 0;

namespace {

// A query is answered only if its field was set, and otherwise falls through to the error at the
// end with value untouched. The window object is the exception: it comes from the runtime and
// needs no setting.
NPError GetValue(NPP, NPNVariable variable, void *value)
{
    if (variable == NPNVToolkit && FakeBrowser::toolkit) {
        *static_cast<int *>(value) = FakeBrowser::toolkit;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVWindowNPObject) {
        *static_cast<NPObject **>(value) = kivhost::Runtime_WindowObject();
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
    if (variable == NPNVSupportsWindowless && FakeBrowser::windowless) {
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVxDisplay && FakeBrowser::xdisplay) {
        *static_cast<void **>(value) = FakeBrowser::xdisplay;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVnetscapeWindow && FakeBrowser::netscapewindow) {
        *static_cast<unsigned long *>(value) = FakeBrowser::netscapewindow;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVPluginElementNPObject && FakeBrowser::element) {
        // The caller owns the reference it receives and must release it.
        FakeBrowser::element->referenceCount++;
        *static_cast<NPObject **>(value) = FakeBrowser::element;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError SetValue(NPP, NPPVariable variable, void *value)
{
    // Recorded before the answer is chosen, so refused calls are in the list too.
    FakeBrowser::setvalues.emplace_back(static_cast<int>(variable), value);
    return variable == NPPVpluginWindowBool && FakeBrowser::windowless ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

void InvalidateRect(NPP, NPRect *rect)
{
    FakeBrowser::invalidations++;
    FakeBrowser::invalidated.push_back(*rect);
}

NPError GetURLNotify(NPP, const char *url, const char *, void *)
{
    // A null URL is kept as an empty string, and the request is listed even when the answer is an
    // error.
    FakeBrowser::requests.push_back(url ? url : "");
    return FakeBrowser::geturlanswer;
}

void *MemAlloc(uint32_t size)
{
    return FakeBrowser::failalloc ? nullptr : malloc(size);
}

// The proxy answers handed out, so that their release can be counted.
std::vector<void *> proxyanswers;

void MemFree(void *ptr)
{
    for (auto it = proxyanswers.begin(); it != proxyanswers.end(); ++it) {
        if (*it == ptr) {
            proxyanswers.erase(it);
            FakeBrowser::proxyanswersheld--;
            break;
        }
    }
    free(ptr);
}

// The answer without a terminator: its length is all the plug-in may read.
NPError GetValueForURL(NPP, NPNURLVariable variable, const char *url, char **value, uint32_t *len)
{
    if (variable != NPNURLVProxy || !url || !value || !len)
        return NPERR_INVALID_PARAM;
    FakeBrowser::proxyasks.push_back(url);
    auto found = FakeBrowser::proxies.find(url);
    if (found == FakeBrowser::proxies.end())
        found = FakeBrowser::proxies.find("*");
    if (found == FakeBrowser::proxies.end())
        return NPERR_GENERIC_ERROR;
    char *text = static_cast<char *>(malloc(found->second.size() + 1));
    memcpy(text, found->second.data(), found->second.size());
    text[found->second.size()] = 'X';  // not part of the answer
    proxyanswers.push_back(text);
    FakeBrowser::proxyanswersheld++;
    *value = text;
    *len = static_cast<uint32_t>(found->second.size());
    return NPERR_NO_ERROR;
}


// A call a browser would have crashed on fails the test that made it, from
// whichever thread made it.
void Refused(NPP npp)
{
    ADD_FAILURE() << "NPN_PluginThreadAsyncCall for NPP " << static_cast<void *>(npp)
                  << ", which is not a live instance";
}

bool Evaluate(NPP, NPObject *, NPString *script, NPVariant *result)
{
    auto found = FakeBrowser::evaluations.find(std::string(script->UTF8Characters, script->UTF8Length));
    if (found == FakeBrowser::evaluations.end())
        return false;
    char *text = static_cast<char *>(malloc(found->second.size() + 1));
    memcpy(text, found->second.c_str(), found->second.size() + 1);
    result->type = NPVariantType_String;
    result->value.stringValue = {text, static_cast<uint32_t>(found->second.size())};
    return true;
}

}  // namespace

NPNetscapeFuncs FakeBrowser::Table()
{
    kivhost::Runtime_SetRefusalHook(Refused);
    NPNetscapeFuncs funcs = {};
    kivhost::Runtime_FillFuncs(&funcs);
    funcs.size = sizeof(funcs);
    funcs.version = 27;
    funcs.getvalue = GetValue;
    funcs.setvalue = SetValue;
    funcs.invalidaterect = InvalidateRect;
    funcs.geturlnotify = GetURLNotify;
    funcs.memalloc = MemAlloc;
    funcs.memfree = MemFree;
    funcs.evaluate = Evaluate;
    funcs.getvalueforurl = GetValueForURL;
    return funcs;
}

void FakeBrowser::Reset()
{
    toolkit = 0;
    xtappcontext = nullptr;
    xembed = false;
    windowless = false;
    xdisplay = nullptr;
    netscapewindow = 0;
    element = nullptr;
    setvalues.clear();
    invalidations = 0;
    invalidated.clear();
    requests.clear();
    geturlanswer = NPERR_NO_ERROR;
    failalloc = false;
    evaluations.clear();
    proxies.clear();
    proxyasks.clear();
    proxyanswersheld = 0;
    proxyanswers.clear();
}

}  // namespace kivtest
