// The crash points' hook: unset in the plug-in, so each point costs one test
// of a pointer.
#include "plugin/plug_crashpoint.h"

void (*plug_crashhook)(const char *point);
