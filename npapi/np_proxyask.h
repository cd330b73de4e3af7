// Asking the browser which proxies a URL goes through, on the browser's
// thread, for the core's downloads that start later on threads of their own.
#pragma once

#include "npapi/np_front.h"
#include "plugin/plug_api.h"

// Asks the browser (NPN_GetValueForURL, NPNURLVProxy) for url and hands its
// answer to the core for the download of that kind; a browser without the
// call, an error or an empty answer hands none over, so that the environment
// decides. Main thread only, with no lock of the core held.
void NPKIV_AskProxy(NPP instance, pluginctx_t *ctx, plugurlkind_t which, const char *url);
// The same for the value of a property about to be written, from an
// attribute or page script: only "splash" (letter case ignored) is asked for.
void NPKIV_AskPropertyProxy(NPP instance, pluginctx_t *ctx, const char *name, const char *value);
