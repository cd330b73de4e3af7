#include "plugin/plug_context.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_install.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_io.h"
#include "sys/sys_threads.h"

pluginctx_t *contextlist;
pluginctx_t *activecontext;
sys_mutex_t *globalmutex;
struct download_t *enginedownloadactive;
condvar_t *enginecond;

const plugfuncs_t exportedplugfuncs_1 = {
    Plug_CreateContext, Plug_DestroyContext, Plug_LockPlugin, Plug_StartContext, Plug_StopContext,
    Plug_ChangeTarget,  Plug_FindProp,       Plug_SetString,  Plug_GetString,    Plug_GotString,
    Plug_SetInteger,    Plug_GetInteger,     Plug_SetFloat,   Plug_GetFloat,     Plug_SetWString,
};

const plugfuncs_t *Plug_GetFuncs(int version)
{
    if (!globalmutex)
        globalmutex = Sys_CreateMutex(SYS_LOCK_GLOBAL);
    if (!enginecond)
        enginecond = Sys_CreateConditional(SYS_LOCK_ENGINE);
    if (version == 1)
        return &exportedplugfuncs_1;
    return nullptr;
}

pluginctx_t *Plug_CreateContext(void *hostinstance, plugbrowserfuncs_t *funcs)
{
    if (!hostinstance || !funcs)
        return nullptr;
    auto *ctx = static_cast<pluginctx_t *>(calloc(1, sizeof(pluginctx_t)));
    if (!ctx)
        return nullptr;
    ctx->hostinstance = hostinstance;
    ctx->begindownload = funcs->begindownload;
    ctx->statuschanged = funcs->statuschanged;
    ctx->game = strdup("q1");
    ctx->launchmode = LAUNCH_NONE;
    ctx->wakefd = -1;

    ctx->next = contextlist;
    contextlist = ctx;
    return ctx;
}

void Plug_LockPlugin(pluginctx_t *ctx, int lock)
{
    if (!ctx || !ctx->mutex)
        return;
    if (lock)
        Sys_LockMutex(ctx->mutex);
    else
        Sys_UnlockMutex(ctx->mutex);
}

void Plug_GotString(const char *value)
{
    free(const_cast<char *>(value));
}

int Plug_ExecuteCommand(pluginctx_t *ctx, const char *fmt, ...)
{
    char command[PLUG_COMMAND_SIZE];
    va_list args;
    va_start(args, fmt);
    int len = Q_vsnprintfz(command, sizeof(command) - 1, fmt, args);
    va_end(args);

    // The context thread closes the pipe at run end under the context lock;
    // holding it here keeps a command from landing in a descriptor number the
    // process has meanwhile reused for something else. The lock is re-entrant,
    // so callers that already hold it lose nothing. The pipe is non-blocking:
    // a command that meets a full pipe is dropped rather than holding the
    // caller (and the lock) until the engine reads.
    if (!ctx)
        return len;
    // A command that does not fit whole would lose its line end, and the
    // engine would read it and the next command as one line: it is dropped.
    if (len > static_cast<int>(sizeof(command)) - 2) {
        Con_Printf("Engine command too long (%d bytes); not sent\n", len);
        return 0;
    }
    Plug_LockPlugin(ctx, 1);
    int result = len;
    int fd = Sys_AtomicLoad(&ctx->pipetoengine);
    if (fd)
        result = static_cast<int>(Sys_WriteNoSigpipe(fd, command, strlen(command)));
    Plug_LockPlugin(ctx, 0);
    return result;
}

int Plug_SendWindow(pluginctx_t *ctx)
{
    char target[32] = "(nil)";
    if (ctx->windowtarget.xwindow)
        Q_snprintfz(target, sizeof(target), "0x%lx", ctx->windowtarget.xwindow);
    return Plug_ExecuteCommand(ctx, "vid_recenter %i %i %i %i %s\n", ctx->windowx, ctx->windowy, ctx->windowwidth,
                               ctx->windowheight, target);
}

int Plug_ChangeTarget(pluginctx_t *ctx, plugtarget_t target, int left, int top, int width, int height)
{
    Plug_LockPlugin(ctx, 1);
    int changed = ctx->windowtarget.xwindow != target.xwindow;
    ctx->windowtarget = target;
    ctx->windowx = left;
    ctx->windowy = top;
    ctx->windowwidth = width;
    ctx->windowheight = height;
    if (Sys_AtomicLoad(&ctx->running))
        Plug_SendWindow(ctx);
    Plug_LockPlugin(ctx, 0);
    return changed;
}
