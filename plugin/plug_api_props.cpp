// Properties by name for the front end (plug_api.h). The context's lock is
// held across the lookup and the access, so an access does not interleave
// with the context thread's use of the context. A context gets its lock at
// its first start, which a write of "running" may make: only a lock that was
// taken is released. The lock is re-entrant, so the accessors' own locking
// inside it is harmless.
#include <cstdio>
#include <cstdlib>

#include "plugin/plug_api.h"
#include "plugin/plug_context.h"
#include "sys/sys_threads.h"

namespace {

// Runs access with the context's lock held, as found when the call began.
template <typename F>
int Api_Locked(pluginctx_t *ctx, F access)
{
    sys_mutex_t *mutex = ctx->mutex;
    if (mutex)
        Sys_LockMutex(mutex);
    int answer = access();
    if (mutex)
        Sys_UnlockMutex(mutex);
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
