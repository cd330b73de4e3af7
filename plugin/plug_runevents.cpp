#include "plugin/plug_runevents.h"

#include "plugin/plug_run.h"
#include "sys/sys_atomic.h"

void Plug_NoteRunStart(pluginctx_t *ctx)
{
    Sys_AtomicStore(&ctx->runsstarted, Sys_AtomicLoad(&ctx->runsstarted) + 1);
}

int Plug_RunEndReason(pluginctx_t *ctx, int engine)
{
    if (Plug_StopAsked(ctx))
        return PLUG_END_STOPPED;
    // Only the context thread sets the pipe; it is there until the engine
    // is closed, also for a program that could not be executed.
    if (Sys_AtomicLoad(&ctx->pipetoengine))
        return PLUG_END_EXITED;
    if (engine)
        return PLUG_END_NOTCONFINED;
    // The download phase names what kept it from having an engine.
    return ctx->runfailure ? ctx->runfailure : PLUG_END_DOWNLOADFAILED;
}

void Plug_NoteRunEnd(pluginctx_t *ctx, int reason)
{
    // The reason first: a reader that sees the new count sees its reason.
    Sys_AtomicStore(&ctx->runlastend, reason);
    Sys_AtomicStore(&ctx->runsended, Sys_AtomicLoad(&ctx->runsended) + 1);
    Plug_Notify(ctx);
}

void Plug_NoteRunRefused(pluginctx_t *ctx)
{
    Sys_AtomicStore(&ctx->runsrefused, Sys_AtomicLoad(&ctx->runsrefused) + 1);
    Plug_Notify(ctx);
}

void Plug_ReadRunEvents(const pluginctx_t *ctx, plugrunevents_t *out)
{
    out->ended = Sys_AtomicLoad(&ctx->runsended);
    out->lastend = Sys_AtomicLoad(&ctx->runlastend);
    out->started = Sys_AtomicLoad(&ctx->runsstarted);
    out->refused = Sys_AtomicLoad(&ctx->runsrefused);
}

const char *Plug_RunEndText(int reason)
{
    switch (reason) {
    case PLUG_END_STOPPED: return "stopped";
    case PLUG_END_EXITED: return "engine exited";
    case PLUG_END_DOWNLOADFAILED: return "download failed";
    case PLUG_END_REFUSED: return "refused";
    case PLUG_END_NOTCONFINED: return "not confined";
    case PLUG_END_NOFOLDER: return "no engine folder";
    case PLUG_END_NOCHECKSUM: return "no checksum";
    case PLUG_END_UNSAFE: return "engine not safe";
    default: return "";
    }
}
