// BMP decoding: uncompressed 4-, 8- and 24-bit Windows bitmaps.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// RGBA pixels (alpha 255), rows top first. width and height are written once
// the signature and compression have been accepted. Returns a BZ_Malloc
// block or null.
unsigned char *ReadBMPFile(const unsigned char *data, int length, int *width, int *height);

#ifdef __cplusplus
}
#endif
