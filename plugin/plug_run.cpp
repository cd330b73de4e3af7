// Starting, stopping and destroying contexts. The engine run itself (the
// context thread and the child process) arrives with the engine installation;
// until then a start is refused and a stop only asks a running engine to quit.
#include <cstdlib>

#include "plugin/plug_context.h"
#include "sys/sys_threads.h"

int Plug_StartContext(pluginctx_t * /*ctx*/)
{
    return 0;
}

void Plug_StopContext(pluginctx_t *ctx, int /*wait*/)
{
    if (!ctx)
        ctx = activecontext;
    if (!ctx)
        return;
    Plug_ExecuteCommand(ctx, "quit force\n");
}

void Plug_DestroyContext(pluginctx_t *ctx)
{
    for (pluginctx_t **link = &contextlist; *link; link = &(*link)->next) {
        if (*link == ctx) {
            *link = ctx->next;
            break;
        }
    }
    Plug_StopContext(ctx, 1);
    if (ctx->mutex)
        Sys_DestroyMutex(ctx->mutex);
    free(ctx->game);
    free(ctx->manifesturl);
    free(ctx->curserver);
    free(ctx->splashdata);
    free(ctx);
}
