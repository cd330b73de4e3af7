// Binding the composed path's X extensions, and asking a display for them.
#include "npapi/np_xcompose.h"

npkivxcompose_t xcompose;

namespace {

const char *compositenames[] = {"libXcomposite.so.1", "libXcomposite.so", nullptr};
const char *damagenames[] = {"libXdamage.so.1", "libXdamage.so", nullptr};
const char *fixesnames[] = {"libXfixes.so.3", "libXfixes.so", nullptr};

#define NPKIV_XCOMPOSE_ROW(ret, name, params) {reinterpret_cast<void **>(&xcompose.name), #name},
libsymbol_t compositefuncs[] = {NPKIV_XCOMPOSITE_FUNCS(NPKIV_XCOMPOSE_ROW){nullptr, nullptr}};
libsymbol_t damagefuncs[] = {NPKIV_XDAMAGE_FUNCS(NPKIV_XCOMPOSE_ROW){nullptr, nullptr}};
libsymbol_t fixesfuncs[] = {NPKIV_XFIXES_FUNCS(NPKIV_XCOMPOSE_ROW){nullptr, nullptr}};
libsymbol_t x11funcs[] = {NPKIV_X11_COMPOSE_FUNCS(NPKIV_XCOMPOSE_ROW){nullptr, nullptr}};
#undef NPKIV_XCOMPOSE_ROW

}  // namespace

int NPKIV_BindXCompose(void)
{
    if (xcompose.tried)
        return xcompose.bound;
    xcompose.tried = 1;  // a system without them is not asked again
    if (!x.x11lib || !NPKIV_LoadXLibrary(npkiv_x11names, x11funcs))
        return 0;
    xcompose.compositelib = NPKIV_LoadXLibrary(compositenames, compositefuncs);
    xcompose.damagelib = NPKIV_LoadXLibrary(damagenames, damagefuncs);
    xcompose.fixeslib = NPKIV_LoadXLibrary(fixesnames, fixesfuncs);
    xcompose.bound = xcompose.compositelib && xcompose.damagelib && xcompose.fixeslib;
    return xcompose.bound;
}

int NPKIV_XComposeOffered(Display *display, int *damagebase)
{
    if (!NPKIV_BindXCompose())
        return 0;
    int event = 0, error = 0, major = 0, minor = 4;
    if (!xcompose.XCompositeQueryExtension(display, &event, &error) ||
        !xcompose.XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2))
        return 0;  // 0.2 names a window's pixmap
    major = 2;
    minor = 0;
    if (!xcompose.XFixesQueryExtension(display, &event, &error) ||
        !xcompose.XFixesQueryVersion(display, &major, &minor) || major < 2)
        return 0;  // 2 sets input shapes
    if (!xcompose.XDamageQueryExtension(display, &event, &error))
        return 0;
    *damagebase = event;
    return 1;
}
