// The windowless mode's composed path (np_compose.cpp): the engine draws into
// a window of the plug-in's that the X server keeps off screen, and its
// picture is copied into the drawable of each exposure, so that it is part
// of the page like any picture. Main thread only.
#pragma once

#include "npapi/np_front.h"
#include "npapi/np_xwindow.h"

typedef struct npkivcompose_s npkivcompose_t;

// 1 when the display offers what composing needs (Composite, Damage, XFixes
// and libX11's drawing), checked once per connection.
int NPKIV_ComposeOffered(Display *display);
// Makes the off-screen window, of the element's size, inside the browser's
// top-level; null when it cannot be made.
npkivcompose_t *NPKIV_ComposeCreate(const npkivinstance_t *inst, Display *display, Window toplevel, int width,
                                    int height);
void NPKIV_ComposeDestroy(npkivcompose_t *c);
// The window the engine is told to draw in.
Window NPKIV_ComposeWindow(const npkivcompose_t *c);
void NPKIV_ComposeResize(npkivcompose_t *c, int width, int height);
// Every exposure of the element: copies the engine's last frame into the
// exposed area of the drawable when show is set (the engine runs); 0 when
// nothing was copied (the placeholder is painted then).
int NPKIV_ComposeCopy(npkivcompose_t *c, Drawable drawable, int x, int y, int width, int height, int show);
// A press tells the element's place in the top-level: the window goes there.
void NPKIV_ComposeLearn(npkivcompose_t *c, const XButtonEvent *press);
// An input or focus event the browser handed the instance while the engine
// runs: passed on to the engine's window. 1 when taken.
int16_t NPKIV_ComposeInput(npkivcompose_t *c, XEvent *event);
// What comes on the plug-in's X connection (the handler joined with it):
// the engine's new frames and the top-level's focus.
void NPKIV_ComposeXEvent(XEvent *event);
