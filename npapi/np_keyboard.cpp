// The game's keyboard in a windowless browser. A click into the running
// game gives the engine's window the X focus, so its keys go to the game
// and never reach the browser's own shortcuts. The browser's top-level
// takes the focus again when the user leaves the browser window and comes
// back (a window manager focuses the top-level, not the engine's window
// inside it): while the game holds its claim, the focus goes on to the
// engine's window. Each path of the windowless mode says when the claim
// is made and when it is given up (np_compose.cpp, np_mode_windowless.cpp).
#include "npapi/np_keyboard.h"

#include "npapi/np_xcompose.h"

Window NPKIV_EngineWindowIn(Display *display, Window ours)
{
    Window root = 0, parent = 0, *children = nullptr, found = ours;
    unsigned count = 0;
    if (x.XQueryTree(display, ours, &root, &parent, &children, &count) && children) {
        if (count)
            found = children[count - 1];
        x.XFree(children);
    }
    return found;
}

int NPKIV_FocusCameFromOutside(const XFocusChangeEvent *ev)
{
    return ev->detail != NotifyInferior && ev->detail != NotifyPointer;
}

void NPKIV_KeyboardToEngine(Display *display, Window ours)
{
    if (!NPKIV_BindXCompose() && !xcompose.XSetInputFocus)
        return;  // libX11 without it
    XErrorHandler previous = NPKIV_TrapXErrors(display);
    xcompose.XSetInputFocus(display, NPKIV_EngineWindowIn(display, ours), RevertToParent, CurrentTime);
    NPKIV_UntrapXErrors(display, previous, "giving the keyboard to");
}
