// Property lookup and access by name and index, and the handlers.
//
// Locking: the setters run under the re-entrant per-context lock (the
// scriptable object may already hold it on the same thread). The getters are
// also called under it here, so a read of curserver or launchtarget never
// meets the context thread replacing them, whether or not the caller holds
// the lock already.
#include "plugin/plug_props.h"

#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kiv_config.h"
#include "plugin/plug_release.h"
#include "plugin/plug_run.h"
#include "plugin/plug_settings.h"
#include "plugin/plug_splash.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

bool Plug_HasAny(const char *value, const char *refused)
{
    return strpbrk(value, refused) != nullptr;
}

// What a page may not put in a console command: a variable expansion, a
// command separator, a line break, and also a double quote (it would end the
// quoted value early and make the rest of it words of their own) or any
// other control character (a carriage return ends a line for many consoles).
bool Plug_UnsafeForEngine(const char *value)
{
    for (const char *c = value; *c; c++) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 32 || byte == 127 || *c == '$' || *c == ';' || *c == '"')
            return true;
    }
    return false;
}

bool Plug_Running(pluginctx_t *ctx)
{
    return Sys_AtomicLoad(&ctx->running) != 0;
}

void Plug_SetLaunch(pluginctx_t *ctx, int mode, const char *value)
{
    ctx->launchmode = mode;
    Q_strncpyz(ctx->launchtarget, value, sizeof(ctx->launchtarget));
}

char *pscript_property_startserver_gets(pluginctx_t *ctx)
{
    return strdup(ctx->launchtarget);
}

void pscript_property_startserver_sets(pluginctx_t *ctx, const char *value)
{
    if (Plug_UnsafeForEngine(value))
        return;
    Plug_SetLaunch(ctx, LAUNCH_JOIN, value);
}

char *pscript_property_curserver_gets(pluginctx_t *ctx)
{
    if (!Plug_Running(ctx))
        return pscript_property_startserver_gets(ctx);
    return strdup(ctx->curserver ? ctx->curserver : "");
}

void pscript_property_curserver_sets(pluginctx_t *ctx, const char *value)
{
    if (Plug_UnsafeForEngine(value))
        return;
    if (Plug_Running(ctx))
        Plug_ExecuteCommand(ctx, "connect \"%s\"\n", value);
    else
        pscript_property_startserver_sets(ctx, value);
}

int pscript_property_running_getb(pluginctx_t *ctx)
{
    return Plug_Running(ctx) ? 1 : 0;
}

void pscript_property_running_setb(pluginctx_t *ctx, int value)
{
    if ((value != 0) == Plug_Running(ctx))
        return;
    if (value)
        Plug_StartContext(ctx);
    else
        Plug_StopContext(ctx, 0);
}

// What of the running engine's confinement does not hold on this kernel
// (read only): words such as "unix-sockets", "off" when confinement is off,
// empty when everything holds or no engine runs.
char *pscript_property_confinement_gets(pluginctx_t *ctx)
{
    return strdup(Plug_Running(ctx) ? ctx->engineconfinement : "");
}

// Whether the running engine was started confined, everything holding (read
// only).
int pscript_property_confined_getb(pluginctx_t *ctx)
{
    return Plug_Running(ctx) && Sys_AtomicLoad(&ctx->engineconfined) ? 1 : 0;
}

void pscript_property_datadownload_sets(pluginctx_t *ctx, const char *value)
{
    free(ctx->manifesturl);
    ctx->manifesturl = strdup(value);
}

void pscript_property_game_sets(pluginctx_t *ctx, const char *value)
{
    // Also no path or drive characters: the game names a directory.
    if (Plug_HasAny(value, "$;\n./\\:"))
        return;
    free(ctx->game);
    ctx->game = strdup(value);
}

void pscript_property_availver_setf(pluginctx_t *ctx, float value)
{
    ctx->availver = value;
    if (value <= PLUG_VERSION)  // false for a value that is not a number
        ctx->availver = 0;
}

float pscript_property_curver_getf(pluginctx_t *)
{
    return PLUG_VERSION;
}

// The installed engine's release version (read only), 0 when no verified
// description named it; a version past what the page's integer holds reads
// as the largest.
int pscript_property_engineversion_getb(pluginctx_t *)
{
    uint64_t version = Plug_ReleaseInstalledVersion();
    return version > INT_MAX ? INT_MAX : static_cast<int>(version);
}
float pscript_property_multi_getf(pluginctx_t *ctx)
{
    return ctx->multiple ? 1.0f : 0.0f;
}

void pscript_property_multi_setf(pluginctx_t *ctx, float value)
{
    ctx->multiple = (value < 0 || value > 0) ? 1 : 0;  // 0 for zero and NaN
}

// The download the value replaces is closed, and the new one started, by
// the splash keeper: here the context's lock may be held, which the old
// download's worker may be waiting for (plug_splash.cpp).
void pscript_property_splash_sets(pluginctx_t *ctx, const char *value)
{
    if (value != ctx->splashurl)
        Q_strncpyz(ctx->splashurl, value, sizeof(ctx->splashurl));
    Plug_SplashWanted(ctx);
}

void pscript_property_stream_sets(pluginctx_t *ctx, const char *value)
{
    if (Plug_UnsafeForEngine(value))
        return;
    Plug_SetLaunch(ctx, LAUNCH_STREAM, value);
    Plug_ExecuteCommand(ctx, "qtvplay \"%s\"\n", value);
}

void pscript_property_map_sets(pluginctx_t *ctx, const char *value)
{
    if (Plug_UnsafeForEngine(value))
        return;
    Plug_SetLaunch(ctx, LAUNCH_MAP, value);
    Plug_ExecuteCommand(ctx, "map \"%s\"\n", value);
}

char *pscript_property_build_gets(pluginctx_t *)
{
    return strdup("KIV " KIV_BUILD_STAMP);
}

bool Plug_ValidIndex(int field)
{
    return static_cast<unsigned int>(field) < PSCRIPT_PROPERTY_COUNT;
}

// Float to int, truncated toward zero; out-of-range values and NaN, which a
// plain conversion leaves undefined, become the nearest int and 0.
int Plug_FloatToInt(float value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0f)
        return INT_MAX;
    if (value <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(value);
}

// Text to float as strtod reads it, overflowing to infinity as IEEE would.
float Plug_TextToFloat(const char *value)
{
    double d = strtod(value, nullptr);
    if (d > FLT_MAX)
        return INFINITY;
    if (d < -FLT_MAX)
        return -INFINITY;
    return static_cast<float>(d);
}

}  // namespace

const pscript_property_t pscript_properties[PSCRIPT_PROPERTY_COUNT] = {
    {"", nullptr, pscript_property_curserver_gets, pscript_property_curserver_sets, nullptr, nullptr, nullptr, nullptr},
    {"server", nullptr, pscript_property_curserver_gets, pscript_property_curserver_sets, nullptr, nullptr, nullptr,
     nullptr},
    {"running", nullptr, nullptr, nullptr, pscript_property_running_getb, pscript_property_running_setb, nullptr,
     nullptr},
    {"startserver", nullptr, pscript_property_startserver_gets, pscript_property_startserver_sets, nullptr, nullptr,
     nullptr, nullptr},
    {"join", nullptr, nullptr, pscript_property_curserver_sets, nullptr, nullptr, nullptr, nullptr},
    {"playername", "name", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, "skin", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, "team", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, "topcolor", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, "bottomcolor", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, "password", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"mapsrc", "cl_download_mapsrc", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"fullscreen", "vid_fullscreen", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"datadownload", nullptr, nullptr, pscript_property_datadownload_sets, nullptr, nullptr, nullptr, nullptr},
    {"game", nullptr, nullptr, pscript_property_game_sets, nullptr, nullptr, nullptr, nullptr},
    {"availver", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pscript_property_availver_setf},
    {"plugver", nullptr, nullptr, nullptr, nullptr, nullptr, pscript_property_curver_getf, nullptr},
    {"multiple", nullptr, nullptr, nullptr, nullptr, nullptr, pscript_property_multi_getf,
     pscript_property_multi_setf},
    {"splash", nullptr, nullptr, pscript_property_splash_sets, nullptr, nullptr, nullptr, nullptr},
    {"stream", nullptr, nullptr, pscript_property_stream_sets, nullptr, nullptr, nullptr, nullptr},
    {"map", nullptr, nullptr, pscript_property_map_sets, nullptr, nullptr, nullptr, nullptr},
    {"build", nullptr, pscript_property_build_gets, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"confined", nullptr, nullptr, nullptr, pscript_property_confined_getb, nullptr, nullptr, nullptr},
    {"confinement", nullptr, pscript_property_confinement_gets, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"engineversion", nullptr, nullptr, nullptr, pscript_property_engineversion_getb, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int Plug_FindProp(pluginctx_t *, const char *field)
{
    if (!field)
        return -1;
    for (int i = 0;; i++) {
        const pscript_property_t &row = pscript_properties[i];
        const char *key = row.name ? row.name : row.cvar;
        if (!key)
            return -1;
        if (!strcasecmp(key, field))
            return i;
    }
}

namespace {

// Runs a handler under the re-entrant per-context lock. The lock is released
// only if it was taken: a write of "running" may be the first start, which
// creates the lock while the handler runs.
template <typename F>
void Plug_Locked(pluginctx_t *ctx, F handler)
{
    sys_mutex_t *mutex = ctx->mutex;
    if (mutex)
        Sys_LockMutex(mutex);
    handler();
    if (mutex)
        Sys_UnlockMutex(mutex);
}

// An engine variable's new value is kept for the engine's next start and,
// during a run, sent at once. Under the context lock, where engine creation
// sends the kept values: a value written while the engine is being created
// reaches it exactly once. A line too long for one command is refused.
template <typename... Args>
int Plug_SetEngineVariable(pluginctx_t *ctx, int field, const char *format, Args... args)
{
    int kept = 0;
    Plug_Locked(ctx, [&] {
        const char *line = Plug_KeepSetting(ctx, field, format, args...);
        kept = line != nullptr;
        if (line && Plug_Running(ctx))
            Plug_ExecuteCommand(ctx, "%s", line);
    });
    return kept;
}

}  // namespace

int Plug_GetString(pluginctx_t *ctx, int field, const char **value)
{
    if (!ctx || !Plug_ValidIndex(field) || !pscript_properties[field].gets)
        return 0;
    Plug_Locked(ctx, [&] { *value = pscript_properties[field].gets(ctx); });
    return 1;
}

int Plug_GetInteger(pluginctx_t *ctx, int field, int *value)
{
    if (!ctx || !Plug_ValidIndex(field) || !pscript_properties[field].getb)
        return 0;
    Plug_Locked(ctx, [&] { *value = pscript_properties[field].getb(ctx); });
    return 1;
}

int Plug_GetFloat(pluginctx_t *ctx, int field, float *value)
{
    if (!ctx || !Plug_ValidIndex(field) || !pscript_properties[field].getf)
        return 0;
    Plug_Locked(ctx, [&] { *value = pscript_properties[field].getf(ctx); });
    return 1;
}

// Each write tries the handler of its own type first, then the others it
// converts to, and the engine variable only when the row has no setter.
int Plug_SetString(pluginctx_t *ctx, int field, const char *value)
{
    if (!ctx || !Plug_ValidIndex(field) || !value)
        return 0;
    const pscript_property_t &row = pscript_properties[field];
    if (row.sets)
        Plug_Locked(ctx, [&] { row.sets(ctx, value); });
    else if (row.setb)
        Plug_Locked(ctx, [&] { row.setb(ctx, static_cast<int>(strtol(value, nullptr, 10))); });
    else if (row.setf)
        Plug_Locked(ctx, [&] { row.setf(ctx, Plug_TextToFloat(value)); });
    else if (row.cvar)
        return Plug_UnsafeForEngine(value) ? 0 : Plug_SetEngineVariable(ctx, field, "%s \"%s\"\n", row.cvar, value);
    else
        return 0;
    return 1;
}

int Plug_SetInteger(pluginctx_t *ctx, int field, int value)
{
    if (!ctx || !Plug_ValidIndex(field))
        return 0;
    const pscript_property_t &row = pscript_properties[field];
    if (row.setb)
        Plug_Locked(ctx, [&] { row.setb(ctx, value); });
    else if (row.setf)
        Plug_Locked(ctx, [&] { row.setf(ctx, static_cast<float>(value)); });
    else if (row.cvar)
        return Plug_SetEngineVariable(ctx, field, "%s \"%i\"\n", row.cvar, value);
    else
        return 0;
    return 1;
}

int Plug_SetFloat(pluginctx_t *ctx, int field, float value)
{
    if (!ctx || !Plug_ValidIndex(field))
        return 0;
    const pscript_property_t &row = pscript_properties[field];
    if (row.setf)
        Plug_Locked(ctx, [&] { row.setf(ctx, value); });
    else if (row.setb)
        Plug_Locked(ctx, [&] { row.setb(ctx, Plug_FloatToInt(value)); });
    else if (row.cvar)
        return Plug_SetEngineVariable(ctx, field, "%s \"%f\"\n", row.cvar, static_cast<double>(value));
    else
        return 0;
    return 1;
}

int Plug_SetWString(pluginctx_t *ctx, int field, const wchar_t *value)
{
    if (!value)
        return 0;
    // Converted in the current locale, cut to 1023 bytes (never inside a
    // character). A text the locale cannot express is refused rather than
    // passed on half converted.
    char converted[PLUG_COMMAND_SIZE];
    size_t len = wcstombs(converted, value, sizeof(converted) - 1);
    if (len == static_cast<size_t>(-1))
        return 0;
    converted[len] = 0;
    return Plug_SetString(ctx, field, converted);
}
