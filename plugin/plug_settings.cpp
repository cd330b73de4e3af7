// Kept engine settings. An engine variable (player name, team, colours and
// the like) reaches the engine only as a console line, and there is no
// engine to take one before a run: without a store, a value given as a tag
// attribute or written by script before the click would be lost. So every
// accepted write of an engine variable is kept here as the console line it
// makes, the last one per variable, and an engine that starts gets all of
// them right after its window line. A write during a run is sent at once by
// the caller and kept as well, so the next run starts with it too.
//
// Values are checked before they get here (a refused value is never kept),
// and the lines are bounded: one per row of the property table, each at most
// one engine command long.
#include "plugin/plug_settings.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_props.h"
#include "sys/q_string.h"

struct plugsettings_s {
    char *line[PSCRIPT_PROPERTY_COUNT];
};

const char *Plug_KeepSetting(pluginctx_t *ctx, int field, const char *fmt, ...)
{
    if (!ctx || static_cast<unsigned int>(field) >= PSCRIPT_PROPERTY_COUNT)
        return nullptr;
    char line[PLUG_COMMAND_SIZE];
    va_list args;
    va_start(args, fmt);
    int len = Q_vsnprintfz(line, sizeof(line), fmt, args);
    va_end(args);
    // What Plug_ExecuteCommand would drop: the line and its end must fit.
    if (len < 0 || len > PLUG_COMMAND_SIZE - 2)
        return nullptr;
    if (!ctx->settings) {
        ctx->settings = static_cast<plugsettings_s *>(calloc(1, sizeof(plugsettings_s)));
        if (!ctx->settings)
            return nullptr;
    }
    char *copy = strdup(line);
    if (!copy)
        return nullptr;
    free(ctx->settings->line[field]);
    ctx->settings->line[field] = copy;
    return copy;
}

void Plug_SendSettings(pluginctx_t *ctx)
{
    if (!ctx->settings)
        return;
    for (const char *line : ctx->settings->line)
        if (line)
            Plug_ExecuteCommand(ctx, "%s", line);
}

const char *Plug_KeptSetting(const pluginctx_t *ctx, int field)
{
    if (!ctx->settings || static_cast<unsigned int>(field) >= PSCRIPT_PROPERTY_COUNT)
        return nullptr;
    return ctx->settings->line[field];
}

void Plug_FreeSettings(pluginctx_t *ctx)
{
    if (!ctx->settings)
        return;
    for (char *line : ctx->settings->line)
        free(line);
    free(ctx->settings);
    ctx->settings = nullptr;
}
