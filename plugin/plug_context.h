// The plugin core's per-object context, its global state and the operation
// table a front end obtains with Plug_GetFuncs.
#pragma once

#include <cstdint>
#include <cwchar>

#include "plugin/plug_api.h"
#include "sys/sys_threads.h"

struct download_t;

enum {
    LAUNCH_NONE = 0,
    LAUNCH_STREAM = 1,
    LAUNCH_JOIN = 3,
    LAUNCH_MAP = 5,
};

// The version the core reports as "plugver" and compares "availver" against.
#define PLUG_VERSION 10500.0f

typedef struct pluginctx_s {
    unsigned int running;  // atomic: read by script and the front end while the context thread clears it
    // The count of verified background engine updates this run has shown
    // (context thread only, plug_release.cpp).
    unsigned int releaseseen;
    // The next run told of engine updates (plug_releasenotice.cpp's list,
    // under its lock).
    struct pluginctx_s *noticenext;
    float availver;
    char statusmessage[PLUG_TEXT_SIZE];
    // The window fields, under the context lock.
    plugtarget_t windowtarget;
    int windowx;
    int windowy;
    int windowwidth;
    int windowheight;
    char *manifesturl;
    char *game;
    char *curserver;
    void *hostinstance;
    int launchmode;
    char launchtarget[PLUG_TEXT_SIZE];
    char splashurl[PLUG_TEXT_SIZE];
    unsigned char *splashdata;
    int splashwidth;
    int splashheight;
    struct download_t *splashdl;
    sys_mutex_t *mutex;
    void *contextthread;
    unsigned int multiple;
    struct pluginctx_s *next;
    int (*begindownload)(void *hostinstance, void *notifydata, const char *url);
    void (*statuschanged)(void *hostinstance);
    int pipetoengine;    // atomic; changed and written to under the context lock
    int pipefromengine;
    int enginepid;

    // The stop handshake of a run (beyond the documented record). runcond is
    // created with the context lock at the first start; its own mutex guards
    // stopping and threadended and is a leaf lock: nothing else is taken
    // while it is held (docs/threads.md).
    condvar_t *runcond;
    unsigned int stopping;     // atomic: PLUG_STOP_NONE, PLUG_STOP_ASKED or PLUG_STOP_ABANDON
    unsigned int threadended;  // the context thread's last act, under runcond
    int wakefd;                // eventfd that wakes the context thread when a stop is asked or abandons; -1 when none

    // A start never waits for the thread of the run before it. A start that
    // finds that thread still ending records the new run in restartwanted,
    // and the thread begins it itself; a start that finds it ended hands its
    // handle to the new thread in predecessor, which joins it first thing.
    // Both are guarded by globalmutex.
    unsigned int restartwanted;
    void *predecessor;

    // The splash keeper (plug_splash.cpp), a thread that owns splashdl once
    // the first value of "splash" is set. splashcond's own lock, taken
    // alone, guards what the setter hands over: the value to fetch, a count
    // of values handed over, and the request to stop.
    void *splashkeeper;
    condvar_t *splashcond;
    char splashnext[PLUG_TEXT_SIZE];
    unsigned int splashwish;
    unsigned int splashquit;

    // The picture as a window shows it (plug_splash_load.cpp, plug_view.cpp),
    // all under the context's lock: splashserial counts the pictures
    // installed, splashscaled is the picture scaled for the window size last
    // asked for, splashreading the picture a view is scaling outside the
    // lock and splashretired that picture once replaced meanwhile (the view
    // releases it when done).
    unsigned int splashserial;
    struct plugscaled_s *splashscaled;
    unsigned char *splashreading;
    unsigned char *splashretired;

    // The engine settings kept for the next engine (plug_settings.cpp), under
    // the context lock.
    struct plugsettings_s *settings;

    // What a page hears of the runs (plug_runevents.cpp); atomics, written
    // by the context thread (and by a refused start) and read by the front
    // end on the browser's thread.
    unsigned int runsstarted;
    unsigned int runsended;
    unsigned int runsrefused;
    int runlastend;
    // A start refused while another page's engine held the place
    // (plug_refusal.cpp): refusednotice (atomic) is set while the window
    // says so, and nextrefused links the waiting contexts, under globalmutex.
    unsigned int refusednotice;
    struct pluginctx_s *nextrefused;
    // For the context thread alone: why the download phase of this run had
    // no engine (a PLUG_END_* reason), PLUG_END_NONE when it does not know.
    int runfailure;

    // The engine child beyond its pid (plug_process.cpp): a pidfd that tells
    // the read loop the engine itself exited, 0 when none; whether the
    // running engine is confined with everything holding (read by the
    // "confined" property); what of its confinement does not hold on this
    // kernel (the "confinement" property), under the context lock, empty
    // when no engine runs; and, for the context thread alone, the monotonic
    // time at which a stopped engine's grace runs out, 0 until the thread
    // has seen the stop.
    int enginepidfd;
    unsigned int engineconfined;  // atomic
    char engineconfinement[64];  // PLUG_CONFINEMENT_SIZE, checked where it is filled
    double stopdeadline;

    // The browser's proxy answer for the splash URL it was asked for
    // (plug_proxyanswer.cpp), under the context lock; empty when none.
    char splashproxyurl[PLUG_TEXT_SIZE];
    char splashproxy[PLUG_PROXY_ANSWER_SIZE];
} pluginctx_t;

enum {
    PLUG_STOP_NONE = 0,
    PLUG_STOP_ASKED = 1,    // a stop was asked for: no engine is started any more
    PLUG_STOP_ABANDON = 2,  // the stop's grace period ran out: the engine is terminated
};

typedef struct {
    pluginctx_t *(*CreateContext)(void *hostinstance, plugbrowserfuncs_t *funcs);
    void (*DestroyContext)(pluginctx_t *ctx);
    void (*LockPlugin)(pluginctx_t *ctx, int lock);
    int (*StartContext)(pluginctx_t *ctx);
    void (*StopContext)(pluginctx_t *ctx, int wait);
    int (*ChangeTarget)(pluginctx_t *ctx, plugtarget_t target, int left, int top, int width, int height);
    int (*FindProp)(pluginctx_t *ctx, const char *field);
    int (*SetString)(pluginctx_t *ctx, int field, const char *value);
    int (*GetString)(pluginctx_t *ctx, int field, const char **value);
    void (*GotString)(const char *value);
    int (*SetInteger)(pluginctx_t *ctx, int field, int value);
    int (*GetInteger)(pluginctx_t *ctx, int field, int *value);
    int (*SetFloat)(pluginctx_t *ctx, int field, float value);
    int (*GetFloat)(pluginctx_t *ctx, int field, float *value);
    int (*SetWString)(pluginctx_t *ctx, int field, const wchar_t *value);
} plugfuncs_t;

extern pluginctx_t *contextlist;
extern pluginctx_t *activecontext;
extern sys_mutex_t *globalmutex;
extern struct download_t *enginedownloadactive;
extern const plugfuncs_t exportedplugfuncs_1;

const plugfuncs_t *Plug_GetFuncs(int version);

pluginctx_t *Plug_CreateContext(void *hostinstance, plugbrowserfuncs_t *funcs);
void Plug_DestroyContext(pluginctx_t *ctx);
void Plug_LockPlugin(pluginctx_t *ctx, int lock);
int Plug_StartContext(pluginctx_t *ctx);
void Plug_StopContext(pluginctx_t *ctx, int wait);
// The engine's target and the geometry of its window; 1 when the target
// changed. While a run is under way the engine is told at once.
int Plug_ChangeTarget(pluginctx_t *ctx, plugtarget_t target, int left, int top, int width, int height);
int Plug_FindProp(pluginctx_t *ctx, const char *field);
int Plug_SetString(pluginctx_t *ctx, int field, const char *value);
int Plug_GetString(pluginctx_t *ctx, int field, const char **value);
void Plug_GotString(const char *value);
int Plug_SetInteger(pluginctx_t *ctx, int field, int value);
int Plug_GetInteger(pluginctx_t *ctx, int field, int *value);
int Plug_SetFloat(pluginctx_t *ctx, int field, float value);
int Plug_GetFloat(pluginctx_t *ctx, int field, float *value);
int Plug_SetWString(pluginctx_t *ctx, int field, const wchar_t *value);

// The one path by which commands reach the engine: formats one line and
// writes it to the engine's command pipe in a single write.
int Plug_ExecuteCommand(pluginctx_t *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends the stored window geometry and target as a "vid_recenter" command,
// the target as "0x" and its id in hex, or "(nil)" for none.
int Plug_SendWindow(pluginctx_t *ctx);
