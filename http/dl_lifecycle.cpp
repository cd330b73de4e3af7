// A download's life: creation, its worker thread, and closing.
#include <cstdlib>
#include <cstring>

#include "http/download.h"
#include "http/fetch_client.h"
#include "http/fetch_helper.h"
#include "http/http_conn.h"
#include "http/proxy.h"
#include "plugin/plug_process_confine.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

extern char **environ;

namespace {

// The download the calling thread works for, if it is a download's worker.
thread_local const download_t *dl_worker;

// The worker's stack. OpenSSL's handshake and certificate checks run on it,
// on a chain and keys the server chooses: a 4096-bit RSA handshake fits in
// 24 KiB, a plain download does not fit in 20 KiB, and the threads' 32 KiB
// floor would leave little room for a longer chain. Untouched pages cost
// nothing.
constexpr int DL_WORKER_STACK = 256 * 1024;

}  // namespace

// The marker is thread-local, so this holds only on the thread now inside DL_Thread_Work for this
// very download.
int DL_OnWorker(const download_t *dl)
{
    return dl && dl_worker == dl;
}

download_t *DL_Create(const char *url, uint64_t maxbodysize)
{
    if (!url)
        return nullptr;
    size_t urllen = strlen(url) + 1;
    auto *dl = static_cast<download_t *>(malloc(sizeof(download_t) + urllen));
    if (!dl)
        return nullptr;
    memset(dl, 0, sizeof(download_t));
    char *copy = reinterpret_cast<char *>(dl + 1);
    memcpy(copy, url, urllen);
    dl->url = copy;
    dl->pollfunc = DL_Decide;
    dl->maxbodysize = maxbodysize;
    if (!DL_Decide(dl)) {
        free(dl);
        return nullptr;
    }
    // Taken here, on the requester's thread: the worker never reads the
    // environment, which another thread may be changing.
    dl->proxies = static_cast<dlproxies_t *>(malloc(sizeof(dlproxies_t)));
    if (dl->proxies)
        Proxy_FromEnvironment(dl->proxies);
    return dl;
}

void DL_SetProxies(download_t *dl, const char *answer)
{
    if (!dl || !answer || !dl->proxies || dl->thread)
        return;
    dl->proxies->browser = 1;
    Q_strncpyz(dl->proxies->answer, answer, sizeof(dl->proxies->answer));
}

namespace {

// The settings may hold a proxy's password: wiped before they are freed.
void DL_FreeProxies(download_t *dl)
{
    if (!dl->proxies)
        return;
    memset(dl->proxies, 0, sizeof(*dl->proxies));
    free(dl->proxies);
    dl->proxies = nullptr;
}

}  // namespace

int DL_CreateThread(download_t *dl, vfsstream_t *file, void (*notifyfunction)(download_t *dl))
{
    if (!dl)
        return 0;
    if (file)
        dl->file = file;
    if (notifyfunction)
        dl->notifycomplete = notifyfunction;
    Sys_AtomicStore(&dl->keeprunning, 1);
    // Routed here, on the requester's thread, which may read the
    // environment: the worker never does.
    dl->fetchroute = Fetch_Route(dl);
    int (*work)(void *) = DL_Thread_Work;
    if (dl->fetchroute != FETCH_GO_LOCAL) {
        dl->fetchmode = Plug_ConfinementMode();
        free(dl->fetchenv);
        dl->fetchenv = Fetch_TakeEnvironment(environ);
        work = Fetch_Work;
    }
    dl->thread = Sys_CreateThread("download", work, dl, 0, DL_WORKER_STACK);
    return dl->thread != nullptr;
}

int DL_Thread_Work(void *arg)
{
    auto *dl = static_cast<download_t *>(arg);
    dl_worker = dl;
    while (Sys_AtomicLoad(&dl->keeprunning)) {
        if (dl->pollfunc(dl))
            continue;
        // Ended: the final status is already set.
        if (dl->notifycomplete)
            dl->notifycomplete(dl);
        // Closed after the notification, which can still use it, and cleared so that DL_Close does
        // not close it again. A cancelled worker skips both steps.
        if (dl->file) {
            dl->file->Close(dl->file);
            dl->file = nullptr;
        }
        break;
    }
    Sys_AtomicStore(&dl->keeprunning, 0);
    dl_worker = nullptr;
    return 0;
}

void DL_Close(download_t *dl)
{
    if (!dl)
        return;
    Sys_AtomicStore(&dl->keeprunning, 0);
    if (dl->thread) {
        Sys_WaitOnThread(dl->thread);
        dl->thread = nullptr;
    }
    if (dl->closeconnection)
        dl->closeconnection(dl);
    if (dl->file)
        dl->file->Close(dl->file);
    free(dl->postbody);
    free(dl->picture);
    free(dl->fetchenv);
    DL_FreeProxies(dl);
    free(dl);
}
