#include "sys/sys_library.h"

#include <dlfcn.h>

#include "sys/con_log.h"
#include "sys/q_string.h"

namespace {

// Fills every row of funcs from lib, or closes lib and returns null at the
// first symbol missing (name is the library as the caller gave it).
void *Sys_BindRows(void *lib, const char *name, libsymbol_t *funcs)
{
    if (!funcs)
        return lib;
    for (libsymbol_t *row = funcs; row->name; row++) {
        *row->slot = dlsym(lib, row->name);
        if (!*row->slot) {
            Con_Printf("Unable to find symbol \"%s\" in \"%s\"\n", row->name, name);
            Sys_CloseLibrary(lib);
            return nullptr;
        }
    }
    return lib;
}

void *Sys_Opened(void *lib, const char *name, libsymbol_t *funcs)
{
    if (!lib) {
        const char *err = dlerror();
        Con_Printf("%s\n", err ? err : "dlopen failed");
        return nullptr;
    }
    return Sys_BindRows(lib, name, funcs);
}

}  // namespace

void *Sys_LoadLibrary(const char *name, libsymbol_t *funcs)
{
    char soname[1024];
    Q_snprintfz(soname, sizeof(soname), "%s.so", name);
    void *lib = dlopen(soname, RTLD_LAZY);
    if (!lib)
        lib = dlopen(name, RTLD_LAZY);
    return Sys_Opened(lib, name, funcs);
}

void *Sys_LoadLibraryNamed(const char *soname, libsymbol_t *funcs)
{
    return Sys_Opened(dlopen(soname, RTLD_LAZY), soname, funcs);
}

void Sys_CloseLibrary(void *lib)
{
    if (lib)
        dlclose(lib);
}
