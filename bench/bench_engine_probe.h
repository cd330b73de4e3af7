// The browser side of the benchmarks that wait for the engine: the benchmark
// engine reports as its status when it read its first line (CLOCK_MONOTONIC
// nanoseconds), and the status callback, on the plug-in's thread, wakes the
// waiter, which sleeps on the condition instead of spinning.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "plugin/plug_context.h"

namespace kivbench {

struct Probe {
    pluginctx_t *ctx = nullptr;
    std::mutex lock;
    std::condition_variable cond;
    int64_t readat = 0;
};

// The status callback; the instance is the Probe.
inline void OnStatus(void *instance)
{
    auto *probe = static_cast<Probe *>(instance);
    Plug_LockPlugin(probe->ctx, 1);
    long long when = atoll(probe->ctx->statusmessage);
    Plug_LockPlugin(probe->ctx, 0);
    if (when > 0) {
        std::lock_guard<std::mutex> hold(probe->lock);
        probe->readat = when;
        probe->cond.notify_all();
    }
}

}  // namespace kivbench
