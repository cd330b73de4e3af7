// The diagnostic log: every message goes to the log file and to standard error.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void Con_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Where messages are appended; "/tmp/kivlog" unless a test points it elsewhere.
extern const char *con_logpath;

#ifdef __cplusplus
}
#endif
