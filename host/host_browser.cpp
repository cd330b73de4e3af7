// The browser functions our host offers a plug-in. It answers as the browser
// family of its mode does: a Gecko-family GTK2 build for a windowed plug-in
// that does not ask for XEmbed (toolkit GTK2, the X display, XEmbed not
// offered); a GTK3 build (XEmbed offered); QtWebKit (toolkit 0, XEmbed
// claimed, windowless plug-ins offered, the browser's top-level and the
// plug-in's element for page script).
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_runtime.h"

namespace kivhost {
namespace {

// The type written through value depends on the variable, so each case casts the pointer for
// itself. A null value is refused before anything is traced, and a variable without a case fails
// with the plug-in's memory untouched. npp may match no instance: just the element and window
// cases need one.
NPError GetValue(NPP npp, NPNVariable variable, void *value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    HostInstance *inst = Host_InstanceOf(npp);
    Host_Trace("NPN_GetValue(%d)", static_cast<int>(variable));
    switch (variable) {
    case NPNVxDisplay:
        *static_cast<Display **>(value) = host.display;
        return NPERR_NO_ERROR;
    case NPNVxtAppContext:
        if (host.mode == HostMode::QtWebKit)
            return NPERR_GENERIC_ERROR;
        *static_cast<XtAppContext *>(value) = host.app;
        return NPERR_NO_ERROR;
    // Both GTK modes answer NPNVGtk2, the GTK3 one included; the two differ in the XEmbed answer
    // below.
    case NPNVToolkit:
        *static_cast<NPNToolkitType *>(value) = host.mode == HostMode::QtWebKit ? static_cast<NPNToolkitType>(0)
                                                                               : NPNVGtk2;
        return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool *>(value) = host.mode != HostMode::Gtk2;
        return NPERR_NO_ERROR;
    case NPNVSupportsWindowless:
        *static_cast<NPBool *>(value) = host.mode == HostMode::QtWebKit;
        return NPERR_NO_ERROR;
    case NPNVPluginElementNPObject:
        if (host.mode != HostMode::QtWebKit || !inst)
            return NPERR_GENERIC_ERROR;
        *static_cast<NPObject **>(value) = Qt_ElementObject(inst);
        // The pointer is stored before it is tested, so when there is no element object the
        // plug-in gets an error and a null in its variable.
        return *static_cast<NPObject **>(value) ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    case NPNVjavascriptEnabledBool:
        *static_cast<NPBool *>(value) = 1;
        return NPERR_NO_ERROR;
    case NPNVisOfflineBool:
    case NPNVprivateModeBool:
        *static_cast<NPBool *>(value) = 0;
        return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
        *static_cast<NPObject **>(value) = Runtime_WindowObject();
        return NPERR_NO_ERROR;
    case NPNVnetscapeWindow:
        // gtkwindow is set by Gtk3_CreateSocket and cleared by Gtk3_Destroy. Without it, even the
        // GTK3 mode falls through to the Xt shell below, and an instance with neither gets an
        // error.
        if (host.mode == HostMode::Gtk3 && inst && inst->gtkwindow) {
            *static_cast<Window *>(value) = inst->window;
            return NPERR_NO_ERROR;
        }
        if (!inst || !inst->shell)
            return NPERR_GENERIC_ERROR;
        *static_cast<Window *>(value) = XtWindow(inst->shell);
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

// The host's page script is its command language; in the QtWebKit mode a
// page also answers what it is asked of the window's size.
bool Evaluate(NPP, NPObject *, NPString *script, NPVariant *result)
{
    // Outside the QtWebKit mode the && stops before Qt_Evaluate, so the script is not run and
    // result is left as the caller passed it.
    return host.mode == HostMode::QtWebKit && Qt_Evaluate(script, result);
}

NPError SetValue(NPP npp, NPPVariable variable, void *value)
{
    Host_Trace("NPN_SetValue(%d)", static_cast<int>(variable));
    HostInstance *inst = Host_InstanceOf(npp);
    if (host.mode == HostMode::QtWebKit && inst && variable == NPPVpluginWindowBool) {
        // NPAPI passes this boolean in the pointer itself, so value is not dereferenced: null
        // means false, "not windowed", and makes the instance windowless.
        inst->windowless = value == nullptr;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

// Differs from GetURL in passing true and the plug-in's notifydata on to Streams_Request. A
// destroyed instance stays in host.instances and is still found by Host_InstanceOf, so its
// destroyed flag has to be tested as well as the null.
NPError GetURLNotify(NPP npp, const char *url, const char *target, void *notifydata)
{
    HostInstance *inst = Host_InstanceOf(npp);
    if (!inst || inst->destroyed)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_URL;
    return Streams_Request(inst, url, target, true, notifydata);
}

NPError GetURL(NPP npp, const char *url, const char *target)
{
    HostInstance *inst = Host_InstanceOf(npp);
    if (!inst || inst->destroyed)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_URL;
    return Streams_Request(inst, url, target, false, nullptr);
}

// Posting and plug-in-made streams are not offered.
NPError PostURL(NPP, const char *, const char *, uint32_t, const char *, NPBool)
{
    return NPERR_GENERIC_ERROR;
}

NPError PostURLNotify(NPP, const char *, const char *, uint32_t, const char *, NPBool, void *)
{
    return NPERR_GENERIC_ERROR;
}

NPError RequestRead(NPStream *, NPByteRange *)
{
    return NPERR_STREAM_NOT_SEEKABLE;
}

NPError NewStream(NPP, NPMIMEType, const char *, NPStream **)
{
    return NPERR_GENERIC_ERROR;
}

int32_t Write(NPP, NPStream *, int32_t, void *)
{
    // A negative count is how NPP code learns that a write failed; 0 would mean that nothing was
    // taken yet.
    return -1;
}

NPError DestroyStream(NPP, NPStream *, NPReason)
{
    return NPERR_NO_ERROR;
}

void ShowStatus(NPP npp, const char *message)
{
    HostInstance *inst = Host_InstanceOf(npp);
    // An npp that matches no instance is logged with index -1, and a null message as empty text,
    // since %s must not be given a null.
    Host_Log("status [%d]: %s", inst ? inst->index : -1, message ? message : "");
}

const char *UserAgent(NPP)
{
    return "Mozilla/5.0 (X11; Linux x86_64) kivhost/1.0";
}

void ReloadPlugins(NPBool) {}

void *GetJavaEnv()
{
    return nullptr;
}

void *GetJavaPeer(NPP)
{
    return nullptr;
}

// The rectangle is ignored and the whole instance is marked dirty. The GTK modes leave the flag
// alone, as their plug-ins are not offered windowless drawing.
void InvalidateRect(NPP npp, NPRect *)
{
    HostInstance *inst = Host_InstanceOf(npp);
    if (inst && host.mode == HostMode::QtWebKit)
        inst->dirty = true;
}

void InvalidateRegion(NPP, void *) {}

void ForceRedraw(NPP) {}

// The proxies for a URL, in the browser's form, in memory NPN_MemFree
// releases; the cookie query and a host given no answer are refused.
NPError GetValueForURL(NPP npp, NPNURLVariable variable, const char *url, char **value, uint32_t *len)
{
    Host_Trace("NPN_GetValueForURL(%d, %s)", static_cast<int>(variable), url ? url : "");
    if (!url || !value || !len)
        return NPERR_INVALID_PARAM;
    if (!Host_InstanceOf(npp))
        return NPERR_INVALID_INSTANCE_ERROR;
    if (variable != NPNURLVProxy || !host.hasproxyanswer)
        return NPERR_GENERIC_ERROR;
    size_t size = host.proxyanswer.size();
    auto *copy = static_cast<char *>(host.bfuncs.memalloc(static_cast<uint32_t>(size + 1)));
    if (!copy)
        return NPERR_OUT_OF_MEMORY_ERROR;
    memcpy(copy, host.proxyanswer.c_str(), size + 1);
    *value = copy;
    *len = static_cast<uint32_t>(size);
    return NPERR_NO_ERROR;
}

void PushPopupsEnabledState(NPP, NPBool) {}

void PopPopupsEnabledState(NPP) {}

}  // namespace

void Browser_FillFuncs(NPNetscapeFuncs *f)
{
    memset(f, 0, sizeof(*f));
    f->size = sizeof(NPNetscapeFuncs);
    f->version = 27;  // the interface level whose table ends with setcurrentasyncsurface
    f->geturl = GetURL;
    f->posturl = PostURL;
    f->requestread = RequestRead;
    f->newstream = NewStream;
    f->write = Write;
    f->destroystream = DestroyStream;
    f->status = ShowStatus;
    f->uagent = UserAgent;
    f->reloadplugins = ReloadPlugins;
    f->getJavaEnv = GetJavaEnv;
    f->getJavaPeer = GetJavaPeer;
    f->geturlnotify = GetURLNotify;
    f->posturlnotify = PostURLNotify;
    f->getvalue = GetValue;
    f->setvalue = SetValue;
    f->invalidaterect = InvalidateRect;
    f->invalidateregion = InvalidateRegion;
    f->forceredraw = ForceRedraw;
    f->pushpopupsenabledstate = PushPopupsEnabledState;
    f->poppopupsenabledstate = PopPopupsEnabledState;
    Runtime_FillFuncs(f);
    f->evaluate = Evaluate;
    f->getvalueforurl = GetValueForURL;
}

}  // namespace kivhost
