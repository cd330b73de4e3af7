// A byte stream as a record of operation slots, and the memory pipe, the one
// stream kind: a first-in first-out byte queue one thread fills while another
// drains it.
#pragma once

#include <cstdint>

typedef struct vfsfile_s vfsstream_t;

struct vfsfile_s {
    int (*ReadBytes)(vfsstream_t *file, void *buffer, int bytestoread);
    int (*WriteBytes)(vfsstream_t *file, const void *buffer, int bytestowrite);
    int (*Seek)(vfsstream_t *file, uint64_t pos);  // unused by the memory pipe
    uint64_t (*Tell)(vfsstream_t *file);           // unused by the memory pipe
    int64_t (*GetLen)(vfsstream_t *file);
    int (*Close)(vfsstream_t *file);
    void (*Flush)(vfsstream_t *file);  // unused by the memory pipe
    int streamkind;
    // Optional, for a stream that is a file: a descriptor whose writes at
    // its current offset fill the stream (the fetch helper writes the body
    // through a copy of it), and the note of what was written that way (all
    // bytes so far; failed: a write failed). Null for the memory pipe.
    int (*Descriptor)(vfsstream_t *file);
    void (*WroteOutside)(vfsstream_t *file, int64_t written, int failed);
};

typedef struct {
    vfsstream_t funcs;
    unsigned char *data;
    int allocated;
    int writeoffset;
    int readoffset;
    struct sys_mutex_s *lock;  // sys/sys_threads.h
} memorypipe_t;

vfsstream_t *VFSPIPE_Open(void);
int VFSPIPE_ReadBytes(vfsstream_t *file, void *buffer, int bytestoread);
int VFSPIPE_WriteBytes(vfsstream_t *file, const void *buffer, int bytestowrite);
int64_t VFSPIPE_GetLen(vfsstream_t *file);
int VFSPIPE_Close(vfsstream_t *file);
