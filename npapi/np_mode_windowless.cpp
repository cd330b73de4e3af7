// The windowless mode, for browsers that refuse windowed plug-ins (QtWebKit:
// its toolkit answer is not GTK2, and it offers windowless plug-ins). The
// browser then gives no window: NPP_SetWindow reports the element's size and
// its visible part (a clip rectangle in the element's coordinates, again on
// every scroll), and the events come through NPP_HandleEvent: exposures
// carrying a drawable to paint into, presses in the element's coordinates.
//
// The placeholder is painted into that drawable on exposure, and a status
// change asks the browser for one. The engine needs a window of its own: a
// window inside the browser's top-level (NPNVnetscapeWindow) at the
// element's place, itself inside a clipping parent sized to the element's
// visible part, so that an element scrolled half out of the page covers
// nothing of the browser around it. The pair is shown while the engine runs
// and the element is visible, moved and clipped again on every
// NPP_SetWindow, and destroyed with the instance.
//
// The element's place in the top-level: its rectangle in the page's view
// (getBoundingClientRect of the plug-in's element, through page script)
// plus the view's offset inside the top-level. The offset is learnt from
// a press the browser passes on (its root coordinates less its element
// coordinates is the element's place on the screen; QtWebKit's other
// pointer events do not keep to the element's coordinates). Before any
// press, page script tells only the top-level's size less the view's
// (window.outerWidth - innerWidth and outerHeight - innerHeight), the most
// the offset can be; window.screenX and screenY give the top-level's own
// place, and the view is no window of its own. So the offset is read back
// from what the top-level shows: the placeholder we painted is known pixel
// for pixel (it is painted on under the engine's window too), and a small
// corner of it is looked for in a strip of the top-level around every place
// the offset can take. The first match, bordered by something else above
// and to its left, gives the offset; until one is seen, the bars are taken
// to lie above and left of the view (all of qutebrowser's do not: its status
// bar is below the page). A press, when one comes, is the final word.
// Without page script the place of the last press stands.
//
// Everything here runs on the browser's main thread, inside error traps, on
// the plug-in's own X connection (np_xconn.cpp): the browser need not answer
// NPNVxDisplay (QtWebKit answers it with null in NPP_New), and its own
// connection may be one that another thread reads. This mode selects no
// events on it; it only makes, moves, draws and reads back a few pixels,
// and drains what other modes take from it when done. Page script is never
// run from inside a call of the browser's (NPP_SetWindow, NPP_HandleEvent,
// NPP_Destroy): the browser may be painting or tearing the page down, and
// script may ask it for layout, which QtWebKit does not survive then. The
// window moves at once to the place last known, and the page is asked
// again from the browser's loop (NPKIV_Later), where the window follows.
//
// The keyboard (np_keyboard.cpp). A click into the engine's window gives it
// the X focus (the engine takes it). The clipping parent hears the focus
// come into the engine's window, which makes the game's claim; the focus
// coming back to the top-level from inside it (the browser took it) ends
// the claim, and the top-level's FocusIn from outside while the claim
// holds gives the focus to the engine's window again. Both are watched on
// the plug-in's connection, as the composed path's frames are.
#include <X11/Xutil.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npapi/np_compose.h"
#include "npapi/np_keyboard.h"
#include "npapi/np_mode.h"
#include "npapi/np_page.h"
#include "npapi/np_xconn.h"
#include "npapi/np_xpresent.h"
#include "sys/con_log.h"

namespace {

// The side of the placeholder's corner looked for on the screen, and how far
// beyond the window sizes' bounds the offset is looked for (the element's
// rectangle comes in fractions of a pixel).
constexpr int kCorner = 8;
constexpr int kSlack = 2;
// Bars wider or taller than this are not looked past: the strip stays small.
constexpr int kMaxSeek = 512;
// Exposures asked for beyond the browser's own while the corner has not been
// seen: what one exposure painted is on the screen by the next.
constexpr int kExtraExposures = 3;

struct Windowless {
    Display *display = nullptr;
    Window toplevel = 0;
    Window clip = 0;    // the clipping parent, a child of the top-level
    Window window = 0;  // the engine's window, a child of the clipping parent
    int width = 0, height = 0;
    NPRect visible = {0, 0, 0, 0};  // the element's visible part, in its coordinates
    int haveoffset = 0;             // the view's offset was learnt from an event
    int found = 0;                  // or read back from what the top-level shows
    int guessed = 0;                // or guessed from the page's window sizes
    int maxx = 0, maxy = 0;         // the most it can be: the top-level's size less the view's
    int viewx = 0, viewy = 0;       // the view's place in the top-level
    int haverect = 0;               // page script told the element's place in the view
    int left = 0, top = 0;          // that place, when last asked
    int havecorner = 0;             // the placeholder's corner as last painted:
    int cornerx = 0, cornery = 0;   // its place in the element
    int cornerleft = 0, cornertop = 0;  // the element's place in the view then
    uint32_t corner[kCorner * kCorner] = {};  // and its pixels, as 0xRRGGBB
    int extraexposures = 0;         // exposures asked for to look again
    int eventx = 0, eventy = 0;     // the element's place at the last event
    int haveevent = 0;
    int hidden = 0;        // the page is hidden (another tab, a background tab)
    int exposed = 0;       // the browser has painted the element: its page is in front
    int crossorigin = 0;   // the element is in a frame of another origin: placed nowhere
    int visibilitywatched = 0;  // a visibilitychange listener asks again
    double scale = 1;      // the browser's zoom: the NPWindow size over the element's CSS size
    int learnpending = 0;  // a press told eventx, eventy; the view's offset is worked out at the next ask
    int askpending = 0;    // an ask of the page is queued for the browser's loop
    int shown = 0;
    int keyboard = 0;  // the game has the keyboard (the window over the page)
    npkivxsurface_t surface = {};  // the placeholder, painted into the exposed drawables
    int topdepth = 0;                // the browser's top-level's depth
    int composable = 0;              // the display offers the composed path (np_compose.cpp)
    npkivcompose_t *compose = nullptr;  // the engine's picture composed into the page, when taken
};

Windowless *StateOf(const npkivinstance_t *inst)
{
    return static_cast<Windowless *>(inst->modedata);
}

// The view's offset in the top-level before any press told it.
void GuessViewOffset(npkivinstance_t *inst, Windowless *w)
{
    double dx = 0, dy = 0;
    if (NPKIV_PageNumber(inst->instance, "window.outerWidth - window.innerWidth", &dx) && dx >= 0 && dx < 4096)
        w->viewx = w->maxx = static_cast<int>(dx);
    if (NPKIV_PageNumber(inst->instance, "window.outerHeight - window.innerHeight", &dy) && dy >= 0 && dy < 4096)
        w->viewy = w->maxy = static_cast<int>(dy);
}

uint32_t Rgb(unsigned long pixel, const Visual *visual)
{
    return NPKIV_UnpackPixel(pixel, visual->red_mask, visual->green_mask, visual->blue_mask);
}

bool Near(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        int d = static_cast<int>(a >> shift & 0xff) - static_cast<int>(b >> shift & 0xff);
        if (d > 2 || d < -2)
            return false;
    }
    return true;
}

// Keeps the corner of the frame just put into the drawable, the top left of
// the element's visible part, as the screen holds it in the visual's
// pixels.
void KeepCorner(Windowless *w, const npkivcanvas_t *frame)
{
    w->havecorner = 0;
    int cx = w->visible.left, cy = w->visible.top;
    if (!frame || !w->haverect || cx + kCorner > w->visible.right || cy + kCorner > w->visible.bottom ||
        cx + kCorner > frame->width || cy + kCorner > frame->height)
        return;
    const Visual *visual = w->surface.visual;
    for (int y = 0; y < kCorner; y++) {
        const uint32_t *row = frame->pixels + static_cast<size_t>(cy + y) * frame->width + cx;
        for (int xx = 0; xx < kCorner; xx++)
            w->corner[y * kCorner + xx] =
                Rgb(NPKIV_PackPixel(row[xx], visual->red_mask, visual->green_mask, visual->blue_mask), visual);
    }
    w->cornerx = cx;
    w->cornery = cy;
    w->cornerleft = w->left;
    w->cornertop = w->top;
    w->havecorner = 1;
}

// Whether the corner sits at (px, py) of the image (whose first row and
// column lie at x0, y0 in the top-level).
bool CornerAt(const Windowless *w, XImage *image, const Visual *visual, int px, int py)
{
    for (int y = 0; y < kCorner; y++)
        for (int xx = 0; xx < kCorner; xx++)
            if (!Near(Rgb(XGetPixel(image, px + xx, py + y), visual), w->corner[y * kCorner + xx]))
                return false;
    return true;
}

// Whether the row above the corner at (px, py), or the column left of it,
// differs from the corner's own first row or column somewhere.
bool Bordered(const Windowless *w, XImage *image, const Visual *visual, int px, int py, bool row)
{
    for (int i = 0; i < kCorner; i++) {
        unsigned long pixel = row ? XGetPixel(image, px + i, py - 1) : XGetPixel(image, px - 1, py + i);
        if (!Near(Rgb(pixel, visual), w->corner[row ? i : i * kCorner]))
            return true;
    }
    return false;
}

// Looks for the placeholder's corner in the top-level, with the view at
// every offset from 0 to the most it can be; 1 when it was found once,
// bordered, which sets the offset.
int Seek(Windowless *w)
{
    if (w->haveoffset || w->found || !w->guessed || !w->haverect || !w->havecorner || w->maxx > kMaxSeek ||
        w->maxy > kMaxSeek)
        return 0;
    if (w->cornerleft != w->left || w->cornertop != w->top) {
        w->havecorner = 0;  // the element moved since: the screen may still show it where it was
        return 0;
    }
    if (w->cornerx < w->visible.left || w->cornery < w->visible.top || w->cornerx + kCorner > w->visible.right ||
        w->cornery + kCorner > w->visible.bottom)
        return 0;  // that corner is no longer in view
    Display *display = w->display;
    int screen = DefaultScreen(display);
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned tw = 0, th = 0, border = 0, depth = 0;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    Status ok = x.XGetGeometry(display, w->toplevel, &root, &gx, &gy, &tw, &th, &border, &depth);
    NPKIV_UntrapXErrors(display, previous, "measuring");
    if (!ok || depth != static_cast<unsigned>(DefaultDepth(display, screen)))
        return 0;
    const Visual *visual = DefaultVisual(display, screen);
    // The corner's place in the view; the strip covers it at every offset,
    // one more row and column before for the border.
    int cx = w->left + w->cornerx, cy = w->top + w->cornery;
    int x0 = cx - kSlack - 1, y0 = cy - kSlack - 1;
    int x1 = cx + w->maxx + kSlack + kCorner, y1 = cy + w->maxy + kSlack + kCorner;
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > static_cast<int>(tw) ? static_cast<int>(tw) : x1;
    y1 = y1 > static_cast<int>(th) ? static_cast<int>(th) : y1;
    if (x1 - x0 < kCorner || y1 - y0 < kCorner)
        return 0;
    previous = NPKIV_TrapXErrors(display);
    XImage *image = x.XGetImage(display, w->toplevel, x0, y0, static_cast<unsigned>(x1 - x0),
                                static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    NPKIV_UntrapXErrors(display, previous, "reading");
    if (!image)
        return 0;
    // The first match, row by row, is the corner itself when anything is;
    // further matches right of or below it are the placeholder's own plain
    // inside, and one not bordered is a plain area the corner cannot be told in.
    int found = 0;
    for (int vy = -kSlack; vy <= w->maxy + kSlack && !found; vy++) {
        for (int vx = -kSlack; vx <= w->maxx + kSlack && !found; vx++) {
            int px = cx + vx - x0, py = cy + vy - y0;
            if (cx + vx < x0 || cy + vy < y0 || cx + vx + kCorner > x1 || cy + vy + kCorner > y1)
                continue;
            if (!CornerAt(w, image, visual, px, py))
                continue;
            found = -1;
            // The top-level's own edge borders it too; elsewhere the strip
            // holds the line before.
            bool rowok = cy + vy == 0 || Bordered(w, image, visual, px, py, true);
            bool colok = cx + vx == 0 || Bordered(w, image, visual, px, py, false);
            if (rowok && colok) {
                w->viewx = vx;
                w->viewy = vy;
                found = 1;
            }
        }
    }
    XDestroyImage(image);
    if (found == 1)
        w->found = 1;
    return found == 1;
}

// Where the top-level's corner is on the screen.
void ToplevelOrigin(Windowless *w, int *x0, int *y0)
{
    Window child = 0;
    *x0 = *y0 = 0;
    x.XTranslateCoordinates(w->display, w->toplevel, DefaultRootWindow(w->display), 0, 0, x0, y0, &child);
}

// Asks page script where the element is in the view, and the view's offset
// as far as it can be known yet.
void AskPlace(npkivinstance_t *inst, Windowless *w)
{
    double left = 0, top = 0, cssw = 0, framex = 0, framey = 0;
    int hidden = 0;
    int frames = NPKIV_PageFrames(inst->instance, &hidden, &framex, &framey);
    if (frames < 0) {
        if (!w->crossorigin)
            Con_Printf("The game's element is in a frame of another origin, whose place page script does not "
                       "tell: the placeholder stays\n");
        w->crossorigin = 1;
        w->haverect = 0;
        return;
    }
    w->crossorigin = 0;
    w->hidden = frames > 0 && hidden;
    w->haverect = NPKIV_PageElementRect(inst->instance, &left, &top, &cssw);
    if (!w->haverect)
        return;
    // Zoomed, the page's CSS pixels are not the screen's: the element's
    // NPWindow size is in the screen's.
    w->scale = cssw > 0 && w->width > 0 ? w->width / cssw : 1;
    w->left = static_cast<int>(lround((left + framex) * w->scale));
    w->top = static_cast<int>(lround((top + framey) * w->scale));
    if (!w->haveoffset && !w->guessed) {
        GuessViewOffset(inst, w);
        w->guessed = 1;
    }
    Seek(w);
}

// The element's place in the top-level, as best it is known.
void ElementPlace(const Windowless *w, int *ex, int *ey)
{
    if (w->haverect) {
        *ex = w->viewx + w->left;
        *ey = w->viewy + w->top;
    } else {
        *ex = w->eventx;
        *ey = w->eventy;
    }
}

int EngineRuns(npkivinstance_t *inst)
{
    npkivview_t view;
    memset(&view, 0, sizeof(view));
    Plug_ApiReadView(inst->ctx, 0, 0, &view, nullptr, 0);  // no size: no picture is scaled
    return view.engine;
}

// Moves and clips the engine's window to the element's visible part, and
// shows it while the engine runs; the element's place as last asked.
void Move(npkivinstance_t *inst, Windowless *w)
{
    int ex = 0, ey = 0;
    ElementPlace(w, &ex, &ey);
    int left = w->visible.left, top = w->visible.top;
    int right = w->visible.right < w->width ? w->visible.right : w->width;
    int bottom = w->visible.bottom < w->height ? w->visible.bottom : w->height;
    // A page opened in a background tab is never painted, and QtWebKit does
    // not always call it hidden: the window waits for the first exposure.
    int show = right > left && bottom > top && w->exposed && !w->hidden && !w->crossorigin && EngineRuns(inst);
    XErrorHandler previous = NPKIV_TrapXErrors(w->display);
    if (show) {
        x.XMoveResizeWindow(w->display, w->clip, ex + left, ey + top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top));
        x.XMoveResizeWindow(w->display, w->window, -left, -top, static_cast<unsigned>(w->width),
                            static_cast<unsigned>(w->height));
        if (!w->shown) {
            x.XMapWindow(w->display, w->window);
            x.XMapWindow(w->display, w->clip);
        }
    } else if (w->shown) {
        x.XUnmapWindow(w->display, w->clip);
    }
    NPKIV_UntrapXErrors(w->display, previous, "placing");
    w->shown = show;
}

void AskLater(npkivinstance_t *inst);

// The page was shown or hidden: asked again from the browser's loop.
void AskAgain(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (w && !w->askpending && NPKIV_Later(inst, AskLater))
        w->askpending = 1;
}

// The queued ask: the page is asked where the element is, from the
// browser's loop, and the window follows.
void AskLater(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return;
    w->askpending = 0;
    if (!w->clip || !NPKIV_PageWatchLeaving(inst))
        return;  // without the watch an ask could come after the page has gone
    if (!w->visibilitywatched)
        w->visibilitywatched = NPKIV_PageListenDocument(inst, "visibilitychange", AskAgain);
    AskPlace(inst, w);
    if (w->learnpending && w->haverect) {
        w->learnpending = 0;
        w->viewx = w->eventx - w->left;
        w->viewy = w->eventy - w->top;
        w->haveoffset = 1;
    }
    Move(inst, w);
    NPKIV_XConnDrain();
}

// The window goes where the element was last known to be at once, and the
// page is asked again later (never from inside the browser's call: it may be
// tearing the page down).
void Place(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w || !w->clip)
        return;
#ifdef KIV_TEST_SYNC_PAGE_ASK
    AskPlace(inst, w);  // the tests' copy asks inside the browser's call
#endif
    Move(inst, w);
    if (!w->askpending && NPKIV_Later(inst, AskLater))
        w->askpending = 1;
}

// A press tells where the element is on the screen; the view's offset
// follows from the element's rectangle, asked for later.
void Learn(Windowless *w, int rootx, int rooty, int elemx, int elemy)
{
    int x0 = 0, y0 = 0;
    ToplevelOrigin(w, &x0, &y0);
    w->eventx = rootx - elemx - x0;
    w->eventy = rooty - elemy - y0;
    w->haveevent = 1;
    w->learnpending = 1;
}

// What comes on the plug-in's connection: the composed path's frames and
// focus, and the focus of the windows over the page.
void XEvents(XEvent *event)
{
    NPKIV_ComposeXEvent(event);
    if (event->type != FocusIn)
        return;
    const XFocusChangeEvent &ev = event->xfocus;
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next) {
        Windowless *w = inst->mode == &npkiv_mode_windowless ? StateOf(inst) : nullptr;
        if (!w || !w->clip || ev.display != w->display)
            continue;
        if (ev.window == w->clip && (ev.detail == NotifyVirtual || ev.detail == NotifyNonlinearVirtual))
            w->keyboard = 1;  // the focus is in the engine's window, below ours
        else if (ev.window == w->toplevel && ev.detail == NotifyInferior)
            w->keyboard = 0;  // back to the browser from inside its window
        else if (ev.window == w->toplevel && w->keyboard && w->shown && NPKIV_FocusCameFromOutside(&ev))
            NPKIV_KeyboardToEngine(w->display, w->window);
    }
}

int Begin(npkivinstance_t *inst)
{
    if (!x.embedding || !inst->asynccall || !NPKIV_HAS_BROWSERFUNC(getvalue) || !NPKIV_HAS_BROWSERFUNC(setvalue))
        return 0;
    if (NPKIV_BrowserToolkit(inst->instance) == NPNVGtk2)
        return 0;  // GTK builds give windows
    if (!NPKIV_BrowserAnswersTrue(inst->instance, NPNVSupportsWindowless))
        return 0;
    Window toplevel = 0;
    if (browserfuncs->getvalue(inst->instance, NPNVnetscapeWindow, &toplevel) != NPERR_NO_ERROR || !toplevel)
        return 0;
    auto *w = new (std::nothrow) Windowless;
    if (!w)
        return 0;
    Display *browserdisplay = nullptr;
    if (browserfuncs->getvalue(inst->instance, NPNVxDisplay, &browserdisplay) != NPERR_NO_ERROR)
        browserdisplay = nullptr;
    Display *display = NPKIV_XConnJoin(inst, browserdisplay, XEvents);
    if (!display || browserfuncs->setvalue(inst->instance, NPPVpluginWindowBool, nullptr) != NPERR_NO_ERROR) {
        if (display)
            NPKIV_XConnLeave(inst);
        delete w;
        return 0;
    }
    w->display = display;
    w->toplevel = toplevel;
    // The composed window takes the top-level's depth, which the drawables must have.
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned tw = 0, th = 0, border = 0, depth = 0;
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    Status ok = x.XGetGeometry(display, toplevel, &root, &gx, &gy, &tw, &th, &border, &depth);
    NPKIV_UntrapXErrors(display, previous, "measuring");
    w->composable = ok && NPKIV_ComposeOffered(display);
    w->topdepth = static_cast<int>(depth);
    inst->modedata = w;
    return 1;
}

// The windows are made at the first report, so the engine is told one from
// its start.
plugtarget_t Hook(npkivinstance_t *inst, const NPWindow *window)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return {0};
    w->width = static_cast<int>(window->width);
    w->height = static_cast<int>(window->height);
    w->visible = window->clipRect;
    NPKIV_XSurfaceSetVisual(&w->surface, w->display, static_cast<const NPSetWindowCallbackStruct *>(window->ws_info));
    inst->width = w->width;
    inst->height = w->height;
    if (w->composable && !w->clip) {
        // The composed path needs the drawable's depth in the window.
        auto *info = static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
        if (!w->compose && (!info || !info->depth || static_cast<int>(info->depth) == w->topdepth))
            w->compose = NPKIV_ComposeCreate(inst, w->display, w->toplevel, w->width, w->height);
        if (w->compose) {
            NPKIV_ComposeResize(w->compose, w->width, w->height);
#ifdef KIV_TEST_SYNC_PAGE_ASK
            AskPlace(inst, w);  // the tests' copy asks inside the browser's call
#endif
            NPKIV_XConnDrain();
            return {NPKIV_ComposeWindow(w->compose)};
        }
    }
    if (!w->clip) {
        unsigned width = w->width > 0 ? static_cast<unsigned>(w->width) : 1;
        unsigned height = w->height > 0 ? static_cast<unsigned>(w->height) : 1;
        XErrorHandler previous = NPKIV_TrapXErrors(w->display);
        Window clip = x.XCreateSimpleWindow(w->display, w->toplevel, 0, 0, width, height, 0, 0, 0);
        Window engine = clip ? x.XCreateSimpleWindow(w->display, clip, 0, 0, width, height, 0, 0, 0) : 0;
        // The focus coming into the engine's window, and the top-level's.
        x.XSelectInput(w->display, clip, FocusChangeMask);
        x.XSelectInput(w->display, w->toplevel, FocusChangeMask);
        if (NPKIV_UntrapXErrors(w->display, previous, "making") || !engine)
            return {0};
        w->clip = clip;
        w->window = engine;
    }
    Place(inst);
    NPKIV_XConnDrain();
    return {w->window};
}

void Unhook(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return;
    NPKIV_XSurfaceFree(&w->surface);
    NPKIV_ComposeDestroy(w->compose);
    if (w->clip) {
        XErrorHandler previous = NPKIV_TrapXErrors(w->display);
        x.XDestroyWindow(w->display, w->clip);  // and the engine's window inside it
        NPKIV_UntrapXErrors(w->display, previous, "unhooking");
    }
    inst->modedata = nullptr;
    delete w;
    NPKIV_XConnLeave(inst);
}

// Asks the browser for an exposure of the whole element.
void Invalidate(npkivinstance_t *inst, const Windowless *w)
{
    if (NPKIV_HAS_BROWSERFUNC(invalidaterect) && w->width > 0 && w->height > 0) {
        NPRect all = {0, 0, static_cast<uint16_t>(w->height), static_cast<uint16_t>(w->width)};
        browserfuncs->invalidaterect(inst->instance, &all);
    }
}

// A status change: the engine's window shows or hides, and the browser is
// asked for an exposure to paint the placeholder in.
void Paint(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return;
    Place(inst);
    Invalidate(inst, w);
    NPKIV_XConnDrain();
}

int16_t Event(npkivinstance_t *inst, void *event)
{
    Windowless *w = StateOf(inst);
    auto *ev = static_cast<XEvent *>(event);
    if (!w)
        return 0;
    if (w->compose && ev->type != GraphicsExpose && EngineRuns(inst)) {
        int16_t taken = NPKIV_ComposeInput(w->compose, ev);
        NPKIV_XConnDrain();
        return taken;
    }
    switch (ev->type) {
    case GraphicsExpose: {
        if (w->compose &&
            NPKIV_ComposeCopy(w->compose, ev->xgraphicsexpose.drawable, ev->xgraphicsexpose.x,
                              ev->xgraphicsexpose.y, ev->xgraphicsexpose.width, ev->xgraphicsexpose.height,
                              EngineRuns(inst))) {
            NPKIV_XConnDrain();
            return 1;
        }
        // What the last exposure painted has reached the top-level by now,
        // where it may tell the view's offset.
        int first = !w->exposed;
        w->exposed = 1;
        if (w->clip && (Seek(w) || first))
            Move(inst, w);
        // The drawable is the element's, at the element's origin; the
        // browser made it on its own connection, so it is drawn into from
        // ours once the server has it. The placeholder goes on under the
        // engine's window, where it shows only while that window is not yet
        // at the element's place, and tells where that place is.
        // Showing ends with a round trip: drawn before the browser copies the
        // drawable to the page.
        const npkivcanvas_t *frame =
            NPKIV_XSurfaceShow(&w->surface, inst->ctx, ev->xgraphicsexpose.drawable, w->width, w->height, 1);
        // The composed path needs no place on the screen: nothing is read back.
        if (w->clip && !w->haveoffset && !w->found)
            KeepCorner(w, frame);
        // Nothing else may come to look again: a page that shows nothing
        // new once the engine runs paints no more.
        if (w->havecorner && w->haverect && !w->haveoffset && !w->found && w->extraexposures < kExtraExposures) {
            w->extraexposures++;
            Invalidate(inst, w);
        }
        NPKIV_XConnDrain();
        return 1;
    }
    case ButtonPress:
        Learn(w, ev->xbutton.x_root, ev->xbutton.y_root, ev->xbutton.x, ev->xbutton.y);
        if (w->compose)
            NPKIV_ComposeLearn(w->compose, &ev->xbutton);
        if (ev->xbutton.button != 1) {
            Place(inst);
            return 0;
        }
        NPKIV_Click(inst->ctx);
        Place(inst);
        NPKIV_XConnDrain();
        return 1;
    case ButtonRelease:
        return ev->xbutton.button == 1;
    default:
        return 0;
    }
}

}  // namespace

const npkivmode_t npkiv_mode_windowless = {
    "windowless", Begin, Hook, Unhook, Paint,
    nullptr,  // chosen only with NPN_PluginThreadAsyncCall
    Event,
    NPKIV_AnswerNothing,
};
