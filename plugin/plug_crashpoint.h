// Named points in the engine's installation where a test may stop the
// browser's process dead, to show that a start after a crash at any of them
// runs either no engine or a verified one.
#pragma once

// Called at each named point; null (the plug-in's own value) does nothing.
// Only tests set it, to a function that kills the process at the point it
// was told.
extern void (*plug_crashhook)(const char *point);

inline void Plug_CrashPoint(const char *point)
{
    if (plug_crashhook)
        plug_crashhook(point);
}
