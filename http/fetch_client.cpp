// One download through the fetch helper, on the download's own worker: the
// request goes to the helper with the engine file's descriptor (the body is
// written there by the helper, never copied through here), and what comes
// back is judged (fetch_proto.cpp) before any of it reaches the record.
//
// The worker keeps the in-process client's contract: it moves status,
// completed and totalsize, calls the requester's onheaders on this thread
// (the helper waits for the answer before it writes a byte of the body, so
// the requester may restart the file first), tells a file stream what the
// helper wrote (the engine file's hash follows it), and ends with the
// completion callback unless DL_Close stopped it. Every wait is a slice of a
// tenth of a second that looks at keeprunning, so DL_Close never waits for
// the helper. A helper that dies, hangs (nothing for fetch_stallseconds) or
// sends what does not fit is ended and the download fails with
// DLF_NETWORK; the next one starts a new helper.
#include "http/fetch_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/fetch_helper.h"
#include "http/fetch_proto.h"
#include "http/vfs_stream.h"
#include "plugin/plug_process_confine.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

extern char **environ;

int fetch_route = FETCH_ROUTE_CONFINEMENT;
double fetch_stallseconds = 5.0;

namespace {

constexpr int FETCH_SLICE_MS = 100;

unsigned int fetch_nextid;

// The file's descriptor for the helper to write into, -1 for a stream that
// has none.
int Fetch_FileDescriptor(const download_t *dl)
{
    vfsstream_t *file = dl->file;
    return file && file->Descriptor && file->WroteOutside ? file->Descriptor(file) : -1;
}

void Fetch_Fail(download_t *dl, int kind)
{
    Sys_AtomicStore(&dl->failkind, kind);
    Sys_AtomicStore(&dl->status, DLS_FAILED);
}

struct exchange_t {
    download_t *dl;
    int sock;
    int filefd;
    fetchlink_t link;
    fetchexpect_t expect;
};

// The helper broke: it is ended, and the download fails.
void Fetch_Broke(exchange_t *x, const char *why)
{
    Fetch_Broken(x->link.generation, why);
    Fetch_Fail(x->dl, DLF_NETWORK);
}

void Fetch_NoteWritten(exchange_t *x, int64_t written, int failed)
{
    if (x->filefd >= 0)
        x->dl->file->WroteOutside(x->dl->file, written, failed);
}

// Opens the request on the helper's control socket: the request's own
// socket goes beside FETCH_OPEN. A helper that no longer takes requests
// (it died while idle) is replaced once.
bool Fetch_Open(exchange_t *x)
{
    download_t *dl = x->dl;
    fetchstart_t how = {&dl->keeprunning, dl->fetchmode, dl->fetchenv};
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!Fetch_Acquire(&x->link, &how))
            return false;
        if (dl->fetchmode == PLUG_CONFINE_REQUIRE && !x->link.hello.abi) {
            Con_Printf("Download of %s refused: the fetch helper cannot be confined on this kernel (%s), "
                       "and confinement is required\n",
                       dl->url, x->link.hello.lacking);
            close(x->link.ctl);
            return false;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            close(x->link.ctl);
            return false;
        }
        fetchopen_t open = {FETCH_OPEN, x->expect.id};
        bool sent = Fetch_Send(x->link.ctl, &open, sizeof(open), sv[1]);
        close(sv[1]);
        close(x->link.ctl);
        if (sent) {
            x->sock = sv[0];
            return true;
        }
        close(sv[0]);
        Fetch_Broken(x->link.generation, "took no request");
    }
    return false;
}

bool Fetch_SendRequest(exchange_t *x)
{
    const download_t *dl = x->dl;
    auto *req = static_cast<fetchrequest_t *>(calloc(1, sizeof(fetchrequest_t)));
    if (!req)
        return false;
    req->kind = FETCH_REQUEST;
    req->id = x->expect.id;
    req->maxbodysize = dl->maxbodysize;
    req->rangestart = dl->rangestart;
    req->postbodylen = dl->postbody ? static_cast<uint32_t>(dl->postbodylen) : 0;
    req->hasfile = x->filefd >= 0;
    req->picture = dl->picturewanted != 0;
    if (dl->proxies) {
        req->hasproxies = 1;
        req->proxies = *dl->proxies;
    }
    Q_strncpyz(req->url, dl->url, sizeof(req->url));
#define FETCH_COPY_STRING(field) Q_strncpyz(req->field, dl->field, sizeof(req->field));
    FETCH_REQUEST_STRINGS(FETCH_COPY_STRING)
#undef FETCH_COPY_STRING
    bool sent = Fetch_Send2(x->sock, req, sizeof(*req), dl->postbody, req->postbodylen, x->filefd);
    // The proxy settings may hold a password.
    memset(req, 0, sizeof(*req));
    free(req);
    return sent;
}

// The head the helper received: the record learns it, the requester judges
// it, and the helper hears whether to go on. false when the download ends.
// What a head and a result both tell of the response, as the in-process
// client would have left it on the record.
template <typename Record>
void Fetch_CopyHead(download_t *dl, const Record &m)
{
    dl->httpcode = m.httpcode;
    dl->rangerefused = m.rangerefused;
    Q_strncpyz(dl->etag, m.etag, sizeof(dl->etag));
    Q_strncpyz(dl->lastmodified, m.lastmodified, sizeof(dl->lastmodified));
    Q_strncpyz(dl->redirecturl, m.redirecturl, sizeof(dl->redirecturl));
    Sys_AtomicStore(&dl->totalsize, m.totalsize);
    Sys_AtomicStore(&dl->completed, m.completed);
}

bool Fetch_TakeHead(exchange_t *x, const fetchhead_t &h)
{
    download_t *dl = x->dl;
    Fetch_CopyHead(dl, h);
    int go = 1;
    if (dl->onheaders && !dl->onheaders(dl, h.contenttype[0] ? h.contenttype : nullptr)) {
        dl->notifycomplete = nullptr;
        go = 0;
    }
    fetchgoon_t answer = {FETCH_GOON, x->expect.id, go};
    x->expect.goonsent = go;
    if (!go) {
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        return false;
    }
    if (!Fetch_Send(x->sock, &answer, sizeof(answer), -1)) {
        Fetch_Broke(x, "did not take the answer to a head");
        return false;
    }
    Sys_AtomicStore(&dl->status, DLS_RECEIVING);
    return true;
}

// The decoded picture from its memory file, copied to the plain heap.
bool Fetch_TakePicture(download_t *dl, const fetchresult_t &r, int fd)
{
    size_t size = static_cast<size_t>(r.picturewidth) * static_cast<size_t>(r.pictureheight) * 4;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size)
        return false;
    auto *pixels = static_cast<unsigned char *>(malloc(size));
    if (!pixels)
        return true;  // no memory: no picture, the helper is not to blame
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, pixels + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            free(pixels);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    free(dl->picture);
    dl->picture = pixels;
    dl->picturewidth = r.picturewidth;
    dl->pictureheight = r.pictureheight;
    return true;
}

void Fetch_TakeResult(exchange_t *x, const fetchresult_t &r, int fd)
{
    download_t *dl = x->dl;
    Fetch_NoteWritten(x, r.written, r.writefailed);
    if (fd >= 0) {
        bool ok = Fetch_TakePicture(dl, r, fd);
        close(fd);
        if (!ok) {
            Fetch_Broke(x, "sent a picture that does not fit");
            return;
        }
    }
    Fetch_CopyHead(dl, r);
    Sys_AtomicStore(&dl->failkind, r.failkind);
    Sys_AtomicStore(&dl->status, r.status);
}

// Reads and applies what the helper sends until the download ends or is
// stopped.
void Fetch_Follow(exchange_t *x)
{
    download_t *dl = x->dl;
    double heard = Sys_DoubleTime();
    while (Sys_AtomicLoad(&dl->keeprunning)) {
        pollfd pfd = {x->sock, POLLIN, 0};
        int ready = poll(&pfd, 1, FETCH_SLICE_MS);
        if (ready < 0 && errno != EINTR) {
            Fetch_Broke(x, "lost its socket");
            return;
        }
        if (ready <= 0) {
            if (Sys_DoubleTime() - heard > fetch_stallseconds) {
                Fetch_Broke(x, "hung");
                return;
            }
            continue;
        }
        // One byte more than the largest record, so that a longer one is
        // seen as such and not cut to fit.
        alignas(8) char buf[sizeof(fetchmessage_t) + 8];
        int fd = -1;
        long len = Fetch_Recv(x->sock, buf, sizeof(buf), &fd);
        if (len < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (len <= 0) {
            Fetch_Broke(x, len == 0 ? "ended during a download" : "sent a record that does not fit");
            return;
        }
        fetchmessage_t msg;
        uint32_t kind = Fetch_CheckMessage(&x->expect, buf, static_cast<size_t>(len), fd, &msg);
        if (!kind) {
            if (fd >= 0)
                close(fd);
            Fetch_Broke(x, "answered nonsense");
            return;
        }
        heard = Sys_DoubleTime();
        switch (kind) {
        case FETCH_PROGRESS:
            Fetch_NoteWritten(x, msg.progress.written, 0);
            Sys_AtomicStore(&dl->totalsize, msg.progress.totalsize);
            Sys_AtomicStore(&dl->completed, msg.progress.completed);
            // The record's state only moves forward (this worker set it to
            // resolving as it sent the request).
            if (msg.progress.status > Sys_AtomicLoad(&dl->status))
                Sys_AtomicStore(&dl->status, msg.progress.status);
            break;
        case FETCH_HEAD:
            if (!Fetch_TakeHead(x, msg.head))
                return;
            break;
        case FETCH_RESULT:
            Fetch_TakeResult(x, msg.result, fd);
            return;
        default:
            break;
        }
    }
}

void Fetch_Exchange(download_t *dl)
{
    if (dl->fetchroute == FETCH_GO_REFUSED) {
        Fetch_Fail(dl, DLF_NETWORK);
        return;
    }
    exchange_t x{};
    x.dl = dl;
    x.sock = -1;
    x.filefd = Fetch_FileDescriptor(dl);
    x.expect.id = __atomic_add_fetch(&fetch_nextid, 1, __ATOMIC_RELAXED);
    x.expect.maxbodysize = dl->maxbodysize;
    x.expect.rangestart = dl->rangestart;
    x.expect.hasfile = x.filefd >= 0;
    x.expect.picture = dl->picturewanted != 0;
    x.expect.maxside = FETCH_PICTURE_MAX_SIDE;
    if (!Fetch_Open(&x)) {
        Fetch_Fail(dl, DLF_NETWORK);
        return;
    }
    Sys_AtomicStore(&dl->status, DLS_RESOLVING);
    if (!Fetch_SendRequest(&x))
        Fetch_Broke(&x, "took no request");
    else
        Fetch_Follow(&x);
    // Closing the socket tells the helper to stop what is left of it.
    close(x.sock);
}

}  // namespace

int Fetch_Route(const download_t *dl)
{
    if (fetch_route == FETCH_ROUTE_LOCAL)
        return FETCH_GO_LOCAL;
    int mode = Plug_ConfinementMode();
    if (mode == PLUG_CONFINE_OFF)
        return FETCH_GO_LOCAL;
    // Only a body that goes to a file, or a picture decoded there, has a
    // way back from the helper; a stream the requester parses itself
    // stays here.
    if (Fetch_FileDescriptor(dl) < 0 && !dl->picturewanted)
        return FETCH_GO_LOCAL;
    char path[1024];
    const char *why = nullptr;
    if (!Fetch_ProgramPath(path, sizeof(path)))
        why = "its path cannot be found";
    else if (access(path, X_OK) != 0)
        why = strerror(errno);
    else if (strlen(dl->url) >= FETCH_URL_SIZE || (dl->postbody && dl->postbodylen > FETCH_POST_MAX))
        why = "the request is too long for it";
    if (!why)
        return FETCH_GO_HELPER;
    if (mode == PLUG_CONFINE_REQUIRE) {
        Con_Printf("Download of %s refused: no confined fetch helper (%s: %s), and confinement is required\n",
                   dl->url, path, why);
        return FETCH_GO_REFUSED;
    }
    Con_Printf("Fetch helper %s cannot be used (%s): downloading %s in the browser's process\n", path, why,
               dl->url);
    return FETCH_GO_LOCAL;
}

int Fetch_Work(void *arg)
{
    auto *dl = static_cast<download_t *>(arg);
    Fetch_Exchange(dl);
    if (Sys_AtomicLoad(&dl->keeprunning)) {
        if (dl->notifycomplete)
            dl->notifycomplete(dl);
        if (dl->file) {
            dl->file->Close(dl->file);
            dl->file = nullptr;
        }
    }
    Sys_AtomicStore(&dl->keeprunning, 0);
    return 0;
}
