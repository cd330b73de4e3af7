#include "sys/sys_threads.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sys/sys_lockcheck.h"

// Set by the build (sys/CMakeLists.txt): 1 where the lock checks are compiled in.
#ifndef KIV_LOCK_CHECKS
#define KIV_LOCK_CHECKS 0
#endif

// A call of the lock checks; without them it is not evaluated and makes no
// code, and what it names still counts as used.
#if KIV_LOCK_CHECKS
#define SYS_LOCKCHECK(call) (call)
#else
#define SYS_LOCKCHECK(call) ((void)sizeof((call), 0))
#endif

pthread_t mainthread;

namespace {

// A thread's name as the kernel keeps it: 15 characters and the end.
constexpr size_t SYS_THREAD_NAME_SIZE = 16;

struct threadstart_t {
    int (*func)(void *);
    void *args;
    char name[SYS_THREAD_NAME_SIZE];
};

// The new thread names itself first, so that a debugger, top -H and
// /proc/PID/task/TID/comm tell our threads apart from the browser's.
void *Sys_ThreadTrampoline(void *p)
{
    threadstart_t start = *static_cast<threadstart_t *>(p);
    free(p);
    if (start.name[0])
        pthread_setname_np(pthread_self(), start.name);
    start.func(start.args);
    return nullptr;
}

}  // namespace

void *Sys_CreateThread(const char *name, int (*func)(void *), void *args, int /*priority*/, int stacksize)
{
    auto *thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (!thread)
        return nullptr;
    auto *start = static_cast<threadstart_t *>(malloc(sizeof(threadstart_t)));
    if (!start) {
        free(thread);
        return nullptr;
    }
    start->func = func;
    start->args = args;
    start->name[0] = 0;
    if (name)
        snprintf(start->name, sizeof(start->name), "%s", name);

    if (stacksize < SYS_MIN_THREAD_STACK)
        stacksize = SYS_MIN_THREAD_STACK;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(start);
        free(thread);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(stacksize));
    int err = pthread_create(thread, &attr, Sys_ThreadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        free(start);
        free(thread);
        return nullptr;
    }
    return thread;
}

int Sys_HeldLocks(void)
{
#if KIV_LOCK_CHECKS
    return Sys_LockCheckHeld();
#else
    return 0;
#endif
}

int Sys_LockChecksOn(void)
{
    return KIV_LOCK_CHECKS ? 1 : 0;
}

void Sys_AssertNoLocks(const char *what)
{
    SYS_LOCKCHECK(Sys_LockCheckUnlocked("Sys_AssertNoLocks", what));
}

void Sys_WaitOnThread(void *thread)
{
    SYS_LOCKCHECK(Sys_LockCheckUnlocked("Sys_WaitOnThread", "joining a thread"));
    int err = pthread_join(*static_cast<pthread_t *>(thread), nullptr);
    if (err != 0)
        printf("pthread_join(%p) failed, error %s\n", thread, strerror(err));
    free(thread);
}

void Sys_DetachThread(void *thread)
{
    pthread_detach(*static_cast<pthread_t *>(thread));
    free(thread);
}

// Must run on the thread that is to count as the main one, before Sys_IsMainThread is relied on.
void Sys_ThreadsInit(void)
{
    mainthread = pthread_self();
}

int Sys_IsThread(void *thread)
{
    return pthread_equal(pthread_self(), *static_cast<pthread_t *>(thread)) ? 1 : 0;
}

int Sys_IsMainThread(void)
{
    return Sys_IsThread(&mainthread);
}

void Sys_ThreadAbort(void)
{
    pthread_exit(nullptr);
}

// Splits the time into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000. A signal
// handler can cut the sleep short; the result is then -1 and the rest is not slept.
int Sys_Sleep(double seconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1000000000.0);
    return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}

double Sys_DoubleTime(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

int Sys_InitMutex(sys_mutex_t *mutex, sys_lockrank_t rank, int type)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int err = pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    mutex->rank = rank;
    mutex->recursive = type == PTHREAD_MUTEX_RECURSIVE;
    mutex->depth = 0;
    mutex->heldnext = nullptr;
    return err == 0;
}

sys_mutex_t *Sys_NewMutex(sys_lockrank_t rank, int type)
{
    auto *mutex = static_cast<sys_mutex_t *>(malloc(sizeof(sys_mutex_t)));
    if (mutex && !Sys_InitMutex(mutex, rank, type)) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

int Sys_Lock(sys_mutex_t *mutex, const char *caller)
{
    SYS_LOCKCHECK(Sys_LockCheckOrder(mutex, caller));
    int locked = pthread_mutex_lock(&mutex->mutex) == 0;
    if (locked)
        SYS_LOCKCHECK(Sys_LockCheckTaken(mutex));
    return locked;
}

int Sys_Unlock(sys_mutex_t *mutex, const char *caller)
{
    SYS_LOCKCHECK(Sys_LockCheckReleased(mutex, caller));
    return pthread_mutex_unlock(&mutex->mutex) == 0;
}

}  // namespace

sys_mutex_t *Sys_CreateMutex(sys_lockrank_t rank)
{
    return Sys_NewMutex(rank, PTHREAD_MUTEX_DEFAULT);
}

sys_mutex_t *Sys_CreateRecursiveMutex(sys_lockrank_t rank)
{
    return Sys_NewMutex(rank, PTHREAD_MUTEX_RECURSIVE);
}

int Sys_LockMutex(sys_mutex_t *mutex)
{
    return Sys_Lock(mutex, "Sys_LockMutex");
}

int Sys_TryLockMutex(sys_mutex_t *mutex)
{
    int locked = pthread_mutex_trylock(&mutex->mutex) == 0;
    if (locked)
        SYS_LOCKCHECK(Sys_LockCheckTaken(mutex));
    return locked;
}

int Sys_UnlockMutex(sys_mutex_t *mutex)
{
    return Sys_Unlock(mutex, "Sys_UnlockMutex");
}

void Sys_DestroyMutex(sys_mutex_t *mutex)
{
    SYS_LOCKCHECK(Sys_LockCheckDestroyed(mutex));
    pthread_mutex_destroy(&mutex->mutex);
    free(mutex);
}

condvar_t *Sys_CreateConditional(sys_lockrank_t rank)
{
    auto *condv = static_cast<condvar_t *>(malloc(sizeof(condvar_t)));
    if (!condv)
        return nullptr;
    if (Sys_InitMutex(&condv->lock, rank, PTHREAD_MUTEX_DEFAULT)) {
        if (pthread_cond_init(&condv->cond, nullptr) == 0)
            return condv;
        pthread_mutex_destroy(&condv->lock.mutex);
    }
    free(condv);
    return nullptr;
}

int Sys_LockConditional(condvar_t *condv)
{
    return Sys_Lock(&condv->lock, "Sys_LockConditional");
}

int Sys_UnlockConditional(condvar_t *condv)
{
    return Sys_Unlock(&condv->lock, "Sys_UnlockConditional");
}

int Sys_ConditionWait(condvar_t *condv)
{
    SYS_LOCKCHECK(Sys_LockCheckWaitBegin(&condv->lock, "Sys_ConditionWait"));
    int woken = pthread_cond_wait(&condv->cond, &condv->lock.mutex) == 0;
    SYS_LOCKCHECK(Sys_LockCheckWaitEnd(&condv->lock));
    return woken;
}

int Sys_ConditionTimedWait(condvar_t *condv, double seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (seconds > 0) {
        auto whole = static_cast<time_t>(seconds);
        deadline.tv_sec += whole;
        deadline.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1000000000.0);
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    SYS_LOCKCHECK(Sys_LockCheckWaitBegin(&condv->lock, "Sys_ConditionTimedWait"));
    int woken = pthread_cond_clockwait(&condv->cond, &condv->lock.mutex, CLOCK_MONOTONIC, &deadline) == 0;
    SYS_LOCKCHECK(Sys_LockCheckWaitEnd(&condv->lock));
    return woken;
}

int Sys_ConditionSignal(condvar_t *condv)
{
    return pthread_cond_signal(&condv->cond) == 0;
}

int Sys_ConditionBroadcast(condvar_t *condv)
{
    return pthread_cond_broadcast(&condv->cond) == 0;
}

void Sys_DestroyConditional(condvar_t *condv)
{
    SYS_LOCKCHECK(Sys_LockCheckDestroyed(&condv->lock));
    pthread_cond_destroy(&condv->cond);
    pthread_mutex_destroy(&condv->lock.mutex);
    free(condv);
}
