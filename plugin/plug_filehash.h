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
