// The page picks the server the engine joins, so the engine parses what a
// stranger's server sends; an engine exploited that way must reach only its
// own files, the display, the GPU and sound. Before the engine's program
// runs, the child enters a Landlock domain (the ruleset is made in the host,
// which stays unrestricted: plugin/plug_process_ruleset.cpp says what it
// allows and why) and a seccomp filter (plugin/plug_process_filter.cpp).
#include "plugin/plug_process_confine.h"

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

namespace {

// The mode of this start: the build's, or the environment's choice.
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
    c->tmpdir[0] = 0;
    int mode = Plug_ConfinementMode();
    if (mode == PLUG_CONFINE_OFF) {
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
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        plugrulesetfor_t in = {c->abi, programfd, dirfd, script, xauthpath, nullptr};
        if (runtime && runtime[0] == '/')
            in.runtime = runtime;
        c->rulesetfd = Plug_TakeRuleset(&in, &why);
    }

    if (c->rulesetfd >= 0) {
        Con_Printf("Engine runs confined (Landlock ABI %d, system-call filter)\n", c->abi);
        return 1;
    }
    c->tmpdir[0] = 0;
    if (mode == PLUG_CONFINE_REQUIRE) {
        Con_Printf("Engine not started: it cannot be confined (%s)\n", why);
        return 0;
    }
    Con_Printf("Engine runs unconfined: %s\n", why);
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
        if (!c->tmpdir[0] || strncmp(envp[i], "TMPDIR=", 7) != 0)
            out[n++] = envp[i];
    }
    if (c->tmpdir[0])
        out[n++] = const_cast<char *>(c->tmpdir);
    out[n] = nullptr;
    return out;
}
