#include "xvfb.h"

#include "host/host_pixels.h"
#include "test_support.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivtest {

namespace {

using Clock = std::chrono::steady_clock;

// Xlib's error handler is process-wide and takes no user data, so the code is kept here rather
// than in the fixture. 0 means no error.
int g_x_error = 0;

// Keeps the first error, since later ones are often just its consequences.
int RecordXError(Display *, XErrorEvent *event)
{
    if (!g_x_error)
        g_x_error = event->error_code;
    return 0;
}

std::string ReadLog(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A test may stop the server under its own connection; that must not end
// the test program, as Xlib's default handlers would.
int IgnoreIOError(Display *)
{
    return 0;
}

// Xlib calls this after the I/O error handler returns. Its default exits the process, so replacing
// only the other handler would not be enough.
void IgnoreIOErrorExit(Display *, void *) {}

}  // namespace

std::string Xvfb::Path()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::stringstream split(dirs);
    std::string dir;
    while (std::getline(split, dir, ':')) {
        // An empty PATH element means the current directory: "/usr/bin::/bin" tries "./Xvfb"
        // second.
        std::string candidate = (dir.empty() ? "." : dir) + "/Xvfb";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

Xvfb::Xvfb(const std::string &screen, const std::vector<std::string> &extra)
{
    std::string path = Path();
    if (path.empty())
        throw std::runtime_error("Xvfb is not installed");

    char logtempl[] = "/tmp/kivxvfb.XXXXXX";
    int logfd = mkstemp(logtempl);
    if (logfd < 0)
        throw std::runtime_error("mkstemp failed");
    logpath_ = logtempl;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(logfd);
        throw std::runtime_error("pipe failed");
    }

    // Everything the child needs is made before the fork. The display number
    // comes back on descriptor 3.
    // -noreset: without it the server resets whenever its last client leaves
    // and turns connections away meanwhile.
    std::vector<std::string> args = {path, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(logfd, STDOUT_FILENO);
        dup2(logfd, STDERR_FILENO);
        dup2(fds[1], 3);
        close_range(4, ~0U, 0);
        // A test program that dies without its destructors still takes the
        // server along.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(logfd);
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error("fork failed");
    }

    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;  // Xvfb ended before it was ready
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        std::string log = ReadLog(logpath_);
        Stop();
        throw std::runtime_error("Xvfb did not come up: " + log);
    }
    display_ = ":" + number.substr(0, number.find('\n'));

    // -displayfd is written once the server listens; make sure a client gets
    // through before handing the display out.
    for (;;) {
        if (Display *probe = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(probe);
            break;
        }
        if (Clock::now() >= deadline) {
            std::string log = ReadLog(logpath_);
            Stop();
            throw std::runtime_error("Xvfb on " + display_ + " takes no connections: " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Can be called repeatedly: pid_ and logpath_ are reset once dealt with, so a later call, such as
// the destructor's, finds nothing to do.
void Xvfb::Stop()
{
    // The guard matters beyond skipping work: kill with a pid of -1 would signal every process it
    // may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!ReapWithin(pid_, 3000)) {
            kill(pid_, SIGKILL);
            ReapWithin(pid_, 3000);
        }
        pid_ = -1;
    }
    if (!logpath_.empty()) {
        unlink(logpath_.c_str());
        logpath_.clear();
    }
}

Xvfb::~Xvfb()
{
    Stop();
}

void XvfbTest::SetUp()
{
    if (!Xvfb::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>("1024x768x24", ServerArguments());
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr) << "cannot connect to " << xvfb_->display();
    XSetErrorHandler(RecordXError);
    XSetIOErrorHandler(IgnoreIOError);
    XSetIOErrorExitHandler(dpy_, IgnoreIOErrorExit, nullptr);
    g_x_error = 0;
}

void XvfbTest::TearDown()
{
    // The connection is closed before the server is stopped, so that closing it still has a peer.
    if (dpy_)
        XCloseDisplay(dpy_);
    dpy_ = nullptr;
    xvfb_.reset();
}

std::vector<Window> XvfbTest::Children(Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy_, window, &root, &parent, &children, &count) && children)
        out.assign(children, children + count);
    // Xlib allocates the list and leaves it null when there are no children. If the window is
    // gone, the failed query also records an error for TakeXError.
    if (children)
        XFree(children);
    return out;
}

Window XvfbTest::ParentOf(Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, window, &root, &parent, &children, &count))
        parent = 0;
    if (children)
        XFree(children);
    return parent;
}

Window XvfbTest::CreateParent(int x, int y, int width, int height, unsigned long background)
{
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, background);
    XMapWindow(dpy_, w);
    // Waits until the server has handled both requests, so another connection can use the window
    // as soon as this returns.
    XSync(dpy_, False);
    return w;
}

// X errors arrive asynchronously; the sync makes the server answer everything sent so far, so
// their errors reach RecordXError before the code is read.
int XvfbTest::TakeXError()
{
    XSync(dpy_, False);
    int code = g_x_error;
    g_x_error = 0;
    return code;
}

Rgb8 Screenshot::At(int x, int y) const
{
    // Three bytes per pixel: in a picture 100 wide, (5, 2) starts at (2 * 100 + 5) * 3 = 615.
    // There is no bounds check, so the caller must stay inside the picture.
    std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool GrabWindow(Display *dpy, Window window, Screenshot *shot)
{
    XWindowAttributes attrs{};
    // XGetImage on an unviewable window is an X error, so the state is checked first. *shot is
    // untouched whenever false is returned.
    if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable)
        return false;
    XImage *image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    shot->width = attrs.width;
    shot->height = attrs.height;
    shot->rgb = kivhost::Pixels_FromImage(image, attrs.visual);
    XDestroyImage(image);
    return true;
}

long CountNear(const Screenshot &shot, Rgb8 colour, int tolerance, Region region)
{
    // The channels are widened to int, so the differences can go negative without wrapping. With
    // tolerance 2, 250 matches 252 but 249 does not.
    auto near = [tolerance](int a, int b) { return a - b <= tolerance && b - a <= tolerance; };
    int x0 = std::max(0, region.x), y0 = std::max(0, region.y);
    // A region at x = -5 with width 20 covers columns 0 to 14. One wholly outside the picture
    // leaves the loops empty and counts 0.
    int x1 = std::min(shot.width, region.x + region.width), y1 = std::min(shot.height, region.y + region.height);
    long count = 0;
    for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++) {
            Rgb8 p = shot.At(x, y);
            if (near(p.r, colour.r) && near(p.g, colour.g) && near(p.b, colour.b))
                count++;
        }
    }
    return count;
}

long CountNear(const Screenshot &shot, Rgb8 colour, int tolerance)
{
    return CountNear(shot, colour, tolerance, {0, 0, shot.width, shot.height});
}

bool SavePpm(const Screenshot &shot, const std::string &path)
{
    return kivhost::Pixels_WritePpm(path, static_cast<unsigned>(shot.width), static_cast<unsigned>(shot.height),
                                    shot.rgb);
}

namespace {

// Inverting on entry and exit lets calls be chained: passing one part's result as crc for the next
// gives the checksum of both joined.
std::uint32_t Crc32(const std::uint8_t *data, std::size_t size, std::uint32_t crc = 0)
{
    crc = ~crc;
    for (std::size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG's fields and the zlib checksum require: 1024 becomes 00 00
// 04 00.
void Put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the checksum covers the type and the data. The type must
// have at least four characters; empty data gives a 12-byte chunk.
void PutChunk(std::vector<std::uint8_t> &out, const char *type, const std::vector<std::uint8_t> &data)
{
    Put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, Crc32(body.data(), body.size()));
}

}  // namespace

bool SavePng(const Screenshot &shot, const std::string &path)
{
    // The image data is a zlib stream of stored (uncompressed) blocks: no
    // compression library needed, and any viewer reads it.
    std::vector<std::uint8_t> raw;
    std::size_t row = static_cast<std::size_t>(shot.width) * 3;
    for (int y = 0; y < shot.height; y++) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), shot.rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                   shot.rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    std::vector<std::uint8_t> z = {0x78, 0x01};
    std::size_t pos = 0;
    // A stored block's length has 16 bits, hence the 65535 limit. A 200x150 picture has 150 * 601
    // = 90150 raw bytes, split into 65535 and 24615. Running the body first gives even empty data
    // its one final block.
    do {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length goes low byte first, then its complement: 24615 is written as 27 60 D8 9F.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // The zlib stream ends with an Adler-32 of the raw bytes, not of the block headers. Bytes 1
    // and 2 give a = 4, b = 6. Reducing at each step keeps both sums from overflowing.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, (b << 16) | a);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    Put32(ihdr, static_cast<std::uint32_t>(shot.width));
    Put32(ihdr, static_cast<std::uint32_t>(shot.height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    PutChunk(png, "IHDR", ihdr);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    // A file that could not be opened leaves the stream in a failed state, which gives false here.
    return static_cast<bool>(out);
}

}  // namespace kivtest
