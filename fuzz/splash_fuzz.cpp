// LoadSplashImage over a download whose body is arbitrary bytes, delivered
// by a stream that hands them over in pieces of a size taken from the first
// byte, whose lowest bit also says whether the download completed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/download.h"
#include "plugin/plug_splash.h"
#include "image_fuzz_limits.h"
#include "plugin/plug_context.h"
#include "sys/sys_threads.h"

namespace {

// Serves the input's bytes to LoadSplashImage through a stream whose read, length and close
// callbacks share one FuzzStream per run. The plug-in context is made once and kept, so a run
// starts with whatever picture the last one left. Afterwards the stream's closing, the picture's
// size and the notification count are checked.
struct FuzzStream {
    // Must stay the first member: the callbacks receive a vfsstream_t pointer and cast it back to
    // FuzzStream.
    vfsstream_t funcs;
    const uint8_t *data;
    size_t size;
    size_t pos;
    int chunk;
    int closes;
};

int FuzzRead(vfsstream_t *f, void *buf, int n)
{
    auto *s = reinterpret_cast<FuzzStream *>(f);
    size_t take = s->size - s->pos;
    if (take > static_cast<size_t>(n))
        take = static_cast<size_t>(n);
    if (take > static_cast<size_t>(s->chunk))
        take = static_cast<size_t>(s->chunk);
    memcpy(buf, s->data + s->pos, take);
    s->pos += take;
    return static_cast<int>(take);
}

// Counts the bytes still unread, so the answer shrinks as FuzzRead moves pos on.
int64_t FuzzLen(vfsstream_t *f)
{
    auto *s = reinterpret_cast<FuzzStream *>(f);
    return static_cast<int64_t>(s->size - s->pos);
}

int FuzzClose(vfsstream_t *f)
{
    reinterpret_cast<FuzzStream *>(f)->closes++;
    return 1;
}

int notified;
void FuzzStatus(void *)
{
    notified++;
}

pluginctx_t *ctx;
int host;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    plugbrowserfuncs_t funcs{nullptr, FuzzStatus};
    ctx = Plug_CreateContext(&host, &funcs);
    ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    FuzzStream stream{};
    stream.funcs.ReadBytes = FuzzRead;
    stream.funcs.GetLen = FuzzLen;
    stream.funcs.Close = FuzzClose;
    stream.data = body;
    stream.size = len;
    // A first byte of 7 gives pieces of 192 bytes and a completed download; 0 and 1 give 1 << 30,
    // leaving the caller's n as the practical limit.
    stream.chunk = data[0] >> 1 ? (data[0] >> 1) * 64 : 1 << 30;
    bool complete = data[0] & 1;

    download_t dl{};
    dl.user = ctx;
    dl.url = "fuzz";
    dl.file = &stream.funcs;
    dl.status = complete ? DLS_COMPLETE : DLS_FAILED;
    notified = 0;
    LoadSplashImage(&dl);
    if (dl.file || stream.closes != 1)
        __builtin_trap();
    if ((ctx->splashdata == nullptr) != (ctx->splashwidth == 0 && ctx->splashheight == 0))
        __builtin_trap();
    // As ctx outlives the run, a failed download passes only if an earlier picture is gone too.
    if (ctx->splashdata && (!complete || ctx->splashwidth > IMG_MAX_SIDE || ctx->splashheight > IMG_MAX_SIDE))
        __builtin_trap();  // only a complete body, and never past the size limit
    if (ctx->splashdata) {
        if (notified != 1)
            __builtin_trap();
        // volatile keeps the compiler from dropping these reads, which reach into the last pixel.
        volatile unsigned sum = 0;
        for (size_t i = 0; i < static_cast<size_t>(ctx->splashwidth) * ctx->splashheight * 4; i += 4)
            sum = sum + ctx->splashdata[i] + ctx->splashdata[i + 1] + ctx->splashdata[i + 2];
    }
    return 0;
}
