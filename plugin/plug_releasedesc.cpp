// Parsing the release description. It is read only after its signature has
// verified, but it is still parsed as outside data: every value has one
// written form (decimal digits without sign or leading zero, 64 hex digits,
// one time form), and a line that is not "name = value", a known name given
// twice or missing refuses the whole description, so that no two readers
// can take one file for two releases.
#include "plugin/plug_releasedesc.h"

#include <cstring>

#include "sys/q_string.h"

namespace {

// Larger than any version or size a publisher writes, small enough that no
// arithmetic on them overflows.
constexpr uint64_t PLUG_RELEASE_NUMBER_MAX = 1000000000000000ull;

enum { FIELD_VERSION, FIELD_URL, FIELD_SIZE, FIELD_SHA256, FIELD_EXPIRES, FIELD_MINIMUM, FIELD_COUNT };
const char *const plug_releasefields[FIELD_COUNT] = {"version", "url", "size", "sha256", "expires", "minimum"};

bool Plug_Space(char c)
{
    return c == ' ' || c == '\t';
}

bool Plug_ParseNumber(const char *text, uint64_t *value)
{
    if (!*text || (text[0] == '0' && text[1]))
        return false;
    uint64_t v = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*c - '0');
        if (v > PLUG_RELEASE_NUMBER_MAX)
            return false;
    }
    *value = v;
    return true;
}

bool Plug_ParseHexDigest(const char *text, char *out)
{
    if (strlen(text) != 64)
        return false;
    for (int i = 0; i < 64; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
        out[i] = c;
    }
    out[64] = 0;
    return true;
}

bool Plug_ParseUrlValue(const char *text, char *out)
{
    size_t len = strlen(text);
    if (!len || len >= PLUG_RELEASE_URL_MAX)
        return false;
    for (const char *c = text; *c; c++) {
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7f)
            return false;
    }
    memcpy(out, text, len + 1);
    return true;
}

bool Plug_Digits(const char *text, int count, int *value)
{
    int v = 0;
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t Plug_DaysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// One "name = value" line (NUL-terminated, without its end): the field's
// index and the value's start, or -1 for a name we do not know, -2 for a
// line that is not of that form.
int Plug_SplitLine(char *line, char **value)
{
    char *eq = strchr(line, '=');
    if (!eq)
        return -2;
    char *nameend = eq;
    while (nameend > line && Plug_Space(nameend[-1]))
        nameend--;
    char *name = line;
    while (Plug_Space(*name))
        name++;
    if (name == nameend)
        return -2;
    *nameend = 0;
    for (char *c = name; *c; c++) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-'))
            return -2;
    }
    char *v = eq + 1;
    while (Plug_Space(*v))
        v++;
    char *vend = v + strlen(v);
    while (vend > v && Plug_Space(vend[-1]))
        vend--;
    *vend = 0;
    *value = v;
    for (int i = 0; i < FIELD_COUNT; i++) {
        if (!strcmp(name, plug_releasefields[i]))
            return i;
    }
    return -1;
}

bool Plug_SetField(int field, const char *value, plugrelease_t *release)
{
    switch (field) {
    case FIELD_VERSION:
        return Plug_ParseNumber(value, &release->version) && release->version > 0;
    case FIELD_URL:
        return Plug_ParseUrlValue(value, release->url);
    case FIELD_SIZE:
        return Plug_ParseNumber(value, &release->size) && release->size > 0;
    case FIELD_SHA256:
        return Plug_ParseHexDigest(value, release->sha256);
    case FIELD_EXPIRES:
        return Plug_ParseUtcTime(value, &release->expires) != 0;
    case FIELD_MINIMUM:
        return Plug_ParseNumber(value, &release->minimum);
    default:
        return false;
    }
}

}  // namespace

int Plug_ParseUtcTime(const char *text, int64_t *seconds)
{
    // 2027-01-02T03:04:05Z
    if (strlen(text) != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return 0;
    int y, mo, d, h, mi, s;
    if (!Plug_Digits(text, 4, &y) || !Plug_Digits(text + 5, 2, &mo) || !Plug_Digits(text + 8, 2, &d) ||
        !Plug_Digits(text + 11, 2, &h) || !Plug_Digits(text + 14, 2, &mi) || !Plug_Digits(text + 17, 2, &s))
        return 0;
    static const int monthdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > monthdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
        mi > 59 || s > 59)
        return 0;
    *seconds = Plug_DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return 1;
}

int Plug_ParseRelease(const char *text, size_t len, plugrelease_t *release)
{
    if (len > PLUG_RELEASE_DESC_MAX || memchr(text, 0, len))
        return 0;
    *release = {};
    char copy[PLUG_RELEASE_DESC_MAX + 1];
    memcpy(copy, text, len);
    copy[len] = 0;
    bool seen[FIELD_COUNT] = {};
    char *at = copy;
    while (*at) {
        char *line = at;
        char *lf = strchr(at, '\n');
        if (lf) {
            *lf = 0;
            at = lf + 1;
        } else {
            at += strlen(at);
        }
        size_t linelen = strlen(line);
        if (linelen && line[linelen - 1] == '\r')
            line[--linelen] = 0;
        for (char *c = line; *c; c++) {
            if ((static_cast<unsigned char>(*c) < 0x20 && *c != '\t') || *c == 0x7f)
                return 0;
        }
        char *first = line;
        while (Plug_Space(*first))
            first++;
        if (!*first || *first == '#')
            continue;
        char *value = nullptr;
        int field = Plug_SplitLine(line, &value);
        if (field == -2)
            return 0;
        if (field < 0)
            continue;
        if (seen[field] || !Plug_SetField(field, value, release))
            return 0;
        seen[field] = true;
    }
    for (bool s : seen) {
        if (!s)
            return 0;
    }
    return release->minimum <= release->version;
}

int Plug_ResolveReleaseUrl(const char *base, const char *ref, char *out, size_t size)
{
    const char *scheme = strstr(ref, "://");
    const char *slash = strchr(ref, '/');
    if (scheme && (!slash || scheme < slash)) {
        if (strlen(ref) >= size)
            return 0;
        Q_strncpyz(out, ref, static_cast<int>(size));
        return 1;
    }
    const char *hostat = strstr(base, "://");
    if (!hostat)
        return 0;
    hostat += 3;
    const char *pathat = strchr(hostat, '/');
    size_t keep;
    if (!strncmp(ref, "//", 2))
        keep = static_cast<size_t>(hostat - 2 - base);  // the scheme and its ':'
    else if (ref[0] == '/')
        keep = pathat ? static_cast<size_t>(pathat - base) : strlen(base);
    else if (pathat) {
        // The base's path up to its last '/', before any query.
        const char *query = strpbrk(pathat, "?#");
        const char *end = query ? query : pathat + strlen(pathat);
        const char *last = pathat;
        for (const char *c = pathat; c < end; c++) {
            if (*c == '/')
                last = c;
        }
        keep = static_cast<size_t>(last + 1 - base);
    } else {
        if (strlen(base) + 1 + strlen(ref) >= size)
            return 0;
        Q_snprintfz(out, static_cast<int>(size), "%s/%s", base, ref);
        return 1;
    }
    if (keep + strlen(ref) >= size)
        return 0;
    memcpy(out, base, keep);
    Q_strncpyz(out + keep, ref, static_cast<int>(size - keep));
    return 1;
}
