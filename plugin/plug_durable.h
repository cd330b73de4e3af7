// Writing the plug-in's state files so that what a later start finds on disk
// is whole: either the new content, flushed, or what was there before.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Replaces the file name in the opened folder dirfd with the len bytes given,
// mode as given (0600 for state files): written under name + ".new" (never
// through a link), flushed (fsync), renamed over name, then the folder
// flushed, so that after a crash at any point the name holds either its old
// content or all of the new. 1 when the new content is on disk under name;
// 0 otherwise (errno set), with nothing left under the temporary name.
int Plug_WriteDurably(int dirfd, const char *name, const void *bytes, size_t len, mode_t mode);

// Flushes the opened folder's entries (fsync of the folder), after a rename,
// link or removal in it that must outlast a crash. 1 when flushed.
int Plug_SyncFolder(int dirfd);
