// Choosing an instance's mode, and what every mode does with a click.
#include "npapi/np_mode.h"

#include <cstdint>

// In the order of preference: a GTK browser that offers XEmbed gives the
// Xt widget only to plug-ins that decline it, and GTK3 builds give nothing
// then. A browser that refuses windowed plug-ins offers windowless ones. The
// Xt mode takes a browser that runs Xt, the plain window mode any browser.

const npkivmode_t *NPKIV_ChooseMode(npkivinstance_t *inst)
{
    const npkivmode_t *const modes[] = {&npkiv_mode_xembed, &npkiv_mode_windowless, &npkiv_mode_xt};
    for (const npkivmode_t *mode : modes)
        if (mode->begin(inst))
            return mode;
    return &npkiv_mode_window;
}

plugtarget_t NPKIV_WindowTarget(const NPWindow *window)
{
    return {static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window->window))};
}

NPError NPKIV_AnswerNothing(npkivinstance_t * /*inst*/, NPPVariable /*variable*/, void * /*value*/)
{
    return NPERR_INVALID_PARAM;
}

void NPKIV_Click(pluginctx_t *ctx)
{
    Plug_ApiStart(ctx);
}
