// The host's NPN_PluginThreadAsyncCall judges the NPP as a browser would:
// a call for an NPP that is not a live instance is refused and counted (a
// browser would read freed memory), and a call queued for an instance that
// goes before it runs is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_runtime.h"

namespace {

int ran;
NPP refusednpp;

void Count(void *)
{
    ran++;
}

void Refused(NPP npp)
{
    refusednpp = npp;
}

TEST(HostRuntimeTest, AsyncCallsAreJudgedByTheInstanceTheyName)
{
    NPNetscapeFuncs funcs;
    memset(&funcs, 0, sizeof(funcs));
    kivhost::Runtime_FillFuncs(&funcs);
    kivhost::Runtime_SetRefusalHook(Refused);
    const struct {
        const char *name;
        bool liveatcall;
        bool liveatrun;
        bool refused;
        bool runs;
    } cases[] = {
        {"a live instance", true, true, false, true},
        {"never made, or destroyed before the call", false, false, true, false},
        {"destroyed after the call, before it runs", true, false, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        NPP_t npp = {};
        ran = 0;
        refusednpp = nullptr;
        int refused = kivhost::Runtime_RefusedCalls();
        kivhost::Runtime_SetInstanceLive(&npp, c.liveatcall);
        funcs.pluginthreadasynccall(&npp, Count, nullptr);
        kivhost::Runtime_SetInstanceLive(&npp, c.liveatrun);
        kivhost::Runtime_RunPending();
        kivhost::Runtime_SetInstanceLive(&npp, false);
        EXPECT_EQ(kivhost::Runtime_RefusedCalls() - refused, c.refused ? 1 : 0);
        EXPECT_EQ(refusednpp, c.refused ? &npp : nullptr);
        EXPECT_EQ(ran, c.runs ? 1 : 0);
    }
    kivhost::Runtime_SetRefusalHook(nullptr);
}

}  // namespace
