// The engine run: the context thread, the engine child and the stop
// handshake between them. Internal to the core.
#pragma once

#include "plugin/plug_context.h"

// How long a stop (with wait or without) lets the engine take to end the
// run after "quit force" before it is terminated, and how long a terminated
// engine gets between SIGTERM and SIGKILL.
#define PLUG_STOP_GRACE 2.0
#define PLUG_TERM_GRACE 0.5

// The two grace periods in force, PLUG_STOP_GRACE and PLUG_TERM_GRACE unless
// a test sets them before it starts a run (to tell an engine that obeyed
// "quit force" from one that had to be terminated, or to keep a test short).
extern double plug_stopgrace;
extern double plug_termgrace;

// The routine of the context thread "pluginctx".
int Plug_PluginThread(void *arg);

// Creates the engine child on two pipes; 1 when it was created (or its
// program could not be executed, which the read loop sees as an engine that
// exited at once), 0 when nothing can be run.
int Plug_CreatePluginProcess(pluginctx_t *ctx);
// Reads the engine's output line by line until it ends, the engine exits,
// or a stop's grace runs out or the stop abandons the run.
// *downloading (may be null) is set while the run counts as one that waited
// for the engine download (Plug_CountEngineWaiter): it is counted out at the
// engine's first output, once the engine has started.
void Plug_ReadEngineOutput(pluginctx_t *ctx, int *downloading);
// Closes both engine pipes and reaps the child, terminating it when it does
// not exit by itself.
void Plug_EndEngineProcess(pluginctx_t *ctx);
// Waits for the engine child to exit, terminating it when it does not.
void Plug_ReapEngine(pluginctx_t *ctx, int pid);

// Whether a stop has been asked for this run.
int Plug_StopAsked(pluginctx_t *ctx);
// Waits up to the given time for a stop; 1 when one was asked for.
int Plug_WaitForStop(pluginctx_t *ctx, double seconds);
// For the context thread: 1 when a stop has been asked for this run, with
// *left set to what remains of the engine's grace (PLUG_STOP_GRACE from the
// first call that saw the stop; 0 once it has passed or the run was
// abandoned); 0, *left untouched, while no stop has been asked.
int Plug_StopGrace(pluginctx_t *ctx, double *left);
// Marks the run abandoned: the engine is terminated without more waiting.
void Plug_AbandonRun(pluginctx_t *ctx);
// Wakes the context thread's waits on the engine (wakefd); they look at
// stopping again. Plug_ClearWake takes back what was signalled.
void Plug_WakeRun(pluginctx_t *ctx);
void Plug_ClearWake(pluginctx_t *ctx);

// Sets statusmessage (cut to 255 characters) under the context lock, where a
// front end that shows it reads it.
void Plug_SetStatus(pluginctx_t *ctx, const char *text);
// Tells the front end that the status or the state changed.
void Plug_Notify(pluginctx_t *ctx);
