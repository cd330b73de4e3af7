// The per-instance NPP operations. Each is a thin trampoline: it checks the
// instance and its context, then calls the core.
#include <cstdlib>

#include "npapi/np_mode.h"
#include "npapi/np_proxyask.h"

plugbrowserfuncs_t npkiv_browserfuncs = {NPKIV_BeginDownload, NPKIV_StatusChanged};

NPError NPP_New(NPMIMEType /*type*/, NPP instance, uint16_t mode, int16_t argc, char *argn[], char *argv[],
                NPSavedData * /*saved*/) noexcept
{
    if (!instance || instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (mode != NP_EMBED && mode != NP_FULL)
        return NPERR_INVALID_PLUGIN_ERROR;

    auto *inst = static_cast<npkivinstance_t *>(calloc(1, sizeof(npkivinstance_t)));
    if (!inst)
        return NPERR_OUT_OF_MEMORY_ERROR;
    pluginctx_t *ctx = Plug_ApiCreate(instance, &npkiv_browserfuncs);
    if (!ctx) {
        free(inst);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    instance->pdata = ctx;
    inst->instance = instance;
    inst->ctx = ctx;
    inst->asynccall = NPKIV_HAS_BROWSERFUNC(pluginthreadasynccall);
    NPKIV_AddInstance(inst);
    inst->mode = NPKIV_ChooseMode(inst);
    // The downloads start on threads that may not ask the browser: it is
    // asked here, and for a splash as each value is set.
    char engineurl[PLUG_COMMAND_SIZE];
    if (Plug_ApiEngineUrl(engineurl, sizeof(engineurl)))
        NPKIV_AskProxy(instance, ctx, PLUG_URL_ENGINE, engineurl);

    // In the tag's order, so that of two attributes setting the launch mode
    // the later one wins; names the table lacks give -1, which is refused.
    if (argn && argv) {
        for (int i = 0; i < argc; i++) {
            if (!argn[i] || NPKIV_EventAttribute(inst, argn[i], argv[i]))
                continue;
            NPKIV_AskPropertyProxy(instance, ctx, argn[i], argv[i]);
            plugvalue_t value = {};
            value.type = PLUG_VALUE_STRING;
            value.text = argv[i];
            Plug_ApiSetProperty(ctx, argn[i], &value);
        }
    }
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData ** /*save*/) noexcept
{
    if (!instance || !instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto *ctx = static_cast<pluginctx_t *>(instance->pdata);
    npkivinstance_t *inst = NPKIV_FindInstance(instance);
    if (inst) {
        // The widget outlives the instance in most browsers; its handlers
        // must not be left pointing at a freed context.
        inst->mode->unhook(inst);
        // Gone from the list before the context's threads are stopped: a
        // status change they still report finds nothing to repaint, and a
        // repaint already queued for the main thread finds no instance.
        NPKIV_RemoveInstance(inst);
        NPKIV_DropEvents(inst);
    }
    Plug_ApiDestroy(ctx);
    instance->pdata = nullptr;
    free(inst);
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow *window) noexcept
{
    if (!instance || !instance->pdata || !window)
        return NPERR_NO_ERROR;
    auto *ctx = static_cast<pluginctx_t *>(instance->pdata);
    npkivinstance_t *inst = NPKIV_FindInstance(instance);
    if (!inst)
        return NPERR_NO_ERROR;
    plugtarget_t target = inst->mode->hook(inst, window);
    if (!target.xwindow)
        return NPERR_NO_ERROR;
    Plug_ApiChangeTarget(ctx, target, 0, 0, static_cast<int>(window->width), static_cast<int>(window->height));
    inst->mode->paint(inst);
    return NPERR_NO_ERROR;
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value) noexcept
{
    if (!value)
        return NPERR_INVALID_PARAM;
    if (variable != NPPVpluginScriptableNPObject) {
        // The rest differs by the mode NPP_New chose.
        npkivinstance_t *inst = instance ? NPKIV_FindInstance(instance) : nullptr;
        if (!inst)
            return NPERR_INVALID_PARAM;
        return inst->mode->getvalue(inst, variable, value);
    }
    if (!instance || !instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!NPKIV_HAS_BROWSERFUNC(createobject))
        return NPERR_GENERIC_ERROR;
    // A new object for every query; the browser owns it.
    NPObject *obj = browserfuncs->createobject(instance, const_cast<NPClass *>(&npscript_class));
    if (!obj)
        return NPERR_OUT_OF_MEMORY_ERROR;
    *static_cast<NPObject **>(value) = obj;
    return NPERR_NO_ERROR;
}

NPError NPP_SetValue(NPP /*instance*/, NPNVariable /*variable*/, void * /*value*/) noexcept
{
    return NPERR_INVALID_PARAM;
}

// Every stream the browser opens for an instance (the page's data, or a
// fetch asked for through NPKIV_BeginDownload) is accepted and discarded.
NPError NPP_NewStream(NPP /*instance*/, NPMIMEType /*type*/, NPStream * /*stream*/, NPBool /*seekable*/,
                      uint16_t * /*stype*/) noexcept
{
    return NPERR_NO_ERROR;
}

int32_t NPP_WriteReady(NPP /*instance*/, NPStream * /*stream*/) noexcept
{
    return 8192;
}

int32_t NPP_Write(NPP /*instance*/, NPStream * /*stream*/, int32_t /*offset*/, int32_t len,
                  void * /*buffer*/) noexcept
{
    return len;
}

NPError NPP_DestroyStream(NPP /*instance*/, NPStream * /*stream*/, NPReason /*reason*/) noexcept
{
    return NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP /*instance*/, NPStream * /*stream*/, const char * /*fname*/) noexcept {}

void NPP_Print(NPP /*instance*/, NPPrint * /*platformPrint*/) noexcept {}

void NPP_URLNotify(NPP /*instance*/, const char * /*url*/, NPReason /*reason*/, void * /*notifyData*/) noexcept {}

int16_t NPP_HandleEvent(NPP instance, void *event) noexcept
{
    if (!instance || !instance->pdata || !event)
        return 0;
    npkivinstance_t *inst = NPKIV_FindInstance(instance);
    if (!inst || !inst->mode->event)
        return 0;
    return inst->mode->event(inst, event);
}

// Asks the browser to fetch a URL for the core; main thread only.
int NPKIV_BeginDownload(void *hostinstance, void *notifydata, const char *url)
{
    if (!hostinstance || !url || !NPKIV_HAS_BROWSERFUNC(geturlnotify))
        return 0;
    return browserfuncs->geturlnotify(static_cast<NPP>(hostinstance), url, nullptr, notifydata) ==
           NPERR_NO_ERROR;
}
