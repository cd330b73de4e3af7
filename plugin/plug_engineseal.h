// Whether the installed engine is the one this plug-in was built for,
// cheaply on every start: the verdict is remembered in a small seal file in
// the state folder, out of the engine's reach, holding the digest with the
// file's device, inode, size, modification and change times, and the file is
// hashed again only when any of them differ. Every check is made on the
// descriptor that is then executed.
#pragma once

#include <sys/stat.h>

// 1 when the opened engine fd, described by st (an fstat of that very
// descriptor), has the given hex digest: by the seal in the state folder
// statefd, or by hashing fd from its first byte, which renews the seal
// (statefd -1: hashed and never sealed). 0 when it does not, or cannot be
// read. path names the engine in messages.
int Plug_EngineHasDigest(int fd, const struct stat &st, int statefd, const char *hexdigest, const char *path);

// 1 when the seal in statefd says the engine described by st has the given
// hex digest; nothing is hashed.
int Plug_EngineSealedAs(const struct stat &st, int statefd, const char *hexdigest);

// Seals the engine described by st (taken after its last change) as having
// the given hex digest, in the state folder statefd.
void Plug_SealEngine(int statefd, const struct stat &st, const char *hexdigest);
// Removes the seal: it described an engine that is being replaced.
void Plug_DropSeal(int statefd);
