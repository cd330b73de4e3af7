// What the modes ask the browser before they take an instance. Each answer
// is asked for where it is needed; nothing is cached, since a browser may
// answer differently per instance.
#include "npapi/np_mode.h"

int NPKIV_BrowserToolkit(NPP instance)
{
    if (!NPKIV_HAS_BROWSERFUNC(getvalue))
        return 0;
    int toolkit = 0;
    if (browserfuncs->getvalue(instance, NPNVToolkit, &toolkit) != NPERR_NO_ERROR)
        return 0;
    return toolkit;
}

int NPKIV_BrowserAnswersTrue(NPP instance, NPNVariable variable)
{
    if (!NPKIV_HAS_BROWSERFUNC(getvalue))
        return 0;
    // Wider than an NPBool in some browsers; only its first byte is read
    // when it is one.
    int answer = 0;
    return browserfuncs->getvalue(instance, variable, &answer) == NPERR_NO_ERROR && (answer & 0xff) != 0;
}
