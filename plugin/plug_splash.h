// The splash picture's download. The "splash" property hands each new value
// to the context's splash keeper, a thread that owns the splash downloads:
// it closes the one the value replaces, drops the old picture and starts the
// download of the new value, with LoadSplashImage as its completion
// callback. Internal to the core.
#pragma once

#include <cstdint>

#include "plugin/plug_context.h"

// A splash is one picture of at most a few megapixels: 8 MiB holds any
// sensible JPEG or PNG of one, and a page cannot make us buffer more. A
// longer announced body fails at the head, a longer one without a length
// (plain or chunked) as soon as it has passed the limit.
constexpr uint64_t PLUG_SPLASH_MAX_BYTES = 8ull * 1024 * 1024;

// From the "splash" setter, on the browser's thread, whatever locks it
// holds: hands splashurl to the keeper (started with the first value) and
// returns without waiting.
void Plug_SplashWanted(pluginctx_t *ctx);
// At destruction, with no lock held: stops the keeper, which closes the
// download it owns, and waits for it.
void Plug_SplashClose(pluginctx_t *ctx);

// A splash download's completion callback, on its worker thread: clears the
// picture, and when the download is complete decodes its body (the image
// module's IMG_DecodeSplash) and installs the result; a failed or cut-short
// download shows nothing. Tells the front end unless a complete body did not
// decode. Takes over and closes the body stream; on return file is null.
void LoadSplashImage(struct download_t *download);

// Makes data (plain heap, splashwidth x splashheight pixels as the context
// keeps them, or null for none) the context's picture, under its lock, and
// releases the old one (or leaves it to the view that is scaling it).
void Plug_SplashInstall(pluginctx_t *ctx, unsigned char *data, int width, int height);

// At destruction, when nothing reads the context any more: releases the
// picture and its scaled copy.
void Plug_SplashFree(pluginctx_t *ctx);
