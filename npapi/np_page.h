// What the front end asks page script about its element, and calls queued
// for the browser's own loop. Main thread only.
#pragma once

#include "npapi/np_front.h"

// The element's rectangle in its frame's view, in CSS pixels, from page
// script (getBoundingClientRect); 0 when the page cannot tell. Never from
// inside an NPP_* operation: only from a call NPKIV_Later queued.
int NPKIV_PageElementRect(NPP npp, double *left, double *top, double *width);
// Whether the page is hidden (document.hidden), and the offset of the
// plug-in's frame in the top view through the chain of frames (each
// frameElement's rectangle and border). 1 when told, -1 when a frame on the
// way is of another origin (no frameElement), 0 when the page cannot tell.
// The same rule holds.
int NPKIV_PageFrames(NPP npp, int *hidden, double *x, double *y);
// A number page script gives for an expression, or 0 when it gives none.
// The same rule holds.
int NPKIV_PageNumber(NPP npp, const char *script, double *out);

// Hangs a listener for the event on a page object (a window or a document);
// when the page fires it, fn(inst) runs from inside page script and must run
// none itself. 1 when hung.
int NPKIV_PageListen(npkivinstance_t *inst, NPObject *target, const char *event, void (*fn)(npkivinstance_t *inst));
// The same on the page's document.
int NPKIV_PageListenDocument(npkivinstance_t *inst, const char *event, void (*fn)(npkivinstance_t *inst));
// Has the page mark the instance (pageleaving) when it goes: a listener on
// its pagehide and unload, hung once. 1 when it is hung. From a queued call
// only, like the asks above; an instance whose page is leaving is asked
// nothing more.
int NPKIV_PageWatchLeaving(npkivinstance_t *inst);

// Queues fn(inst) for the browser's loop (NPN_PluginThreadAsyncCall). The
// call names the instance by serial and does nothing when it is gone by
// then, or when its page is leaving. 0 when nothing could be queued.
int NPKIV_Later(npkivinstance_t *inst, void (*fn)(npkivinstance_t *inst));
