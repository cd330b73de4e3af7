// Arbitrary URLs, redirect answers and cookies, then the request the client
// would send for the URL it ends up with. Whatever the input, the request must
// keep HTTP's grammar: "GET" SP target SP "HTTP/1.1" CRLF, header lines of a
// token name, a colon and a value without CR, LF or other control bytes, one
// Host line holding only server-name bytes, and the blank line at the end. A
// request that breaks it is one a page or a server could have split.
//
// Input: one flag byte, two bytes of URL length, the URL, and the rest as
// header lines of a "302 Found" answer (a Location and Set-Cookie lines, or
// anything else). Flag bit 0 puts "http://" in front of the URL; bit 1 plays
// the answer. Nothing leaves the process: the answer comes over a socket pair.
#include <cstdint>
#include <cstring>
#include <string>

#include "http/cookies.h"
#include "http/http_conn.h"
#include "sys/con_log.h"
#include "tests/http/exchange_fixture.h"

namespace {

bool IsTokenByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+-.^_`|~", c);
}

bool IsHostByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._~[]:%", c);
}

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void CheckRequest(const std::string &req)
{
    size_t lineend = req.find("\r\n");
    Check(lineend != std::string::npos);
    std::string line = req.substr(0, lineend);
    Check(line.compare(0, 4, "GET ") == 0);
    Check(line.size() > 13 && line.compare(line.size() - 9, 9, " HTTP/1.1") == 0);
    std::string target = line.substr(4, line.size() - 13);
    Check(!target.empty() && target[0] == '/');
    for (unsigned char c : target)
        Check(c > 0x20 && c < 0x7f);

    int hosts = 0;
    size_t pos = lineend + 2;
    for (;;) {
        size_t end = req.find("\r\n", pos);
        Check(end != std::string::npos);
        if (end == pos) {
            Check(end + 2 == req.size());
            break;
        }
        std::string header = req.substr(pos, end - pos);
        size_t colon = header.find(':');
        Check(colon != std::string::npos && colon > 0);
        for (size_t i = 0; i < colon; i++)
            Check(IsTokenByte(static_cast<unsigned char>(header[i])));
        for (size_t i = colon + 1; i < header.size(); i++) {
            auto c = static_cast<unsigned char>(header[i]);
            Check(c == '\t' || (c >= 0x20 && c != 0x7f));
        }
        if (header.compare(0, colon, "Host") == 0) {
            hosts++;
            Check(header.size() > colon + 1 && header[colon + 1] == ' ');
            for (size_t i = colon + 2; i < header.size(); i++)
                Check(IsHostByte(static_cast<unsigned char>(header[i])));
        }
        pos = end + 2;
    }
    Check(hosts == 1);
}

// Builds the request for the URL the download is on and checks it.
void CheckRequestFor(download_t *dl)
{
    const char *url = dl->redirecturl[0] ? dl->redirecturl : dl->url;
    httpconn_t *con = HTTP_NewConnection();
    if (!con)
        return;
    char path[HTTP_PATH_SIZE];
    HTTP_SplitUrl(url, con->hostport, sizeof(con->hostport), path, sizeof(path));
    if (HTTP_BuildRequest(dl, con, path))
        CheckRequest(std::string(con->iobuf, con->iobuffill));
    free(con->iobuf);
    free(con);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    con_logpath = "/nonexistent/kivlog";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The answer must fit a socket pair's buffer in one send.
    if (size < 3 || size > 65536)
        return 0;
    int flags = data[0];
    size_t urllen = (size_t{data[1]} << 8 | data[2]) % (size - 2);
    std::string url(reinterpret_cast<const char *>(data + 3), urllen);
    std::string headers(reinterpret_cast<const char *>(data + 3 + urllen), size - 3 - urllen);
    if (flags & 1)
        url = "http://" + url;

    download_t *probe = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
    if (!probe)
        return 0;
    CheckRequestFor(probe);
    DL_Close(probe);

    if (flags & 2) {
        char hostport[128], path[HTTP_PATH_SIZE];
        HTTP_SplitUrl(url.c_str(), hostport, sizeof(hostport), path, sizeof(path));
        kivtest::Exchange ex(url.c_str(), hostport);
        ex.Send("HTTP/1.1 302 Found\r\n" + headers + "\r\n\r\n");
        ex.PollWhileBusy(4);
        if (ex.dl->pollfunc == DL_Decide && ex.Status() == DLS_PENDING && DL_Decide(ex.dl))
            CheckRequestFor(ex.dl);
    }
    Cookie_Monster();
    return 0;
}
