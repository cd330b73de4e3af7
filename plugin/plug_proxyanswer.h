// The browser's proxy answers for the core's downloads: the front end asks
// the browser on its own thread and hands the answer over as plain data; the
// engine download and the splash keeper give it to their download.
#pragma once

#include "plugin/plug_context.h"

struct download_t;

// The browser's answer for url ("DIRECT", "PROXY host:port", several
// separated by ";"), for the next download of that kind whose URL is url.
// A null or empty answer drops what was kept, so that the environment
// decides. An answer too long to keep keeps its leading whole entries. Call
// it with no lock of the core held.
void Plug_SetProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, const char *url, const char *answer);

// The answer kept for a download of that kind of url into answer (size
// bytes, terminated); 0, and answer empty, when none is kept for that URL.
int Plug_ProxyAnswerFor(pluginctx_t *ctx, plugurlkind_t which, const char *url, char *answer, int size);

// Gives dl, not yet started, the answer kept for its URL (DL_SetProxies);
// without one dl keeps the environment's proxies. For a splash it takes the
// context lock (call it with no lock held); for the engine a leaf lock of
// its own (it may be called under globalmutex).
void Plug_ApplyProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, struct download_t *dl);
