// The splash picture's download: the "splash" property starts it, and
// LoadSplashImage (the image module's splash loader) finishes it on the
// download's worker. Internal to the core.
#pragma once

#include "plugin/plug_context.h"

// The setter's part, with the context's lock held: the running download (if
// any) is set aside and a new one is due. Nothing waits here.
void Plug_SplashReplace(pluginctx_t *ctx);
// Whether Plug_SplashUpdate has work; read with the context's lock held.
int Plug_SplashDue(const pluginctx_t *ctx);
// The rest, run by Plug_LockPlugin as the last hold of the context's lock is
// let go (the lock is still held once on entry, and released here): closes
// the download set aside, drops the old picture, starts the download of
// splashurl and tells the front end.
void Plug_SplashUpdate(pluginctx_t *ctx);
// At destruction (no lock held): closes every splash download.
void Plug_SplashClose(pluginctx_t *ctx);
