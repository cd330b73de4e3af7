// Writing a small file of the state folder whole: the seal and the release
// state go through it, so a reader finds the old file or the new one, never
// a part of either.
#pragma once

#include <cstddef>

// Writes len bytes as name in the opened state folder statefd (mode 0600,
// never through a link): into name with ".new" appended, created afresh,
// then renamed over name. 1 when in place; 0 with nothing changed (the
// temporary file removed again).
int Plug_WriteStateFile(int statefd, const char *name, const char *text, size_t len);
// Reads the whole of name in statefd into buf (at most size - 1 bytes, NUL
// added) when it is a regular file of ours alone, not a link. The length, or
// -1 when missing, refused or longer.
long Plug_ReadStateFile(int statefd, const char *name, char *buf, size_t size);
