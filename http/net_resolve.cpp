// Name lookups that a closing download never waits for.
//
// getaddrinfo cannot be interrupted: with a resolver that never answers it
// blocks for the resolver's whole timeout (tens of seconds with retries). A
// download's worker that called it directly could not end, and closing the
// download (a destroy, NP_Shutdown) waits for its worker. So each lookup
// runs on a resolver thread of its own, and the worker waits for its answer
// in short slices, looking for a stop between them. A stopped worker releases
// the lookup and ends; the resolver thread finishes whenever the resolver
// answers, into a record that the registry below owns, and nobody reads it.
//
// Every record stays in the registry until its thread has ended and been
// joined and its asker has released it; whoever comes next (a new lookup, a
// release, the shutdown) joins and frees such records. Joining a thread that
// has marked itself finished takes only its last few instructions.
//
// Unloading: a resolver thread runs our code, so the library must not be
// unmapped while one is still running. NP_Shutdown calls NET_ShutdownLookups,
// which waits a short moment for the running lookups and then, if a resolver
// has still not answered, pins the library in memory (RTLD_NODELETE) instead
// of waiting for it: the browser's dlclose then leaves our code mapped, and
// each late lookup, finding itself pinned and abandoned, frees its record and
// ends detached. A browser that loads the plug-in again gets the same mapped
// copy. Only a pinned library lets a thread detach itself: unpinned, the last
// instructions of a detached thread could run after the unmapping.
//
// The registry's lock is taken alone: nothing else is locked while it is
// held, and nothing waits for a thread under it.
#include "http/net_resolve.h"

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "http/net_addr.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_threads.h"

struct netlookup_s {
    netlookup_t *next;  // the registry's chain
    void *thread;       // the resolver thread; null once joined
    int finished;       // the thread has stored its answer
    int released;       // the asker is done with it
    int found;
    int family;
    int addrlen;
    int defaultport;
    struct sockaddr_storage addr;
    char address[NET_HOST_SIZE];
};

namespace {

// getaddrinfo goes through NSS modules and the DNS resolver, whose buffers
// live on the stack: far more than the small default of our threads.
constexpr int NET_RESOLVER_STACK = 256 * 1024;

pthread_once_t net_once = PTHREAD_ONCE_INIT;
condvar_t *net_registry;  // its lock guards everything below; signalled when a lookup finishes
netlookup_t *net_lookups;
int net_running;
bool net_pinned;

void NET_CreateRegistry(void)
{
    net_registry = Sys_CreateConditional(SYS_LOCK_RESOLVER);
}

bool NET_LockRegistry(void)
{
    pthread_once(&net_once, NET_CreateRegistry);
    return net_registry && Sys_LockConditional(net_registry);
}

// Takes out of the registry the records whose thread has finished and whose
// asker is done, and hands them back as a chain. Under the lock.
netlookup_t *NET_TakeDone(void)
{
    netlookup_t *done = nullptr;
    for (netlookup_t **link = &net_lookups; *link;) {
        netlookup_t *l = *link;
        if (l->finished && l->released) {
            *link = l->next;
            l->next = done;
            done = l;
        } else {
            link = &l->next;
        }
    }
    return done;
}

// Joins and frees a chain from NET_TakeDone. Without the lock.
void NET_FreeDone(netlookup_t *done)
{
    while (done) {
        netlookup_t *next = done->next;
        Sys_WaitOnThread(done->thread);
        free(done);
        done = next;
    }
}

int NET_ResolverThread(void *arg)
{
    auto *l = static_cast<netlookup_t *>(arg);
    struct sockaddr_storage addr;
    int family = 0, addrlen = 0;
    int found = NET_StringToSockaddr2(l->address, l->defaultport, &addr, &family, &addrlen);
    Sys_LockConditional(net_registry);
    l->found = found;
    l->addr = addr;
    l->family = family;
    l->addrlen = addrlen;
    l->finished = 1;
    net_running--;
    // After a shutdown that pinned the library, nobody may come to join a
    // late lookup whose asker has gone: it takes itself out of the registry
    // and ends detached, so it leaves neither its record nor its thread.
    bool orphan = net_pinned && l->released;
    if (orphan) {
        for (netlookup_t **link = &net_lookups; *link; link = &(*link)->next) {
            if (*link == l) {
                *link = l->next;
                break;
            }
        }
    }
    Sys_ConditionBroadcast(net_registry);
    Sys_UnlockConditional(net_registry);
    if (orphan) {
        void *self = l->thread;
        free(l);
        Sys_DetachThread(self);
    }
    return 0;
}

}  // namespace

netlookup_t *NET_StartLookup(const char *address, int defaultport)
{
    auto *l = static_cast<netlookup_t *>(calloc(1, sizeof(netlookup_t)));
    if (!l)
        return nullptr;
    Q_strncpyz(l->address, address, sizeof(l->address));
    l->defaultport = defaultport;
    if (!NET_LockRegistry()) {
        free(l);
        return nullptr;
    }
    netlookup_t *done = NET_TakeDone();
    // Started under the lock, so the thread's answer waits for its record to
    // be registered; starting a thread never waits for another.
    l->thread = Sys_CreateThread("resolver", NET_ResolverThread, l, 0, NET_RESOLVER_STACK);
    if (l->thread) {
        l->next = net_lookups;
        net_lookups = l;
        net_running++;
    }
    Sys_UnlockConditional(net_registry);
    NET_FreeDone(done);
    if (!l->thread) {
        Con_Printf("HTTP: unable to start a name lookup\n");
        free(l);
        return nullptr;
    }
    return l;
}

int NET_WaitLookup(netlookup_t *l, double seconds, struct sockaddr_storage *out, int *family, int *addrlen)
{
    Sys_LockConditional(net_registry);
    if (!l->finished)
        Sys_ConditionTimedWait(net_registry, seconds);
    int result = !l->finished ? 0 : l->found ? 1 : -1;
    if (result == 1) {
        *out = l->addr;
        if (family)
            *family = l->family;
        if (addrlen)
            *addrlen = l->addrlen;
    }
    Sys_UnlockConditional(net_registry);
    return result;
}

void NET_ReleaseLookup(netlookup_t *l)
{
    if (!l)
        return;
    Sys_LockConditional(net_registry);
    l->released = 1;
    netlookup_t *done = NET_TakeDone();
    Sys_UnlockConditional(net_registry);
    NET_FreeDone(done);
}

int NET_LookupsRunning(void)
{
    if (!NET_LockRegistry())
        return 0;
    int running = net_running;
    Sys_UnlockConditional(net_registry);
    return running;
}

int NET_ShutdownLookups(double seconds)
{
    if (!NET_LockRegistry())
        return 0;
    double deadline = Sys_DoubleTime() + seconds;
    while (net_running > 0) {
        double left = deadline - Sys_DoubleTime();
        if (left <= 0)
            break;
        Sys_ConditionTimedWait(net_registry, left);
    }
    int running = net_running;
    bool pin = running > 0 && !net_pinned;
    net_pinned = net_pinned || pin;
    netlookup_t *done = NET_TakeDone();
    Sys_UnlockConditional(net_registry);
    NET_FreeDone(done);

    if (pin) {
        Dl_info info;
        void *self = nullptr;
        if (dladdr(reinterpret_cast<void *>(&NET_ShutdownLookups), &info) && info.dli_fname)
            self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        // The handle is never closed: it is what keeps the library mapped.
        Con_Printf("HTTP: %d name lookups still running at shutdown; the plug-in stays loaded%s\n", running,
                   self ? "" : " (unable to pin it)");
    }
    return running;
}
