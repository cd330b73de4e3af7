// What the front end asks page script about its element, and calls queued
// for the browser's own loop. Main thread only.
#pragma once

#include "npapi/np_front.h"

// The element's rectangle in the view, from page script
// (getBoundingClientRect); 0 when the page cannot tell. Never from inside an
// NPP_* operation: only from a call NPKIV_Later queued.
int NPKIV_PageElementRect(NPP npp, double *left, double *top);
// A number page script gives for an expression, or 0 when it gives none.
// The same rule holds.
int NPKIV_PageNumber(NPP npp, const char *script, double *out);

// Has the page mark the instance (pageleaving) when it goes: a listener on
// its pagehide and unload, hung once. 1 when it is hung. From a queued call
// only, like the asks above; an instance whose page is leaving is asked
// nothing more.
int NPKIV_PageWatchLeaving(npkivinstance_t *inst);

// Queues fn(inst) for the browser's loop (NPN_PluginThreadAsyncCall). The
// call names the instance by serial and does nothing when it is gone by
// then, or when its page is leaving. 0 when nothing could be queued.
int NPKIV_Later(npkivinstance_t *inst, void (*fn)(npkivinstance_t *inst));
