// Installing a splash picture into its context. The loader runs on the
// download's worker thread. It holds the context's lock only to clear the
// old picture and to install the new one; reading and decoding happen
// outside it, and the front end is told without any lock held.
//
// A picture replaced while a view scales it outside the lock
// (plug_view.cpp) is not released here but left in splashretired for that
// view, which releases it when done.
#include <climits>
#include <cstdlib>

#include "http/download.h"
#include "image/img_splash.h"
#include "plugin/plug_splash.h"
#include "plugin/plug_view.h"
#include "sys/sys_atomic.h"

namespace {

// Reads the whole body and closes the stream. Returns the bytes (plain heap)
// and their number, or null when there is nothing usable.
unsigned char *Splash_ReadBody(download_t *dl, int *count)
{
    vfsstream_t *file = dl->file;
    int64_t len = file->GetLen(file);
    unsigned char *body = nullptr;
    int got = 0;
    if (len > 0 && len <= INT_MAX) {
        body = static_cast<unsigned char *>(malloc(static_cast<size_t>(len)));
        // A stream may hand over less than asked: keep reading, and decode
        // only the bytes actually read.
        while (body && got < len) {
            int r = file->ReadBytes(file, body + got, static_cast<int>(len) - got);
            if (r <= 0)
                break;
            got += r;
        }
    }
    file->Close(file);
    dl->file = nullptr;
    *count = got;
    return body;
}

void Splash_CloseBody(download_t *dl)
{
    dl->file->Close(dl->file);
    dl->file = nullptr;
}

}  // namespace

void Plug_SplashInstall(pluginctx_t *ctx, unsigned char *data, int width, int height)
{
    Plug_LockPlugin(ctx, 1);
    unsigned char *old = ctx->splashdata;
    plugscaled_t *scaled = ctx->splashscaled;
    ctx->splashdata = data;
    ctx->splashwidth = data ? width : 0;
    ctx->splashheight = data ? height : 0;
    ctx->splashserial++;
    ctx->splashscaled = nullptr;
    if (old && old == ctx->splashreading) {
        ctx->splashretired = old;
        old = nullptr;
    }
    Plug_LockPlugin(ctx, 0);
    free(old);
    Plug_ScaledRelease(scaled);
}

void Plug_SplashFree(pluginctx_t *ctx)
{
    free(ctx->splashdata);
    ctx->splashdata = nullptr;
    ctx->splashwidth = 0;
    ctx->splashheight = 0;
    Plug_ScaledRelease(ctx->splashscaled);
    ctx->splashscaled = nullptr;
}

void LoadSplashImage(download_t *dl)
{
    auto *ctx = static_cast<pluginctx_t *>(dl->user);
    Plug_SplashInstall(ctx, nullptr, 0, 0);

    if (dl->picture && Sys_AtomicLoad(&dl->status) == DLS_COMPLETE) {
        // Decoded by the fetch helper: the picture is taken as it is.
        Plug_SplashInstall(ctx, dl->picture, dl->picturewidth, dl->pictureheight);
        dl->picture = nullptr;
        if (dl->file)
            Splash_CloseBody(dl);
    } else if (dl->file && Sys_AtomicLoad(&dl->status) != DLS_COMPLETE) {
        // A failed or cut-short body would show as a partial picture (JPEG
        // completes what is missing): only complete bodies are decoded. The
        // splash stays cleared, and the front end is told so.
        Splash_CloseBody(dl);
    } else if (dl->file) {
        int count = 0;
        unsigned char *body = Splash_ReadBody(dl, &count);
        if (!body)
            return;
        int width = 0, height = 0;
        unsigned char *picture = IMG_DecodeSplash(body, count, dl->url, &width, &height);
        free(body);
        if (!picture)
            return;
        Plug_SplashInstall(ctx, picture, width, height);
    }

    if (ctx->statuschanged)
        ctx->statuschanged(ctx->hostinstance);
}
