// The poll functions a download's worker calls: DL_Decide for a new URL,
// HTTPDL_Poll for the HTTP exchange.
#include <strings.h>

#include "http/http_conn.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

int DL_Decide(download_t *dl)
{
    const char *url = dl->redirecturl[0] ? dl->redirecturl : dl->url;
    if (!strncasecmp(url, "http://", 7) || !strncasecmp(url, "https://", 8)) {
        // Checked here, where every URL passes (the first and each redirect
        // target), so that no request is ever built from an unsafe one. The
        // URL itself is not logged: its bytes are what is refused.
        if (HTTP_UrlIsSafe(url)) {
            dl->pollfunc = HTTPDL_Poll;
            return 1;
        }
        Con_Printf("HTTP: refusing a URL with control characters or a malformed server name\n");
    }
    HTTP_Fail(dl, DLF_NETWORK);
    return 0;
}

void HTTP_Fail(download_t *dl, int failkind)
{
    // The kind first: whoever sees the failed status reads it.
    if (!Sys_AtomicLoad(&dl->failkind))
        Sys_AtomicStore(&dl->failkind, failkind);
    Sys_AtomicStore(&dl->status, DLS_FAILED);
}

namespace {

int HTTPDL_Fail(download_t *dl)
{
    HTTP_Cleanup(dl);
    HTTP_Fail(dl, DLF_NETWORK);
    return 0;
}

}  // namespace

int HTTPDL_Poll(download_t *dl)
{
    if (Sys_AtomicLoad(&dl->status) == DLS_FAILED)
        return 0;
    if (!dl->connection) {
        HTTPDL_Establish(dl);
        if (Sys_AtomicLoad(&dl->status) == DLS_FAILED)
            return HTTPDL_Fail(dl);
        if (!dl->connection)
            return 1;
    }
    int more = HTTP_DL_Work(dl);
    int status = Sys_AtomicLoad(&dl->status);
    if (more) {
        if (status == DLS_FAILED)
            return HTTPDL_Fail(dl);
        return status != DLS_COMPLETE;
    }
    // A completed download keeps its connection until DL_Close.
    if (status == DLS_COMPLETE)
        return 0;
    return HTTPDL_Fail(dl);
}
