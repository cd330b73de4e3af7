// Text scanners: the tokenizer and the first-word trimmer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TOKEN_QUOTED = 1,  // a double-quoted string
    TOKEN_WORD = 3,    // a plain word
    TOKEN_END = 4,     // no token: the text ended
};

const char *COM_SkipPath(const char *path);
char *COM_TrimString(const char *src, char *dest, int size);
const char *COM_ParseType(const char *data, char *out, int outlen, int *toktype);

#ifdef __cplusplus
}
#endif
