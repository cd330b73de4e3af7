// Cookie_Parse on arbitrary Set-Cookie values from many hosts, then
// Cookie_Regurgitate into a buffer whose size comes from the input: the header
// line must stay inside the buffer and be well formed. The store is kept from
// one input to the next, so that it grows to its bounds and beyond: it must
// keep one cookie per host, flag and name, no more than its bounds allow, and
// agree with its own count.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "http/cookies.h"

namespace {

// More hosts than the total bound leaves room for at the per-host bound.
constexpr int FUZZ_HOSTS = COOKIE_MAX_TOTAL / COOKIE_MAX_PER_HOST + 20;

std::string Host(unsigned char c)
{
    return "host" + std::to_string(c % FUZZ_HOSTS);
}

// The whole store is walked on every input, but only the cookies of the hosts
// this input touched are compared, which keeps the target fast while the
// store is full.
void CheckStore(const std::set<std::string> &touched)
{
    std::set<std::string> keys;
    std::map<std::string, int> perhost;
    int total = 0;
    for (cookierec_t *c = cookies; c; c = c->next) {
        total++;
        if (!touched.count(c->host))
            continue;
        if (!*c->value || strlen(c->name) + strlen(c->value) > COOKIE_MAX_SIZE)
            __builtin_trap();
        if (!keys.insert(std::string(c->host) + "\n" + c->name + "\n" + std::to_string(c->secure)).second)
            __builtin_trap();
        if (++perhost[c->host] > COOKIE_MAX_PER_HOST)
            __builtin_trap();
    }
    if (total > COOKIE_MAX_TOTAL || total != Cookie_Count())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t buffersize = 3 + data[0] % 64;
    int secure = data[1] & 1;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    // Each line is one header value, its first byte choosing the host; the
    // byte after it is writable.
    std::string lasthost = Host(0);
    std::set<std::string> touched = {lasthost};
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            lasthost = Host(static_cast<unsigned char>(text[start]));
            touched.insert(lasthost);
            std::vector<char> line(text.begin() + static_cast<long>(start) + 1,
                                   text.begin() + static_cast<long>(end));
            line.push_back('\r');
            Cookie_Parse(lasthost.c_str(), secure, line.data(), line.data() + line.size() - 1);
        }
        start = end + 1;
    }
    CheckStore(touched);

    std::vector<char> buf(buffersize + 1, '\x7f');
    Cookie_Regurgitate(lasthost.c_str(), secure, buf.data(), buffersize);
    if (buf[buffersize] != '\x7f')
        __builtin_trap();
    const char *nul = static_cast<const char *>(memchr(buf.data(), 0, buffersize));
    if (!nul)
        __builtin_trap();
    std::string line(buf.data(), static_cast<size_t>(nul - buf.data()));
    if (!line.empty() && (line.compare(0, 8, "Cookie: ") || line.size() < 10 ||
                          line.compare(line.size() - 2, 2, "\r\n")))
        __builtin_trap();
    for (unsigned char c : line.substr(0, line.size() < 2 ? 0 : line.size() - 2)) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            __builtin_trap();
    }
    return 0;
}
