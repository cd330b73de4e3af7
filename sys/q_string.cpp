/*
 * Copies or formats text into fixed-size buffers, and decodes single hexadecimal digits.
 */
#include "sys/q_string.h"

#include <cstdio>

void Q_strncpyz(char *dest, const char *src, int size)
{
    if (size < 1)
        return;
    int i = 0;
    for (; i < size - 1 && src[i]; i++)
        dest[i] = src[i];
    dest[i] = 0;
}

// Returns vsnprintf's own result, the length the whole text needed: "abcdef" into 4 bytes leaves
// "abc" and returns 6. size must be at least 1.
int Q_vsnprintfz(char *dest, int size, const char *fmt, va_list args)
{
    int result = vsnprintf(dest, static_cast<size_t>(size), fmt, args);
    dest[size - 1] = 0;
    return result;
}

int Q_snprintfz(char *dest, int size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int result = Q_vsnprintfz(dest, size, fmt, args);
    va_end(args);
    return result;
}

int Q_HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
