// The core's side of the API's promise that no browser callback runs under
// a core lock: a property access through the API holds the context's lock,
// and what it sets off (a refused start) would notify under it.
#pragma once

#include "plugin/plug_api.h"

// 1 when this thread is inside a property access of the API on ctx: the
// notification is kept and made once the access has let go of the lock; 0
// when the caller is to notify now.
int Plug_ApiDeferNotify(pluginctx_t *ctx);
