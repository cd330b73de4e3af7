// The run-time bound X functions of the window hook-up. libX11 and libXt are
// not linked: NP_Initialize loads them, so that the shared object has no
// dependency a browser's loader must resolve.
#pragma once

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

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

#define NPKIV_X_FIELD(ret, name, params) ret(*name) params;

typedef struct {
    void *x11lib;
    void *xtlib;
    NPKIV_X11_FUNCS(NPKIV_X_FIELD)
    NPKIV_XT_FUNCS(NPKIV_X_FIELD)
    NPKIV_XT_EXTRA_FUNCS(NPKIV_X_FIELD)
    NPKIV_X11_EXTRA_FUNCS(NPKIV_X_FIELD)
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
