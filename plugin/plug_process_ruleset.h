// The Landlock ruleset a confined engine enters, built in the host and kept
// between starts while everything it was built from is unchanged.
#pragma once

// The running kernel's Landlock ABI version; 0 when it has none or Landlock
// is disabled (errno then says which: ENOSYS or EOPNOTSUPP).
int Plug_LandlockAbi(void);

// What of the engine's confinement a ruleset for a Landlock ABI version
// holds on this kernel: 1 when it does. Files: the rules at all; UNIX
// sockets: connecting only to the X and sound servers' sockets; TCP bind:
// no listening port; signals: only to the engine's own processes; truncate:
// no file shortened by path outside the allowed folders.
enum {
    PLUG_HOLDS_FILES,
    PLUG_HOLDS_UNIX_SOCKETS,
    PLUG_HOLDS_TCP_BIND,
    PLUG_HOLDS_SIGNALS,
    PLUG_HOLDS_TRUNCATE,
};
int Plug_RulesetHolds(int abi, unsigned int what);

// Sockets (or folders of sockets) beside the system's that the engine may
// connect to: the sound server's, which live in the user's runtime folder.
#define PLUG_RULESET_SOCKETS 3

// What one start's ruleset is made from.
typedef struct {
    int abi;                // from Plug_LandlockAbi, above 0
    int programfd;          // the engine file, opened
    int dirfd;              // the engine's folder (~/.kiv), opened
    int script;             // 1 for a "#!" engine: its interpreter and tools must run too
    const char *xauthority; // the X authority file the engine may read; null or empty for none
    // Paths of sockets, or of folders holding them, the engine may connect
    // to (and read, for a folder); each null or empty when unused.
    const char *sockets[PLUG_RULESET_SOCKETS];
} plugrulesetfor_t;

// A descriptor of the ruleset for these inputs, the caller's to close: a
// copy of the kept one when nothing it was built from has changed, else a
// new one, which is kept in its place. -1 with the reason in *why.
int Plug_TakeRuleset(const plugrulesetfor_t *in, const char **why);

// Closes the kept ruleset and the watch; the next start builds anew. For
// NP_Shutdown: closing the watch waits for the kernel to retire it (well
// under a millisecond as a rule, a few at worst).
void Plug_DropRuleset(void);

// A ruleset that handles every right of the ABI and allows nothing but
// reading the given paths (files, or folders with what lies below them),
// each where it exists: for the fetch helper, which needs no other file.
// TCP bind is handled with no rule, signals and abstract UNIX sockets are
// scoped to the domain (ABI 6). -1 with the reason in *why.
int Plug_ReadOnlyRuleset(int abi, const char *const *paths, int count, const char **why);

// Where the system's folders and files are looked for: "" (the root) but in
// tests, which point it at a folder of their own, set before the first start.
extern const char *plug_systemroot;
// 1: the folders above the system paths are watched between starts; tests
// set 0 to run as where no inotify watch can be had (every path is then
// looked at each start).
extern int plug_rulesetwatch;

// How many rulesets have been built (tests look for a start that built none).
unsigned int Plug_RulesetBuilds(void);
