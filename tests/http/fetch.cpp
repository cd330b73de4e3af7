#include "fetch.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "http/vfs_stream.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace kivtest {

namespace {

struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    FetchResult *result;
};

void TakeResult(download_t *dl)
{
    auto *done = static_cast<Done *>(dl->user);
    FetchResult *r = done->result;
    // The worker's stack is small: the buffer lives on the heap.
    std::string buf(65536, '\0');
    int n;
    while ((n = dl->file->ReadBytes(dl->file, buf.data(), static_cast<int>(buf.size()))) > 0)
        r->body.append(buf.data(), static_cast<size_t>(n));
    r->status = Sys_AtomicLoad(&dl->status);
    r->failkind = Sys_AtomicLoad(&dl->failkind);
    r->httpcode = dl->httpcode;
    r->completed = Sys_AtomicLoad(&dl->completed);
    r->etag = dl->etag;
    std::lock_guard<std::mutex> lock(done->mutex);
    done->ended = true;
    done->cv.notify_all();
}

}  // namespace

FetchResult Fetch(const std::string &url, const FetchOptions &options)
{
    FetchResult result;
    download_t *dl = DL_Create(url.c_str(), options.maxbodysize);
    if (!dl)
        return result;
    result.created = true;
    Done done;
    done.result = &result;
    dl->user = &done;
    DL_SetProxies(dl, options.proxies);
    dl->rangestart = options.rangestart;
    Q_strncpyz(dl->ifrange, options.ifrange.c_str(), sizeof(dl->ifrange));
    if (DL_CreateThread(dl, VFSPIPE_Open(), TakeResult)) {
        std::unique_lock<std::mutex> lock(done.mutex);
        result.ended = done.cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.ended; });
    }
    DL_Close(dl);
    return result;
}

void ClearProxyEnvironment()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

}  // namespace kivtest
