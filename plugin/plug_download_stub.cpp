// Stand-in for the download client while the tree is built without it: every
// download is refused at creation, as for a URL the client cannot fetch.
#include "http/download.h"
#include "http/vfs_stream.h"

download_t *DL_Create(const char *)
{
    return nullptr;
}

int DL_CreateThread(download_t *, vfsstream_t *, void (*)(download_t *))
{
    return 0;
}

void DL_Close(download_t *) {}

vfsstream_t *VFSPIPE_Open(void)
{
    return nullptr;
}
