// kivhost: loads an NPAPI plug-in the way a Gecko-family browser on Linux
// loads a windowed plug-in that does not ask for XEmbed, opens a page's
// plug-in tags in Xt windows of its own and runs page script from a command
// stream (see host_script.cpp).
//
//   kivhost [--plugin SO] [--display NAME] [--timeout SECONDS] [--deepbind] [--mode MODE]
//           [--proxy ANSWER] [--verbose] PAGE [SCRIPT]
//
// MODE is the browser family the host behaves as: gtk2 (the default: Xt
// windows, XEmbed not offered), gtk3 (XEmbed through a real GtkSocket, and
// no window for a plug-in that declines it) or qtwebkit (windowed plug-ins
// refused, windowless ones painted into the page).
// --deepbind loads the plug-in with RTLD_DEEPBIND, as QtWebKit does: the
// plug-in's references resolve to its own dependencies before the host's.
// --proxy (or the environment variable KIVHOST_PROXY; the option wins) is
// what the host answers a plug-in that asks which proxies a URL goes
// through, in a browser's form: "DIRECT", "PROXY host:port", several
// separated by ";". Without either the host refuses the question.
// PAGE is a file or an http:// or file: URL; SCRIPT a command file, standard
// input when absent or "-". Once the commands end the host stays until every
// window is closed. It exits cleanly on "quit", SIGINT and SIGTERM: every
// instance is destroyed, then NP_Shutdown is called.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_fetch.h"
#include "host/host_runtime.h"

namespace kivhost {

Host host;

namespace {

int signalpipe[2] = {-1, -1};

void OnSignal(int)
{
    char byte = 1;
    if (write(signalpipe[1], &byte, 1) < 0) {
        // already due to stop
    }
}

void Usage()
{
    fprintf(stderr,
            "usage: kivhost [--plugin SO] [--display NAME] [--timeout SECONDS] [--deepbind] "
            "[--mode gtk2|gtk3|qtwebkit] [--proxy ANSWER] [--verbose] PAGE [SCRIPT]\n");
}

// Browsers read their environment through environ, which gives their
// executable a copy relocation of it: the C library then keeps the
// executable's copy up to date and leaves its own unused. The host does the
// same, so that a plug-in loaded with deep binding meets what it meets there.
size_t EnvironmentSize()
{
    size_t count = 0;
    for (char **e = environ; e && *e; e++)
        count++;
    return count;
}

bool LoadPlugin(const std::string &path, bool deepbind)
{
    Host_Trace("%zu environment variables; loading %s%s", EnvironmentSize(), path.c_str(),
               deepbind ? " with deep binding" : "");
    host.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (deepbind ? RTLD_DEEPBIND : 0));
    if (!host.library) {
        Host_Log("cannot load %s: %s", path.c_str(), dlerror());
        return false;
    }
    auto getmime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(host.library, "NP_GetMIMEDescription"));
    auto getvalue = reinterpret_cast<NP_GetValueFunc>(dlsym(host.library, "NP_GetValue"));
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(host.library, "NP_Initialize"));
    host.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(host.library, "NP_Shutdown"));
    if (!getmime || !initialize || !host.shutdown) {
        Host_Log("%s is not an NPAPI plug-in", path.c_str());
        return false;
    }
    const char *mime = getmime();
    host.mimedescription = mime ? mime : "";
    const char *name = nullptr, *description = nullptr;
    if (getvalue) {
        getvalue(nullptr, NPPVpluginNameString, &name);
        getvalue(nullptr, NPPVpluginDescriptionString, &description);
    }
    Host_Log("plug-in \"%s\" (%s): %s", name ? name : "?", description ? description : "?",
             host.mimedescription.c_str());

    Browser_FillFuncs(&host.bfuncs);
    host.pfuncs.size = sizeof(NPPluginFuncs);
    NPError err = initialize(&host.bfuncs, &host.pfuncs);
    if (err != NPERR_NO_ERROR) {
        Host_Log("NP_Initialize failed: %d", err);
        host.shutdown = nullptr;
        return false;
    }
    if (!host.pfuncs.newp || !host.pfuncs.destroy) {
        Host_Log("the plug-in filled no instance operations");
        return false;
    }
    return true;
}

void CreateInstance(HostInstance *inst)
{
    inst->names.clear();
    inst->values.clear();
    inst->argn.clear();
    inst->argv.clear();
    for (auto &attr : inst->tag.attributes) {
        inst->names.push_back(attr.first);
        inst->values.push_back(attr.second);
    }
    size_t params = 0;
    if (inst->tag.tag == "object") {
        // As Gecko passes an object's parameters: after its attributes, a
        // "PARAM" name without value, then the <param> pairs.
        params = inst->names.size();
        inst->names.push_back("PARAM");
        inst->values.push_back(std::string());
        for (auto &param : inst->tag.params) {
            inst->names.push_back(param.first);
            inst->values.push_back(param.second);
        }
    }
    for (size_t i = 0; i < inst->names.size(); i++) {
        inst->argn.push_back(inst->names[i].data());
        inst->argv.push_back(params && i == params ? nullptr : inst->values[i].data());
    }
    inst->npp.ndata = inst;
    Runtime_SetInstanceLive(&inst->npp, true);
    if (!Window_Create(inst))
        Host_Log("instance %d: no window", inst->index);
    int16_t argc = static_cast<int16_t>(std::min<size_t>(inst->argn.size(), INT16_MAX));
    NPError err = host.pfuncs.newp(const_cast<char *>(inst->tag.mimetype.c_str()), &inst->npp, NP_EMBED, argc,
                                   inst->argn.data(), inst->argv.data(), nullptr);
    Host_Log("instance %d: <%s type=\"%s\"> %zu attributes, NPP_New -> %d", inst->index, inst->tag.tag.c_str(),
             inst->tag.mimetype.c_str(), inst->argn.size(), err);
    inst->created = err == NPERR_NO_ERROR;
    if (!inst->created) {
        Runtime_SetInstanceLive(&inst->npp, false);
        return;
    }
    if (host.mode == HostMode::Gtk3 && host.pfuncs.getvalue) {
        // Asked before the first window, as GTK builds do; the answer is an
        // NPBool.
        NPBool xembed = 0;
        inst->xembed =
            host.pfuncs.getvalue(&inst->npp, NPPVpluginNeedsXEmbed, &xembed) == NPERR_NO_ERROR && xembed;
        Host_Log("instance %d: NPPVpluginNeedsXEmbed -> %d", inst->index, inst->xembed);
    }
    Window_SendSetWindow(inst);
    if (!inst->tag.source.empty())
        Streams_Request(inst, inst->tag.source, nullptr, false, nullptr);
}

void RunCommands(int fd)
{
    std::string pending;
    bool eof = false;
    char buf[4096];
    while (!host.quit) {
        bool readable = Window_Pump(eof ? 200 : 1000, eof ? signalpipe[0] : fd);
        char sig;
        if (read(signalpipe[0], &sig, 1) == 1) {
            Host_Log("signal: quitting");
            host.quit = true;
            break;
        }
        if (!eof && readable) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0)
                pending.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                eof = true;
            if (eof && !pending.empty())
                pending += '\n';
            size_t nl;
            while (!host.quit && (nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string result = Script_Execute(line);
                if (!result.empty()) {
                    printf("%s\n", result.c_str());
                    fflush(stdout);
                }
            }
        }
        if (eof && !Window_AnyOpen())
            host.quit = true;  // the commands have ended and nothing is shown
    }
}

void Shutdown()
{
    for (auto &inst : host.instances)
        if (inst->created && !inst->destroyed)
            Host_DestroyInstance(inst.get());
    Streams_Finish();
    for (auto &inst : host.instances) {
        if (inst->scriptobject) {
            host.bfuncs.releaseobject(inst->scriptobject);
            inst->scriptobject = nullptr;
        }
    }
    if (host.shutdown) {
        NPError err = host.shutdown();
        Host_Log("NP_Shutdown -> %d", err);
    }
    for (auto &inst : host.instances)
        Window_Destroy(inst.get());
    Runtime_ClearFunctions();
    if (Runtime_LiveObjects())
        Host_Log("%d scriptable objects were never released", Runtime_LiveObjects());
}

}  // namespace

HostInstance *Host_InstanceOf(NPP npp)
{
    for (auto &inst : host.instances)
        if (&inst->npp == npp)
            return inst.get();
    return nullptr;
}

__attribute__((format(printf, 1, 0))) static void Host_VLog(const char *fmt, va_list args)
{
    char line[2048];
    vsnprintf(line, sizeof(line), fmt, args);
    fprintf(stderr, "kivhost: %s\n", line);
}

void Host_Log(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Host_VLog(fmt, args);
    va_end(args);
}

void Host_Trace(const char *fmt, ...)
{
    if (!host.verbose)
        return;
    va_list args;
    va_start(args, fmt);
    Host_VLog(fmt, args);
    va_end(args);
}

NPError Host_CreateInstance(HostInstance *inst)
{
    if (inst->created && !inst->destroyed)
        return NPERR_INVALID_INSTANCE_ERROR;
    // The same tag once more, as a page that is loaded again: a new instance
    // in a new window; what script held of the old one is let go.
    Window_Destroy(inst);
    if (inst->scriptobject) {
        host.bfuncs.releaseobject(inst->scriptobject);
        inst->scriptobject = nullptr;
    }
    inst->npp = {};
    inst->npwindow = {};
    inst->wsinfo = {};
    inst->created = false;
    inst->destroyed = false;
    CreateInstance(inst);
    return inst->created ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

NPError Host_DestroyInstance(HostInstance *inst)
{
    if (!inst->created)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPSavedData *saved = nullptr;
    NPError err = host.pfuncs.destroy(&inst->npp, &saved);
    Host_Log("instance %d: NPP_Destroy -> %d", inst->index, err);
    if (!inst->destroyed) {
        inst->destroyed = true;
        Runtime_InvalidateObjects(&inst->npp);
        Runtime_SetInstanceLive(&inst->npp, false);
    }
    if (saved) {
        host.bfuncs.memfree(saved->buf);
        host.bfuncs.memfree(saved);
    }
    return err;
}

}  // namespace kivhost

int main(int argc, char **argv)
{
    using namespace kivhost;
    std::string plugin = getenv("KIVHOST_PLUGIN") ? getenv("KIVHOST_PLUGIN") : KIVHOST_DEFAULT_PLUGIN;
    const char *displayname = nullptr;
    int timeout = 0;
    bool deepbind = false;
    if (const char *answer = getenv("KIVHOST_PROXY")) {
        host.hasproxyanswer = true;
        host.proxyanswer = answer;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--plugin" && i + 1 < argc)
            plugin = argv[++i];
        else if (a == "--display" && i + 1 < argc)
            displayname = argv[++i];
        else if (a == "--timeout" && i + 1 < argc)
            timeout = atoi(argv[++i]);
        else if (a == "--verbose")
            host.verbose = true;
        else if (a == "--deepbind")
            deepbind = true;
        else if (a == "--proxy" && i + 1 < argc) {
            host.hasproxyanswer = true;
            host.proxyanswer = argv[++i];
        }
        else if (a == "--mode" && i + 1 < argc) {
            std::string mode = argv[++i];
            if (mode == "gtk2")
                host.mode = HostMode::Gtk2;
            else if (mode == "gtk3")
                host.mode = HostMode::Gtk3;
            else if (mode == "qtwebkit")
                host.mode = HostMode::QtWebKit;
            else {
                Usage();
                return 2;
            }
        }
        else if (a == "--help" || a == "-h" || (a.size() > 1 && a[0] == '-' && a != "-")) {
            Usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        } else
            args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        Usage();
        return 2;
    }
    if (timeout > 0)
        alarm(static_cast<unsigned>(timeout));  // a hung run ends instead of blocking its caller

    int fd = 0;
    if (args.size() == 2 && args[1] != "-") {
        fd = open(args[1].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Host_Log("cannot open %s", args[1].c_str());
            return 2;
        }
    }
    if (pipe2(signalpipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!Window_Open(displayname)) {
        Host_Log("cannot open the X display %s", displayname ? displayname : getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    const std::string &page = args[0];
    host.pageurl = page.find("://") != std::string::npos || page.compare(0, 5, "file:") == 0 ? page : Url_FromPath(page);
    FetchResult html = Fetch_Url(host.pageurl, nullptr);
    if (!html.ok) {
        Host_Log("cannot read the page %s: %s", host.pageurl.c_str(), html.error.c_str());
        return 1;
    }
    host.pageurl = html.url;
    if (!LoadPlugin(plugin, deepbind)) {
        Shutdown();
        return 1;
    }
    auto tags = Page_FindPluginTags(html.body, Page_ParseMimeDescription(host.mimedescription));
    if (tags.empty())
        Host_Log("the page has no tag for this plug-in");
    for (auto &tag : tags) {
        auto inst = std::make_unique<HostInstance>();
        inst->index = static_cast<int>(host.instances.size());
        inst->tag = tag;
        host.instances.push_back(std::move(inst));
    }
    for (auto &inst : host.instances)
        CreateInstance(inst.get());

    RunCommands(fd);
    Shutdown();
    // A call a browser would have crashed on fails the run that made it.
    if (int refused = Runtime_RefusedCalls()) {
        Host_Log("%d asynchronous call(s) refused for NPPs that were not live instances", refused);
        return 3;
    }
    return 0;
}
