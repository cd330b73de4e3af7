// Starting the engine child from an opened program file, in a session of its
// own, optionally confined before its program runs.
#pragma once

#include "plugin/plug_process_filter.h"

typedef struct {
    char *const *argv;  // null-terminated; entry 0 is what the program sees as its name
    char *const *envp;  // null-terminated
    int stdinfd;        // becomes the child's standard input
    int stdoutfd;       // becomes the child's standard output
    int programfd;      // the program, executed from this descriptor
    int keepprogramfd;  // 1 for a "#!" script: its interpreter reads it through /dev/fd
    int rulesetfd;      // Landlock ruleset the child enters; -1 for none
    plugfilter_t *filter;  // seccomp filter the child finishes and installs; null for none
} plugspawn_t;

// Creates the child. Returns 0 with *pid set when the program runs, or when
// it could not be executed (then *pid is -1, the child has been reaped and
// *execerror holds why). Any other result is the errno value of a child that
// could not be made at all.
int Plug_Spawn(const plugspawn_t *req, int *pid, int *execerror);
