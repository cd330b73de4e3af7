// Cookie_Parse on arbitrary Set-Cookie values, then Cookie_Regurgitate into a
// buffer whose size comes from the input: the header line must stay inside the
// buffer, be well formed, and the store must keep one cookie per name.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "http/cookies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t buffersize = 3 + data[0] % 64;
    int secure = data[1] & 1;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    // Each line is one header value; the byte after it is writable.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<char> line(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        line.push_back('\r');
        Cookie_Parse("host", secure, line.data(), line.data() + line.size() - 1);
        start = end + 1;
    }

    std::set<std::string> names;
    for (cookierec_t *c = cookies; c; c = c->next) {
        if (!*c->value || strcmp(c->host, "host"))
            __builtin_trap();
        if (!names.insert(std::string(c->name) + "\n" + std::to_string(c->secure)).second)
            __builtin_trap();
    }

    std::vector<char> buf(buffersize + 1, '\x7f');
    Cookie_Regurgitate("host", secure, buf.data(), buffersize);
    if (buf[buffersize] != '\x7f')
        __builtin_trap();
    const char *nul = static_cast<const char *>(memchr(buf.data(), 0, buffersize));
    if (!nul)
        __builtin_trap();
    std::string line(buf.data(), static_cast<size_t>(nul - buf.data()));
    if (!line.empty() && (line.compare(0, 8, "Cookie: ") || line.size() < 10 ||
                          line.compare(line.size() - 2, 2, "\r\n")))
        __builtin_trap();
    Cookie_Monster();
    return 0;
}
