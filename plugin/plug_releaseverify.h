// Checking a minisign signature with the system's libcrypto (Ed25519, and
// BLAKE2b-512 for the prehashed form), bound at run time as the TLS library
// is: nothing is linked.
#pragma once

#include <cstddef>

#include "plugin/plug_minisign.h"

enum {
    PLUG_SIG_VALID = 0,
    PLUG_SIG_UNKNOWNKEY = 1,  // made by a key that is none of the given ones
    PLUG_SIG_BAD = 2,         // the signature or the global signature does not verify
    PLUG_SIG_NOLIBRARY = 3,   // libcrypto could not be bound (logged)
};

// Whether sig, by one of the count keys, signs the len bytes of message,
// and its global signature signs sig || its trusted comment. One of PLUG_SIG_*.
int Plug_VerifySignature(const minisignsig_t *sig, const minisignkey_t *keys, int count, const void *message,
                         size_t len);
