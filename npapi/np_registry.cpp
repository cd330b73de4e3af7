// The live instances. The main thread creates and destroys them; the context
// and download threads only ask, through NPKIV_StatusChanged, for a repaint
// of an instance they name by its NPP, so the list's links and the repaint
// flags are read and written under one lock.
#include "npapi/np_front.h"
#include "sys/sys_threads.h"

// Newest first.
static npkivinstance_t *npkiv_instances;
// Statically initialised: it is taken by threads that may run before or
// after anything the plug-in creates at NP_Initialize.
static sys_mutex_t npkiv_instancelock = SYS_MUTEX_INITIALIZER(SYS_LOCK_INSTANCES);
static uint64_t npkiv_nextserial = 1;

void NPKIV_LockInstances(int lock)
{
    if (lock)
        Sys_LockMutex(&npkiv_instancelock);
    else
        Sys_UnlockMutex(&npkiv_instancelock);
}

void NPKIV_AddInstance(npkivinstance_t *inst)
{
    NPKIV_LockInstances(1);
    inst->serial = npkiv_nextserial++;
    inst->next = npkiv_instances;
    npkiv_instances = inst;
    NPKIV_LockInstances(0);
}

void NPKIV_RemoveInstance(npkivinstance_t *inst)
{
    NPKIV_LockInstances(1);
    for (npkivinstance_t **link = &npkiv_instances; *link; link = &(*link)->next) {
        if (*link == inst) {
            *link = inst->next;
            break;
        }
    }
    inst->next = nullptr;
    NPKIV_LockInstances(0);
}

// The lookups below walk the list without the lock: they run on the main
// thread, the only one that changes it.
npkivinstance_t *NPKIV_FirstInstance(void)
{
    return npkiv_instances;
}

npkivinstance_t *NPKIV_FindInstance(NPP instance)
{
    for (npkivinstance_t *inst = npkiv_instances; inst; inst = inst->next)
        if (inst->instance == instance)
            return inst;
    return nullptr;
}

npkivinstance_t *NPKIV_FindInstanceBySerial(uint64_t serial)
{
    for (npkivinstance_t *inst = npkiv_instances; inst; inst = inst->next)
        if (inst->serial == serial)
            return inst;
    return nullptr;
}

npkivinstance_t *NPKIV_InstanceOfContext(const pluginctx_t *ctx)
{
    for (npkivinstance_t *inst = npkiv_instances; inst; inst = inst->next)
        if (inst->ctx == ctx)
            return inst;
    return nullptr;
}

int NPKIV_IsLiveContext(const pluginctx_t *ctx)
{
    return NPKIV_InstanceOfContext(ctx) != nullptr;
}
