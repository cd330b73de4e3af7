// One request in the helper. Its thread ("fetchreq") reads the request,
// starts the in-process download (the tree's HTTP and TLS client, on its
// own "download" worker), sends a sign of life each second and a progress
// whenever the state changes, watches the socket for the plug-in's end (a
// cancel: the download is closed), and sends the result. The download's
// worker sends the head and waits for the plug-in's answer before the body
// (onheaders), sends progress as the body is written, and decodes a picture
// at the end. Records on the socket are sent under the request's lock, so
// the counts they carry never go backwards.
#include "fetch/fetch_serve.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/fetch_faults.h"
#include "fetch/fetch_file.h"
#include "http/download.h"
#include "http/fetch_proto.h"
#include "http/vfs_stream.h"
#include "image/img_limits.h"
#include "image/img_splash.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

static_assert(FETCH_PICTURE_MAX_SIDE == IMG_MAX_SIDE, "the protocol's picture limit is the decoder's");

namespace {

constexpr int FETCH_SLICE_MS = 50;
constexpr double FETCH_ALIVE_EVERY = 1.0;
// Progress while the body is written: after this many bytes, or the next sign
// of life.
constexpr int64_t FETCH_PROGRESS_BYTES = 1024 * 1024;
constexpr int FETCH_REQUEST_WAIT_MS = 5000;
constexpr int FETCH_THREAD_STACK = 256 * 1024;

struct request_t {
    int sock;
    uint32_t id;
    sys_mutex_t *sendlock;
    fetchrequest_t *req;
    download_t *dl;
    fetchcount_t count;
    // What was sent last, under sendlock.
    int status;
    int64_t completed;
    int64_t written;
    double sentat;
    unsigned char *picture;
    int width, height;
    int donefd;  // an eventfd the completion step signals, so the result goes at once
    // Set (release) by the completion step once everything it wrote, the
    // picture and the record's fields, may be read by the request's thread.
    int finished;
};

int64_t Fetch_Clamp(int64_t value, uint64_t limit)
{
    if (value < 0)
        return 0;
    return static_cast<uint64_t>(value) > limit ? static_cast<int64_t>(limit) : value;
}

// A progress record from the download's state, under the lock: nothing in
// it goes backwards, and a final state is reported by the result alone.
void Fetch_SendProgress(request_t *r, bool force)
{
    download_t *dl = r->dl;
    uint64_t whole = r->req->rangestart + r->req->maxbodysize;
    Sys_LockMutex(r->sendlock);
    int status = Sys_AtomicLoad(&dl->status);
    if (status == DLS_FAILED || status == DLS_COMPLETE || status < r->status)
        status = r->status;
    int64_t completed = Fetch_Clamp(Sys_AtomicLoad(&dl->completed), whole);
    if (completed < r->completed)
        completed = r->completed;
    int64_t written = Sys_AtomicLoad(&r->count.written);
    double now = Sys_DoubleTime();
    bool due = force || status != r->status || written - r->written >= FETCH_PROGRESS_BYTES ||
               now - r->sentat >= FETCH_ALIVE_EVERY;
    if (due && !Fetch_Hung()) {
        fetchprogress_t p = {FETCH_PROGRESS, r->id, status, 0, completed,
                             Fetch_Clamp(Sys_AtomicLoad(&dl->totalsize), whole), written};
        Fetch_Send(r->sock, &p, sizeof(p), -1);
        r->status = status;
        r->completed = completed;
        r->written = written;
        r->sentat = now;
    }
    Sys_UnlockMutex(r->sendlock);
}

void Fetch_Wrote(void *arg)
{
    Fetch_SendProgress(static_cast<request_t *>(arg), false);
}

// The plug-in's answer to the head; 0 for no, or for a plug-in gone.
int Fetch_AwaitGoOn(request_t *r)
{
    while (Sys_AtomicLoad(&r->dl->keeprunning)) {
        pollfd pfd = {r->sock, POLLIN, 0};
        int ready = poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready <= 0)
            continue;
        fetchgoon_t answer;
        int fd;
        long len = Fetch_Recv(r->sock, &answer, sizeof(answer), &fd);
        if (fd >= 0)
            close(fd);
        if (len < 0 && errno == EAGAIN)
            continue;
        return len == sizeof(answer) && answer.kind == FETCH_GOON && answer.id == r->id && answer.go == 1;
    }
    return 0;
}

// onheaders, on the download's worker: the head goes to the plug-in, whose
// requester decides (and may restart the file) before the body is written.
int Fetch_HeadHook(download_t *dl, const char *contenttype)
{
    auto *r = static_cast<request_t *>(dl->user);
    Fetch_FaultAt(FETCH_FAULT_DIE_BEFORE_HEAD);
    if (Fetch_Fault() == FETCH_FAULT_HANG) {
        for (;;)
            pause();
    }
    uint64_t whole = r->req->rangestart + r->req->maxbodysize;
    fetchhead_t h{};
    h.kind = FETCH_HEAD;
    h.id = r->id;
    h.httpcode = dl->httpcode;
    h.rangerefused = dl->rangerefused ? 1 : 0;
    h.totalsize = Fetch_Clamp(Sys_AtomicLoad(&dl->totalsize), whole);
    h.completed = Fetch_Clamp(Sys_AtomicLoad(&dl->completed), whole);
    if (h.httpcode == 206)
        h.completed = static_cast<int64_t>(r->req->rangestart);
    Q_strncpyz(h.contenttype, contenttype ? contenttype : "", sizeof(h.contenttype));
    Q_strncpyz(h.etag, dl->etag, sizeof(h.etag));
    Q_strncpyz(h.lastmodified, dl->lastmodified, sizeof(h.lastmodified));
    Q_strncpyz(h.redirecturl, dl->redirecturl, sizeof(h.redirecturl));
    if (Fetch_Fault() == FETCH_FAULT_NONSENSE)
        h.id = r->id + 1;
    Sys_LockMutex(r->sendlock);
    bool sent = Fetch_Send(r->sock, &h, sizeof(h), -1);
    r->completed = h.completed;
    Sys_UnlockMutex(r->sendlock);
    return sent && Fetch_AwaitGoOn(r);
}

void Fetch_DecodePicture(request_t *r, download_t *dl);

// The completion step, on the download's worker: a picture's body is
// decoded here, where it was fetched, and the request's thread is woken.
void Fetch_Finished(download_t *dl)
{
    auto *r = static_cast<request_t *>(dl->user);
    Fetch_DecodePicture(r, dl);
    Sys_AtomicStore(&r->finished, 1);
    uint64_t one = 1;
    if (write(r->donefd, &one, sizeof(one)) != sizeof(one))
        Con_Printf("kivfetch: the end of a download could not be signalled\n");
}

void Fetch_DecodePicture(request_t *r, download_t *dl)
{
    if (!r->req->picture || Sys_AtomicLoad(&dl->status) != DLS_COMPLETE || !dl->file)
        return;
    vfsstream_t *pipe = dl->file;
    int64_t len = pipe->GetLen(pipe);
    if (len <= 0 || len > 0x7fffffff)
        return;
    auto *body = static_cast<unsigned char *>(malloc(static_cast<size_t>(len)));
    if (!body)
        return;
    int got = pipe->ReadBytes(pipe, body, static_cast<int>(len));
    int width = 0, height = 0;
    r->picture = got == len ? IMG_DecodeSplash(body, got, dl->url, &width, &height) : nullptr;
    free(body);
    r->width = width;
    r->height = height;
}

// A memory file that carried a picture, kept for the next one once the
// plug-in has let go of it (closed the request's socket, which it does after
// its copy): its pages are then written again instead of allocated anew.
// Guarded by fetch_sparelock, a leaf.
sys_mutex_t *fetch_sparelock = Sys_CreateMutex(SYS_LOCK_FETCHSPARE);
int fetch_sparefd = -1;

int Fetch_TakeSpare(void)
{
    Sys_LockMutex(fetch_sparelock);
    int fd = fetch_sparefd;
    fetch_sparefd = -1;
    Sys_UnlockMutex(fetch_sparelock);
    return fd;
}

void Fetch_KeepSpare(int fd)
{
    Sys_LockMutex(fetch_sparelock);
    if (fetch_sparefd < 0) {
        fetch_sparefd = fd;
        fd = -1;
    }
    Sys_UnlockMutex(fetch_sparelock);
    if (fd >= 0)
        close(fd);
}

// The decoded picture in a memory file, for the result; -1 when none. The
// plug-in copies the picture out and believes nothing but its size.
int Fetch_PictureFile(request_t *r)
{
    if (!r->picture || r->width < 1 || r->height < 1)
        return -1;
    size_t size = static_cast<size_t>(r->width) * static_cast<size_t>(r->height) * 4;
    int fd = Fetch_TakeSpare();
    if (fd < 0)
        fd = memfd_create("kivfetch-picture", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t put = 0;
    while (put < size) {
        ssize_t n = pwrite(fd, r->picture + put, size - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        put += static_cast<size_t>(n);
    }
    return fd;
}

// Waits, bounded, for the plug-in to close the request's socket after its
// copy of the picture, then keeps the memory file for the next one.
void Fetch_ReturnPictureFile(request_t *r, int fd)
{
    pollfd pfd = {r->sock, 0, 0};
    if (poll(&pfd, 1, 2000) > 0 && (pfd.revents & POLLHUP))
        Fetch_KeepSpare(fd);
    else
        close(fd);
}

void Fetch_SendResult(request_t *r)
{
    download_t *dl = r->dl;
    Fetch_FaultAt(FETCH_FAULT_DIE_BEFORE_RESULT);
    uint64_t whole = r->req->rangestart + r->req->maxbodysize;
    fetchresult_t res{};
    res.kind = FETCH_RESULT;
    res.id = r->id;
    res.status = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE ? DLS_COMPLETE : DLS_FAILED;
    res.failkind = res.status == DLS_COMPLETE ? DLF_NONE : Sys_AtomicLoad(&dl->failkind);
    if (res.failkind < DLF_NONE || res.failkind > DLF_INSECURE)
        res.failkind = DLF_NETWORK;
    res.httpcode = dl->httpcode >= 0 && dl->httpcode <= 999 ? dl->httpcode : 0;
    res.rangerefused = dl->rangerefused ? 1 : 0;
    res.writefailed = Sys_AtomicLoad(&r->count.failed) ? 1 : 0;
    Q_strncpyz(res.etag, dl->etag, sizeof(res.etag));
    Q_strncpyz(res.lastmodified, dl->lastmodified, sizeof(res.lastmodified));
    Q_strncpyz(res.redirecturl, dl->redirecturl, sizeof(res.redirecturl));
    int fd = res.status == DLS_COMPLETE ? Fetch_PictureFile(r) : -1;
    if (fd >= 0) {
        res.picturewidth = r->width;
        res.pictureheight = r->height;
    }
    Sys_LockMutex(r->sendlock);
    res.written = Sys_AtomicLoad(&r->count.written);
    res.completed = Fetch_Clamp(Sys_AtomicLoad(&dl->completed), whole);
    if (res.completed < r->completed)
        res.completed = r->completed;
    res.totalsize = Fetch_Clamp(Sys_AtomicLoad(&dl->totalsize), whole);
    bool sent = Fetch_Send(r->sock, &res, sizeof(res), fd);
    Sys_UnlockMutex(r->sendlock);
    if (fd >= 0 && sent)
        Fetch_ReturnPictureFile(r, fd);
    else if (fd >= 0)
        close(fd);
}

// The request record, judged: the plug-in is trusted, but a record that is
// not whole is not served.
bool Fetch_ReadRequest(request_t *r, int *filefd)
{
    pollfd pfd = {r->sock, POLLIN, 0};
    if (poll(&pfd, 1, FETCH_REQUEST_WAIT_MS) <= 0)
        return false;
    size_t size = sizeof(fetchrequest_t) + FETCH_POST_MAX;
    auto *buf = static_cast<char *>(malloc(size + 1));
    if (!buf)
        return false;
    long len = Fetch_Recv(r->sock, buf, size + 1, filefd);
    auto *req = reinterpret_cast<fetchrequest_t *>(buf);
    bool ok = len >= static_cast<long>(sizeof(fetchrequest_t)) && req->kind == FETCH_REQUEST && req->id == r->id &&
              static_cast<size_t>(len) == sizeof(fetchrequest_t) + req->postbodylen &&
              (req->hasfile == 1) == (*filefd >= 0) && memchr(req->url, 0, sizeof(req->url));
#define FETCH_CHECK_STRING(field) ok = ok && memchr(req->field, 0, sizeof(req->field));
    FETCH_REQUEST_STRINGS(FETCH_CHECK_STRING)
#undef FETCH_CHECK_STRING
    if (!ok) {
        free(buf);
        return false;
    }
    r->req = req;
    return true;
}

download_t *Fetch_MakeDownload(request_t *r)
{
    const fetchrequest_t *req = r->req;
    download_t *dl = DL_Create(req->url, req->maxbodysize);
    if (!dl)
        return nullptr;
    dl->rangestart = req->rangestart;
#define FETCH_TAKE_STRING(field) Q_strncpyz(dl->field, req->field, sizeof(dl->field));
    FETCH_REQUEST_STRINGS(FETCH_TAKE_STRING)
#undef FETCH_TAKE_STRING
    if (req->hasproxies && dl->proxies)
        *dl->proxies = req->proxies;
    if (req->postbodylen) {
        dl->postbody = static_cast<char *>(malloc(req->postbodylen));
        if (dl->postbody) {
            memcpy(dl->postbody, reinterpret_cast<const char *>(req + 1), req->postbodylen);
            dl->postbodylen = req->postbodylen;
        }
    }
    dl->user = r;
    dl->onheaders = Fetch_HeadHook;
    return dl;
}

// A request that could not start: its result says so.
void Fetch_Refuse(request_t *r)
{
    fetchresult_t res{};
    res.kind = FETCH_RESULT;
    res.id = r->id;
    res.status = DLS_FAILED;
    res.failkind = DLF_NETWORK;
    Fetch_Send(r->sock, &res, sizeof(res), -1);
}

int Fetch_RequestThread(void *arg)
{
    auto *r = static_cast<request_t *>(arg);
    int filefd = -1;
    if (!Fetch_ReadRequest(r, &filefd)) {
        if (filefd >= 0)
            close(filefd);
    } else if (Fetch_Probe(r->req->url, filefd) || !(r->dl = Fetch_MakeDownload(r))) {
        if (filefd >= 0)
            close(filefd);
        Fetch_Refuse(r);
    } else {
        vfsstream_t *stream = filefd >= 0 ? FetchFile_Open(filefd, &r->count, Fetch_Wrote, r) : VFSPIPE_Open();
        bool cancelled = false;
        if (!stream || !DL_CreateThread(r->dl, stream, Fetch_Finished)) {
            if (stream)
                stream->Close(stream);
            r->dl->file = nullptr;
            Fetch_Refuse(r);
            cancelled = true;
        }
        bool ended = false;
        while (!cancelled && !ended) {
            // Only the end of the plug-in's side is watched here (the head's
            // answer is read by the download's worker), and the end of the
            // download.
            pollfd pfd[2] = {{r->sock, 0, 0}, {r->donefd, POLLIN, 0}};
            int ready = poll(pfd, 2, FETCH_SLICE_MS);
            if (ready > 0 && (pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
                cancelled = true;
            else if (ready > 0 && pfd[1].revents && Sys_AtomicLoad(&r->finished))
                ended = true;
            else if (!Sys_AtomicLoad(&r->dl->keeprunning))
                ended = true;
            else
                Fetch_SendProgress(r, false);
        }
        if (!cancelled)
            Fetch_SendResult(r);
        DL_Close(r->dl);
    }
    close(r->sock);
    close(r->donefd);
    free(r->picture);
    free(r->req);
    Sys_DestroyMutex(r->sendlock);
    free(r);
    return 0;
}

}  // namespace

int Fetch_ServeRequest(int sock, uint32_t id)
{
    auto *r = static_cast<request_t *>(calloc(1, sizeof(request_t)));
    if (!r || !(r->sendlock = Sys_CreateMutex(SYS_LOCK_FETCHSEND)) || (r->donefd = eventfd(0, EFD_CLOEXEC)) < 0) {
        if (r && r->sendlock)
            Sys_DestroyMutex(r->sendlock);
        free(r);
        close(sock);
        return 0;
    }
    r->sock = sock;
    r->id = id;
    void *thread = Sys_CreateThread("fetchreq", Fetch_RequestThread, r, 0, FETCH_THREAD_STACK);
    if (!thread) {
        close(sock);
        close(r->donefd);
        Sys_DestroyMutex(r->sendlock);
        free(r);
        return 0;
    }
    Sys_DetachThread(thread);
    return 1;
}
