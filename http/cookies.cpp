#include "http/cookies.h"

#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "sys/sys_threads.h"

cookierec_t *cookies;
sys_mutex_t *com_resourcemutex;

namespace {

pthread_once_t cookie_once = PTHREAD_ONCE_INIT;

void Cookie_CreateLock(void)
{
    com_resourcemutex = Sys_CreateMutex(SYS_LOCK_COOKIES);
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

// Cookies are also chained per bucket of host texts, so that a feed or a
// request looks only at the cookies of its own bucket (with the bounds below,
// a few dozen), never at the whole store.
constexpr uint32_t COOKIE_BUCKETS = 1024;
cookierec_t *cookiebuckets[COOKIE_BUCKETS];
cookierec_t *cookieoldest;  // the tail of cookies
int cookiecount;

// FNV-1a of the host text.
uint32_t Cookie_HostHash(const char *host)
{
    uint32_t h = 2166136261u;
    for (; *host; host++)
        h = (h ^ static_cast<unsigned char>(*host)) * 16777619u;
    return h;
}

cookierec_t **Cookie_Bucket(uint32_t hash)
{
    return &cookiebuckets[hash % COOKIE_BUCKETS];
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
    rec->prev = nullptr;
    rec->hostnext = nullptr;
    rec->hosthash = Cookie_HostHash(host);
    rec->secure = secure;
    rec->host = static_cast<char *>(memcpy(text, host, hostlen));
    rec->name = static_cast<char *>(memcpy(text + hostlen, name, namelen));
    rec->value = static_cast<char *>(memcpy(text + hostlen + namelen, value, valuelen));
    return rec;
}

// Takes rec out of the store and frees it. Under the lock.
void Cookie_Remove(cookierec_t *rec)
{
    for (cookierec_t **link = Cookie_Bucket(rec->hosthash); *link; link = &(*link)->hostnext) {
        if (*link == rec) {
            *link = rec->hostnext;
            break;
        }
    }
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        cookies = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
    else
        cookieoldest = rec->prev;
    cookiecount--;
    free(rec);
}

// Puts rec in the store as its newest cookie. Under the lock.
void Cookie_Insert(cookierec_t *rec)
{
    cookierec_t **bucket = Cookie_Bucket(rec->hosthash);
    rec->hostnext = *bucket;
    *bucket = rec;
    rec->prev = nullptr;
    rec->next = cookies;
    if (cookies)
        cookies->prev = rec;
    else
        cookieoldest = rec;
    cookies = rec;
    cookiecount++;
}

}  // namespace

void Cookie_Feed(const char *host, int secure, const char *name, const char *value)
{
    if (value && *value && strlen(name) + strlen(value) > COOKIE_MAX_SIZE)
        return;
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
    uint32_t hash = Cookie_HostHash(host);
    cookierec_t *same = nullptr, *hostoldest = nullptr;
    int hostcount = 0;
    for (cookierec_t *rec = *Cookie_Bucket(hash); rec; rec = rec->hostnext) {
        if (rec->hosthash != hash || strcmp(rec->host, host))
            continue;
        hostcount++;
        hostoldest = rec;
        if (rec->secure == secure && !strcmp(rec->name, name))
            same = rec;
    }
    if (same) {
        if (same == hostoldest)
            hostoldest = nullptr;
        Cookie_Remove(same);
        hostcount--;
    }
    if (fresh) {
        if (hostcount >= COOKIE_MAX_PER_HOST) {
            // hostoldest is never null here: this host holds cookies other
            // than the one replaced, the last of them in its bucket the oldest.
            if (!hostoldest) {
                for (cookierec_t *rec = *Cookie_Bucket(hash); rec; rec = rec->hostnext) {
                    if (rec->hosthash == hash && !strcmp(rec->host, host))
                        hostoldest = rec;
                }
            }
            Cookie_Remove(hostoldest);
        } else if (cookiecount >= COOKIE_MAX_TOTAL) {
            Cookie_Remove(cookieoldest);
        }
        Cookie_Insert(fresh);
    }
    Cookie_Unlock();
}

namespace {

// The attributes after a cookie's pair, [p, end), hold "Secure".
bool Cookie_MarkedSecure(const char *p, const char *end)
{
    while (p < end) {
        p++;  // the ";" before the attribute
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        if (p >= end)
            break;
        const char *stop = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (!stop)
            stop = end;
        const char *last = stop;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            last--;
        if (last - p == 6 && !strncasecmp(p, "Secure", 6))
            return true;
        p = stop;
    }
    return false;
}

}  // namespace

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
    // A cookie marked Secure is the TLS server's: one set over a plain
    // connection is anyone's on the way, and is dropped, as browsers do.
    if (!secure && Cookie_MarkedSecure(pairend, end))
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
    uint32_t hash = Cookie_HostHash(host);
    for (cookierec_t *rec = *Cookie_Bucket(hash); rec; rec = rec->hostnext) {
        if (rec->hosthash != hash || rec->secure != secure || strcmp(rec->host, host))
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

int Cookie_Count(void)
{
    if (!Cookie_Lock())
        return 0;
    int count = cookiecount;
    Cookie_Unlock();
    return count;
}

void Cookie_Monster(void)
{
    while (cookies) {
        cookierec_t *rec = cookies;
        cookies = rec->next;
        free(rec);
    }
    memset(cookiebuckets, 0, sizeof(cookiebuckets));
    cookieoldest = nullptr;
    cookiecount = 0;
}
