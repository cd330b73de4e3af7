// Reading a small file of the state folder whole (the seal, the release
// state); they are written with Plug_WriteDurably (plugin/plug_durable.h).
#pragma once

#include <cstddef>

// Reads the whole of name in statefd into buf (at most size - 1 bytes, NUL
// added) when it is a regular file of ours alone, not a link. The length, or
// -1 when missing, refused or longer.
long Plug_ReadStateFile(int statefd, const char *name, char *buf, size_t size);
