// The splash picture's download. The "splash" property hands each new value
// to the context's splash keeper, a thread that owns the splash downloads:
// it closes the one the value replaces, drops the old picture and starts the
// download of the new value, with LoadSplashImage (the image module's splash
// loader) as its completion callback. Internal to the core.
#pragma once

#include "plugin/plug_context.h"

// From the "splash" setter, on the browser's thread, whatever locks it
// holds: hands splashurl to the keeper (started with the first value) and
// returns without waiting.
void Plug_SplashWanted(pluginctx_t *ctx);
// At destruction, with no lock held: stops the keeper, which closes the
// download it owns, and waits for it.
void Plug_SplashClose(pluginctx_t *ctx);
