// Partial bodies: reading a Content-Range header and the validators a
// response carries, which a requester may send back to ask for the rest of
// a body it already has in part.
#pragma once

#include <cstdint>

// Every number in a Content-Range is at most this large: a body of more
// bytes could not be counted in the download's signed 64-bit fields.
#define HTTP_RANGE_NUMBER_MAX INT64_MAX
// A Content-Range value longer than this is refused unread: a real one is a
// few dozen bytes.
#define HTTP_RANGE_VALUE_MAX 256

enum {
    HTTP_RANGE_MALFORMED = 0,  // not a byte range we can read
    HTTP_RANGE_BYTES = 1,      // "bytes first-last/total", first <= last < total
    HTTP_RANGE_NOTOTAL = 2,    // "bytes first-last/*": the whole size unknown
    HTTP_RANGE_UNSATISFIED = 3,  // "bytes */total", as a 416 answer has it
};

typedef struct httprange_t {
    int64_t first;  // the first byte the body holds
    int64_t last;   // its last byte
    int64_t total;  // the whole body's size, -1 when unknown
} httprange_t;

// Reads a Content-Range value, [value, end): blanks around it and a closing
// CR are allowed, anything else beyond the grammar is malformed. Fills
// *range and returns one of HTTP_RANGE_*.
int HTTP_ParseContentRange(const char *value, const char *end, httprange_t *range);

// Copies a header value, [value, end), without its surrounding blanks and
// closing CR into out (size bytes). The copy is left empty when the value
// holds a control byte or does not fit whole: it may be sent back in a
// request's header, where a cut or a line break would change its meaning.
void HTTP_CopyHeaderValue(const char *value, const char *end, char *out, int size);
