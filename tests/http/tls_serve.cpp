// The TLS test servers for tests that are not C++ (the real-browser tests):
// a test CA, nginx serving a folder over TLS and squid, started with the
// same fixtures the download client's tests use, in the caller's network.
//
//   kiv_tls_serve ROOT TLSPORT
//
// Prints "ca PATH", "nginx PORT", "squid PORT" and "squidlog PATH" (squid's
// access log), then "ready", one a line; on a failure "error TEXT" and
// exits 1. Stops both servers and exits when its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tls_servers.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: kiv_tls_serve ROOT TLSPORT\n");
        return 2;
    }
    kivtest::TestPki pki;
    if (!pki.ok()) {
        printf("error %s\n", pki.error().c_str());
        return 1;
    }
    kivtest::Nginx nginx(pki.good(), argv[1], "", atoi(argv[2]));
    if (!nginx.ok()) {
        printf("error nginx did not start: %s\n", nginx.log().c_str());
        return 1;
    }
    kivtest::Squid squid;
    if (!squid.ok()) {
        printf("error squid did not start\n");
        return 1;
    }
    printf("ca %s\nnginx %d\nsquid %d\nsquidlog %s\nready\n", pki.ca().c_str(), nginx.tlsport(), squid.port(),
           squid.accesslogpath().c_str());
    fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
    return 0;
}
