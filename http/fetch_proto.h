// The protocol between the plug-in and its fetch helper kivfetch, over UNIX
// sockets of the SOCK_SEQPACKET kind (one message per record, boundaries
// kept by the kernel). Every message is a fixed-format record; strings are
// fixed arrays that must hold their terminating NUL. Descriptors travel
// beside a record (SCM_RIGHTS): the engine file with a request, a
// memory file of the decoded picture with a result, the request's own socket
// with the request on the control socket.
//
// Control socket (one per helper): the helper sends FETCH_HELLO once,
// confined; the plug-in sends FETCH_OPEN, each with a new socket pair's end
// that carries that one request from then on, beginning with FETCH_REQUEST:
//   helper  -> plug-in  FETCH_PROGRESS*  FETCH_HEAD  (waits)
//   plug-in -> helper   FETCH_GOON (go on with the body, or not)
//   helper  -> plug-in  FETCH_PROGRESS*  FETCH_RESULT
// The plug-in closes its end to cancel. What the plug-in receives is
// checked by Fetch_CheckMessage against what it asked for; anything that
// does not fit marks the helper as broken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/download.h"
#include "http/proxy.h"

#define FETCH_PROTO_VERSION 1
// The longest URL a request carries (longer ones are fetched by no one).
#define FETCH_URL_SIZE 4096
// The longest body a request may post.
#define FETCH_POST_MAX 65536
#define FETCH_TYPE_SIZE 256
// The largest picture a result may carry, pixels a side: the splash
// decoder's own limit (the helper checks that the two agree).
#define FETCH_PICTURE_MAX_SIDE 4096

enum {
    FETCH_OPEN = 0x4b460000,
    FETCH_HELLO = 0x4b460001,
    FETCH_REQUEST = 0x4b460002,
    FETCH_GOON = 0x4b460003,
    FETCH_HEAD = 0x4b460004,
    FETCH_PROGRESS = 0x4b460005,
    FETCH_RESULT = 0x4b460006,
};

// The requester's string fields of the download record that a request
// carries: X(field) names a char array of download_t, copied whole into the
// request field of the same name and back into the helper's record. A new
// fixed-size string field of the record is one more X(...) here.
#define FETCH_REQUEST_STRINGS(X) \
    X(ifrange)                   \
    X(postcontenttype)

struct fetchhello_t {
    uint32_t kind;
    uint32_t version;
    int32_t abi;         // the Landlock ABI the helper's rules use; 0 for none
    int32_t filtered;    // 1: its system-call filter is installed
    char lacking[64];    // what does not hold, as the engine's "confinement" words
};

// On the control socket, with the request's own socket beside it.
struct fetchopen_t {
    uint32_t kind;
    uint32_t id;
};

// The first record on a request's socket, with the engine file beside it
// when hasfile is 1, and the post body after it.
struct fetchrequest_t {
    uint32_t kind;
    uint32_t id;
    uint64_t maxbodysize;
    uint64_t rangestart;
    uint32_t postbodylen;  // bytes of post body following the record
    int32_t hasfile;       // 1: the body goes to the descriptor sent beside
    int32_t picture;       // 1: the body is decoded as a splash picture
    int32_t hasproxies;
    dlproxies_t proxies;
    char url[FETCH_URL_SIZE];
#define FETCH_DECLARE_STRING(field) char field[sizeof(download_t::field)];
    FETCH_REQUEST_STRINGS(FETCH_DECLARE_STRING)
#undef FETCH_DECLARE_STRING
};

struct fetchgoon_t {
    uint32_t kind;
    uint32_t id;
    int32_t go;  // 1: the body is wanted, the file is ready for it
};

struct fetchprogress_t {
    uint32_t kind;
    uint32_t id;
    int32_t status;   // DLS_RESOLVING .. DLS_RECEIVING
    int32_t unused;
    int64_t completed;
    int64_t totalsize;
    int64_t written;  // bytes written to the file by this request
};

struct fetchhead_t {
    uint32_t kind;
    uint32_t id;
    int32_t httpcode;
    int32_t rangerefused;
    int64_t totalsize;
    int64_t completed;
    char contenttype[FETCH_TYPE_SIZE];
    char etag[sizeof(download_t::etag)];
    char lastmodified[sizeof(download_t::lastmodified)];
    char redirecturl[sizeof(download_t::redirecturl)];
};

struct fetchresult_t {
    uint32_t kind;
    uint32_t id;
    int32_t status;  // DLS_COMPLETE or DLS_FAILED
    int32_t failkind;
    int32_t httpcode;
    int32_t rangerefused;
    int32_t writefailed;  // 1: a write into the file failed
    int32_t picturewidth;  // with the picture's memory file beside; 0 for none
    int32_t pictureheight;
    int32_t unused;
    int64_t completed;
    int64_t totalsize;
    int64_t written;
    char etag[sizeof(download_t::etag)];
    char lastmodified[sizeof(download_t::lastmodified)];
    char redirecturl[sizeof(download_t::redirecturl)];
};

union fetchmessage_t {
    uint32_t kind;
    fetchhello_t hello;
    fetchgoon_t goon;
    fetchprogress_t progress;
    fetchhead_t head;
    fetchresult_t result;
};

// What the plug-in's side asked of one request, and what it has heard so
// far: the judge of every message the helper sends on the request's socket.
struct fetchexpect_t {
    uint32_t id;
    uint64_t maxbodysize;
    uint64_t rangestart;
    int hasfile;
    int picture;
    int maxside;       // the picture limit, pixels a side
    int status;        // the last state heard
    int headseen;
    int goonsent;
    int ended;         // a result has been taken
    int64_t written;
    int64_t completed;
};

// Judges one message received on a request's socket (len bytes, with
// descriptor fd beside it or -1) and copies it to *out: its kind when it is
// well formed, names this request, fits its limits and follows what came
// before; 0 when it does not, and then the helper is to be treated as
// broken. Updates *e with what the message says.
uint32_t Fetch_CheckMessage(fetchexpect_t *e, const void *msg, size_t len, int fd, fetchmessage_t *out);

// Sends one record with an optional descriptor beside it (-1 for none),
// never raising SIGPIPE. 1 when the whole record went.
int Fetch_Send(int sock, const void *record, size_t len, int fd);
// As Fetch_Send with two pieces sent as one record (a request and its post body).
int Fetch_Send2(int sock, const void *record, size_t len, const void *tail, size_t taillen, int fd);
// Receives one record into buf; the descriptor sent beside it, if any, in
// *fd (else -1; more than one closes them all and fails). The record's
// length; 0 for the peer's end; -1 on an error (errno), a record cut short
// by the buffer's size counting as EMSGSIZE.
long Fetch_Recv(int sock, void *buf, size_t size, int *fd);
