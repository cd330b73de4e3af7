// The XEmbed mode: the browser offers XEmbed (GTK builds of Gecko-family
// browsers, GTK3 ones only that way) and hands over the window of a socket.
// The plug-in makes a client window inside the socket on an X connection of
// its own, announces it with _XEMBED_INFO, follows the socket's size and the
// embedder's focus messages, and tells the engine the client window.
//
// Threads and X connections. The browser's toolkit dispatches no events for
// a window it did not make, so the client window's events come on the
// plug-in's connection, and Xlib is not initialised for threads (nobody may
// call XInitThreads this late). So every Xlib call on that connection is
// made on the browser's main thread; a thread "xembed" only polls the
// connection's descriptor, makes no Xlib call, and when it turns readable
// asks the main thread through NPN_PluginThreadAsyncCall to read and handle
// what has come. It then leaves the descriptor alone until the main thread
// says it has emptied Xlib's queue (a byte in the control pipe), so a
// readable descriptor costs one queued call. Every main-thread operation
// that talks to the connection empties the queue before it returns: events
// Xlib read in passing would otherwise wait for the next byte on the wire.
// The browser's own connection is not used here at all.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npapi/np_mode.h"
#include "npapi/np_paint.h"
#include "npapi/np_xwindow.h"
#include "sys/con_log.h"

namespace {

// XEmbed messages and flags.
constexpr long kEmbeddedNotify = 0;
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
};

// The plug-in's connection, shared by every instance in this mode, and the
// thread that watches it.
struct Connection {
    Display *display = nullptr;
    Atom xembed = 0, xembedinfo = 0;
    pthread_t watcher;
    int watching = 0;
    int control[2] = {-1, -1};  // 'r': the queue is empty again; 'q': stop
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int posted = 0;      // a drain is on its way to the main thread; under lock
    uint64_t serial = 0;  // the instance the next call is queued through; under lock
};
Connection conn;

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

void Drain();

void DrainCall(void * /*serial*/)
{
    Drain();
}

// The watcher: polls the connection while no drain is pending, and only
// the control pipe while one is.
void *Watch(void * /*arg*/)
{
    int fd = ConnectionNumber(conn.display);
    for (;;) {
        pthread_mutex_lock(&conn.lock);
        int posted = conn.posted;
        pthread_mutex_unlock(&conn.lock);
        pollfd fds[2] = {{conn.control[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, posted ? 1 : 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char byte = 0;
            while (read(conn.control[0], &byte, 1) == 1)
                if (byte == 'q')
                    return nullptr;
        }
        if (posted || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // Without an instance to queue the call through, the next drain the
        // main thread makes anyway (at the next hook-up) lets the watcher go on.
        pthread_mutex_lock(&conn.lock);
        uint64_t serial = conn.serial;
        conn.posted = 1;
        pthread_mutex_unlock(&conn.lock);
        if (!serial)
            continue;
        // The instance may go before the call runs; its unhook drains and
        // lets the watcher go on, whatever the browser does with the call.
        NPKIV_LockInstances(1);
        npkivinstance_t *inst = NPKIV_FindInstanceBySerial(serial);
        NPP npp = inst ? inst->instance : nullptr;
        NPKIV_LockInstances(0);
        if (npp)
            browserfuncs->pluginthreadasynccall(npp, DrainCall, nullptr);
    }
}

void SendXembed(Window to, long message, long detail, long data1, long data2)
{
    XEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = conn.xembed;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = message;
    ev.xclient.data.l[2] = detail;
    ev.xclient.data.l[3] = data1;
    ev.xclient.data.l[4] = data2;
    x.XSendEvent(conn.display, to, False, NoEventMask, &ev);
}

// A key the embedder forwards to the client goes on to the engine's window
// inside it: the topmost child, which the engine made.
void ForwardKey(const Embedded *e, XEvent *ev)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!x.XQueryTree(conn.display, e->client, &root, &parent, &children, &count))
        return;
    if (count > 0) {
        XEvent key = *ev;
        key.xkey.window = children[count - 1];
        key.xkey.subwindow = None;
        x.XSendEvent(conn.display, key.xkey.window, False, ev->type == KeyPress ? KeyPressMask : KeyReleaseMask,
                     &key);
    }
    if (children)
        x.XFree(children);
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
            NPKIV_Repaint(inst);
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
        Plug_ChangeWindow(inst->ctx, reinterpret_cast<void *>(e->client), 0, 0, width, height);
        NPKIV_Repaint(inst);
        break;
    }
    case DestroyNotify:
        if (ev->xdestroywindow.window == e->client)
            e->client = 0;  // gone with the socket
        break;
    case ClientMessage:
        if (ev->xclient.message_type != conn.xembed)
            break;
        if (ev->xclient.data.l[1] == kEmbeddedNotify && ev->xclient.data.l[3])
            e->embedder = static_cast<Window>(ev->xclient.data.l[3]);
        else if (ev->xclient.data.l[1] == kFocusIn)
            e->focused = 1;
        else if (ev->xclient.data.l[1] == kFocusOut)
            e->focused = 0;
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

// Reads and handles everything the connection holds, then lets the watcher
// look at the descriptor again. Main thread.
void Drain()
{
    if (!conn.display)
        return;
    XErrorHandler previous = x_traperrors(conn.display);
    while (x.XPending(conn.display) > 0) {
        XEvent ev;
        x.XNextEvent(conn.display, &ev);
        Handle(&ev);
    }
    x_untraperrors(conn.display, previous, "handling events of");
    pthread_mutex_lock(&conn.lock);
    int posted = conn.posted;
    conn.posted = 0;
    pthread_mutex_unlock(&conn.lock);
    if (posted) {
        char byte = 'r';
        if (write(conn.control[1], &byte, 1) != 1) {
            // a full pipe holds a resume already
        }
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

// The instance the watcher's next call goes through: any live one with a
// client window.
void PickCallInstance(const npkivinstance_t *leaving)
{
    npkivinstance_t *inst = AnyEmbedded(leaving);
    uint64_t serial = inst ? inst->serial : 0;
    pthread_mutex_lock(&conn.lock);
    conn.serial = serial;
    pthread_mutex_unlock(&conn.lock);
}

bool Connect(Display *browserdisplay)
{
    if (conn.display)
        return true;
    const char *name = browserdisplay ? DisplayString(browserdisplay) : nullptr;
    conn.display = x.XOpenDisplay(name);
    if (!conn.display) {
        Con_Printf("Cannot open a connection to the X display %s for the plug-in window\n", name ? name : "");
        return false;
    }
    fcntl(ConnectionNumber(conn.display), F_SETFD, FD_CLOEXEC);
    conn.xembed = x.XInternAtom(conn.display, "_XEMBED", False);
    conn.xembedinfo = x.XInternAtom(conn.display, "_XEMBED_INFO", False);
    if (pipe2(conn.control, O_CLOEXEC | O_NONBLOCK) == 0) {
        conn.posted = 0;
        conn.watching = pthread_create(&conn.watcher, nullptr, Watch, nullptr) == 0;
        if (conn.watching)
            pthread_setname_np(conn.watcher, "xembed");
    }
    if (!conn.watching)
        Con_Printf("No thread to watch the plug-in window: clicks in it are not seen\n");
    return true;
}

// Once no instance embeds any more: the watcher stops (it only polls, so the
// join is short) and the connection closes.
void Disconnect()
{
    if (!conn.display)
        return;
    if (conn.watching) {
        char byte = 'q';
        while (write(conn.control[1], &byte, 1) != 1 && errno == EINTR) {
        }
        pthread_join(conn.watcher, nullptr);
        conn.watching = 0;
    }
    if (conn.control[0] >= 0) {
        close(conn.control[0]);
        close(conn.control[1]);
        conn.control[0] = conn.control[1] = -1;
    }
    x.XCloseDisplay(conn.display);
    conn.display = nullptr;
    conn.posted = 0;
}

int Begin(npkivinstance_t *inst)
{
    if (!x.embedding || !inst->asynccall)
        return 0;
    if (NPKIV_BrowserToolkit(inst->instance) != NPNVGtk2)
        return 0;  // GTK builds host X11 windows; XEmbed elsewhere is not ours to guess
    return NPKIV_BrowserAnswersTrue(inst->instance, NPNVSupportsXEmbedBool);
}

void *Hook(npkivinstance_t *inst, const NPWindow *window)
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
            XErrorHandler previous = x_traperrors(conn.display);
            x.XResizeWindow(conn.display, e->client, width, height);
            x_untraperrors(conn.display, previous, "resizing");
        }
        Drain();
        return reinterpret_cast<void *>(e->client);
    }
    if (!socket)
        return nullptr;
    // Another socket, or the old client went with its socket: the old one
    // goes first (which closes the connection when it was the last).
    if (e)
        npkiv_mode_xembed.unhook(inst);
    if (!Connect(wsinfo ? wsinfo->display : nullptr))
        return nullptr;
    e = new (std::nothrow) Embedded;
    npkivpaint_t *paint = static_cast<npkivpaint_t *>(calloc(1, sizeof(npkivpaint_t)));
    if (!e || !paint) {
        delete e;
        free(paint);
        return nullptr;
    }

    Display *display = conn.display;
    int screen = DefaultScreen(display);
    XErrorHandler previous = x_traperrors(display);
    Window client = x.XCreateSimpleWindow(display, socket, 0, 0, width, height, 0, 0, 0);
    unsigned long info[2] = {0, kXembedMapped};  // protocol version 0, map me
    x.XSelectInput(display, client, kClientEvents);
    x.XChangeProperty(display, client, conn.xembedinfo, conn.xembedinfo, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(info), 2);
    // An embedder that redirects its children's mapping (GtkSocket) takes
    // this as the request it grants; a plain window is mapped at once.
    x.XMapWindow(display, client);
    if (x_untraperrors(display, previous, "embedding") || !client) {
        free(paint);
        delete e;
        if (!AnyEmbedded(inst))
            Disconnect();
        return nullptr;
    }
    e->socket = e->embedder = socket;
    e->client = client;
    inst->modedata = e;
    inst->paint = paint;
    inst->display = display;
    inst->window = client;
    inst->visual = wsinfo && wsinfo->visual ? wsinfo->visual : DefaultVisual(display, screen);
    inst->depth = wsinfo && wsinfo->depth ? wsinfo->depth : static_cast<unsigned>(DefaultDepth(display, screen));
    inst->width = static_cast<int>(width);
    inst->height = static_cast<int>(height);
    PickCallInstance(nullptr);
    Drain();
    return reinterpret_cast<void *>(client);
}

void Unhook(npkivinstance_t *inst)
{
    Embedded *e = EmbeddedOf(inst);
    if (!e)
        return;
    PickCallInstance(inst);
    // What drawing holds lives on the connection: freed before the window.
    NPKIV_UnhookPaint(inst, nullptr);
    if (e->client) {
        XErrorHandler previous = x_traperrors(conn.display);
        x.XDestroyWindow(conn.display, e->client);
        x_untraperrors(conn.display, previous, "unhooking");
    }
    inst->modedata = nullptr;
    inst->display = nullptr;
    inst->window = 0;
    delete e;
    Drain();  // a call queued through this instance may never run
    if (!AnyEmbedded(inst))
        Disconnect();
}

void Paint(npkivinstance_t *inst)
{
    if (!EmbeddedOf(inst))
        return;
    NPKIV_Repaint(inst);
    Drain();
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
