// The run-time bound X functions of the window hook-up. libX11 and libXt are
// not linked: NP_Initialize loads them, so that the shared object has no
// dependency a browser's loader must resolve.
#pragma once

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

#include "sys/sys_library.h"

// One line per function: its result, name and parameters. The record, its
// fields and the binding tables are all made from these lists.
#define NPKIV_X11_FUNCS(F) F(int, XSelectInput, (Display *, Window, long))
#define NPKIV_XT_FUNCS(F)                                   \
    F(Widget, XtWindowToWidget, (Display *, Window))        \
    F(void, XtAddEventHandler, (Widget, EventMask, Boolean, XtEventHandler, XtPointer))
// Used to undo the hook-up and to trap the errors a vanished window raises.
#define NPKIV_XT_EXTRA_FUNCS(F) F(void, XtRemoveEventHandler, (Widget, EventMask, Boolean, XtEventHandler, XtPointer))
#define NPKIV_X11_EXTRA_FUNCS(F)                            \
    F(int, XSync, (Display *, Bool))                        \
    F(XErrorHandler, XSetErrorHandler, (XErrorHandler))

// Drawing in the window while no engine does, and the wake-up of the main
// thread through Xt. Bound apart from the lists above: a library without one
// of them turns drawing off and leaves the plug-in working.
#define NPKIV_X11_DRAW_FUNCS(F)                                                                         \
    F(GC, XCreateGC, (Display *, Drawable, unsigned long, XGCValues *))                                 \
    F(int, XFreeGC, (Display *, GC))                                                                    \
    F(int, XSetForeground, (Display *, GC, unsigned long))                                              \
    F(int, XFillRectangle, (Display *, Drawable, GC, int, int, unsigned int, unsigned int))             \
    F(XFontStruct *, XLoadQueryFont, (Display *, const char *))                                         \
    F(int, XFreeFont, (Display *, XFontStruct *))                                                       \
    F(int, XSetFont, (Display *, GC, Font))                                                             \
    F(int, XTextWidth, (XFontStruct *, const char *, int))                                              \
    F(int, XDrawString, (Display *, Drawable, GC, int, int, const char *, int))                         \
    F(XImage *, XCreateImage,                                                                           \
      (Display *, Visual *, unsigned int, int, int, char *, unsigned int, unsigned int, int, int))      \
    F(int, XPutImage, (Display *, Drawable, GC, XImage *, int, int, int, int, unsigned int, unsigned int)) \
    F(Pixmap, XCreatePixmap, (Display *, Drawable, unsigned int, unsigned int, unsigned int))           \
    F(int, XFreePixmap, (Display *, Pixmap))                                                            \
    F(int, XCopyArea, (Display *, Drawable, Drawable, GC, int, int, unsigned int, unsigned int, int, int))
#define NPKIV_XT_DRAW_FUNCS(F)                                                                          \
    F(EventMask, XtBuildEventMask, (Widget))                                                            \
    F(XtAppContext, XtWidgetToApplicationContext, (Widget))                                             \
    F(XtInputId, XtAppAddInput, (XtAppContext, int, XtPointer, XtInputCallbackProc, XtPointer))         \
    F(void, XtRemoveInput, (XtInputId))

// A connection of the plug-in's own, the window it embeds into a socket, and
// the XEmbed messages (np_mode_xembed.cpp); the windowless mode's window
// inside the browser's top-level (np_mode_windowless.cpp). Bound apart: a
// library without one of them leaves these modes off and the Xt mode on.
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
    void *xtlib;
    NPKIV_X11_FUNCS(NPKIV_X_FIELD)
    NPKIV_XT_FUNCS(NPKIV_X_FIELD)
    NPKIV_XT_EXTRA_FUNCS(NPKIV_X_FIELD)
    NPKIV_X11_EXTRA_FUNCS(NPKIV_X_FIELD)
    int drawing;  // the drawing functions below are all bound
    NPKIV_X11_DRAW_FUNCS(NPKIV_X_FIELD)
    NPKIV_XT_DRAW_FUNCS(NPKIV_X_FIELD)
    int embedding;  // the functions below are all bound
    NPKIV_X11_EMBED_FUNCS(NPKIV_X_FIELD)
} npkivx_t;

// All null until x_initlibs has bound them.
extern npkivx_t x;

// Input selected on the instance's window: KeyPress, KeyRelease, ButtonPress,
// ButtonRelease, EnterWindow and PointerMotion.
#define NPKIV_WINDOW_EVENTS 0x5fL
// Events the Xt handler is registered for: ButtonPress, ButtonRelease and
// PointerMotion.
#define NPKIV_HANDLER_EVENTS 0x4cL

void myxteventcallback(Widget widget, XtPointer clientdata, XEvent *event, Boolean *continuedispatch);

// The drawing functions' binding tables, ending with a null row.
extern libsymbol_t x11_drawfuncs[];
extern libsymbol_t xt_drawfuncs[];
// Binds them once libX11 and libXt are bound; 1 when drawing is on. A missing
// function leaves every drawing slot null and drawing off.
int x_initdrawing(void);

// Binds the embedding functions once libX11 is bound; 1 when they are.
int x_initembedding(void);

// X errors of a group of requests are caught instead of reaching the
// browser's handler, which may end the process (main thread only).
XErrorHandler x_traperrors(Display *display);
// Ends the group; returns the first error code caught, 0 for none.
int x_untraperrors(Display *display, XErrorHandler previous, const char *what);
