// Status changes reach the main thread. The context thread and the download
// workers report them (and a finished splash picture) through
// NPKIV_StatusChanged; X and the browser belong to the main thread, so that
// call only marks the instance and wakes the main thread, which repaints
// and delivers the page's script events (np_events.cpp):
//
//  - through NPN_PluginThreadAsyncCall when the browser's table has it. The
//    call names the instance by its serial number, so one still queued when
//    the instance is destroyed finds no instance and does nothing.
//  - otherwise through a self-pipe that Xt watches on the widget's
//    application context (XtAppAddInput); its callback repaints every live
//    instance that is marked.
//
// A mark stands until the main thread takes it, so a burst of changes costs
// one queued call per instance. Marks, the list of instances and the pipe's
// descriptors are all under the instance lock; the browser is called without
// it. The threads that report are joined by the context's destruction, which
// runs after the instance has left the list and before its NPP goes away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "npapi/np_mode.h"
#include "npapi/np_xwindow.h"

namespace {

int npkiv_wakepipe[2] = {-1, -1};
XtInputId npkiv_wakeinput;

void NPKIV_Wake(XtPointer /*clientdata*/, int * /*source*/, XtInputId * /*id*/)
{
    char drain[64];
    while (read(npkiv_wakepipe[0], drain, sizeof(drain)) > 0) {
    }
    // Script events may destroy instances: the marked ones are named by
    // serial first, and each is looked up again before it is served.
    uint64_t marked[64];
    int count = 0;
    NPKIV_LockInstances(1);
    for (npkivinstance_t *inst = NPKIV_FirstInstance(); inst; inst = inst->next) {
        if (!inst->repaintpending)
            continue;
        if (count == 64) {
            NPKIV_WakeByPipe();  // the rest at the next wake-up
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
}

}  // namespace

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

int NPKIV_WakeByPipe(void)
{
    if (npkiv_wakepipe[1] < 0)
        return 0;
    char byte = 1;
    // A full pipe already holds a wake-up the main thread will see.
    return write(npkiv_wakepipe[1], &byte, 1) == 1 || errno == EAGAIN;
}

void NPKIV_WatchDeliveries(npkivinstance_t *inst, void *widget)
{
    Np_AssertMainThread("Xt input");
    if (inst->asynccall || npkiv_wakepipe[0] >= 0 || !x.drawing)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    XtAppContext app = x.XtWidgetToApplicationContext(static_cast<Widget>(widget));
    npkiv_wakeinput = x.XtAppAddInput(app, fds[0], reinterpret_cast<XtPointer>(XtInputReadMask), NPKIV_Wake, nullptr);
    NPKIV_LockInstances(1);
    npkiv_wakepipe[0] = fds[0];
    npkiv_wakepipe[1] = fds[1];
    NPKIV_LockInstances(0);
}

void NPKIV_UnwatchDeliveries(void)
{
    Np_AssertMainThread("Xt input");
    if (npkiv_wakepipe[0] < 0)
        return;
    // The library may be unloaded after the last instance: Xt must not keep
    // a callback into it.
    x.XtRemoveInput(npkiv_wakeinput);
    NPKIV_LockInstances(1);
    close(npkiv_wakepipe[0]);
    close(npkiv_wakepipe[1]);
    npkiv_wakepipe[0] = npkiv_wakepipe[1] = -1;
    NPKIV_LockInstances(0);
}
