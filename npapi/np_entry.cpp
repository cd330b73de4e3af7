// The shared object's module entry points.
#include <cstdint>

#include "plugin/plug_context.h"

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

typedef int16_t NPError;

enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_PARAM = 9,
};

enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
};

static const char npkiv_mimedescription[] =
    "text/x-quaketvident:qtv:QTV Stream Description;"
    "application/x-multiviewdemo:mvd:Multiview Demo;"
    "application/x-kivplugin:kmf:KIV Engine Plugin";

static const char npkiv_name[] = "Kivarena";

NP_EXPORT(const char *) NP_GetMIMEDescription(void) noexcept
{
    return npkiv_mimedescription;
}

NP_EXPORT(NPError) NP_GetValue(void * /*future*/, int variable, void *value) noexcept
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

// The browser-facing instance operations are not part of this build yet, so
// initialisation is refused and a browser does not create instances.
NP_EXPORT(NPError) NP_Initialize(void * /*browserfuncs*/, void * /*pluginfuncs*/) noexcept
{
    Plug_GetFuncs(1);
    return NPERR_GENERIC_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown(void) noexcept
{
    return NPERR_NO_ERROR;
}
