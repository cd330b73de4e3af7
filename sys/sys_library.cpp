/*
 * Opens a shared library and fills a table of function pointers from it; a handle comes back only
 * when each row was found.
 */
#include "sys/sys_library.h"

#include <dlfcn.h>

#include "sys/con_log.h"
#include "sys/q_string.h"

void *Sys_LoadLibrary(const char *name, libsymbol_t *funcs)
{
    char soname[1024];
    Q_snprintfz(soname, sizeof(soname), "%s.so", name);
    void *lib = dlopen(soname, RTLD_LAZY);
    if (!lib)
        lib = dlopen(name, RTLD_LAZY);
    if (!lib) {
        const char *err = dlerror();
        Con_Printf("%s\n", err ? err : "dlopen failed");
        return nullptr;
    }
    if (!funcs)
        return lib;

    for (libsymbol_t *row = funcs; row->name; row++) {
        *row->slot = dlsym(lib, row->name);
        if (!*row->slot) {
            Con_Printf("Unable to find symbol \"%s\" in \"%s\"\n", row->name, name);
            // Slots filled by earlier rows keep their addresses, so none may be called after a
            // null result.
            Sys_CloseLibrary(lib);
            return nullptr;
        }
    }
    return lib;
}

void Sys_CloseLibrary(void *lib)
{
    if (lib)
        dlclose(lib);
}
