// What the front end's files share: the browser's table, the live instances,
// the scriptable object's class and the instance operations. Only the front
// end knows NPAPI; it reaches the core only through plugin/plug_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npapi/np_funcs.h"
#include "plugin/plug_api.h"

// Browser (NPN_*) and X calls belong to the thread that called
// NP_Initialize. In debug and sanitizer builds a call from any other thread
// is logged with what was called and ends the process, so a wrong thread is
// found where it happens; release builds check nothing. Before NP_Initialize
// there is no main thread to check against.
#ifdef NDEBUG
#define Np_AssertMainThread(what) ((void)0)
#else
void Np_AssertMainThread(const char *what);
#endif

// The browser's function table, stored by NP_Initialize.
extern NPNetscapeFuncs *browserfuncs;

// True when the browser's table is long enough to hold the entry and the
// entry is set: a browser built against an older interface hands out a
// shorter table, and nothing past its size may be read. Every browser call
// is guarded by it, so it is also where the thread is checked.
#define NPKIV_HAS_BROWSERFUNC(field)                                                                   \
    (Np_AssertMainThread("NPN " #field), browserfuncs != nullptr &&                                    \
     browserfuncs->size >= offsetof(NPNetscapeFuncs, field) + sizeof(browserfuncs->field) &&           \
     browserfuncs->field != nullptr)

struct npkivevents_s;
struct npkivmode_s;

// The front end's record of one live instance. pdata of the NPP holds the
// context itself; this record keeps what every mode shares, and points at
// what the instance's mode keeps of its own (its window hook-up, what
// drawing needs).
typedef struct npkivinstance_s {
    NPP instance;
    pluginctx_t *ctx;
    const struct npkivmode_s *mode;  // how the instance shows in the page (np_mode.h)
    void *modedata;                   // what the mode keeps of the instance, or null
    struct npkivinstance_s *next;

    // Never reused for another instance: names this one in calls queued for
    // the main thread, which find nothing once it has gone.
    uint64_t serial;
    int asynccall;       // the browser offers NPN_PluginThreadAsyncCall
    int repaintpending;  // a repaint is queued; under the instance lock
    int width, height;   // the placeholder's size as last reported
    struct npkivevents_s *events;  // the page's script events, or null (np_events.cpp)
    int pagewatched;               // a listener tells when the page goes (np_pageleave.cpp)
    int pageleaving;               // the page is going: page script is asked nothing more
} npkivinstance_t;

// The live instances (np_registry.cpp). Only the main thread adds, removes
// and frees them; other threads reach them only through
// NPKIV_StatusChanged, under the instance lock.
void NPKIV_AddInstance(npkivinstance_t *inst);
void NPKIV_RemoveInstance(npkivinstance_t *inst);
npkivinstance_t *NPKIV_FindInstance(NPP instance);
npkivinstance_t *NPKIV_FindInstanceBySerial(uint64_t serial);
npkivinstance_t *NPKIV_FirstInstance(void);
// True when a live instance owns the context (checked before acting on an
// event whose client data is a context).
int NPKIV_IsLiveContext(const pluginctx_t *ctx);
npkivinstance_t *NPKIV_InstanceOfContext(const pluginctx_t *ctx);
// The lock over the list's links and every instance's repaintpending. A
// leaf lock: nothing else is taken while it is held (docs/threads.md).
void NPKIV_LockInstances(int lock);

// The callbacks handed to every context.
extern plugbrowserfuncs_t npkiv_browserfuncs;
int NPKIV_BeginDownload(void *hostinstance, void *notifydata, const char *url);
void NPKIV_StatusChanged(void *hostinstance);

// Status changes on their way to the main thread (np_deliver.cpp).
// NPKIV_StatusChanged above may be called on any thread; the repaint it asks
// for happens on the main thread through NPN_PluginThreadAsyncCall, or
// through the mode's own wake-up in a browser without it.
void NPKIV_AsyncRepaint(void *serial);
// Repaints and delivers the events of the marked instances, on the main
// thread at a mode's wake-up; 1 when some are left for another wake-up.
int NPKIV_ServeMarked(void);

// Script events (np_events.cpp): functions the page hands the object under
// these property names, called on the main thread. Everything here runs on
// the main thread.
enum {
    NPKIV_EVENT_ONSTATUS,
    NPKIV_EVENT_ONPROGRESS,
    NPKIV_EVENT_ONRUNNING,
    NPKIV_EVENT_ONSERVER,
    NPKIV_EVENT_COUNT
};
// How often onprogress may be called.
#define NPKIV_PROGRESS_PER_SEC 4
// The event a property name stands for (letter case ignored), or -1.
int NPKIV_EventIndex(const char *name);
// A tag attribute: 1 when it names an event, whose value is then kept as the
// name of a global function; 0 for any other attribute.
int NPKIV_EventAttribute(npkivinstance_t *inst, const char *name, const char *value);
// Reading gives the function (retained for the caller), the global
// function's name, or null; writing takes a function, a name, or null or
// void to remove it. False for other kinds or when memory runs out.
bool NPKIV_GetEvent(npkivinstance_t *inst, int event, NPVariant *result);
bool NPKIV_SetEvent(npkivinstance_t *inst, int event, const NPVariant *value);
// Calls the handlers of what changed since the last delivery; called with the
// repaint when a status change reaches the main thread.
void NPKIV_DeliverEvents(uint64_t serial);
// Lets go of the handlers (NPP_Destroy, once the instance has left the list).
void NPKIV_DropEvents(npkivinstance_t *inst);

// The scriptable object (np_script.cpp). It names its instance by serial
// and finds the context through the live instances on every call, so an
// object the browser still calls after NPP_Destroy (without invalidating it
// first) finds nothing instead of a freed context.
typedef struct {
    NPObject header;  // _class and referenceCount
    uint64_t serial;  // 0 once invalidated, or when made for no live instance
} scriptobject_t;

// The context a scriptable object speaks for, or null (main thread).
pluginctx_t *npscript_context(const scriptobject_t *obj);

extern const NPClass npscript_class;

// The module entry points, the only symbols the shared object exports.
#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

NP_EXPORT(const char *) NP_GetMIMEDescription(void) noexcept;
NP_EXPORT(NPError) NP_GetValue(void *future, NPPVariable variable, void *value) noexcept;
NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) noexcept;
NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs *pfuncs) noexcept;
NP_EXPORT(NPError) NP_Shutdown(void) noexcept;

// The plug-in table's entries (np_instance.cpp).
NPError NPP_New(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char *argn[], char *argv[],
                NPSavedData *saved) noexcept;
NPError NPP_Destroy(NPP instance, NPSavedData **save) noexcept;
NPError NPP_SetWindow(NPP instance, NPWindow *window) noexcept;
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable, uint16_t *stype) noexcept;
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason) noexcept;
void NPP_StreamAsFile(NPP instance, NPStream *stream, const char *fname) noexcept;
int32_t NPP_WriteReady(NPP instance, NPStream *stream) noexcept;
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer) noexcept;
void NPP_Print(NPP instance, NPPrint *platformPrint) noexcept;
int16_t NPP_HandleEvent(NPP instance, void *event) noexcept;
void NPP_URLNotify(NPP instance, const char *url, NPReason reason, void *notifyData) noexcept;
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value) noexcept;
NPError NPP_SetValue(NPP instance, NPNVariable variable, void *value) noexcept;

// The size NP_GetEntryPoints needs and writes: the table up to setvalue.
#define NPKIV_PLUGINFUNCS_SIZE (offsetof(NPPluginFuncs, setvalue) + sizeof(NPP_SetValueProcPtr))
