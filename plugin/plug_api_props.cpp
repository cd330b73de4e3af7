// Properties by name for the front end (plug_api.h). The context's lock is
// held across the lookup and the access, so an access does not interleave
// with the context thread's use of the context. A context gets its lock at
// its first start, which a write of "running" may make: only a lock that was
// taken is released. The lock is re-entrant, so the accessors' own locking
// inside it is harmless. A status notification the access sets off for its
// own context (a start refused by the single-instance rule) is kept and made
// after the lock is let go, so the browser's callback never runs under it; a
// notification for another context is made at once, as it would be anyway.
#include <cstdio>
#include <cstdlib>

#include "plugin/plug_api.h"
#include "plugin/plug_api_notify.h"
#include "plugin/plug_context.h"
#include "sys/sys_threads.h"

namespace {

// The context whose property this thread is accessing, and whether a
// notification for it waits for the access's end.
thread_local pluginctx_t *api_accessing = nullptr;
thread_local bool api_notifywaits = false;

// Runs access with the context's lock held, as found when the call began,
// then makes the notification it kept.
template <typename F>
int Api_Locked(pluginctx_t *ctx, F access)
{
    pluginctx_t *outer = api_accessing;
    bool outerwaits = api_notifywaits;
    api_accessing = ctx;
    api_notifywaits = false;
    sys_mutex_t *mutex = ctx->mutex;
    if (mutex)
        Sys_LockMutex(mutex);
    int answer = access();
    if (mutex)
        Sys_UnlockMutex(mutex);
    bool notify = api_notifywaits;
    api_accessing = outer;
    api_notifywaits = outerwaits;
    if (notify && ctx->statuschanged)
        ctx->statuschanged(ctx->hostinstance);
    return answer;
}

// Tries the getters in the order string, integer, float.
int Api_Read(pluginctx_t *ctx, int index, plugvalue_t *value)
{
    const char *text = nullptr;
    if (Plug_GetString(ctx, index, &text)) {
        if (!text)
            return 0;
        snprintf(value->buffer, sizeof(value->buffer), "%s", text);
        Plug_GotString(text);
        value->type = PLUG_VALUE_STRING;
        value->text = value->buffer;
        return 1;
    }
    if (Plug_GetInteger(ctx, index, &value->integer)) {
        value->type = PLUG_VALUE_INTEGER;
        return 1;
    }
    float number;
    if (Plug_GetFloat(ctx, index, &number)) {
        value->type = PLUG_VALUE_FLOAT;
        value->number = number;
        return 1;
    }
    return 0;
}

int Api_Write(pluginctx_t *ctx, int index, const plugvalue_t *value)
{
    switch (value->type) {
    case PLUG_VALUE_STRING:
        return Plug_SetString(ctx, index, value->text);
    case PLUG_VALUE_INTEGER:
        return Plug_SetInteger(ctx, index, value->integer);
    case PLUG_VALUE_FLOAT:
        return Plug_SetFloat(ctx, index, static_cast<float>(value->number));
    default:
        return 0;
    }
}

}  // namespace

int Plug_ApiDeferNotify(pluginctx_t *ctx)
{
    if (!ctx || ctx != api_accessing)
        return 0;
    api_notifywaits = true;
    return 1;
}

int Plug_ApiHasProperty(pluginctx_t *ctx, const char *name)
{
    return Plug_FindProp(ctx, name) >= 0;
}

int Plug_ApiGetProperty(pluginctx_t *ctx, const char *name, plugvalue_t *value)
{
    if (!value)
        return 0;
    value->type = PLUG_VALUE_NONE;
    value->text = nullptr;
    if (!ctx || !name)
        return 0;
    return Api_Locked(ctx, [&] {
        int index = Plug_FindProp(ctx, name);
        return index >= 0 && Api_Read(ctx, index, value);
    });
}

int Plug_ApiSetProperty(pluginctx_t *ctx, const char *name, const plugvalue_t *value)
{
    if (!ctx || !name || !value)
        return 0;
    return Api_Locked(ctx, [&] {
        int index = Plug_FindProp(ctx, name);
        return index >= 0 && Api_Write(ctx, index, value);
    });
}
