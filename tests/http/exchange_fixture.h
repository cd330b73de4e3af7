// Drives one download's HTTP exchange by hand over a socket pair: the test
// plays the server on the other end and decides exactly which bytes each
// receive of the client sees. No network, no worker thread, no waits.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/download.h"
#include "http/http_conn.h"
#include "http/vfs_stream.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace kivtest {

class Exchange {
public:
    // A download of url whose connection stands ready to read the response
    // head (the request counts as sent), with a memory pipe as its stream.
    explicit Exchange(const char *url = "http://example.test/file", const char *hostport = "example.test")
    {
        dl = DL_Create(url, DL_DEFAULT_MAXBODYSIZE);
        dl->file = VFSPIPE_Open();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            abort();
        peer = fds[1];
        httpconn_t *con = HTTP_NewConnection();
        con->sock = fds[0];
        con->iobufsize = 524288;
        con->iobuf = static_cast<char *>(malloc(con->iobufsize));
        con->contentlength = -1;
        con->phase = PHASE_HEAD;
        Q_strncpyz(con->hostport, hostport, sizeof(con->hostport));
        dl->connection = con;
        dl->closeconnection = HTTP_Cleanup;
        Sys_AtomicStore(&dl->status, DLS_REQUESTING);
    }
    ~Exchange()
    {
        if (peer >= 0)
            close(peer);
        DL_Close(dl);
    }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Bytes for the client's next receives. While the socket buffer is full
    // the client is polled to take some; sending ends early, returning false,
    // once the client has let go of the connection or has taken nothing in
    // kStalledPolls polls in a row.
    bool Send(const std::string &bytes)
    {
        constexpr int kStalledPolls = 64;
        size_t done = 0;
        int stalled = 0;
        while (done < bytes.size()) {
            ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                stalled = 0;
                continue;
            }
            if (!dl->connection)
                return false;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                abort();
            if (++stalled > kStalledPolls)
                return false;
            Poll();
        }
        return true;
    }
    void CloseServer()
    {
        close(peer);
        peer = -1;
    }

    int Work() { return HTTP_DL_Work(dl); }
    int Poll() { return HTTPDL_Poll(dl); }
    // Polls until the download ends or stops needing this connection (a
    // redirect), at most limit times. Returns the last result.
    int PollWhileBusy(int limit = 64)
    {
        int result = 1;
        for (int i = 0; i < limit && result && dl->connection; i++)
            result = Poll();
        return result;
    }
    int Status() const { return Sys_AtomicLoad(&dl->status); }

    // Sends each piece and polls until the client has taken it, then closes
    // the server's end (unless keepopen) and polls until the download ends
    // (a poll takes at least a kilobyte of what is still buffered). Stops
    // sending once the client has let go of the connection.
    void Play(const std::vector<std::string> &pieces, bool keepopen = false)
    {
        size_t sent = 0;
        for (const std::string &piece : pieces) {
            if (!dl->connection)
                return;
            Send(piece);
            sent += piece.size();
            if (!PollWhileBusy(4))
                return;
        }
        if (!keepopen && dl->connection) {
            CloseServer();
            PollWhileBusy(64 + static_cast<int>(sent / 1024));
        }
    }

    // Everything the stream holds.
    std::string Body() const
    {
        std::string out;
        if (!dl->file)
            return out;
        char buf[8192];
        int n;
        while ((n = dl->file->ReadBytes(dl->file, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    download_t *dl = nullptr;
    int peer = -1;
};

}  // namespace kivtest
