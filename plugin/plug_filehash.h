// Hashing a file through its descriptor, as it is on disk: the engine is
// judged by the bytes that will run, never by the bytes that arrived.
#pragma once

#include <cstdint>

#include "plugin/plug_sha256.h"

// Feeds the file's first length bytes (to its end when length < 0) into sha,
// read from offset 0 with pread in 1 MiB pieces, so the descriptor's own
// offset is left alone. Stops between two pieces once *keeprunning is
// cleared (null: never). Returns the bytes hashed (fewer at the file's end
// or on a stop), or -1 when a read failed.
int64_t Plug_HashDescriptor(int fd, int64_t length, sha256ctx_t *sha, const int *keeprunning);
// 1 when the whole file at fd, from offset 0 to its end, is size bytes long
// and has the given digest.
int Plug_DescriptorHasDigest(int fd, int64_t size, const uint8_t expected[SHA256_DIGEST_SIZE],
                             const int *keeprunning);

// A hash that follows a writer through a file: a thread of its own
// ("enginehash") reads back, with pread, the bytes the writer has written
// and hashes them, so that the digest is of what the file holds and is
// ready a piece or so after the last write.
struct plugfilehash_t;

enum {
    PLUG_FILEHASH_DONE = 0,     // hashed to the file's end
    PLUG_FILEHASH_STOPPED = 1,  // *keeprunning was cleared first
    PLUG_FILEHASH_FAILED = 2,   // a read failed (errno as it left it)
};

// The follower of the file at fd (which it neither owns nor closes); no
// thread runs until the first Plug_FileHashWritten. Null when out of memory.
plugfilehash_t *Plug_FileHashCreate(int fd);
// The writer's word that the file holds its bytes up to end: starts the
// thread at the first call, and wakes it when a whole piece is there.
void Plug_FileHashWritten(plugfilehash_t *hash, int64_t end);
// The file has been emptied: what was hashed is dropped and the hash
// starts over at offset 0 (a piece read before is never counted).
void Plug_FileHashRestart(plugfilehash_t *hash);
// No more writes: waits until the whole file, to its end as read back, is
// hashed, or *keeprunning (null: never) is cleared. On DONE gives the digest
// and the bytes that were read (more or fewer than written when the file
// grew or shrank). Runs the hash on the caller when no thread could be had.
int Plug_FileHashFinish(plugfilehash_t *hash, const int *keeprunning, uint8_t digest[SHA256_DIGEST_SIZE],
                        int64_t *hashed);
// Ends the thread at once (between two pieces, without finishing the file),
// joins it and frees the follower. The one place the thread is joined.
void Plug_FileHashClose(plugfilehash_t *hash);
