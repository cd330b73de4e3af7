// The composed path of the windowless mode, where the X server offers
// Composite and Damage.
//
// The engine draws into a window of the plug-in's, a child of the browser's
// top-level that is redirected off screen (manual redirection: nothing shows
// it unless copied). Each exposure the browser hands the plug-in copies the
// window's picture into the drawable, clipped to the exposed area, so other
// tabs, background tabs, frames, zoom, scrolling and the browser's popups
// treat it as any picture of the page.
//
// Pacing. Damage reports the bounding box of what the engine drew since the
// picture was last copied, each time it grows. The browser is asked to
// expose that box alone, and the copy takes what the browser exposes, so a
// small change costs a small copy; the copy is the X server's (from the
// window's named pixmap into the browser's drawable), no pixel passes
// through the plug-in. A frame may come in several requests (Xlib splits a
// large XPutImage), so the ask waits until the reports have been quiet for
// kQuiet (at most kSettle after the first): one paint per frame. An engine
// that draws faster than the display refreshes (kRefresh, 60 Hz; its frames'
// mean spacing below kFaster of that) has its asks spaced a refresh apart:
// never more paints than the display shows. An engine at the display's
// rate is not held at all: a fixed spacing would let one late frame hold
// every later one back by as much, for as long as it runs. Reports of
// drawing the last copy already took (sent before its re-arm) are dropped.
// An exposure asked for and not yet come holds further asks back.
//
// Input. The window keeps an empty input shape: the pointer goes to the
// browser, which hands its events to the plug-in, and they are passed on to
// the engine's window with XSendEvent in its own coordinates (the element's).
// The keyboard is real input: a click into the running engine gives its
// window the X focus, so keys go to the game and never to the browser's own
// shortcuts; when the page takes the focus back (the browser's FocusOut with
// the X focus still ours) it goes to the top-level again. When the user
// leaves the browser window and comes back while the game had the keyboard,
// the top-level's FocusIn gives it to the game again (np_keyboard.cpp).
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

#include "npapi/np_keyboard.h"
#include "npapi/np_xcompose.h"
#include "npapi/np_xconn.h"
#include "sys/con_log.h"

struct npkivbox_s {
    int x0, y0, x1, y1;  // empty when x0 >= x1 or y0 >= y1
};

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
    npkivbox_s dirty;       // drawn since the last copy and not copied yet
    npkivbox_s copied;      // what the last copy took
    unsigned long rearmed;  // the request that re-armed Damage at that copy
    double firstdamage;     // when dirty began to gather
    double lastdamage;      // the last report that grew it
    double lastask;         // when an exposure was last asked for
    double framestart;      // when the last frame began
    double spacing;         // the mean time between the engine's frames
    int keyboard;  // the game has the keyboard
    npkivcompose_t *next;
};

namespace {

npkivcompose_t *composes;  // main thread only
Display *offereddisplay;   // the connection last asked, and its answer
int offered = 0, damagebase = 0;

constexpr int kShapeInput = 2;
constexpr int kRedirectManual = 1;
constexpr int kDamageBoundingBox = 2;
// Pacing, in seconds: how long the reports must be quiet before an ask, the
// longest an ask waits for that, and the display's refresh period.
constexpr double kQuiet = 0.002;
constexpr double kSettle = 0.006;
constexpr double kRefresh = 1.0 / 60;
constexpr double kFaster = 0.9;

// Damage's event, as libXdamage hands it over.
struct DamageNotify {
    int type;
    unsigned long serial;
    Bool send_event;
    Display *display;
    Drawable drawable;
    npkivdamage_t damage;
    int level;
    Bool more;
    Time timestamp;
    XRectangle area;
    XRectangle geometry;
};

bool Empty(const npkivbox_s &b)
{
    return b.x0 >= b.x1 || b.y0 >= b.y1;
}

bool Inside(const npkivbox_s &in, const npkivbox_s &out)
{
    return Empty(in) || (in.x0 >= out.x0 && in.y0 >= out.y0 && in.x1 <= out.x1 && in.y1 <= out.y1);
}

void Grow(npkivbox_s *b, const npkivbox_s &add)
{
    if (Empty(add))
        return;
    if (Empty(*b)) {
        *b = add;
        return;
    }
    b->x0 = add.x0 < b->x0 ? add.x0 : b->x0;
    b->y0 = add.y0 < b->y0 ? add.y0 : b->y0;
    b->x1 = add.x1 > b->x1 ? add.x1 : b->x1;
    b->y1 = add.y1 > b->y1 ? add.y1 : b->y1;
}

npkivbox_s Clip(const npkivbox_s &b, int width, int height)
{
    return {b.x0 < 0 ? 0 : b.x0, b.y0 < 0 ? 0 : b.y0, b.x1 > width ? width : b.x1,
            b.y1 > height ? height : b.y1};
}

void Pace(void);

// Asks for an exposure of what is dirty once the reports are quiet and a
// refresh has passed since the last ask; else has the connection call back
// when that will be.
void AskWhenDue(npkivcompose_t *c, double now)
{
    npkivbox_s box = Clip(c->dirty, c->width, c->height);
    if (c->asked || Empty(box))
        return;
    double at = c->lastdamage + kQuiet;
    if (at > c->firstdamage + kSettle)
        at = c->firstdamage + kSettle;
    if (c->spacing < kFaster * kRefresh && at < c->lastask + kRefresh)
        at = c->lastask + kRefresh;
    if (now < at) {
        NPKIV_XConnWakeAt(at, Pace);
        return;
    }
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(c->serial);
    if (!inst || !NPKIV_HAS_BROWSERFUNC(invalidaterect))
        return;
    NPRect rect = {static_cast<uint16_t>(box.y0), static_cast<uint16_t>(box.x0),
                   static_cast<uint16_t>(box.y1), static_cast<uint16_t>(box.x1)};
    c->asked = 1;
    c->lastask = now;
    browserfuncs->invalidaterect(inst->instance, &rect);
}

// The connection's call back: every window whose ask was waiting.
void Pace(void)
{
    double now = NPKIV_XConnNow();
    for (npkivcompose_t *c = composes; c; c = c->next)
        AskWhenDue(c, now);
}

// Damage reports the box of what was drawn since the last re-arm each time
// it grows. A report sent before the last copy's re-arm, inside what that
// copy took, is of drawing already copied.
void Damaged(npkivcompose_t *c, const DamageNotify *ev)
{
    npkivbox_s box = {ev->area.x, ev->area.y, ev->area.x + ev->area.width, ev->area.y + ev->area.height};
    c->framed = 1;
    if (ev->serial < c->rearmed && Inside(box, c->copied))
        return;
    double now = NPKIV_XConnNow();
    if (Empty(c->dirty)) {
        // A new frame begins: its spacing from the last one, averaged.
        if (c->framestart > 0 && now - c->framestart < 1)
            c->spacing += (now - c->framestart - c->spacing) / 8;
        c->framestart = c->firstdamage = now;
    }
    c->lastdamage = now;
    Grow(&c->dirty, box);
    AskWhenDue(c, now);
}

void FocusBack(npkivcompose_t *c, const XFocusChangeEvent *ev)
{
    if (c->keyboard && NPKIV_FocusCameFromOutside(ev))
        NPKIV_KeyboardToEngine(c->display, c->window);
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
    c->spacing = kRefresh;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    c->window = x.XCreateSimpleWindow(display, toplevel, 0, 0, static_cast<unsigned>(c->width),
                                      static_cast<unsigned>(c->height), 0, 0, 0);
    if (c->window) {
        xcompose.XCompositeRedirectWindow(display, c->window, kRedirectManual);
        npkivregion_t none = xcompose.XFixesCreateRegion(display, nullptr, 0);
        xcompose.XFixesSetWindowShapeRegion(display, c->window, kShapeInput, 0, 0, none);
        xcompose.XFixesDestroyRegion(display, none);
        c->damage = xcompose.XDamageCreate(display, c->window, kDamageBoundingBox);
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
    // Any exposure answers the one asked for; drawing from the re-arm on
    // reports again. One group of requests, ending with the round trip that
    // has the picture in the drawable before the browser copies it on.
    c->asked = 0;
    npkivbox_s exposed = Clip({ex, ey, ex + ew, ey + eh}, c->width, c->height);
    XErrorHandler previous = NPKIV_TrapXErrors(c->display);
    c->rearmed = NextRequest(c->display);
    xcompose.XDamageSubtract(c->display, c->damage, 0, 0);
    int copy = show && c->framed && !Empty(exposed);
    if (copy) {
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
        xcompose.XCopyArea(c->display, c->pixmap, drawable, c->gc, exposed.x0, exposed.y0,
                           static_cast<unsigned>(exposed.x1 - exposed.x0),
                           static_cast<unsigned>(exposed.y1 - exposed.y0), exposed.x0, exposed.y0);
    }
    int failed = NPKIV_UntrapXErrors(c->display, previous, "copying the engine's picture into");
    if (failed && c->pixmap) {
        previous = NPKIV_TrapXErrors(c->display);
        xcompose.XFreePixmap(c->display, c->pixmap);
        NPKIV_UntrapXErrors(c->display, previous, "freeing");
        c->pixmap = 0;
    }
    // What was drawn and not exposed is asked for again; with nothing shown
    // (no run yet) nothing is owed.
    c->copied = copy && !failed ? exposed : npkivbox_s{0, 0, 0, 0};
    if (!copy || failed || Inside(c->dirty, exposed)) {
        c->dirty = {0, 0, 0, 0};
    } else {
        double now = NPKIV_XConnNow();
        c->firstdamage = c->lastdamage = now;
        AskWhenDue(c, now);
    }
    return copy && !failed;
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
        if (focus == NPKIV_EngineWindowIn(c->display, c->window) || focus == c->window) {
            xcompose.XSetInputFocus(c->display, c->toplevel, RevertToParent, CurrentTime);
            c->keyboard = 0;
        }
        NPKIV_UntrapXErrors(c->display, previous, "handing the keyboard back from");
        return 1;
    }
    default:
        return 0;
    }
    Window target = NPKIV_EngineWindowIn(c->display, c->window);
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
        auto *damage = reinterpret_cast<DamageNotify *>(event);
        if (offered && event->type == damagebase && damage->drawable == c->window) {
            Damaged(c, damage);
            return;
        }
        if (event->type == FocusIn && event->xfocus.window == c->toplevel)
            FocusBack(c, &event->xfocus);
    }
}
