// The script side of our host: identifiers, objects, variants and memory as a
// browser provides them through its function table, and the queue that
// carries calls from other threads to the main thread. Nothing here knows X,
// so the front end's unit tests use it as their browser too.
#pragma once

#include <functional>
#include <string>

#include "npapi/np_funcs.h"

namespace kivhost {

// Fills the table's identifier, object, variant and memory entries.
void Runtime_FillFuncs(NPNetscapeFuncs *funcs);

NPIdentifier Runtime_StringIdentifier(const char *name);
NPIdentifier Runtime_IntIdentifier(int32_t id);

// Objects made with NPN_CreateObject, by the instance that made them.
// Invalidates every live object of an instance (the instance goes away while
// script may still hold them).
void Runtime_InvalidateObjects(NPP instance);
// Number of objects not yet deallocated.
int Runtime_LiveObjects();

// Page script's global functions, found by name on the window object
// (NPN_GetValue(NPNVWindowNPObject), then NPN_GetProperty). A function is an
// object whose invokeDefault runs its body; the body's false is a call that
// threw. The globals hold one reference to each function; redefining a name
// lets go of the old function (a caller that retained it keeps it alive).
using RuntimeBody = std::function<bool(const NPVariant *args, uint32_t count)>;
NPObject *Runtime_DefineFunction(const std::string &name, RuntimeBody body);
// The window object, retained for the caller.
NPObject *Runtime_WindowObject();
// Calls the listeners the window was given for the event
// (addEventListener), in the order they were added.
void Runtime_FireWindowEvent(const char *event);
// The name a function was defined with, or null for any other object.
const char *Runtime_FunctionName(NPObject *obj);
// Lets go of every global function, the window's listeners and the window
// object (at exit).
void Runtime_ClearFunctions();

// Variant helpers for the script side.
void Runtime_ReleaseVariant(NPVariant *variant);

// Calls queued for the main thread (NPN_PluginThreadAsyncCall and the host's
// own deliveries). Post may be called from any thread; the wake descriptor
// becomes readable while calls are pending.
void Runtime_PostToMain(std::function<void()> call);
int Runtime_WakeFd();
// Runs the pending calls on the calling (main) thread; returns how many ran.
int Runtime_RunPending();

// Instances whose asynchronous calls may still run; a call for an instance
// that has gone is dropped.
void Runtime_SetInstanceLive(NPP instance, bool live);
bool Runtime_IsInstanceLive(NPP instance);
// NPN_PluginThreadAsyncCall refuses an NPP that is not live when it is
// called: it logs, counts the refusal and calls the hook (any thread), so
// that a test fails where a browser would have crashed.
int Runtime_RefusedCalls();
void Runtime_SetRefusalHook(void (*hook)(NPP instance));

}  // namespace kivhost
