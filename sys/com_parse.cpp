/*
 * Scans text in place and allocates nothing. COM_ParseType skips blanks and comments, copies one
 * token and returns a pointer to where it stopped, so a caller walks a text by passing each result
 * back in until it gets null.
 */
#include "sys/com_parse.h"

namespace {

// Bytes 1-32 and 128-255 separate tokens: as signed chars they are at most 32.
bool COM_IsSeparator(char c)
{
    return c != 0 && static_cast<signed char>(c) <= 32;
}

// Not the exact opposite of COM_IsSeparator: the terminating zero is neither, so loops over both
// kinds stop at the end of the text.
bool COM_IsWordByte(char c)
{
    return static_cast<signed char>(c) > 32;
}

}  // namespace

// Points into path itself: "a/b\c" gives "c", "a/" gives an empty string, and a path without a
// slash comes back whole.
const char *COM_SkipPath(const char *path)
{
    const char *last = path;
    for (const char *s = path; *s; s++) {
        if (*s == '/' || *s == '\\')
            last = s + 1;
    }
    return last;
}

char *COM_TrimString(const char *src, char *dest, int size)
{
    while (*src > 0 && *src <= 32)
        src++;
    int len = 0;
    if (size > 1) {
        while (len < size - 1 && COM_IsWordByte(src[len])) {
            dest[len] = src[len];
            len++;
        }
    }
    if (size > 0)
        dest[len] = 0;
    return dest;
}

const char *COM_ParseType(const char *data, char *out, int outlen, int *toktype)
{
    if (outlen > 0)
        out[0] = 0;
    // Set before anything is scanned, so each null return below already reports an empty token and
    // TOKEN_END.
    if (toktype)
        *toktype = TOKEN_END;
    if (!data)
        return nullptr;

    for (;;) {
        while (COM_IsSeparator(*data))
            data++;
        if (!*data)
            return nullptr;
        if (data[0] == '/' && data[1] == '/') {
            while (*data && *data != '\n')
                data++;
            continue;
        }
        if (data[0] == '/' && data[1] == '*') {
            data += 2;
            while (*data && !(data[0] == '*' && data[1] == '/'))
                data++;
            if (!*data)
                return nullptr;
            data += 2;
            continue;
        }
        break;
    }

    int len = 0;
    if (*data == '"') {
        if (toktype)
            *toktype = TOKEN_QUOTED;
        data++;
        if (outlen < 2)
            return data;
        for (;;) {
            if (len == outlen - 1) {
                out[len] = 0;
                return data;
            }
            char c = *data;
            // An unclosed string ends with the text. The zero is not stepped over, so the next
            // call finds it and returns null.
            if (!c) {
                out[len] = 0;
                return data;
            }
            data++;
            if (c == '"') {
                out[len] = 0;
                return data;
            }
            out[len++] = c;
        }
    }

    if (toktype)
        *toktype = TOKEN_WORD;
    if (outlen < 2)
        return data;
    while (len < outlen - 1 && COM_IsWordByte(*data))
        out[len++] = *data++;
    out[len] = 0;
    return data;
}
