// minisign's signature file reader on arbitrary bytes: what it accepts has a
// terminated trusted comment of the length it says.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    minisignsig_t sig;
    if (!Minisign_ParseSignature(reinterpret_cast<const char *>(data), size, &sig))
        return 0;
    if (sig.trustedlen >= sizeof(sig.trusted) || strlen(sig.trusted) != sig.trustedlen)
        abort();
    return 0;
}
