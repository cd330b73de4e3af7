#include "view_support.h"

#include <dirent.h>

#include <cstdlib>

#include "test_support.h"

namespace kivtest {

std::set<pid_t> Tasks()
{
    // A sanitizer's helper threads start with the program's first thread:
    // they are there before anything is counted.
    static bool started = SettleThreads();
    (void)started;
    std::set<pid_t> tasks;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *e = readdir(dir))
            if (atoi(e->d_name) > 0)
                tasks.insert(atoi(e->d_name));
        closedir(dir);
    }
    return tasks;
}

}  // namespace kivtest
