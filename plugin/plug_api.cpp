// The front end's calls into the core (plug_api.h) that run an instance:
// setting up and letting go of the process's state, a context's life, its
// runs, its window, what a page hears of the runs and the browser's proxy
// answers. Each call takes whatever core lock it needs itself and hands
// back copies.
#include "plugin/plug_api.h"

#include <cstdio>

#include "http/fetch_client.h"
#include "plugin/plug_context.h"
#include "plugin/plug_install.h"
#include "plugin/plug_process_ruleset.h"
#include "plugin/plug_proxyanswer.h"
#include "plugin/plug_runevents.h"

void Plug_ApiInit(void)
{
    Plug_GetFuncs(1);  // creates the core's global lock
}

void Plug_ApiShutdown(void)
{
    // An engine download still under way must not go on running in a shared
    // object the browser may unload, and the ruleset kept for the engine's
    // starts, with its watch, is closed; the fetch helper is ended (the next
    // download starts it again).
    Plug_CloseEngineDownload();
    Fetch_Shutdown();
    Plug_DropRuleset();
}

int Plug_ApiEngineUrl(char *url, size_t size)
{
    if (!url || !size)
        return 0;
    int len = snprintf(url, size, "%s", plug_engineurl ? plug_engineurl : "");
    return len >= 0 && static_cast<size_t>(len) < size;
}

pluginctx_t *Plug_ApiCreate(void *hostinstance, const plugbrowserfuncs_t *funcs)
{
    if (!funcs)
        return nullptr;
    plugbrowserfuncs_t copy = *funcs;
    return Plug_CreateContext(hostinstance, &copy);
}

void Plug_ApiDestroy(pluginctx_t *ctx)
{
    Plug_DestroyContext(ctx);
}

int Plug_ApiStart(pluginctx_t *ctx)
{
    if (Plug_StartContext(ctx))
        return 1;
    Plug_StopContext(nullptr, 0);  // the page that holds the place
    return 0;
}

int Plug_ApiChangeTarget(pluginctx_t *ctx, plugtarget_t target, int left, int top, int width, int height)
{
    return Plug_ChangeTarget(ctx, target, left, top, width, height);
}

void Plug_ApiReadRuns(pluginctx_t *ctx, plugapiruns_t *out)
{
    *out = {};
    if (!ctx)
        return;
    Plug_ReadRunEvents(ctx, &out->runs);
    Plug_LockPlugin(ctx, 1);
    snprintf(out->server, sizeof(out->server), "%s", ctx->curserver ? ctx->curserver : "");
    Plug_LockPlugin(ctx, 0);
}

void Plug_ApiSetProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, const char *url, const char *answer)
{
    Plug_SetProxyAnswer(ctx, which, url, answer);
}
