// JPEG decoding through the system's libjpeg, bound at run time.
#pragma once

struct jpeg_decompress_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Binds libjpeg; 1 when it is bound, 0 when no candidate library could be
// bound. While unbound every call tries again.
int LibJPEG_Init(void);

// RGBA pixels (alpha 255), rows top first, from a BZ_Malloc block the caller
// releases with BZ_Free; null on failure. width and height are written only
// on success. The first call binds libjpeg when nothing has yet. Data that
// does not begin with the JPEG signature (see IMG_LooksLikeJPEG) is refused
// without a word, and so are pictures larger than IMG_MAX_SIDE a side.
unsigned char *ReadJPEGFile(const unsigned char *data, int length, int *width, int *height);

// 1 when data begins with FF D8 FF (start of image and the first marker's
// lead byte), as every JPEG file does.
int IMG_LooksLikeJPEG(const unsigned char *data, int length);

// Installs the memory source manager on a decompressor before its header is
// read: the library reads data in place, and data that ends early is closed
// with an end-of-image marker.
void kivjpeg_mem_src(struct jpeg_decompress_struct *decompressor, const unsigned char *data,
                     int length);

#ifdef __cplusplus
}
#endif
