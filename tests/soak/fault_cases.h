// The fault table: engines that misbehave and engine download servers that
// misbehave, each with the outcome the plug-in must show. The same table is
// run twice: in the core itself, where the status texts can be read, and
// through kivhost under Xvfb, where the browser's view of it is checked.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "script_server.h"

namespace kivsoak {

struct FaultCase {
    std::string name;
    std::string enginefault;  // KIVENGINE_FAULT for the installed engine
    std::string installed;    // "engine" (the reference engine), "garbage", "unexecutable", or "" (download)
    // The download server's reply, given the engine's bytes (download cases).
    kivtest::Script (*reply)(const std::string &engine) = nullptr;
    bool endsbyitself = false;  // the run ends without a stop; else it runs until destroyed
    std::string status;         // the status text when the run has ended (or, for runs that go on, one seen)
    bool statusprefix = false;  // status is a prefix of the text seen
    std::string logtext;        // a line the log must hold, or ""
    bool installs = false;      // the engine ends up installed
    // "slow" or "dead": the first answer redirects to a host name whose
    // resolver answers late or never (a DNS server of the test's own, in a
    // private network and mount namespace; the case is skipped when those
    // cannot be made), and reply serves the connections after it.
    std::string resolver;
    // How the download reaches the server of reply: "" straight over plain
    // HTTP; "tls" to https:// on it; "proxy" and "tunnel" with it as the
    // proxy (http_proxy, https_proxy) for an engine URL on a host that is
    // never resolved. The cases that are not "" run in the core only: the
    // plug-in kivhost loads has its engine URL built in.
    std::string via;
    // A fault of the fetch helper's test build ("--fault=NAME", see
    // fetch/fetch_faults.cpp) for a download through it; "" for the
    // installed helper. These cases run in the core only: kivhost's plug-in
    // starts the helper installed beside it.
    std::string helperfault;
};

// The engine URL for a case served on port, with the proxy variable its
// route needs set; ClearRoute unsets it.
std::string EngineUrlFor(const FaultCase &fc, int port);
void ClearRoute();

// The server's scripts for a case, given the engine's bytes.
std::vector<kivtest::Script> ServerScripts(const FaultCase &fc, const std::string &engine);

const std::vector<FaultCase> &FaultCases();

// GoogleTest prints a case by its name.
inline void PrintTo(const FaultCase &fc, std::ostream *out)
{
    *out << fc.name;
}

}  // namespace kivsoak
