// The composed path of the windowless mode, where the X server offers
// Composite and Damage.
//
// The engine draws into a window of the plug-in's, a child of the browser's
// top-level that is redirected off screen (manual redirection: nothing shows
// it unless copied). Each exposure the browser hands the plug-in copies the
// window's picture into the drawable, clipped to the exposed area, so other
// tabs, background tabs, frames, zoom, scrolling and the browser's popups
// treat it as any picture of the page. Damage reports each new frame, which
// asks the browser for one exposure; the report is re-armed as the picture
// is copied, and a frame that comes while an exposure is asked for waits
// for it, so repaints follow the engine's frames and never outpace the
// browser's own painting.
//
// Input. The window keeps an empty input shape: the pointer goes to the
// browser, which hands its events to the plug-in, and they are passed on to
// the engine's window with XSendEvent in its own coordinates (the element's).
// The keyboard is real input: a click into the running engine gives its
// window the X focus, so keys go to the game and never to the browser's own
// shortcuts; when the page takes the focus back (the browser's FocusOut with
// the X focus still ours) it goes to the top-level again. When the user
// leaves the browser window and comes back while the game had the keyboard,
// the top-level's FocusIn gives it to the game again.
//
// Place and grabs. The window sits in the top-level at the element's place
// as the last press told it (its root coordinates less its element
// coordinates). A game that grabs the pointer (mouse look) grabs it on its
// window, which is mapped and viewable: grabbed events then come to the
// engine from the X server directly in the window's coordinates, and a
// pointer warped to the window's centre lands on the screen where the
// element is.
#include "npapi/np_compose.h"

#include <cstdlib>

#include "npapi/np_xcompose.h"
#include "sys/con_log.h"

struct npkivcompose_s {
    uint64_t serial;  // the instance, for the browser calls damage makes
    Display *display;
    Window toplevel;
    Window window;
    npkivdamage_t damage;
    GC gc;
    Pixmap pixmap;  // names the window's picture at pixmapw x pixmaph
    int pixmapw, pixmaph;
    int width, height;
    int framed;    // the engine has drawn: there is a picture to copy
    int asked;     // an exposure is asked for and has not come
    int again;     // a frame came while one was asked for
    int keyboard;  // the game has the keyboard
    npkivcompose_t *next;
};

namespace {

npkivcompose_t *composes;  // main thread only
Display *offereddisplay;   // the connection last asked, and its answer
int offered = 0, damagebase = 0;

constexpr int kShapeInput = 2;
constexpr int kRedirectManual = 1;
constexpr int kDamageNonEmpty = 3;

// The engine's own window inside ours (the topmost child), or ours.
Window EngineWindow(const npkivcompose_t *c)
{
    Window root = 0, parent = 0, *children = nullptr, found = c->window;
    unsigned count = 0;
    if (x.XQueryTree(c->display, c->window, &root, &parent, &children, &count) && children) {
        if (count)
            found = children[count - 1];
        x.XFree(children);
    }
    return found;
}

void AskExposure(npkivcompose_t *c)
{
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(c->serial);
    if (!inst || !NPKIV_HAS_BROWSERFUNC(invalidaterect) || c->width <= 0 || c->height <= 0)
        return;
    NPRect all = {0, 0, static_cast<uint16_t>(c->height), static_cast<uint16_t>(c->width)};
    c->asked = 1;
    browserfuncs->invalidaterect(inst->instance, &all);
}

// Damage reports once when the window's damage turns non-empty; it is
// emptied as the picture is copied, so drawing that comes in several
// requests (a large XPutImage is split) still asks for one exposure.
void Damaged(npkivcompose_t *c)
{
    c->framed = 1;
    if (c->asked)
        c->again = 1;
    else
        AskExposure(c);
}

void FocusBack(npkivcompose_t *c, const XFocusChangeEvent *ev)
{
    if (!c->keyboard || ev->detail == NotifyInferior || ev->detail == NotifyPointer)
        return;
    x.XSync(c->display, False);
    xcompose.XSetInputFocus(c->display, EngineWindow(c), RevertToParent, CurrentTime);
}

}  // namespace

int NPKIV_ComposeOffered(Display *display)
{
    if (display != offereddisplay) {
        offereddisplay = display;
        offered = x.drawing && NPKIV_XComposeOffered(display, &damagebase);
        if (!offered)
            Con_Printf("The X server lacks Composite or Damage: the engine gets a window over the page\n");
    }
    return offered;
}

npkivcompose_t *NPKIV_ComposeCreate(const npkivinstance_t *inst, Display *display, Window toplevel, int width,
                                    int height)
{
    auto *c = static_cast<npkivcompose_t *>(calloc(1, sizeof(npkivcompose_t)));
    if (!c)
        return nullptr;
    c->serial = inst->serial;
    c->display = display;
    c->toplevel = toplevel;
    c->width = width > 0 ? width : 1;
    c->height = height > 0 ? height : 1;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    c->window = x.XCreateSimpleWindow(display, toplevel, 0, 0, static_cast<unsigned>(c->width),
                                      static_cast<unsigned>(c->height), 0, 0, 0);
    if (c->window) {
        xcompose.XCompositeRedirectWindow(display, c->window, kRedirectManual);
        npkivregion_t none = xcompose.XFixesCreateRegion(display, nullptr, 0);
        xcompose.XFixesSetWindowShapeRegion(display, c->window, kShapeInput, 0, 0, none);
        xcompose.XFixesDestroyRegion(display, none);
        c->damage = xcompose.XDamageCreate(display, c->window, kDamageNonEmpty);
        c->gc = x.XCreateGC(display, c->window, 0, nullptr);
        x.XSelectInput(display, toplevel, FocusChangeMask);
        x.XMapWindow(display, c->window);
    }
    x.XSync(display, False);
    if (NPKIV_UntrapXErrors(display, previous, "composing") || !c->window) {
        NPKIV_ComposeDestroy(c);
        return nullptr;
    }
    c->next = composes;
    composes = c;
    return c;
}

void NPKIV_ComposeDestroy(npkivcompose_t *c)
{
    if (!c)
        return;
    for (npkivcompose_t **at = &composes; *at; at = &(*at)->next)
        if (*at == c) {
            *at = c->next;
            break;
        }
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    if (c->keyboard)
        xcompose.XSetInputFocus(c->display, c->toplevel, RevertToParent, CurrentTime);
    if (c->pixmap)
        xcompose.XFreePixmap(c->display, c->pixmap);
    if (c->damage)
        xcompose.XDamageDestroy(c->display, c->damage);
    if (c->gc)
        x.XFreeGC(c->display, c->gc);
    if (c->window)
        x.XDestroyWindow(c->display, c->window);
    x.XSync(c->display, False);
    NPKIV_UntrapXErrors(c->display, previous, "ending the composing of");
    free(c);
}

Window NPKIV_ComposeWindow(const npkivcompose_t *c)
{
    return c->window;
}

void NPKIV_ComposeResize(npkivcompose_t *c, int width, int height)
{
    if (width <= 0 || height <= 0 || (width == c->width && height == c->height))
        return;
    c->width = width;
    c->height = height;
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    x.XResizeWindow(c->display, c->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    NPKIV_UntrapXErrors(c->display, previous, "resizing");
}

int NPKIV_ComposeCopy(npkivcompose_t *c, Drawable drawable, int ex, int ey, int ew, int eh, int show)
{
    // Any exposure answers the one asked for: one that shows the
    // placeholder (no run yet) must not leave later frames unasked, and
    // drawing from now on reports again.
    c->asked = 0;
    XErrorHandler trap = NPKIV_TrapXErrors(c->display);
    xcompose.XDamageSubtract(c->display, c->damage, 0, 0);
    NPKIV_UntrapXErrors(c->display, trap, "re-arming the reports of");
    if (!show || !c->framed) {
        if (c->again) {
            c->again = 0;
            AskExposure(c);
        }
        return 0;
    }
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    // A pixmap names the picture at the size it had: named again after a resize.
    if (c->pixmap && (c->pixmapw != c->width || c->pixmaph != c->height)) {
        xcompose.XFreePixmap(c->display, c->pixmap);
        c->pixmap = 0;
    }
    if (!c->pixmap) {
        c->pixmap = xcompose.XCompositeNameWindowPixmap(c->display, c->window);
        c->pixmapw = c->width;
        c->pixmaph = c->height;
    }
    int x0 = ex < 0 ? 0 : ex, y0 = ey < 0 ? 0 : ey;
    int x1 = ex + ew > c->width ? c->width : ex + ew, y1 = ey + eh > c->height ? c->height : ey + eh;
    if (x1 > x0 && y1 > y0)
        xcompose.XCopyArea(c->display, c->pixmap, drawable, c->gc, x0, y0, static_cast<unsigned>(x1 - x0),
                           static_cast<unsigned>(y1 - y0), x0, y0);
    // Drawn before the browser copies the drawable to the page.
    x.XSync(c->display, False);
    int failed = NPKIV_UntrapXErrors(c->display, previous, "copying the engine's picture into");
    if (failed && c->pixmap) {
        previous = NPKIV_TrapXErrors(c->display);
        xcompose.XFreePixmap(c->display, c->pixmap);
        NPKIV_UntrapXErrors(c->display, previous, "freeing");
        c->pixmap = 0;
    }
    if (c->again) {
        c->again = 0;
        AskExposure(c);
    }
    return !failed;
}

void NPKIV_ComposeLearn(npkivcompose_t *c, const XButtonEvent *press)
{
    int x0 = 0, y0 = 0;
    Window child = 0;
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    x.XTranslateCoordinates(c->display, c->toplevel, DefaultRootWindow(c->display), 0, 0, &x0, &y0, &child);
    x.XMoveResizeWindow(c->display, c->window, press->x_root - press->x - x0, press->y_root - press->y - y0,
                        static_cast<unsigned>(c->width), static_cast<unsigned>(c->height));
    NPKIV_UntrapXErrors(c->display, previous, "placing");
}

int16_t NPKIV_ComposeInput(npkivcompose_t *c, XEvent *event)
{
    long mask = 0;
    switch (event->type) {
    case ButtonPress:
        mask = ButtonPressMask;
        break;
    case ButtonRelease:
        mask = ButtonReleaseMask;
        break;
    case MotionNotify:
        mask = PointerMotionMask;
        break;
    case KeyPress:
        mask = KeyPressMask;
        break;
    case KeyRelease:
        mask = KeyReleaseMask;
        break;
    case FocusOut: {
        // The page took the focus while the X focus is still the game's:
        // the keyboard goes back to the browser. With the X focus elsewhere
        // the browser window was left, and the game keeps its claim.
        if (!c->keyboard)
            return 0;
        Window focus = 0;
        int revert = 0;
        XErrorHandler previous = NPKIV_TrapXErrors(c->display);
        xcompose.XGetInputFocus(c->display, &focus, &revert);
        if (focus == EngineWindow(c) || focus == c->window) {
            xcompose.XSetInputFocus(c->display, c->toplevel, RevertToParent, CurrentTime);
            c->keyboard = 0;
        }
        NPKIV_UntrapXErrors(c->display, previous, "handing the keyboard back from");
        return 1;
    }
    default:
        return 0;
    }
    Window target = EngineWindow(c);
    XEvent ev = *event;
    ev.xany.display = c->display;
    ev.xany.window = target;
    ev.xany.send_event = True;
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    if (event->type == ButtonPress || event->type == ButtonRelease || event->type == MotionNotify) {
        // The element's coordinates are the engine window's.
        ev.xbutton.subwindow = 0;
        if (event->type == ButtonPress) {
            NPKIV_ComposeLearn(c, &event->xbutton);
            xcompose.XSetInputFocus(c->display, target, RevertToParent, CurrentTime);
            c->keyboard = 1;
        }
    } else {
        ev.xkey.subwindow = 0;
    }
    x.XSendEvent(c->display, target, False, mask, &ev);
    x.XFlush(c->display);
    NPKIV_UntrapXErrors(c->display, previous, "passing input to");
    return 1;
}

void NPKIV_ComposeXEvent(XEvent *event)
{
    for (npkivcompose_t *c = composes; c; c = c->next) {
        if (offered && event->type == damagebase && event->xany.window == c->window) {
            Damaged(c);
            return;
        }
        if (event->type == FocusIn && event->xfocus.window == c->toplevel)
            FocusBack(c, &event->xfocus);
    }
}
