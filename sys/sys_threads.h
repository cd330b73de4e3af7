// Threads, mutexes and condition variables behind a small C-style interface.
#pragma once

#include <pthread.h>

#include "sys/sys_lockrank.h"

#ifdef __cplusplus
extern "C" {
#endif

// Smallest stack a thread is given. Sanitizer builds need several times the
// stack of a plain build (redzones, fake frames), so they get a larger floor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYS_MIN_THREAD_STACK (32768 * 8)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SYS_MIN_THREAD_STACK (32768 * 8)
#endif
#endif
#ifndef SYS_MIN_THREAD_STACK
#define SYS_MIN_THREAD_STACK 32768
#endif

// A lock and its rank. The fields after the mutex belong to the lock checks
// (sys/sys_lockcheck.cpp), which the holding thread alone reads and writes;
// they are there in every build, so the layout never depends on the checks.
typedef struct sys_mutex_s {
    pthread_mutex_t mutex;
    int rank;       // a sys_lockrank_t
    int recursive;  // the holder may take it again
    int depth;      // how many times the holder has taken it
    struct sys_mutex_s *heldnext;  // the lock the holder took before it
} sys_mutex_t;

// A condition and the lock it is waited on with.
typedef struct {
    sys_mutex_t lock;
    pthread_cond_t cond;
} condvar_t;

// For locks that exist before anything runs (static storage): a plain lock,
// and a condition with its lock, of the given rank.
#define SYS_MUTEX_INITIALIZER(rank) {PTHREAD_MUTEX_INITIALIZER, (rank), 0, 0, 0}
#define SYS_CONDITIONAL_INITIALIZER(rank) {SYS_MUTEX_INITIALIZER(rank), PTHREAD_COND_INITIALIZER}

extern pthread_t mainthread;

void *Sys_CreateThread(const char *name, int (*func)(void *), void *args, int priority, int stacksize);
// Joins a thread and releases its handle. Where the lock checks are built
// in, it ends the process when the caller holds a lock.
void Sys_WaitOnThread(void *thread);
// Lets a thread end without a join: its handle is freed, and nobody may
// wait on it afterwards. For a thread that must not be waited for at all.
void Sys_DetachThread(void *thread);
// How many locks (mutexes and condition locks) the calling thread holds, a
// re-entered one once for each time; 0 where the lock checks are not built in.
int Sys_HeldLocks(void);
// 1 where the lock checks are built in: debug, sanitizer and test builds.
int Sys_LockChecksOn(void);
// Called before a wait for a peer (a network exchange, a child process):
// where the lock checks are built in, ends the process, naming what, when
// the caller holds a lock.
void Sys_AssertNoLocks(const char *what);
void Sys_ThreadsInit(void);
int Sys_IsThread(void *thread);
int Sys_IsMainThread(void);
[[noreturn]] void Sys_ThreadAbort(void);
int Sys_Sleep(double seconds);
// Seconds on the monotonic clock, for deadlines that no clock change moves.
double Sys_DoubleTime(void);

// Every lock has the rank of its kind (sys/sys_lockrank.h). Where the lock
// checks are built in, taking a lock whose rank is not above every lock the
// thread holds ends the process; a try never waits, so it is not checked
// for order, and the lock it takes counts as held.
sys_mutex_t *Sys_CreateMutex(sys_lockrank_t rank);
// A lock that the owning thread may take again while it holds it; used for
// the per-context lock, which the scriptable object and the property setters
// both take on the browser's thread. Released with Sys_DestroyMutex.
sys_mutex_t *Sys_CreateRecursiveMutex(sys_lockrank_t rank);
int Sys_LockMutex(sys_mutex_t *mutex);
int Sys_TryLockMutex(sys_mutex_t *mutex);
int Sys_UnlockMutex(sys_mutex_t *mutex);
void Sys_DestroyMutex(sys_mutex_t *mutex);

// A condition wait releases the condition's own lock while it waits: where
// the lock checks are built in, a wait ends the process when the thread holds
// any other lock, or not that one.
condvar_t *Sys_CreateConditional(sys_lockrank_t rank);
int Sys_LockConditional(condvar_t *condv);
int Sys_UnlockConditional(condvar_t *condv);
int Sys_ConditionWait(condvar_t *condv);
// As Sys_ConditionWait, but gives up after the given number of seconds (on the
// monotonic clock): 1 when woken (spuriously or not), 0 on time-out or failure.
int Sys_ConditionTimedWait(condvar_t *condv, double seconds);
int Sys_ConditionSignal(condvar_t *condv);
int Sys_ConditionBroadcast(condvar_t *condv);
void Sys_DestroyConditional(condvar_t *condv);

#ifdef __cplusplus
}
#endif
