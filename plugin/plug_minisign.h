// The publisher's files as minisign writes them: a public key's base64 line
// and a detached signature file. Parsing only; plug_releaseverify.cpp checks
// the signatures.
#pragma once

#include <cstddef>
#include <cstdint>

#define MINISIGN_KEYID_SIZE 8
#define MINISIGN_PUBKEY_SIZE 32
#define MINISIGN_SIG_SIZE 64
// The largest signature file read: minisign's own trusted comment may be up
// to 8 KiB, ours are one line of a few dozen bytes.
#define MINISIGN_SIGFILE_MAX 4096
#define MINISIGN_COMMENT_MAX 1024

struct minisignkey_t {
    uint8_t keyid[MINISIGN_KEYID_SIZE];
    uint8_t pubkey[MINISIGN_PUBKEY_SIZE];
};

struct minisignsig_t {
    int prehashed;  // "ED": the signature is of the file's BLAKE2b-512; "Ed": of the file
    uint8_t keyid[MINISIGN_KEYID_SIZE];
    uint8_t sig[MINISIGN_SIG_SIZE];
    char trusted[MINISIGN_COMMENT_MAX];  // the trusted comment's text
    size_t trustedlen;
    uint8_t globalsig[MINISIGN_SIG_SIZE];  // over sig || trusted
};

// Decodes standard base64 (padding required where the length needs it) into
// out; the decoded length, or -1 for anything else or more than size bytes.
long Minisign_Base64Decode(const char *text, size_t len, uint8_t *out, size_t size);

// Reads one public key: the base64 line of a minisign.pub ("RW..."),
// surrounding blanks ignored. 1 when it is an Ed25519 key.
int Minisign_ParseKey(const char *text, size_t len, minisignkey_t *key);
// Reads a list of keys separated by ';' into keys (at most max). Returns the
// number read, or -1 when any entry is not a key.
int Minisign_ParseKeys(const char *text, minisignkey_t *keys, int max);

// Reads a signature file (len bytes, not NUL-terminated): an untrusted
// comment line, the signature line, a trusted comment line and the global
// signature line, each ended by a line feed (the last one may lack it).
// 1 when it is well formed.
int Minisign_ParseSignature(const char *text, size_t len, minisignsig_t *sig);
