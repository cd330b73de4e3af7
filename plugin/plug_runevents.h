// What a front end can tell a page about its runs: how many started, ended
// and were refused, and why the last one ended. Counters rather than a
// queue, so that a front end that looks now and then (on the browser's
// thread, after a status change) sees every kind of change once, however
// many came in between.
#pragma once

#include "plugin/plug_context.h"

enum {
    PLUG_END_NONE = 0,
    PLUG_END_STOPPED = 1,         // a stop was asked for
    PLUG_END_EXITED = 2,          // the engine ran and ended by itself
    PLUG_END_DOWNLOADFAILED = 3,  // no engine could be had
    PLUG_END_REFUSED = 4,         // the start was refused
};

typedef struct {
    unsigned int started;
    unsigned int ended;
    unsigned int refused;
    int lastend;  // PLUG_END_* of the last run that ended
} plugrunevents_t;

// The context thread's first act.
void Plug_NoteRunStart(pluginctx_t *ctx);
// The context thread, before it closes the engine: why the run ends.
int Plug_RunEndReason(pluginctx_t *ctx);
// The context thread, once running is cleared and before its last act;
// notifies the front end.
void Plug_NoteRunEnd(pluginctx_t *ctx, int reason);
// A start that Plug_StartContext refused; notifies the front end.
void Plug_NoteRunRefused(pluginctx_t *ctx);

void Plug_ReadRunEvents(const pluginctx_t *ctx, plugrunevents_t *out);
// "stopped", "engine exited", "download failed", "refused" (or "").
const char *Plug_RunEndText(int reason);
