// The helper confines itself, once its libraries are bound and before it
// reads a request.
#pragma once

#include "http/fetch_proto.h"

// No new privileges, Landlock (reading the trust store and the name
// service's configuration, nothing else), the system-call filter; hello
// says what holds. unconfined (test builds only) skips all three.
void Fetch_Confine(fetchhello_t *hello, bool unconfined);
