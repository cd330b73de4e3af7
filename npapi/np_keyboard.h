// The game's claim on the keyboard in the windowless mode (np_keyboard.cpp),
// shared by its composed path and its fallback window. Main thread only, on
// the plug-in's own X connection.
#pragma once

#include "npapi/np_xwindow.h"

// The engine's own window inside ours (our topmost child), or ours.
Window NPKIV_EngineWindowIn(Display *display, Window ours);
// The browser's top-level got the X focus (its FocusIn): 1 when it came
// from outside the top-level (the user came back to the browser window),
// 0 when it came back from a window inside it or only followed the pointer.
int NPKIV_FocusCameFromOutside(const XFocusChangeEvent *ev);
// Gives the keyboard to the engine's window inside ours.
void NPKIV_KeyboardToEngine(Display *display, Window ours);
