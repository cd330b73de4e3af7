// The helper's system-call filter: an allow-list (fetch_filter.cpp says
// what it allows and why).
#pragma once

// Installs the filter on the calling process (no new privileges must be set
// already); 1 when it is installed.
int Fetch_InstallFilter(void);
