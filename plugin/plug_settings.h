// Engine settings a page gives before the engine runs: the last value of
// each engine variable, kept per context and sent when an engine starts.
#pragma once

#include "plugin/plug_context.h"

// Formats the console line of an engine-variable property (the row's index
// in the property table) and keeps it as that variable's value, replacing
// the one kept before. Returns the kept line, or null when nothing was kept:
// a line that does not fit one engine command whole, a bad index, or no
// memory. Called under the context lock when there is one.
const char *Plug_KeepSetting(pluginctx_t *ctx, int field, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Sends every kept line, in the property table's order. Called as an engine
// is created, with the context lock held, right after its window line.
void Plug_SendSettings(pluginctx_t *ctx);

// The line kept for a field, or null.
const char *Plug_KeptSetting(const pluginctx_t *ctx, int field);

// Releases what the context keeps (at its destruction).
void Plug_FreeSettings(pluginctx_t *ctx);
