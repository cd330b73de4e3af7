// The QtWebKit mode's page: no window for the plug-in. The instance's window
// is the browser's view inside its top-level, with a bar across the top, a
// status bar across the bottom (both as in qutebrowser) and page content
// around the element. The element is painted by sending the
// plug-in a GraphicsExpose with a pixmap of the element's size and copying
// the visible part to the view; presses inside it reach the plug-in through
// NPP_HandleEvent in the element's coordinates; every scroll is a new
// NPP_SetWindow with the drawable type and the element's visible part.
#include <X11/Intrinsic.h>
#include <X11/Xutil.h>

#include <cstring>

#include "host/host.h"

namespace kivhost {
namespace {

constexpr int kBar = 17;          // the bar above the view, as in qutebrowser
constexpr int kStatus = 19;       // and the status bar below it
constexpr int kMargin = 40;       // page content left and right of the element
constexpr int kAbove = 60;        // page content above the element
constexpr int kBelow = 60;        // and below it
constexpr unsigned long kBarColour = 0x404040;
constexpr unsigned long kStatusColour = 0x505060;
constexpr unsigned long kPageColour = 0xf8f8f0;
constexpr unsigned long kContentColour = 0x9fb8d0;  // a heading above the element

// The element's place in the view's window and its visible rows there.
void Visible(const HostInstance *inst, int *top, int *bottom)
{
    int ey = inst->elemy - inst->scrolly;
    int viewbottom = static_cast<int>(inst->height) + kBar + kAbove + kBelow;
    *top = std::max(0, kBar - ey);
    *bottom = std::min(static_cast<int>(inst->height), viewbottom - ey);
}

// The plug-in's element for page script: getBoundingClientRect gives the
// element itself, whose left, top, width and height are its rectangle in the
// view as the page scrolls.
struct ElementObject {
    NPObject header;
    HostInstance *inst;
};

NPObject *ElementAllocate(NPP, NPClass *)
{
    auto *obj = new ElementObject();
    return &obj->header;
}

void ElementDeallocate(NPObject *obj)
{
    delete reinterpret_cast<ElementObject *>(obj);
}

bool ElementHasMethod(NPObject *, NPIdentifier name)
{
    return name == host.bfuncs.getstringidentifier("getBoundingClientRect");
}

bool ElementInvoke(NPObject *obj, NPIdentifier name, const NPVariant *, uint32_t, NPVariant *result)
{
    if (!ElementHasMethod(obj, name))
        return false;
    host.bfuncs.retainobject(obj);
    result->type = NPVariantType_Object;
    result->value.objectValue = obj;
    return true;
}

bool ElementGet(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    const HostInstance *inst = reinterpret_cast<ElementObject *>(obj)->inst;
    if (!inst)
        return false;
    const std::pair<const char *, int> values[] = {{"left", inst->elemx},
                                                   {"top", inst->elemy - inst->scrolly - kBar},
                                                   {"width", static_cast<int>(inst->width)},
                                                   {"height", static_cast<int>(inst->height)}};
    for (auto &v : values) {
        if (name == host.bfuncs.getstringidentifier(v.first)) {
            result->type = NPVariantType_Double;
            result->value.doubleValue = v.second;
            return true;
        }
    }
    return false;
}

bool ElementHasProperty(NPObject *obj, NPIdentifier name)
{
    NPVariant ignored;
    return ElementGet(obj, name, &ignored);
}

NPClass elementclass = {NP_CLASS_STRUCT_VERSION,
                        ElementAllocate,
                        ElementDeallocate,
                        nullptr,
                        ElementHasMethod,
                        ElementInvoke,
                        nullptr,
                        ElementHasProperty,
                        ElementGet,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

void ViewEvent(Widget, XtPointer data, XEvent *event, Boolean *)
{
    auto *inst = static_cast<HostInstance *>(data);
    switch (event->type) {
    case Expose:
        inst->dirty = true;
        break;
    case ButtonPress:
    case ButtonRelease:
        Qt_Press(inst, event->type, static_cast<int>(event->xbutton.button), event->xbutton.x - inst->elemx,
                 event->xbutton.y - (inst->elemy - inst->scrolly), event->xbutton.x_root, event->xbutton.y_root);
        break;
    case MotionNotify:
        Qt_Press(inst, MotionNotify, 0, event->xmotion.x - inst->elemx, event->xmotion.y - (inst->elemy - inst->scrolly),
                 event->xmotion.x_root, event->xmotion.y_root);
        break;
    default:
        break;
    }
}

}  // namespace

void Qt_CreatePage(HostInstance *inst, unsigned width, unsigned height)
{
    inst->elemx = kMargin;
    inst->elemy = kBar + kAbove;
    inst->scrolly = 0;
    XtAddEventHandler(inst->widget, ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask, False,
                      ViewEvent, inst);
    (void)width;
    (void)height;
}

Window Window_Shown(const HostInstance *inst)
{
    return host.mode == HostMode::QtWebKit && inst->shell ? XtWindow(inst->shell) : inst->window;
}

void Window_ElementRect(const HostInstance *inst, int *x, int *y)
{
    *x = host.mode == HostMode::QtWebKit ? inst->elemx : 0;
    *y = host.mode == HostMode::QtWebKit ? inst->elemy - inst->scrolly : 0;
}

unsigned Qt_ViewWidth(unsigned width)
{
    return width + 2 * kMargin;
}

unsigned Qt_ViewHeight(unsigned height)
{
    return height + kBar + kAbove + kBelow + kStatus;
}

bool Qt_Evaluate(const NPString *script, NPVariant *result)
{
    // What pages ask of the window's size: the top-level's less the view's,
    // which takes in both bars.
    const std::pair<const char *, int> answers[] = {{"window.outerWidth - window.innerWidth", 0},
                                                    {"window.outerHeight - window.innerHeight", kBar + kStatus}};
    for (auto &answer : answers) {
        if (script && script->UTF8Length == strlen(answer.first) &&
            !memcmp(script->UTF8Characters, answer.first, script->UTF8Length)) {
            result->type = NPVariantType_Int32;
            result->value.intValue = answer.second;
            return true;
        }
    }
    return false;
}

void Qt_SendSetWindow(HostInstance *inst)
{
    if (!host.pfuncs.setwindow || !inst->windowless)
        return;  // a windowed plug-in gets nothing here, ever
    int top = 0, bottom = 0;
    Visible(inst, &top, &bottom);
    inst->wsinfo.type = NP_SETWINDOW;
    inst->wsinfo.display = host.display;
    inst->wsinfo.visual = DefaultVisual(host.display, DefaultScreen(host.display));
    inst->wsinfo.colormap = DefaultColormap(host.display, DefaultScreen(host.display));
    inst->wsinfo.depth = static_cast<unsigned>(DefaultDepth(host.display, DefaultScreen(host.display)));
    inst->npwindow = {};
    inst->npwindow.width = inst->width;
    inst->npwindow.height = inst->height;
    if (bottom > top)
        inst->npwindow.clipRect = {static_cast<uint16_t>(top), 0, static_cast<uint16_t>(bottom),
                                   static_cast<uint16_t>(inst->width)};
    inst->npwindow.ws_info = &inst->wsinfo;
    inst->npwindow.type = NPWindowTypeDrawable;
    NPError err = host.pfuncs.setwindow(&inst->npp, &inst->npwindow);
    Host_Trace("NPP_SetWindow [%d] drawable %ux%u visible %d-%d -> %d", inst->index, inst->width, inst->height, top,
               bottom, err);
    inst->dirty = true;
}

void Qt_Paint(HostInstance *inst)
{
    inst->dirty = false;
    if (!inst->window)
        return;
    Display *d = host.display;
    unsigned vw = Qt_ViewWidth(inst->width), vh = Qt_ViewHeight(inst->height);
    GC gc = XCreateGC(d, inst->window, 0, nullptr);
    XSetForeground(d, gc, kPageColour);
    XFillRectangle(d, inst->window, gc, 0, kBar, vw, vh - kBar - kStatus);
    XSetForeground(d, gc, kContentColour);
    int heading = kBar + 20 - inst->scrolly;
    if (heading + 20 > kBar)
        XFillRectangle(d, inst->window, gc, kMargin, std::max(heading, kBar), inst->width,
                       static_cast<unsigned>(heading + 20 - std::max(heading, kBar)));
    int top = 0, bottom = 0;
    Visible(inst, &top, &bottom);
    bool alive = inst->created && !inst->destroyed && host.pfuncs.event;
    if (alive && inst->windowless && bottom > top) {
        unsigned depth = static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d)));
        Pixmap pixmap = XCreatePixmap(d, inst->window, inst->width, inst->height, depth);
        XSetForeground(d, gc, kPageColour);
        XFillRectangle(d, pixmap, gc, 0, 0, inst->width, inst->height);
        XSync(d, False);  // the plug-in draws into it from a connection of its own
        XEvent ev;
        memset(&ev, 0, sizeof(ev));
        ev.xgraphicsexpose.type = GraphicsExpose;
        ev.xgraphicsexpose.display = d;
        ev.xgraphicsexpose.drawable = pixmap;
        ev.xgraphicsexpose.width = static_cast<int>(inst->width);
        ev.xgraphicsexpose.height = static_cast<int>(inst->height);
        host.pfuncs.event(&inst->npp, &ev);
        XSync(d, False);
        XCopyArea(d, pixmap, inst->window, gc, 0, top, inst->width, static_cast<unsigned>(bottom - top), inst->elemx,
                  inst->elemy - inst->scrolly + top);
        XFreePixmap(d, pixmap);
    }
    XSetForeground(d, gc, kBarColour);
    XFillRectangle(d, inst->window, gc, 0, 0, vw, kBar);
    XSetForeground(d, gc, kStatusColour);
    XFillRectangle(d, inst->window, gc, 0, static_cast<int>(vh) - kStatus, vw, kStatus);
    XFreeGC(d, gc);
    XFlush(d);
}

bool Qt_Press(HostInstance *inst, int type, int button, int px, int py, int rootx, int rooty)
{
    int top = 0, bottom = 0;
    Visible(inst, &top, &bottom);
    if (!inst->created || inst->destroyed || !host.pfuncs.event || px < 0 || py < top ||
        px >= static_cast<int>(inst->width) || py >= bottom)
        return false;
    XEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.xbutton.type = type;
    ev.xbutton.display = host.display;
    ev.xbutton.root = DefaultRootWindow(host.display);
    ev.xbutton.x = px;
    ev.xbutton.y = py;
    ev.xbutton.x_root = rootx;
    ev.xbutton.y_root = rooty;
    ev.xbutton.button = static_cast<unsigned>(button);
    ev.xbutton.same_screen = True;
    int16_t handled = host.pfuncs.event(&inst->npp, &ev);
    Host_Trace("NPP_HandleEvent [%d] %d button %d at %d,%d -> %d", inst->index, type, button, px, py, handled);
    return true;
}

bool Window_Scroll(HostInstance *inst, int dy)
{
    if (host.mode != HostMode::QtWebKit || !inst->window)
        return false;
    inst->scrolly = dy;
    Qt_SendSetWindow(inst);
    Qt_Paint(inst);
    return true;
}

NPObject *Qt_ElementObject(HostInstance *inst)
{
    if (!inst->element) {
        inst->element = host.bfuncs.createobject(&inst->npp, &elementclass);
        if (inst->element)
            reinterpret_cast<ElementObject *>(inst->element)->inst = inst;
    }
    if (inst->element)
        host.bfuncs.retainobject(inst->element);
    return inst->element;
}

void Qt_Release(HostInstance *inst)
{
    if (!inst->element)
        return;
    reinterpret_cast<ElementObject *>(inst->element)->inst = nullptr;
    host.bfuncs.releaseobject(inst->element);
    inst->element = nullptr;
}

}  // namespace kivhost
