// Script events: functions a page hands the object, called when something
// it cannot see changes.
//
//   onstatus(text)             the status text changed
//   onprogress(done, total)    bytes of the engine download (total 0 or less
//                              while unknown), at most NPKIV_PROGRESS_PER_SEC
//                              times a second, and always the last figures
//   onrunning(true)            a run started
//   onrunning(false, reason)   it ended: "stopped", "engine exited",
//                              "download failed", or "refused" for a start
//                              the single-instance rule turned away
//   onserver(address)          the engine reported its server
//
// A property holds a function, or the name of a global function (from a tag
// attribute of the same name, or a string written by script), looked up on
// the window object at each call, as pages of this era expect.
//
// Calls are made on the browser's main thread only, from the same delivery
// as the window's repaints (np_deliver.cpp). A delivery compares what the
// core shows now with what the page was last told and calls for each change,
// so a flood of changes costs one call per kind with the latest value. An
// instance being destroyed has left the list of live instances and gets no
// delivery. Page script runs inside a call and may do anything: write
// properties, start or stop runs, replace or remove the handler being
// called, destroy the instance, or spin a nested event loop. So what the page
// has been told is updated before the calls, the function is retained around
// its call, the instance is looked up again by serial after every call, and
// a delivery that arrives during a call is left to the one under way.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "npapi/np_events_plan.h"
#include "npapi/np_front.h"
#include "npapi/np_view.h"
#include "sys/sys_threads.h"

namespace {

const char *const npkiv_eventnames[NPKIV_EVENT_COUNT] = {"onstatus", "onprogress", "onrunning", "onserver"};

}  // namespace

struct npkivevents_s {
    NPObject *func[NPKIV_EVENT_COUNT];  // retained
    char *global[NPKIV_EVENT_COUNT];    // name of a global function
    npkivheard_t heard;  // what the page has been told
    npkivview_t view;    // the last snapshot of the context
    int delivering;     // a delivery is calling page script
    int again;          // a delivery came during it
};

namespace {

npkivevents_s *NPKIV_Events(npkivinstance_t *inst)
{
    if (!inst->events) {
        inst->events = static_cast<npkivevents_s *>(calloc(1, sizeof(npkivevents_s)));
        if (inst->events)
            inst->events->heard.completed = inst->events->heard.totalsize = -1;
    }
    return inst->events;
}

void NPKIV_ForgetHandler(npkivevents_s *ev, int event)
{
    NPObject *old = ev->func[event];
    ev->func[event] = nullptr;
    free(ev->global[event]);
    ev->global[event] = nullptr;
    if (old && NPKIV_HAS_BROWSERFUNC(releaseobject))
        browserfuncs->releaseobject(old);
}

// The function to call, retained for the call, or null: the object the
// page handed over, or the global function of the kept name.
NPObject *NPKIV_Handler(npkivinstance_t *inst, int event)
{
    npkivevents_s *ev = inst->events;
    if (ev->func[event])
        return NPKIV_HAS_BROWSERFUNC(retainobject) ? browserfuncs->retainobject(ev->func[event]) : nullptr;
    if (!ev->global[event] || !NPKIV_HAS_BROWSERFUNC(getvalue) || !NPKIV_HAS_BROWSERFUNC(getproperty) ||
        !NPKIV_HAS_BROWSERFUNC(getstringidentifier) || !NPKIV_HAS_BROWSERFUNC(releaseobject) ||
        !NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
        return nullptr;
    NPObject *window = nullptr;
    if (browserfuncs->getvalue(inst->instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return nullptr;
    NPIdentifier name = browserfuncs->getstringidentifier(ev->global[event]);
    NPVariant value = {};
    value.type = NPVariantType_Void;
    NPObject *fn = nullptr;
    if (name && browserfuncs->getproperty(inst->instance, window, name, &value)) {
        if (value.type == NPVariantType_Object && value.value.objectValue) {
            fn = value.value.objectValue;  // the variant's reference becomes ours
            value.type = NPVariantType_Void;
        }
        browserfuncs->releasevariantvalue(&value);
    }
    browserfuncs->releaseobject(window);
    return fn;
}

// Calls the event's handler, if any; 0 when the instance is gone afterwards.
int NPKIV_CallEvent(uint64_t serial, int event, const NPVariant *args, uint32_t count)
{
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(serial);
    if (!inst || !inst->events)
        return 0;
    NPObject *fn = NPKIV_Handler(inst, event);
    if (fn) {
        NPVariant result = {};
        result.type = NPVariantType_Void;
        // A handler that throws answers false; the page's error is its own.
        if (NPKIV_HAS_BROWSERFUNC(invokeDefault) &&
            browserfuncs->invokeDefault(inst->instance, fn, args, count, &result) &&
            NPKIV_HAS_BROWSERFUNC(releasevariantvalue))
            browserfuncs->releasevariantvalue(&result);
        if (NPKIV_HAS_BROWSERFUNC(releaseobject))
            browserfuncs->releaseobject(fn);
    }
    return NPKIV_FindInstanceBySerial(serial) != nullptr;
}

// The planned argument as a variant; a text stays the plan's.
NPVariant NPKIV_Variant(const npkivarg_t *arg)
{
    NPVariant v = {};
    switch (arg->type) {
    case NPKIV_ARG_BOOL:
        v.type = NPVariantType_Bool;
        v.value.boolValue = arg->boolean;
        break;
    case NPKIV_ARG_DOUBLE:
        v.type = NPVariantType_Double;
        v.value.doubleValue = arg->number;
        break;
    default:
        v.type = NPVariantType_String;
        v.value.stringValue.UTF8Characters = arg->text;
        v.value.stringValue.UTF8Length = static_cast<uint32_t>(strlen(arg->text));
        break;
    }
    return v;
}

// What the core shows now, for the plan.
void NPKIV_ReadShown(npkivinstance_t *inst, npkivshown_t *shown)
{
    npkivevents_s *ev = inst->events;
    pluginctx_t *ctx = inst->ctx;
    // From the last snapshot: a busy global lock leaves its figures.
    // The window's own size, so the splash the core scales for the snapshot
    // is the one the repaint uses too; the events keep no hold on it.
    npkivview_t view = ev->view;
    Plug_ApiReadView(ctx, inst->width, inst->height, &view, nullptr, 0);
    ev->view = view;
    shown->downloading = view.download != PLUG_VIEWDL_NONE;
    shown->completed = view.completed;
    shown->totalsize = view.totalsize;
    shown->engine = view.engine;
    shown->running = view.running;
    snprintf(shown->status, sizeof(shown->status), "%s", view.status);
    plugapiruns_t runs;
    Plug_ApiReadRuns(ctx, &runs);
    shown->runs = runs.runs;
    snprintf(shown->server, sizeof(shown->server), "%s", runs.server);
    shown->now = Sys_DoubleTime();
}

// One pass: what changed since the page was last told, then the calls.
// 0 when the instance went away during a call.
int NPKIV_DeliverOnce(uint64_t serial)
{
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(serial);
    if (!inst)
        return 0;
    if (!inst->ctx || !inst->events)
        return 1;
    npkivshown_t shown;
    NPKIV_ReadShown(inst, &shown);
    // The plan is on the stack: a call may destroy the instance's record.
    npkivplan_t plan;
    NPKIV_PlanEvents(&inst->events->heard, &shown, &plan);
    for (int i = 0; i < plan.count; i++) {
        const npkivcall_t &call = plan.calls[i];
        NPVariant args[2];
        for (int a = 0; a < call.argc; a++)
            args[a] = NPKIV_Variant(&call.args[a]);
        if (!NPKIV_CallEvent(serial, call.event, args, static_cast<uint32_t>(call.argc)))
            return 0;
    }
    return 1;
}

}  // namespace

int NPKIV_EventIndex(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < NPKIV_EVENT_COUNT; i++)
        if (!strcasecmp(name, npkiv_eventnames[i]))
            return i;
    return -1;
}

int NPKIV_EventAttribute(npkivinstance_t *inst, const char *name, const char *value)
{
    int event = NPKIV_EventIndex(name);
    if (event < 0)
        return 0;
    npkivevents_s *ev = NPKIV_Events(inst);
    if (!ev)
        return 1;
    NPKIV_ForgetHandler(ev, event);
    if (value && value[0])
        ev->global[event] = strdup(value);
    return 1;
}

bool NPKIV_GetEvent(npkivinstance_t *inst, int event, NPVariant *result)
{
    npkivevents_s *ev = inst->events;
    if (ev && ev->func[event]) {
        if (!NPKIV_HAS_BROWSERFUNC(retainobject))
            return false;
        result->type = NPVariantType_Object;
        result->value.objectValue = browserfuncs->retainobject(ev->func[event]);
        return true;
    }
    if (ev && ev->global[event]) {
        // A string variant whose characters belong to the browser.
        size_t len = strlen(ev->global[event]);
        if (!NPKIV_HAS_BROWSERFUNC(memalloc))
            return false;
        auto *chars = static_cast<NPUTF8 *>(browserfuncs->memalloc(static_cast<uint32_t>(len + 1)));
        if (!chars)
            return false;
        memcpy(chars, ev->global[event], len + 1);
        result->type = NPVariantType_String;
        result->value.stringValue.UTF8Characters = chars;
        result->value.stringValue.UTF8Length = static_cast<uint32_t>(len);
        return true;
    }
    result->type = NPVariantType_Null;
    return true;
}

bool NPKIV_SetEvent(npkivinstance_t *inst, int event, const NPVariant *value)
{
    switch (value->type) {
    case NPVariantType_Null:
    case NPVariantType_Void:
        if (inst->events)
            NPKIV_ForgetHandler(inst->events, event);
        return true;
    case NPVariantType_Object: {
        npkivevents_s *ev = NPKIV_Events(inst);
        if (!ev || !value->value.objectValue || !NPKIV_HAS_BROWSERFUNC(retainobject))
            return false;
        NPObject *fn = browserfuncs->retainobject(value->value.objectValue);
        NPKIV_ForgetHandler(ev, event);  // may release the same object: retained first
        ev->func[event] = fn;
        return true;
    }
    case NPVariantType_String: {
        npkivevents_s *ev = NPKIV_Events(inst);
        const NPString &str = value->value.stringValue;
        if (!ev || (str.UTF8Length && !str.UTF8Characters))
            return false;
        char *name = strndup(str.UTF8Characters ? str.UTF8Characters : "", str.UTF8Length);
        if (!name)
            return false;
        NPKIV_ForgetHandler(ev, event);
        if (name[0])
            ev->global[event] = name;
        else
            free(name);
        return true;
    }
    default:
        return false;
    }
}

void NPKIV_DeliverEvents(uint64_t serial)
{
    Np_AssertMainThread("script events");
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(serial);
    if (!inst || !NPKIV_Events(inst))
        return;
    if (inst->events->delivering) {
        inst->events->again = 1;  // the delivery under way looks again
        return;
    }
    inst->events->delivering = 1;
    // Bounded: a page whose handlers keep changing what they hear about
    // gets the rest at the next delivery.
    for (int pass = 0; pass < 4; pass++) {
        inst->events->again = 0;
        if (!NPKIV_DeliverOnce(serial))
            return;  // the instance has gone, and its record with it
        inst = NPKIV_FindInstanceBySerial(serial);
        if (!inst->events->again)
            break;
    }
    inst->events->delivering = 0;
}

void NPKIV_DropEvents(npkivinstance_t *inst)
{
    npkivevents_s *ev = inst->events;
    if (!ev)
        return;
    inst->events = nullptr;
    for (int i = 0; i < NPKIV_EVENT_COUNT; i++)
        NPKIV_ForgetHandler(ev, i);
    free(ev);
}
