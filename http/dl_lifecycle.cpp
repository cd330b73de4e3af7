// A download's life: creation, its worker thread, and closing.
#include <cstdlib>
#include <cstring>

#include "http/download.h"
#include "http/http_conn.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// The download the calling thread works for, if it is a download's worker.
thread_local const download_t *dl_worker;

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
    // The copy lies right behind the record in the same allocation; freeing dl frees it too.
    dl->url = copy;
    dl->pollfunc = DL_Decide;
    dl->maxbodysize = maxbodysize;
    if (!DL_Decide(dl)) {
        free(dl);
        return nullptr;
    }
    return dl;
}

// A given file belongs to the download from here on, even if the thread cannot be made; DL_Close
// then closes it.
int DL_CreateThread(download_t *dl, vfsstream_t *file, void (*notifyfunction)(download_t *dl))
{
    if (!dl)
        return 0;
    if (file)
        dl->file = file;
    if (notifyfunction)
        dl->notifycomplete = notifyfunction;
    // Set before the thread starts, as the worker runs only while it is 1.
    Sys_AtomicStore(&dl->keeprunning, 1);
    dl->thread = Sys_CreateThread("download", DL_Thread_Work, dl, 0, 0);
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
        // The worker must be gone before its connection, file and memory are released. Called on
        // the worker itself, this would wait for its own end.
        Sys_WaitOnThread(dl->thread);
        dl->thread = nullptr;
    }
    if (dl->closeconnection)
        dl->closeconnection(dl);
    if (dl->file)
        dl->file->Close(dl->file);
    free(dl->postbody);
    free(dl);
}
