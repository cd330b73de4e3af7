// The pages that show a running engine, told when an engine update is ready.
#pragma once

#include "plugin/plug_context.h"

// On the context thread, around its read loop: while listed, the run is
// woken when an update is verified (its wake shows the notice).
void Plug_ReleaseListen(pluginctx_t *ctx);
void Plug_ReleaseUnlisten(pluginctx_t *ctx);
// Wakes every listed run; any thread, no lock held.
void Plug_ReleaseWakeListeners(void);
