// Promotion of a verified engine download: the pending engine moves from the
// state folder into the engine folder as the installed engine, sealed as it
// arrives when it is the file this process verified.
#pragma once

#include <sys/stat.h>

// On the download's worker, once the pending engine in the state folder
// statefd has been verified (st: the file as stat'ed after its digest, of
// the file as read back, matched and its mode changed): remembers it as the file this process verified. When the
// engine folder enginedirfd (-1: none) is on another mount, first copies it
// there into an unnamed file, verified again, that its promotion links into
// place; the copy stops early once *keeprunning is cleared. 0 when that copy
// could not be made (logged): the download has then failed.
bool Plug_NoteFreshEngine(int statefd, int enginedirfd, const struct stat &st, const char *hexdigest,
                          const int *keeprunning);
// Forgets the file noted and closes its copy: the plug-in is about to be
// unloaded.
void Plug_ForgetFreshEngine(void);

// Called under globalmutex by a lookup whose engine download has settled,
// with the state folder opened but not yet compared with the engine folder:
// that is done once a pending engine is found, and nothing is promoted from
// a state folder within the engine folder. A pending engine with mode 0500
// replaces the installed engine (the seal of the engine replaced is removed
// first); it is sealed when it is the file noted above. An unfinished one is
// removed, unless it was kept with its record to be resumed.
void Plug_PromotePending(int statefd, int enginedirfd, const char *hexdigest);
