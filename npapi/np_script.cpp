// The scriptable object: page script reads and writes the core's properties
// by name, and the script events' handlers (np_events.cpp). It has no
// methods.
#include <cstdlib>
#include <cstring>

#include "npapi/np_front.h"
#include "npapi/np_proxyask.h"

static scriptobject_t *npscript_self(NPObject *obj)
{
    return reinterpret_cast<scriptobject_t *>(obj);
}

static NPObject *npscript_allocate(NPP instance, NPClass *aClass)
{
    auto *obj = static_cast<scriptobject_t *>(malloc(sizeof(scriptobject_t)));
    if (!obj)
        return nullptr;
    obj->header._class = aClass;
    obj->header.referenceCount = 1;
    npkivinstance_t *inst = instance ? NPKIV_FindInstance(instance) : nullptr;
    obj->serial = inst ? inst->serial : 0;
    return &obj->header;
}

static void npscript_deallocate(NPObject *obj)
{
    free(npscript_self(obj));
}

static void npscript_invalidate(NPObject *obj)
{
    npscript_self(obj)->serial = 0;
}

pluginctx_t *npscript_context(const scriptobject_t *obj)
{
    if (!obj->serial)
        return nullptr;
    npkivinstance_t *inst = NPKIV_FindInstanceBySerial(obj->serial);
    return inst ? inst->ctx : nullptr;
}

// The identifier's name as the browser spells it, asked before any core lock
// is taken (the browser is never called with one held); release it with
// npscript_freename. Null when the browser cannot say.
static NPUTF8 *npscript_name(NPIdentifier name)
{
    return NPKIV_HAS_BROWSERFUNC(utf8fromidentifier) ? browserfuncs->utf8fromidentifier(name) : nullptr;
}

static void npscript_freename(NPUTF8 *utf8)
{
    if (utf8 && NPKIV_HAS_BROWSERFUNC(memfree))
        browserfuncs->memfree(utf8);
}

// The page event utf8 names, or -1. A name that names no event may name a
// property of the core; an identifier that is not a string has no UTF-8
// name and matches nothing.
static int npscript_event(const NPUTF8 *utf8)
{
    return utf8 ? NPKIV_EventIndex(utf8) : -1;
}

static npkivinstance_t *npscript_instance(NPObject *obj)
{
    uint64_t serial = npscript_self(obj)->serial;
    return serial ? NPKIV_FindInstanceBySerial(serial) : nullptr;
}

static bool npscript_hasProperty(NPObject *obj, NPIdentifier name)
{
    NPUTF8 *utf8 = npscript_name(name);
    int event = npscript_event(utf8);
    bool answer = event >= 0 || (utf8 && Plug_ApiHasProperty(npscript_context(npscript_self(obj)), utf8));
    npscript_freename(utf8);
    return answer;
}

// A core text as a string variant whose characters belong to the browser.
static bool npscript_givestring(const char *text, NPVariant *result)
{
    size_t len = strlen(text);
    if (len == 0) {
        result->type = NPVariantType_String;
        result->value.stringValue.UTF8Characters = nullptr;
        result->value.stringValue.UTF8Length = 0;
        return true;
    }
    if (!NPKIV_HAS_BROWSERFUNC(memalloc) || len >= UINT32_MAX)
        return false;
    auto *chars = static_cast<NPUTF8 *>(browserfuncs->memalloc(static_cast<uint32_t>(len + 1)));
    if (!chars)
        return false;
    memcpy(chars, text, len + 1);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = chars;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(len);
    return true;
}

// A value read from the core as a variant whose characters belong to the
// browser.
static bool npscript_give(const plugvalue_t *value, NPVariant *result)
{
    switch (value->type) {
    case PLUG_VALUE_STRING:
        return npscript_givestring(value->text, result);
    case PLUG_VALUE_INTEGER:
        result->type = NPVariantType_Int32;
        result->value.intValue = value->integer;
        return true;
    case PLUG_VALUE_FLOAT:
        result->type = NPVariantType_Double;
        result->value.doubleValue = value->number;
        return true;
    default:
        return false;
    }
}

static bool npscript_getProperty(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    pluginctx_t *ctx = npscript_context(npscript_self(obj));
    if (!result)
        return false;
    NPUTF8 *utf8 = npscript_name(name);
    int event = npscript_event(utf8);
    plugvalue_t value;
    // The core looks the name up and reads it under its own lock.
    bool answer = utf8 && event < 0 && Plug_ApiGetProperty(ctx, utf8, &value) && npscript_give(&value, result);
    npscript_freename(utf8);
    if (event >= 0) {
        npkivinstance_t *inst = npscript_instance(obj);
        answer = inst && NPKIV_GetEvent(inst, event, result);
    }
    return answer;
}

// The string's UTF8Length bytes as a terminated text; a NUL inside ends it
// early. Null when the copy cannot be made.
static char *npscript_terminated(const NPString *str)
{
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(str->UTF8Length) + 1));
    if (!text)
        return nullptr;
    if (str->UTF8Length && str->UTF8Characters)
        memcpy(text, str->UTF8Characters, str->UTF8Length);
    text[str->UTF8Characters ? str->UTF8Length : 0] = 0;
    return text;
}

// The variant as a value for the core; false for kinds it takes none of,
// or when the text cannot be copied. *copy is the text to free after the
// write.
static bool npscript_take(const NPVariant *value, plugvalue_t *out, char **copy)
{
    *copy = nullptr;
    out->type = PLUG_VALUE_NONE;
    out->text = nullptr;
    switch (value->type) {
    case NPVariantType_String:
        *copy = npscript_terminated(&value->value.stringValue);
        if (!*copy)
            return false;
        out->type = PLUG_VALUE_STRING;
        out->text = *copy;
        return true;
    case NPVariantType_Int32:
        out->type = PLUG_VALUE_INTEGER;
        out->integer = value->value.intValue;
        return true;
    case NPVariantType_Bool:
        out->type = PLUG_VALUE_INTEGER;
        out->integer = value->value.boolValue ? 1 : 0;
        return true;
    case NPVariantType_Double:
        out->type = PLUG_VALUE_FLOAT;
        out->number = value->value.doubleValue;
        return true;
    default:
        return false;
    }
}

// A string written to a property that starts a download ("splash") has its
// proxies asked for first, before the write hands it over and outside the
// context lock, as the browser is called.
static void npscript_askproxy(NPObject *obj, pluginctx_t *ctx, const NPUTF8 *utf8, const NPVariant *value)
{
    npkivinstance_t *inst = npscript_instance(obj);
    if (!inst || !ctx || !utf8 || value->type != NPVariantType_String)
        return;
    char *text = npscript_terminated(&value->value.stringValue);
    if (text)
        NPKIV_AskPropertyProxy(inst->instance, ctx, utf8, text);
    free(text);
}

static bool npscript_setProperty(NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    pluginctx_t *ctx = npscript_context(npscript_self(obj));
    if (!value)
        return false;
    NPUTF8 *utf8 = npscript_name(name);
    npscript_askproxy(obj, ctx, utf8, value);
    int event = npscript_event(utf8);
    bool answer = false;
    if (utf8 && event < 0 && Plug_ApiHasProperty(ctx, utf8)) {
        // True for the four handled kinds whether or not the core took the
        // value, as a script cannot tell a refused write from an accepted
        // one. The core looks the name up and writes it under its own lock.
        plugvalue_t taken;
        char *copy;
        answer = npscript_take(value, &taken, &copy);
        if (answer)
            Plug_ApiSetProperty(ctx, utf8, &taken);
        free(copy);
    }
    npscript_freename(utf8);
    // No core lock is held here: letting go of the old handler may run the
    // browser's collector.
    if (event >= 0) {
        npkivinstance_t *inst = npscript_instance(obj);
        answer = inst && NPKIV_SetEvent(inst, event, value);
    }
    return answer;
}

static bool npscript_hasMethod(NPObject * /*obj*/, NPIdentifier /*name*/)
{
    return false;
}

static bool npscript_invoke(NPObject * /*obj*/, NPIdentifier /*name*/, const NPVariant * /*args*/,
                            uint32_t /*argCount*/, NPVariant * /*result*/)
{
    return false;
}

static bool npscript_invokeDefault(NPObject * /*obj*/, const NPVariant * /*args*/, uint32_t /*argCount*/,
                                   NPVariant * /*result*/)
{
    return false;
}

static bool npscript_removeProperty(NPObject * /*obj*/, NPIdentifier /*name*/)
{
    return false;
}

static bool npscript_enumerate(NPObject * /*obj*/, NPIdentifier ** /*value*/, uint32_t * /*count*/)
{
    return false;
}

static bool npscript_construct(NPObject * /*obj*/, const NPVariant * /*args*/, uint32_t /*argCount*/,
                               NPVariant * /*result*/)
{
    return false;
}

const NPClass npscript_class = {
    NP_CLASS_STRUCT_VERSION, npscript_allocate,    npscript_deallocate,    npscript_invalidate,
    npscript_hasMethod,      npscript_invoke,      npscript_invokeDefault, npscript_hasProperty,
    npscript_getProperty,    npscript_setProperty, npscript_removeProperty, npscript_enumerate,
    npscript_construct,
};
