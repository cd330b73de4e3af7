// The lock checks behind sys/sys_threads.cpp's locks, conditions and joins.
// Only sys_threads.cpp calls these, and only where KIV_LOCK_CHECKS is set.
#pragma once

#include "sys/sys_threads.h"

// Before a lock that may wait: ends the process when the rank of mutex is
// not above every lock the thread holds, or when it is a plain lock the
// thread holds already. A recursive lock the thread holds may be taken again.
void Sys_LockCheckOrder(const sys_mutex_t *mutex, const char *caller);
// After a lock (or a try) succeeded: the thread holds mutex.
void Sys_LockCheckTaken(sys_mutex_t *mutex);
// Before an unlock: ends the process when the thread does not hold mutex.
void Sys_LockCheckReleased(sys_mutex_t *mutex, const char *caller);
// Before a destroy: ends the process when the thread holds mutex.
void Sys_LockCheckDestroyed(const sys_mutex_t *mutex);
// Before a wait for a thread or a peer: ends the process when the thread
// holds any lock. what says what it was about to do.
void Sys_LockCheckUnlocked(const char *caller, const char *what);
// Around a condition wait, which releases own and takes it again: before,
// ends the process unless own is the one lock the thread holds; the check
// then sees own as released until Sys_LockCheckWaitEnd.
void Sys_LockCheckWaitBegin(sys_mutex_t *own, const char *caller);
void Sys_LockCheckWaitEnd(sys_mutex_t *own);
// How many times the thread has taken a lock and not released it.
int Sys_LockCheckHeld(void);
