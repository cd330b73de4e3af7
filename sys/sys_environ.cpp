#include "sys/sys_environ.h"

#include <dlfcn.h>

extern char **environ;

char **Sys_Environ(void)
{
    char **live = nullptr;
    // The main program and what it was linked with, in the order the
    // program's own references resolve; RTLD_DEFAULT would search from this
    // library's deep-bound scope instead.
    if (void *program = dlopen(nullptr, RTLD_NOW)) {
        auto **symbol = static_cast<char ***>(dlsym(program, "environ"));
        if (symbol)
            live = *symbol;
        dlclose(program);
    }
    return live ? live : environ;
}
