#include "sys/sys_threads.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace {

// Locks the calling thread holds, counted in Sys_LockMutex and
// Sys_LockConditional: a join with one held is the shape of deadlock the
// plug-in rules out (the joined thread may want that lock to finish), so
// debug and sanitizer builds refuse it where it happens. Initial-exec: the
// browser's threads take these locks, and a dynamic TLS block of the
// plug-in would stay behind in their thread vectors once it is unloaded.
__attribute__((tls_model("initial-exec"))) thread_local int sys_heldlocks;

}  // namespace

int Sys_HeldLocks(void)
{
    return sys_heldlocks;
}

void Sys_WaitOnThread(void *thread)
{
#ifndef NDEBUG
    if (sys_heldlocks > 0) {
        fprintf(stderr, "Sys_WaitOnThread: joining a thread with %d lock(s) held\n", sys_heldlocks);
        abort();
    }
#endif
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

void *Sys_NewMutex(int type)
{
    auto *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!mutex)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int err = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

}  // namespace

void *Sys_CreateMutex(void)
{
    return Sys_NewMutex(PTHREAD_MUTEX_DEFAULT);
}

void *Sys_CreateRecursiveMutex(void)
{
    return Sys_NewMutex(PTHREAD_MUTEX_RECURSIVE);
}

int Sys_LockMutex(void *mutex)
{
    int locked = pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0;
    sys_heldlocks += locked;
    return locked;
}

int Sys_TryLockMutex(void *mutex)
{
    int locked = pthread_mutex_trylock(static_cast<pthread_mutex_t *>(mutex)) == 0;
    sys_heldlocks += locked;
    return locked;
}

int Sys_UnlockMutex(void *mutex)
{
    int unlocked = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0;
    sys_heldlocks -= unlocked;
    return unlocked;
}

void Sys_DestroyMutex(void *mutex)
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    free(mutex);
}

condvar_t *Sys_CreateConditional(void)
{
    auto *condv = static_cast<condvar_t *>(malloc(sizeof(condvar_t)));
    auto *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    auto *cond = static_cast<pthread_cond_t *>(malloc(sizeof(pthread_cond_t)));
    if (condv && mutex && cond) {
        if (pthread_mutex_init(mutex, nullptr) == 0) {
            if (pthread_cond_init(cond, nullptr) == 0) {
                condv->mutex = mutex;
                condv->cond = cond;
                return condv;
            }
            pthread_mutex_destroy(mutex);
        }
    }
    free(cond);
    free(mutex);
    free(condv);
    return nullptr;
}

int Sys_LockConditional(condvar_t *condv)
{
    int locked = pthread_mutex_lock(static_cast<pthread_mutex_t *>(condv->mutex)) == 0;
    sys_heldlocks += locked;
    return locked;
}

int Sys_UnlockConditional(condvar_t *condv)
{
    int unlocked = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(condv->mutex)) == 0;
    sys_heldlocks -= unlocked;
    return unlocked;
}

int Sys_ConditionWait(condvar_t *condv)
{
    return pthread_cond_wait(static_cast<pthread_cond_t *>(condv->cond),
                             static_cast<pthread_mutex_t *>(condv->mutex)) == 0;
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
    return pthread_cond_clockwait(static_cast<pthread_cond_t *>(condv->cond),
                                  static_cast<pthread_mutex_t *>(condv->mutex), CLOCK_MONOTONIC, &deadline) == 0;
}

int Sys_ConditionSignal(condvar_t *condv)
{
    return pthread_cond_signal(static_cast<pthread_cond_t *>(condv->cond)) == 0;
}

int Sys_ConditionBroadcast(condvar_t *condv)
{
    return pthread_cond_broadcast(static_cast<pthread_cond_t *>(condv->cond)) == 0;
}

void Sys_DestroyConditional(condvar_t *condv)
{
    pthread_cond_destroy(static_cast<pthread_cond_t *>(condv->cond));
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(condv->mutex));
    free(condv->cond);
    free(condv->mutex);
    free(condv);
}
