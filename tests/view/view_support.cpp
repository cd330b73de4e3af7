#include "view_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "test_support.h"

namespace kivtest {

std::set<pid_t> Tasks()
{
    // A sanitizer may start a helper thread of its own with the first thread
    // of the program: have it started before anything is counted. The kernel
    // may still list a thread for a moment after join() returns (it wakes
    // the joiner before the task is gone), so the first count waits until
    // that thread's task has left.
    static bool started = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = gettid(); }).join();
        std::string task = "/proc/self/task/" + std::to_string(tid);
        return WaitFor([&task] { return access(task.c_str(), F_OK) != 0; });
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
