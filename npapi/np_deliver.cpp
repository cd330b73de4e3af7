// Status changes reach the main thread. The context thread and the download
// workers report them (and a finished splash picture) through
// NPKIV_StatusChanged; X and the browser belong to the main thread, so that
// call only marks the instance and wakes the main thread, which repaints
// and delivers the page's script events (np_events.cpp):
//
//  - through NPN_PluginThreadAsyncCall when the browser's table has it. The
//    call names the instance by its serial number, so one still queued when
//    the instance is destroyed finds no instance and does nothing.
//  - otherwise through the mode's own wake-up (the Xt mode's self-pipe),
//    whose callback serves every live instance that is marked
//    (NPKIV_ServeMarked).
//
// A mark stands until the main thread takes it, so a burst of changes costs
// one queued call per instance. Marks and the list of instances are under
// the instance lock, and so is a mode's wake-up; the browser is called without
// it. The threads that report are joined by the context's destruction, which
// runs after the instance has left the list and before its NPP goes away.
#include <cstdint>

#include "npapi/np_mode.h"

// At most this many instances are served at one wake-up; the rest wait for
// the next.
#define NPKIV_SERVE_BATCH 64

int NPKIV_ServeMarked(void)
{
    // Script events may destroy instances: the marked ones are named by
    // serial first, and each is looked up again before it is served.
    uint64_t marked[NPKIV_SERVE_BATCH];
    int count = 0, more = 0;
    NPKIV_LockInstances(1);
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next) {
        if (!inst->repaintpending)
            continue;
        if (count == NPKIV_SERVE_BATCH) {
            more = 1;
            break;
        }
        inst->repaintpending = 0;
        marked[count++] = inst->serial;
    }
    NPKIV_LockInstances(0);
    for (int i = 0; i < count; i++) {
        if (npkivinstance_t *inst = NPKIV_FindInstanceBySerial(marked[i]))
            inst->mode->paint(inst);
        NPKIV_DeliverEvents(marked[i]);
    }
    return more;
}

void NPKIV_StatusChanged(void *hostinstance)
{
    auto *npp = static_cast<NPP>(hostinstance);
    if (!npp)
        return;
    uintptr_t serial = 0;
    NPKIV_LockInstances(1);
    npkivinstance_t *inst = NPKIV_FindInstance(npp);
    if (inst && !inst->repaintpending) {
        if (inst->asynccall) {
            inst->repaintpending = 1;
            serial = static_cast<uintptr_t>(inst->serial);
        } else if (inst->mode->wake && inst->mode->wake()) {
            inst->repaintpending = 1;
        }
    }
    NPKIV_LockInstances(0);
    if (serial)
        browserfuncs->pluginthreadasynccall(npp, NPKIV_AsyncRepaint, reinterpret_cast<void *>(serial));
}

void NPKIV_AsyncRepaint(void *serial)
{
    NPKIV_LockInstances(1);
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(reinterpret_cast<uintptr_t>(serial));
    if (inst)
        inst->repaintpending = 0;
    NPKIV_LockInstances(0);
    if (inst) {
        inst->mode->paint(inst);
        NPKIV_DeliverEvents(reinterpret_cast<uintptr_t>(serial));
    }
}
