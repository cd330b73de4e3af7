// One background download: its record, its states and its lifecycle.
#pragma once

#include <cstdint>

#include "http/vfs_stream.h"

struct httpconn_t;
struct dlproxies_s;

enum {
    DLS_PENDING = 0,
    DLS_FAILED = 1,
    DLS_RESOLVING = 2,
    DLS_REQUESTING = 3,
    DLS_RECEIVING = 4,
    DLS_COMPLETE = 5,
};

// Why a download failed, for the requester's text: set before status turns
// DLS_FAILED (a failed record read as DLF_NONE failed as DLF_NETWORK).
enum {
    DLF_NONE = 0,
    DLF_NETWORK = 1,      // the server could not be reached, or its answer was not the file
    DLF_CERTIFICATE = 2,  // the server's certificate could not be verified for its name
    DLF_TLSPROTOCOL = 3,  // no TLS connection could be agreed (a server of TLS older than 1.2, say)
    DLF_TLSLIBRARY = 4,   // an https:// URL, and no libssl3 to fetch it with
    DLF_PROXY = 5,        // the proxy could not be reached or refused the download
    DLF_INSECURE = 6,     // an https:// download redirected to http://
};

// The largest body any download may be given: the memory pipe's offsets are
// 32-bit, so no body may reach 2 GiB. Each requester passes a limit of its
// own, fitted to what it fetches.
#define DL_DEFAULT_MAXBODYSIZE 2147483648ull

// status, failkind, completed, totalsize and keeprunning are read by the requester
// while the worker writes them: access them with Sys_AtomicLoad/Store.
struct download_t {
    void *user;
    const char *url;
    char redirecturl[1024];
    char localpath[1024];
    vfsstream_t *file;
    char postcontenttype[64];
    char *postbody;
    uint64_t postbodylen;
    int status;
    int httpcode;
    int64_t totalsize;
    int64_t completed;
    uint64_t maxbodysize;
    int keeprunning;
    void *thread;
    struct httpconn_t *connection;
    void (*closeconnection)(struct download_t *dl);
    int (*pollfunc)(struct download_t *dl);
    int (*onheaders)(struct download_t *dl, const char *contenttype);
    void (*notifycomplete)(struct download_t *dl);
    int redirects;  // redirects followed so far; a loop ends after HTTP_MAX_REDIRECTS

    // Set by the requester before DL_CreateThread to ask for the body from
    // byte rangestart on ("Range: bytes=N-"; 0 asks for the whole body), on
    // the condition that it is still the body named by ifrange ("If-Range",
    // sent when not empty). A 206 answer is taken only when its Content-Range
    // runs from rangestart to the body's end: then totalsize is the whole
    // body's size and completed counts from rangestart, and onheaders sees
    // httpcode 206. A 200 answer is the whole body from its first byte.
    uint64_t rangestart;
    char ifrange[256];
    // Set by the requester before DL_CreateThread to make the GET
    // conditional ("If-None-Match", "If-Modified-Since", each sent when not
    // empty): an unchanged body is answered 304, which fails the download
    // with httpcode 304 and no body.
    char ifnonematch[256];
    char ifmodifiedsince[256];
    // The validators of the last response head, empty when it had none (or
    // one that could not be kept whole and clean).
    char etag[256];
    char lastmodified[256];
    // 1 when the answer to a range request could not continue the body: a
    // 416, or a 206 whose range does not fit the request.
    int rangerefused;
    int failkind;  // DLF_*
    // The proxy settings, taken from the environment by DL_Create and
    // replaced by DL_SetProxies; null when memory was short (then direct).
    struct dlproxies_s *proxies;

    // Set by the requester before DL_CreateThread to have the body decoded
    // as a splash picture where it was fetched (in the fetch helper): then
    // picture is the decoded block (rows bottom first, 4-byte pixels blue,
    // green, red and one byte of no meaning; plain heap, the requester may
    // take it and clear the field, else DL_Close frees it) and the stream
    // stays empty. Without the helper the body goes to the stream as ever
    // and picture stays null.
    int picturewanted;
    unsigned char *picture;
    int picturewidth;
    int pictureheight;
    // How DL_CreateThread routed it (FETCH_GO_*, fetch_client.h), with the
    // confinement mode and the helper's environment taken on the
    // requester's thread ("NAME=value" texts one after another, an empty
    // one last; null when not through the helper).
    int fetchroute;
    int fetchmode;
    char *fetchenv;
};

// A download of url whose body may hold at most maxbodysize bytes: a longer
// announced length fails at the head, a longer body (plain or chunked) as soon
// as it has passed the limit. Null for a URL that is refused (DL_Decide).
download_t *DL_Create(const char *url, uint64_t maxbodysize);
// The browser's proxies for this download, in its own form ("DIRECT",
// "PROXY host:port", several separated by ";", tried in order): they replace
// the environment's. Call it before DL_CreateThread; a null answer keeps the
// environment's.
void DL_SetProxies(download_t *dl, const char *answer);
int DL_CreateThread(download_t *dl, vfsstream_t *file, void (*notifyfunction)(download_t *dl));
int DL_Thread_Work(void *arg);
void DL_Close(download_t *dl);
