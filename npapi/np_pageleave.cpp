// Knowing that the page is going. QtWebKit keeps a plug-in alive for a while
// after the page's document is gone (closing a view, navigating away), and
// runs the calls the plug-in queued meanwhile: asking for the plug-in's
// element then reaches a freed element inside the browser. So the first ask
// hangs a listener on the page's `pagehide` and `unload`, which only marks
// the instance (no script runs from it), and no ask is made once it is
// marked. The page's own unload handlers run first, and a layout they cause
// queues an ask that then finds the mark.
#include <cstdlib>
#include <cstring>

#include "npapi/np_page.h"

namespace {

struct Listener {
    NPObject header;
    uint64_t serial;
};

NPObject *Allocate(NPP, NPClass *cls)
{
    auto *l = static_cast<Listener *>(calloc(1, sizeof(Listener)));
    if (!l)
        return nullptr;
    l->header._class = cls;
    l->header.referenceCount = 1;
    return &l->header;
}

void Deallocate(NPObject *obj)
{
    free(obj);
}

void Invalidate(NPObject *obj)
{
    reinterpret_cast<Listener *>(obj)->serial = 0;
}

bool Call(NPObject *obj, const NPVariant *, uint32_t, NPVariant *result)
{
    if (npkivinstance_t *inst = NPKIV_FindInstanceBySerial(reinterpret_cast<Listener *>(obj)->serial))
        inst->pageleaving = 1;
    if (result)
        result->type = NPVariantType_Void;
    return true;
}

NPClass listenerclass = {NP_CLASS_STRUCT_VERSION, Allocate, Deallocate, Invalidate, nullptr, nullptr, Call,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

int NPKIV_PageWatchLeaving(npkivinstance_t *inst)
{
    if (inst->pagewatched)
        return 1;
    if (!NPKIV_HAS_BROWSERFUNC(createobject) || !NPKIV_HAS_BROWSERFUNC(invoke) ||
        !NPKIV_HAS_BROWSERFUNC(getstringidentifier) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return 0;
    NPObject *window = nullptr;
    if (browserfuncs->getvalue(inst->instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return 0;
    NPObject *listener = browserfuncs->createobject(inst->instance, &listenerclass);
    int ok = listener != nullptr;
    if (listener) {
        reinterpret_cast<Listener *>(listener)->serial = inst->serial;
        const char *events[2] = {"pagehide", "unload"};
        for (const char *event : events) {
            NPVariant args[2];
            args[0].type = NPVariantType_String;
            args[0].value.stringValue = {event, static_cast<uint32_t>(strlen(event))};
            args[1].type = NPVariantType_Object;
            args[1].value.objectValue = listener;
            NPVariant result;
            memset(&result, 0, sizeof(result));
            if (browserfuncs->invoke(inst->instance, window, browserfuncs->getstringidentifier("addEventListener"),
                                     args, 2, &result))
                browserfuncs->releasevariantvalue(&result);
            else
                ok = 0;
        }
        browserfuncs->releaseobject(listener);  // the page holds it now
    }
    browserfuncs->releaseobject(window);
    inst->pagewatched = ok;
    return ok;
}
