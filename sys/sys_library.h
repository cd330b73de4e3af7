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

// Opens "NAME.so", else NAME as given, and fills every row of funcs (which
// may be null); null, logged, when the library or a symbol is missing.
void *Sys_LoadLibrary(const char *name, libsymbol_t *funcs);
// The same for a full shared-object name ("libssl.so.3"), opened as given:
// no "NAME.so" is looked for first, which would cost a search of every
// library folder for a file that never exists.
void *Sys_LoadLibraryNamed(const char *soname, libsymbol_t *funcs);
void Sys_CloseLibrary(void *lib);

#ifdef __cplusplus
}
#endif
