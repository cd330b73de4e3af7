// A loopback HTTP server of a publisher's release: a few named files (the
// description, its signature, engines), each with an ETag that a matching
// If-None-Match answers with a 304. A file may be cut short after some bytes
// to break a download off (every whole answer, or the first one only); a
// range request whose If-Range is the file's ETag gets the rest. Requests
// are recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

class ReleaseServer {
public:
    struct File {
        std::string body;
        size_t cutat = std::string::npos;  // close after this many bytes
        bool cutonce = false;               // only the first whole answer is cut
    };
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer &) = delete;
    ReleaseServer &operator=(const ReleaseServer &) = delete;

    std::string url(const std::string &path) const;
    void Put(const std::string &path, File file);
    void Remove(const std::string &path);
    std::vector<std::string> requests();
    // Requests of path answered so far (304s included).
    int Served(const std::string &path);
    // Requests answered 304 Not Modified so far.
    int NotModified();

private:
    void Run();
    void Answer(int fd);

    int listenfd_ = -1;
    int stoppipe_[2] = {-1, -1};
    int port_ = 0;
    std::mutex lock_;
    std::map<std::string, File> files_;
    std::map<std::string, int> served_;
    int notmodified_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kivtest
