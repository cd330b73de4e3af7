// The record kept beside an engine download that broke off: four lines, a
// version mark, the URL the download was made from, the digest it was to
// have and the validator the server gave the body.
#include "plugin/plug_engineresume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/download.h"
#include "sys/q_string.h"

namespace {

const char plug_resumemark[] = "kivarena-resume 1";

bool Plug_CleanLine(const char *text)
{
    for (const char *c = text; *c; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    }
    return true;
}

// Cuts the next line off *text (its line feed replaced by a NUL); null when
// no line feed is left.
char *Plug_NextLine(char **text)
{
    char *line = *text;
    char *lf = strchr(line, '\n');
    if (!lf)
        return nullptr;
    *lf = 0;
    *text = lf + 1;
    return line;
}

}  // namespace

int Plug_ResumeRecordText(const char *url, const char *hexdigest, const char *validator, char *out, size_t size)
{
    if (!Plug_CleanLine(url) || !Plug_CleanLine(hexdigest) || !Plug_CleanLine(validator) || !validator[0])
        return 0;
    size_t need = strlen(plug_resumemark) + strlen(url) + strlen(hexdigest) + strlen(validator) + 4;
    if (need + 1 > size || need + 1 > PLUG_RESUME_RECORD_MAX)
        return 0;
    Q_snprintfz(out, static_cast<int>(size), "%s\n%s\n%s\n%s\n", plug_resumemark, url, hexdigest, validator);
    return 1;
}

int Plug_ReadResumeRecord(int dirfd, const char *recordname, const char *url, const char *hexdigest, char *validator,
                          size_t size)
{
    validator[0] = 0;
    int fd = openat(dirfd, recordname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    char text[PLUG_RESUME_RECORD_MAX + 1];
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size < PLUG_RESUME_RECORD_MAX)
        got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0 || got != st.st_size)
        return 0;
    text[got] = 0;
    if (memchr(text, 0, static_cast<size_t>(got)))
        return 0;
    char *rest = text;
    const char *mark = Plug_NextLine(&rest);
    const char *recordurl = Plug_NextLine(&rest);
    const char *digest = Plug_NextLine(&rest);
    const char *kept = Plug_NextLine(&rest);
    if (!kept || *rest || strcmp(mark, plug_resumemark) || strcmp(recordurl, url) || strcmp(digest, hexdigest) ||
        !kept[0] || !Plug_CleanLine(kept) || strlen(kept) >= size)
        return 0;
    Q_strncpyz(validator, kept, static_cast<int>(size));
    return 1;
}

void Plug_ResumeValidator(const download_t *dl, char *out, size_t size)
{
    out[0] = 0;
    if (dl->etag[0]) {
        // A weak tag names a body that may differ byte for byte: no range
        // of it may be joined to another's.
        if (strncmp(dl->etag, "W/", 2))
            Q_strncpyz(out, dl->etag, static_cast<int>(size));
        return;
    }
    Q_strncpyz(out, dl->lastmodified, static_cast<int>(size));
}
