#include "engine/engine_mouselook.h"

#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

namespace kiveng {

MouseLook::MouseLook()
{
    const char *value = getenv("KIVENGINE_MOUSELOOK");
    enabled_ = value && strcmp(value, "1") == 0;
}

int MouseLook::Grab(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports)
{
    int status = XGrabPointer(dpy, window, False, PointerMotionMask | ButtonPressMask | ButtonReleaseMask,
                              GrabModeAsync, GrabModeAsync, window, None, CurrentTime);
    if (status != GrabSuccess)
        return status;
    grabbed_ = true;
    wanted_ = false;
    centrex_ = width / 2;
    centrey_ = height / 2;
    XWarpPointer(dpy, None, window, 0, 0, 0, 0, centrex_, centrey_);
    reports->push_back("Input: grabbed");
    return status;
}

void MouseLook::Press(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports)
{
    if (!enabled_ || grabbed_)
        return;
    int status = Grab(dpy, window, width, height, reports);
    if (status == GrabSuccess)
        return;
    reports->push_back("Input: grab refused " + std::to_string(status));
    wanted_ = status == AlreadyGrabbed;
}

void MouseLook::Retry(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports)
{
    if (enabled_ && wanted_ && !grabbed_ && Grab(dpy, window, width, height, reports) != AlreadyGrabbed &&
        !grabbed_)
        wanted_ = false;  // refused for good (the window not viewable, say): the next press asks again
}

void MouseLook::Motion(Display *dpy, Window window, const XMotionEvent &ev, std::vector<std::string> *reports)
{
    if (!grabbed_ || (ev.x == centrex_ && ev.y == centrey_))
        return;  // the warp back comes as a motion too
    reports->push_back("Input: look " + std::to_string(ev.x - centrex_) + "," + std::to_string(ev.y - centrey_));
    XWarpPointer(dpy, None, window, 0, 0, 0, 0, centrex_, centrey_);
}

void MouseLook::Key(Display *dpy, KeySym key, std::vector<std::string> *reports)
{
    if (!grabbed_ || key != XK_Escape)
        return;
    XUngrabPointer(dpy, CurrentTime);
    grabbed_ = false;
    reports->push_back("Input: released");
}

}  // namespace kiveng
