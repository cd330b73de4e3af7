// Knowing that the page is going. QtWebKit keeps a plug-in alive for a while
// after the page's document is gone (closing a view, navigating away), and
// runs the calls the plug-in queued meanwhile: asking for the plug-in's
// element then reaches a freed element inside the browser. So the first ask
// hangs a listener on the page's `pagehide` and `unload`, which only marks
// the instance, and no ask is made once it is marked. The page's own unload
// handlers run first, and a layout they cause queues an ask that then finds
// the mark.
#include "npapi/np_page.h"

namespace {

void Leaving(npkivinstance_t *inst)
{
    inst->pageleaving = 1;
}

}  // namespace

int NPKIV_PageWatchLeaving(npkivinstance_t *inst)
{
    if (inst->pagewatched)
        return 1;
    NPObject *window = nullptr;
    if (!NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        browserfuncs->getvalue(inst->instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return 0;
    int ok = NPKIV_PageListen(inst, window, "pagehide", Leaving) && NPKIV_PageListen(inst, window, "unload", Leaving);
    browserfuncs->releaseobject(window);
    inst->pagewatched = ok;
    return ok;
}
