// Threads, mutexes and condition variables behind a small C-style interface.
#pragma once

#include <pthread.h>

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

typedef struct {
    void *mutex;  // pthread_mutex_t *
    void *cond;   // pthread_cond_t *
} condvar_t;

extern pthread_t mainthread;

void *Sys_CreateThread(const char *name, int (*func)(void *), void *args, int priority, int stacksize);
// Joins a thread and releases its handle. Debug and sanitizer builds abort
// when the caller holds a lock taken through this interface.
void Sys_WaitOnThread(void *thread);
// Lets a thread end without a join: its handle is freed, and nobody may
// wait on it afterwards. For a thread that must not be waited for at all.
void Sys_DetachThread(void *thread);
// How many locks (mutexes and condition locks) the calling thread holds.
int Sys_HeldLocks(void);
void Sys_ThreadsInit(void);
int Sys_IsThread(void *thread);
int Sys_IsMainThread(void);
[[noreturn]] void Sys_ThreadAbort(void);
int Sys_Sleep(double seconds);
// Seconds on the monotonic clock, for deadlines that no clock change moves.
double Sys_DoubleTime(void);

void *Sys_CreateMutex(void);
// A lock handle that the owning thread may take again while it holds it; used
// for the per-context lock, which the scriptable object and the property
// setters both take on the browser's thread. Released with Sys_DestroyMutex.
void *Sys_CreateRecursiveMutex(void);
int Sys_LockMutex(void *mutex);
int Sys_TryLockMutex(void *mutex);
int Sys_UnlockMutex(void *mutex);
void Sys_DestroyMutex(void *mutex);

condvar_t *Sys_CreateConditional(void);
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
