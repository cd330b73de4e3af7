// Closing a download never waits for a name lookup: against a resolver that
// answers late or never (a DNS server of our own on 127.0.0.1, in a private
// network and mount namespace; skipped when not root).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "fake_resolver.h"
#include "http/download.h"
#include "http/net_resolve.h"
#include "http/vfs_stream.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"

namespace {

using kivtest::FakeResolver;

// Checks a condition in the child, where GoogleTest's own failures would not
// reach the parent: prints what failed and makes the body fail.
#define CHILD_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return false;                                                         \
        }                                                                         \
    } while (0)

std::atomic<int> completions;
void CountCompletion(download_t *)
{
    completions++;
}

void ExpectChildPassed(int status)
{
    if (status == 77)
        GTEST_SKIP() << "needs root for a private network and mount namespace";
    EXPECT_EQ(status, 0) << "see the child's messages above";
}

// A download blocked in the lookup of a name nobody answers for.
download_t *StartBlocked(FakeResolver &resolver, const char *url)
{
    completions = 0;
    download_t *dl = DL_Create(url, DL_DEFAULT_MAXBODYSIZE);
    if (!dl || !DL_CreateThread(dl, VFSPIPE_Open(), CountCompletion))
        return dl;
    resolver.WaitForQueries(1, 20);
    return dl;
}

TEST(ResolverTest, CloseWalksAwayFromAResolverThatNeverAnswers)
{
    ExpectChildPassed(kivtest::RunIsolated([](FakeResolver &resolver) {
        download_t *dl = StartBlocked(resolver, "http://dead.test:8080/x");
        CHILD_CHECK(dl);
        CHILD_CHECK(resolver.Queries() >= 1);
        CHILD_CHECK(Sys_AtomicLoad(&dl->status) == DLS_RESOLVING);
        DL_Close(dl);
        // The close came back while the lookup is still blocked in the
        // resolver, and no completion callback ran for the stopped download.
        CHILD_CHECK(NET_LookupsRunning() == 1);
        CHILD_CHECK(completions == 0);
        // Shutdown does not wait for it either: it reports it and keeps the
        // code it runs loaded.
        kivtest::LogCapture log;
        CHILD_CHECK(NET_ShutdownLookups(0.01) == 1);
        CHILD_CHECK(log.text().find("name lookups still running at shutdown") != std::string::npos);
        return true;
    }));
}

TEST(ResolverTest, ALateAnswerAfterTheCloseIsHarmless)
{
    ExpectChildPassed(kivtest::RunIsolated([](FakeResolver &resolver) {
        download_t *dl = StartBlocked(resolver, "http://www.slow.test:8080/x");
        CHILD_CHECK(dl);
        DL_Close(dl);
        CHILD_CHECK(NET_LookupsRunning() == 1);
        // The answer lands in the released lookup's record; the next
        // registry call frees it, with nothing left running.
        resolver.Answer();
        CHILD_CHECK(kivtest::WaitFor([] { return NET_LookupsRunning() == 0; }, std::chrono::seconds(20)));
        CHILD_CHECK(NET_ShutdownLookups(0) == 0);
        CHILD_CHECK(completions == 0);
        return true;
    }));
}

TEST(ResolverTest, ASlowAnswerStillLeadsToTheServer)
{
    ExpectChildPassed(kivtest::RunIsolated([](FakeResolver &resolver) {
        int port = 0;
        int listener = kivtest::ListenLoopback(4, &port);
        CHILD_CHECK(listener >= 0);
        std::string url = "http://engine.slow.test:" + std::to_string(port) + "/x";
        download_t *dl = StartBlocked(resolver, url.c_str());
        CHILD_CHECK(dl);
        CHILD_CHECK(Sys_AtomicLoad(&dl->status) == DLS_RESOLVING);
        resolver.Answer();
        // Resolved to 127.0.0.1 and connected: the request goes out.
        CHILD_CHECK(kivtest::WaitFor([&] { return Sys_AtomicLoad(&dl->status) == DLS_REQUESTING; }, std::chrono::seconds(20)));
        DL_Close(dl);
        close(listener);
        CHILD_CHECK(NET_ShutdownLookups(0) == 0);
        return true;
    }));
}

// A browser unloads the plug-in after NP_Shutdown: with a lookup still
// blocked, shutting down keeps the library mapped, and the lookup's late end
// runs in code that is still there.
TEST(ResolverTest, ShutdownWithALookupRunningKeepsTheLibraryLoaded)
{
    ExpectChildPassed(kivtest::RunIsolated([](FakeResolver &resolver) {
        void *lib = dlopen(KIV_RESOLVER_MODULE, RTLD_NOW | RTLD_LOCAL);
        CHILD_CHECK(lib);
        auto start = reinterpret_cast<void *(*)(const char *)>(dlsym(lib, "kivmod_start"));
        auto closedl = reinterpret_cast<void (*)(void *)>(dlsym(lib, "kivmod_close"));
        auto shutdown = reinterpret_cast<int (*)()>(dlsym(lib, "kivmod_shutdown"));
        auto running = reinterpret_cast<int (*)()>(dlsym(lib, "kivmod_running"));
        CHILD_CHECK(start && closedl && shutdown && running);
        void *dl = start("http://late.slow.test:8080/x");
        CHILD_CHECK(dl);
        CHILD_CHECK(resolver.WaitForQueries(1, 20));
        closedl(dl);
        CHILD_CHECK(shutdown() == 1);
        dlclose(lib);
        void *still = dlopen(KIV_RESOLVER_MODULE, RTLD_NOW | RTLD_NOLOAD);
        CHILD_CHECK(still);
        // The resolver answers now: its thread ends in the mapped code.
        resolver.Answer();
        CHILD_CHECK(kivtest::WaitFor([&] { return running() == 0; }, std::chrono::seconds(20)));
        return true;
    }));
}

TEST(ResolverTest, ANameThatDoesNotExistFails)
{
    ExpectChildPassed(kivtest::RunIsolated([](FakeResolver &resolver) {
        resolver.Answer();
        completions = 0;
        download_t *dl = DL_Create("http://missing.test/x", DL_DEFAULT_MAXBODYSIZE);
        CHILD_CHECK(dl && DL_CreateThread(dl, VFSPIPE_Open(), CountCompletion));
        CHILD_CHECK(kivtest::WaitFor([&] { return completions == 1; }, std::chrono::seconds(20)));
        CHILD_CHECK(Sys_AtomicLoad(&dl->status) == DLS_FAILED);
        DL_Close(dl);
        CHILD_CHECK(NET_ShutdownLookups(0) == 0);
        return true;
    }));
}

}  // namespace
