// The OpenSSL binding: one list per library of the functions the download
// client binds, the q-prefixed variables that receive them and the tables
// that fill them. The headers give the types only; nothing is linked.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "sys/sys_library.h"

// X(slot, symbol): the variable q<slot> receives <symbol>.
#define KIV_CRYPTO_FUNCS(X)                                          \
    X(OpenSSL_version_num, OpenSSL_version_num)                      \
    X(ERR_get_error, ERR_get_error)                                  \
    X(ERR_clear_error, ERR_clear_error)                              \
    X(ERR_peek_last_error, ERR_peek_last_error)                      \
    X(ERR_reason_error_string, ERR_reason_error_string)              \
    X(X509_verify_cert_error_string, X509_verify_cert_error_string)  \
    X(X509_VERIFY_PARAM_set1_ip_asc, X509_VERIFY_PARAM_set1_ip_asc)  \
    X(X509_VERIFY_PARAM_set_hostflags, X509_VERIFY_PARAM_set_hostflags) \
    X(X509_get_default_cert_dir, X509_get_default_cert_dir)          \
    X(X509_get_default_cert_file, X509_get_default_cert_file)

#define KIV_SSL_FUNCS(X)                                                   \
    X(OPENSSL_init_ssl, OPENSSL_init_ssl)                                  \
    X(TLS_client_method, TLS_client_method)                                \
    X(SSL_CTX_new, SSL_CTX_new)                                            \
    X(SSL_CTX_free, SSL_CTX_free)                                          \
    X(SSL_CTX_set_default_verify_paths, SSL_CTX_set_default_verify_paths)  \
    X(SSL_CTX_set_verify, SSL_CTX_set_verify)                              \
    X(SSL_CTX_ctrl, SSL_CTX_ctrl)                                          \
    X(SSL_new, SSL_new)                                                    \
    X(SSL_free, SSL_free)                                                  \
    X(SSL_set_fd, SSL_set_fd)                                              \
    X(SSL_ctrl, SSL_ctrl)                                                  \
    X(SSL_set1_host, SSL_set1_host)                                        \
    X(SSL_get0_param, SSL_get0_param)                                      \
    X(SSL_connect, SSL_connect)                                            \
    X(SSL_read_ex, SSL_read_ex)                                            \
    X(SSL_write_ex, SSL_write_ex)                                          \
    X(SSL_get_error, SSL_get_error)                                        \
    X(SSL_has_pending, SSL_has_pending)                                    \
    X(SSL_get_verify_result, SSL_get_verify_result)

#define KIV_TLS_DECLARE(slot, symbol) extern decltype(&symbol) q##slot;
KIV_CRYPTO_FUNCS(KIV_TLS_DECLARE)
KIV_SSL_FUNCS(KIV_TLS_DECLARE)
#undef KIV_TLS_DECLARE

extern libsymbol_t cryptofuncs[];
extern libsymbol_t sslfuncs[];

// The names TLS_Bind loads: the runtime sonames of the release the headers
// belong to (Debian's libssl3 ships both). Tests may replace them before the
// first TLS_Bind.
extern const char *libcrypto_name;
extern const char *libssl_name;

// Binds libcrypto and libssl once per process, on the first call; later
// calls give the first one's answer. 1 when bound. A library that is missing,
// lacks a symbol or is of another major release fails the binding, logged.
int TLS_Bind(void);
