// Heap wrappers for the image decoders.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void *BZ_Malloc(int size);
void *BZF_Malloc(int size);
void BZ_Free(void *data);

#ifdef __cplusplus
}
#endif
