// The Xt mode: the browser hands each instance the window of an Xt widget
// (GtkXtBin in GTK2 builds of Gecko-family browsers) and dispatches its events
// through Xt, so the hook-up registers Xt handlers on the widget: a left
// click starts the engine, exposure repaints the placeholder. In a browser
// that does not run Xt the mode hooks nothing up (libXt, asked about a display
// it never initialised, ends the process): script alone starts the engine,
// which still gets the window.
#include <cstdint>

#include "npapi/np_mode.h"
#include "npapi/np_paint.h"
#include "npapi/np_xwindow.h"

static int x_bound(void)
{
    return x.xtlib && x.x11lib;
}

void NPKIV_HookWindow(npkivinstance_t *inst, const NPWindow *window)
{
    Np_AssertMainThread("X window hook-up");
    if (!inst->xthost || !x_bound())
        return;  // not an Xt browser: script alone starts and steers the engine
    auto *wsinfo = static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
    if (!wsinfo || !wsinfo->display)
        return;
    Display *display = wsinfo->display;
    Window xwindow = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));

    Widget widget = x.XtWindowToWidget(display, xwindow);
    if (!widget)
        return;
    if (inst->widget && inst->widget != widget)
        NPKIV_UnhookWindow(inst);  // a new window: the old widget lets go

    XErrorHandler previous = x_traperrors(display);
    x.XSelectInput(display, xwindow, NPKIV_WINDOW_EVENTS);
    // Xt merges a repeated registration of the same handler and client data,
    // so every window report leaves one handler per widget.
    x.XtAddEventHandler(widget, NPKIV_HANDLER_EVENTS, False, myxteventcallback, inst->ctx);
    if (x.drawing)
        NPKIV_HookPaint(inst, widget, display, xwindow, wsinfo);
    x_untraperrors(display, previous, "hooking up");

    inst->display = display;
    inst->window = xwindow;
    inst->widget = widget;
    inst->width = static_cast<int>(window->width);
    inst->height = static_cast<int>(window->height);
}

void NPKIV_UnhookWindow(npkivinstance_t *inst)
{
    Np_AssertMainThread("X window hook-up");
    if (!inst->widget || !x_bound())
        return;
    // The widget may have been destroyed since; only one that Xt still maps
    // the window to is touched.
    Widget widget = x.XtWindowToWidget(inst->display, inst->window);
    if (widget == static_cast<Widget>(inst->widget)) {
        XErrorHandler previous = x_traperrors(inst->display);
        x.XtRemoveEventHandler(widget, NPKIV_HANDLER_EVENTS, False, myxteventcallback, inst->ctx);
        x_untraperrors(inst->display, previous, "unhooking");
    }
    NPKIV_UnhookPaint(inst, widget == static_cast<Widget>(inst->widget) ? widget : nullptr);
    inst->widget = nullptr;
    inst->display = nullptr;
    inst->window = 0;
}

void myxteventcallback(Widget /*widget*/, XtPointer clientdata, XEvent *event, Boolean * /*continuedispatch*/)
{
    if (!event || event->type != ButtonPress || event->xbutton.button != 1)
        return;
    auto *ctx = static_cast<pluginctx_t *>(clientdata);
    if (NPKIV_IsLiveContext(ctx))
        NPKIV_Click(ctx);
}

namespace {

int Begin(npkivinstance_t * /*inst*/)
{
    return 1;  // what every browser offers a plug-in that asks for nothing
}

// A report without a window (the browser taking it away) keeps the last
// one: the engine has nothing better to draw into.
void *Hook(npkivinstance_t *inst, const NPWindow *window)
{
    if (!window->window)
        return nullptr;
    NPKIV_HookWindow(inst, window);
    return window->window;
}

}  // namespace

const npkivmode_t npkiv_mode_xt = {
    "Xt", Begin, Hook, NPKIV_UnhookWindow,
    NPKIV_Repaint,  // a smaller window brings no exposure: SetWindow repaints too
    NPKIV_WakeByPipe,
    nullptr,  // events come through the Xt handler, never NPP_HandleEvent
    NPKIV_AnswerNothing,
};
