// Run-time binding of shared libraries through tables of symbol names.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One row of a binding table: the function-pointer variable to fill and the
// exported name to look up. A table ends with a row whose name is null.
typedef struct {
    void **slot;
    const char *name;
} libsymbol_t;

void *Sys_LoadLibrary(const char *name, libsymbol_t *funcs);
void Sys_CloseLibrary(void *lib);

#ifdef __cplusplus
}
#endif
