// The Xt mode: a browser that runs Xt on its display (GTK2 builds of
// Gecko-family browsers, whose GtkXtBin is an Xt widget) hands each instance
// the window of an Xt widget and dispatches its events through Xt, so the
// hook-up registers Xt handlers on the widget: a left click starts the
// engine, exposure repaints the placeholder. libXt is bound when the mode is
// first taken; a browser that does not run Xt is never given it (libXt,
// asked about a display it never initialised, ends the process), and
// without libXt the mode is refused and the plain window mode takes the
// instance.
//
// A browser without NPN_PluginThreadAsyncCall is woken through a self-pipe
// that Xt watches on the widget's application context (XtAppAddInput): a
// status change on any thread writes a byte, and the input callback serves
// every marked instance on the main thread. The pipe is made at the first
// hook-up that needs it and closed with the last instance in this mode, so
// that Xt keeps no callback into a library that may be unloaded. Its
// descriptors are under the instance lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "npapi/np_mode.h"
#include "npapi/np_xpresent.h"
#include "npapi/np_xt.h"
#include "sys/con_log.h"

npkivxt_t xt;
const char *npkiv_xtnames[] = {"libXt", "libXt.so.6", nullptr};

int NPKIV_BindXt(void)
{
#define NPKIV_XT_ROW(ret, name, params) {reinterpret_cast<void **>(&xt.name), #name},
    static libsymbol_t funcs[] = {NPKIV_XT_FUNCS(NPKIV_XT_ROW){nullptr, nullptr}};
#undef NPKIV_XT_ROW
    if (!xt.lib)
        xt.lib = NPKIV_LoadXLibrary(npkiv_xtnames, funcs);
    return xt.lib != nullptr;
}

namespace {

// What the mode keeps of an instance.
struct XtHookup {
    Display *display = nullptr;  // where the handlers are registered, or null
    Window window = 0;
    Widget widget = nullptr;
    npkivxsurface_t surface = {};  // the placeholder in the window
};

XtHookup *HookupOf(const npkivinstance_t *inst)
{
    return static_cast<XtHookup *>(inst->modedata);
}

int wakepipe[2] = {-1, -1};
XtInputId wakeinput;

void Woken(XtPointer /*clientdata*/, int * /*source*/, XtInputId * /*id*/)
{
    char drain[64];
    while (read(wakepipe[0], drain, sizeof(drain)) > 0) {
    }
    if (NPKIV_ServeMarked()) {
        NPKIV_LockInstances(1);
        NPKIV_WakeByPipe();  // the rest at the next wake-up
        NPKIV_LockInstances(0);
    }
}

void WatchDeliveries(Widget widget)
{
    if (wakepipe[0] >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    XtAppContext app = xt.XtWidgetToApplicationContext(widget);
    wakeinput = xt.XtAppAddInput(app, fds[0], reinterpret_cast<XtPointer>(XtInputReadMask), Woken, nullptr);
    NPKIV_LockInstances(1);
    wakepipe[0] = fds[0];
    wakepipe[1] = fds[1];
    NPKIV_LockInstances(0);
}

void UnwatchDeliveries()
{
    if (wakepipe[0] < 0)
        return;
    xt.XtRemoveInput(wakeinput);
    NPKIV_LockInstances(1);
    close(wakepipe[0]);
    close(wakepipe[1]);
    wakepipe[0] = wakepipe[1] = -1;
    NPKIV_LockInstances(0);
}

void Exposed(Widget /*widget*/, XtPointer clientdata, XEvent *event, Boolean * /*continuedispatch*/)
{
    // One repaint for a whole series of exposures.
    if (!event || event->type != Expose || event->xexpose.count != 0)
        return;
    npkivinstance_t *inst = NPKIV_InstanceOfContext(static_cast<pluginctx_t *>(clientdata));
    if (inst)
        inst->mode->paint(inst);
}

// The Xt hook-up is safe only in a browser that runs Xt on its display.
int BrowserHostsXt(NPP instance)
{
    if (NPKIV_BrowserToolkit(instance) == NPNVGtk2)
        return 1;
    void *appcontext = nullptr;
    return NPKIV_HAS_BROWSERFUNC(getvalue) &&
           browserfuncs->getvalue(instance, NPNVxtAppContext, &appcontext) == NPERR_NO_ERROR && appcontext;
}

int Begin(npkivinstance_t *inst)
{
    if (!BrowserHostsXt(inst->instance))
        return 0;
    if (!NPKIV_BindXt()) {
        Con_Printf("No libXt to hook up the plug-in window: it takes no clicks\n");
        return 0;
    }
    auto *h = new (std::nothrow) XtHookup;
    if (!h)
        return 0;
    inst->modedata = h;
    return 1;
}

// Lets go of the widget's handlers and of what drawing in it held.
void Release(npkivinstance_t *inst, XtHookup *h)
{
    if (!h->widget)
        return;
    // The widget may have been destroyed since; only one that Xt still maps
    // the window to is touched.
    Widget widget = xt.XtWindowToWidget(h->display, h->window);
    if (widget == h->widget) {
        XErrorHandler previous = NPKIV_TrapXErrors(h->display);
        xt.XtRemoveEventHandler(widget, NPKIV_HANDLER_EVENTS, False, NPKIV_XtPress, inst->ctx);
        if (x.drawing)
            xt.XtRemoveEventHandler(widget, ExposureMask, False, Exposed, inst->ctx);
        NPKIV_UntrapXErrors(h->display, previous, "unhooking");
    }
    NPKIV_XSurfaceFree(&h->surface);
    h->widget = nullptr;
    h->display = nullptr;
    h->window = 0;
}

void HookWindow(npkivinstance_t *inst, XtHookup *h, const NPWindow *window)
{
    Np_AssertMainThread("X window hook-up");
    auto *wsinfo = static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
    if (!wsinfo || !wsinfo->display)
        return;
    Display *display = wsinfo->display;
    Window xwindow = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));

    Widget widget = xt.XtWindowToWidget(display, xwindow);
    if (!widget)
        return;
    if (h->widget && h->widget != widget)
        Release(inst, h);  // a new window: the old widget lets go

    XErrorHandler previous = NPKIV_TrapXErrors(display);
    x.XSelectInput(display, xwindow, NPKIV_WINDOW_EVENTS);
    // Xt merges a repeated registration of the same handler and client data,
    // so every window report leaves one handler per widget.
    xt.XtAddEventHandler(widget, NPKIV_HANDLER_EVENTS, False, NPKIV_XtPress, inst->ctx);
    if (x.drawing) {
        xt.XtAddEventHandler(widget, ExposureMask, False, Exposed, inst->ctx);
        // The hook-up's own selection replaces the window's whole event mask
        // on this connection, and Xt selects again only when its handlers
        // change: put back everything Xt's handlers want besides.
        x.XSelectInput(display, xwindow, NPKIV_WINDOW_EVENTS | static_cast<long>(xt.XtBuildEventMask(widget)));
        NPKIV_XSurfaceSetVisual(&h->surface, display, wsinfo);
    }
    if (!inst->asynccall)
        WatchDeliveries(widget);
    NPKIV_UntrapXErrors(display, previous, "hooking up");

    h->display = display;
    h->window = xwindow;
    h->widget = widget;
    inst->width = static_cast<int>(window->width);
    inst->height = static_cast<int>(window->height);
}

// A report without a window (the browser taking it away) keeps the last
// one: the engine has nothing better to draw into.
plugtarget_t Hook(npkivinstance_t *inst, const NPWindow *window)
{
    if (window->window)
        HookWindow(inst, HookupOf(inst), window);
    return NPKIV_WindowTarget(window);
}

// A smaller window brings no exposure: every window report repaints too.
void Paint(npkivinstance_t *inst)
{
    XtHookup *h = HookupOf(inst);
    if (h && h->widget)
        NPKIV_XSurfaceShow(&h->surface, inst->ctx, h->window, inst->width, inst->height, 0);
}

// An instance in this mode other than the given one.
bool AnyOther(const npkivinstance_t *except)
{
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next)
        if (inst != except && inst->mode == &npkiv_mode_xt)
            return true;
    return false;
}

void Unhook(npkivinstance_t *inst)
{
    Np_AssertMainThread("X window hook-up");
    XtHookup *h = HookupOf(inst);
    if (!h)
        return;
    Release(inst, h);
    inst->modedata = nullptr;
    delete h;
    if (!AnyOther(inst))
        UnwatchDeliveries();
}

}  // namespace

void NPKIV_XtPress(Widget /*widget*/, XtPointer clientdata, XEvent *event, Boolean * /*continuedispatch*/)
{
    if (!event || event->type != ButtonPress || event->xbutton.button != 1)
        return;
    auto *ctx = static_cast<pluginctx_t *>(clientdata);
    if (NPKIV_IsLiveContext(ctx))
        NPKIV_Click(ctx);
}

int NPKIV_WakeByPipe(void)
{
    if (wakepipe[1] < 0)
        return 0;
    char byte = 1;
    // A full pipe already holds a wake-up the main thread will see.
    return write(wakepipe[1], &byte, 1) == 1 || errno == EAGAIN;
}

const npkivmode_t npkiv_mode_xt = {
    "Xt", Begin, Hook, Unhook, Paint,
    NPKIV_WakeByPipe,
    nullptr,  // events come through the Xt handlers, never NPP_HandleEvent
    NPKIV_AnswerNothing,
};
