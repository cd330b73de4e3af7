#include "sys/sys_mem.h"

#include <cstdlib>

void *BZ_Malloc(int size)
{
    // A negative size is a failed request, never a huge allocation.
    if (size < 0)
        return nullptr;
    return malloc(static_cast<size_t>(size));
}

void *BZF_Malloc(int size)
{
    return BZ_Malloc(size);
}

void BZ_Free(void *data)
{
    free(data);
}
