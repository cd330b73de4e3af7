// Helpers of the view tests.
#pragma once

#include <sys/types.h>

#include <set>

namespace kivtest {

// The threads of this process (a sanitizer's helper thread counted from the
// first call on).
std::set<pid_t> Tasks();

}  // namespace kivtest
