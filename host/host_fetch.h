// Fetching a URL for the host: file: URLs from disk and http:// URLs with a
// small HTTP/1.0 client (loopback test servers and plain web servers).
#pragma once

#include <atomic>
#include <string>

namespace kivhost {

struct FetchResult {
    bool ok = false;
    std::string error;     // why it failed, for the host's log
    std::string url;       // the URL finally fetched (after redirects)
    std::string mimetype;  // Content-Type without parameters; empty when unknown
    std::string headers;   // the response head, for NPStream::headers
    std::string body;
};

// Resolves a reference against the URL of the page it appears in.
std::string Url_Resolve(const std::string &base, const std::string &reference);
// A file path made into a file: URL (absolute).
std::string Url_FromPath(const std::string &path);

// Fetches the URL; cancel (may be null) stops a fetch in progress. Redirects
// are followed a few times; bodies are capped.
FetchResult Fetch_Url(const std::string &url, const std::atomic<bool> *cancel);

}  // namespace kivhost
