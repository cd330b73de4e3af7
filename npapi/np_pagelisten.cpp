// Listeners the front end hangs on page objects (addEventListener). A
// listener names its instance by serial and, when the page fires it, calls
// its function with the instance, if it still lives. The function runs from
// inside page script, so it must run none itself: it marks, or queues a call
// (NPKIV_Later).
#include <cstdlib>
#include <cstring>

#include "npapi/np_page.h"

namespace {

struct Listener {
    NPObject header;
    uint64_t serial;
    void (*fn)(npkivinstance_t *inst);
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
    auto *l = reinterpret_cast<Listener *>(obj);
    if (npkivinstance_t *inst = l->serial ? NPKIV_FindInstanceBySerial(l->serial) : nullptr)
        l->fn(inst);
    if (result)
        result->type = NPVariantType_Void;
    return true;
}

NPClass listenerclass = {NP_CLASS_STRUCT_VERSION, Allocate, Deallocate, Invalidate, nullptr, nullptr, Call,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

int NPKIV_PageListen(npkivinstance_t *inst, NPObject *target, const char *event, void (*fn)(npkivinstance_t *inst))
{
    if (!target || !NPKIV_HAS_BROWSERFUNC(createobject) || !NPKIV_HAS_BROWSERFUNC(invoke) ||
        !NPKIV_HAS_BROWSERFUNC(getstringidentifier) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return 0;
    NPObject *listener = browserfuncs->createobject(inst->instance, &listenerclass);
    if (!listener)
        return 0;
    reinterpret_cast<Listener *>(listener)->serial = inst->serial;
    reinterpret_cast<Listener *>(listener)->fn = fn;
    NPVariant args[2];
    args[0].type = NPVariantType_String;
    args[0].value.stringValue = {event, static_cast<uint32_t>(strlen(event))};
    args[1].type = NPVariantType_Object;
    args[1].value.objectValue = listener;
    NPVariant result;
    memset(&result, 0, sizeof(result));
    int ok = browserfuncs->invoke(inst->instance, target, browserfuncs->getstringidentifier("addEventListener"), args,
                                  2, &result);
    if (ok)
        browserfuncs->releasevariantvalue(&result);
    browserfuncs->releaseobject(listener);  // the page holds it now
    return ok;
}

int NPKIV_PageListenDocument(npkivinstance_t *inst, const char *event, void (*fn)(npkivinstance_t *inst))
{
    NPObject *window = nullptr;
    if (!NPKIV_HAS_BROWSERFUNC(getproperty) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue) || !NPKIV_HAS_BROWSERFUNC(getstringidentifier) ||
        browserfuncs->getvalue(inst->instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return 0;
    NPVariant document;
    memset(&document, 0, sizeof(document));
    int ok = 0;
    if (browserfuncs->getproperty(inst->instance, window, browserfuncs->getstringidentifier("document"), &document)) {
        if (document.type == NPVariantType_Object)
            ok = NPKIV_PageListen(inst, document.value.objectValue, event, fn);
        browserfuncs->releasevariantvalue(&document);
    }
    browserfuncs->releaseobject(window);
    return ok;
}
