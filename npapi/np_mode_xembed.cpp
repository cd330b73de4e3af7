// The XEmbed mode: the browser offers XEmbed (GTK builds of Gecko-family
// browsers, GTK3 ones only that way) and hands over the window of a socket.
// The plug-in makes a client window inside the socket on an X connection of
// its own, announces it with _XEMBED_INFO, follows the socket's size and the
// embedder's focus messages, and tells the engine the client window.
//
// The client window lives on the plug-in's own connection (np_xconn.cpp),
// whose events reach Handle on the main thread; the browser's own
// connection is not used here at all.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npapi/np_mode.h"
#include "npapi/np_xconn.h"
#include "npapi/np_xpresent.h"

namespace {

// XEmbed messages and flags.
constexpr long kEmbeddedNotify = 0;
constexpr long kWindowActivate = 1;
constexpr long kWindowDeactivate = 2;
constexpr long kRequestFocus = 3;
constexpr long kFocusIn = 4;
constexpr long kFocusOut = 5;
constexpr unsigned long kXembedMapped = 1;

// Events on the client window: exposure, a press to start, the embedder's
// resizes and the keys it forwards while the client has the focus.
constexpr long kClientEvents = ExposureMask | ButtonPressMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask;

struct Embedded {
    Window socket = 0;
    Window client = 0;
    Window embedder = 0;  // from EMBEDDED_NOTIFY; the socket until then
    int focused = 0;      // between FOCUS_IN and FOCUS_OUT
    int deactivated = 0;  // between WINDOW_DEACTIVATE and WINDOW_ACTIVATE
    int hadkeys = 0;      // the game had the keyboard when the window was deactivated
    npkivxsurface_t surface = {};  // the placeholder in the client window
};

// What this mode alone asks of libX11, bound with the mode's first choice:
// where the pointer is, for the keys it forwards, and where the X focus is.
// Without them keys go on as the embedder sent them.
struct {
    Bool (*XQueryPointer)(Display *, Window, Window *, Window *, int *, int *, int *, int *, unsigned *);
    int (*XGetInputFocus)(Display *, Window *, int *);
} xq;
libsymbol_t xqfuncs[] = {{reinterpret_cast<void **>(&xq.XQueryPointer), "XQueryPointer"},
                         {reinterpret_cast<void **>(&xq.XGetInputFocus), "XGetInputFocus"},
                         {nullptr, nullptr}};
int xqbound;  // 1 bound, -1 not to be had

bool BindQueries()
{
    if (!xqbound)
        xqbound = NPKIV_LoadXLibrary(npkiv_x11names, xqfuncs) ? 1 : -1;
    if (xqbound < 0)
        xq.XQueryPointer = nullptr, xq.XGetInputFocus = nullptr;
    return xqbound > 0;
}

// The connection this mode's instances share while any is embedded, and
// the XEmbed atoms, interned on it.
Display *display;
Atom xembed, xembedinfo;

Embedded *EmbeddedOf(const npkivinstance_t *inst)
{
    return static_cast<Embedded *>(inst->modedata);
}

npkivinstance_t *InstanceOfClient(Window window)
{
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next) {
        Embedded *e = inst->mode == &npkiv_mode_xembed ? EmbeddedOf(inst) : nullptr;
        if (e && e->client == window)
            return inst;
    }
    return nullptr;
}

void Show(npkivinstance_t *inst, Embedded *e)
{
    NPKIV_XSurfaceShow(&e->surface, inst->ctx, e->client, inst->width, inst->height, 0);
}

void SendXembed(Window to, long message, long detail, long data1, long data2)
{
    XEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = xembed;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = message;
    ev.xclient.data.l[2] = detail;
    ev.xclient.data.l[3] = data1;
    ev.xclient.data.l[4] = data2;
    x.XSendEvent(display, to, False, NoEventMask, &ev);
}

// Whether the X input focus lies in the client window or below it (the
// engine takes it itself on a click into the game).
bool FocusInside(const Embedded *e)
{
    Window focus = 0;
    int revert = 0;
    if (!BindQueries())
        return false;
    xq.XGetInputFocus(display, &focus, &revert);
    for (int depth = 0; focus && focus != PointerRoot && depth < 64; depth++) {
        if (focus == e->client)
            return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!x.XQueryTree(display, focus, &root, &parent, &children, &count))
            return false;
        if (children)
            x.XFree(children);
        if (focus == root)
            return false;
        focus = parent;
    }
    return false;
}

// A key the embedder forwards to the client goes on to the engine's window
// inside it: the topmost child, which the engine made. An embedder sends it
// with the pointer's place zeroed, which games that read it take for a key
// outside their window: the place is filled in from the pointer, relative to
// the engine's window and the root, with same_screen as the pointer lies.
// The time, the state and the key stay the embedder's.
void ForwardKey(const Embedded *e, XEvent *ev)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!x.XQueryTree(display, e->client, &root, &parent, &children, &count))
        return;
    if (count > 0) {
        XEvent key = *ev;
        key.xkey.window = children[count - 1];
        key.xkey.subwindow = None;
        Window pointerroot = 0, child = 0;
        int rootx = 0, rooty = 0, winx = 0, winy = 0;
        unsigned mask = 0;
        if (!BindQueries()) {
            // as the embedder sent it
        } else if (xq.XQueryPointer(display, key.xkey.window, &pointerroot, &child, &rootx, &rooty, &winx, &winy,
                                    &mask)) {
            key.xkey.root = pointerroot;
            key.xkey.same_screen = True;
            key.xkey.x = winx;
            key.xkey.y = winy;
            key.xkey.x_root = rootx;
            key.xkey.y_root = rooty;
        } else {
            // The pointer is on another screen: only its place on that root.
            key.xkey.root = pointerroot ? pointerroot : root;
            key.xkey.same_screen = False;
            key.xkey.x = key.xkey.y = 0;
            key.xkey.x_root = rootx;
            key.xkey.y_root = rooty;
        }
        x.XSendEvent(display, key.xkey.window, False, ev->type == KeyPress ? KeyPressMask : KeyReleaseMask,
                     &key);
    }
    if (children)
        x.XFree(children);
}

// The embedder's focus messages. The browser's window deactivated while the
// game had the keyboard (the embedder's focus, or the X focus the engine
// took itself): once it is activated again the game asks for the keyboard
// back, unless the embedder gave it already.
void HandleFocus(Embedded *e, long message)
{
    switch (message) {
    case kFocusIn:
        e->focused = 1;
        break;
    case kFocusOut:
        e->focused = 0;
        break;
    case kWindowDeactivate:
        if (!e->deactivated)
            e->hadkeys = e->focused || FocusInside(e);
        e->deactivated = 1;
        break;
    case kWindowActivate:
        if (e->deactivated && e->hadkeys && !e->focused)
            SendXembed(e->embedder, kRequestFocus, 0, 0, 0);
        e->deactivated = 0;
        e->hadkeys = 0;
        break;
    default:
        break;
    }
}

void Handle(XEvent *ev)
{
    npkivinstance_t *inst = InstanceOfClient(ev->xany.window);
    if (!inst)
        return;
    Embedded *e = EmbeddedOf(inst);
    switch (ev->type) {
    case Expose:
        if (ev->xexpose.count == 0)
            Show(inst, e);
        break;
    case ButtonPress:
        if (ev->xbutton.button != 1)
            break;
        // The keyboard comes with the click, as into any other widget.
        if (!e->focused)
            SendXembed(e->embedder, kRequestFocus, 0, 0, 0);
        NPKIV_Click(inst->ctx);
        break;
    case ConfigureNotify: {
        int width = ev->xconfigure.width, height = ev->xconfigure.height;
        if (width == inst->width && height == inst->height)
            break;
        inst->width = width;
        inst->height = height;
        Plug_ApiChangeTarget(inst->ctx, {e->client}, 0, 0, width, height);
        Show(inst, e);
        break;
    }
    case DestroyNotify:
        if (ev->xdestroywindow.window == e->client)
            e->client = 0;  // gone with the socket
        break;
    case ClientMessage:
        if (ev->xclient.message_type != xembed)
            break;
        if (ev->xclient.data.l[1] == kEmbeddedNotify && ev->xclient.data.l[3])
            e->embedder = static_cast<Window>(ev->xclient.data.l[3]);
        else
            HandleFocus(e, ev->xclient.data.l[1]);
        break;
    case KeyPress:
    case KeyRelease:
        if (e->focused)
            ForwardKey(e, ev);
        break;
    default:
        break;
    }
}

// An instance other than the given one with a client window, or null.
npkivinstance_t *AnyEmbedded(const npkivinstance_t *except)
{
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next)
        if (inst != except && inst->mode == &npkiv_mode_xembed && inst->modedata)
            return inst;
    return nullptr;
}

// The plug-in's connection, joined for the instance; the atoms on it.
bool Connect(const npkivinstance_t *inst, Display *browserdisplay)
{
    Display *joined = NPKIV_XConnJoin(inst, browserdisplay, Handle);
    if (!joined)
        return false;
    display = joined;
    xembed = x.XInternAtom(display, "_XEMBED", False);
    xembedinfo = x.XInternAtom(display, "_XEMBED_INFO", False);
    return true;
}

// The connection stays open while another instance of this mode uses it.
void Disconnect(const npkivinstance_t *inst)
{
    NPKIV_XConnLeave(inst);
    if (!AnyEmbedded(inst))
        display = nullptr;
}

int Begin(npkivinstance_t *inst)
{
    if (!x.embedding || !inst->asynccall)
        return 0;
    if (NPKIV_BrowserToolkit(inst->instance) != NPNVGtk2)
        return 0;  // GTK builds host X11 windows; XEmbed elsewhere is not ours to guess
    return NPKIV_BrowserAnswersTrue(inst->instance, NPNVSupportsXEmbedBool);
}

plugtarget_t Hook(npkivinstance_t *inst, const NPWindow *window)
{
    auto *wsinfo = static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
    Window socket = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));
    Embedded *e = EmbeddedOf(inst);
    unsigned width = window->width ? window->width : 1, height = window->height ? window->height : 1;
    if (e && e->client && (socket == 0 || socket == e->socket)) {
        // The same socket: its new size.
        if (static_cast<int>(width) != inst->width || static_cast<int>(height) != inst->height) {
            inst->width = static_cast<int>(width);
            inst->height = static_cast<int>(height);
            XErrorHandler previous = NPKIV_TrapXErrors(display);
            x.XResizeWindow(display, e->client, width, height);
            NPKIV_UntrapXErrors(display, previous, "resizing");
        }
        NPKIV_XConnDrain();
        return {e->client};
    }
    if (!socket)
        return {0};
    // Another socket, or the old client went with its socket: the old one
    // goes first (which closes the connection when it was the last).
    if (e)
        npkiv_mode_xembed.unhook(inst);
    e = new (std::nothrow) Embedded;
    if (!e || !Connect(inst, wsinfo ? wsinfo->display : nullptr)) {
        delete e;
        return {0};
    }

    XErrorHandler previous = NPKIV_TrapXErrors(display);
    Window client = x.XCreateSimpleWindow(display, socket, 0, 0, width, height, 0, 0, 0);
    unsigned long info[2] = {0, kXembedMapped};  // protocol version 0, map me
    x.XSelectInput(display, client, kClientEvents);
    x.XChangeProperty(display, client, xembedinfo, xembedinfo, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(info), 2);
    // An embedder that redirects its children's mapping (GtkSocket) takes
    // this as the request it grants; a plain window is mapped at once.
    x.XMapWindow(display, client);
    if (NPKIV_UntrapXErrors(display, previous, "embedding") || !client) {
        delete e;
        Disconnect(inst);
        return {0};
    }
    e->socket = e->embedder = socket;
    e->client = client;
    inst->modedata = e;
    NPKIV_XSurfaceSetVisual(&e->surface, display, wsinfo);
    inst->width = static_cast<int>(width);
    inst->height = static_cast<int>(height);
    NPKIV_XConnDrain();
    return {client};
}

void Unhook(npkivinstance_t *inst)
{
    Embedded *e = EmbeddedOf(inst);
    if (!e)
        return;
    // What drawing holds lives on the connection: freed before the window.
    NPKIV_XSurfaceFree(&e->surface);
    if (e->client) {
        XErrorHandler previous = NPKIV_TrapXErrors(display);
        x.XDestroyWindow(display, e->client);
        NPKIV_UntrapXErrors(display, previous, "unhooking");
    }
    inst->modedata = nullptr;
    delete e;
    Disconnect(inst);
}

void Paint(npkivinstance_t *inst)
{
    Embedded *e = EmbeddedOf(inst);
    if (!e || !e->client)
        return;
    Show(inst, e);
    NPKIV_XConnDrain();
}

// Asked only when the browser offers XEmbed, which this mode took. An NPBool
// is one byte, and some browsers pass a wider integer: the rest stays as it
// was.
NPError GetValue(npkivinstance_t * /*inst*/, NPPVariable variable, void *value)
{
    if (variable != NPPVpluginNeedsXEmbed)
        return NPERR_INVALID_PARAM;
    *static_cast<NPBool *>(value) = 1;
    return NPERR_NO_ERROR;
}

}  // namespace

const npkivmode_t npkiv_mode_xembed = {
    "XEmbed", Begin, Hook, Unhook, Paint,
    nullptr,  // chosen only with NPN_PluginThreadAsyncCall
    nullptr,  // events come on the plug-in's own connection
    GetValue,
};
