// Binding libcrypto and libssl at run time: once per process, on the first
// https:// URL, under a lock so that download workers racing to be first
// bind once. The plug-in links neither: a machine without libssl3 still
// loads it and fetches plain URLs; only secure ones then fail, saying why.
#include "http/tls_bind.h"

#include "sys/con_log.h"
#include "sys/sys_threads.h"

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)

#define KIV_TLS_DEFINE(slot, symbol) decltype(&symbol) q##slot;
KIV_CRYPTO_FUNCS(KIV_TLS_DEFINE)
KIV_SSL_FUNCS(KIV_TLS_DEFINE)
#undef KIV_TLS_DEFINE

#define KIV_TLS_ROW(slot, symbol) {reinterpret_cast<void **>(&q##slot), KIV_STR(symbol)},
libsymbol_t cryptofuncs[] = {KIV_CRYPTO_FUNCS(KIV_TLS_ROW){nullptr, nullptr}};
libsymbol_t sslfuncs[] = {KIV_SSL_FUNCS(KIV_TLS_ROW){nullptr, nullptr}};
#undef KIV_TLS_ROW

const char *libcrypto_name = "libcrypto.so." KIV_STR(OPENSSL_VERSION_MAJOR);
const char *libssl_name = "libssl.so." KIV_STR(OPENSSL_VERSION_MAJOR);

namespace {

sys_mutex_t tlsbindlock = SYS_MUTEX_INITIALIZER(SYS_LOCK_TLSBIND);
int tried;
int bound;

// Both libraries, of the major release the headers describe: another
// release's structures and constants may differ.
bool TLS_BindBoth(void)
{
    void *crypto = Sys_LoadLibraryNamed(libcrypto_name, cryptofuncs);
    if (!crypto)
        return false;
    if ((qOpenSSL_version_num() >> 28) != OPENSSL_VERSION_MAJOR) {
        Con_Printf("HTTP: %s is not of OpenSSL %d\n", libcrypto_name, OPENSSL_VERSION_MAJOR);
        Sys_CloseLibrary(crypto);
        return false;
    }
    void *ssl = Sys_LoadLibraryNamed(libssl_name, sslfuncs);
    if (!ssl) {
        Sys_CloseLibrary(crypto);
        return false;
    }
    // Both stay loaded for the process's life: OpenSSL keeps state that its
    // own exit handler releases.
    return qOPENSSL_init_ssl(0, nullptr) == 1;
}

}  // namespace

int TLS_Bind(void)
{
    Sys_LockMutex(&tlsbindlock);
    if (!tried) {
        tried = 1;
        bound = TLS_BindBoth();
        if (!bound)
            Con_Printf("HTTP: secure downloads need the TLS library libssl3 (%s and %s)\n", libssl_name,
                       libcrypto_name);
    }
    int result = bound;
    Sys_UnlockMutex(&tlsbindlock);
    return result;
}
