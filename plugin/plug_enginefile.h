// The stream an engine download writes its body into: the pending engine
// file itself, read back and hashed by a thread of its own a piece behind the
// writer, so no copy of the body is kept in memory, the digest is of what the
// file holds, and the completion step has only to wait for the last piece
// and compare.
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
// never through a link, open for reading too so that it can be read back;
// whatever had the name is removed first) and returns the stream that fills
// it, or null with the reason logged; path names the file in messages. The stream keeps a descriptor of the directory of its
// own, and its Close removes the file from that directory unless
// Plug_FinishEngineFile verified it first or Plug_KeepEngineFile kept it.
vfsstream_t *Plug_CreateEngineFile(int dirfd, const char *name, const char *path);

// Opens a pending engine kept from a download that broke off, to go on
// writing it at its end: it must be a regular file of ours alone with mode
// 0600 and one link, of 1 to maxbytes bytes, opened without following
// links. Null when there is none such (the reason logged unless missing).
vfsstream_t *Plug_ReopenEngineFile(int dirfd, const char *name, const char *path, int64_t maxbytes);
// The bytes the file held when it was reopened (0 for a fresh file).
int64_t Plug_EngineFileKept(vfsstream_t *file);
// Whether a write into the file has failed.
int Plug_EngineFileWriteFailed(vfsstream_t *file);
// Goes on after the kept bytes: the hash thread starts on them, read back
// from the file, while the rest of the body arrives.
void Plug_ContinueEngineFile(vfsstream_t *file);
// Starts over: empties the file and resets the hash (what the hash thread
// read of the old bytes is dropped). 0 when it cannot be emptied.
int Plug_RestartEngineFile(vfsstream_t *file);
// Keeps the unfinished file at Close, for a later download to resume,
// with text written (whole, mode 0600) as recordname beside it. 0 when the
// record cannot be written; the file is then removed at Close as usual.
int Plug_KeepEngineFile(vfsstream_t *file, const char *recordname, const char *text);

// The folder that holds the file (the stream's own descriptor of it).
int Plug_EngineFileFolder(vfsstream_t *file);

// Ends the writing: compares the bytes written with the body's length (-1
// when the server gave none), waits for the hash thread to reach the file's
// end (it stops once *keeprunning is cleared), and compares the file's length
// as read back with the bytes written and its SHA-256 with the hex digest;
// on a match gives the file mode 0500 and describes it in *verified, as
// stat'ed after that.
// Returns one of PLUG_ENGINE_*; the stream still has to be closed.
int Plug_FinishEngineFile(vfsstream_t *file, int64_t length, const char *hexdigest, const int *keeprunning,
                          struct stat *verified);
