// The lock checks against planted faults: each probe does what a faulty
// change would (a lock out of rank order, a wait with a lock held) and must
// end the process with a message naming the locks. The same probes are also
// built against the locks with their checks left out, as a release build has
// them (sys_lockcheck_off_tests): there each runs to its end unnoticed, which
// shows the checks, not something else, catch them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys/sys_threads.h"
#include "test_support.h"

namespace {

// A probe that the checks end, where they are built in, with a message
// matching message; without them it runs to its end.
template <typename Probe>
void ExpectCaught(Probe probe, const char *message)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SCOPED_TRACE(message);
    if (Sys_LockChecksOn()) {
        EXPECT_DEATH(probe(), message);
    } else {
        EXPECT_EXIT(
            {
                probe();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

int NoWork(void *)
{
    return 0;
}

enum Take { LOCK, TRY, CONDITION };

struct Step {
    sys_lockrank_t rank;
    Take how;
};

// Makes a lock of the rank (the context's re-entrant, as the plug-in's) and
// takes it as the step says.
void Take(const Step &step)
{
    if (step.how == CONDITION) {
        Sys_LockConditional(Sys_CreateConditional(step.rank));
        return;
    }
    sys_mutex_t *mutex =
        step.rank == SYS_LOCK_CONTEXT ? Sys_CreateRecursiveMutex(step.rank) : Sys_CreateMutex(step.rank);
    if (step.how == TRY)
        Sys_TryLockMutex(mutex);
    else
        Sys_LockMutex(mutex);
}

// Locks taken out of rank order, each a way two threads could come to wait
// for each other.
TEST(LockCheckDeathTest, LocksOutOfRankOrderEnd)
{
    const struct {
        const char *what;
        std::vector<Step> steps;
        const char *message;
    } cases[] = {
        // The instance lock is inside globalmutex: taking globalmutex under
        // it is the reverse.
        {"below a held rank",
         {{SYS_LOCK_INSTANCES, LOCK}, {SYS_LOCK_GLOBAL, LOCK}},
         "Sys_LockMutex: taking \"globalmutex\" \\(rank 1\\) while holding \"npkiv_instancelock\" \\(rank [0-9]+\\)"},
        // The last lock taken (by a try, which never waits) is below the one
        // taken, an earlier one above it.
        {"the highest held rank counts, not the last",
         {{SYS_LOCK_PIPE, LOCK}, {SYS_LOCK_CONTEXT, TRY}, {SYS_LOCK_INSTANCES, LOCK}},
         "taking \"npkiv_instancelock\" .* while holding \"memorypipe\""},
        // No order between two locks of one kind: two threads taking two
        // pipes' locks each in its own order would deadlock.
        {"two of one rank",
         {{SYS_LOCK_PIPE, LOCK}, {SYS_LOCK_PIPE, LOCK}},
         "taking \"memorypipe\" .* while holding \"memorypipe\""},
        {"a condition's lock",
         {{SYS_LOCK_LOG, LOCK}, {SYS_LOCK_ENGINE, CONDITION}},
         "Sys_LockConditional: taking \"enginecond\" .* while holding \"con_lock\""},
        {"under a condition's lock",
         {{SYS_LOCK_XCONN, CONDITION}, {SYS_LOCK_COOKIES, LOCK}},
         "taking \"com_resourcemutex\" .* while holding \"xconn\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExpectCaught(
            [&c] {
                for (const Step &step : c.steps)
                    Take(step);
            },
            c.message);
    }
}

// The locks made before anything runs are ranked like the others.
TEST(LockCheckDeathTest, StaticLocksAreRanked)
{
    static sys_mutex_t logged = SYS_MUTEX_INITIALIZER(SYS_LOCK_LOG);
    ExpectCaught(
        [] {
            Sys_LockMutex(&logged);
            Take({SYS_LOCK_JPEG, LOCK});
        },
        "taking \"jpeglock\" .* while holding \"con_lock\"");
    static condvar_t xconn = SYS_CONDITIONAL_INITIALIZER(SYS_LOCK_XCONN);
    ExpectCaught(
        [] {
            Take({SYS_LOCK_REFUSAL, CONDITION});
            Sys_LockConditional(&xconn);
        },
        "taking \"xconn\" .* while holding \"refusalcond\"");
}

TEST(LockCheckDeathTest, WaitsWithALockHeldEnd)
{
    ExpectCaught(
        [] {
            sys_mutex_t *context = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
            void *thread = Sys_CreateThread("short", NoWork, nullptr, 0, 0);
            Sys_LockMutex(context);
            Sys_WaitOnThread(thread);
        },
        "Sys_WaitOnThread: joining a thread with 1 lock\\(s\\) held, \"context\" the last taken");
    ExpectCaught(
        [] {
            sys_mutex_t *tls = Sys_CreateMutex(SYS_LOCK_TLSCTX);
            Sys_LockMutex(tls);
            Sys_AssertNoLocks("waiting for the server");
        },
        "Sys_AssertNoLocks: waiting for the server with 1 lock\\(s\\) held, \"tlsctxlock\"");
    // A condition wait gives back its own lock only: one held besides it
    // stays held for the whole wait.
    ExpectCaught(
        [] {
            sys_mutex_t *context = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
            condvar_t *run = Sys_CreateConditional(SYS_LOCK_RUN);
            Sys_LockMutex(context);
            Sys_LockConditional(run);
            Sys_ConditionTimedWait(run, 0.001);
        },
        "Sys_ConditionTimedWait: waiting on the condition of \"runcond\" .* while holding \"context\"");
}

// Faults that would hang or be undefined without the checks: only where the
// checks are built in.
TEST(LockCheckDeathTest, SelfDeadlocksAndStrayUnlocksEnd)
{
    if (!Sys_LockChecksOn())
        GTEST_SKIP() << "these hang or are undefined without the checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sys_mutex_t *png = Sys_CreateMutex(SYS_LOCK_PNG);
            Sys_LockMutex(png);
            Sys_LockMutex(png);
        },
        "taking again \"pnglock\"");
    EXPECT_DEATH(
        {
            condvar_t *splash = Sys_CreateConditional(SYS_LOCK_SPLASH);
            Sys_ConditionWait(splash);
        },
        "Sys_ConditionWait: waiting on a condition without its lock \"splashcond\"");
    EXPECT_DEATH(
        {
            sys_mutex_t *jpeg = Sys_CreateMutex(SYS_LOCK_JPEG);
            Sys_UnlockMutex(jpeg);
        },
        "releasing a lock this thread does not hold, \"jpeglock\"");
    EXPECT_DEATH(
        {
            sys_mutex_t *fresh = Sys_CreateMutex(SYS_LOCK_FRESH);
            Sys_LockMutex(fresh);
            Sys_DestroyMutex(fresh);
        },
        "destroying a lock this thread holds, \"plug_freshlock\"");
}

// What the plug-in does: each lock above those held, a re-entered context
// lock, locks released out of order and a lower one taken again once the
// higher ones are gone, a try that cannot wait, and a condition wait that
// holds its own lock alone.
TEST(LockCheckTest, NestingInRankOrderPasses)
{
    sys_mutex_t *context = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    sys_mutex_t *another = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    sys_mutex_t *global = Sys_CreateMutex(SYS_LOCK_GLOBAL);
    condvar_t *run = Sys_CreateConditional(SYS_LOCK_RUN);
    static sys_mutex_t logged = SYS_MUTEX_INITIALIZER(SYS_LOCK_LOG);
    ASSERT_TRUE(context && another && global && run);
    int base = Sys_HeldLocks();

    Sys_LockMutex(context);
    Sys_LockMutex(global);
    Sys_LockMutex(context);
    Sys_LockConditional(run);
    Sys_LockMutex(&logged);
    Sys_UnlockMutex(global);  // out of order
    Sys_UnlockMutex(&logged);
    Sys_UnlockConditional(run);
    Sys_LockMutex(global);  // below nothing held any more but the context
    EXPECT_EQ(Sys_TryLockMutex(another), 1) << "a try, which never waits, is not held to the order";
    Sys_UnlockMutex(another);
    Sys_UnlockMutex(global);
    Sys_UnlockMutex(context);
    Sys_UnlockMutex(context);
    EXPECT_EQ(Sys_HeldLocks(), base);

    Sys_LockConditional(run);
    EXPECT_EQ(Sys_ConditionTimedWait(run, 0.001), 0);
    Sys_LockMutex(&logged);  // the wait handed its lock back: above it still
    Sys_UnlockMutex(&logged);
    Sys_UnlockConditional(run);
    EXPECT_EQ(Sys_HeldLocks(), base);

    Sys_DestroyConditional(run);
    Sys_DestroyMutex(global);
    Sys_DestroyMutex(another);
    Sys_DestroyMutex(context);
}

// While a thread waits on a condition, another takes its lock under one of
// its own and hands it back: the waiter's record of what it holds must not
// take the other's in, nor lose its own lock when it wakes.
TEST(LockCheckTest, AConditionWaitLendsItsLock)
{
    condvar_t *run = Sys_CreateConditional(SYS_LOCK_RUN);
    sys_mutex_t *context = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    ASSERT_TRUE(run && context);
    std::atomic<bool> waiting{false};
    bool told = false;
    int heldafter = -1;
    std::thread waiter([&] {
        Sys_LockConditional(run);
        waiting = true;
        while (!told)
            Sys_ConditionWait(run);
        heldafter = Sys_HeldLocks();
        Sys_UnlockConditional(run);
    });
    ASSERT_TRUE(kivtest::WaitFor([&] { return waiting.load(); }));
    Sys_LockMutex(context);
    Sys_LockConditional(run);  // the waiter has handed it back by now
    told = true;
    Sys_ConditionSignal(run);
    EXPECT_EQ(Sys_HeldLocks(), Sys_LockChecksOn() ? 2 : 0);
    Sys_UnlockConditional(run);
    Sys_UnlockMutex(context);
    waiter.join();
    EXPECT_EQ(heldafter, Sys_LockChecksOn() ? 1 : 0);
    EXPECT_EQ(Sys_HeldLocks(), 0);
    Sys_DestroyMutex(context);
    Sys_DestroyConditional(run);
}

// The count behind the wait checks: every kind of lock, a re-entered one for
// each time, one taken by a try, and none of another thread's.
TEST(LockCheckTest, HeldLocksAreCountedPerThread)
{
    if (!Sys_LockChecksOn())
        GTEST_SKIP() << "nothing is counted without the checks";
    sys_mutex_t *recursive = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    sys_mutex_t *plain = Sys_CreateMutex(SYS_LOCK_PIPE);
    condvar_t *cond = Sys_CreateConditional(SYS_LOCK_RUN);
    ASSERT_TRUE(recursive && plain && cond);
    int base = Sys_HeldLocks();
    Sys_LockMutex(recursive);
    Sys_LockMutex(recursive);
    Sys_LockConditional(cond);
    EXPECT_EQ(Sys_TryLockMutex(plain), 1);
    EXPECT_EQ(Sys_HeldLocks(), base + 4);
    std::atomic<int> other{-1};
    std::thread elsewhere([&] { other = Sys_TryLockMutex(plain) + Sys_HeldLocks(); });
    elsewhere.join();
    EXPECT_EQ(other.load(), 0) << "another thread holds none of them";
    Sys_UnlockMutex(plain);
    Sys_UnlockConditional(cond);
    Sys_UnlockMutex(recursive);
    Sys_UnlockMutex(recursive);
    EXPECT_EQ(Sys_HeldLocks(), base);
    Sys_DestroyConditional(cond);
    Sys_DestroyMutex(plain);
    Sys_DestroyMutex(recursive);
}

}  // namespace
