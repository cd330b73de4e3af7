// The page picks the server the engine joins, so the engine parses what a
// stranger's server sends; an engine exploited that way must reach only its
// own files, the display, the GPU and sound. Before the engine's program
// runs, the child enters a Landlock domain (the ruleset is made in the host,
// which stays unrestricted: plugin/plug_process_ruleset.cpp says what it
// allows and why) and a seccomp filter (plugin/plug_process_filter.cpp),
// and it is given an environment of what a game needs, not the browser's
// whole one.
//
// What holds depends on the kernel. The filter and the environment hold in
// every mode but off, Landlock or not; the file rules need Landlock, and
// connecting only to the X and sound servers' sockets needs a Landlock that
// governs path-named sockets. Where Landlock lacks a right the filter stands
// in for it (truncate by path before ABI 3, signals beyond the engine's own
// processes before ABI 6, listening before TCP bind rules, and always). What
// a start cannot hold is named in its log line and in the context's
// "confinement" property; "confined" reads 1 only when everything holds.
#include "plugin/plug_process_confine.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv_config.h"
#include "plugin/plug_process_ruleset.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

int plug_confinement = KIV_ENGINE_CONFINEMENT_MODE;

int Plug_ConfinementMode(void)
{
    int mode = plug_confinement;
    const char *env = getenv("KIV_ENGINE_CONFINEMENT");
    if (!env || mode == PLUG_CONFINE_REQUIRE)
        return mode;
    if (!strcmp(env, "off"))
        return PLUG_CONFINE_OFF;
    if (!strcmp(env, "auto"))
        return PLUG_CONFINE_AUTO;
    if (!strcmp(env, "require"))
        return PLUG_CONFINE_REQUIRE;
    return mode;
}

namespace {

// The environment a confined engine keeps, by name or by family (a name
// ending in '_' is a prefix): who it is and where its home and programs are,
// its language, time zone and temporary folder; the X display and its
// authority; the runtime folder and the sound servers' own variables
// (PulseAudio, PipeWire, ALSA, OpenAL Soft, SDL's audio and video choices);
// the GPU drivers' (Mesa and its Gallium and Vulkan drivers, libGL, the
// vendor-neutral GL and EGL dispatch, NVIDIA's __GL_, the Vulkan loader,
// DRI_PRIME for the GPU of a laptop with two); and KIVENGINE_, the reference
// engine's own. Everything else stays with the browser: agent and bus
// addresses (SSH_AUTH_SOCK, DBUS_SESSION_BUS_ADDRESS), tokens and
// credentials users keep in their environment, proxy settings, and the
// loader's LD_ variables.
const char *const plug_engineenvironment[] = {
    "HOME", "USER", "LOGNAME", "PATH", "LANG", "LANGUAGE", "LC_", "TZ", "TMPDIR",
    "DISPLAY", "XAUTHORITY", "XMODIFIERS", "XDG_RUNTIME_DIR",
    "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_LATENCY_MSEC", "PIPEWIRE_RUNTIME_DIR",
    "PIPEWIRE_REMOTE", "PIPEWIRE_LATENCY", "ALSA_CONFIG_PATH", "ALSA_CARD", "AUDIODEV", "ALSOFT_", "SDL_",
    "MESA_", "GALLIUM_", "LIBGL_", "RADV_", "ANV_", "__GLX_", "__EGL_", "EGL_PLATFORM", "__GL_", "VK_",
    "DRI_PRIME", "vblank_mode",
    "KIVENGINE_",
};

// Whether the engine keeps the "NAME=value" entry.
bool Plug_EngineKeeps(const char *entry)
{
    const char *equals = strchr(entry, '=');
    if (!equals)
        return false;
    size_t namelen = static_cast<size_t>(equals - entry);
    for (const char *allowed : plug_engineenvironment) {
        size_t len = strlen(allowed);
        bool family = len && allowed[len - 1] == '_';
        if (family ? namelen > len && !strncmp(entry, allowed, len) : namelen == len && !strncmp(entry, allowed, len))
            return true;
    }
    return false;
}

// Whether a seccomp filter can be installed here.
bool Plug_HasSeccomp(void)
{
    return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

// Appends a word to the list of what does not hold.
void Plug_Lacks(plugconfine_t *c, const char *word)
{
    size_t len = strlen(c->lacking);
    snprintf(c->lacking + len, sizeof(c->lacking) - len, "%s%s", len ? " " : "", word);
}

// The sockets of the sound server the engine may connect to beside the
// system's: PipeWire's and PulseAudio's in the runtime folder, and the
// socket PULSE_SERVER names.
void Plug_SoundSockets(char paths[PLUG_RULESET_SOCKETS][1024])
{
    for (int i = 0; i < PLUG_RULESET_SOCKETS; i++)
        paths[i][0] = 0;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        snprintf(paths[0], sizeof(paths[0]), "%s/pipewire-0", runtime);
        snprintf(paths[1], sizeof(paths[1]), "%s/pulse", runtime);
    }
    const char *server = getenv("PULSE_SERVER");
    if (server && !strncmp(server, "unix:/", 6) && !strchr(server, ' '))
        Q_strncpyz(paths[2], server + 5, sizeof(paths[2]));
}

// "NAME=value" into a buffer; false when it does not fit.
bool Plug_EnvText(char *buffer, size_t size, const char *name, const char *value, const char *suffix = "")
{
    int n = snprintf(buffer, size, "%s=%s%s", name, value, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int Plug_PrepareConfinement(plugconfine_t *c, int programfd, int dirfd, const char *dirpath, int script)
{
    c->rulesetfd = -1;
    c->abi = 0;
    c->filtered = 0;
    c->tmpdir[0] = 0;
    c->lacking[0] = 0;
    int mode = Plug_ConfinementMode();
    if (mode == PLUG_CONFINE_OFF) {
        Q_strncpyz(c->lacking, "off", sizeof(c->lacking));
        Con_Printf("Engine runs unconfined: confinement is off\n");
        return 1;
    }

    const char *why = nullptr;
    c->abi = Plug_LandlockAbi();
    if (!c->abi)
        why = errno == EOPNOTSUPP ? "Landlock is disabled in this kernel" : "this kernel has no Landlock";

    // The private temporary folder lies in the engine's own folder; the X
    // authority file is the one XAUTHORITY names, else ~/.Xauthority.
    char dir[1024];
    Q_strncpyz(dir, dirpath, sizeof(dir));
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        dir[--len] = 0;
    char xauthpath[1024] = "";
    if (!why) {
        const char *xauth = getenv("XAUTHORITY");
        const char *home = getenv("HOME");
        if (xauth && xauth[0])
            Q_strncpyz(xauthpath, xauth, sizeof(xauthpath));
        else if (home && home[0])
            snprintf(xauthpath, sizeof(xauthpath), "%s/.Xauthority", home);
        mkdirat(dirfd, "tmp", 0700);
        if (!Plug_EnvText(c->tmpdir, sizeof(c->tmpdir), "TMPDIR", dir, "/tmp"))
            why = "the engine folder's path is too long";
    }
    if (!why) {
        char sockets[PLUG_RULESET_SOCKETS][1024];
        Plug_SoundSockets(sockets);
        plugrulesetfor_t in = {c->abi, programfd, dirfd, script, xauthpath, {}};
        for (int i = 0; i < PLUG_RULESET_SOCKETS; i++)
            in.sockets[i] = sockets[i];
        c->rulesetfd = Plug_TakeRuleset(&in, &why);
    }
    if (c->rulesetfd < 0) {
        c->tmpdir[0] = 0;
        if (mode == PLUG_CONFINE_REQUIRE) {
            Con_Printf("Engine not started: it cannot be confined (%s)\n", why);
            return 0;
        }
    }

    // What the rules do not hold on this kernel, the filter and the
    // environment standing in where they can.
    int abi = c->rulesetfd >= 0 ? c->abi : 0;
    c->filtered = Plug_HasSeccomp();
    if (!Plug_RulesetHolds(abi, PLUG_HOLDS_FILES))
        Plug_Lacks(c, "files");
    if (!Plug_RulesetHolds(abi, PLUG_HOLDS_UNIX_SOCKETS))
        Plug_Lacks(c, "unix-sockets");
    if (!c->filtered)
        Plug_Lacks(c, "system-calls");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_TCP_BIND))
        Plug_Lacks(c, "tcp-listen");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_SIGNALS))
        Plug_Lacks(c, "signals");
    if (!c->filtered && !Plug_RulesetHolds(abi, PLUG_HOLDS_TRUNCATE))
        Plug_Lacks(c, "truncate");

    const char *filter = c->filtered ? "system-call filter" : "no system-call filter";
    if (c->rulesetfd >= 0 && !c->lacking[0])
        Con_Printf("Engine runs confined (Landlock ABI %d, %s)\n", c->abi, filter);
    else if (c->rulesetfd >= 0)
        Con_Printf("Engine runs confined (Landlock ABI %d, %s); not held on this kernel: %s\n", c->abi, filter,
                   c->lacking);
    else
        Con_Printf("Engine runs partly confined (%s): %s; not held on this kernel: %s\n", filter, why, c->lacking);
    return 1;
}

void Plug_ReleaseConfinement(plugconfine_t *c)
{
    if (c->rulesetfd >= 0)
        close(c->rulesetfd);
    c->rulesetfd = -1;
}

char **Plug_ConfinedEnvironment(const plugconfine_t *c, char *const *envp)
{
    size_t count = 0;
    while (envp[count])
        count++;
    auto **out = static_cast<char **>(calloc(count + 2, sizeof(char *)));
    if (!out)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        if (c->filtered && !Plug_EngineKeeps(envp[i]))
            continue;
        if (!c->tmpdir[0] || strncmp(envp[i], "TMPDIR=", 7) != 0)
            out[n++] = envp[i];
    }
    if (c->tmpdir[0])
        out[n++] = const_cast<char *>(c->tmpdir);
    out[n] = nullptr;
    return out;
}
