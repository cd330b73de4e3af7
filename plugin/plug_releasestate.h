// What this user has accepted of the publisher's releases, kept in the state
// folder out of the engine's reach: the last verified description (whose
// version is the highest ever accepted: nothing lower is taken again) and
// the release the installed engine was last found to be.
#pragma once

#include <cstdint>

#include "plugin/plug_releasedesc.h"

inline constexpr char plug_releasestatename[] = "engine.release";

struct plugreleasestate_t {
    int hasaccepted;
    plugrelease_t accepted;  // its url resolved
    int hasinstalled;
    uint64_t installedversion;
    char installedsha256[65];
    // The validators the description's server gave, for a conditional fetch.
    char etag[256];
    char lastmodified[256];
};

// Reads the state from the opened state folder; an empty state (0) when it
// is missing or not a state file of ours.
int Plug_ReadReleaseState(int statefd, plugreleasestate_t *state);
// Writes it whole (plug_statefile.cpp). 1 when in place.
int Plug_WriteReleaseState(int statefd, const plugreleasestate_t *state);
