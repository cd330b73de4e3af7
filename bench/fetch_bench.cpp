// The fetch helper against today's in-process client, in the same run and
// from the same loopback server, round by round (which goes first
// alternates):
//   engine:      a 256 MiB body to its file (the helper writes it through
//                the descriptor; here it is written piece by piece);
//   splash:      a 2048 x 2048 PNG fetched and decoded (the helper decodes it
//                and sends the pixels once; here the body is decoded after
//                the download, as LoadSplashImage does);
//   firstsplash: a small splash as the first download after the plug-in was
//                loaded: the helper is started for it (ended before each
//                round), and its start is in the time.
// Each time runs from DL_CreateThread to the picture or the file in hand.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_fetch [rounds [case]]
// With "once local|helper CASE" it runs one fetch of one side and prints its
// time, for timing whole commands (farm-bench --vs).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "bench/bench_stats.h"
#include "http/download.h"
#include "http/fetch_client.h"
#include "http/vfs_stream.h"
#include "image/img_splash.h"
#include "sys/sys_atomic.h"

namespace {

// A loopback server that answers every connection with the same response.
class Server {
public:
    explicit Server(std::string response) : response_(std::move(response))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                char buf[4096];
                if (read(c, buf, sizeof(buf)) <= 0) {
                    close(c);
                    continue;
                }
                size_t off = 0;
                while (off < response_.size()) {
                    ssize_t n = write(c, response_.data() + off, response_.size() - off);
                    if (n <= 0)
                        break;
                    off += static_cast<size_t>(n);
                }
                close(c);
            }
        });
    }
    ~Server()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string Response(const std::string &body, const char *type)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Png(int side)
{
    std::vector<unsigned char> rgb(static_cast<size_t>(side) * side * 3);
    unsigned int seed = 1;
    for (size_t i = 0; i < rgb.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        rgb[i] = static_cast<unsigned char>((i / 3 % side) + (seed >> 28));
    }
    std::string png;
    stbi_write_png_to_func(
        [](void *ctx, void *data, int size) { static_cast<std::string *>(ctx)->append(static_cast<char *>(data), size); },
        &png, side, side, 3, rgb.data(), side * 3);
    return png;
}

struct File {
    vfsstream_t funcs{};
    int fd = -1;
};
int FileWrite(vfsstream_t *f, const void *b, int n)
{
    return static_cast<int>(write(reinterpret_cast<File *>(f)->fd, b, static_cast<size_t>(n)));
}
int FileDescriptor(vfsstream_t *f)
{
    return reinterpret_cast<File *>(f)->fd;
}
void FileWroteOutside(vfsstream_t *, int64_t, int)
{
}
int64_t FileLen(vfsstream_t *)
{
    return 0;
}
int FileClose(vfsstream_t *)
{
    return 1;
}

std::atomic<bool> done;
bool decoded;
// The completion step: without the helper the body is decoded here, as
// LoadSplashImage does.
void Ended(download_t *dl)
{
    if (dl->picturewanted && !dl->picture && dl->file && Sys_AtomicLoad(&dl->status) == DLS_COMPLETE) {
        int len = static_cast<int>(dl->file->GetLen(dl->file));
        std::vector<unsigned char> body(static_cast<size_t>(len));
        dl->file->ReadBytes(dl->file, body.data(), len);
        int w = 0, h = 0;
        unsigned char *pixels = IMG_DecodeSplash(body.data(), len, dl->url, &w, &h);
        decoded = pixels != nullptr;
        free(pixels);
    } else {
        decoded = dl->picture != nullptr;
    }
    done = true;
}

// One fetch; its seconds, or -1 when it failed.
double Once(bool helper, const std::string &url, bool picture, int fd)
{
    fetch_route = helper ? FETCH_ROUTE_CONFINEMENT : FETCH_ROUTE_LOCAL;
    File file;
    file.fd = fd;
    file.funcs.WriteBytes = FileWrite;
    file.funcs.Descriptor = FileDescriptor;
    file.funcs.WroteOutside = FileWroteOutside;
    file.funcs.GetLen = FileLen;
    file.funcs.Close = FileClose;
    if (fd >= 0) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
            return -1;
    }
    done = false;
    auto start = std::chrono::steady_clock::now();
    download_t *dl = DL_Create(url.c_str(), 1u << 30);
    dl->picturewanted = picture;
    DL_CreateThread(dl, picture ? VFSPIPE_Open() : &file.funcs, Ended);
    while (Sys_AtomicLoad(&dl->keeprunning))
        usleep(200);
    bool ok = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE && (!picture || decoded);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DL_Close(dl);
    return ok ? seconds : -1;
}

struct Case {
    const char *name;
    std::string response;
    bool picture;
    bool fresh;  // the helper is ended before each of its fetches
};

}  // namespace

int main(int argc, char **argv)
{
    // The helper beside this program in the build: the plug-in's own.
    static std::string program = std::string(KIV_FETCH_PROGRAM);
    fetch_program = program.c_str();
    std::vector<Case> cases;
    std::string which = argc > 2 ? argv[2] : "";
    bool once = argc > 3 && !strcmp(argv[1], "once");
    if (once)
        which = argv[3];
    if (which.empty() || which == "engine")
        cases.push_back({"engine", Response(std::string(256u << 20, 'k'), "application/octet-stream"), false, false});
    if (which.empty() || which == "splash")
        cases.push_back({"splash", Response(Png(2048), "image/png"), true, false});
    if (which.empty() || which == "firstsplash")
        cases.push_back({"firstsplash", Response(Png(64), "image/png"), true, true});
    char path[] = "/tmp/kivfetch-bench-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    if (once) {
        Server server(cases[0].response);
        double t = Once(!strcmp(argv[2], "helper"), server.url("/x"), cases[0].picture, fd);
        printf("%s %s %.6f s\n", argv[2], cases[0].name, t);
        Fetch_Shutdown();
        return t < 0;
    }
    int rounds = argc > 1 ? atoi(argv[1]) : 9;
    for (const Case &c : cases) {
        Server server(c.response);
        std::string url = server.url("/x");
        kivbench::Pairs pairs;
        Once(true, url, c.picture, fd);  // warm-up: the page cache, the helper's program
        Once(false, url, c.picture, fd);
        for (int r = 0; r < rounds; r++) {
            double h = 0, l = 0;
            for (int side = 0; side < 2; side++) {
                bool helper = (side == 0) == (r % 2 == 0);
                if (helper && c.fresh)
                    Fetch_Shutdown();
                double t = Once(helper, url, c.picture, fd);
                (helper ? h : l) = t;
            }
            if (h > 0 && l > 0)
                pairs.Add(h, l);
        }
        printf("%s (%zu rounds):\n", c.name, pairs.ours.size());
        kivbench::PrintSpread("helper", kivbench::Summarise(pairs.ours), 1000, "ms");
        kivbench::PrintSpread("in-process", kivbench::Summarise(pairs.peer), 1000, "ms");
        kivbench::PrintSpread("ratio helper / in-process", kivbench::Summarise(pairs.ratio), 1, "x");
        std::vector<double> diff;
        for (size_t i = 0; i < pairs.ours.size(); i++)
            diff.push_back(pairs.ours[i] - pairs.peer[i]);
        kivbench::PrintSpread("difference", kivbench::Summarise(diff), 1000, "ms");
        Fetch_Shutdown();
    }
    close(fd);
    return 0;
}
