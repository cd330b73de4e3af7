// The lines the engine writes on its standard output.
#pragma once

#include "plugin/plug_context.h"

#define PLUG_LINE_SIZE 1024

// Bytes of an unfinished line, carried from one read to the next.
typedef struct {
    char data[PLUG_LINE_SIZE + 1];
    int pending;
} pluglinebuf_t;

// Acts on one complete line (without its "\n").
void Plug_HandleEngineLine(pluginctx_t *ctx, const char *line);
// Takes bytes as they were read, handles every line they complete and drops a
// line that outgrows the buffer.
void Plug_FeedEngineOutput(pluginctx_t *ctx, pluglinebuf_t *buf, const char *data, int len);
