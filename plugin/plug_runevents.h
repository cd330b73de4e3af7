// What a front end can tell a page about its runs: how many started, ended
// and were refused, and why the last one ended. Counters rather than a
// queue, so that a front end that looks now and then (on the browser's
// thread, after a status change) sees every kind of change once, however
// many came in between.
#pragma once

#include "plugin/plug_context.h"

// The context thread's first act.
void Plug_NoteRunStart(pluginctx_t *ctx);
// The context thread, before it closes the engine: why the run ends.
// engine is what creating the engine gave (after the download phase when
// there was one): 1 with no pipe to the engine is the one start that
// creates nothing on purpose, an engine that may not run unconfined.
int Plug_RunEndReason(pluginctx_t *ctx, int engine);
// The context thread, once running is cleared and before its last act;
// notifies the front end.
void Plug_NoteRunEnd(pluginctx_t *ctx, int reason);
// A start that Plug_StartContext refused; notifies the front end.
void Plug_NoteRunRefused(pluginctx_t *ctx);

void Plug_ReadRunEvents(const pluginctx_t *ctx, plugrunevents_t *out);
