// The environment a child process is to inherit.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The process's live environment table. A plug-in loaded with RTLD_DEEPBIND
// binds its own reference to environ to the C library's copy, which stays
// null when the program holds a copy relocation of it (the program's copy is
// the one the C library keeps up to date); the program's own symbol, looked
// up through the main program's handle, is the live one. The linked
// reference is the fallback when that lookup finds nothing.
char **Sys_Environ(void);

#ifdef __cplusplus
}
#endif
