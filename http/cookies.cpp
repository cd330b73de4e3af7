#include "http/cookies.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "sys/sys_threads.h"

cookierec_t *cookies;
void *com_resourcemutex;

namespace {

pthread_once_t cookie_once = PTHREAD_ONCE_INIT;

void Cookie_CreateLock(void)
{
    com_resourcemutex = Sys_CreateMutex();
}

// The lock is made once, by whichever cookie operation runs first, and lives
// as long as the process. Without it (the mutex could not be made) the store
// stays empty.
bool Cookie_Lock(void)
{
    pthread_once(&cookie_once, Cookie_CreateLock);
    return com_resourcemutex && Sys_LockMutex(com_resourcemutex);
}

void Cookie_Unlock(void)
{
    Sys_UnlockMutex(com_resourcemutex);
}

// The record and copies of its three texts in one allocation.
cookierec_t *Cookie_NewRecord(const char *host, int secure, const char *name, const char *value)
{
    size_t hostlen = strlen(host) + 1, namelen = strlen(name) + 1, valuelen = strlen(value) + 1;
    auto *rec = static_cast<cookierec_t *>(malloc(sizeof(cookierec_t) + hostlen + namelen + valuelen));
    if (!rec)
        return nullptr;
    char *text = reinterpret_cast<char *>(rec + 1);
    rec->next = nullptr;
    rec->secure = secure;
    rec->host = static_cast<char *>(memcpy(text, host, hostlen));
    rec->name = static_cast<char *>(memcpy(text + hostlen, name, namelen));
    rec->value = static_cast<char *>(memcpy(text + hostlen + namelen, value, valuelen));
    return rec;
}

}  // namespace

void Cookie_Feed(const char *host, int secure, const char *name, const char *value)
{
    // Made before the lock is taken; when memory is short the stored cookie
    // is left as it was rather than lost.
    cookierec_t *fresh = nullptr;
    if (value && *value) {
        fresh = Cookie_NewRecord(host, secure, name, value);
        if (!fresh)
            return;
    }
    if (!Cookie_Lock()) {
        free(fresh);
        return;
    }
    for (cookierec_t **link = &cookies; *link; link = &(*link)->next) {
        cookierec_t *rec = *link;
        if (rec->secure == secure && !strcmp(rec->host, host) && !strcmp(rec->name, name)) {
            *link = rec->next;
            free(rec);
            break;
        }
    }
    if (fresh) {
        fresh->next = cookies;
        cookies = fresh;
    }
    Cookie_Unlock();
}

void Cookie_Parse(const char *host, int secure, char *start, char *end)
{
    // A cookie is sent back inside a request's head: one holding a control
    // byte (a bare CR, say) could end that line there. Browsers drop such a
    // Set-Cookie whole; so do we.
    for (const char *p = start; p < end; p++) {
        auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return;
    }
    while (start < end && *start == ' ')
        start++;
    char *pairend = static_cast<char *>(memchr(start, ';', static_cast<size_t>(end - start)));
    if (!pairend)
        pairend = end;
    char *equals = static_cast<char *>(memchr(start, '=', static_cast<size_t>(pairend - start)));
    // A pair without "=" names no value; it is ignored rather than taken as a
    // deletion or given text from outside the pair.
    if (!equals)
        return;
    *equals = 0;
    *pairend = 0;
    Cookie_Feed(host, secure, start, equals + 1);
}

void Cookie_Regurgitate(const char *host, int secure, char *buffer, size_t buffersize)
{
    if (buffersize < 3) {
        if (buffersize > 0)
            buffer[0] = 0;
        return;
    }
    buffer[0] = 0;
    if (!Cookie_Lock())
        return;
    // Three bytes stay reserved for the closing CR, LF and NUL.
    size_t room = buffersize - 3;
    size_t len = 0;
    bool started = false;
    for (cookierec_t *rec = cookies; rec; rec = rec->next) {
        if (rec->secure != secure || strcmp(rec->host, host))
            continue;
        const char *lead = started ? "; " : "Cookie: ";
        size_t leadlen = strlen(lead);
        if (room < leadlen)
            break;
        memcpy(buffer + len, lead, leadlen);
        len += leadlen;
        room -= leadlen;
        started = true;
        size_t namelen = strlen(rec->name), valuelen = strlen(rec->value);
        if (room < namelen + 1 + valuelen)
            break;
        memcpy(buffer + len, rec->name, namelen);
        buffer[len + namelen] = '=';
        memcpy(buffer + len + namelen + 1, rec->value, valuelen);
        len += namelen + 1 + valuelen;
        room -= namelen + 1 + valuelen;
    }
    Cookie_Unlock();
    if (started) {
        buffer[len++] = '\r';
        buffer[len++] = '\n';
    }
    buffer[len] = 0;
}

void Cookie_Monster(void)
{
    while (cookies) {
        cookierec_t *rec = cookies;
        cookies = rec->next;
        free(rec);
    }
}
