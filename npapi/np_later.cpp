// Calls the front end makes later, from the browser's own loop: what an
// NPP_* operation needs of page script is asked there, since the browser may
// be tearing the page down while it calls us. A queued call names its
// instance by serial and looks it up again when it runs.
#include <cstdint>
#include <cstdlib>

#include "npapi/np_page.h"

namespace {

struct Later {
    uint64_t serial;
    void (*fn)(npkivinstance_t *inst);
};

void RunLater(void *data)
{
    auto *later = static_cast<Later *>(data);
    uint64_t serial = later->serial;
    void (*fn)(npkivinstance_t *) = later->fn;
    free(later);
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(serial);
    if (inst && !inst->pageleaving)
        fn(inst);
}

}  // namespace

int NPKIV_Later(npkivinstance_t *inst, void (*fn)(npkivinstance_t *inst))
{
    if (!inst || !inst->asynccall || !NPKIV_HAS_BROWSERFUNC(pluginthreadasynccall))
        return 0;
    auto *later = static_cast<Later *>(malloc(sizeof(Later)));
    if (!later)
        return 0;
    later->serial = inst->serial;
    later->fn = fn;
    browserfuncs->pluginthreadasynccall(inst->instance, RunLater, later);
    return 1;
}
