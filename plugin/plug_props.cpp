// Property access by name and index. The property table arrives with the
// engine run; until then no name is known and every access is refused.
#include "plugin/plug_context.h"

int Plug_FindProp(pluginctx_t * /*ctx*/, const char * /*field*/)
{
    return -1;
}

int Plug_SetString(pluginctx_t * /*ctx*/, int /*field*/, const char * /*value*/)
{
    return 0;
}

int Plug_GetString(pluginctx_t * /*ctx*/, int /*field*/, const char **value)
{
    *value = nullptr;
    return 0;
}

int Plug_SetInteger(pluginctx_t * /*ctx*/, int /*field*/, int /*value*/)
{
    return 0;
}

int Plug_GetInteger(pluginctx_t * /*ctx*/, int /*field*/, int * /*value*/)
{
    return 0;
}

int Plug_SetFloat(pluginctx_t * /*ctx*/, int /*field*/, float /*value*/)
{
    return 0;
}

int Plug_GetFloat(pluginctx_t * /*ctx*/, int /*field*/, float * /*value*/)
{
    return 0;
}

int Plug_SetWString(pluginctx_t * /*ctx*/, int /*field*/, const wchar_t * /*value*/)
{
    return 0;
}
