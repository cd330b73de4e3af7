// The splash loader runs on the download's worker thread. It holds the
// context's lock only to clear the old picture and to install the new one;
// reading and decoding happen outside it, and the front end is told without
// any lock held.
#include "image/img_splash.h"

#include <climits>
#include <cstdlib>

#include "http/download.h"
#include "image/img_bytes.h"
#include "image/img_jpeg.h"
#include "image/img_png.h"
#include "plugin/plug_context.h"
#include "sys/sys_mem.h"

namespace {

void Splash_Clear(pluginctx_t *ctx)
{
    Plug_LockPlugin(ctx, 1);
    unsigned char *old = ctx->splashdata;
    ctx->splashdata = nullptr;
    ctx->splashwidth = 0;
    ctx->splashheight = 0;
    free(old);
    Plug_LockPlugin(ctx, 0);
}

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

// Decoded top-down RGBA rows to bottom-up blue, green, red; the fourth byte
// of each pixel is left as allocated.
void Splash_Convert(const unsigned char *rgba, int width, int height, unsigned char *out)
{
    for (int r = 0; r < height; r++) {
        const unsigned char *src = rgba + static_cast<int64_t>(height - 1 - r) * width * 4;
        unsigned char *dst = out + static_cast<int64_t>(r) * width * 4;
        for (int x = 0; x < width; x++, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
}

}  // namespace

void LoadSplashImage(download_t *dl)
{
    auto *ctx = static_cast<pluginctx_t *>(dl->user);
    Splash_Clear(ctx);

    if (dl->file) {
        int count = 0;
        unsigned char *body = Splash_ReadBody(dl, &count);
        if (!body)
            return;
        int width = 0, height = 0;
        unsigned char *rgba = ReadJPEGFile(body, count, &width, &height);
        if (!rgba)
            rgba = ReadPNGFile(body, count, &width, &height, dl->url);
        free(body);
        if (!rgba)
            return;

        // A picture that cannot be held leaves the splash cleared, like one
        // that does not decode.
        int size = IMG_BlockSize(width, height, 4);
        Plug_LockPlugin(ctx, 1);
        free(ctx->splashdata);
        ctx->splashdata = nullptr;
        auto *splash = size > 0 ? static_cast<unsigned char *>(malloc(static_cast<size_t>(size)))
                                : nullptr;
        if (!splash) {
            Plug_LockPlugin(ctx, 0);
            BZ_Free(rgba);
            return;
        }
        Splash_Convert(rgba, width, height, splash);
        ctx->splashdata = splash;
        ctx->splashwidth = width;
        ctx->splashheight = height;
        BZ_Free(rgba);
        Plug_LockPlugin(ctx, 0);
    }

    if (ctx->statuschanged)
        ctx->statuschanged(ctx->hostinstance);
}
