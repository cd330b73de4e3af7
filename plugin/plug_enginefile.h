// The stream an engine download writes its body into: the pending engine
// file itself, hashed as the bytes arrive, so no copy of the body is kept in
// memory and the completion step has only to compare.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "http/vfs_stream.h"

enum {
    PLUG_ENGINE_VERIFIED = 0,  // whole, the expected digest, now mode 0500
    PLUG_ENGINE_SHORT = 1,     // fewer bytes reached the file than the body had
    PLUG_ENGINE_REFUSED = 2,   // not the expected engine, or no valid digest to tell
    PLUG_ENGINE_IOFAILED = 3,  // the file could not be written or finished
};

// Creates the file afresh as name in the opened directory dirfd (mode 0600,
// never through a link; whatever had the name is removed first) and returns
// the stream that fills it, or null with the reason logged; path names the
// file in messages. The stream keeps a descriptor of the directory of its
// own, and its Close removes the file from that directory unless
// Plug_FinishEngineFile verified it first.
vfsstream_t *Plug_CreateEngineFile(int dirfd, const char *name, const char *path);

// Ends the writing: compares the bytes written with the body's length (-1
// when the server gave none) and their SHA-256 with the hex digest, and on a
// match gives the file mode 0500 and describes it in *verified. Returns one
// of PLUG_ENGINE_*; the stream still has to be closed.
int Plug_FinishEngineFile(vfsstream_t *file, int64_t length, const char *hexdigest, struct stat *verified);
