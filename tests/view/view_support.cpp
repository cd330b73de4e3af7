#include "view_support.h"

#include <dirent.h>

#include <cstdlib>
#include <thread>

namespace kivtest {

std::set<pid_t> Tasks()
{
    // A sanitizer may start a helper thread of its own with the first thread
    // of the program: have it started before anything is counted.
    static bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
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
