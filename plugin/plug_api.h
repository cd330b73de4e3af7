// The front end's whole view of the core: an opaque handle per instance and
// calls that take and return plain data. Nothing here points into the
// core's memory beyond a call: texts and pixels are copied into records or
// buffers the caller owns, and the core takes its own locks inside each
// call, so no front-end code runs while a core lock is held. The browser
// callbacks are called with no core lock held.
//
// The front end (npapi/) includes no other header of plugin/; the core's
// own headers include this one for the records they share with it.
#pragma once

#include <cstddef>
#include <cstdint>

// One instance's context; only the core knows what is inside.
typedef struct pluginctx_s pluginctx_t;

#define PLUG_TEXT_SIZE 256           // status texts, tokens and short texts
#define PLUG_COMMAND_SIZE 1024       // paths and engine commands
#define PLUG_PROXY_ANSWER_SIZE 1024  // a browser's proxy answer kept for a download

// What the core asks of the browser for an instance (hostinstance).
typedef struct {
    // Kept in the context; the core makes its downloads itself and does not
    // call it.
    int (*begindownload)(void *hostinstance, void *notifydata, const char *url);
    // Called on the context thread (and the splash loader's) when the status
    // or the splash changed, also at the end of a run, and on the caller's
    // thread when a property's write refuses a start, with no lock of the
    // core held.
    void (*statuschanged)(void *hostinstance);
} plugbrowserfuncs_t;

// What the engine is told to draw in: an X window, by its id (0: none).
typedef struct {
    unsigned long xwindow;
} plugtarget_t;

typedef struct {
    int x, y, width, height;
} plugrect_t;

// Which of the core's downloads a proxy answer is for.
typedef enum {
    PLUG_URL_ENGINE = 0,  // the engine program, one download for the whole process
    PLUG_URL_SPLASH = 1,  // the context's splash picture
} plugurlkind_t;

// Why a run ended.
enum {
    PLUG_END_NONE = 0,
    PLUG_END_STOPPED = 1,         // a stop was asked for
    PLUG_END_EXITED = 2,          // the engine ran and ended by itself
    PLUG_END_DOWNLOADFAILED = 3,  // no engine could be had
    PLUG_END_REFUSED = 4,         // the start was refused
    PLUG_END_NOTCONFINED = 5,     // the engine must be confined and cannot be
    PLUG_END_NOFOLDER = 6,        // no usable engine or state folder (no HOME, one that is not ours alone)
    PLUG_END_NOCHECKSUM = 7,      // no engine, and no digest built in to check a download with
    PLUG_END_UNSAFE = 8,          // the installed engine is not ours alone, and is not run
};

// How many runs started, ended and were refused, and why the last one
// ended: counters, so a front end that looks now and then sees every kind
// of change once.
typedef struct {
    unsigned int started;
    unsigned int ended;
    unsigned int refused;
    int lastend;  // PLUG_END_* of the last run that ended
} plugrunevents_t;

// "stopped", "engine exited", "download failed", "refused", "not confined",
// "no engine folder", "no checksum", "engine not safe" (or ""); a static
// text.
const char *Plug_RunEndText(int reason);

// Where the engine download a run waits for stands.
enum {
    PLUG_VIEWDL_NONE = 0,  // no download under way (none needed, ended, or failed)
    PLUG_VIEWDL_PENDING,
    PLUG_VIEWDL_RESOLVING,
    PLUG_VIEWDL_REQUESTING,
    PLUG_VIEWDL_RECEIVING,
};

// What a window shows while no engine draws there, as one snapshot.
typedef struct {
    int running;   // a run is under way
    int engine;    // an engine process runs: it draws in the window
    int download;  // PLUG_VIEWDL_*: the engine download this run waits for
    int64_t completed;
    int64_t totalsize;  // 0 or less while the size is not known
    int64_t rate;       // bytes a second over the last second or more; 0 while not known
    char status[PLUG_TEXT_SIZE];
    // Why this page's start was refused, while no run is under way; empty
    // when nothing.
    char notice[PLUG_TEXT_SIZE];
    // The splash fitted into the window: place, and place.width x
    // place.height pixels 0xRRGGBB, rows top first, in the buffer the caller
    // gave the read; null when there is none or it did not fit the buffer.
    plugrect_t splashplace;
    const uint32_t *splash;

    // The last sample of the download's progress that the rate is measured
    // from; the caller keeps them between reads of the same window.
    double sampletime;
    int64_t samplecompleted;
} plugapiview_t;

// A property's value. A write of a string reads text during the call only;
// a read of one copies it into buffer and points text there.
enum {
    PLUG_VALUE_NONE = 0,
    PLUG_VALUE_STRING,
    PLUG_VALUE_INTEGER,
    PLUG_VALUE_FLOAT,
};
#define PLUG_VALUE_TEXT_SIZE 1024  // an engine line's worth: the longest text a property gives

typedef struct {
    int type;  // PLUG_VALUE_*
    int integer;
    double number;
    const char *text;
    char buffer[PLUG_VALUE_TEXT_SIZE];
} plugvalue_t;

// Sets up the core's global state (its global lock); before any other call.
void Plug_ApiInit(void);
// Lets go of what the process keeps: the engine download and the engine's
// confinement rules; after the last context is destroyed.
void Plug_ApiShutdown(void);

// The engine program's URL into url (size bytes, terminated); 0 when it
// does not fit.
int Plug_ApiEngineUrl(char *url, size_t size);

pluginctx_t *Plug_ApiCreate(void *hostinstance, const plugbrowserfuncs_t *funcs);
// Stops the run, waiting for it, and frees the context.
void Plug_ApiDestroy(pluginctx_t *ctx);

// Starts a run; 0 when refused, in which case the engine of whatever page
// holds the place is asked to stop, so a second click starts this one.
int Plug_ApiStart(pluginctx_t *ctx);

// The engine's target and the geometry of its window; 1 when the target
// changed. While a run is under way the engine is told at once.
int Plug_ApiChangeTarget(pluginctx_t *ctx, plugtarget_t target, int left, int top, int width, int height);

// Properties by name, letter case ignored. The lookup and the access are
// made together under the context's lock. Has answers for the name alone
// (ctx may be null). Get tries a string, an integer, then a number, and is
// 0 when the property gives none or the context is null. Set answers 1 when
// the core took the value: an integer or number is converted for a property
// of another kind, and a text for one that is not a string.
int Plug_ApiHasProperty(pluginctx_t *ctx, const char *name);
int Plug_ApiGetProperty(pluginctx_t *ctx, const char *name, plugvalue_t *value);
int Plug_ApiSetProperty(pluginctx_t *ctx, const char *name, const plugvalue_t *value);

// The snapshot for a window of the given size, on the browser's thread.
// view holds the previous snapshot of the same window (zeroed before the
// first): the download's figures are read only when the core's global lock
// is free at once, and a busy lock leaves the previous figures. The splash
// is scaled once per picture and window size and kept in the core; its
// pixels are copied into pixels when they fit in pixelcount values (null
// and 0 copy nothing).
void Plug_ApiReadView(pluginctx_t *ctx, int windowwidth, int windowheight, plugapiview_t *view, uint32_t *pixels,
                      size_t pixelcount);
// The same at a given time in seconds (Sys_DoubleTime's clock).
void Plug_ApiReadViewAt(pluginctx_t *ctx, int windowwidth, int windowheight, double now, plugapiview_t *view,
                        uint32_t *pixels, size_t pixelcount);

// What a page hears of the runs: the counters, and the server the engine
// says it is on (empty when none), read under the context's lock.
typedef struct {
    plugrunevents_t runs;
    char server[PLUG_TEXT_SIZE];
} plugapiruns_t;
void Plug_ApiReadRuns(pluginctx_t *ctx, plugapiruns_t *out);

// The browser's proxy answer for url, for the next download of that kind
// whose URL is url; null or empty drops what was kept. Call it with no lock
// of the core held.
void Plug_ApiSetProxyAnswer(pluginctx_t *ctx, plugurlkind_t which, const char *url, const char *answer);
