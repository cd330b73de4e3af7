// kivengine: the reference engine program. See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "engine/engine_run.h"

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    kiveng::StartOptions options = kiveng::Eng_ParseArguments(args);
    if (options.self_check)
        return kiveng::Eng_SelfCheck();

    kiveng::Faults faults;
    std::string error;
    const char *faultlist = getenv("KIVENGINE_FAULT");
    if (faultlist && !kiveng::Eng_ParseFaults(faultlist, &faults, &error)) {
        fprintf(stderr, "kivengine: KIVENGINE_FAULT: %s\n", error.c_str());
        return 2;
    }
    if (faults.exit_now)
        return 0;
    if (faults.leave_child) {
        if (fork() == 0) {
            signal(SIGTERM, SIG_IGN);
            sleep(30);
            _exit(0);
        }
        return 0;
    }
    if (faults.crash_start)
        kiveng::Eng_Crash();
    if (faults.ignore_term)
        signal(SIGTERM, SIG_IGN);
    // A reader that went away shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    return kiveng::Eng_Run(options, faults);
}
