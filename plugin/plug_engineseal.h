// Whether the installed engine is the one this plug-in was built for,
// cheaply on every start: the verdict is remembered in a small seal file
// beside the engine, holding the digest with the file's device, inode, size,
// modification and change times, and the file is hashed again only when any
// of them differ.
#pragma once

#include <sys/stat.h>

// 1 when the engine at path has the given hex digest, by its seal or by
// hashing it (which renews the seal); 0 when it does not or cannot be read.
int Plug_EngineHasDigest(const char *path, const char *sealpath, const char *hexdigest);

// Seals the engine at path, described by st (taken after its last change),
// as having the given hex digest.
void Plug_SealEngine(const char *sealpath, const struct stat &st, const char *hexdigest);
