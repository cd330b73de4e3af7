// The engine's command line, built from a context's properties.
#pragma once

#include "plugin/plug_context.h"

// Room the engine run gives the argument vector (it adds one null entry).
#define PLUG_MAX_ARGS 64

// Fills vector[0..n-1] with separately allocated texts and returns n, or 0
// when nothing can be run (no engine path, or memory ran out). No terminating
// null entry is written.
int Plug_GenCommandline(pluginctx_t *ctx, char **argv, int capacity);
// Appends the same command line, quoted where needed, to a terminated text.
int Plug_GenCommandlineString(pluginctx_t *ctx, char *buffer, int size);
// Releases the n entries of a vector from Plug_GenCommandline.
void Plug_FreeCommandline(char **argv, int n);

// A page text made harmless as one engine argument: a heap copy, "badarg"
// when it would begin an option or command. Rewrites the source in place.
char *cleanarg(char *text);
