// The Landlock ruleset a confined engine enters, built in the host and kept
// between starts while everything it was built from is unchanged.
#pragma once

// The running kernel's Landlock ABI version; 0 when it has none or Landlock
// is disabled (errno then says which: ENOSYS or EOPNOTSUPP).
int Plug_LandlockAbi(void);

// What one start's ruleset is made from.
typedef struct {
    int abi;                // from Plug_LandlockAbi, above 0
    int programfd;          // the engine file, opened
    int dirfd;              // the engine's folder (~/.kiv), opened
    int script;             // 1 for a "#!" engine: its interpreter and tools must run too
    const char *xauthority; // the X authority file the engine may read; null or empty for none
    const char *runtime;    // the user's runtime folder (XDG_RUNTIME_DIR); null or empty for none
} plugrulesetfor_t;

// A descriptor of the ruleset for these inputs, the caller's to close: a
// copy of the kept one when nothing it was built from has changed, else a
// new one, which is kept in its place. -1 with the reason in *why.
int Plug_TakeRuleset(const plugrulesetfor_t *in, const char **why);

// Closes the kept ruleset and the watch; the next start builds anew. For
// NP_Shutdown: closing the watch waits for the kernel to retire it (well
// under a millisecond as a rule, a few at worst).
void Plug_DropRuleset(void);

// Where the system's folders and files are looked for: "" (the root) but in
// tests, which point it at a folder of their own, set before the first start.
extern const char *plug_systemroot;
// 1: the folders above the system paths are watched between starts; tests
// set 0 to run as where no inotify watch can be had (every path is then
// looked at each start).
extern int plug_rulesetwatch;

// How many rulesets have been built (tests look for a start that built none).
unsigned int Plug_RulesetBuilds(void);
