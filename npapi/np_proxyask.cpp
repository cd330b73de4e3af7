// The browser's proxy answers. NPN_GetValueForURL came with the interface's
// minor version 21; an older table, or one without the call, is not asked.
// The answer is the browser's memory, copied and then freed with
// NPN_MemFree; its length is the one the browser gives, so an answer without
// a terminator is read no further.
//
// A bare "DIRECT" is taken only from a browser that names a GTK toolkit (the
// Gecko family). QtWebKit answers from its page's network manager's own
// proxy factory, and without one says "DIRECT" for every URL whatever it
// uses itself: qutebrowser does so with its content.proxy set and with
// http_proxy in its environment, PyQt's QWebView with an application proxy.
// From such a browser "DIRECT" tells nothing, and the environment decides,
// as it did before the browser was asked; a proxy it names is used.
#include "npapi/np_proxyask.h"

#include <strings.h>

#include <cstring>

#include "npapi/np_mode.h"
#include "sys/con_log.h"

namespace {

constexpr uint16_t NPKIV_VERSION_URL_VALUES = 21;

// "DIRECT" and nothing else, blanks and letter case aside.
bool NPKIV_OnlyDirect(const char *answer)
{
    answer += strspn(answer, " \t");
    size_t len = strcspn(answer, " \t;");
    return len == 6 && !strncasecmp(answer, "DIRECT", 6) && answer[len + strspn(answer + len, " \t")] == 0;
}

bool NPKIV_GeckoToolkit(NPP instance)
{
    int toolkit = NPKIV_BrowserToolkit(instance);
    return toolkit == NPNVGtk12 || toolkit == NPNVGtk2;
}

const char *NPKIV_KindName(plugurlkind_t which)
{
    return which == PLUG_URL_ENGINE ? "the engine" : "the splash picture";
}

}  // namespace

void NPKIV_AskProxy(NPP instance, pluginctx_t *ctx, plugurlkind_t which, const char *url)
{
    if (!url || !url[0])
        return;
    char answer[PLUG_PROXY_ANSWER_SIZE * 2];
    answer[0] = 0;
    if (NPKIV_HAS_BROWSERFUNC(getvalueforurl) && (browserfuncs->version & 0xff) >= NPKIV_VERSION_URL_VALUES) {
        char *value = nullptr;
        uint32_t len = 0;
        NPError err = browserfuncs->getvalueforurl(instance, NPNURLVProxy, url, &value, &len);
        if (err == NPERR_NO_ERROR && value) {
            // Longer than twice what the core keeps is cut here, and the core
            // keeps the leading whole entries of what is left.
            size_t take = strnlen(value, len < sizeof(answer) - 1 ? len : sizeof(answer) - 1);
            memcpy(answer, value, take);
            answer[take] = 0;
        }
        if (value && NPKIV_HAS_BROWSERFUNC(memfree))
            browserfuncs->memfree(value);
        bool unknowing = answer[0] && NPKIV_OnlyDirect(answer) && !NPKIV_GeckoToolkit(instance);
        if (!answer[0])
            Con_Printf("The browser gave no proxies for %s (%d); the environment decides\n", NPKIV_KindName(which),
                       static_cast<int>(err));
        else if (unknowing)
            Con_Printf("The browser says DIRECT for %s but names no GTK toolkit, so it may not know its proxies; "
                       "the environment decides\n",
                       NPKIV_KindName(which));
        else
            Con_Printf("The browser's proxies for %s: %s\n", NPKIV_KindName(which), answer);
        if (unknowing)
            answer[0] = 0;
    }
    Plug_ApiSetProxyAnswer(ctx, which, url, answer);
}

void NPKIV_AskPropertyProxy(NPP instance, pluginctx_t *ctx, const char *name, const char *value)
{
    if (name && value && !strcasecmp(name, "splash"))
        NPKIV_AskProxy(instance, ctx, PLUG_URL_SPLASH, value);
}
