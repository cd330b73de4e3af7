// minisign's file formats. A public key is "Ed" || key id (8) || Ed25519 key
// (32), base64; a signature line is "Ed" or "ED" || key id || signature (64);
// the global signature signs the signature with the trusted comment's text,
// so that the comment (which names what was signed) cannot be swapped. Every
// field has its exact length: anything else, a line too long, a control byte
// in a comment or bytes after the last line refuses the whole file.
#include "plugin/plug_minisign.h"

#include <cstring>

namespace {

constexpr size_t MINISIGN_KEY_BYTES = 2 + MINISIGN_KEYID_SIZE + MINISIGN_PUBKEY_SIZE;
constexpr size_t MINISIGN_SIGLINE_BYTES = 2 + MINISIGN_KEYID_SIZE + MINISIGN_SIG_SIZE;
const char minisign_untrusted[] = "untrusted comment: ";
const char minisign_trusted[] = "trusted comment: ";

int Minisign_Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool Minisign_Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next line of [*at, end): its start and length without "\n" or "\r\n";
// false when none is left.
bool Minisign_NextLine(const char **at, const char *end, const char **line, size_t *len)
{
    if (*at >= end)
        return false;
    const char *lf = static_cast<const char *>(memchr(*at, '\n', static_cast<size_t>(end - *at)));
    const char *stop = lf ? lf : end;
    *line = *at;
    *len = static_cast<size_t>(stop - *at);
    if (*len && (*line)[*len - 1] == '\r')
        (*len)--;
    *at = lf ? lf + 1 : end;
    return true;
}

bool Minisign_CleanText(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

bool Minisign_HasPrefix(const char *line, size_t len, const char *prefix)
{
    size_t plen = strlen(prefix);
    return len >= plen && !memcmp(line, prefix, plen);
}

}  // namespace

long Minisign_Base64Decode(const char *text, size_t len, uint8_t *out, size_t size)
{
    if (len % 4)
        return -1;
    size_t produced = 0;
    for (size_t i = 0; i < len; i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; j++) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            if (c == '=' && i + 4 == len && j >= 2) {
                v[j] = 0;
                pad++;
                continue;
            }
            if (pad)
                return -1;  // a digit after padding
            v[j] = Minisign_Base64Value(c);
            if (v[j] < 0)
                return -1;
        }
        uint32_t group = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        size_t bytes = 3 - static_cast<size_t>(pad);
        // Bits that padding leaves over must be zero: one text per value.
        if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15)))
            return -1;
        if (produced + bytes > size)
            return -1;
        for (size_t b = 0; b < bytes; b++)
            out[produced++] = static_cast<uint8_t>(group >> (16 - 8 * b));
    }
    return static_cast<long>(produced);
}

int Minisign_ParseKey(const char *text, size_t len, minisignkey_t *key)
{
    while (len && Minisign_Blank(*text)) {
        text++;
        len--;
    }
    while (len && Minisign_Blank(text[len - 1]))
        len--;
    uint8_t raw[MINISIGN_KEY_BYTES];
    if (Minisign_Base64Decode(text, len, raw, sizeof(raw)) != static_cast<long>(sizeof(raw)))
        return 0;
    if (raw[0] != 'E' || raw[1] != 'd')
        return 0;
    memcpy(key->keyid, raw + 2, MINISIGN_KEYID_SIZE);
    memcpy(key->pubkey, raw + 2 + MINISIGN_KEYID_SIZE, MINISIGN_PUBKEY_SIZE);
    return 1;
}

int Minisign_ParseKeys(const char *text, minisignkey_t *keys, int max)
{
    int count = 0;
    const char *at = text;
    for (;;) {
        const char *semi = strchr(at, ';');
        size_t len = semi ? static_cast<size_t>(semi - at) : strlen(at);
        bool blank = true;
        for (size_t i = 0; i < len; i++)
            blank = blank && Minisign_Blank(at[i]);
        if (!blank) {
            if (count >= max || !Minisign_ParseKey(at, len, &keys[count]))
                return -1;
            count++;
        }
        if (!semi)
            return count;
        at = semi + 1;
    }
}

int Minisign_ParseSignature(const char *text, size_t len, minisignsig_t *sig)
{
    if (len > MINISIGN_SIGFILE_MAX)
        return 0;
    const char *at = text;
    const char *end = text + len;
    const char *line[4];
    size_t linelen[4];
    for (int i = 0; i < 4; i++) {
        if (!Minisign_NextLine(&at, end, &line[i], &linelen[i]))
            return 0;
    }
    // Nothing but blank lines may follow.
    for (const char *c = at; c < end; c++) {
        if (!Minisign_Blank(*c))
            return 0;
    }
    if (!Minisign_HasPrefix(line[0], linelen[0], minisign_untrusted) || !Minisign_CleanText(line[0], linelen[0]))
        return 0;
    uint8_t raw[MINISIGN_SIGLINE_BYTES];
    if (Minisign_Base64Decode(line[1], linelen[1], raw, sizeof(raw)) != static_cast<long>(sizeof(raw)))
        return 0;
    if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
        return 0;
    sig->prehashed = raw[1] == 'D';
    memcpy(sig->keyid, raw + 2, MINISIGN_KEYID_SIZE);
    memcpy(sig->sig, raw + 2 + MINISIGN_KEYID_SIZE, MINISIGN_SIG_SIZE);
    size_t plen = strlen(minisign_trusted);
    if (!Minisign_HasPrefix(line[2], linelen[2], minisign_trusted) || linelen[2] - plen >= sizeof(sig->trusted) ||
        !Minisign_CleanText(line[2], linelen[2]))
        return 0;
    sig->trustedlen = linelen[2] - plen;
    memcpy(sig->trusted, line[2] + plen, sig->trustedlen);
    sig->trusted[sig->trustedlen] = 0;
    if (Minisign_Base64Decode(line[3], linelen[3], sig->globalsig, sizeof(sig->globalsig)) != MINISIGN_SIG_SIZE)
        return 0;
    return 1;
}
