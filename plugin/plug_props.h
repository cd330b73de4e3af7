// The property table shared by all contexts: what a page can set and read.
#pragma once

#include "plugin/plug_context.h"

typedef struct {
    const char *name;  // as scripts and tag attributes use it, or null
    const char *cvar;  // the engine variable it stands for, or null
    char *(*gets)(pluginctx_t *ctx);
    void (*sets)(pluginctx_t *ctx, const char *value);
    int (*getb)(pluginctx_t *ctx);
    void (*setb)(pluginctx_t *ctx, int value);
    float (*getf)(pluginctx_t *ctx);
    void (*setf)(pluginctx_t *ctx, float value);
} pscript_property_t;

#define PSCRIPT_PROPERTY_COUNT 26  // the last row ends the table

extern const pscript_property_t pscript_properties[PSCRIPT_PROPERTY_COUNT];
