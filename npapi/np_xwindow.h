// The run-time bound functions of libX11, which every mode draws with. The X
// libraries are not linked, so that the shared object has no dependency a
// browser's loader must resolve: NP_Initialize binds libX11, the Xt mode
// libXt (np_xt.h) when it is first taken.
#pragma once

#include <X11/Xlib.h>

#include "sys/sys_library.h"

// One line per function: its result, name and parameters. The record, its
// fields and the binding tables are all made from these lists.
#define NPKIV_X11_FUNCS(F)                                  \
    F(int, XSelectInput, (Display *, Window, long))         \
    F(int, XSync, (Display *, Bool))                        \
    F(XErrorHandler, XSetErrorHandler, (XErrorHandler))

// Drawing in the window while no engine does. Bound apart from the list
// above: a library without one of them turns drawing off and leaves the
// plug-in working.
#define NPKIV_X11_DRAW_FUNCS(F)                                                                         \
    F(GC, XCreateGC, (Display *, Drawable, unsigned long, XGCValues *))                                 \
    F(int, XFreeGC, (Display *, GC))                                                                    \
    F(XImage *, XCreateImage,                                                                           \
      (Display *, Visual *, unsigned int, int, int, char *, unsigned int, unsigned int, int, int))      \
    F(int, XPutImage, (Display *, Drawable, GC, XImage *, int, int, int, int, unsigned int, unsigned int))

// A connection of the plug-in's own (np_xconn.cpp), the window it embeds into
// a socket, and the XEmbed messages (np_mode_xembed.cpp); the windowless
// mode's window inside the browser's top-level (np_mode_windowless.cpp).
// Bound apart: a library without one of them leaves these modes off and the
// others on.
#define NPKIV_X11_EMBED_FUNCS(F)                                                                        \
    F(Display *, XOpenDisplay, (const char *))                                                          \
    F(int, XCloseDisplay, (Display *))                                                                  \
    F(Window, XCreateSimpleWindow,                                                                      \
      (Display *, Window, int, int, unsigned int, unsigned int, unsigned int, unsigned long, unsigned long)) \
    F(int, XDestroyWindow, (Display *, Window))                                                         \
    F(int, XMapWindow, (Display *, Window))                                                             \
    F(int, XUnmapWindow, (Display *, Window))                                                           \
    F(int, XMoveResizeWindow, (Display *, Window, int, int, unsigned int, unsigned int))                \
    F(int, XResizeWindow, (Display *, Window, unsigned int, unsigned int))                              \
    F(Atom, XInternAtom, (Display *, const char *, Bool))                                               \
    F(int, XChangeProperty, (Display *, Window, Atom, Atom, int, int, const unsigned char *, int))       \
    F(Status, XSendEvent, (Display *, Window, Bool, long, XEvent *))                                    \
    F(int, XPending, (Display *))                                                                       \
    F(int, XEventsQueued, (Display *, int))                                                             \
    F(int, XNextEvent, (Display *, XEvent *))                                                           \
    F(int, XFlush, (Display *))                                                                         \
    F(Status, XQueryTree, (Display *, Window, Window *, Window *, Window **, unsigned int *))            \
    F(int, XFree, (void *))                                                                             \
    F(Bool, XTranslateCoordinates, (Display *, Window, Window, int, int, int *, int *, Window *))       \
    F(Status, XGetGeometry,                                                                             \
      (Display *, Drawable, Window *, int *, int *, unsigned int *, unsigned int *, unsigned int *,      \
       unsigned int *))                                                                                 \
    F(XImage *, XGetImage, (Display *, Drawable, int, int, unsigned int, unsigned int, unsigned long, int))

#define NPKIV_X_FIELD(ret, name, params) ret(*name) params;

typedef struct {
    void *x11lib;
    NPKIV_X11_FUNCS(NPKIV_X_FIELD)
    int drawing;  // the drawing functions below are all bound
    NPKIV_X11_DRAW_FUNCS(NPKIV_X_FIELD)
    int embedding;  // the functions below are all bound
    NPKIV_X11_EMBED_FUNCS(NPKIV_X_FIELD)
} npkivx_t;

// All null until NPKIV_BindX11 has bound them.
extern npkivx_t x;
// The names libX11 is looked for under, in order, ending with null.
extern const char *npkiv_x11names[];

// Binds libX11 (NP_Initialize): 1 when its core functions are bound, with
// drawing and embedding on as far as the library has their functions. A
// library already bound is kept; one that failed is tried again next time.
int NPKIV_BindX11(void);

// The drawing functions' binding table, ending with a null row.
extern libsymbol_t x11_drawfuncs[];
// Binds them once libX11 is bound; 1 when drawing is on. A missing function
// leaves every drawing slot null and drawing off.
int NPKIV_BindXDrawing(void);

// Loads a library under the first of names (ending with null) that binds
// every row of funcs; null when none does.
void *NPKIV_LoadXLibrary(const char *const *names, libsymbol_t *funcs);

// X errors of a group of requests are caught instead of reaching the
// browser's handler, which may end the process (main thread only).
XErrorHandler NPKIV_TrapXErrors(Display *display);
// Ends the group; returns the first error code caught, 0 for none.
int NPKIV_UntrapXErrors(Display *display, XErrorHandler previous, const char *what);
// The plug-in's own connection, or null once it is closed: on it a group
// starts and ends without a round trip when no request is outstanding.
void NPKIV_XTrapOwnDisplay(Display *display);
