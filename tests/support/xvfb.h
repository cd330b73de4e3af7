// A real X server for tests: Xvfb on a display of its own, plus screenshots.
#pragma once

// GoogleTest before Xlib: Xlib's macros (Bool, None, Status) would break
// GoogleTest's own names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivtest {

// Starts Xvfb on a free display (it picks the number and tells it through
// -displayfd), waits until it accepts connections, and stops it by its pid
// when the object goes away: SIGTERM, then SIGKILL, and always reaped.
// The constructor throws std::runtime_error (with Xvfb's messages) when the
// server does not come up.
class Xvfb {
public:
    // The path of Xvfb found on PATH, empty when it is not installed.
    static std::string Path();
    static bool Installed() { return !Path().empty(); }

    // extra: more arguments for the server (-extension NAME turns one off).
    explicit Xvfb(const std::string &screen = "1024x768x24", const std::vector<std::string> &extra = {});
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    // ":N", for DISPLAY.
    const std::string &display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Stops the server now (the destructor does it otherwise).
    void Stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string logpath_;
};

// A test fixture with a fresh Xvfb and an open connection to it. Skips the
// test when Xvfb is not installed. X errors on the connection are recorded
// (see TakeXError) instead of ending the test program.
class XvfbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Arguments the fixture's server is started with beyond its own.
    virtual std::vector<std::string> ServerArguments() { return {}; }
    Display *dpy() const { return dpy_; }
    const std::string &display_name() const { return xvfb_->display(); }
    Xvfb &xvfb() { return *xvfb_; }
    // A mapped top-level window with a plain background, for an engine to
    // draw into.
    Window CreateParent(int x, int y, int width, int height, unsigned long background = 0);
    // The first X error since the last call (0 for none), after a sync.
    int TakeXError();
    // The window's children, bottom first, and its parent (0 when the
    // window is gone).
    std::vector<Window> Children(Window window);
    Window ParentOf(Window window);

private:
    std::unique_ptr<Xvfb> xvfb_;
    Display *dpy_ = nullptr;
};

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Pixels as RGB bytes, row by row, top to bottom.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Rgb8 At(int x, int y) const;
};

// Grabs what is on screen inside the window (its children included) with
// XGetImage. Returns false when the window is not viewable or not there.
bool GrabWindow(Display *dpy, Window window, Screenshot *shot);

// Number of pixels in the region (cut to the picture) whose every channel is
// within `tolerance` of the colour.
long CountNear(const Screenshot &shot, Rgb8 colour, int tolerance, Region region);
// The same over the whole picture.
long CountNear(const Screenshot &shot, Rgb8 colour, int tolerance);

// Writes the picture for people to look at: a binary PPM or an (unfiltered,
// uncompressed) PNG.
bool SavePpm(const Screenshot &shot, const std::string &path);
bool SavePng(const Screenshot &shot, const std::string &path);

}  // namespace kivtest
