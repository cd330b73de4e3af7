// The lock checks: lock order and waits with a lock held.
//
// Policy. Every lock has the rank of its kind (sys/sys_lockrank.h, in the
// order of docs/threads.md) and a thread takes locks in rising rank: a lock
// whose rank is not above every lock the thread holds could close a cycle
// with another thread, so it ends the process at once, naming the lock taken
// and the one held, on every run that reaches it rather than on the rare run
// that deadlocks. A thread holding a lock never waits for a thread (a join),
// a peer (Sys_AssertNoLocks) or a condition other than the one whose lock it
// holds alone: the awaited party may need that lock to get on. A condition
// wait releases its own lock, so during it the thread holds nothing.
//
// The checks are compiled in where KIV_LOCK_CHECKS is set (debug, sanitizer
// and test builds); a release build of the plug-in has none of them.
//
// The locks a thread holds are chained through the locks themselves
// (heldnext, newest first), so each thread keeps one pointer and a count.
// Only the holder touches a lock's chain fields, and only while it holds it.
// Initial-exec: the browser's threads take these locks, and a dynamic TLS
// block of the plug-in would stay behind in their thread vectors once it is
// unloaded.
#include "sys/sys_lockcheck.h"

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((tls_model("initial-exec"))) thread_local sys_mutex_t *sys_held;
__attribute__((tls_model("initial-exec"))) thread_local int sys_heldcount;

const char *const sys_locknames[] = {
#define SYS_LOCK_RANK_NAME(id, name) name,
    SYS_LOCK_RANKS(SYS_LOCK_RANK_NAME)
#undef SYS_LOCK_RANK_NAME
};

const char *Sys_LockName(const sys_mutex_t *mutex)
{
    if (mutex->rank < 0 || mutex->rank >= SYS_LOCK_RANK_COUNT)
        return "(a lock of no rank)";
    return sys_locknames[mutex->rank];
}

bool Sys_Holds(const sys_mutex_t *mutex)
{
    for (const sys_mutex_t *held = sys_held; held; held = held->heldnext)
        if (held == mutex)
            return true;
    return false;
}

[[noreturn]] void Sys_LockFault(const char *caller, const char *what, const sys_mutex_t *mutex,
                                const sys_mutex_t *held)
{
    if (held)
        fprintf(stderr, "%s: %s \"%s\" (rank %d) while holding \"%s\" (rank %d)\n", caller, what, Sys_LockName(mutex),
                mutex->rank, Sys_LockName(held), held->rank);
    else
        fprintf(stderr, "%s: %s \"%s\" (rank %d)\n", caller, what, Sys_LockName(mutex), mutex->rank);
    abort();
}

}  // namespace

void Sys_LockCheckOrder(const sys_mutex_t *mutex, const char *caller)
{
    if (Sys_Holds(mutex)) {
        if (mutex->recursive)
            return;
        Sys_LockFault(caller, "taking again", mutex, nullptr);
    }
    const sys_mutex_t *highest = nullptr;
    for (const sys_mutex_t *held = sys_held; held; held = held->heldnext)
        if (!highest || held->rank > highest->rank)
            highest = held;
    if (highest && highest->rank >= mutex->rank)
        Sys_LockFault(caller, "taking", mutex, highest);
}

void Sys_LockCheckTaken(sys_mutex_t *mutex)
{
    if (mutex->depth++ == 0) {
        mutex->heldnext = sys_held;
        sys_held = mutex;
    }
    sys_heldcount++;
}

void Sys_LockCheckReleased(sys_mutex_t *mutex, const char *caller)
{
    if (!Sys_Holds(mutex))
        Sys_LockFault(caller, "releasing a lock this thread does not hold,", mutex, nullptr);
    sys_heldcount--;
    if (--mutex->depth > 0)
        return;
    for (sys_mutex_t **link = &sys_held; *link; link = &(*link)->heldnext) {
        if (*link == mutex) {
            *link = mutex->heldnext;
            break;
        }
    }
    mutex->heldnext = nullptr;
}

void Sys_LockCheckDestroyed(const sys_mutex_t *mutex)
{
    if (Sys_Holds(mutex))
        Sys_LockFault("Sys_DestroyMutex", "destroying a lock this thread holds,", mutex, nullptr);
}

void Sys_LockCheckUnlocked(const char *caller, const char *what)
{
    if (sys_heldcount > 0) {
        fprintf(stderr, "%s: %s with %d lock(s) held, \"%s\" the last taken\n", caller, what, sys_heldcount,
                Sys_LockName(sys_held));
        abort();
    }
}

void Sys_LockCheckWaitBegin(sys_mutex_t *own, const char *caller)
{
    if (!Sys_Holds(own))
        Sys_LockFault(caller, "waiting on a condition without its lock", own, nullptr);
    for (const sys_mutex_t *held = sys_held; held; held = held->heldnext)
        if (held != own)
            Sys_LockFault(caller, "waiting on the condition of", own, held);
    Sys_LockCheckReleased(own, caller);
}

void Sys_LockCheckWaitEnd(sys_mutex_t *own)
{
    Sys_LockCheckTaken(own);
}

int Sys_LockCheckHeld(void)
{
    return sys_heldcount;
}
