// A shared object holding its own copy of the download client, so that a
// test can load it, leave a lookup running in it, shut it down and unload it
// as a browser unloads the plug-in.
#include "http/download.h"
#include "http/net_resolve.h"
#include "http/vfs_stream.h"

#define KIVMOD_EXPORT extern "C" __attribute__((visibility("default")))

KIVMOD_EXPORT void *kivmod_start(const char *url)
{
    download_t *dl = DL_Create(url, DL_DEFAULT_MAXBODYSIZE);
    if (dl && !DL_CreateThread(dl, VFSPIPE_Open(), nullptr)) {
        DL_Close(dl);
        return nullptr;
    }
    return dl;
}

KIVMOD_EXPORT void kivmod_close(void *dl)
{
    DL_Close(static_cast<download_t *>(dl));
}

KIVMOD_EXPORT int kivmod_shutdown(void)
{
    return NET_ShutdownLookups(0.01);
}

KIVMOD_EXPORT int kivmod_running(void)
{
    return NET_LookupsRunning();
}
