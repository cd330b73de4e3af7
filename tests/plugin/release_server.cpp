#include "release_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "script_server.h"

namespace kivtest {

namespace {

std::string ETagOf(const std::string &body)
{
    return "\"" + std::to_string(std::hash<std::string>{}(body)) + "\"";
}

bool SendAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t put = send(fd, data, len, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        data += put;
        len -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

ReleaseServer::ReleaseServer()
{
    listenfd_ = ListenLoopback(16, &port_);
    if (listenfd_ < 0 || pipe(stoppipe_) != 0)
        throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { Run(); });
}

ReleaseServer::~ReleaseServer()
{
    char one = 1;
    if (write(stoppipe_[1], &one, 1) != 1)
        perror("release server stop");
    thread_.join();
    close(listenfd_);
    close(stoppipe_[0]);
    close(stoppipe_[1]);
}

std::string ReleaseServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::Put(const std::string &path, File file)
{
    std::lock_guard<std::mutex> hold(lock_);
    files_[path] = std::move(file);
}

void ReleaseServer::Remove(const std::string &path)
{
    std::lock_guard<std::mutex> hold(lock_);
    files_.erase(path);
}

std::vector<std::string> ReleaseServer::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

int ReleaseServer::Served(const std::string &path)
{
    std::lock_guard<std::mutex> hold(lock_);
    return served_[path];
}

int ReleaseServer::NotModified()
{
    std::lock_guard<std::mutex> hold(lock_);
    return notmodified_;
}

void ReleaseServer::Run()
{
    for (;;) {
        pollfd fds[2] = {{listenfd_, POLLIN, 0}, {stoppipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int fd = accept(listenfd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        Answer(fd);
        close(fd);
    }
}

void ReleaseServer::Answer(int fd)
{
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 10000) <= 0)
            return;
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0)
            return;
        request.append(buf, static_cast<size_t>(got));
    }
    size_t sp = request.find(' ');
    size_t sp2 = request.find(' ', sp + 1);
    std::string path = sp == std::string::npos || sp2 == std::string::npos ? "" : request.substr(sp + 1, sp2 - sp - 1);
    File file;
    bool found;
    {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        served_[path]++;
        auto it = files_.find(path);
        found = it != files_.end();
        if (found)
            file = it->second;
    }
    std::string reply;
    if (!found) {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, reply.data(), reply.size());
        return;
    }
    std::string etag = ETagOf(file.body);
    if (request.find("If-None-Match: " + etag + "\r\n") != std::string::npos) {
        reply = "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nConnection: close\r\n\r\n";
        {
            std::lock_guard<std::mutex> hold(lock_);
            notmodified_++;
        }
        SendAll(fd, reply.data(), reply.size());
        return;
    }
    size_t from = 0;
    size_t range = request.find("Range: bytes=");
    if (range != std::string::npos && request.find("If-Range: " + etag + "\r\n") != std::string::npos)
        from = std::stoul(request.substr(range + 13));
    if (from && from < file.body.size())
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(file.body.size() - from) +
                "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.body.size() - 1) + "/" +
                std::to_string(file.body.size()) + "\r\nETag: " + etag + "\r\nConnection: close\r\n\r\n";
    else
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.body.size()) + "\r\nETag: " + etag +
                "\r\nConnection: close\r\n\r\n";
    if (!from || from >= file.body.size())
        from = 0;
    if (!from && file.cutonce && file.cutat < file.body.size()) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = files_.find(path);
        if (it != files_.end())
            it->second.cutat = std::string::npos;  // the next whole answer is whole
    }
    size_t send = file.cutat < file.body.size() ? file.cutat : file.body.size();
    reply.append(file.body, from, send > from ? send - from : 0);
    SendAll(fd, reply.data(), reply.size());
}

}  // namespace kivtest
