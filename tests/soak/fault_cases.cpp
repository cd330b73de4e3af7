#include "fault_cases.h"

#include <sys/stat.h>

#include <cstdlib>

#include "fault_support.h"
#include "soak_support.h"

namespace kivsoak {

namespace {

using kivtest::Head;
using kivtest::Script;

const char kFailed[] = "Engine download failed. Try later, or fix internet connection.";
const char kRefused[] = "Engine download refused: it was not the expected engine, and it was not run.";
const char kPath[] = "/quenbo/linux_amd64/kivarena.gl64";
const char kRequesting[] = "Download pending. Reqeusting file.";
const char kProxyFailed[] = "Engine download failed: the proxy refused it or could not be reached. Check the proxy settings.";

std::string Length(size_t n)
{
    return "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) + "\r\n";
}

Script Good(const std::string &e)
{
    return {{Head("200 OK", Length(e.size())) + e}};
}
Script ClosesInHead(const std::string &)
{
    return {{"HTTP/1.1 200 OK\r\nContent-Type: application/oct"}};
}
Script ClosesInBody(const std::string &e)
{
    return {{Head("200 OK", Length(e.size()))}, {e.substr(0, e.size() / 2)}};
}
Script Trickles(const std::string &e)
{
    // The head and 60 single bytes, a second apart, last about a minute, well past the 4 seconds
    // the host test watches a run that goes on. An engine under 59 bytes would make substr throw.
    Script s = {{Head("200 OK", Length(e.size())), 1000}};
    for (size_t i = 0; i < 60; i++)
        s.push_back({e.substr(i, 1), 1000});
    return s;
}
Script HugeHead(const std::string &)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Each line is 1,012 bytes and no blank line is added, so the head grows past 3 MiB without
    // ever ending.
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (head.size() < 3 * 1024 * 1024)
        head += line;
    return {{head}};
}
Script RedirectLoop(const std::string &)
{
    return {{Head("302 Found", "Location: http://127.0.0.1:{PORT}" + std::string(kPath) + "\r\nContent-Length: 0\r\n")}};
}
Script LengthTooLong(const std::string &e)
{
    return {{Head("200 OK", Length(e.size() + 1000)) + e}};
}
Script LengthTooShort(const std::string &e)
{
    // The body looks complete by its length but lacks 1,000 bytes, so the digest has to catch it.
    // The subtraction is unsigned: an engine under 1,000 bytes would wrap to a huge length.
    return {{Head("200 OK", Length(e.size() - 1000)) + e}};
}
Script Gzip(const std::string &e)
{
    return {{Head("200 OK", Length(e.size()) + "Content-Encoding: gzip\r\n") + e}};
}
Script NotFound(const std::string &)
{
    return {{Head("404 Not Found", "Content-Length: 9\r\n") + "not found"}};
}
Script ServerError(const std::string &)
{
    return {{Head("500 Internal Server Error", "Content-Length: 5\r\n") + "oops!"}};
}
Script WrongDigest(const std::string &e)
{
    std::string bad = e;
    // Flips one bit in the middle and keeps the size, so the length still agrees and the digest
    // has to differ.
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x40);
    return {{Head("200 OK", Length(bad.size())) + bad}};
}
Script Resets(const std::string &e)
{
    kivtest::ScriptStep body = {e.substr(0, e.size() / 3), 100, true};
    return {{Head("200 OK", Length(e.size()))}, body};
}

// 40,000 Set-Cookie lines in one head just under the head limit, then the
// engine: the cookie store keeps its bound and the engine installs.
Script FloodsCookies(const std::string &e)
{
    std::string head = Length(e.size());
    for (int i = 0; i < 40000; i++)
        head += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
    return {{Head("200 OK", head) + e}};
}
// Takes the client's hello and never answers it (the request is read until
// the server's deadline, then it pauses far beyond the case).
Script StallsTheHandshake(const std::string &)
{
    return {{"", 120000}};
}
// A proxy that passes the head and half the body on, then dies.
Script ProxyDiesInTheBody(const std::string &e)
{
    return {{Head("200 OK", Length(e.size()))}, {e.substr(0, e.size() / 2), 100, true}};
}
// A proxy that takes CONNECT and dies before answering.
Script ProxyDiesBeforeTheTunnel(const std::string &)
{
    return {{"", 0, true}};
}
Script AboveEngineLimit(const std::string &)
{
    return {{Head("200 OK", "Content-Length: 1073741824\r\n") + "x"}};
}

}  // namespace

const std::vector<FaultCase> &FaultCases()
{
    static const std::vector<FaultCase> cases = [] {
        std::vector<FaultCase> c;
        auto engine = [&](const char *name, const char *fault, bool ends, const char *status, bool prefix,
                          const char *log) {
            FaultCase f;
            f.name = name;
            f.enginefault = fault;
            f.installed = "engine";
            f.endsbyitself = ends;
            f.status = status;
            f.statusprefix = prefix;
            f.logtext = log;
            f.installs = true;
            c.push_back(f);
        };
        auto download = [&](const char *name, Script (*reply)(const std::string &), bool ends, const char *status,
                            bool prefix, const char *log, bool installs) {
            FaultCase f;
            f.name = name;
            f.reply = reply;
            f.endsbyitself = ends;
            f.status = status;
            f.statusprefix = prefix;
            f.logtext = log;
            f.installs = installs;
            c.push_back(f);
        };
        engine("engine crashes at start", "crash-start", true, "", false, "eof on pipe");
        engine("engine crashes mid-run", "crash-after=3", true, "", false, "eof on pipe");
        engine("engine ignores quit force", "ignore-quit,ignore-term", false, "Ready", false,
               "Engine did not quit; terminating it");
        engine("engine floods its output", "flood", false, "Flood ", true, "");
        engine("engine writes a 1 MiB line", "long-line=1048576", false, "Ready", false, "ERROR: Pipe full!");
        engine("engine writes nothing", "silent", false, "", false, "");
        engine("engine exits at once", "exit-now", true, "", false, "eof on pipe");
        engine("engine exits leaving a child that holds its output", "leave-child", true, "", false,
               "Engine exited; its output was still held open");
        {
            FaultCase f;
            f.name = "engine cannot be executed (not a program)";
            f.installed = "garbage";
            f.endsbyitself = true;
            f.logtext = "eof on pipe";
            f.installs = true;
            c.push_back(f);
            f.name = "engine cannot be executed (no execute bit)";
            f.installed = "unexecutable";
            c.push_back(f);
        }
        download("download completes (control)", Good, false, "Ready", false, "downloading ", true);
        download("server closes during the head", ClosesInHead, true, kFailed, false, "", false);
        download("server closes during the body", ClosesInBody, true, kFailed, false, "", false);
        download("server trickles one byte a second", Trickles, false, "Download pending. At ", true, "", false);
        download("server sends a huge head", HugeHead, true, kFailed, false, "HTTP: response head exceeds size limit",
                 false);
        download("server redirects in a loop", RedirectLoop, true, kFailed, false, "HTTP: too many redirects", false);
        download("server announces a longer length", LengthTooLong, true, kFailed, false, "", false);
        download("server announces a shorter length", LengthTooShort, true, kRefused, false,
                 "Engine download refused: its SHA-256 digest does not match", false);
        download("server sends gzip", Gzip, true, kFailed, false, "HTTP: no support for gzipped files", false);
        download("server answers 404", NotFound, true, kFailed, false, "HTTP: 404", false);
        download("server answers 500", ServerError, true, kFailed, false, "HTTP: 500", false);
        download("body with the wrong digest", WrongDigest, true, kRefused, false,
                 "Engine download refused: its SHA-256 digest does not match", false);
        download("server resets the connection", Resets, true, kFailed, false, "", false);
        download("server floods cookies", FloodsCookies, false, "Ready", false, "downloading ", true);
        download("engine host resolves slowly", Good, false, "Ready", false, "HTTP: 302 Found", true);
        c.back().resolver = "slow";
        download("engine host never resolves", Good, false, "Download pending. Resolving hostname.", false,
                 "HTTP: 302 Found", false);
        c.back().resolver = "dead";
        download("server announces a body above the engine limit", AboveEngineLimit, true, kFailed, false,
                 "HTTP: request exceeds size limit", false);
        download("server stalls the TLS handshake", StallsTheHandshake, false, kRequesting, false, "", false);
        c.back().via = "tls";
        download("proxy dies during the body", ProxyDiesInTheBody, true, kFailed, false, "", false);
        c.back().via = "proxy";
        download("proxy dies before opening the tunnel", ProxyDiesBeforeTheTunnel, true, kProxyFailed, false,
                 "HTTP: the proxy 127.0.0.1:", false);
        c.back().via = "tunnel";
        // The fetch helper breaks at each point of the engine download: the
        // download fails as a network failure, and the helper is ended.
        const struct {
            const char *name, *fault, *log;
        } helper[] = {
            {"fetch helper dies before the head", "--fault=die-before-head", "ended during a download"},
            {"fetch helper dies mid-body", "--fault=die-mid-body", "ended during a download"},
            {"fetch helper dies before the result", "--fault=die-before-result", "ended during a download"},
            {"fetch helper answers nonsense", "--fault=nonsense", "answered nonsense"},
            {"fetch helper hangs", "--fault=hang", "hung; it is ended"},
        };
        for (const auto &h : helper) {
            download(h.name, Good, true, kFailed, false, h.log, false);
            c.back().helperfault = h.fault;
        }
        return c;
    }();
    return cases;
}

std::vector<Script> ServerScripts(const FaultCase &fc, const std::string &engine)
{
    if (fc.resolver.empty())
        return {fc.reply(engine)};
    std::string location = "http://engine." + fc.resolver + ".test:{PORT}" + kPath;
    return {{{Head("302 Found", "Location: " + location + "\r\nContent-Length: 0\r\n")}}, fc.reply(engine)};
}

std::string EngineUrlFor(const FaultCase &fc, int port)
{
    std::string server = "127.0.0.1:" + std::to_string(port);
    ClearRoute();
    if (fc.via == "tls")
        return "https://" + server + kPath;
    if (fc.via == "proxy" || fc.via == "tunnel") {
        setenv(fc.via == "proxy" ? "http_proxy" : "https_proxy", ("http://" + server).c_str(), 1);
        return std::string(fc.via == "proxy" ? "http" : "https") + "://engine.invalid" + kPath;
    }
    return "http://" + server + kPath;
}

void ClearRoute()
{
    unsetenv("http_proxy");
    unsetenv("https_proxy");
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase> &info)
{
    // GoogleTest accepts only letters, digits and underscores here and needs unique names:
    // "download completes (control)" becomes "download_completes__control_". Two case names that
    // differ only in punctuation would clash.
    std::string name;
    for (char c : info.param.name)
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void InstallFor(const FaultCase &fc, const std::string &home, const std::string &engine)
{
    if (fc.installed == "engine") {
        InstallEngine(home, engine);
    } else if (fc.installed == "garbage") {
        InstallEngine(home, "this is not a program\n");
    } else if (fc.installed == "unexecutable") {
        InstallEngine(home, engine);
        // Mode 0400 leaves the owner read access only. It has to come after the install, which
        // writes this file.
        chmod((home + "/.kiv/curtestgl").c_str(), 0400);
    }
}

bool SawStatus(const std::vector<std::string> &seen, const FaultCase &fc)
{
    // One match is enough. rfind with position 0 tests only the start, so "Flood 7" fits the
    // prefix "Flood ". An empty status without the prefix flag needs an empty text among those
    // seen.
    for (const std::string &s : seen)
        if (fc.statusprefix ? s.rfind(fc.status, 0) == 0 : s == fc.status)
            return true;
    return false;
}

}  // namespace kivsoak
