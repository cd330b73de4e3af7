// Where a download's proxies come from. A browser knows which proxies it
// uses for a URL (NPN_GetValueForURL with NPNURLVProxy), but may be asked
// only on its own thread, while the engine download starts on a context's
// thread and a splash download on the splash keeper's. So the front end asks
// beforehand, on the browser's thread: for the engine URL when an instance
// is made, for a splash URL as the attribute or the script's write hands it
// over. The answer is kept here with the URL it was asked for, and a
// download of exactly that URL gets it; a download of any other URL, or one
// the browser gave no answer for, goes by the environment as curl reads it.
//
// The answer holds for the whole download: a redirect to another host keeps
// the proxies asked for the first URL. A browser would ask again for the new
// host, but the worker that meets the redirect may not call the browser.
//
// There is one engine download for the whole process, so its answer is kept
// once, under a leaf lock of its own (taken under globalmutex when the
// download starts); a splash answer belongs to its context and is kept under
// the context's lock, which the keeper takes with no other lock held.
#include "plugin/plug_proxyanswer.h"

#include <cstring>

#include "http/download.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_threads.h"

namespace {

// The engine's answer and the URL it was asked for, under plug_proxylock.
sys_mutex_t plug_proxylock = SYS_MUTEX_INITIALIZER(SYS_LOCK_PROXY);
char plug_engineproxyurl[PLUG_COMMAND_SIZE];
char plug_engineproxy[PLUG_PROXY_ANSWER_SIZE];

// The answer as kept in size bytes: whole when it fits, else its leading
// whole entries (the later ones are the browser's fallbacks). Empty when not
// even its first entry fits, or when there is no answer.
void Plug_BoundAnswer(const char *answer, char *kept, size_t size)
{
    kept[0] = 0;
    if (!answer || !answer[0])
        return;
    size_t len = strlen(answer);
    if (len < size) {
        memcpy(kept, answer, len + 1);
        return;
    }
    size_t cut = size - 1;
    while (cut > 0 && answer[cut] != ';')
        cut--;
    if (cut == 0) {
        Con_Printf("The browser's proxy answer is too long to use (%zu bytes); the environment decides\n", len);
        return;
    }
    memcpy(kept, answer, cut);
    kept[cut] = 0;
    Con_Printf("The browser's proxy answer is too long (%zu bytes): its first %zu bytes are used\n", len, cut);
}

// Where the answer of one kind is kept: its URL's and its answer's buffers.
struct plugproxyslot_t {
    char *url;
    size_t urlsize;
    char *answer;
    size_t answersize;
};

plugproxyslot_t Plug_ProxySlot(pluginctx_t *ctx, plugurlkind_t which)
{
    if (which == PLUG_URL_ENGINE)
        return {plug_engineproxyurl, sizeof(plug_engineproxyurl), plug_engineproxy, sizeof(plug_engineproxy)};
    return {ctx->splashproxyurl, sizeof(ctx->splashproxyurl), ctx->splashproxy, sizeof(ctx->splashproxy)};
}

void Plug_LockSlot(pluginctx_t *ctx, plugurlkind_t which, int lock)
{
    if (which != PLUG_URL_ENGINE)
        Plug_LockPlugin(ctx, lock);  // no lock yet: no other thread reads the context's fields
    else if (lock)
        Sys_LockMutex(&plug_proxylock);
    else
        Sys_UnlockMutex(&plug_proxylock);
}

bool Plug_ValidKind(pluginctx_t *ctx, plugurlkind_t which)
{
    return which == PLUG_URL_ENGINE || (which == PLUG_URL_SPLASH && ctx);
}

}  // namespace

void Plug_SetProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, const char *url, const char *answer)
{
    if (!Plug_ValidKind(ctx, which))
        return;
    char kept[PLUG_PROXY_ANSWER_SIZE];
    Plug_BoundAnswer(answer, kept, sizeof(kept));
    plugproxyslot_t slot = Plug_ProxySlot(ctx, which);
    // A URL too long for the slot keeps nothing: no download could be told
    // to be of it.
    bool fits = url && url[0] && kept[0] && strlen(url) < slot.urlsize;
    Plug_LockSlot(ctx, which, 1);
    if (fits) {
        Q_strncpyz(slot.url, url, static_cast<int>(slot.urlsize));
        Q_strncpyz(slot.answer, kept, static_cast<int>(slot.answersize));
    } else {
        slot.url[0] = 0;
        slot.answer[0] = 0;
    }
    Plug_LockSlot(ctx, which, 0);
}

int Plug_ProxyAnswerFor(pluginctx_t *ctx, plugurlkind_t which, const char *url, char *answer, int size)
{
    if (size <= 0)
        return 0;
    answer[0] = 0;
    if (!Plug_ValidKind(ctx, which) || !url || !url[0])
        return 0;
    plugproxyslot_t slot = Plug_ProxySlot(ctx, which);
    Plug_LockSlot(ctx, which, 1);
    if (slot.answer[0] && !strcmp(slot.url, url))
        Q_strncpyz(answer, slot.answer, size);
    Plug_LockSlot(ctx, which, 0);
    return answer[0] != 0;
}

void Plug_ApplyProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, download_t *dl)
{
    if (!dl)
        return;
    char answer[PLUG_PROXY_ANSWER_SIZE];
    if (Plug_ProxyAnswerFor(ctx, which, dl->url, answer, sizeof(answer)))
        DL_SetProxies(dl, answer);
}
