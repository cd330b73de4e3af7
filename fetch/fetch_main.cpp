// kivfetch: the plug-in's fetch helper. It is started by the plug-in with
// its control socket as standard input and output, binds the libraries it
// needs (OpenSSL, libpng, libjpeg) while it may still read them, confines
// itself, says so in its hello, and then serves each request the plug-in
// opens on a thread of its own. It ends when the plug-in's end of the
// control socket closes (the plug-in was unloaded, or the browser died).
//
//   kivfetch auto|require    (the test build also takes --unconfined and
//                             --fault=NAME, see fetch_faults.cpp)
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fetch/fetch_confine.h"
#include "fetch/fetch_faults.h"
#include "fetch/fetch_serve.h"
#include "http/fetch_client.h"
#include "http/fetch_proto.h"
#include "http/tls_bind.h"
#include "image/img_jpeg.h"
#include "image/img_png.h"
#include "sys/con_log.h"
#include "sys/sys_threads.h"

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // Every request's threads share one arena that keeps what it was given
    // (up to a largest picture, its body and its decoding): a splash is
    // decoded here into memory already touched, as it would be in the
    // browser, instead of into fresh pages each time.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 80 << 20);
    mallopt(M_TRIM_THRESHOLD, 160 << 20);
    Sys_ThreadsInit();
    // Downloads here run in this process: this is where they are confined.
    fetch_route = FETCH_ROUTE_LOCAL;
    // The log file lies beyond the rules: messages go to standard error.
    con_logpath = "";
    bool unconfined = Fetch_TestArguments(argc, argv);

    // The control socket moves above the standard descriptors, which get
    // /dev/null, so that nothing printed reaches the plug-in as a record.
    int ctl = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (ctl < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
        return 2;
    close(null);

    // Bound while the libraries can be read; a missing one fails its
    // downloads later, as it would in the browser.
    TLS_Bind();
    LibPNG_Init();
    LibJPEG_Init();

    fetchhello_t hello;
    Fetch_Confine(&hello, unconfined);
    if (!Fetch_Send(ctl, &hello, sizeof(hello), -1))
        _exit(1);

    for (;;) {
        pollfd pfd = {ctl, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        fetchopen_t open;
        int sock = -1;
        long len = Fetch_Recv(ctl, &open, sizeof(open), &sock);
        if (len < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (len <= 0)
            break;
        if (len != sizeof(open) || open.kind != FETCH_OPEN || sock < 0) {
            if (sock >= 0)
                close(sock);
            continue;
        }
        Fetch_ServeRequest(sock, open.id);
    }
    // Requests still running end with the process: nothing waits for them.
    _exit(0);
}
