// Descriptor helpers shared by the engine pipes and the sockets.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// One write call that never raises SIGPIPE in the process: the signal is
// blocked in the calling thread around the write and a pending one is
// consumed, so a reader that has gone shows up as EPIPE only. The
// process-wide disposition, which belongs to the host, is left alone.
ssize_t Sys_WriteNoSigpipe(int fd, const void *data, size_t len);

// Writes all len bytes to fd, again after an interrupted or short write.
// 1 when all were written; 0 with errno set otherwise (ENOSPC for a write
// that took nothing).
int Sys_WriteAll(int fd, const void *data, size_t len);

// The descriptor moved above 0-2 (the engine child's standard streams) as a
// close-on-exec copy, the original closed; fd itself when it is above them
// already or negative, -1 when the copy fails.
int Sys_AboveStdio(int fd);

#ifdef __cplusplus
}
#endif
