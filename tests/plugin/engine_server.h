// A loopback HTTP server that serves one file, the engine download, on a
// thread of its own. It answers every request on 127.0.0.1 with the same
// reply, can pause the body at a chosen byte until released, and stops by
// itself when the object goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kivtest {

class EngineServer {
public:
    struct Reply {
        std::string body;
        int status = 200;
        size_t holdat = std::string::npos;   // pause after this many body bytes until Release()
        size_t cutat = std::string::npos;    // close the connection after this many body bytes
    };

    explicit EngineServer(Reply reply);
    ~EngineServer();
    EngineServer(const EngineServer &) = delete;
    EngineServer &operator=(const EngineServer &) = delete;

    std::string url() const;
    int requests();
    void SetReply(Reply reply);
    void Release();

private:
    void Serve();
    void Answer(int conn);
    void AwaitHeadRead(int conn);
    bool SendAll(int conn, const char *data, size_t len);

    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    Reply reply_;
    bool released_ = false;
    bool stopping_ = false;
    int requests_ = 0;
    std::thread thread_;
};

}  // namespace kivtest
