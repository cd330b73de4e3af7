#include "host/host_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <string>
#include <vector>

namespace kivhost {
namespace {

// An identifier is the address of one of these, interned for the process.
struct Identifier {
    // Tells which of the other two fields counts. None of them changes after interning, so they
    // are read without the lock.
    bool isString;
    std::string name;
    int32_t id;
};

std::mutex identmutex;  // plug-ins may ask for identifiers on any thread
// Entries are not removed, so an identifier stays valid once handed out. Strings and integers have
// separate maps, which keeps "1" and 1 distinct.
std::map<std::string, std::unique_ptr<Identifier>> stringidents;
std::map<int32_t, std::unique_ptr<Identifier>> intidents;

// Maps each object to the instance it was created for, or to null for the host's own objects and
// those already invalidated.
std::map<NPObject *, NPP> liveobjects;  // main thread only

std::mutex queuemutex;
std::vector<std::function<void()>> queued;
// Read end, then write end; both are -1 when there is no pipe.
int wakepipe[2] = {-1, -1};

std::mutex livemutex;
std::set<NPP> liveinstances;
std::atomic<int> refusedcalls{0};
std::atomic<void (*)(NPP)> refusalhook{nullptr};

// A request for zero bytes still gets a real block, so null means only that memory ran out.
void *MemAlloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

void MemFree(void *ptr)
{
    free(ptr);
}

uint32_t MemFlush(uint32_t)
{
    return 0;
}

NPIdentifier GetStringIdentifier(const NPUTF8 *name)
{
    return name ? Runtime_StringIdentifier(name) : nullptr;
}

void GetStringIdentifiers(const NPUTF8 **names, int32_t count, NPIdentifier *ids)
{
    for (int32_t i = 0; i < count; i++)
        ids[i] = GetStringIdentifier(names[i]);
}

NPIdentifier GetIntIdentifier(int32_t id)
{
    return Runtime_IntIdentifier(id);
}

bool IdentifierIsString(NPIdentifier ident)
{
    return ident && static_cast<Identifier *>(ident)->isString;
}

// The caller releases the copy with NPN_MemFree; an integer identifier has
// no UTF-8 form.
NPUTF8 *UTF8FromIdentifier(NPIdentifier ident)
{
    if (!IdentifierIsString(ident))
        return nullptr;
    const std::string &name = static_cast<Identifier *>(ident)->name;
    auto *copy = static_cast<NPUTF8 *>(MemAlloc(static_cast<uint32_t>(name.size() + 1)));
    if (copy)
        memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// INT32_MIN stands for "not an integer identifier", but it is also a possible id, so a caller that
// must tell them apart asks IdentifierIsString first.
int32_t IntFromIdentifier(NPIdentifier ident)
{
    if (!ident || static_cast<Identifier *>(ident)->isString)
        return INT32_MIN;
    return static_cast<Identifier *>(ident)->id;
}

// The new object starts with one reference, which belongs to the caller. A class with its own
// allocate returns the storage, and the header fields are filled in here afterwards.
NPObject *CreateObject(NPP npp, NPClass *aClass)
{
    if (!aClass)
        return nullptr;
    NPObject *obj;
    if (aClass->allocate) {
        obj = aClass->allocate(npp, aClass);
    } else {
        obj = static_cast<NPObject *>(malloc(sizeof(NPObject)));
    }
    if (!obj)
        return nullptr;
    obj->_class = aClass;
    obj->referenceCount = 1;
    liveobjects[obj] = npp;
    return obj;
}

NPObject *RetainObject(NPObject *obj)
{
    if (obj)
        obj->referenceCount++;
    return obj;
}

void ReleaseObject(NPObject *obj)
{
    if (!obj || obj->referenceCount == 0)
        return;
    if (--obj->referenceCount)
        return;
    // Forgotten before the memory goes, since a later object may get the same address.
    liveobjects.erase(obj);
    // free matches the malloc in CreateObject. A class that has an allocate but no deallocate must
    // therefore hand out malloc memory.
    if (obj->_class && obj->_class->deallocate)
        obj->_class->deallocate(obj);
    else
        free(obj);
}

void ReleaseVariantValue(NPVariant *variant)
{
    Runtime_ReleaseVariant(variant);
}

// Like the other forwarding functions here, answers false for a null object or a class that leaves
// the callback out.
bool GetProperty(NPP, NPObject *obj, NPIdentifier name, NPVariant *result)
{
    return obj && obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}

bool SetProperty(NPP, NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    return obj && obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}

bool HasProperty(NPP, NPObject *obj, NPIdentifier name)
{
    return obj && obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}

bool HasMethod(NPP, NPObject *obj, NPIdentifier name)
{
    return obj && obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}

bool RemoveProperty(NPP, NPObject *obj, NPIdentifier name)
{
    return obj && obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}

bool Invoke(NPP, NPObject *obj, NPIdentifier name, const NPVariant *args, uint32_t count, NPVariant *result)
{
    return obj && obj->_class->invoke && obj->_class->invoke(obj, name, args, count, result);
}

bool InvokeDefault(NPP, NPObject *obj, const NPVariant *args, uint32_t count, NPVariant *result)
{
    return obj && obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, count, result);
}

bool Enumerate(NPP, NPObject *obj, NPIdentifier **ids, uint32_t *count)
{
    // Classes of structure version 1 end before this member, so the version must be checked before
    // the pointer is read.
    return obj && obj->_class->structVersion >= 2 && obj->_class->enumerate &&
           obj->_class->enumerate(obj, ids, count);
}

bool Construct(NPP, NPObject *obj, const NPVariant *args, uint32_t count, NPVariant *result)
{
    return obj && obj->_class->structVersion >= 2 && obj->_class->construct &&
           obj->_class->construct(obj, args, count, result);
}

bool Evaluate(NPP, NPObject *, NPString *, NPVariant *)
{
    return false;  // the host's page script is its command language
}

void SetException(NPObject *, const NPUTF8 *message)
{
    fprintf(stderr, "kivhost: script exception: %s\n", message ? message : "");
}

// Global functions and the window object that names them.
struct FunctionObject {
    // Must stay the first member: the class callbacks cast between the NPObject pointer and the
    // whole structure.
    NPObject header;
    std::string name;
    RuntimeBody body;
};

std::map<std::string, NPObject *> globalfunctions;  // main thread only
NPObject *windowobject;

// The structure holds C++ members, so it needs new here and delete in DeallocateFunction; plain
// malloc and free would skip their constructors and destructors.
NPObject *AllocateFunction(NPP, NPClass *)
{
    auto *fn = new FunctionObject();
    return &fn->header;
}

void DeallocateFunction(NPObject *obj)
{
    delete reinterpret_cast<FunctionObject *>(obj);
}

bool InvokeFunction(NPObject *obj, const NPVariant *args, uint32_t count, NPVariant *result)
{
    // A copy: the body may redefine the function it belongs to.
    RuntimeBody body = reinterpret_cast<FunctionObject *>(obj)->body;
    // The body has no way to return a value, so a call yields void, and the body's bool says
    // whether it succeeded. An empty body counts as success.
    result->type = NPVariantType_Void;
    return body ? body(args, count) : true;
}

// Only the default call is filled in: a function object is called itself and has no methods or
// properties.
NPClass functionclass = {NP_CLASS_STRUCT_VERSION, AllocateFunction, DeallocateFunction, nullptr, nullptr, nullptr,
                         InvokeFunction, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

bool WindowHasProperty(NPObject *, NPIdentifier name)
{
    return IdentifierIsString(name) && globalfunctions.count(static_cast<Identifier *>(name)->name);
}

bool WindowGetProperty(NPObject *, NPIdentifier name, NPVariant *result)
{
    if (!IdentifierIsString(name))
        return false;
    auto found = globalfunctions.find(static_cast<Identifier *>(name)->name);
    // Reading an unknown name succeeds with void, although WindowHasProperty answers false for it.
    if (found == globalfunctions.end()) {
        result->type = NPVariantType_Void;  // an undefined global
        return true;
    }
    result->type = NPVariantType_Object;
    // The caller gets a reference of its own and drops it by releasing the variant.
    result->value.objectValue = RetainObject(found->second);
    return true;
}

// Listeners of the window's events (addEventListener), retained; main thread only.
std::vector<std::pair<std::string, NPObject *>> windowlisteners;

bool WindowHasMethod(NPObject *, NPIdentifier name)
{
    return IdentifierIsString(name) && static_cast<Identifier *>(name)->name == "addEventListener";
}

bool WindowInvoke(NPObject *, NPIdentifier name, const NPVariant *args, uint32_t count, NPVariant *result)
{
    if (!WindowHasMethod(nullptr, name) || count < 2 || args[0].type != NPVariantType_String ||
        args[1].type != NPVariantType_Object)
        return false;
    std::string event(args[0].value.stringValue.UTF8Characters, args[0].value.stringValue.UTF8Length);
    windowlisteners.emplace_back(event, RetainObject(args[1].value.objectValue));
    result->type = NPVariantType_Void;
    return true;
}

NPClass windowclass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, WindowHasMethod, WindowInvoke, nullptr,
                       WindowHasProperty, WindowGetProperty, nullptr, nullptr, nullptr, nullptr};

// A browser reads the instance's data as it takes the call, so an NPP that
// is not a live instance (never made, or destroyed) is refused loudly here,
// where a browser would read freed memory. A call queued for an instance
// that is destroyed before it runs is dropped, as browsers do.
void PluginThreadAsyncCall(NPP instance, void (*func)(void *), void *data)
{
    if (!Runtime_IsInstanceLive(instance)) {
        refusedcalls++;
        fprintf(stderr, "kivhost: REFUSED NPN_PluginThreadAsyncCall for NPP %p, which is not a live instance: "
                        "a browser would read freed memory here\n",
                static_cast<void *>(instance));
        if (void (*hook)(NPP) = refusalhook.load())
            hook(instance);
        return;
    }
    if (!func)
        return;
    Runtime_PostToMain([instance, func, data] {
        if (Runtime_IsInstanceLive(instance))
            func(data);
    });
}

}  // namespace

NPIdentifier Runtime_StringIdentifier(const char *name)
{
    std::lock_guard<std::mutex> lock(identmutex);
    auto &slot = stringidents[name];
    if (!slot)
        slot.reset(new Identifier{true, name, 0});
    return slot.get();
}

NPIdentifier Runtime_IntIdentifier(int32_t id)
{
    std::lock_guard<std::mutex> lock(identmutex);
    auto &slot = intidents[id];
    if (!slot)
        slot.reset(new Identifier{false, std::string(), id});
    return slot.get();
}

// Tells the instance's objects that it is going away. They stay in the map, and in
// Runtime_LiveObjects, until their last reference is released.
void Runtime_InvalidateObjects(NPP instance)
{
    for (auto &entry : liveobjects) {
        if (entry.second != instance)
            continue;
        NPObject *obj = entry.first;
        if (obj->_class && obj->_class->invalidate)
            obj->_class->invalidate(obj);
        entry.second = nullptr;  // invalidated once
    }
}

// The returned pointer is borrowed: the single reference belongs to globalfunctions and ends when
// the name is redefined or the functions are cleared. A caller that keeps it longer must retain
// it.
NPObject *Runtime_DefineFunction(const std::string &name, RuntimeBody body)
{
    NPObject *obj = CreateObject(nullptr, &functionclass);
    auto *fn = reinterpret_cast<FunctionObject *>(obj);
    fn->name = name;
    fn->body = std::move(body);
    NPObject *&slot = globalfunctions[name];
    // The slot gets the new object before the old one is released, so the map does not hold a
    // freed pointer. For a new name old is null, which ReleaseObject ignores.
    NPObject *old = slot;
    slot = obj;
    ReleaseObject(old);
    return obj;
}

void Runtime_FireWindowEvent(const char *event)
{
    auto listeners = windowlisteners;  // a listener may add others
    for (auto &entry : listeners) {
        if (entry.first != event || !entry.second->_class || !entry.second->_class->invokeDefault)
            continue;
        NPVariant result = {};
        if (entry.second->_class->invokeDefault(entry.second, nullptr, 0, &result))
            Runtime_ReleaseVariant(&result);
    }
}

// Created on first use. The runtime keeps one reference and each caller gets another, which it
// must release.
NPObject *Runtime_WindowObject()
{
    if (!windowobject)
        windowobject = CreateObject(nullptr, &windowclass);
    return RetainObject(windowobject);
}

// Comparing the class pointer proves that the object is a FunctionObject before the cast. The text
// belongs to the object and lives no longer than it.
const char *Runtime_FunctionName(NPObject *obj)
{
    if (!obj || obj->_class != &functionclass)
        return nullptr;
    return reinterpret_cast<FunctionObject *>(obj)->name.c_str();
}

void Runtime_ClearFunctions()
{
    std::map<std::string, NPObject *> functions;
    functions.swap(globalfunctions);
    for (auto &entry : functions)
        ReleaseObject(entry.second);
    std::vector<std::pair<std::string, NPObject *>> listeners;
    listeners.swap(windowlisteners);
    for (auto &entry : listeners)
        ReleaseObject(entry.second);
    ReleaseObject(windowobject);
    windowobject = nullptr;
}

// Counts the host's own functions and window object too, so Runtime_ClearFunctions has to come
// first if only the plug-in's objects are wanted.
int Runtime_LiveObjects()
{
    return static_cast<int>(liveobjects.size());
}

void Runtime_ReleaseVariant(NPVariant *variant)
{
    if (!variant)
        return;
    if (variant->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8 *>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        ReleaseObject(variant->value.objectValue);
    // With the type reset, releasing the same variant twice does no harm.
    variant->type = NPVariantType_Void;
}

// May be called from any thread. Without a pipe the call is still queued and waits for the next
// Runtime_RunPending.
void Runtime_PostToMain(std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(queuemutex);
    queued.push_back(std::move(call));
    char byte = 1;
    if (Runtime_WakeFd() >= 0 && write(wakepipe[1], &byte, 1) < 0) {
        // The pipe is full, so the main thread is already due to wake.
    }
}

int Runtime_WakeFd()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Non-blocking on both ends: a full pipe must not stall a posting thread, and the draining
        // loop in Runtime_RunPending must stop once the pipe is empty.
        if (pipe2(wakepipe, O_CLOEXEC | O_NONBLOCK) != 0)
            wakepipe[0] = wakepipe[1] = -1;
    });
    return wakepipe[0];
}

int Runtime_RunPending()
{
    char drain[256];
    if (Runtime_WakeFd() >= 0) {
        // Drained before the queue is taken. In the other order, a call posted between the two
        // steps would lose its wake-up byte and sit in the queue; this way the worst case is a
        // wake-up with nothing to do.
        while (read(wakepipe[0], drain, sizeof(drain)) > 0) {
        }
    }
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lock(queuemutex);
        calls.swap(queued);
    }
    // Run without the lock, so a call may post others. Those wait for the next run and are not in
    // the count returned.
    for (auto &call : calls)
        call();
    return static_cast<int>(calls.size());
}

// Until an instance is set live, and again once it is cleared, calls it posted through
// PluginThreadAsyncCall are dropped when their turn comes.
void Runtime_SetInstanceLive(NPP instance, bool live)
{
    std::lock_guard<std::mutex> lock(livemutex);
    if (live)
        liveinstances.insert(instance);
    else
        liveinstances.erase(instance);
}

bool Runtime_IsInstanceLive(NPP instance)
{
    std::lock_guard<std::mutex> lock(livemutex);
    return liveinstances.count(instance) != 0;
}

int Runtime_RefusedCalls()
{
    return refusedcalls.load();
}

void Runtime_SetRefusalHook(void (*hook)(NPP instance))
{
    refusalhook.store(hook);
}

// Sets only the members listed; the rest of the table, its size and version among them, is left as
// the caller had it.
void Runtime_FillFuncs(NPNetscapeFuncs *f)
{
    f->memalloc = MemAlloc;
    f->memfree = MemFree;
    f->memflush = MemFlush;
    f->getstringidentifier = GetStringIdentifier;
    f->getstringidentifiers = GetStringIdentifiers;
    f->getintidentifier = GetIntIdentifier;
    f->identifierisstring = IdentifierIsString;
    f->utf8fromidentifier = UTF8FromIdentifier;
    f->intfromidentifier = IntFromIdentifier;
    f->createobject = CreateObject;
    f->retainobject = RetainObject;
    f->releaseobject = ReleaseObject;
    f->invoke = Invoke;
    f->invokeDefault = InvokeDefault;
    f->evaluate = Evaluate;
    f->getproperty = GetProperty;
    f->setproperty = SetProperty;
    f->removeproperty = RemoveProperty;
    f->hasproperty = HasProperty;
    f->hasmethod = HasMethod;
    f->releasevariantvalue = ReleaseVariantValue;
    f->setexception = SetException;
    f->enumerate = Enumerate;
    f->pluginthreadasynccall = PluginThreadAsyncCall;
    f->construct = Construct;
}

}  // namespace kivhost
