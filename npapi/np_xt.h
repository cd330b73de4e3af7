// libXt, bound at run time when the Xt mode is first taken (np_mode_xt.cpp):
// the other modes need only libX11, and browsers that do not run Xt (GTK 3
// ones, QtWebKit) may have no libXt at all.
#pragma once

#include <X11/Intrinsic.h>

#include "npapi/np_xwindow.h"

// One line per function: its result, name and parameters.
#define NPKIV_XT_FUNCS(F)                                                                               \
    F(Widget, XtWindowToWidget, (Display *, Window))                                                    \
    F(void, XtAddEventHandler, (Widget, EventMask, Boolean, XtEventHandler, XtPointer))                 \
    F(void, XtRemoveEventHandler, (Widget, EventMask, Boolean, XtEventHandler, XtPointer))              \
    F(EventMask, XtBuildEventMask, (Widget))                                                            \
    F(XtAppContext, XtWidgetToApplicationContext, (Widget))                                             \
    F(XtInputId, XtAppAddInput, (XtAppContext, int, XtPointer, XtInputCallbackProc, XtPointer))         \
    F(void, XtRemoveInput, (XtInputId))

typedef struct {
    void *lib;
    NPKIV_XT_FUNCS(NPKIV_X_FIELD)
} npkivxt_t;

// All null until NPKIV_BindXt has bound them.
extern npkivxt_t xt;
// The names libXt is looked for under, in order, ending with null (tests
// point them elsewhere).
extern const char *npkiv_xtnames[];

// Binds libXt once, every function or none; 1 when bound. A library that
// could not be bound is tried again at the next call.
int NPKIV_BindXt(void);

// Input selected on the instance's window: KeyPress, KeyRelease, ButtonPress,
// ButtonRelease, EnterWindow and PointerMotion.
#define NPKIV_WINDOW_EVENTS 0x5fL
// Events the Xt handler is registered for: ButtonPress, ButtonRelease and
// PointerMotion.
#define NPKIV_HANDLER_EVENTS 0x4cL

// The Xt handler of presses on the widget; client data is the context.
void NPKIV_XtPress(Widget widget, XtPointer clientdata, XEvent *event, Boolean *continuedispatch);
