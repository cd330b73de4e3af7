// PNG decoding through the system's libpng, bound at run time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Binds libpng on the first call; 1 when it is bound, 0 when it is not.
int LibPNG_Init(void);

// RGBA pixels, rows top first, from a BZF_Malloc block the caller releases
// with BZ_Free; null on failure. width and height are written as soon as the
// header has been read. name names the picture in messages.
unsigned char *ReadPNGFile(const unsigned char *data, int length, int *width, int *height,
                           const char *name);

#ifdef __cplusplus
}
#endif
