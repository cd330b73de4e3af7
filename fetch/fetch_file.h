// The stream a request's body is written to in the helper: the engine file's
// descriptor the plug-in sent, written at its current offset.
#pragma once

#include <cstdint>

#include "http/vfs_stream.h"

struct fetchcount_t {
    int64_t written;  // bytes written so far (atomic)
    int failed;       // 1 once a write failed (atomic)
};

// A stream over fd (which it closes) that counts into *count, which must
// outlive it, and calls onwrite(arg) after every write.
vfsstream_t *FetchFile_Open(int fd, fetchcount_t *count, void (*onwrite)(void *arg), void *arg);
