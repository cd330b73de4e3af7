// Downloads through the fetch helper kivfetch: a separate, confined process
// that does the name lookups, HTTP, TLS and the picture decoding, so that no
// stranger's bytes are parsed in the browser's process. The download record
// and its API (http/download.h) stay as they are; DL_CreateThread hands a
// download to the helper when Fetch_Route says so.
#pragma once

#include "http/download.h"

// Where downloads go: FETCH_ROUTE_CONFINEMENT (the default) follows the
// confinement mode (off: in this process; auto and require: the helper),
// FETCH_ROUTE_LOCAL always runs them here (the helper itself does, and tests
// of the in-process client).
enum {
    FETCH_ROUTE_CONFINEMENT = 0,
    FETCH_ROUTE_LOCAL = 1,
};
extern int fetch_route;

// The helper's program; null (the default) for kivfetch in the folder of
// the shared object or program that holds this code. Tests name their own.
extern const char *fetch_program;
// Arguments the helper gets after its mode, for test builds of it (null
// ends the list); empty by default.
extern const char *fetch_extraargs[4];
// A request that hears nothing from the helper for this many seconds
// (the helper sends a sign of life every second) finds it hung: the helper
// is ended and the download fails. Tests shorten it.
extern double fetch_stallseconds;

enum {
    FETCH_GO_LOCAL = 0,   // run it in this process
    FETCH_GO_HELPER = 1,  // through the helper
    FETCH_GO_REFUSED = 2, // the mode requires confinement and the helper cannot give it
};
// How dl (with its stream) is to be fetched; logs a refusal and the choice
// of this process where the mode would have wanted the helper.
int Fetch_Route(const download_t *dl);

// The worker of a download through the helper (DL_CreateThread's thread).
int Fetch_Work(void *arg);

// Ends the helper (NP_Shutdown): its socket is closed, it is killed and
// reaped without waiting for it. The next download starts a new one.
void Fetch_Shutdown(void);

// The running helper's process id, 0 when none runs (for tests).
int Fetch_HelperPid(void);
// How many helpers have been started in this process (for tests).
unsigned int Fetch_HelperStarts(void);
