// The X libraries bound at run time, and the error trap every mode wraps its
// X requests in.
#include "npapi/np_xwindow.h"

#include <cstdint>

#include "npapi/np_front.h"
#include "npapi/np_paint.h"
#include "sys/con_log.h"
#include "sys/sys_library.h"

npkivx_t x;

#define NPKIV_X_ROW(ret, name, params) {reinterpret_cast<void **>(&x.name), #name},
static libsymbol_t x11_funcs[] = {NPKIV_X11_FUNCS(NPKIV_X_ROW) NPKIV_X11_EXTRA_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
static libsymbol_t xt_funcs[] = {NPKIV_XT_FUNCS(NPKIV_X_ROW) NPKIV_XT_EXTRA_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
libsymbol_t x11_drawfuncs[] = {NPKIV_X11_DRAW_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
libsymbol_t xt_drawfuncs[] = {NPKIV_XT_DRAW_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};
static libsymbol_t x11_embedfuncs[] = {NPKIV_X11_EMBED_FUNCS(NPKIV_X_ROW){nullptr, nullptr}};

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
    x_initdrawing();
    x_initembedding();
    return 1;
}

static void x_clearslots(libsymbol_t *funcs)
{
    for (libsymbol_t *row = funcs; row->name; row++)
        *row->slot = nullptr;
}

// The libraries are already loaded: binding takes another reference, which
// is kept like the first.
int x_initdrawing(void)
{
    if (x.drawing)
        return 1;
    if (!x_loadlib("libX11", "libX11.so.6", x11_drawfuncs) || !x_loadlib("libXt", "libXt.so.6", xt_drawfuncs)) {
        x_clearslots(x11_drawfuncs);
        x_clearslots(xt_drawfuncs);
        Con_Printf("Drawing in the plug-in window is off: the X libraries lack a function it needs\n");
        return 0;
    }
    x.drawing = 1;
    return 1;
}

int x_initembedding(void)
{
    if (x.embedding)
        return 1;
    if (!x.drawing || !x_loadlib("libX11", "libX11.so.6", x11_embedfuncs)) {
        x_clearslots(x11_embedfuncs);
        return 0;
    }
    x.embedding = 1;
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

XErrorHandler x_traperrors(Display *display)
{
    Np_AssertMainThread("X");
    x.XSync(display, False);  // errors of earlier requests stay the browser's
    x_trappederror = 0;
    return x.XSetErrorHandler(x_traphandler);
}

int x_untraperrors(Display *display, XErrorHandler previous, const char *what)
{
    x.XSync(display, False);
    x.XSetErrorHandler(previous);
    if (x_trappederror)
        Con_Printf("X error %d while %s the plug-in window\n", x_trappederror, what);
    return x_trappederror;
}

