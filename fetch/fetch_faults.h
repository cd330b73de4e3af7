// The test build's fault switch and planted probe (kivfetch_test); the
// installed helper has neither, and these calls do nothing there.
#pragma once

#include <cstdint>

enum {
    FETCH_FAULT_NONE = 0,
    FETCH_FAULT_DIE_BEFORE_HEAD,   // crashes as a head arrives
    FETCH_FAULT_DIE_MID_BODY,      // crashes once part of the body is written
    FETCH_FAULT_DIE_BEFORE_RESULT, // crashes with the body done, before the result
    FETCH_FAULT_NONSENSE,          // answers a head with a record that does not fit
    FETCH_FAULT_HANG,              // stops answering at the head, signs of life too
};

// Reads "--fault=NAME" and "--unconfined" from the arguments (test build
// only); whether confinement is to be skipped.
bool Fetch_TestArguments(int argc, char **argv);
int Fetch_Fault(void);
// Called by the body's writer after each write: the mid-body fault.
void Fetch_FaultAfterWrite(int64_t written);
// Crashes as an exploited parser would, when the fault is this one.
void Fetch_FaultAt(int fault);
// Whether signs of life are to stop (the hang).
bool Fetch_Hung(void);
// A marked request (its URL holds "kivfetch-probe"), test build only: runs
// the planted probe and writes its report into fd. 1 when it ran.
int Fetch_Probe(const char *url, int fd);
