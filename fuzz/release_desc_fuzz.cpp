// The release description's parser on arbitrary bytes: an accepted one must
// hold values in their ranges, and resolving its URL against a fixed base
// must stay within the output.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_releasedesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    plugrelease_t release;
    if (!Plug_ParseRelease(reinterpret_cast<const char *>(data), size, &release))
        return 0;
    if (release.version == 0 || release.minimum > release.version || release.size == 0 ||
        strlen(release.sha256) != 64 || !release.url[0])
        abort();
    char out[PLUG_RELEASE_URL_MAX];
    if (Plug_ResolveReleaseUrl("https://h.example/a/b/engine.release", release.url, out, sizeof(out)) &&
        strlen(out) >= sizeof(out))
        abort();
    return 0;
}
