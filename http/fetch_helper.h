// The one fetch helper process of the plug-in: started on the first
// download that needs it, kept while the plug-in is loaded, started again
// after it broke. Used by the download workers (fetch_client.cpp).
#pragma once

#include "http/fetch_proto.h"

struct fetchlink_t {
    int ctl;                // a copy of the helper's control socket, the caller's to close
    unsigned int generation;
    fetchhello_t hello;     // what the helper said of its confinement
};

// What a start needs, taken on the requester's thread.
struct fetchstart_t {
    const int *keeprunning;   // cleared: the start, or the wait for another's, is given up
    int mode;                 // PLUG_CONFINE_AUTO or PLUG_CONFINE_REQUIRE
    const char *environment;  // from Fetch_TakeEnvironment
};

// The running helper, started when none runs. 0 when none could be started
// (the reason logged) or *how->keeprunning was cleared meanwhile (given up
// within a tenth of a second).
int Fetch_Acquire(fetchlink_t *link, const fetchstart_t *how);
// What of envp the helper keeps, as "NAME=value" texts one after another
// and an empty one last (plain heap; null when memory is short).
char *Fetch_TakeEnvironment(char *const *envp);
// The helper of that generation answered garbage, hung or died: it is killed
// and its socket closed, so the next request starts another. Waits for
// nothing: a helper not yet reaped is reaped at a later call.
void Fetch_Broken(unsigned int generation, const char *why);
// The helper's program for this process: fetch_program, else kivfetch
// beside the object that holds this code. 0 when it cannot be said.
int Fetch_ProgramPath(char *path, int size);
