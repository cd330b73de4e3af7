// What the front end's files share: the browser's table, the live instances,
// the scriptable object's class and the instance operations. Only the front
// end knows NPAPI; it reaches the core through plugin/plug_context.h.
#pragma once

#include <cstddef>

#include "npapi/np_funcs.h"
#include "plugin/plug_context.h"

// The browser's function table, stored by NP_Initialize.
extern NPNetscapeFuncs *browserfuncs;

// True when the browser's table is long enough to hold the entry and the
// entry is set: a browser built against an older interface hands out a
// shorter table, and nothing past its size may be read.
#define NPKIV_HAS_BROWSERFUNC(field)                                                                   \
    (browserfuncs != nullptr &&                                                                        \
     browserfuncs->size >= offsetof(NPNetscapeFuncs, field) + sizeof(browserfuncs->field) &&           \
     browserfuncs->field != nullptr)

// The front end's record of one live instance. pdata of the NPP holds the
// context itself; this record keeps what the window hook-up needs to undo it.
typedef struct npkivinstance_s {
    NPP instance;
    pluginctx_t *ctx;
    int xthost;                // the browser runs Xt: the Xt hook-up may be used
    struct _XDisplay *display;  // where the event handler was registered, or null
    unsigned long window;
    void *widget;
    struct npkivinstance_s *next;
} npkivinstance_t;

npkivinstance_t *NPKIV_FindInstance(NPP instance);
// True when a live instance owns the context (checked before acting on an
// event whose client data is a context).
int NPKIV_IsLiveContext(const pluginctx_t *ctx);

// The callbacks handed to every context.
extern plugbrowserfuncs_t npkiv_browserfuncs;
int NPKIV_BeginDownload(void *hostinstance, void *notifydata, const char *url);
void NPKIV_StatusChanged(void *hostinstance);

// The X hook-up (np_xwindow.cpp).
int x_initlibs(void);
void NPKIV_HookWindow(npkivinstance_t *inst, const NPWindow *window);
void NPKIV_UnhookWindow(npkivinstance_t *inst);

// The scriptable object (np_script.cpp).
typedef struct {
    NPObject header;  // _class and referenceCount
    pluginctx_t *context;
} scriptobject_t;

extern const NPClass npscript_class;

// The module entry points, the only symbols the shared object exports.
#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

NP_EXPORT(const char *) NP_GetMIMEDescription(void) noexcept;
NP_EXPORT(NPError) NP_GetValue(void *future, NPPVariable variable, void *value) noexcept;
NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) noexcept;
NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs *pfuncs) noexcept;
NP_EXPORT(NPError) NP_Shutdown(void) noexcept;

// The plug-in table's entries (np_instance.cpp).
NPError NPP_New(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char *argn[], char *argv[],
                NPSavedData *saved) noexcept;
NPError NPP_Destroy(NPP instance, NPSavedData **save) noexcept;
NPError NPP_SetWindow(NPP instance, NPWindow *window) noexcept;
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable, uint16_t *stype) noexcept;
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason) noexcept;
void NPP_StreamAsFile(NPP instance, NPStream *stream, const char *fname) noexcept;
int32_t NPP_WriteReady(NPP instance, NPStream *stream) noexcept;
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer) noexcept;
void NPP_Print(NPP instance, NPPrint *platformPrint) noexcept;
int16_t NPP_HandleEvent(NPP instance, void *event) noexcept;
void NPP_URLNotify(NPP instance, const char *url, NPReason reason, void *notifyData) noexcept;
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value) noexcept;
NPError NPP_SetValue(NPP instance, NPNVariable variable, void *value) noexcept;

// The size NP_GetEntryPoints needs and writes: the table up to setvalue.
#define NPKIV_PLUGINFUNCS_SIZE (offsetof(NPPluginFuncs, setvalue) + sizeof(NPP_SetValueProcPtr))
