// The memory pipe: a first-in first-out byte queue behind the stream slots.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/vfs_stream.h"
#include "sys/sys_threads.h"

namespace {

// Consumed bytes at the front are reclaimed only once more than this many have
// piled up, so a reader taking small pieces does not shift the buffer each time.
constexpr int VFSPIPE_COMPACT_MIN = 8192;

// Offsets are 32-bit signed: the pipe never holds more than this.
constexpr int64_t VFSPIPE_MAX_BYTES = INT_MAX;

memorypipe_t *VFSPIPE_Of(vfsstream_t *file)
{
    return reinterpret_cast<memorypipe_t *>(file);
}

// Compaction reclaims the consumed front only once it is at least as large as
// the unread rest (and above VFSPIPE_COMPACT_MIN), so every move is paid for by
// as many consumed bytes and a pipe drained in small pieces stays linear.
bool VFSPIPE_CompactDue(const memorypipe_t *pipe)
{
    return pipe->readoffset > VFSPIPE_COMPACT_MIN &&
           pipe->readoffset >= pipe->writeoffset - pipe->readoffset;
}

// Moves the unread bytes to the start of the buffer. Called under the lock.
void VFSPIPE_Compact(memorypipe_t *pipe)
{
    int unread = pipe->writeoffset - pipe->readoffset;
    if (unread > 0)
        memmove(pipe->data, pipe->data + pipe->readoffset, static_cast<size_t>(unread));
    pipe->writeoffset = unread;
    pipe->readoffset = 0;
}

}  // namespace

vfsstream_t *VFSPIPE_Open(void)
{
    auto *pipe = static_cast<memorypipe_t *>(calloc(1, sizeof(memorypipe_t)));
    if (!pipe)
        return nullptr;
    pipe->lock = Sys_CreateMutex(SYS_LOCK_PIPE);
    if (!pipe->lock) {
        free(pipe);
        return nullptr;
    }
    pipe->funcs.ReadBytes = VFSPIPE_ReadBytes;
    pipe->funcs.WriteBytes = VFSPIPE_WriteBytes;
    pipe->funcs.Seek = nullptr;
    pipe->funcs.Tell = nullptr;
    pipe->funcs.GetLen = VFSPIPE_GetLen;
    pipe->funcs.Close = VFSPIPE_Close;
    pipe->funcs.Flush = nullptr;
    pipe->funcs.streamkind = 1;
    return &pipe->funcs;
}

// Takes all count bytes or none: a write the pipe cannot hold (past 2^31 - 1
// unread bytes, or memory that cannot be had) returns 0, which the writer
// sees as a write error.
int VFSPIPE_WriteBytes(vfsstream_t *file, const void *buffer, int bytestowrite)
{
    if (bytestowrite <= 0)
        return 0;
    memorypipe_t *pipe = VFSPIPE_Of(file);
    Sys_LockMutex(pipe->lock);
    int64_t unread = pipe->writeoffset - pipe->readoffset;
    if (unread + bytestowrite > VFSPIPE_MAX_BYTES) {
        Sys_UnlockMutex(pipe->lock);
        return 0;
    }
    // Room at the end is needed: reclaim the consumed front first when that is
    // due, and always when only the write offset would pass the limit.
    int64_t end = static_cast<int64_t>(pipe->writeoffset) + bytestowrite;
    if ((end > pipe->allocated && VFSPIPE_CompactDue(pipe)) || end > VFSPIPE_MAX_BYTES)
        VFSPIPE_Compact(pipe);

    int64_t needed = static_cast<int64_t>(pipe->writeoffset) + bytestowrite;
    if (needed > pipe->allocated) {
        // Twice the unread bytes, when that is more, keeps appends amortised.
        int64_t newsize = needed;
        if (2 * unread > newsize)
            newsize = 2 * unread < VFSPIPE_MAX_BYTES ? 2 * unread : VFSPIPE_MAX_BYTES;
        auto *data = static_cast<unsigned char *>(realloc(pipe->data, static_cast<size_t>(newsize)));
        if (!data) {
            Sys_UnlockMutex(pipe->lock);
            return 0;
        }
        pipe->data = data;
        pipe->allocated = static_cast<int>(newsize);
    }
    memcpy(pipe->data + pipe->writeoffset, buffer, static_cast<size_t>(bytestowrite));
    pipe->writeoffset += bytestowrite;
    Sys_UnlockMutex(pipe->lock);
    return bytestowrite;
}

int VFSPIPE_ReadBytes(vfsstream_t *file, void *buffer, int bytestoread)
{
    if (bytestoread <= 0)
        return 0;
    memorypipe_t *pipe = VFSPIPE_Of(file);
    Sys_LockMutex(pipe->lock);
    int n = pipe->writeoffset - pipe->readoffset;
    if (n > bytestoread)
        n = bytestoread;
    if (n > 0) {
        memcpy(buffer, pipe->data + pipe->readoffset, static_cast<size_t>(n));
        pipe->readoffset += n;
    }
    // A read compacts only when the move is small as well; a larger rest is
    // moved by the next write that needs the room, if one ever comes. A pipe
    // drained after its last write (as downloads are) thus moves almost nothing.
    if (VFSPIPE_CompactDue(pipe) && pipe->writeoffset - pipe->readoffset <= VFSPIPE_COMPACT_MIN)
        VFSPIPE_Compact(pipe);
    Sys_UnlockMutex(pipe->lock);
    return n;
}

// Takes the lock so that a reader on another thread never sees a torn pair of
// offsets; the answer is exact once the writer is done.
int64_t VFSPIPE_GetLen(vfsstream_t *file)
{
    memorypipe_t *pipe = VFSPIPE_Of(file);
    Sys_LockMutex(pipe->lock);
    int len = pipe->writeoffset - pipe->readoffset;
    Sys_UnlockMutex(pipe->lock);
    return len;
}

int VFSPIPE_Close(vfsstream_t *file)
{
    memorypipe_t *pipe = VFSPIPE_Of(file);
    free(pipe->data);
    Sys_DestroyMutex(pipe->lock);
    free(pipe);
    return 1;
}
