// Reading Content-Range values and the validators of a response.
#include "http/http_range.h"

#include <strings.h>

#include <cstring>

namespace {

bool HTTP_IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a decimal number of at least one digit at *p, at most
// HTTP_RANGE_NUMBER_MAX; false when there is none or it is too large.
bool HTTP_ReadRangeNumber(const char **p, const char *end, int64_t *out)
{
    const char *s = *p;
    if (s >= end || *s < '0' || *s > '9')
        return false;
    uint64_t value = 0;
    for (; s < end && *s >= '0' && *s <= '9'; s++) {
        uint64_t digit = static_cast<uint64_t>(*s - '0');
        // Tests before multiplying, so value * 10 + digit cannot pass the limit. With value at
        // 922337203685477580, a digit 7 gives exactly INT64_MAX and is taken, while an 8 is
        // refused.
        if (value > (static_cast<uint64_t>(HTTP_RANGE_NUMBER_MAX) - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *p = s;
    *out = static_cast<int64_t>(value);
    return true;
}

// A header value without its line's CR and the blanks around it.
void HTTP_TrimValue(const char **value, const char **end)
{
    // The CR goes first, since it would hide blanks standing before it: "abc \r" loses the CR,
    // then the space.
    if (*end > *value && (*end)[-1] == '\r')
        (*end)--;
    while (*value < *end && HTTP_IsBlank(**value))
        (*value)++;
    while (*end > *value && HTTP_IsBlank((*end)[-1]))
        (*end)--;
}

}  // namespace

int HTTP_ParseContentRange(const char *value, const char *end, httprange_t *range)
{
    range->first = range->last = range->total = -1;
    HTTP_TrimValue(&value, &end);
    if (end - value > HTTP_RANGE_VALUE_MAX)
        return HTTP_RANGE_MALFORMED;
    // The length test comes first because the text need not end in a zero byte; it keeps value[5]
    // inside the value.
    if (end - value < 6 || strncasecmp(value, "bytes", 5) || !HTTP_IsBlank(value[5]))
        return HTTP_RANGE_MALFORMED;
    const char *p = value + 6;
    while (p < end && HTTP_IsBlank(*p))
        p++;

    bool unsatisfied = p < end && *p == '*';
    if (unsatisfied) {
        p++;
    } else {
        if (!HTTP_ReadRangeNumber(&p, end, &range->first) || p >= end || *p++ != '-' ||
            !HTTP_ReadRangeNumber(&p, end, &range->last) || range->last < range->first)
            return HTTP_RANGE_MALFORMED;
    }
    if (p >= end || *p++ != '/')
        return HTTP_RANGE_MALFORMED;
    if (p < end && *p == '*') {
        if (unsatisfied || p + 1 != end)
            return HTTP_RANGE_MALFORMED;
        return HTTP_RANGE_NOTOTAL;
    }
    if (!HTTP_ReadRangeNumber(&p, end, &range->total) || p != end)
        return HTTP_RANGE_MALFORMED;
    if (unsatisfied)
        return HTTP_RANGE_UNSATISFIED;
    // Positions count from 0, so 0-99/100 is a whole body and 0-100/100 is malformed. The fields
    // are already filled here, so a caller must go by the return code, not by them.
    if (range->last >= range->total)
        return HTTP_RANGE_MALFORMED;
    return HTTP_RANGE_BYTES;
}

void HTTP_CopyHeaderValue(const char *value, const char *end, char *out, int size)
{
    if (size <= 0)
        return;
    // Emptied before the checks, so each refusal below leaves an empty string.
    out[0] = 0;
    HTTP_TrimValue(&value, &end);
    if (end - value > size - 1)
        return;
    for (const char *c = value; c < end; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return;
    }
    memcpy(out, value, static_cast<size_t>(end - value));
    out[end - value] = 0;
}
