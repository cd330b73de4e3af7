// Bounded text operations: they cut to the destination's size and always
// terminate.
#pragma once

#include <cstdarg>

#ifdef __cplusplus
extern "C" {
#endif

void Q_strncpyz(char *dest, const char *src, int size);
int Q_vsnprintfz(char *dest, int size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int Q_snprintfz(char *dest, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The value of one hexadecimal digit of either case, or -1.
int Q_HexValue(char c);

#ifdef __cplusplus
}
#endif
