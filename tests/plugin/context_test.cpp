#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "plugin/plug_context.h"

namespace {

// Its address serves as the host's instance; the value is not used.
int dummyinstance;

void NoStatus(void *) {}

// The first callback is null and contexts are still created, whereas passing no table at all is
// refused.
plugbrowserfuncs_t callbacks = {nullptr, NoStatus};

// A context whose engine pipe is a real pipe we can read back.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plug_GetFuncs(1);
        ctx_ = Plug_CreateContext(&dummyinstance, &callbacks);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        if (fds_[0] >= 0)
            close(fds_[0]);
        // The context still holds the number of a descriptor that was just closed; clearing it
        // keeps Plug_DestroyContext from using that number.
        ctx_->pipetoengine = 0;
        Plug_DestroyContext(ctx_);
    }
    void AttachPipe()
    {
        // Without O_NONBLOCK, Drain would hang on an empty pipe, because the write end is still
        // open in this process.
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        ctx_->pipetoengine = fds_[1];
    }
    // Reads until the pipe is empty, so whatever is to be seen must have been written before the
    // call.
    std::string Drain()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    pluginctx_t *ctx_ = nullptr;
    // Minus one marks an end that is not open, as 0 is a valid descriptor.
    int fds_[2] = {-1, -1};
};

TEST(OperationTableTest, OnlyVersionOne)
{
    EXPECT_EQ(Plug_GetFuncs(2), nullptr);
    EXPECT_NE(globalmutex, nullptr);
    sys_mutex_t *lock = globalmutex;
    const plugfuncs_t *first = Plug_GetFuncs(1);
    EXPECT_EQ(first, &exportedplugfuncs_1);
    EXPECT_EQ(Plug_GetFuncs(1), first);
    EXPECT_EQ(globalmutex, lock);
}

TEST(OperationTableTest, SlotsInOrder)
{
    const plugfuncs_t &t = exportedplugfuncs_1;
    EXPECT_EQ(t.CreateContext, &Plug_CreateContext);
    EXPECT_EQ(t.DestroyContext, &Plug_DestroyContext);
    EXPECT_EQ(t.LockPlugin, &Plug_LockPlugin);
    EXPECT_EQ(t.StartContext, &Plug_StartContext);
    EXPECT_EQ(t.StopContext, &Plug_StopContext);
    EXPECT_EQ(t.ChangeTarget, &Plug_ChangeTarget);
    EXPECT_EQ(t.FindProp, &Plug_FindProp);
    EXPECT_EQ(t.SetString, &Plug_SetString);
    EXPECT_EQ(t.GetString, &Plug_GetString);
    EXPECT_EQ(t.GotString, &Plug_GotString);
    EXPECT_EQ(t.SetInteger, &Plug_SetInteger);
    EXPECT_EQ(t.GetInteger, &Plug_GetInteger);
    EXPECT_EQ(t.SetFloat, &Plug_SetFloat);
    EXPECT_EQ(t.GetFloat, &Plug_GetFloat);
    EXPECT_EQ(t.SetWString, &Plug_SetWString);
    static_assert(sizeof(plugfuncs_t) == 15 * sizeof(void *));
}

TEST(CreateContextTest, RefusesNullArguments)
{
    EXPECT_EQ(Plug_CreateContext(nullptr, &callbacks), nullptr);
    EXPECT_EQ(Plug_CreateContext(&dummyinstance, nullptr), nullptr);
}

TEST_F(ContextTest, NewContextDefaults)
{
    EXPECT_STREQ(ctx_->game, "q1");
    EXPECT_EQ(ctx_->launchmode, LAUNCH_NONE);
    EXPECT_STREQ(ctx_->statusmessage, "");
    EXPECT_STREQ(ctx_->launchtarget, "");
    EXPECT_STREQ(ctx_->splashurl, "");
    EXPECT_EQ(ctx_->mutex, nullptr);
    EXPECT_EQ(ctx_->contextthread, nullptr);
    EXPECT_EQ(ctx_->hostinstance, &dummyinstance);
    EXPECT_EQ(ctx_->statuschanged, &NoStatus);
    EXPECT_EQ(ctx_->begindownload, nullptr);
    EXPECT_EQ(contextlist, ctx_);
}

// The second context is destroyed by the test itself, since TearDown releases only the fixture's
// own.
TEST_F(ContextTest, ListIsNewestFirstAndDestroyUnlinks)
{
    pluginctx_t *second = Plug_CreateContext(&dummyinstance, &callbacks);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(contextlist, second);
    EXPECT_EQ(second->next, ctx_);
    Plug_DestroyContext(second);
    EXPECT_EQ(contextlist, ctx_);
}

// Neither a null context nor one without a mutex may crash, and locking must not create the mutex.
TEST_F(ContextTest, LockWithoutMutexDoesNothing)
{
    Plug_LockPlugin(nullptr, 1);
    Plug_LockPlugin(nullptr, 0);
    Plug_LockPlugin(ctx_, 1);
    Plug_LockPlugin(ctx_, 0);
    EXPECT_EQ(ctx_->mutex, nullptr);
}

TEST_F(ContextTest, ChangeTargetReportsNewTargetAndAlwaysStoresGeometry)
{
    AttachPipe();
    const plugtarget_t target = {0x1234};
    EXPECT_EQ(Plug_ChangeTarget(ctx_, target, 0, 0, 640, 480), 1);
    EXPECT_EQ(Plug_ChangeTarget(ctx_, target, 1, 2, 800, 600), 0);
    EXPECT_EQ(ctx_->windowtarget.xwindow, target.xwindow);
    EXPECT_EQ(ctx_->windowx, 1);
    EXPECT_EQ(ctx_->windowy, 2);
    EXPECT_EQ(ctx_->windowwidth, 800);
    EXPECT_EQ(ctx_->windowheight, 600);
    EXPECT_EQ(Drain(), "") << "nothing is sent while no run is under way";
}

TEST_F(ContextTest, ChangeTargetWhileRunningSendsRecenter)
{
    AttachPipe();
    ctx_->running = 1;
    Plug_ChangeTarget(ctx_, {0x2a00001}, 0, 0, 320, 240);
    Plug_ChangeTarget(ctx_, {0}, 0, 0, 100, 50);
    ctx_->running = 0;
    EXPECT_EQ(Drain(), "vid_recenter 0 0 320 240 0x2a00001\nvid_recenter 0 0 100 50 (nil)\n");
}

// The result is the length of the formatted text, here 10 with the quotes and line end, even
// though nothing is sent.
TEST_F(ContextTest, ExecuteCommandWithoutPipeWritesNothing)
{
    EXPECT_EQ(Plug_ExecuteCommand(ctx_, "map \"%s\"\n", "dm4"), 10);
}

// A command cut to the buffer would lose its line end and run into the next
// command on the engine's side: one that does not fit whole is not sent.
TEST_F(ContextTest, ExecuteCommandDropsWhatDoesNotFit)
{
    AttachPipe();
    // With the line end these make 1022 and 1023 characters: the first is the longest command
    // sent, the second is already dropped.
    std::string fits(1021, 'c'), toolong(1022, 'c');
    Plug_ExecuteCommand(ctx_, "%s\n", toolong.c_str());
    Plug_ExecuteCommand(ctx_, "%s\n", std::string(1100, 'c').c_str());
    Plug_ExecuteCommand(ctx_, "%s\n", fits.c_str());
    Plug_ExecuteCommand(ctx_, "quit force\n");
    EXPECT_EQ(Drain(), fits + "\nquit force\n");
}

// The 25 counts 7 for the word, a blank, two quotes, 14 for the target and the line end.
TEST_F(ContextTest, ExecuteCommandSendsOneLine)
{
    AttachPipe();
    EXPECT_EQ(Plug_ExecuteCommand(ctx_, "connect \"%s\"\n", "10.0.0.1:27500"), 25);
    EXPECT_EQ(Drain(), "connect \"10.0.0.1:27500\"\n");
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; the call
// has to survive that and return -1.
TEST_F(ContextTest, CommandToVanishedEngineDoesNotEndProcess)
{
    AttachPipe();
    close(fds_[0]);
    // Keeps TearDown from closing the same descriptor twice.
    fds_[0] = -1;
    EXPECT_EQ(Plug_ExecuteCommand(ctx_, "quit force\n"), -1);
}

}  // namespace
