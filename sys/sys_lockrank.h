// The ranks of the plug-in's locks: one per kind of lock, from the outermost
// to the innermost. A thread takes a lock only when its rank is above the
// rank of every lock it holds, so no two threads can each wait for a lock
// the other holds. Where checks are built in (sys/sys_lockcheck.cpp) a lock
// taken out of order ends the process, naming both locks.
//
// A new lock is one line here, at the place its nesting asks for, and one
// row in the lock table of docs/threads.md under the same name (a test
// compares the two). The second field is the name the checks print.
#pragma once

#define SYS_LOCK_RANKS(X)                        \
    X(SYS_LOCK_CONTEXT, "context")               \
    X(SYS_LOCK_GLOBAL, "globalmutex")            \
    X(SYS_LOCK_RELEASE, "plug_releaselock")      \
    X(SYS_LOCK_RELEASESTATE, "plug_releasestatelock") \
    X(SYS_LOCK_EDBIND, "plug_edbindlock")        \
    X(SYS_LOCK_NOTICE, "plug_noticelock")        \
    X(SYS_LOCK_RUN, "runcond")                   \
    X(SYS_LOCK_SPLASH, "splashcond")             \
    X(SYS_LOCK_INSTANCES, "npkiv_instancelock")  \
    X(SYS_LOCK_PIPE, "memorypipe")               \
    X(SYS_LOCK_COOKIES, "com_resourcemutex")     \
    X(SYS_LOCK_PNG, "pnglock")                   \
    X(SYS_LOCK_JPEG, "jpeglock")                 \
    X(SYS_LOCK_XCONN, "xconn")                   \
    X(SYS_LOCK_RULESET, "plug_rulesetlock")      \
    X(SYS_LOCK_FRESH, "plug_freshlock")          \
    X(SYS_LOCK_REFUSAL, "refusalcond")           \
    X(SYS_LOCK_TLSBIND, "tlsbindlock")           \
    X(SYS_LOCK_TLSCTX, "tlsctxlock")             \
    X(SYS_LOCK_FILEHASH, "filehash")             \
    X(SYS_LOCK_ENGINE, "enginecond")             \
    X(SYS_LOCK_RESOLVER, "net_registry")         \
    X(SYS_LOCK_FETCH, "fetchcond")               \
    X(SYS_LOCK_FETCHSEND, "sendlock")            \
    X(SYS_LOCK_FETCHSPARE, "fetch_sparelock")    \
    X(SYS_LOCK_PROXY, "plug_proxylock")          \
    X(SYS_LOCK_LOG, "con_lock")

typedef enum {
#define SYS_LOCK_RANK_ENUM(id, name) id,
    SYS_LOCK_RANKS(SYS_LOCK_RANK_ENUM)
#undef SYS_LOCK_RANK_ENUM
    SYS_LOCK_RANK_COUNT
} sys_lockrank_t;
