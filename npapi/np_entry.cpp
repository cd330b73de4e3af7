// The shared object's module entry points: what the browser looks up by name
// when it loads the plug-in.
#include <pthread.h>

#include <cstdlib>

#include "npapi/np_front.h"
#include "npapi/np_xwindow.h"
#include "sys/con_log.h"

NPNetscapeFuncs *browserfuncs;

static const char npkiv_mimedescription[] =
    "text/x-quaketvident:qtv:QTV Stream Description;"
    "application/x-multiviewdemo:mvd:Multiview Demo;"
    "application/x-kivplugin:kmf:KIV Engine Plugin";

// The plug-in's name and its description.
static const char npkiv_name[] = "Kivarena";

NP_EXPORT(const char *) NP_GetMIMEDescription(void) noexcept
{
    return npkiv_mimedescription;
}

NP_EXPORT(NPError) NP_GetValue(void * /*future*/, NPPVariable variable, void *value) noexcept
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
    case NPPVpluginDescriptionString:
        *static_cast<const char **>(value) = npkiv_name;
        return NPERR_NO_ERROR;
    default:
        return NPERR_INVALID_PARAM;
    }
}

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs *pfuncs) noexcept
{
    if (!pfuncs || pfuncs->size < NPKIV_PLUGINFUNCS_SIZE)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    pfuncs->size = NPKIV_PLUGINFUNCS_SIZE;
    pfuncs->version = NP_VERSION_MINOR;
    pfuncs->newp = NPP_New;
    pfuncs->destroy = NPP_Destroy;
    pfuncs->setwindow = NPP_SetWindow;
    pfuncs->newstream = NPP_NewStream;
    pfuncs->destroystream = NPP_DestroyStream;
    pfuncs->asfile = NPP_StreamAsFile;
    pfuncs->writeready = NPP_WriteReady;
    pfuncs->write = NPP_Write;
    pfuncs->print = NPP_Print;
    pfuncs->event = NPP_HandleEvent;
    pfuncs->urlnotify = NPP_URLNotify;
    pfuncs->javaClass = nullptr;
    pfuncs->getvalue = NPP_GetValue;
    pfuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

// The thread that initialised the plug-in: the browser's main thread, the
// only one that may call the browser or X (docs/threads.md).
static pthread_t npkiv_mainthread;
static int npkiv_mainthreadknown;

#ifndef NDEBUG
void Np_AssertMainThread(const char *what)
{
    if (!__atomic_load_n(&npkiv_mainthreadknown, __ATOMIC_ACQUIRE) ||
        pthread_equal(pthread_self(), __atomic_load_n(&npkiv_mainthread, __ATOMIC_RELAXED)))
        return;
    Con_Printf("%s called off the browser's main thread\n", what);
    abort();
}
#endif

// The browser's table is kept as it is handed over; every use checks that
// the entry lies within the table's size (NPKIV_HAS_BROWSERFUNC).
NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) noexcept
{
    if (!bfuncs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    __atomic_store_n(&npkiv_mainthread, pthread_self(), __ATOMIC_RELAXED);
    __atomic_store_n(&npkiv_mainthreadknown, 1, __ATOMIC_RELEASE);
    Plug_ApiInit();
    browserfuncs = bfuncs;
    NPError err = NP_GetEntryPoints(pfuncs);
    if (err != NPERR_NO_ERROR)
        return err;
    // libXt is bound by the Xt mode, when a browser that runs Xt needs it.
    if (!NPKIV_BindX11())
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    return NPERR_NO_ERROR;
}

// Little is released: the X libraries stay loaded and the core keeps its
// globals, so a browser that initialises the plug-in again finds them.
NP_EXPORT(NPError) NP_Shutdown(void) noexcept
{
    // The browser may unload the shared object now: nothing of the core may
    // go on running in it.
    Plug_ApiShutdown();
    return NPERR_NO_ERROR;
}
