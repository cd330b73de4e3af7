// The diagnostic log: every message goes to the log file and to standard
// error, within a rate limit; standard error is never waited for.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void Con_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Where messages are appended; "/tmp/kivlog" unless a test points it elsewhere.
extern const char *con_logpath;
// The clock the rate limit counts seconds by; tests point it at their own.
extern double (*con_clock)(void);
// Refills the rate limit's bucket and forgets what was dropped (for tests).
void Con_ResetRateLimit(void);

#ifdef __cplusplus
}
#endif
