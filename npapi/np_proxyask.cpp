// The browser's proxy answers. NPN_GetValueForURL came with the interface's
// minor version 21; an older table, or one without the call, is not asked.
// The answer is the browser's memory, copied and then freed with
// NPN_MemFree; its length is the one the browser gives, so an answer without
// a terminator is read no further.
#include "npapi/np_proxyask.h"

#include <strings.h>

#include <cstring>

#include "sys/con_log.h"

namespace {

constexpr uint16_t NPKIV_VERSION_URL_VALUES = 21;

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
        if (answer[0])
            Con_Printf("The browser's proxies for %s: %s\n", NPKIV_KindName(which), answer);
        else
            Con_Printf("The browser gave no proxies for %s (%d); the environment decides\n", NPKIV_KindName(which),
                       static_cast<int>(err));
    }
    Plug_SetProxyAnswer(ctx, which, url, answer);
}

void NPKIV_AskPropertyProxy(NPP instance, pluginctx_t *ctx, const char *name, const char *value)
{
    if (name && value && !strcasecmp(name, "splash"))
        NPKIV_AskProxy(instance, ctx, PLUG_URL_SPLASH, value);
}
