// What the helper may touch once confined. Files (Landlock, by the kernel's
// ABI; plugin/plug_process_ruleset.cpp makes the ruleset): reading only,
// and only the trust store (OpenSSL's default certificate folder and file,
// the folders and file SSL_CERT_DIR and SSL_CERT_FILE name, and the
// certificates the system's folder links to) and the name service's
// configuration (/etc/resolv.conf, hosts, nsswitch.conf, gai.conf,
// host.conf). The one file it writes is the engine file the plug-in opened
// and sent it; it executes nothing (libraries are bound before this).
// TCP bind is handled with no rule, signals and abstract UNIX sockets are
// scoped (ABI 6). The filter (fetch_filter.cpp) holds on every kernel with
// seccomp. Where the kernel has no Landlock the helper still runs, with the
// filter alone, which lets it open files for reading only: in "auto" mode
// that is more than the browser's own process would hold; in "require" the
// plug-in refuses the download on the helper's hello.
#include "fetch/fetch_confine.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/fetch_filter.h"
#include "http/tls_bind.h"
#include "plugin/plug_process_ruleset.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace {

constexpr int FETCH_MAX_PATHS = 32;

const char *const fetch_readable[] = {
    "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/host.conf",
    "/usr/share/ca-certificates", "/usr/local/share/ca-certificates",
};

struct pathlist_t {
    char store[FETCH_MAX_PATHS][1024];
    const char *paths[FETCH_MAX_PATHS];
    int count = 0;
    void Add(const char *path, size_t len)
    {
        if (!len || count >= FETCH_MAX_PATHS || len >= sizeof(store[0]))
            return;
        memcpy(store[count], path, len);
        store[count][len] = 0;
        paths[count] = store[count];
        count++;
    }
    void Add(const char *path)
    {
        if (path)
            Add(path, strlen(path));
    }
    // A list separated by colons, as SSL_CERT_DIR is.
    void AddList(const char *list)
    {
        while (list && *list) {
            const char *end = strchr(list, ':');
            size_t len = end ? static_cast<size_t>(end - list) : strlen(list);
            Add(list, len);
            list = end ? end + 1 : nullptr;
        }
    }
};

void Fetch_Lacks(fetchhello_t *hello, const char *word)
{
    size_t len = strlen(hello->lacking);
    snprintf(hello->lacking + len, sizeof(hello->lacking) - len, "%s%s", len ? " " : "", word);
}

}  // namespace

void Fetch_Confine(fetchhello_t *hello, bool unconfined)
{
    memset(hello, 0, sizeof(*hello));
    hello->kind = FETCH_HELLO;
    hello->version = FETCH_PROTO_VERSION;
    if (unconfined) {
        Q_strncpyz(hello->lacking, "off", sizeof(hello->lacking));
        return;
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

    int abi = Plug_LandlockAbi();
    const char *why = abi ? nullptr : "this kernel has no Landlock";
    if (abi) {
        pathlist_t list;
        for (const char *path : fetch_readable)
            list.Add(path);
        if (qX509_get_default_cert_dir) {
            list.Add(qX509_get_default_cert_dir());
            list.Add(qX509_get_default_cert_file());
        }
        list.AddList(getenv("SSL_CERT_DIR"));
        list.Add(getenv("SSL_CERT_FILE"));
        int fd = Plug_ReadOnlyRuleset(abi, list.paths, list.count, &why);
        if (fd >= 0) {
            if (syscall(SYS_landlock_restrict_self, fd, 0) == 0)
                hello->abi = abi;
            else
                why = strerror(errno);
            close(fd);
        }
    }
    if (!hello->abi) {
        Con_Printf("kivfetch: no file rules (%s)\n", why);
        Fetch_Lacks(hello, "files");
    }
    hello->filtered = Fetch_InstallFilter();
    if (!hello->filtered)
        Fetch_Lacks(hello, "system-calls");
}
