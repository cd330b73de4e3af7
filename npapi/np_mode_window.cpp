// The plain window mode: the browser hands over an X window and nothing
// that lets the plug-in take its events (it runs no Xt on its display, or
// libXt cannot be loaded). The engine gets the window and draws in it;
// page script starts it. Nothing is drawn here and no X call is made.
#include "npapi/np_mode.h"

namespace {

int Begin(npkivinstance_t * /*inst*/)
{
    return 1;  // what every browser offers a plug-in that asks for nothing
}

// A report without a window keeps the last one.
plugtarget_t Hook(npkivinstance_t * /*inst*/, const NPWindow *window)
{
    return NPKIV_WindowTarget(window);
}

void Unhook(npkivinstance_t * /*inst*/) {}

void Paint(npkivinstance_t * /*inst*/) {}

}  // namespace

const npkivmode_t npkiv_mode_window = {
    "window", Begin, Hook, Unhook, Paint,
    nullptr,  // nothing to wake the main thread for: nothing is drawn
    nullptr,  // no events reach the plug-in
    NPKIV_AnswerNothing,
};
