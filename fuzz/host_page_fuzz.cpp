// kivhost reads pages from anywhere: the tag reader and the URL resolution
// must stay in bounds on any bytes. The input's first line is also used as a
// base URL and its second as a reference against it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_fetch.h"
#include "host/host_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto mimes = kivhost::Page_ParseMimeDescription(
        "text/x-quaketvident:qtv:QTV Stream Description;application/x-multiviewdemo:mvd:Multiview "
        "Demo;application/x-kivplugin:kmf:KIV Engine Plugin");
    std::string input(reinterpret_cast<const char *>(data), size);
    for (auto &tag : kivhost::Page_FindPluginTags(input, mimes)) {
        if (tag.mimetype.empty() || (tag.tag != "embed" && tag.tag != "object"))
            __builtin_trap();
    }
    kivhost::Page_ParseMimeDescription(input);
    size_t nl = input.find('\n');
    std::string base = input.substr(0, nl);
    std::string rest = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    kivhost::Url_Resolve(base, rest.substr(0, rest.find('\n')));
    return 0;
}
