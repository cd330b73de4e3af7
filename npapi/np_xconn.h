// The plug-in's own X connection, shared by the modes that make windows of
// their own (XEmbed, windowless): the browser's toolkit dispatches no events
// for a window it did not make, and a browser need not hand over its
// connection (QtWebKit answers NPNVxDisplay with null in NPP_New). Every
// call here is made on the browser's main thread.
#pragma once

#include "npapi/np_front.h"
#include "npapi/np_xwindow.h"

// A mode's handler of the events that come on the connection (main thread).
typedef void (*npkivxevents_t)(XEvent *event);

// Joins an instance to the connection; the first opens it, on the browser's
// display when it names one, else on DISPLAY's. events: the mode's handler
// of what comes on the connection, or null for a mode that selects no
// events. Returns the connection, or null when it cannot be opened (the
// instance has then not joined).
Display *NPKIV_XConnJoin(const npkivinstance_t *inst, Display *browserdisplay, npkivxevents_t events);
// The instance leaves; the connection closes with the last one. Returns once
// the watcher makes no call through the instance's NPP, which the caller
// (NPP_Destroy, a new hook-up) may then let go.
void NPKIV_XConnLeave(const npkivinstance_t *inst);
// Reads and hands on everything the connection holds. A main-thread
// operation that talked to the connection ends with it: events Xlib read in
// passing would otherwise wait for the next byte on the wire.
void NPKIV_XConnDrain(void);

// Has the main thread called back once the monotonic clock reads at
// (seconds, CLOCK_MONOTONIC): the watcher asks for a drain then, which ends
// with fn(). One wake-up is kept, the earliest asked for; fn is the same
// for every caller (the composed path's pacing). Needs a mode that takes
// events, whose instance the watcher calls through.
void NPKIV_XConnWakeAt(double at, void (*fn)(void));
// The monotonic clock, in seconds.
double NPKIV_XConnNow(void);

// Tests only: when set, the watcher calls it on its own thread with the NPP
// it is about to queue a drain through, just before NPN_PluginThreadAsyncCall.
extern void (*npkiv_xconn_beforecall)(NPP npp);
