// Promotion of a verified engine download: the pending engine moves from the
// state folder into the engine folder as the installed engine, sealed as it
// arrives when it is the file this process verified.
#pragma once

#include <sys/stat.h>

// On the download's worker, once the pending engine in the state folder
// statefd has been verified (st: the file as stat'ed after its digest, of
// the file as read back, matched and its mode changed): keeps a descriptor
// of it as the engine this process verified, which starts execute until it
// is installed. 0 when it is no longer that file (logged): the download has
// then failed.
bool Plug_NoteFreshEngine(int statefd, const struct stat &st);
// A descriptor (close-on-exec, the caller's to close) of the engine noted
// above while it is not yet installed and sealed, else -1.
int Plug_FreshEngineProgram(void);
// On the download's worker, after the runs waiting for it were woken: moves
// the noted engine into the engine folder as the installed engine, in the
// order that makes its seal mean "this content is on disk": the file is
// flushed, renamed into place (across mounts: a flushed copy, verified
// again, linked in and renamed), the engine folder flushed, and only then
// the seal written (durably). The copy stops early once *keeprunning is
// cleared. Anything that fails removes the download (logged), to be fetched
// again. Does nothing when no engine is noted or another install has it.
void Plug_InstallFreshEngine(const char *hexdigest, const int *keeprunning);
// Forgets the engine noted: the plug-in is about to be unloaded.
void Plug_ForgetFreshEngine(void);

// Called under globalmutex by a lookup whose engine download has settled,
// with the state folder opened but not yet compared with the engine folder:
// that is done once a pending engine is found, and nothing is promoted from
// a state folder within the engine folder. Leaves a noted engine to its
// install. A pending engine with mode 0500 that this process did not verify
// (a browser died before installing it) is flushed and moved into place
// unsealed on one mount (the start hashes it), and removed across mounts.
// An unfinished one is removed, unless it was kept with its record to be
// resumed.
void Plug_PromotePending(int statefd, int enginedirfd, const char *hexdigest);
