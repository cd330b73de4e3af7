// The signature check. A release description is run on the word of its
// signature alone, so both of minisign's signatures must verify with the key
// whose id the signature names: the one over the file (over its BLAKE2b-512
// in the prehashed "ED" form minisign writes by default, over the bytes in
// the older "Ed" form) and the global one over the signature and the trusted
// comment. A key id that none of the built-in keys has is refused before any
// arithmetic, and said so: a publisher who rotated keys without a plug-in
// that knows the new one is told apart from a forgery.
//
// libcrypto is bound once per process under plug_edbindlock (a leaf), as
// http/tls_bind.cpp binds it for TLS; the library stays loaded.
#include "plugin/plug_releaseverify.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "http/tls_bind.h"
#include "sys/con_log.h"
#include "sys/sys_library.h"
#include "sys/sys_threads.h"

// X(slot, symbol): the variable qed<slot> receives <symbol>.
#define KIV_EDSIG_FUNCS(X)                                   \
    X(EVP_PKEY_new_raw_public_key, EVP_PKEY_new_raw_public_key) \
    X(EVP_PKEY_free, EVP_PKEY_free)                          \
    X(EVP_MD_CTX_new, EVP_MD_CTX_new)                        \
    X(EVP_MD_CTX_free, EVP_MD_CTX_free)                      \
    X(EVP_DigestVerifyInit, EVP_DigestVerifyInit)            \
    X(EVP_DigestVerify, EVP_DigestVerify)                    \
    X(EVP_blake2b512, EVP_blake2b512)                        \
    X(EVP_Digest, EVP_Digest)

namespace {

#define KIV_ED_DEFINE(slot, symbol) decltype(&symbol) qed##slot;
KIV_EDSIG_FUNCS(KIV_ED_DEFINE)
#undef KIV_ED_DEFINE

#define KIV_ED_STR(x) #x
#define KIV_ED_ROW(slot, symbol) {reinterpret_cast<void **>(&qed##slot), KIV_ED_STR(symbol)},
libsymbol_t edfuncs[] = {KIV_EDSIG_FUNCS(KIV_ED_ROW){nullptr, nullptr}};
#undef KIV_ED_ROW

sys_mutex_t plug_edbindlock = SYS_MUTEX_INITIALIZER(SYS_LOCK_EDBIND);
int edtried;
int edbound;

bool Plug_BindEd25519(void)
{
    Sys_LockMutex(&plug_edbindlock);
    if (!edtried) {
        edtried = 1;
        edbound = Sys_LoadLibrary(libcrypto_name, edfuncs) != nullptr;
        if (!edbound)
            Con_Printf("Release: checking signatures needs %s (libssl3)\n", libcrypto_name);
    }
    int bound = edbound;
    Sys_UnlockMutex(&plug_edbindlock);
    return bound;
}

// One Ed25519 verification of len bytes of data.
bool Plug_Ed25519Verify(const uint8_t pubkey[MINISIGN_PUBKEY_SIZE], const uint8_t sig[MINISIGN_SIG_SIZE],
                        const void *data, size_t len)
{
    EVP_PKEY *key = qedEVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubkey, MINISIGN_PUBKEY_SIZE);
    EVP_MD_CTX *md = key ? qedEVP_MD_CTX_new() : nullptr;
    bool ok = md && qedEVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
              qedEVP_DigestVerify(md, sig, MINISIGN_SIG_SIZE, static_cast<const unsigned char *>(data), len) == 1;
    if (md)
        qedEVP_MD_CTX_free(md);
    if (key)
        qedEVP_PKEY_free(key);
    return ok;
}

}  // namespace

int Plug_VerifySignature(const minisignsig_t *sig, const minisignkey_t *keys, int count, const void *message,
                         size_t len)
{
    const minisignkey_t *key = nullptr;
    for (int i = 0; i < count && !key; i++) {
        if (!memcmp(keys[i].keyid, sig->keyid, MINISIGN_KEYID_SIZE))
            key = &keys[i];
    }
    if (!key)
        return PLUG_SIG_UNKNOWNKEY;
    if (!Plug_BindEd25519())
        return PLUG_SIG_NOLIBRARY;
    uint8_t hash[64];
    const void *signedbytes = message;
    size_t signedlen = len;
    if (sig->prehashed) {
        unsigned int hashlen = 0;
        if (qedEVP_Digest(message, len, hash, &hashlen, qedEVP_blake2b512(), nullptr) != 1 || hashlen != sizeof(hash))
            return PLUG_SIG_BAD;
        signedbytes = hash;
        signedlen = sizeof(hash);
    }
    if (!Plug_Ed25519Verify(key->pubkey, sig->sig, signedbytes, signedlen))
        return PLUG_SIG_BAD;
    uint8_t global[MINISIGN_SIG_SIZE + MINISIGN_COMMENT_MAX];
    memcpy(global, sig->sig, MINISIGN_SIG_SIZE);
    memcpy(global + MINISIGN_SIG_SIZE, sig->trusted, sig->trustedlen);
    if (!Plug_Ed25519Verify(key->pubkey, sig->globalsig, global, MINISIGN_SIG_SIZE + sig->trustedlen))
        return PLUG_SIG_BAD;
    return PLUG_SIG_VALID;
}
