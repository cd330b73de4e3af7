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
    PLUG_END_NOTCONFINED = 5,     // the engine must be confined and cannot be
    PLUG_END_NOFOLDER = 6,        // no usable engine or state folder (no HOME, one that is not ours alone)
    PLUG_END_NOCHECKSUM = 7,      // no engine, and no digest built in to check a download with
    PLUG_END_UNSAFE = 8,          // the installed engine is not ours alone, and is not run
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
// "stopped", "engine exited", "download failed", "refused", "not confined",
// "no engine folder", "no checksum", "engine not safe" (or "").
const char *Plug_RunEndText(int reason);
