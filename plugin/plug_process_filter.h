// The system-call filter a confined engine installs just before its program
// runs: what it refuses, by the kernel's Landlock ABI version, is said at the
// top of plug_process_filter.cpp.
#pragma once

#include <linux/filter.h>

enum {
    PLUG_FILTER_MAXCODE = 256, // a forward jump's 8-bit offset reaches every later instruction
    PLUG_FILTER_MAXPIDS = 8,
};

// A confined engine's system-call filter for the kernel's Landlock ABI
// version (0: no Landlock), made by the host before the start and
// finished by the child, which writes its own process id into it.
typedef struct {
    struct sock_filter code[PLUG_FILTER_MAXCODE];
    unsigned short len;                         // instructions in use
    unsigned char pidcount;                     // instructions that compare with the engine's pid
    unsigned char pidat[PLUG_FILTER_MAXPIDS];   // their places in code
    unsigned char negated[PLUG_FILTER_MAXPIDS]; // 1: that one compares with minus the pid
} plugfilter_t;

void Plug_MakeEngineFilter(plugfilter_t *f, int abi);

// The child's part, between its clone and its program: writes pid into the
// filter and fills *prog for seccomp. Plain stores only (no calls, no
// sanitizer hooks), as the child of a vfork-style clone requires.
void Plug_FinishEngineFilter(plugfilter_t *f, int pid, struct sock_fprog *prog);
