// The ways an instance shows in the browser's page. Browsers differ in what
// they hand a plug-in: an Xt widget's window, a socket window for XEmbed, no
// window at all and a drawable to paint into on exposure, or a window and
// nothing more. Each way is a mode: a table of the operations that differ,
// chosen per instance in NPP_New from what the browser answers and used by
// the instance operations for the rest of the instance's life. What a mode
// keeps of an instance is a record of its own (modedata), and the libraries
// a mode needs beyond libX11 are bound when it begins. Every operation runs
// on the main thread, except wake.
#pragma once

#include <cstdint>

#include "npapi/np_front.h"

typedef struct npkivmode_s {
    const char *name;
    // NPP_New, once the instance is on the list: tells the browser what the
    // mode needs of it. 0 when the browser refuses, and the next mode is
    // tried.
    int (*begin)(npkivinstance_t *inst);
    // NPP_SetWindow with a window record: hooks the window up (again) and
    // returns what the engine is told to draw in, or no window to keep the
    // last one.
    plugtarget_t (*hook)(npkivinstance_t *inst, const NPWindow *window);
    // NPP_Destroy: lets go of everything the hook-up made or registered, and
    // of the mode's record.
    void (*unhook)(npkivinstance_t *inst);
    // Shows the placeholder as it now is (after a window report and when a
    // status change reaches the main thread).
    void (*paint)(npkivinstance_t *inst);
    // Called on any thread under the instance lock when the browser has no
    // NPN_PluginThreadAsyncCall: makes sure the main thread will look at the
    // marked instances. 1 when a wake-up is on its way; null: none can be.
    int (*wake)(void);
    // NPP_HandleEvent: the browser's event for the instance; 1 when handled.
    int16_t (*event)(npkivinstance_t *inst, void *event);
    // NPP_GetValue of a variable whose answer differs by mode (all but the
    // scriptable object): NPERR_INVALID_PARAM for one the mode does not
    // answer, which leaves the value as it was.
    NPError (*getvalue)(npkivinstance_t *inst, NPPVariable variable, void *value);
} npkivmode_t;

// The Xt widget a browser that runs Xt gives a plug-in that does not ask for
// XEmbed.
extern const npkivmode_t npkiv_mode_xt;
// A window and nothing more, from any other browser (or from an Xt browser
// when libXt cannot be loaded): the engine draws in it, script starts it.
extern const npkivmode_t npkiv_mode_window;
// A client window embedded into the socket the browser hands over, when the
// browser offers XEmbed.
extern const npkivmode_t npkiv_mode_xembed;
// No window from the browser: the placeholder painted into the drawable of
// its exposures, the engine in a window of the plug-in's inside the
// browser's top-level, where the browser refuses windowed plug-ins.
extern const npkivmode_t npkiv_mode_windowless;

// What the modes ask the browser (np_ask.cpp). The toolkit the browser
// answers NPNVToolkit with, 0 when it does not answer.
int NPKIV_BrowserToolkit(NPP instance);
// True when the browser answers a boolean query with true.
int NPKIV_BrowserAnswersTrue(NPP instance, NPNVariable variable);

// The X window of a window record as the engine's target.
plugtarget_t NPKIV_WindowTarget(const NPWindow *window);

// The getvalue of a mode that answers nothing.
NPError NPKIV_AnswerNothing(npkivinstance_t *inst, NPPVariable variable, void *value);

// Picks the instance's mode (NPP_New, after NPKIV_AddInstance) and begins it.
const npkivmode_t *NPKIV_ChooseMode(npkivinstance_t *inst);

// A left-button press on the instance: starts its engine, or, refused
// because another instance holds the single-instance engine, asks that one
// to quit so that the next press starts this one.
void NPKIV_Click(pluginctx_t *ctx);

// The Xt mode's wake-up without NPN_PluginThreadAsyncCall: a byte in the
// self-pipe that Xt watches (np_mode_xt.cpp). Under the instance lock.
int NPKIV_WakeByPipe(void);
