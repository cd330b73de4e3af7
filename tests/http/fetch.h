// One whole download for a test: created, given its options, run on its
// worker to the end (bounded), closed; what it ended with.
#pragma once

#include <cstdint>
#include <string>

#include "http/download.h"

namespace kivtest {

struct FetchOptions {
    uint64_t maxbodysize = DL_DEFAULT_MAXBODYSIZE;
    const char *proxies = nullptr;  // the browser's answer for DL_SetProxies
    uint64_t rangestart = 0;
    std::string ifrange;
};

struct FetchResult {
    bool created = false;  // DL_Create took the URL
    bool ended = false;    // the completion callback ran within the deadline
    int status = -1;
    int failkind = -1;
    int httpcode = 0;
    int64_t completed = 0;
    std::string etag;
    std::string body;
};

FetchResult Fetch(const std::string &url, const FetchOptions &options = {});

// Removes every proxy variable curl reads from the environment.
void ClearProxyEnvironment();

}  // namespace kivtest
