// One request in the helper, on a thread of its own.
#pragma once

#include <cstdint>

// Serves the request that arrives on sock (which it closes); 0 when no
// thread could be made for it.
int Fetch_ServeRequest(int sock, uint32_t id);
