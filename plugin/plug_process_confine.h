// Confinement of the engine child: a Landlock ruleset built in the host for
// each start, and a seccomp filter (plug_process_filter.h), both entered by
// the child just before its program runs.
#pragma once

enum {
    PLUG_CONFINE_OFF = 0,      // never confine
    PLUG_CONFINE_AUTO = 1,     // confine where the kernel can, else run as before and say why
    PLUG_CONFINE_REQUIRE = 2,  // an engine that cannot be confined is not started
};

// The mode, from the build setting KIV_ENGINE_CONFINEMENT; tests change it.
// The environment variable of the same name, read at each start, may choose
// another mode, except that it cannot loosen a build that requires it.
extern int plug_confinement;
// The mode of a start now: the build's, or the environment's choice. The
// fetch helper kivfetch follows the same mode.
int Plug_ConfinementMode(void);

// The longest list of what a start's confinement does not hold.
#define PLUG_CONFINEMENT_SIZE 64

typedef struct {
    int rulesetfd;  // the Landlock ruleset to enter; -1 when the engine runs without one
    int abi;        // the kernel's Landlock ABI version; 0 when it has none
    // 1 when the engine gets the system-call filter and the environment of
    // what a game needs (in every mode but off, where the kernel has
    // seccomp).
    int filtered;
    // What the engine's environment gains with a ruleset: TMPDIR pointed at
    // the private temporary folder the ruleset allows, as "TMPDIR=value"
    // (empty when unused).
    char tmpdir[1100];
    // What does not hold for this start, as words separated by spaces:
    // "files" (no Landlock), "unix-sockets" (no rule for path-named
    // sockets), "system-calls" (no seccomp), and the rights the filter would
    // stand in for, "tcp-listen", "signals", "truncate"; "off" when
    // confinement is off; empty when everything holds.
    char lacking[PLUG_CONFINEMENT_SIZE];
} plugconfine_t;

// Prepares one start's confinement for the program file and its engine
// directory (descriptors opened by the caller; script is 1 for a "#!"
// program, whose interpreter and tools must run too). Returns 1 when the
// engine may start: with a ruleset when c->rulesetfd >= 0, with the filter
// and the engine's environment when c->filtered; 0 when the mode requires
// confinement and the kernel has no Landlock to give it. Logs the outcome.
int Plug_PrepareConfinement(plugconfine_t *c, int programfd, int dirfd, const char *dirpath, int script);
void Plug_ReleaseConfinement(plugconfine_t *c);

// A copy of envp with only what the engine keeps when c->filtered, and
// TMPDIR set when c->tmpdir is (a heap array of the same texts; free it with
// free()); null when memory ran out.
char **Plug_ConfinedEnvironment(const plugconfine_t *c, char *const *envp);
