// The hook-up to the X window the browser gives each instance: a left click
// in it starts the instance's engine.
#include "npapi/np_xwindow.h"

#include <cstdint>

#include "npapi/np_front.h"
#include "sys/con_log.h"
#include "sys/sys_library.h"

npkivx_t x;

#define NPKIV_X_ROW(ret, name, params) {reinterpret_cast<void **>(&x.name), #name},
static libsymbol_t x11_funcs[] = {NPKIV_X11_FUNCS(NPKIV_X_ROW) NPKIV_X11_EXTRA_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
static libsymbol_t xt_funcs[] = {NPKIV_XT_FUNCS(NPKIV_X_ROW) NPKIV_XT_EXTRA_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};

// The development name first, then the runtime soname that a machine without
// the -dev packages has.
static void *x_loadlib(const char *devname, const char *soname, libsymbol_t *funcs)
{
    void *lib = Sys_LoadLibrary(devname, funcs);
    if (!lib)
        lib = Sys_LoadLibrary(soname, funcs);
    return lib;
}

// A library already bound is kept; one that failed is tried again next time.
int x_initlibs(void)
{
    if (!x.xtlib) {
        x.xtlib = x_loadlib("libXt", "libXt.so.6", xt_funcs);
        if (!x.xtlib) {
            Con_Printf("Please install the appropriate libXt for your browser's cpu archetecture\n");
            return 0;
        }
    }
    if (!x.x11lib) {
        x.x11lib = x_loadlib("libX11", "libX11.so.6", x11_funcs);
        if (!x.x11lib) {
            Con_Printf("Please install the appropriate libX11 for your browser's cpu archetecture\n");
            return 0;
        }
    }
    return 1;
}

// Errors raised by the hook-up's requests (a window that went away, input
// another client already selected) are caught here instead of reaching the
// browser's handler, which may end the process.
static int x_trappederror;

static int x_traphandler(Display * /*display*/, XErrorEvent *event)
{
    x_trappederror = event->error_code;
    return 0;
}

static XErrorHandler x_traperrors(Display *display)
{
    x.XSync(display, False);  // errors of earlier requests stay the browser's
    x_trappederror = 0;
    return x.XSetErrorHandler(x_traphandler);
}

static void x_untraperrors(Display *display, XErrorHandler previous)
{
    x.XSync(display, False);
    x.XSetErrorHandler(previous);
    if (x_trappederror)
        Con_Printf("X error %d while hooking up the plug-in window\n", x_trappederror);
}

static int x_bound(void)
{
    return x.xtlib && x.x11lib;
}

void NPKIV_HookWindow(npkivinstance_t *inst, const NPWindow *window)
{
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
    x_untraperrors(display, previous);

    inst->display = display;
    inst->window = xwindow;
    inst->widget = widget;
}

void NPKIV_UnhookWindow(npkivinstance_t *inst)
{
    if (!inst->widget || !x_bound())
        return;
    // The widget may have been destroyed since; only one that Xt still maps
    // the window to is touched.
    Widget widget = x.XtWindowToWidget(inst->display, inst->window);
    if (widget == static_cast<Widget>(inst->widget)) {
        XErrorHandler previous = x_traperrors(inst->display);
        x.XtRemoveEventHandler(widget, NPKIV_HANDLER_EVENTS, False, myxteventcallback, inst->ctx);
        x_untraperrors(inst->display, previous);
    }
    inst->widget = nullptr;
    inst->display = nullptr;
    inst->window = 0;
}

void myxteventcallback(Widget /*widget*/, XtPointer clientdata, XEvent *event, Boolean * /*continuedispatch*/)
{
    if (!event || event->type != ButtonPress || event->xbutton.button != 1)
        return;
    auto *ctx = static_cast<pluginctx_t *>(clientdata);
    if (!NPKIV_IsLiveContext(ctx))
        return;
    // Refused: another instance holds the single-instance engine; ask it to
    // quit, so that the next click here starts this one.
    if (!Plug_StartContext(ctx))
        Plug_StopContext(nullptr, 0);
}
