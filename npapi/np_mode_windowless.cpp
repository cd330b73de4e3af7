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
// pointer events do not keep to the element's coordinates). Until one
// came, the browser's own bars are taken to lie above and left of the view:
// the top-level's size less the view's (window.outerWidth - innerWidth and
// outerHeight - innerHeight). Without page script the place of the last
// press stands.
//
// Everything here runs on the browser's main thread, inside error traps, on
// an X connection of the plug-in's own, shared by the instances in this mode
// and closed with the last: the browser need not answer NPNVxDisplay (QtWebKit
// answers it with null in NPP_New), and its own connection may be one that
// another thread reads. No events are selected on it; it only makes, moves
// and draws.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npapi/np_mode.h"
#include "npapi/np_paint.h"
#include "npapi/np_xwindow.h"

namespace {

struct Windowless {
    Display *display = nullptr;
    Window toplevel = 0;
    Window clip = 0;    // the clipping parent, a child of the top-level
    Window window = 0;  // the engine's window, a child of the clipping parent
    int width = 0, height = 0;
    NPRect visible = {0, 0, 0, 0};  // the element's visible part, in its coordinates
    int haveoffset = 0;             // the view's offset was learnt from an event
    int guessed = 0;                // or guessed from the page's window sizes
    int viewx = 0, viewy = 0;       // the view's place in the top-level
    int eventx = 0, eventy = 0;     // the element's place at the last event
    int haveevent = 0;
    int shown = 0;
};

Display *owndisplay;
int ownusers;

// On the browser's display when it names one, else on DISPLAY's.
Display *OpenOwn(Display *browserdisplay)
{
    if (!owndisplay)
        owndisplay = x.XOpenDisplay(browserdisplay ? DisplayString(browserdisplay) : nullptr);
    if (owndisplay)
        ownusers++;
    return owndisplay;
}

void CloseOwn()
{
    if (owndisplay && --ownusers == 0) {
        x.XCloseDisplay(owndisplay);
        owndisplay = nullptr;
    }
}

Windowless *StateOf(const npkivinstance_t *inst)
{
    return static_cast<Windowless *>(inst->modedata);
}

int BrowserAnswersTrue(NPP instance, NPNVariable variable)
{
    int answer = 0;
    return browserfuncs->getvalue(instance, variable, &answer) == NPERR_NO_ERROR && (answer & 0xff) != 0;
}

// The element's rectangle in the view, from page script; 0 when the page
// cannot tell.
int ElementRect(NPP npp, double *left, double *top)
{
    if (!NPKIV_HAS_BROWSERFUNC(invoke) || !NPKIV_HAS_BROWSERFUNC(getproperty) ||
        !NPKIV_HAS_BROWSERFUNC(getstringidentifier) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return 0;
    NPObject *element = nullptr;
    if (browserfuncs->getvalue(npp, NPNVPluginElementNPObject, &element) != NPERR_NO_ERROR || !element)
        return 0;
    NPVariant rect;
    memset(&rect, 0, sizeof(rect));
    int ok = 0;
    if (browserfuncs->invoke(npp, element, browserfuncs->getstringidentifier("getBoundingClientRect"), nullptr, 0,
                             &rect)) {
        if (rect.type == NPVariantType_Object && rect.value.objectValue) {
            double *out[2] = {left, top};
            const char *names[2] = {"left", "top"};
            ok = 1;
            for (int i = 0; i < 2 && ok; i++) {
                NPVariant v;
                memset(&v, 0, sizeof(v));
                ok = browserfuncs->getproperty(npp, rect.value.objectValue,
                                               browserfuncs->getstringidentifier(names[i]), &v);
                if (ok && v.type == NPVariantType_Double)
                    *out[i] = v.value.doubleValue;
                else if (ok && v.type == NPVariantType_Int32)
                    *out[i] = v.value.intValue;
                else
                    ok = 0;
                browserfuncs->releasevariantvalue(&v);
            }
        }
        browserfuncs->releasevariantvalue(&rect);
    }
    browserfuncs->releaseobject(element);
    return ok;
}

// A number page script gives, or 0 when it gives none.
int EvaluateNumber(NPP npp, const char *script, double *out)
{
    if (!NPKIV_HAS_BROWSERFUNC(evaluate) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return 0;
    NPObject *window = nullptr;
    if (browserfuncs->getvalue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return 0;
    NPString text = {script, static_cast<uint32_t>(strlen(script))};
    NPVariant result;
    memset(&result, 0, sizeof(result));
    int ok = 0;
    if (browserfuncs->evaluate(npp, window, &text, &result)) {
        if (result.type == NPVariantType_Double) {
            *out = result.value.doubleValue;
            ok = 1;
        } else if (result.type == NPVariantType_Int32) {
            *out = result.value.intValue;
            ok = 1;
        }
        browserfuncs->releasevariantvalue(&result);
    }
    browserfuncs->releaseobject(window);
    return ok;
}

// The view's offset in the top-level before any press told it.
void GuessViewOffset(npkivinstance_t *inst, Windowless *w)
{
    double dx = 0, dy = 0;
    if (EvaluateNumber(inst->instance, "window.outerWidth - window.innerWidth", &dx) && dx >= 0 && dx < 4096)
        w->viewx = static_cast<int>(dx);
    if (EvaluateNumber(inst->instance, "window.outerHeight - window.innerHeight", &dy) && dy >= 0 && dy < 4096)
        w->viewy = static_cast<int>(dy);
}

// Where the top-level's corner is on the screen.
void ToplevelOrigin(Windowless *w, int *x0, int *y0)
{
    Window child = 0;
    *x0 = *y0 = 0;
    x.XTranslateCoordinates(w->display, w->toplevel, DefaultRootWindow(w->display), 0, 0, x0, y0, &child);
}

// The element's place in the top-level, as best it is known.
void ElementPlace(npkivinstance_t *inst, Windowless *w, int *ex, int *ey)
{
    double left = 0, top = 0;
    if (ElementRect(inst->instance, &left, &top)) {
        if (!w->haveoffset && !w->guessed) {
            GuessViewOffset(inst, w);
            w->guessed = 1;
        }
        *ex = w->viewx + static_cast<int>(left);
        *ey = w->viewy + static_cast<int>(top);
    } else {
        *ex = w->eventx;
        *ey = w->eventy;
    }
}

int EngineRuns(npkivinstance_t *inst)
{
    npkivview_t view;
    memset(&view, 0, sizeof(view));
    Plug_ReadView(inst->ctx, 0, 0, &view);  // no size: no picture is scaled
    Plug_ReleaseView(&view);
    return view.engine;
}

// Moves and clips the engine's window to the element's visible part, and
// shows it while the engine runs.
void Place(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w || !w->clip)
        return;
    int ex = 0, ey = 0;
    ElementPlace(inst, w, &ex, &ey);
    int left = w->visible.left, top = w->visible.top;
    int right = w->visible.right < w->width ? w->visible.right : w->width;
    int bottom = w->visible.bottom < w->height ? w->visible.bottom : w->height;
    int show = right > left && bottom > top && EngineRuns(inst);
    XErrorHandler previous = x_traperrors(w->display);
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
    x_untraperrors(w->display, previous, "placing");
    w->shown = show;
}

// A press tells where the element is on the screen.
void Learn(npkivinstance_t *inst, Windowless *w, int rootx, int rooty, int elemx, int elemy)
{
    int x0 = 0, y0 = 0;
    ToplevelOrigin(w, &x0, &y0);
    w->eventx = rootx - elemx - x0;
    w->eventy = rooty - elemy - y0;
    w->haveevent = 1;
    double left = 0, top = 0;
    int okr = ElementRect(inst->instance, &left, &top);
    if (okr) {
        int viewx = w->eventx - static_cast<int>(left), viewy = w->eventy - static_cast<int>(top);
        bool moved = !w->haveoffset || viewx != w->viewx || viewy != w->viewy;
        w->viewx = viewx;
        w->viewy = viewy;
        w->haveoffset = 1;
        if (moved && w->shown)
            Place(inst);
    }
}

int Begin(npkivinstance_t *inst)
{
    if (!x.embedding || !inst->asynccall || !NPKIV_HAS_BROWSERFUNC(getvalue) || !NPKIV_HAS_BROWSERFUNC(setvalue))
        return 0;
    int toolkit = 0;
    if (browserfuncs->getvalue(inst->instance, NPNVToolkit, &toolkit) == NPERR_NO_ERROR && toolkit == NPNVGtk2)
        return 0;  // GTK builds give windows
    if (!BrowserAnswersTrue(inst->instance, NPNVSupportsWindowless))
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
    Display *display = OpenOwn(browserdisplay);
    if (!display || browserfuncs->setvalue(inst->instance, NPPVpluginWindowBool, nullptr) != NPERR_NO_ERROR) {
        if (display)
            CloseOwn();
        delete w;
        return 0;
    }
    w->display = display;
    w->toplevel = toplevel;
    inst->modedata = w;
    return 1;
}

// The windows are made at the first report, so the engine is told one from
// its start.
void *Hook(npkivinstance_t *inst, const NPWindow *window)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return nullptr;
    w->width = static_cast<int>(window->width);
    w->height = static_cast<int>(window->height);
    w->visible = window->clipRect;
    auto *wsinfo = static_cast<const NPSetWindowCallbackStruct *>(window->ws_info);
    int screen = DefaultScreen(w->display);
    inst->visual = wsinfo && wsinfo->visual ? wsinfo->visual : DefaultVisual(w->display, screen);
    inst->depth = wsinfo && wsinfo->depth ? wsinfo->depth : static_cast<unsigned>(DefaultDepth(w->display, screen));
    inst->width = w->width;
    inst->height = w->height;
    if (!inst->paint)
        inst->paint = static_cast<npkivpaint_t *>(calloc(1, sizeof(npkivpaint_t)));
    if (!w->clip) {
        unsigned width = w->width > 0 ? static_cast<unsigned>(w->width) : 1;
        unsigned height = w->height > 0 ? static_cast<unsigned>(w->height) : 1;
        XErrorHandler previous = x_traperrors(w->display);
        Window clip = x.XCreateSimpleWindow(w->display, w->toplevel, 0, 0, width, height, 0, 0, 0);
        Window engine = clip ? x.XCreateSimpleWindow(w->display, clip, 0, 0, width, height, 0, 0, 0) : 0;
        if (x_untraperrors(w->display, previous, "making") || !engine)
            return nullptr;
        w->clip = clip;
        w->window = engine;
    }
    Place(inst);
    return reinterpret_cast<void *>(w->window);
}

void Unhook(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return;
    inst->display = w->display;  // what drawing made lives on that connection
    NPKIV_UnhookPaint(inst, nullptr);
    if (w->clip) {
        XErrorHandler previous = x_traperrors(w->display);
        x.XDestroyWindow(w->display, w->clip);  // and the engine's window inside it
        x_untraperrors(w->display, previous, "unhooking");
    }
    inst->modedata = nullptr;
    inst->display = nullptr;
    inst->window = 0;
    delete w;
    CloseOwn();
}

// A status change: the engine's window shows or hides, and the browser is
// asked for an exposure to paint the placeholder in.
void Paint(npkivinstance_t *inst)
{
    Windowless *w = StateOf(inst);
    if (!w)
        return;
    Place(inst);
    if (NPKIV_HAS_BROWSERFUNC(invalidaterect) && w->width > 0 && w->height > 0) {
        NPRect all = {0, 0, static_cast<uint16_t>(w->height), static_cast<uint16_t>(w->width)};
        browserfuncs->invalidaterect(inst->instance, &all);
    }
}

int16_t Event(npkivinstance_t *inst, void *event)
{
    Windowless *w = StateOf(inst);
    auto *ev = static_cast<XEvent *>(event);
    if (!w)
        return 0;
    switch (ev->type) {
    case GraphicsExpose: {
        // The drawable is the element's, at the element's origin; the
        // browser made it on its own connection, so it is drawn into from
        // ours once the server has it.
        inst->display = w->display;
        inst->window = ev->xgraphicsexpose.drawable;
        NPKIV_Repaint(inst);
        x.XSync(w->display, False);  // drawn before the browser copies it to the page
        inst->window = 0;
        return 1;
    }
    case ButtonPress:
        Learn(inst, w, ev->xbutton.x_root, ev->xbutton.y_root, ev->xbutton.x, ev->xbutton.y);
        if (ev->xbutton.button != 1)
            return 0;
        NPKIV_Click(inst->ctx);
        Place(inst);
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
};
