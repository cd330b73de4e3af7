#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <cerrno>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "sys/sys_io.h"
#include "sys/sys_threads.h"

namespace {

// Shared by StackOf and ProbeThread. The creator writes handle and then sets the atomic handleset,
// which makes the plain pointer visible to the probe; the fields that the probe fills are read
// only after the join.
struct StackProbe {
    size_t stacksize = 0;
    int ismain = -1;
    int isself = -1;
    void *handle = nullptr;
    std::atomic<bool> handleset{false};
};

int ProbeThread(void *arg)
{
    auto *probe = static_cast<StackProbe *>(arg);
    pthread_attr_t attr;
    // This asks the running thread for its attributes, so the size is the one it really got and
    // not the one requested. The filled attr may own memory and has to be destroyed.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &probe->stacksize);
    pthread_attr_destroy(&attr);
    probe->ismain = Sys_IsMainThread();
    // The thread can be running before Sys_CreateThread has returned its handle to the creator, so
    // it waits until the handle has been stored.
    while (!probe->handleset.load())
        Sys_Sleep(0.001);
    probe->isself = Sys_IsThread(probe->handle);
    return 0;
}

size_t StackOf(int requested, StackProbe *probe)
{
    void *thread = Sys_CreateThread("probe", ProbeThread, probe, 0, requested);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns size_t.
    EXPECT_NE(thread, nullptr);
    probe->handle = thread;
    // The flag must follow the handle; the other way round the probe could compare itself with a
    // null handle.
    probe->handleset = true;
    Sys_WaitOnThread(thread);
    return probe->stacksize;
}

// ThreadSanitizer enlarges every thread's stack for its own bookkeeping, so
// there the stack is only known to be at least the size asked for.
#if defined(__SANITIZE_THREAD__)
#define EXPECT_STACK(got, want) EXPECT_GE(got, want)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature check has an #if of its own because a preprocessor without __has_feature could not
// parse it as part of one combined condition.
#define EXPECT_STACK(got, want) EXPECT_GE(got, want)
#endif
#endif
#ifndef EXPECT_STACK
#define EXPECT_STACK(got, want) EXPECT_EQ(got, want)
#endif

TEST(ThreadTest, StackSizeHasAFloor)
{
    // Zero, one below the floor and a negative request all get the floor, while four times the
    // floor is kept as asked.
    StackProbe a, b, c, d;
    EXPECT_STACK(StackOf(0, &a), size_t{SYS_MIN_THREAD_STACK});
    EXPECT_STACK(StackOf(SYS_MIN_THREAD_STACK - 1, &b), size_t{SYS_MIN_THREAD_STACK});
    EXPECT_STACK(StackOf(-1, &c), size_t{SYS_MIN_THREAD_STACK});
    EXPECT_STACK(StackOf(SYS_MIN_THREAD_STACK * 4, &d), size_t{SYS_MIN_THREAD_STACK * 4});
}

TEST(ThreadTest, ThreadIdentity)
{
    // Called before the checks and on the same thread that is then expected to count as the main
    // one.
    Sys_ThreadsInit();
    EXPECT_EQ(Sys_IsMainThread(), 1);
    StackProbe probe;
    StackOf(0, &probe);
    EXPECT_EQ(probe.ismain, 0);
    EXPECT_EQ(probe.isself, 1);
}

// A thread's name as the kernel has it, read on the thread itself.
int ReadOwnName(void *arg)
{
    auto *name = static_cast<std::string *>(arg);
    char buffer[32] = "";
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    *name = buffer;
    return 0;
}

// Our threads carry the names they are made with (cut to the kernel's 15
// characters), so a debugger and top -H tell them from the browser's.
TEST(ThreadTest, ThreadsAreNamed)
{
    const std::pair<const char *, const char *> cases[] = {
        {"pluginctx", "pluginctx"},
        {"download", "download"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const auto &[given, seen] : cases) {
        std::string name;
        void *thread = Sys_CreateThread(given, ReadOwnName, &name, 0, 0);
        ASSERT_NE(thread, nullptr);
        Sys_WaitOnThread(thread);
        EXPECT_EQ(name, seen) << given;
    }
}

int AbortingThread(void *arg)
{
    // The store comes first because the abort ends the thread, which is also why there is no
    // return value.
    static_cast<std::atomic<int> *>(arg)->store(1);
    Sys_ThreadAbort();
}

TEST(ThreadTest, AbortEndsOnlyTheThread)
{
    std::atomic<int> reached{0};
    void *thread = Sys_CreateThread("abort", AbortingThread, &reached, 0, 0);
    ASSERT_NE(thread, nullptr);
    Sys_WaitOnThread(thread);
    EXPECT_EQ(reached.load(), 1);
}

TEST(MutexTest, TryLockSeesHeldLock)
{
    sys_mutex_t *mutex = Sys_CreateMutex(SYS_LOCK_PIPE);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(Sys_LockMutex(mutex), 1);
    std::atomic<int> got{-1};
    std::thread other([&] { got = Sys_TryLockMutex(mutex); });
    other.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(Sys_UnlockMutex(mutex), 1);
    EXPECT_EQ(Sys_TryLockMutex(mutex), 1);
    EXPECT_EQ(Sys_UnlockMutex(mutex), 1);
    Sys_DestroyMutex(mutex);
}

TEST(MutexTest, RecursiveLockNests)
{
    sys_mutex_t *mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(Sys_LockMutex(mutex), 1);
    EXPECT_EQ(Sys_LockMutex(mutex), 1);
    std::atomic<int> got{-1};
    std::thread other([&] { got = Sys_TryLockMutex(mutex); });
    other.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(Sys_UnlockMutex(mutex), 1);
    EXPECT_EQ(Sys_UnlockMutex(mutex), 1);
    Sys_DestroyMutex(mutex);
}

TEST(ConditionalTest, SignalWakesWaiter)
{
    condvar_t *cv = Sys_CreateConditional(SYS_LOCK_RUN);
    ASSERT_NE(cv, nullptr);
    bool ready = false;
    std::thread producer([&] {
        Sys_LockConditional(cv);
        ready = true;
        Sys_ConditionSignal(cv);
        Sys_UnlockConditional(cv);
    });
    Sys_LockConditional(cv);
    while (!ready)
        EXPECT_EQ(Sys_ConditionWait(cv), 1);
    Sys_UnlockConditional(cv);
    producer.join();
    EXPECT_EQ(Sys_ConditionBroadcast(cv), 1);
    Sys_DestroyConditional(cv);
}

TEST(ConditionalTest, TimedWaitTimesOutOrWakes)
{
    condvar_t *cv = Sys_CreateConditional(SYS_LOCK_RUN);
    ASSERT_NE(cv, nullptr);
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    Sys_LockConditional(cv);
    EXPECT_EQ(Sys_ConditionTimedWait(cv, 0.05), 0);  // nobody signals
    Sys_UnlockConditional(cv);
    clock_gettime(CLOCK_MONOTONIC, &after);
    double elapsed = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GE(elapsed, 0.05);

    bool ready = false;
    std::thread producer([&] {
        Sys_LockConditional(cv);
        ready = true;
        Sys_ConditionBroadcast(cv);
        Sys_UnlockConditional(cv);
    });
    Sys_LockConditional(cv);
    while (!ready)
        Sys_ConditionTimedWait(cv, 30.0);
    Sys_UnlockConditional(cv);
    producer.join();
    Sys_DestroyConditional(cv);
}

TEST(SleepTest, SleepsAtLeastTheFraction)
{
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // This clock is read inside the interval measured by before and after, which is why seen may
    // not exceed elapsed.
    double start = Sys_DoubleTime();
    EXPECT_EQ(Sys_Sleep(0.05), 0);
    double seen = Sys_DoubleTime() - start;
    clock_gettime(CLOCK_MONOTONIC, &after);
    double elapsed = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_GE(elapsed, 0.05);
    // The seconds clock counts the same interval, in whole and part seconds.
    EXPECT_GE(seen, 0.05);
    EXPECT_LE(seen, elapsed);
}

TEST(WriteNoSigpipeTest, ClosedReaderGivesEpipeNotSignal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the only reader closed, a write to the pipe fails with EPIPE and normally raises
    // SIGPIPE too.
    close(fds[0]);
    // With the default disposition a raised SIGPIPE would end the test program.
    errno = 0;
    EXPECT_EQ(Sys_WriteNoSigpipe(fds[1], "x\n", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    // Reaching this line shows that no signal was delivered. The check adds that none is left
    // pending behind a blocked mask, where a later unblock would deliver it.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(fds[1]);
}

// A body larger than a pipe holds goes out whole in pieces as the reader
// takes them; a device with no room fails with ENOSPC.
TEST(WriteAllTest, WritesEveryByteOrSaysWhyNot)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string body(1 << 20, 'k');
    body[body.size() - 1] = 'z';
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(Sys_WriteAll(fds[1], body.data(), body.size()), 1);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, body);

    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_EQ(Sys_WriteAll(full, "x", 1), 0);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}

}  // namespace
