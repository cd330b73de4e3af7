/*
 * Turns a URL into a FetchResult, blocking the caller until the whole body is in memory or the
 * attempt has failed. Fetch_Url chooses by scheme between reading a file and an HTTP loop that
 * makes one connection per hop, resolving each redirect against the URL just fetched. Failures
 * come back as ok left false with a text in error. Nothing is kept between calls; the one thing
 * shared with another thread is the caller's cancel flag, which is polled while a socket is waited
 * for.
 */
#include "host/host_fetch.h"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/host_page.h"

namespace kivhost {
namespace {

// Larger bodies than this are refused: the host holds a body in memory.
constexpr size_t kMaxBody = 512u << 20;
// A response head longer than this is not HTTP.
constexpr size_t kMaxHead = 64u << 10;
// How long a quiet connection is waited for.
constexpr int kIdleTimeoutMs = 15000;
// Counts the redirects followed, not the requests: with 5, the loop in FetchHttp makes up to six
// GETs.
constexpr int kMaxRedirects = 5;

// Returns an empty string when the text has no scheme, which Url_Resolve takes as "relative". A
// colon further on does not count: in "a/b:c" the slash comes before it and ends the search.
std::string Scheme(const std::string &url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::string();
    for (size_t i = 0; i < colon; i++) {
        char c = url[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::string();
    }
    return Page_Lower(url.substr(0, colon));
}

// Decodes once, without rescanning its output: "%2541" becomes "%41", not "A". A percent sign
// without two hex digits after it is kept, so "100%" comes back unchanged.
std::string PercentDecode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Removes "." and ".." segments of an absolute path.
std::string NormalisePath(const std::string &path)
{
    // "/a/b/../c/" gives the parts a and c and so "/a/c/". Empty segments are dropped, which folds
    // double slashes, and ".." at the root is ignored, so the result cannot climb above "/".
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string seg;
    while (std::getline(in, seg, '/')) {
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto &p : parts)
        out += "/" + p;
    // getline yields no last empty segment for a closing slash, so it is put back here; an empty
    // result becomes the root.
    if (out.empty() || (!path.empty() && path.back() == '/'))
        out += "/";
    return out;
}

// Fetch_Url has already matched the scheme, so the five characters cut off below are there. The
// type and headers stay empty for a file.
FetchResult FetchFile(const std::string &url)
{
    FetchResult result;
    result.url = url;
    std::string rest = url.substr(5);  // after "file:"
    // The host part is skipped: "//localhost/tmp/a" and "///tmp/a" both give "/tmp/a". With no
    // slash after the host, the path is the root.
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" remains part of
    // the file name.
    std::string path = PercentDecode(rest.substr(0, rest.find_first_of("?#")));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = "cannot open " + path;
        return result;
    }
    std::ostringstream data;
    data << in.rdbuf();
    result.body = data.str();
    result.ok = true;
    return result;
}

struct HttpTarget {
    std::string host;
    std::string port = "80";
    std::string path = "/";
};

bool ParseHttpUrl(const std::string &url, HttpTarget &target)
{
    if (Page_Lower(url.substr(0, 7)) != "http://")
        return false;
    std::string rest = url.substr(7);
    size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        target.path = rest.substr(slash);
    if (target.path[0] != '/')
        target.path = "/" + target.path;
    size_t hash = target.path.find('#');
    // A fragment is for the client alone and is not sent to the server.
    if (hash != std::string::npos)
        target.path.resize(hash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    // An IPv6 address has colons of its own, so the port is looked for after the bracket:
    // "[::1]:8080" gives "::1" and "8080".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            target.port = authority.substr(close + 2);
    } else {
        size_t colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            target.port = authority.substr(colon + 1);
    }
    return !target.host.empty() && !target.port.empty();
}

// Waits until the socket is ready, in short slices so that a cancel is seen.
bool WaitReady(int fd, short events, const std::atomic<bool> *cancel)
{
    // 150 slices of 100 ms make up the limit. It applies to one wait, not to the whole fetch, so a
    // slow server that keeps sending is not cut off. An interrupted poll uses up a slice.
    // Readiness may also mean a socket error, which the caller's next call on the socket reports.
    for (int waited = 0; waited < kIdleTimeoutMs; waited += 100) {
        if (cancel && cancel->load())
            return false;
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, 100);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Tries each resolved address in turn and returns the first that connects, as a non-blocking
// descriptor the caller must close, or -1 with error set. The cancel flag is not looked at during
// name resolution.
int Connect(const HttpTarget &target, const std::atomic<bool> *cancel, std::string &error)
{
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list) != 0 || !list) {
        error = "cannot resolve " + target.host;
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and the waiting happens in WaitReady,
        // where a cancel is noticed.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        // errno must be read before another call can change it. A socket becomes writable when the
        // connection fails too, so SO_ERROR decides whether it was made.
        if (errno == EINPROGRESS && WaitReady(fd, POLLOUT, cancel) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
            break;
        close(fd);
        // The loop goes on only while fd is negative, so this reset is what lets the next address
        // be tried.
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0)
        error = "cannot connect to " + target.host + ":" + target.port;
    return fd;
}

// Returns the first header of that name, compared without regard to case, or an empty string when
// there is none.
std::string HeaderValue(const std::string &head, const char *name)
{
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);  // status line
    std::string wanted = Page_Lower(name);
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || Page_Lower(line.substr(0, colon)) != wanted)
            continue;
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        // getline splits at the line feed, so the carriage return is still at the end and is
        // trimmed with the blanks: " text/html\r" gives b = 1, e = 9 and "text/html".
        size_t e = value.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    }
    return std::string();
}

// One GET; the reply is read to the end of the connection.
bool HttpGet(const std::string &url, const std::atomic<bool> *cancel, int &status, std::string &head,
             std::string &body, std::string &error)
{
    HttpTarget target;
    if (!ParseHttpUrl(url, target)) {
        error = "bad URL " + url;
        return false;
    }
    int fd = Connect(target, cancel, error);
    if (fd < 0)
        return false;
    // Asking for HTTP/1.0 and a closed connection lets the end of the stream mark the end of the
    // body, so there is no chunked coding to undo.
    std::string request = "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host +
                          (target.port == "80" ? "" : ":" + target.port) +
                          "\r\nUser-Agent: kivhost\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error here; otherwise
        // SIGPIPE would end the host.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(fd, POLLOUT, cancel))
                break;
        } else {
            break;
        }
    }
    std::string reply;
    // A request that was not sent in full skips the reading loop; its error text is filled in
    // after the socket is closed.
    bool failed = sent < request.size();
    char buf[65536];
    while (!failed) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            // The head has not been split off yet, so the limit allows for both parts together.
            if (reply.size() > kMaxBody + kMaxHead) {
                error = "body too large";
                failed = true;
            }
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitReady(fd, POLLIN, cancel)) {
                error = "timed out or cancelled";
                failed = true;
            }
        } else {
            error = strerror(errno);
            failed = true;
        }
    }
    close(fd);
    if (failed) {
        if (error.empty())
            error = "send failed";
        return false;
    }
    size_t end = reply.find("\r\n\r\n");
    // The length of the blank line found, 4 or 2 for bare line feeds. It stays with the head, and
    // the body starts right after it.
    size_t skip = 4;
    if (end == std::string::npos) {
        end = reply.find("\n\n");
        skip = 2;
    }
    if (end == std::string::npos || end > kMaxHead || reply.compare(0, 5, "HTTP/") != 0) {
        error = "no HTTP response head";
        return false;
    }
    head = reply.substr(0, end + skip);
    body = reply.substr(end + skip);
    size_t sp = head.find(' ');
    // atoi stops at the first non-digit, so "HTTP/1.1 404 Not Found" gives 404. A first line
    // without a space gives 0, which FetchHttp reports as a failure.
    status = sp == std::string::npos ? 0 : atoi(head.c_str() + sp + 1);
    std::string length = HeaderValue(head, "Content-Length");
    // A closed connection alone does not tell a finished body from a broken one. The lengths must
    // be equal, so a longer body is refused too; without the header the body is taken as it came.
    if (!length.empty() && strtoull(length.c_str(), nullptr, 10) != body.size()) {
        error = "body cut short";
        return false;
    }
    return true;
}

FetchResult FetchHttp(const std::string &start, const std::atomic<bool> *cancel)
{
    FetchResult result;
    std::string url = start;
    for (int hop = 0; hop <= kMaxRedirects; hop++) {
        int status = 0;
        std::string head, body;
        // Set on each hop, so that even a failed result names the URL last tried.
        result.url = url;
        if (!HttpGet(url, cancel, status, head, body, result.error))
            return result;
        std::string location = HeaderValue(head, "Location");
        // A redirect status without a Location falls through to the check below and fails, as does
        // each other status but 200.
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
            !location.empty()) {
            // Resolved against the current hop, not the start. A Location with a scheme other than
            // http is refused by ParseHttpUrl on the next turn, so a server cannot redirect to a
            // local file.
            url = Url_Resolve(url, location);
            continue;
        }
        if (status != 200) {
            result.error = "HTTP status " + std::to_string(status);
            return result;
        }
        std::string type = HeaderValue(head, "Content-Type");
        // "Text/HTML ; charset=utf-8" is cut to "Text/HTML " and lowered; the loop below drops the
        // blank left before the semicolon.
        result.mimetype = Page_Lower(type.substr(0, type.find(';')));
        while (!result.mimetype.empty() && result.mimetype.back() == ' ')
            result.mimetype.pop_back();
        result.headers = head;
        result.body = std::move(body);
        result.ok = true;
        return result;
    }
    result.error = "too many redirects";
    return result;
}

}  // namespace

std::string Url_FromPath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return "file://" + path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return "file:///" + path;
    return "file://" + NormalisePath(std::string(cwd) + "/" + path);
}

std::string Url_Resolve(const std::string &base, const std::string &reference)
{
    if (!Scheme(reference).empty())
        return reference;
    std::string scheme = Scheme(base);
    if (scheme.empty())
        return reference;
    size_t pathstart = scheme.size() + 1;
    if (base.compare(pathstart, 2, "//") == 0) {
        size_t slash = base.find('/', pathstart + 2);
        pathstart = slash == std::string::npos ? base.size() : slash;
    }
    std::string prefix = base.substr(0, pathstart);
    std::string basepath = base.substr(pathstart);
    basepath = basepath.substr(0, basepath.find_first_of("?#"));
    if (reference.compare(0, 2, "//") == 0)
        return scheme + ":" + reference;
    if (reference.empty())
        return base;
    if (reference[0] == '#' || reference[0] == '?')
        return prefix + basepath + reference;
    // The query is set aside so that slashes and dots in it are not folded as path segments.
    std::string refpath = reference, query;
    size_t q = reference.find_first_of("?#");
    if (q != std::string::npos) {
        refpath = reference.substr(0, q);
        query = reference.substr(q);
    }
    // Without a slash rfind gives npos, and adding 1 wraps it to 0: the directory is then empty
    // and the root takes its place below.
    std::string dir = basepath.substr(0, basepath.rfind('/') + 1);
    std::string path = refpath[0] == '/' ? refpath : (dir.empty() ? "/" : dir) + refpath;
    return prefix + NormalisePath(path) + query;
}

// The cancel flag reaches HTTP fetches only; a file is read to its end regardless. A scheme other
// than these two returns an error without any I/O.
FetchResult Fetch_Url(const std::string &url, const std::atomic<bool> *cancel)
{
    std::string scheme = Scheme(url);
    if (scheme == "file")
        return FetchFile(url);
    if (scheme == "http")
        return FetchHttp(url, cancel);
    FetchResult result;
    result.url = url;
    result.error = "unsupported URL " + url;
    return result;
}

}  // namespace kivhost
