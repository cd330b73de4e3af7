// Mouse look on request, as a game's: with KIVENGINE_MOUSELOOK=1 in the
// environment, the first press in the engine's window grabs the pointer on
// that window and warps it to the window's centre; every motion while
// grabbed is reported as the distance from the centre and warped back, and
// Escape lets the pointer go. What happens comes back as status texts:
// "Input: grabbed" (or "Input: grab refused N" with XGrabPointer's answer),
// "Input: look DX,DY" and "Input: released".
//
// A grab refused because another client holds the pointer (a browser whose
// own grab of the press has not ended yet) is tried again at the release and
// at each motion until it is taken, as games do: the user's click is not lost.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace kiveng {

class MouseLook {
public:
    // Reads KIVENGINE_MOUSELOOK.
    MouseLook();
    bool enabled() const { return enabled_; }
    bool grabbed() const { return grabbed_; }
    // A press in the window of width x height.
    void Press(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports);
    void Motion(Display *dpy, Window window, const XMotionEvent &ev, std::vector<std::string> *reports);
    // A release or a motion in the window: a grab still wanted is tried again.
    void Retry(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports);
    void Key(Display *dpy, KeySym key, std::vector<std::string> *reports);
    // The window is going: a grab on it ends with it.
    void Forget() { grabbed_ = wanted_ = false; }

private:
    // XGrabPointer's answer; the grab and the warp when it is taken.
    int Grab(Display *dpy, Window window, int width, int height, std::vector<std::string> *reports);

    bool enabled_ = false;
    bool grabbed_ = false;
    bool wanted_ = false;  // a press asked for the grab and another client held the pointer
    int centrex_ = 0, centrey_ = 0;
};

}  // namespace kiveng
