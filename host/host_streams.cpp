// URL requests of the plug-in and the page's data for an instance: fetched
// on a thread of their own, delivered on the main thread as a browser does,
// through NPP_NewStream, NPP_WriteReady, NPP_Write, NPP_DestroyStream and
// NPP_URLNotify.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "host/host.h"
#include "host/host_fetch.h"
#include "host/host_runtime.h"

namespace kivhost {
namespace {

// How long the host keeps offering data to a plug-in that is not ready.
constexpr int kNotReadyRetries = 500;
constexpr int kNotReadyWaitUs = 10000;
// Largest piece handed to one NPP_Write, whatever the plug-in is ready for.
constexpr int32_t kMaxPiece = 65536;

// Writes the body as a file for NPP_StreamAsFile; the caller removes it.
std::string WriteTempFile(const std::string &body)
{
    char name[] = "/tmp/kivhost-stream-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0)
        return std::string();
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done < body.size()) {
        unlink(name);
        return std::string();
    }
    return name;
}

// Offers the body piece by piece; the reason the stream ends with.
NPReason WriteBody(NPP npp, NPStream *stream, const std::string &body, size_t &accepted)
{
    size_t offset = 0;
    int idle = 0;
    while (offset < body.size()) {
        int32_t ready = host.pfuncs.writeready ? host.pfuncs.writeready(npp, stream) : kMaxPiece;
        if (ready <= 0) {
            if (++idle > kNotReadyRetries)
                return NPRES_NETWORK_ERR;
            usleep(kNotReadyWaitUs);
            continue;
        }
        idle = 0;
        int32_t piece = static_cast<int32_t>(
            std::min<size_t>({static_cast<size_t>(ready), static_cast<size_t>(kMaxPiece), body.size() - offset}));
        int32_t taken = host.pfuncs.write(npp, stream, static_cast<int32_t>(offset), piece,
                                          const_cast<char *>(body.data() + offset));
        if (taken < 0)
            return NPRES_NETWORK_ERR;
        size_t step = std::min<size_t>(static_cast<size_t>(taken), static_cast<size_t>(piece));
        accepted += step;
        offset += static_cast<size_t>(piece);  // what the plug-in does not take is dropped, as browsers do
    }
    return NPRES_DONE;
}

void Deliver(HostInstance *inst, const std::string &requested, const FetchResult &result, bool notify,
             void *notifydata)
{
    if (!inst->created || inst->destroyed)
        return;
    NPP npp = &inst->npp;
    NPReason reason = NPRES_NETWORK_ERR;
    if (!result.ok) {
        Host_Log("stream %s: %s", requested.c_str(), result.error.c_str());
    } else if (host.pfuncs.newstream && host.pfuncs.write && host.pfuncs.destroystream) {
        NPStream stream = {};
        stream.url = result.url.c_str();
        stream.end = static_cast<uint32_t>(result.body.size());
        stream.notifyData = notify ? notifydata : nullptr;
        stream.headers = result.headers.empty() ? nullptr : result.headers.c_str();
        std::string mime = !result.mimetype.empty() ? result.mimetype
                           : !notify               ? inst->tag.mimetype
                                                   : std::string("application/octet-stream");
        uint16_t stype = NP_NORMAL;
        NPError err = host.pfuncs.newstream(npp, const_cast<char *>(mime.c_str()), &stream, 0, &stype);
        if (err != NPERR_NO_ERROR) {
            Host_Log("stream %s: NPP_NewStream refused it (%d)", result.url.c_str(), err);
        } else {
            size_t accepted = 0;
            reason = NPRES_DONE;
            if (stype != NP_ASFILEONLY)
                reason = WriteBody(npp, &stream, result.body, accepted);
            std::string file;
            if (reason == NPRES_DONE && (stype == NP_ASFILE || stype == NP_ASFILEONLY) && host.pfuncs.asfile) {
                file = WriteTempFile(result.body);
                host.pfuncs.asfile(npp, &stream, file.empty() ? nullptr : file.c_str());
            }
            NPError destroyed = host.pfuncs.destroystream(npp, &stream, reason);
            if (!file.empty())
                unlink(file.c_str());
            Host_Log("stream %s: %zu bytes, %zu accepted, type %u, ended with reason %d (%d)", result.url.c_str(),
                     result.body.size(), accepted, stype, reason, destroyed);
        }
    }
    if (notify && host.pfuncs.urlnotify && !inst->destroyed)
        host.pfuncs.urlnotify(npp, requested.c_str(), reason, notifydata);
}

}  // namespace

NPError Streams_Request(HostInstance *inst, const std::string &url, const char *target, bool notify,
                        void *notifydata)
{
    std::string resolved = Url_Resolve(host.pageurl, url);
    if (target) {
        // A page load into a frame or window: nothing reaches the plug-in.
        Host_Log("open %s in \"%s\"", resolved.c_str(), target);
        if (notify)
            Runtime_PostToMain([inst, url, notifydata] {
                if (inst->created && !inst->destroyed && host.pfuncs.urlnotify)
                    host.pfuncs.urlnotify(&inst->npp, url.c_str(), NPRES_DONE, notifydata);
            });
        return NPERR_NO_ERROR;
    }
    Host_Trace("fetch %s", resolved.c_str());
    host.fetchers.emplace_back([inst, url, resolved, notify, notifydata] {
        auto result = std::make_shared<FetchResult>(Fetch_Url(resolved, &host.cancelfetches));
        Runtime_PostToMain([inst, url, result, notify, notifydata] { Deliver(inst, url, *result, notify, notifydata); });
    });
    return NPERR_NO_ERROR;
}

void Streams_Finish()
{
    host.cancelfetches = true;
    for (auto &t : host.fetchers)
        if (t.joinable())
            t.join();
    host.fetchers.clear();
}

}  // namespace kivhost
