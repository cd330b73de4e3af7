// Questions to page script about the plug-in's element. Page script may run
// layout, and QtWebKit crashes when a plug-in runs it from inside a call the
// browser makes while it tears the page down (NPP_SetWindow, NPP_Destroy,
// events): so these are only ever called from a call queued with
// NPN_PluginThreadAsyncCall (np_later.cpp), never from an NPP_* operation.
#include "npapi/np_page.h"

#include <cstdio>
#include <cstring>

// The element's rectangle in its frame's view, from page script; 0 when the
// page cannot tell.
int NPKIV_PageElementRect(NPP npp, double *left, double *top, double *width)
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
            double *out[3] = {left, top, width};
            const char *names[3] = {"left", "top", "width"};
            ok = 1;
            for (int i = 0; i < 3 && ok; i++) {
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

// Runs the script in the plug-in's frame; result released by the caller.
static int Evaluate(NPP npp, const char *script, NPVariant *result)
{
    if (!NPKIV_HAS_BROWSERFUNC(evaluate) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return 0;
    NPObject *window = nullptr;
    if (browserfuncs->getvalue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return 0;
    NPString text = {script, static_cast<uint32_t>(strlen(script))};
    memset(result, 0, sizeof(*result));
    int ok = browserfuncs->evaluate(npp, window, &text, result);
    browserfuncs->releaseobject(window);
    return ok;
}

// Whether the page is hidden, and where the plug-in's frame lies in the top
// view: up the chain of frames, each frame element's rectangle and border.
// A frame of another origin answers no frameElement.
static const char kFramesScript[] =
    "(function () { var w = window, x = 0, y = 0;"
    " while (w.parent !== w) { var f = null; try { f = w.frameElement; } catch (e) {}"
    " if (!f) return 'cross';"
    " var r = f.getBoundingClientRect(); x += r.left + f.clientLeft; y += r.top + f.clientTop; w = w.parent; }"
    " return (document.hidden ? '1 ' : '0 ') + x + ' ' + y; })()";

int NPKIV_PageFrames(NPP npp, int *hidden, double *x, double *y)
{
    NPVariant result;
    if (!Evaluate(npp, kFramesScript, &result))
        return 0;
    int answer = 0;
    if (result.type == NPVariantType_String) {
        char text[96];
        uint32_t len = result.value.stringValue.UTF8Length;
        if (len < sizeof(text)) {
            memcpy(text, result.value.stringValue.UTF8Characters, len);
            text[len] = 0;
            if (!strcmp(text, "cross"))
                answer = -1;
            else if (sscanf(text, "%d %lf %lf", hidden, x, y) == 3)
                answer = 1;
        }
    }
    browserfuncs->releasevariantvalue(&result);
    return answer;
}

// A number page script gives, or 0 when it gives none.
int NPKIV_PageNumber(NPP npp, const char *script, double *out)
{
    NPVariant result;
    if (!Evaluate(npp, script, &result))
        return 0;
    int ok = 0;
    if (result.type == NPVariantType_Double) {
        *out = result.value.doubleValue;
        ok = 1;
    } else if (result.type == NPVariantType_Int32) {
        *out = result.value.intValue;
        ok = 1;
    }
    browserfuncs->releasevariantvalue(&result);
    return ok;
}
