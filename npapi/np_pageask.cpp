// Questions to page script about the plug-in's element. Page script may run
// layout, and QtWebKit crashes when a plug-in runs it from inside a call the
// browser makes while it tears the page down (NPP_SetWindow, NPP_Destroy,
// events): so these are only ever called from a call queued with
// NPN_PluginThreadAsyncCall (np_later.cpp), never from an NPP_* operation.
#include "npapi/np_page.h"

#include <cstring>

// The element's rectangle in the view, from page script; 0 when the page
// cannot tell.
int NPKIV_PageElementRect(NPP npp, double *left, double *top)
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
int NPKIV_PageNumber(NPP npp, const char *script, double *out)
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
