// A start refused because another page's engine holds the only place: the
// refused page says why until that run ends.
#pragma once

#include <vector>

#include "plugin/plug_context.h"

// What the refused page's window says meanwhile.
#define PLUG_REFUSED_TEXT "Another page is running the game. Close it to play here."

// A start of ctx that the single-instance rule refused: unless ctx holds the
// place itself, it shows PLUG_REFUSED_TEXT until the run that holds the place
// ends. Takes globalmutex.
void Plug_NoteRefusal(pluginctx_t *ctx);
// Whether ctx shows PLUG_REFUSED_TEXT now (any thread).
int Plug_ShowsRefusal(const pluginctx_t *ctx);
// Under globalmutex, by whoever frees the place (clears activecontext): the
// contexts that waited for it, which show the text no more. Plug_TellRefused,
// called with no lock held, tells their front ends; it must be called with
// what Plug_TakeRefused gave, even when that is empty.
std::vector<pluginctx_t *> Plug_TakeRefused(void);
void Plug_TellRefused(const std::vector<pluginctx_t *> &taken);
// Under globalmutex: ctx starts a run of its own and waits no more.
void Plug_ForgetRefusal(pluginctx_t *ctx);
// With no lock held, as ctx is destroyed: ctx waits no more, and once this
// returns no tell reaches it.
void Plug_LeaveRefusals(pluginctx_t *ctx);
