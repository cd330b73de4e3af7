// libX11 bound at run time, and the error trap every mode wraps its X
// requests in.
#include "npapi/np_xwindow.h"

#include "npapi/np_front.h"
#include "sys/con_log.h"

npkivx_t x;

// The development name first, then the runtime soname that a machine without
// the -dev packages has.
const char *npkiv_x11names[] = {"libX11", "libX11.so.6", nullptr};

#define NPKIV_X_ROW(ret, name, params) {reinterpret_cast<void **>(&x.name), #name},
static libsymbol_t x11_funcs[] = {NPKIV_X11_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
libsymbol_t x11_drawfuncs[] = {NPKIV_X11_DRAW_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
static libsymbol_t x11_embedfuncs[] = {NPKIV_X11_EMBED_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};

void *NPKIV_LoadXLibrary(const char *const *names, libsymbol_t *funcs)
{
    for (const char *const *name = names; *name; name++)
        if (void *lib = Sys_LoadLibrary(*name, funcs))
            return lib;
    return nullptr;
}

static void NPKIV_ClearSlots(libsymbol_t *funcs)
{
    for (libsymbol_t *row = funcs; row->name; row++)
        *row->slot = nullptr;
}

// The library is already loaded: binding takes another reference, which is
// kept like the first.
int NPKIV_BindXDrawing(void)
{
    if (x.drawing)
        return 1;
    if (!NPKIV_LoadXLibrary(npkiv_x11names, x11_drawfuncs)) {
        NPKIV_ClearSlots(x11_drawfuncs);
        Con_Printf("Drawing in the plug-in window is off: the X library lacks a function it needs\n");
        return 0;
    }
    x.drawing = 1;
    return 1;
}

static int NPKIV_BindXEmbedding(void)
{
    if (x.embedding)
        return 1;
    if (!x.drawing || !NPKIV_LoadXLibrary(npkiv_x11names, x11_embedfuncs)) {
        NPKIV_ClearSlots(x11_embedfuncs);
        return 0;
    }
    x.embedding = 1;
    return 1;
}

int NPKIV_BindX11(void)
{
    if (!x.x11lib) {
        x.x11lib = NPKIV_LoadXLibrary(npkiv_x11names, x11_funcs);
        if (!x.x11lib) {
            Con_Printf("Please install the appropriate libX11 for your browser's cpu architecture\n");
            return 0;
        }
    }
    NPKIV_BindXDrawing();
    NPKIV_BindXEmbedding();
    return 1;
}

// Errors raised by the hook-up's requests (a window that went away, input
// another client already selected) are caught here instead of reaching the
// browser's handler, which may end the process.
static int npkiv_xerror;

static int NPKIV_XErrorTrap(Display * /*display*/, XErrorEvent *event)
{
    npkiv_xerror = event->error_code;
    return 0;
}

// The plug-in's own connection (np_xconn.cpp), whose request counts are
// read below; the browser's may be a stand-in in tests.
static Display *npkiv_owndisplay;

void NPKIV_XTrapOwnDisplay(Display *display)
{
    npkiv_owndisplay = display;
}

// Whether every request sent on the plug-in's own connection has been
// processed: Xlib has read a reply, event or error numbered after the last
// one, and any error of those came before it. A round trip then catches
// nothing more.
static bool Settled(Display *display)
{
    return display && display == npkiv_owndisplay &&
           LastKnownRequestProcessed(display) == NextRequest(display) - 1;
}

XErrorHandler NPKIV_TrapXErrors(Display *display)
{
    Np_AssertMainThread("X");
    if (!Settled(display))
        x.XSync(display, False);  // errors of earlier requests stay the browser's
    npkiv_xerror = 0;
    return x.XSetErrorHandler(NPKIV_XErrorTrap);
}

int NPKIV_UntrapXErrors(Display *display, XErrorHandler previous, const char *what)
{
    if (!Settled(display))
        x.XSync(display, False);
    x.XSetErrorHandler(previous);
    if (npkiv_xerror)
        Con_Printf("X error %d while %s the plug-in window\n", npkiv_xerror, what);
    return npkiv_xerror;
}
