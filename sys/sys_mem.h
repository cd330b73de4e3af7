// Heap wrappers for the image decoders and the one directory operation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void *BZ_Malloc(int size);
void *BZF_Malloc(int size);
void BZ_Free(void *data);

int Sys_mkdir(const char *path);

#ifdef __cplusplus
}
#endif
